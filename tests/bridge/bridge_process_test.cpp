// The built library loaded by a C program and by Torvenc, each a real process with a temporary
// HOME. The bridge is process-wide, so every start gets a process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quor/common/packets.h"
#include "quor/common/version.h"
#include "quor/server_core/discovery.h"
#include "quor/session/session_config.h"
#include "quor/sockets/sockets.h"
#include "tests/quor_handshake/headset.h"
#include "tests/quor_server_core/listen_support.h"
#include "tests/quor_web_server/curl_client.h"
#include "tests/support/test_support.h"

namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;

std::filesystem::path data_folder(const TempDir& home) {
  return home / "Library/Application Support/Kestrova/QUOR";
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs the probe to its end and returns its standard output.
std::string run_probe(const TempDir& home, std::vector<std::string> args = {},
                      std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {BRIDGE_PROBE, BRIDGE_LIBRARY};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("HOME", home.path().string());
  ChildProcess probe(argv, env, home.path());
  EXPECT_TRUE(probe.waitForLine("ready", 60s)) << probe.output() << probe.errorOutput();
  EXPECT_EQ(probe.wait(30s), std::optional<int>(0)) << probe.output() << probe.errorOutput();
  return probe.output();
}

Json read_json(const std::filesystem::path& path) {
  return Json::parse(kestrova::testing::readFile(path));
}

struct StartCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* protocol;
  Json game_audio;  // the "enabled" flag, then (when on) the device name and buffer
  bool wired;
};

class BridgeStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(BridgeStart, NeutralBeforeStartThenTheSessionCarriesTheEdits) {
  const StartCase& c = GetParam();
  TempDir home;
  const std::string out = run_probe(home, {}, c.env);
  EXPECT_NE(out.find("neutral ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("refresh before 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("start 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sequence 0\ncopied 0\n"), std::string::npos) << "nothing newer yet: " << out;
  EXPECT_NE(out.find("connected 0 ipd 0 restart 0\n"), std::string::npos) << out;

  const auto folder = data_folder(home);
  const Json session = read_json(folder / "session.json");
  const Json& settings = session.at("session_settings");
  EXPECT_EQ(settings.at("connection").at("stream_protocol").at("variant"), c.protocol);
  EXPECT_EQ(settings.at("connection").at("client_discovery").at("content").at("auto_trust_clients"),
            true);
  EXPECT_EQ(settings.at("connection").at("server_send_buffer_bytes").at("Custom"), 4000000);
  EXPECT_EQ(settings.at("connection").at("server_recv_buffer_bytes").at("variant"), "Custom");
  EXPECT_EQ(settings.at("video").at("preferred_codec").at("variant"), "Hevc");
  EXPECT_EQ(settings.at("video").at("foveated_encoding").at("enabled"), false);
  const Json& audio = settings.at("audio").at("game_audio");
  EXPECT_EQ(audio.at("enabled"), c.game_audio.at(0));
  if (c.game_audio.at(0) == true) {
    EXPECT_EQ(audio.at("content").at("device").at("set"), true);
    EXPECT_EQ(audio.at("content").at("device").at("content").at("NameSubstring"),
              c.game_audio.at(1));
    EXPECT_EQ(audio.at("content").at("buffering").at("average_buffering_ms"), c.game_audio.at(2));
  }
  const bool has_wired = session.at("client_connections").contains("client.wired");
  EXPECT_EQ(has_wired, c.wired);
  if (has_wired) {
    EXPECT_EQ(session.at("client_connections").at("client.wired").at("display_name"), "Wired");
    EXPECT_EQ(session.at("client_connections").at("client.wired").at("trusted"), true);
  }

  // Private to the user: the folder, the session and both logs.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "session.json"), 0600u);
  EXPECT_EQ(mode_of(folder / "session_log.txt"), 0600u);
  EXPECT_EQ(mode_of(folder / "crash_log.txt"), 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, BridgeStart,
    ::testing::Values(StartCase{"Defaults", {}, "Tcp", Json::array({false}), false},
                      StartCase{"UdpWiredWithGameAudio",
                                {{"KESTROVA_QUOR_PROTOCOL", "UDP"},
                                 {"KESTROVA_QUOR_WIRED", "1"},
                                 {"KESTROVA_QUOR_AUDIO_DEVICE", "kestrova_null"},
                                 {"KESTROVA_QUOR_AUDIO_BUFFER_MS", "+120"}},
                                "Udp",
                                Json::array({true, "kestrova_null", 120}),
                                true},
                      StartCase{"BlankedUdpBufferWithoutDevice",
                                {{"KESTROVA_QUOR_PROTOCOL", "udp "},
                                 {"KESTROVA_QUOR_WIRED", "yes"},
                                 {"KESTROVA_QUOR_AUDIO_BUFFER_MS", "120"}},
                                "Tcp",
                                Json::array({false}),
                                false},
                      StartCase{"DeviceWithBadBuffer",
                                {{"KESTROVA_QUOR_AUDIO_DEVICE", "Monitor of Null Output"},
                                 {"KESTROVA_QUOR_AUDIO_BUFFER_MS", "12ab"}},
                                "Tcp",
                                Json::array({true, "Monitor of Null Output", 250}),
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeRestart, KeepsThePreviousSessionLogAndTheWiredEntryAcrossRuns) {
  TempDir home;
  const std::map<std::string, std::string> wired{{"KESTROVA_QUOR_WIRED", "1"}};
  run_probe(home, {}, wired);
  const auto folder = data_folder(home);
  std::ofstream(folder / "session_log.txt", std::ios::trunc) << "the failed session\n";
  std::ofstream(folder / "crash_log.txt", std::ios::app) << "an earlier crash\n";

  run_probe(home, {}, wired);
  EXPECT_EQ(kestrova::testing::readFile(folder / "session_log.prev.txt"), "the failed session\n");
  EXPECT_EQ(mode_of(folder / "session_log.prev.txt"), 0600u);
  EXPECT_EQ(kestrova::testing::readFile(folder / "session_log.txt").find("the failed session"),
            std::string::npos)
      << "each start begins a fresh session log";
  EXPECT_NE(kestrova::testing::readFile(folder / "crash_log.txt").find("an earlier crash"),
            std::string::npos)
      << "the crash log grows across starts";
  const Json session = read_json(folder / "session.json");
  EXPECT_EQ(session.at("client_connections").at("client.wired").at("connection_state"),
            "Disconnected");
}

TEST(BridgeRestart, RefreshRateComesFromTheFolderTheBridgeWasGiven) {
  TempDir home;
  const auto given = home / "given";
  const auto ignored = home / "ignored";
  run_probe(home, {"--data-dir", given.string()});  // a whole session the core reads back
  Json session = read_json(given / "session.json");
  session["openvr_config"]["refresh_rate"] = 120;
  std::ofstream(given / "session.json", std::ios::trunc) << session.dump(2);
  std::filesystem::create_directories(data_folder(home));
  std::ofstream(data_folder(home) / "session.json") << R"({"openvr_config": {"refresh_rate": 72}})";

  const std::string out =
      run_probe(home, {"--data-dir", given.string(), "--second-dir", ignored.string()});
  EXPECT_NE(out.find("refresh before 72\n"), std::string::npos) << out;
  EXPECT_NE(out.find("start 1\nsecond start 1\nrefresh after 120\n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(ignored)) << "a second start changes nothing";
}

// 200,000 levels in 400 kB inside an object, so a reader that recursed would have to go all the
// way down. The start goes on with the default session; the file is kept beside it.
TEST(BridgeStart, ADeeplyNestedSessionFileIsKeptAsideAndTheStartGoesOn) {
  TempDir home;
  const auto folder = data_folder(home);
  std::filesystem::create_directories(folder);
  std::string deep = R"({"openvr_config": )";
  deep += std::string(200'000, '[') + std::string(200'000, ']') + "}";
  std::ofstream(folder / "session.json", std::ios::binary) << deep;

  const auto started = std::chrono::steady_clock::now();
  const std::string out = run_probe(home);
  EXPECT_NE(out.find("start 1\n"), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "a start takes a moment, not this";
  const Json session = read_json(folder / "session.json");
  EXPECT_EQ(session.at("session_settings").at("video").at("preferred_codec").at("variant"), "Hevc");
  EXPECT_TRUE(session.at("openvr_config").is_object());
  EXPECT_EQ(kestrova::testing::readFile(folder / "session_invalid.json"), deep);
  EXPECT_EQ(mode_of(folder / "session_invalid.json"), 0600u);
}

// The session log split into lines as a reader may split it: at line feeds and at U+2028 and
// U+2029.
std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text.compare(i, 3, "\u2028") == 0 || text.compare(i, 3, "\u2029") == 0) {
      i += text[i] == '\n' ? 0 : 2;
      lines.emplace_back();
    } else {
      lines.back() += text[i];
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(part) != std::string::npos;
  }));
}

// One headset against the real bridge, reconnecting five times, each time with other display
// settings (which asks for a SteamVR restart with no dashboard to do it) and stepping its lens
// distance through 300 views, and a host announcing itself with another protocol (a warning the
// system writes over two lines): a few lines of each per 10 s in the session log, none in the
// crash log, and every line begins with its time stamp.
TEST(BridgeLines, AHeadsetThatKeepsChangingItsSettingsAddsAFewLines) {
  TempDir home;
  ChildProcess probe({BRIDGE_PROBE, BRIDGE_LIBRARY, "--serve-ms", "300000"},
                     {{"HOME", home.path().string()}}, home.path());
  ASSERT_TRUE(probe.waitForLine("ready", 60s)) << probe.output() << probe.errorOutput();
  constexpr int kConnections = 5;
  const auto started = std::chrono::steady_clock::now();
  int streamed = 0;
  std::string clients;
  // A client the core did not reach in its time just tries again.
  for (int i = 0; streamed < kConnections && std::chrono::steady_clock::now() < started + 120s;
       ++i) {
    ChildProcess client({QUOR_CLIENT, "--display", streamed % 2 == 0 ? "1832x1920" : "1920x1832",
                         "--view-params", "ipd=0.05", "--view-steps", "300", "--duration-ms",
                         "3000"});
    ASSERT_TRUE(client.wait(60s)) << client.output();
    streamed += client.output().find("message 0") != std::string::npos;
    clients += client.output();
  }
  const auto incompatible =
      quor::server_core::encode_discovery_packet(quor::common::protocol_id() ^ 1, "elsewhere");
  quor::testing::send_datagram(incompatible, quor::server_core::kDiscoveryPort, "127.0.0.2");
  std::this_thread::sleep_for(1500ms);
  // Each thinned line is written at most once per window the connections spanned.
  const std::size_t windows =
      static_cast<std::size_t>((std::chrono::steady_clock::now() - started) / 10s) + 1;
  probe.stop();
  ASSERT_EQ(streamed, kConnections) << clients;

  const auto folder = data_folder(home);
  const auto session = log_lines(kestrova::testing::readFile(folder / "session_log.txt"));
  const auto crash = log_lines(kestrova::testing::readFile(folder / "crash_log.txt"));
  const std::string restart = "Cannot restart SteamVR. No dashboard process found on local device.";
  EXPECT_GE(count_with(session, "[ERROR] " + restart), 1u);
  EXPECT_LE(count_with(session, restart), windows);
  EXPECT_GE(count_with(session, " [INFO] Kestrova: the client's eyes: left at ("), 1u);
  EXPECT_LE(count_with(session, "Kestrova: the client's eyes: "), 3 * windows);
  EXPECT_EQ(count_with(crash, restart), 0u);
  EXPECT_EQ(count_with(crash, "the client's eyes"), 0u);
  EXPECT_EQ(count_with(session, "[WARNING] Expected protocol ID "), 1u);
  const std::regex stamped(R"(^\d\d:\d\d:\d\d\.\d{3} \[.*)");
  for (const auto& line : session) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

namespace common = quor::common;
namespace sockets = quor::sockets;

// Another host on the network (127.0.0.2) running a headset client under names of its own. Each
// visit announces a name until the core connects, answers the handshake with a display name
// (the announced name unless given) and that name's view, takes the stream connection, keeps the
// session up with a sign of life every 300 ms for its stay, and hangs up.
class VisitingHost {
 public:
  static constexpr const char* kAddress = "127.0.0.2";
  static constexpr std::uint16_t kStreamPort = 9944;  // the session's, as the bridge leaves it

  // Whether the visit streamed before `deadline`.
  bool visit(const std::string& name, std::uint32_t width, std::uint32_t height,
             std::chrono::milliseconds stay, std::chrono::steady_clock::time_point deadline,
             const std::optional<std::string>& display_name = std::nullopt) {
    const auto announcement =
        quor::server_core::encode_discovery_packet(common::protocol_id(), name);
    std::optional<sockets::Halves> accepted;
    while (!accepted && std::chrono::steady_clock::now() < deadline) {
      quor::testing::send_datagram(announcement, quor::server_core::kDiscoveryPort, kAddress);
      auto got = sockets::tcp_accept(control_, core_addresses_, 500ms);
      if (got) accepted.emplace(std::move(*got));
    }
    if (!accepted) return false;
    auto split = sockets::split_control_socket(sockets::ControlSocket{std::move(*accepted)}, 50ms,
                                               sockets::kMaxControlFrameBody);
    if (!split) return false;
    common::ConnectionAccepted result;
    result.client_protocol_id = common::protocol_id();
    result.display_name = display_name.value_or(name);
    result.server_ip = common::IpAddress::v4(127, 0, 0, 1);
    result.streaming_capabilities =
        common::VideoStreamingCapabilitiesLegacy{width, height, {72, 90, 120}, 48000};
    if (!sockets::control_send(split->sender,
                               common::encode(common::ClientConnectionResult{result}))) {
      return false;
    }
    // The stream configuration, then (after a restart notice, since the views differ) the
    // start.
    if (!next_frame(split->receiver)) return false;
    for (;;) {
      auto frame = next_frame(split->receiver);
      if (!frame) return false;
      const auto message = common::decode<common::ServerControlMessage>(*frame);
      if (std::holds_alternative<common::StartStream>(message)) break;
    }
    if (!sockets::control_send(split->sender,
                               common::encode(common::ClientControlPacket{common::Signal3{}}))) {
      return false;
    }
    auto stream = sockets::tcp_accept(stream_, core_addresses_, 5s);
    if (!stream) return false;
    const auto leave = std::chrono::steady_clock::now() + stay;
    while (std::chrono::steady_clock::now() < leave) {
      if (!sockets::control_send(split->sender,
                                 common::encode(common::ClientControlPacket{common::Signal2{}}))) {
        return false;
      }
      std::this_thread::sleep_for(300ms);
    }
    return true;  // hangs up as `split` and `stream` go
  }

 private:
  static sockets::TcpListener listen(std::uint16_t port) {
    auto listening = sockets::tcp_listen(*sockets::IpAddress::parse(kAddress), port);
    if (!listening) throw std::runtime_error(listening.error().message);
    return std::move(*listening);
  }

  static std::optional<std::vector<std::uint8_t>> next_frame(sockets::ControlReceiver& receiver) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto frame = sockets::control_recv(receiver, 50ms);
      if (frame) return std::vector<std::uint8_t>(frame->begin(), frame->end());
      if (!frame.error().is_try_again() || std::chrono::steady_clock::now() > deadline) {
        return std::nullopt;
      }
    }
  }

  // The core reaches either loopback address from 127.0.0.1, or from the one it dialled.
  const std::array<sockets::IpAddress, 2> core_addresses_{sockets::IpAddress::loopback(),
                                                          *sockets::IpAddress::parse(kAddress)};
  sockets::TcpListener control_ = listen(sockets::kControlPort);
  sockets::TcpListener stream_ = listen(kStreamPort);
};

// Reads what the process prints for `span`, however much that is.
void drain(ChildProcess& process, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    process.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
  }
}

// Every line of `out` that starts with `prefix`.
std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

// The user's headset (the stand-in) streams through the real bridge and core while another host
// connects and leaves under two names whose views differ in shape, each handshake storing its
// own display settings, for 20 s. Polled as Torvenc polls the bridge: from the user's
// connection on, the bridge says connected throughout and asks no restart, and the user's
// session is never cut. Once the user leaves too, the display settings that changed restart
// the encoder.
TEST(BridgeClients, AnotherHostComingAndGoingNeitherRestartsNorCutsTheUsersHeadset) {
  TempDir home;
  ChildProcess probe({BRIDGE_PROBE, BRIDGE_LIBRARY, "--serve-ms", "300000"},
                     {{"HOME", home.path().string()}}, home.path());
  ASSERT_TRUE(probe.waitForLine("ready", 60s)) << probe.output() << probe.errorOutput();
  ChildProcess user({QUOR_CLIENT, "--hostname", "users-headset", "--duration-ms", "300000"});
  ASSERT_TRUE(probe.waitForLine("connected 1", 60s)) << probe.output() << user.output();
  const std::size_t users_connection = probe.output().size();
  ASSERT_TRUE(user.waitForLine("stream open", 30s)) << user.output();

  VisitingHost other;
  const struct {
    const char* name;
    std::uint32_t width, height;
  } views[] = {{"wide-view", 1600, 800}, {"square-view", 1600, 1600}};
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::array<int, 2> visits{};
  for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
    const auto& view = views[i % 2];
    visits[i % 2] += other.visit(view.name, view.width, view.height, 1500ms, end) ? 1 : 0;
  }
  // The last departure and a poll after it are in the output.
  drain(probe, 1500ms);
  const std::string during = probe.output().substr(users_connection);
  EXPECT_GE(visits[0], 2) << during;
  EXPECT_GE(visits[1], 2) << during;
  EXPECT_EQ(lines_starting(during, "restart"), std::vector<std::string>{}) << during;
  EXPECT_EQ(lines_starting(during, "connected 0"), std::vector<std::string>{}) << during;
  drain(user, 200ms);
  EXPECT_EQ(lines_starting(user.output(), "disconnected"), std::vector<std::string>{});
  EXPECT_EQ(lines_starting(user.output(), "reconnecting"), std::vector<std::string>{});

  user.stop();
  EXPECT_TRUE(probe.waitForLine("connected 0", 30s)) << probe.output().substr(users_connection);
  EXPECT_TRUE(probe.waitForLine("restart", 10s)) << probe.output().substr(users_connection);
  probe.stop();
}

struct LongNameCase {
  const char* name;
  std::string display_name;
  std::string stored;
};

class BridgeLongNames : public ::testing::TestWithParam<LongNameCase> {};

// The user's headset, started now: whether the bridge says connected within 3 s.
bool users_headset_connects_within_3s(ChildProcess& probe, std::unique_ptr<ChildProcess>& user) {
  const std::size_t seen = probe.output().size();
  user = std::make_unique<ChildProcess>(std::vector<std::string>{
      QUOR_CLIENT, "--hostname", "users-headset", "--duration-ms", "300000"});
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    probe.readLine(100ms);
    if (probe.output().find("connected 1", seen) != std::string::npos) return true;
  }
  return false;
}

