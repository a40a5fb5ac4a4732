// The core as a program hosting the bridge library runs it, met by hostile hosts on the local
// network (loopback addresses standing for other hosts, each announcing itself on the core's
// discovery port and taking the core's control connections on its own control port), and ended
// by its host while it works.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/common/version.h"
#include "quor/server_core/discovery.h"
#include "quor/session/session_config.h"
#include "tests/quor_handshake/headset.h"
#include "tests/quor_server_core/listen_support.h"
#include "tests/quor_web_server/curl_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;
using Json = nlohmann::json;

// The control port every host takes the core's connections on.
constexpr std::uint16_t kControlPort = 9943;

// Hosts at `addresses` whose control port takes every connection and answers it with
// `answer`, then keeps it open until the core closes it.
class AnsweringHosts {
 public:
  AnsweringHosts(const std::vector<std::string>& addresses, std::string answer)
      : answer_(std::move(answer)) {
    for (const auto& address : addresses) {
      const int fd = kestrova::testing::listenAt(address, kControlPort);
      if (fd < 0) return;
      listeners_.push_back(fd);
    }
    serving_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~AnsweringHosts() {
    serving_ = {};
    for (const int fd : listeners_) ::close(fd);
  }
  AnsweringHosts(const AnsweringHosts&) = delete;
  AnsweringHosts& operator=(const AnsweringHosts&) = delete;

  bool ok(std::size_t count) const { return listeners_.size() == count; }
  int answered() const { return answered_; }

 private:
  void serve(std::stop_token stop) {
    std::vector<int> open;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds;
      for (const int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (const int fd : open) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i < listeners_.size()) {
          const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) continue;
          (void)kestrova::testing::sendAll(fd, answer_);
          open.push_back(fd);
          ++answered_;
          continue;
        }
        char scratch[4096];
        if (::recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
        ::close(fds[i].fd);
        open.erase(std::find(open.begin(), open.end(), fds[i].fd));
      }
    }
    for (const int fd : open) ::close(fd);
  }

  std::vector<int> listeners_;
  const std::string answer_;
  std::atomic<int> answered_{0};
  std::jthread serving_;  // last: ends before the listeners close
};

std::vector<std::string> addresses_in(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Announces a new host name from each of `addresses`.
void announce_new_names(const std::vector<std::string>& addresses, int round) {
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto packet = quor::server_core::encode_discovery_packet(
        quor::common::protocol_id(),
        "host-" + std::to_string(i) + "-name-" + std::to_string(round));
    quor::testing::send_datagram(packet, quor::server_core::kDiscoveryPort, addresses[i].c_str());
  }
}

// The resident memory of process `pid` in bytes, from its status file.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A temporary HOME whose core's session file names a free dashboard port, and the host that
// starts the core there through the bridge.
class HostedCore : public ::testing::Test {
 protected:
  HostedCore() {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "session.json")
        << Json{{"session_settings", {{"connection", {{"web_server_port", port}}}}}}.dump();
  }

  // Starts the host and waits until its core's dashboard answers: the whole core is up.
  std::unique_ptr<ChildProcess> start_host() {
    std::map<std::string, std::string> env{{"HOME", home.path().string()}};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory resident in its quarantine; the bounds are on what the
    // core holds, so a sanitized host gives memory back at once.
    const char* options = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(options ? options : "") +
                          ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
#endif
    auto host = std::make_unique<ChildProcess>(
        std::vector<std::string>{DASHBOARD_HOST, BRIDGE_LIBRARY, "bridge", folder.string()}, env,
        home.path());
    EXPECT_TRUE(host->waitForLine("ready", 60s)) << host->errorOutput();
    const std::string ping = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
    const bool up = kestrova::testing::eventuallyWithin(60s, [&] {
      return kestrova::testing::curl(kestrova::testing::Http::V1_1, ping, {"-H", "X-QUOR: true"})
                 .status == 200;
    });
    EXPECT_TRUE(up) << host->errorOutput();
    return host;
  }

  TempDir home;
  const std::filesystem::path folder = home / "quor";
  const std::uint16_t port = kestrova::testing::freeTcpPort();
};