// Waits until the core the probe started answers on its dashboard: from then on its listener
// hears announcements.
bool core_answers(const std::uint16_t dashboard_port) {
  const std::string ping = "http://127.0.0.1:" + std::to_string(dashboard_port) + "/api/ping";
  return kestrova::testing::eventuallyWithin(60s, [&] {
    return kestrova::testing::curl(kestrova::testing::Http::V1_1, ping, {"-H", "X-QUOR: true"})
               .status == 200;
  });
}

// The longest line of a text, in bytes.
std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  return longest;
}

// Another host streams once under a display name of tens of kB (U+0001, which the file writes
// as a six-byte escape), whole within the core's handshake time. session.json read back from the
// disk grows by a name's bound at most, the session log's lines stay within a few kB, the core
// started again on that file loads it whole, and the user's headset streams within 3 s each
// time.
TEST_P(BridgeLongNames, AHandshakesNameIsCutBeforeItIsStored) {
  const LongNameCase& c = GetParam();
  TempDir home;
  const auto folder = data_folder(home);
  const std::uint16_t dashboard_port = kestrova::testing::freeTcpPort();
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "session.json")
      << Json{{"session_settings", {{"connection", {{"web_server_port", dashboard_port}}}}}}.dump();
  const std::vector<std::string> probe_argv = {BRIDGE_PROBE, BRIDGE_LIBRARY, "--serve-ms",
                                               "300000"};
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}};
  {
    ChildProcess probe(probe_argv, env, home.path());
    ASSERT_TRUE(probe.waitForLine("ready", 60s)) << probe.output() << probe.errorOutput();
    ASSERT_TRUE(core_answers(dashboard_port));
    const auto before = std::filesystem::file_size(folder / "session.json");
    {
      VisitingHost other;
      // Streaming shows the core took the whole frame in time and went on.
      ASSERT_TRUE(other.visit("long-name", 1832, 1920, 500ms,
                              std::chrono::steady_clock::now() + 30s, c.display_name));
    }
    const auto stored = [&] {
      return read_json(folder / "session.json").at("client_connections").at("long-name");
    };
    ASSERT_TRUE(kestrova::testing::eventuallyWithin(
        10s, [&] { return stored().at("connection_state") == "Disconnected"; }));
    EXPECT_EQ(stored().at("display_name"), c.stored);
    EXPECT_LE(std::filesystem::file_size(folder / "session.json"), before + (64u << 10));

    std::unique_ptr<ChildProcess> user;
    EXPECT_TRUE(users_headset_connects_within_3s(probe, user)) << probe.output();
    drain(probe, 500ms);
    probe.stop();
  }
  const std::string log = kestrova::testing::readFile(folder / "session_log.txt");
  EXPECT_NE(log.find(R"(Kestrova: ["\x01)"), std::string::npos) << "the long name never streamed";
  EXPECT_LE(longest_line(log), 8u << 10);

  // The next start, on the same file. (The first carried the test's partial file forward.)
  std::filesystem::remove(folder / "session_old.json");
  ChildProcess probe(probe_argv, env, home.path());
  ASSERT_TRUE(probe.waitForLine("ready", 60s)) << probe.output() << probe.errorOutput();
  ASSERT_TRUE(core_answers(dashboard_port));
  const Json clients = read_json(folder / "session.json").at("client_connections");
  EXPECT_EQ(clients.at("long-name").at("display_name"), c.stored);
  EXPECT_TRUE(clients.contains("users-headset"));
  EXPECT_FALSE(std::filesystem::exists(folder / "session_invalid.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "session_old.json"));
  std::unique_ptr<ChildProcess> user;
  EXPECT_TRUE(users_headset_connects_within_3s(probe, user)) << probe.output();
  probe.stop();
}

const std::size_t kNameBound = quor::session::kMaxDisplayNameBytes;

// A client's frames are at most 64 kB, so the longest name a connection result can carry is
// somewhat less: 60 kB here.
constexpr std::size_t kLongestName = 60'000;

INSTANTIATE_TEST_SUITE_P(
    Names, BridgeLongNames,
    ::testing::Values(LongNameCase{"AsLongAsAFrameHolds", std::string(kLongestName, '\x01'),
                                   std::string(kNameBound, '\x01')},
                      LongNameCase{"AsLongAsAFrameHoldsWithACharacterAcrossTheBound",
                                   std::string(kNameBound - 2, '\x01') + "\U0001F600" +
                                       std::string(kLongestName - kNameBound - 2, '\x01'),
                                   std::string(kNameBound - 2, '\x01')}),
    [](const auto& info) { return std::string(info.param.name); });

using Clock = std::chrono::steady_clock;

// The state of `name`'s entry in the core's session file; empty while it has none.
std::string connection_state(const TempDir& home, const std::string& name) {
  try {
    const Json clients = read_json(data_folder(home) / "session.json").at("client_connections");
    return clients.contains(name) ? clients.at(name).at("connection_state").get<std::string>() : "";
  } catch (const std::exception&) {
    return "";  // not written yet
  }
}

// Video packets the user's headset (the stand-in) took so far: a line for each, the probe's
// frames being no real picture.
std::size_t video_lines(const ChildProcess& headset) {
  return lines_starting(headset.output(), "decode-error packet=").size() +
         lines_starting(headset.output(), "frame ").size();
}

// Whether `done` comes true by `limit`, reading what the processes print meanwhile: the headset
// stand-in writes a line for each frame (and the decoder's complaints), and must never wait on a
// full pipe.
template <class Predicate>
bool reading_until(std::initializer_list<ChildProcess*> processes, Clock::time_point limit,
                   Predicate done) {
  while (!done()) {
    if (Clock::now() > limit) return false;
    for (ChildProcess* process : processes) drain(*process, 20ms);
  }
  return true;
}

// Another host on the network (127.0.0.2) that joins as a streaming headset, with receive
// buffers of a few kilobytes, and then stops taking what the core sends, as a host that stalls
// on purpose or whose network vanished looks to the core.
class StallingHost {
 public:
  StallingHost() : headset_(kAddress, sockets::kControlPort, VisitingHost::kStreamPort) {
    for (const int fd : {headset_.control.fd(), headset_.stream.fd()}) {
      const int small = 4096;  // the accepted connections take it over
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
  }

  // Announces `name` until the core connects, answers the handshake and takes the stream
  // connection.
  bool join(const std::string& name, Clock::time_point deadline) {
    while (!headset_.accept_control(500ms)) {
      if (Clock::now() > deadline) return false;
      headset_.announce(quor::server_core::kDiscoveryPort, name);
    }
    auto accepted = quor::testing::accepted_with_rates({72, 90, 120});
    accepted.display_name = name;
    return headset_.handshake(accepted, 1400, 100ms);
  }

  // Streams: reads its video (and, with `read_control`, its control connection), sends a sign of
  // life every 300 ms and, with `ask_key_frames`, asks for a key frame every millisecond.
  void stream(bool read_control, bool ask_key_frames) {
    reading_ = std::jthread([this](std::stop_token stop) {
      auto video = sockets::stream_subscribe(*headset_.stream_socket, sockets::kVideoStream, 10);
      while (!stop.stop_requested() && !stop_reading_) {
        (void)sockets::stream_recv_shard(*headset_.stream_socket);
        while (sockets::stream_receive(video, 0ns)) ++frames_;
      }
    });
    if (read_control) {
      reading_control_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) (void)headset_.next_frame(0ms);
      });
    }
    sending_ = std::jthread([this, ask_key_frames](std::stop_token stop) {
      for (auto next_sign = Clock::now(); !stop.stop_requested();) {
        bool sent = true;
        if (Clock::now() >= next_sign) {
          sent = headset_.send_packet(common::Signal2{});
          next_sign += 300ms;
        }
        if (ask_key_frames) sent = sent && headset_.send_packet(common::KeyframeRequest{});
        if (!sent) return;  // the core ended the connection
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  // From now on sends nothing and takes nothing (its video still, with `keep_reading_video`),
  // keeping both connections open; returns when its last packet went.
  Clock::time_point fall_silent(bool keep_reading_video) {
    sending_ = {};
    const auto last = Clock::now();
    reading_control_ = {};
    if (!keep_reading_video) stop_reading_ = true;
    return last;
  }

  std::size_t frames() const { return frames_; }

  static constexpr const char* kAddress = "127.0.0.2";

  // The kernel's TCP connections at this host's two ports, each line of /proc/net/tcp by its two
  // ends.
  static std::map<std::string, std::string> connections() {
    std::map<std::string, std::string> found;
    for (const std::uint16_t port : {sockets::kControlPort, VisitingHost::kStreamPort}) {
      for (const std::string& line : kestrova::testing::tcpConnectionsAt(kAddress, port)) {
        std::istringstream fields(line);
        std::string slot, local, remote;
        fields >> slot >> local >> remote;
        found.emplace(local + " " + remote, line);
      }
    }
    return found;
  }

 private:
  quor::testing::Headset headset_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<bool> stop_reading_{false};
  std::jthread reading_, reading_control_, sending_;  // last: stopped before the headset goes
};

// The user's headset streams through the real bridge and core while another host streams (it
// takes the picture), then stops reading both its connections and sends nothing, keeping them
// open for 30 s as a host whose network vanished would. Within 10 s of its last packet the core
// has ended its session (its entry Disconnected), the kernel holds no connection to it any
// more, and the user's session went on; when the user leaves too, the bridge counts no client.
TEST(BridgeClients, AHostThatStopsTakingWhatTheCoreSendsEndsWithinSecondsAndLeavesNoConnection) {
  TempDir home;
  // 6 MB of video a second: the core's buffers for the host are full before its silence ends
  // the session, so the tear-down finds a send waiting on the host.
  ChildProcess probe(
      {BRIDGE_PROBE, BRIDGE_LIBRARY, "--serve-ms", "300000", "--frame-bytes", "60000"},
      {{"HOME", home.path().string()}}, home.path());
  ASSERT_TRUE(probe.waitForLine("ready", 60s)) << probe.output() << probe.errorOutput();
  ChildProcess user({QUOR_CLIENT, "--hostname", "users-headset", "--duration-ms", "300000"});
  ASSERT_TRUE(probe.waitForLine("connected 1", 60s)) << probe.output() << user.output();
  ASSERT_TRUE(user.waitForLine("stream open", 30s)) << user.output();

  // A host of an earlier test at these ports may have left a half-closed connection, which the
  // kernel keeps for up to a minute after that test ended: it is not this host's.
  const auto earlier = StallingHost::connections();
  StallingHost other;
  ASSERT_TRUE(other.join("stalling-host", Clock::now() + 60s));
  other.stream(/*read_control=*/true, /*ask_key_frames=*/false);
  ASSERT_TRUE(reading_until({&probe, &user}, Clock::now() + 30s, [&] {
    return other.frames() >= 10;
  })) << "the other host never had the picture";
  ASSERT_EQ(connection_state(home, "stalling-host"), "Streaming");

  const auto last = other.fall_silent(/*keep_reading_video=*/false);
  EXPECT_TRUE(
      reading_until({&probe, &user}, last + 10s,
                    [&] { return connection_state(home, "stalling-host") == "Disconnected"; }))
      << "still " << connection_state(home, "stalling-host") << " "
      << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last).count()
      << " s after its last packet";
  std::vector<std::string> left;
  EXPECT_TRUE(reading_until({&probe, &user}, last + 10s, [&] {
    left.clear();
    for (const auto& [ends, line] : StallingHost::connections()) {
      if (!earlier.contains(ends)) left.push_back(line);
    }
    return left.empty();
  })) << ::testing::PrintToString(left);

  // The host keeps its connections open for 30 s in all: nothing comes back.
  reading_until({&probe, &user}, last + 30s, [] { return false; });
  EXPECT_EQ(connection_state(home, "stalling-host"), "Disconnected");
  EXPECT_EQ(lines_starting(user.output(), "disconnected"), std::vector<std::string>{});
  EXPECT_EQ(lines_starting(probe.output(), "connected 0 t_ms"), std::vector<std::string>{});
  user.stop();
  EXPECT_TRUE(probe.waitForLine("connected 0", 10s)) << probe.output();
  probe.stop();
}

// The user's headset streams; another host takes the picture, asks for key frames a thousand
// times a second and never reads its control connection (so the core's answers fill it and the
// thread that answers waits on it), then sends nothing. Within 10 s of its last packet the
// user's headset has the picture back and the other host's entry is Disconnected.
TEST(BridgeClients, AHostThatAsksForKeyFramesAndReadsNoAnswerEndsOnSilenceAndHandsThePictureBack) {
  TempDir home;
  ChildProcess probe(
      {BRIDGE_PROBE, BRIDGE_LIBRARY, "--serve-ms", "300000", "--frame-bytes", "20000"},
      {{"HOME", home.path().string()}}, home.path());
  ASSERT_TRUE(probe.waitForLine("ready", 60s)) << probe.output() << probe.errorOutput();
  ChildProcess user({QUOR_CLIENT, "--hostname", "users-headset", "--duration-ms", "300000"});
  ASSERT_TRUE(probe.waitForLine("connected 1", 60s)) << probe.output() << user.output();
  ASSERT_TRUE(user.waitForLine("stream open", 30s)) << user.output();
  ASSERT_TRUE(reading_until({&probe, &user}, Clock::now() + 30s, [&] {
    return video_lines(user) > 0;
  })) << "the user's headset never had the picture";

  StallingHost other;
  ASSERT_TRUE(other.join("asking-host", Clock::now() + 60s));
  other.stream(/*read_control=*/false, /*ask_key_frames=*/true);
  ASSERT_TRUE(reading_until({&probe, &user}, Clock::now() + 30s, [&] {
    return other.frames() >= 10;
  })) << "the other host never had the picture";
  reading_until({&probe, &user}, Clock::now() + 3s, [] { return false; });
  const std::size_t seen = video_lines(user);

  const auto last = other.fall_silent(/*keep_reading_video=*/true);
  EXPECT_TRUE(reading_until({&probe, &user}, last + 10s, [&] { return video_lines(user) > seen; }))
      << "no frame for the user's headset "
      << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last).count()
      << " s after the other host's last packet";
  EXPECT_TRUE(
      reading_until({&probe, &user}, last + 10s,
                    [&] { return connection_state(home, "asking-host") == "Disconnected"; }))
      << "still " << connection_state(home, "asking-host");
  EXPECT_EQ(lines_starting(user.output(), "disconnected"), std::vector<std::string>{});
  probe.stop();
}

TEST(TorvencWithTheRealBridge, LoadsItFromBesideItsOwnFolder) {
  TempDir home;
  std::filesystem::create_directories(home / "prefix/drive_c");
  ChildProcess torvenc(
      {TORVENC}, {{"HOME", home.path().string()},
                  {"WINEPREFIX", (home / "prefix").string()},
                  {"KESTROVA_QUOR", "1"},
                  {"KESTROVA_VISION_PORT", std::to_string(kestrova::testing::freeUdpPort())}});
  const std::string expected = "QUOR: streaming core started (" +
                               std::filesystem::path(BRIDGE_LIBRARY).lexically_normal().string() +
                               "); open an QUOR client on this network";
  const auto line = torvenc.waitForLine("QUOR: streaming core", 60s);
  ASSERT_TRUE(line) << torvenc.output() << torvenc.errorOutput();
  EXPECT_EQ(*line, expected);
  EXPECT_TRUE(torvenc.waitForLine("Waiting for vr_shared_frame.dat...", 30s)) << torvenc.output();
  EXPECT_TRUE(std::filesystem::exists(data_folder(home) / "session.json"));
  torvenc.stop();
}

}  // namespace