// Hosts that each announce a new name every second and answer the core's control connection
// with the length prefix of a 16 MiB frame and nothing more: the core's memory stays where it
// was.
TEST_F(HostedCore, AnnouncedFramesThatNeverComeTakeNoMemory) {
  constexpr int kHosts = 20;
  constexpr auto kFlood = 10s;
  const auto addresses = addresses_in("127.0.7.", kHosts);
  AnsweringHosts hosts(addresses, std::string("\x01\x00\x00\x00", 4));
  ASSERT_TRUE(hosts.ok(kHosts));
  auto host = start_host();
  ASSERT_FALSE(HasFailure());

  const std::size_t before = resident_bytes(host->pid());
  std::size_t most = before;
  const auto start = Clock::now();
  for (int round = 0; Clock::now() - start < kFlood; ++round) {
    announce_new_names(addresses, round);
    const auto next = start + round * 1s + 1s;
    while (Clock::now() < next) {
      most = std::max(most, resident_bytes(host->pid()));
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_GE(hosts.answered(), kHosts) << "the core hardly ever connected; the test proves nothing";
  EXPECT_LT(most, before + (32u << 20)) << "from " << (before >> 20) << " MB to " << (most >> 20)
                                        << " MB after " << hosts.answered() << " answers";
  host->closeStdin();
  EXPECT_EQ(host->wait(60s), std::optional<int>(0)) << host->errorOutput();
}

// The session file's entry for `host` as the core last saved it; null while it has none.
Json saved_entry(const std::filesystem::path& folder, const std::string& host) {
  std::ifstream in(folder / "session.json");
  const Json file = Json::parse(in, nullptr, false);
  if (file.is_discarded() || !file.contains("client_connections")) return nullptr;
  return file["client_connections"].value(host, Json());
}

// The user's headset streamed, then a host at another address announced its name and took one
// control connection under it (so the file's current address is that host's), and the core was
// started again on the same data folder. Now 1,000 addresses where nobody answers announce the
// headset's name at a headset's pace, each once a second, and so does that host, silent now;
// the headset, back at the address it streamed from, is connected within 3 s of its first
// announcement. Three times over, each time a new process.
TEST_F(HostedCore, AfterEachRestartTheHeadsetThatStreamedIsBackWithinSecondsUnderAPacedFlood) {
  constexpr int kForged = 1000;
  constexpr int kRestarts = 3;
  constexpr auto kFloodBeforeItIsBack = 6s;
  constexpr std::uint16_t kStreamPort = 9944;
  const std::string name = "quest", quest_address = "127.0.9.1", decoy_address = "127.0.9.2";
  quor::testing::SilentLoopback network(kControlPort);
  ASSERT_TRUE(network.ok());
  std::vector<std::string> announcing;
  for (int i = 0; i < kForged; ++i) {
    announcing.push_back("127.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  }
  announcing.push_back(decoy_address);
  const auto packet = quor::server_core::encode_discovery_packet(quor::common::protocol_id(), name);
  {
    std::ofstream(folder / "session.json")
        << Json{{"session_settings",
                 {{"connection", {{"web_server_port", port}}},
                  {"audio", {{"microphone", {{"enabled", false}}}}}}}}
               .dump();
  }
  const auto file_says = [&](const char* member, const Json& value) {
    return kestrova::testing::eventuallyWithin(
        10s, [&] { return saved_entry(folder, name).value(member, Json()) == value; });
  };

  std::vector<Clock::duration> back_after;  // by restart
  for (int run = 0; run <= kRestarts; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "restart " + std::to_string(run));
    auto host = start_host();
    ASSERT_FALSE(HasFailure());
    std::jthread flood;
    if (run > 0) {
      flood = std::jthread([&](std::stop_token stop) {
        const quor::testing::DatagramSources from(announcing);
        const auto start = Clock::now();
        for (std::size_t sent = 0; !stop.stop_requested(); ++sent) {
          from.send(sent, packet, quor::server_core::kDiscoveryPort);
          std::this_thread::sleep_until(start + 1000ms * (sent + 1) / announcing.size());
        }
      });
      std::this_thread::sleep_for(kFloodBeforeItIsBack);
    }

    // The headset is back at its address and announces itself once a second until connected.
    const int control = network.open_listener(quest_address);
    ASSERT_GE(control, 0);
    quor::sockets::TcpListener control_port{quor::sockets::Fd(control)};
    auto stream =
        quor::sockets::tcp_listen(*quor::sockets::IpAddress::parse(quest_address), kStreamPort);
    ASSERT_TRUE(stream) << stream.error().message;
    auto headset = std::make_unique<quor::testing::Headset>(quest_address, std::move(control_port),
                                                            std::move(*stream));
    const auto first_announcement = Clock::now();
    std::optional<Clock::duration> connected_after;
    while (!connected_after && Clock::now() - first_announcement < 30s) {
      headset->announce(quor::server_core::kDiscoveryPort, name);
      if (headset->accept_control(1s)) connected_after = Clock::now() - first_announcement;
    }
    ASSERT_TRUE(connected_after) << "not connected within 30 s";
    if (run > 0) back_after.push_back(*connected_after);
    // It streams, the file keeps where from, and it is switched off: its address is silent.
    ASSERT_TRUE(headset->handshake(quor::testing::accepted_with_rates({72, 90}), 1400, 1s));
    headset->start_heartbeat();
    ASSERT_TRUE(file_says("connection_state", "Streaming"));
    EXPECT_EQ(saved_entry(folder, name).value("stream_ip", Json()), quest_address);
    headset.reset();
    ASSERT_TRUE(file_says("connection_state", "Disconnected"));
    flood = {};

    // Another host announces the headset's name and takes one control connection under it.
    const int decoy = network.open_listener(decoy_address);
    ASSERT_GE(decoy, 0);
    const quor::testing::DatagramSources decoy_announces({decoy_address});
    bool taken = false;
    for (int i = 0; i < 30 && !taken; ++i) {
      decoy_announces.send(0, packet, quor::server_core::kDiscoveryPort);
      pollfd p{decoy, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const int fd = ::accept4(decoy, nullptr, nullptr, SOCK_CLOEXEC);
      taken = fd >= 0;
      if (taken) ::close(fd);
    }
    ::close(decoy);
    ASSERT_TRUE(taken) << "the other host was never connected";
    ASSERT_TRUE(file_says("current_ip", decoy_address));
    ASSERT_TRUE(file_says("connection_state", "Disconnected"));
    EXPECT_EQ(saved_entry(folder, name).value("stream_ip", Json()), quest_address);

    host->closeStdin();
    ASSERT_EQ(host->wait(60s), std::optional<int>(0)) << host->errorOutput();
  }
  std::string seconds;
  for (const auto& d : back_after) {
    seconds += std::to_string(std::chrono::duration<double>(d).count()) + " s ";
  }
  EXPECT_LT(*std::max_element(back_after.begin(), back_after.end()), 3s)
      << "connected after " << seconds;
}

// Posts each body (a file's content) to the dashboard, in order, over one connection: success
// when every one was answered 200, else what curl printed.
::testing::AssertionResult post_all(std::uint16_t port,
                                    const std::vector<std::filesystem::path>& bodies) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/dashboard-request";
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "300"};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) argv.push_back("--next");
    for (std::string arg : {"-i", "--http1.1", "-H", "X-QUOR: true", "--data-binary"}) {
      argv.push_back(arg);
    }
    argv.push_back("@" + bodies[i].string());
    argv.push_back(url);
  }
  ChildProcess curl(argv);
  const auto status = curl.wait(300s);
  std::size_t answered = 0;
  for (std::size_t at = 0; (at = curl.output().find("HTTP/1.1 200", at)) != std::string::npos;
       ++at) {
    ++answered;
  }
  if (status == std::optional<int>(0) && answered == bodies.size()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << answered << " of " << bodies.size() << " answered 200, "
                                       << curl.errorOutput() << curl.output().substr(0, 2000);
}

// What the dashboard can put into the client list, from any host that reaches its port: 300 new
// names each marked Connected, 70 marked as streamed once, the same 300 again in one whole
// session, host names and a display name of a megabyte, and 100,000 manual addresses on the
// user's headset and on another entry.
// Read back from the disk the list keeps its limit, each entry the bound of addresses, the file a
// few hundred kB at most. The user's headset, streaming throughout, keeps its entry, and the
// dashboard's removal of it still ends its session within a second.
TEST_F(HostedCore, TheDashboardsRequestsKeepTheClientListBounded) {
  auto host = start_host();
  ASSERT_FALSE(HasFailure());
  ChildProcess user({QUOR_CLIENT, "--hostname", "users-headset", "--duration-ms", "300000"});
  ASSERT_TRUE(user.waitForLine("stream open", 60s)) << user.output();
  const auto session_file = folder / "session.json";

  TempDir bodies;
  std::vector<std::filesystem::path> requests;
  const auto request = [&](const Json& body) {
    const auto path = bodies / ("r" + std::to_string(requests.size()));
    std::ofstream(path) << body.dump();
    requests.push_back(path);
  };
  const auto update = [&](const std::string& hostname, const Json& action) {
    request({{"UpdateClientList", {{"hostname", hostname}, {"action", action}}}});
  };
  for (int i = 0; i < 300; ++i) {
    const std::string name = "name-" + std::to_string(i);
    update(name, {{"AddIfMissing", {{"trusted", true}, {"manual_ips", Json::array()}}}});
    update(name, {{"SetConnectionState", "Connected"}});
  }
  // Names that the dashboard says streamed after the user's headset: past the limit they would
  // push out the entry that streamed longest ago, but its session runs.
  for (int i = 0; i < 70; ++i) {
    const std::string name = "streamed-" + std::to_string(i);
    update(name, {{"AddIfMissing", {{"trusted", true}, {"manual_ips", Json::array()}}}});
    update(name, {{"SetConnectionState", "Streaming"}});
    update(name, {{"SetConnectionState", "Disconnected"}});
  }
  ASSERT_TRUE(post_all(port, requests));

  // The same 300, Connected, in one whole session.
  Json session = Json::parse(kestrova::testing::readFile(session_file));
  for (int i = 0; i < 300; ++i) {
    session["client_connections"]["name-" + std::to_string(i)] = {
        {"display_name", "Unknown"},
        {"current_ip", nullptr},
        {"manual_ips", Json::array()},
        {"trusted", true},
        {"connection_state", "Connected"}};
  }
  requests.clear();
  request({{"UpdateSession", session}});
  ASSERT_TRUE(post_all(port, requests));

  requests.clear();
  for (char c : {'a', 'b', 'c'}) {
    const std::string huge(1 << 20, c);
    update(huge, {{"AddIfMissing", {{"trusted", true}, {"manual_ips", {"10.0.0.1"}}}}});
    update(huge, {{"SetConnectionState", "Connected"}});
  }
  update("name-299", {{"SetDisplayName", std::string(1 << 20, 'n')}});
  Json many = Json::array();
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    many.push_back("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                   std::to_string(i & 255));
  }
  update("users-headset", {{"SetManualIps", many}});
  update("name-299", {{"SetManualIps", many}});
  ASSERT_TRUE(post_all(port, requests));

  const Json clients =
      Json::parse(kestrova::testing::readFile(session_file)).at("client_connections");
  EXPECT_LE(clients.size(), 64u);
  for (const auto& [hostname, entry] : clients.items()) {
    EXPECT_LE(hostname.size(), quor::session::kMaxHostnameBytes);
    EXPECT_LE(entry.at("manual_ips").size(), quor::session::kMaxManualIps) << hostname;
    EXPECT_LE(entry.at("display_name").get<std::string>().size(),
              quor::session::kMaxDisplayNameBytes)
        << hostname;
  }
  EXPECT_LT(std::filesystem::file_size(session_file), 256u << 10);
  ASSERT_TRUE(clients.contains("users-headset"));
  EXPECT_EQ(clients.at("users-headset").at("connection_state"), "Streaming");

  // Its session went on throughout; the dashboard's removal of it ends it.
  EXPECT_FALSE(user.waitForLine("disconnected", 100ms)) << user.output();
  requests.clear();
  update("users-headset", "RemoveEntry");
  ASSERT_TRUE(post_all(port, requests));
  EXPECT_TRUE(user.waitForLine("disconnected", 1s)) << user.output();
  host->closeStdin();
  EXPECT_EQ(host->wait(60s), std::optional<int>(0)) << host->errorOutput();
}

// The threads of process `pid`.
std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// The fixed stream port of the core's default session.
constexpr std::uint16_t kStreamPort = 9944;

// A client of its own host (a loopback address on the product's fixed ports) that announces
// `name` once a second until the core connects, then streams with a sign of life every 300 ms.
class StreamingClient {
 public:
  StreamingClient(const std::string& address, std::string name)
      : headset_(address, kControlPort, kStreamPort), name_(std::move(name)) {}

  // Whether the core connected and the client streams, within `limit`; `connected_after` is
  // how long after its first announcement the core connected.
  bool stream(std::chrono::milliseconds limit) {
    const auto first = Clock::now();
    const auto until = first + limit;
    while (Clock::now() < until && !stopped) {
      headset_.announce(quor::server_core::kDiscoveryPort, name_);
      if (!headset_.accept_control(1s)) continue;
      connected_after = Clock::now() - first;
      if (!headset_.handshake(quor::testing::accepted_with_rates({72, 90}), 1400, 100ms)) {
        return false;
      }
      headset_.start_heartbeat();
      return true;
    }
    return false;
  }
  bool send(const quor::common::ClientControlPacket& packet) {
    return headset_.send_packet(packet);
  }
  // Both connections close, as when the headset is switched off.
  void leave() { headset_.drop(); }

  std::optional<Clock::duration> connected_after;
  std::atomic<bool> stopped{false};  // gives up trying

 private:
  quor::testing::Headset headset_;
  std::string name_;
};

// The largest control frame the core takes from a client: a reserved buffer it ignores.
quor::common::ClientControlPacket largest_frame() {
  const std::size_t overhead =
      quor::common::encode(quor::common::ClientControlPacket{quor::common::ReservedBuffer{}})
          .size();
  return quor::common::ReservedBuffer{
      std::vector<std::uint8_t>(quor::sockets::kMaxClientControlFrameBody - overhead, 0x5a)};
}

// Twenty hosts of the network, each under a name of its own, take as many of the core's client
// sessions as its bound leaves them and stream; all at once, within the same second and again
// every few seconds, each sends the largest frame the core takes. The user's headset, which
// streamed before they came, leaves and comes back meanwhile. The core's resident memory stays
// within 128 MB of its figure before (within 64 MB 5 s after the hosts left), its threads never
// exceed the idle figure and the bound's sessions' threads, and the user's headset is back
// within 10 s of its first announcement.
TEST_F(HostedCore, ClientSessionsAndTheirFramesAreBounded) {
  constexpr int kHosts = 20;
  constexpr std::size_t kSessionBound = 16;
  // A session's threads at most: its handshake thread and ten per-client threads.
  constexpr std::size_t kSessionThreads = 11;
  constexpr int kRounds = 3;
  auto host = start_host();
  ASSERT_FALSE(HasFailure());
  std::this_thread::sleep_for(2s);  // the core's threads and its first saves settle
  const pid_t pid = host->pid();
  const std::size_t rss_before = resident_bytes(pid);
  const std::size_t threads_before = thread_count(pid);
  std::size_t most_rss = rss_before, most_threads = threads_before;
  const auto sample = [&] {
    most_rss = std::max(most_rss, resident_bytes(pid));
    most_threads = std::max(most_threads, thread_count(pid));
  };

  StreamingClient user("127.0.6.1", "users-headset");
  ASSERT_TRUE(user.stream(30s)) << host->errorOutput();

  std::vector<std::unique_ptr<StreamingClient>> clients;
  for (int i = 1; i <= kHosts; ++i) {
    clients.push_back(std::make_unique<StreamingClient>("127.0.7." + std::to_string(i),
                                                        "host-" + std::to_string(i)));
  }
  // The hosts keep trying until the test ends; those that got in stream.
  std::vector<std::atomic<bool>> streaming(kHosts);
  std::vector<std::jthread> connecting;
  for (int i = 0; i < kHosts; ++i) {
    connecting.emplace_back([&, i] { streaming[i] = clients[i]->stream(120s); });
  }
  const auto hosts_in = [&] {
    std::vector<StreamingClient*> in;
    for (int i = 0; i < kHosts; ++i) {
      if (streaming[i]) in.push_back(clients[i].get());
    }
    return in;
  };
  for (const auto until = Clock::now() + 25s; Clock::now() < until;) {
    sample();
    std::this_thread::sleep_for(100ms);
  }
  const auto in = hosts_in();
  EXPECT_GE(in.size(), 10u) << "too few hosts got in for the test to prove anything";
  EXPECT_LE(in.size(), kSessionBound - 3) << "with the user's headset, and the two kept places";

  const auto frame = largest_frame();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::jthread> sending;
    for (auto* client : in) sending.emplace_back([&, client] { client->send(frame); });
    sending.clear();
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
      sample();
      std::this_thread::sleep_for(100ms);
    }
  }

  // The user's headset goes and comes back while the hosts go on streaming, and those left out
  // take the place it left.
  user.leave();
  std::this_thread::sleep_for(3s);
  user.connected_after.reset();
  EXPECT_TRUE(user.stream(20s));
  ASSERT_TRUE(user.connected_after);
  EXPECT_LT(*user.connected_after, 10s);
  sample();
  EXPECT_LE(hosts_in().size(), kSessionBound - 2);

  for (auto& client : clients) client->stopped = true;
  connecting.clear();
  user.leave();
  for (auto& client : clients) client->leave();
  std::this_thread::sleep_for(5s);
  const std::size_t rss_after = resident_bytes(pid);
  const std::size_t threads_after = thread_count(pid);

  const auto mb = [](std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; };
  EXPECT_LT(most_rss, rss_before + (128u << 20))
      << "from " << mb(rss_before) << " to " << mb(most_rss) << " with " << hosts_in().size()
      << " hosts";
  EXPECT_LT(rss_after, rss_before + (64u << 20))
      << "from " << mb(rss_before) << " to " << mb(rss_after) << " 5 s after the hosts left";
  EXPECT_LE(most_threads, threads_before + kSessionBound * kSessionThreads)
      << "idle " << threads_before;
  EXPECT_LE(threads_after, threads_before + 2) << "idle " << threads_before;
  host->closeStdin();
  EXPECT_EQ(host->wait(60s), std::optional<int>(0)) << host->errorOutput();
}

// Whatever a sanitizer reported on the standard error of a process.
std::string sanitizer_reports(const std::string& error_output) {
  std::string out;
  std::istringstream lines(error_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Sanitizer") != std::string::npos ||
        line.find("runtime error") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// The host ends through exit() at a random moment while hosts announce new names and hang up on
// each of the core's control connections at once, so that handshake threads start and fail and
// the client list is saved again and again: each time the process ends with status 0, nothing
// reported, and no file left in its working folder (a save that outlived the layout's paths
// would write one there).
TEST_F(HostedCore, EndsThroughExitWhileTheCoreWorks) {
  constexpr int kRuns = 20;
  const auto addresses = addresses_in("127.0.8.", 8);
  kestrova::testing::HangingUpHosts hosts(addresses, kControlPort);
  ASSERT_TRUE(hosts.ok(addresses.size()));
  std::mt19937 random(20);
  // In the few milliseconds after the core reached a host, its handshake and the saves of the
  // client list are under way.
  std::uniform_int_distribution<int> delay_ms(0, 30);
  int round = 0;
  for (int run = 0; run < kRuns; ++run) {
    TempDir work;
    ChildProcess host({DASHBOARD_HOST, BRIDGE_LIBRARY, "bridge", folder.string(), "exit"},
                      {{"HOME", home.path().string()}}, work.path());
    ASSERT_TRUE(host.waitForLine("ready", 60s)) << host.errorOutput();
    // The core is at work once it has reached a host.
    const int reached = hosts.accepted();
    const auto limit = Clock::now() + 30s;
    while (hosts.accepted() == reached && Clock::now() < limit) {
      announce_new_names(addresses, round++);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(hosts.accepted(), reached) << "the core never reached a host";
    const auto delay = std::chrono::milliseconds(delay_ms(random));
    std::this_thread::sleep_for(delay);
    host.closeStdin();
    const auto status = host.wait(60s);
    const std::string errors = host.errorOutput();
    EXPECT_EQ(status, std::optional<int>(0))
        << "run " << run << ", exit " << delay.count() << " ms in: " << errors;
    EXPECT_EQ(sanitizer_reports(errors), "") << "run " << run;
    std::string left;
    for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
      left += entry.path().filename().string() + " ";
    }
    EXPECT_EQ(left, "") << "run " << run << ", exit " << delay.count() << " ms in";
  }
}

}  // namespace
