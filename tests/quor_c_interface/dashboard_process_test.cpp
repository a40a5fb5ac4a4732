// The dashboard of a core started by the bridge and of one started through the C interface, each
// in a host process of its own with a temporary HOME, spoken to with curl over HTTP/1.1 and
// HTTP/2.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/quor_web_server/curl_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using kestrova::testing::ChildProcess;
using kestrova::testing::curl;
using kestrova::testing::Http;
using kestrova::testing::TempDir;
using Json = nlohmann::json;

struct HostCase {
  const char* name;
  const char* mode;
  friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
};

// A temporary HOME whose core's session file names a free dashboard port.
class DashboardHost : public ::testing::TestWithParam<HostCase> {
 protected:
  DashboardHost() {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "session.json")
        << Json{{"session_settings", {{"connection", {{"web_server_port", port}}}}}}.dump();
  }

  TempDir home;
  const std::filesystem::path folder = home / "quor";
  const std::uint16_t port = kestrova::testing::freeTcpPort();
};

// Waits until the host is ready and its dashboard at `base` answers: the bridge starts its core
// on a thread of its own, so the port answers a moment after "ready".
void waitForDashboard(ChildProcess& host, const std::string& base) {
  ASSERT_TRUE(host.waitForLine("ready", 60s)) << host.errorOutput();
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (curl(Http::V1_1, base + "/api/ping", {"-H", "X-QUOR: true"}).status != 200) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << host.errorOutput();
    std::this_thread::sleep_for(100ms);
  }
}

TEST_P(DashboardHost, AnswersHttp2LikeHttp1AndReachesTheMachinesFiles) {
  // SteamVR's path file with one driver folder registered.
  const auto vrpaths = home / "Library/Application Support/openvr/openvrpaths.vrpath";
  std::filesystem::create_directories(vrpaths.parent_path());
  std::ofstream(vrpaths) << Json{{"external_drivers", {"/drivers/old"}}}.dump();

  ChildProcess host({DASHBOARD_HOST, BRIDGE_LIBRARY, GetParam().mode, folder.string()},
                    {{"HOME", home.path().string()}}, home.path());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> quor = {"-H", "X-QUOR: true"};
  ASSERT_NO_FATAL_FAILURE(waitForDashboard(host, base));

  const auto h2 = curl(Http::V2, base + "/api/ping", quor);
  const auto h1 = curl(Http::V1_1, base + "/api/ping", quor);
  ASSERT_EQ(h2.exit_code, 0) << h2.error;
  EXPECT_EQ(h2.version, "2");
  EXPECT_EQ(h2.status, 200u);
  EXPECT_EQ(h2.headers, h1.headers);
  EXPECT_EQ(h2.body, h1.body);

  // The driver requests reach the machine's own SteamVR path file.
  std::vector<std::string> unregister = quor;
  unregister.insert(unregister.end(), {"--data-binary", R"({"UnregisterDriver":"/drivers/old"})"});
  EXPECT_EQ(curl(Http::V2, base + "/api/dashboard-request", unregister).status, 200u);
  EXPECT_EQ(Json::parse(kestrova::testing::readFile(vrpaths)).at("external_drivers"),
            Json::array());

  host.closeStdin();
  EXPECT_EQ(host.wait(60s), std::optional<int>(0)) << host.errorOutput();
}

// What peers on the network can make the core write: failed exchanges over both protocols, a
// WebSocket asked over HTTP/2 and huge dashboard log entries leave a few lines in the session log
// and nothing in the crash log; a crash log that earlier runs left over its bound is cut to its
// newest lines when the core starts.
TEST_P(DashboardHost, PeersCannotFillTheLogs) {
  const auto session_log = folder / "session_log.txt";
  const auto crash_log = folder / "crash_log.txt";
  // Three times the bound, left by earlier runs.
  constexpr std::size_t kCrashLogBound = 1 << 20;
  std::string earlier;
  for (int i = 0; earlier.size() < 3 * kCrashLogBound; ++i) {
    earlier +=
        "12:00:00.000 [ERROR] an earlier run's error " + std::to_string(1'000'000 + i) + "\n";
  }
  const std::string newest_earlier = earlier.substr(earlier.rfind('\n', earlier.size() - 2) + 1);
  std::ofstream(crash_log, std::ios::binary) << earlier;

  ChildProcess host({DASHBOARD_HOST, BRIDGE_LIBRARY, GetParam().mode, folder.string()},
                    {{"HOME", home.path().string()}}, home.path());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> quor = {"-H", "X-QUOR: true"};
  ASSERT_NO_FATAL_FAILURE(waitForDashboard(host, base));

  const std::string crash_at_start = kestrova::testing::readFile(crash_log);
  EXPECT_LE(crash_at_start.size(), kCrashLogBound);
  EXPECT_GE(crash_at_start.size(), kCrashLogBound / 4) << "more than the oldest lines were cut";
  EXPECT_TRUE(crash_at_start.starts_with("12:00:00.000 [ERROR] an earlier run's error "))
      << "the cut crash log does not begin with a whole line";
  EXPECT_NE(crash_at_start.find(newest_earlier), std::string::npos)
      << "the newest line of the earlier runs is gone";
  const std::size_t session_at_start = kestrova::testing::readFile(session_log).size();

  // Hundreds of failed exchanges from one peer, over HTTP/1.1 and over HTTP/2.
  constexpr int kExchanges = 300;
  std::vector<std::string> bad_buttons = quor;
  bad_buttons.insert(bad_buttons.end(), {"--data-binary", R"({"bad": 1, [)"});
  for (int i = 0; i < kExchanges - 1; ++i) bad_buttons.push_back(base + "/api/set-buttons");
  for (const Http http : {Http::V1_1, Http::V2}) {
    const auto reply = curl(http, base + "/api/set-buttons", bad_buttons);
    EXPECT_NE(reply.exit_code, 0) << "a bad body was answered";
  }
  std::vector<std::string> websockets = quor;
  websockets.insert(websockets.end(), {"-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  for (int i = 0; i < 49; ++i) websockets.push_back(base + "/api/events");
  curl(Http::V2, base + "/api/events", websockets);
  // Three log entries of nearly the body limit each.
  const std::string content(8 * 1024 * 1024 - 64, 'x');
  std::ofstream(home / "entry.json", std::ios::binary)
      << R"({"Log":{"severity":"Error","content":")" << content << "\"}}";
  std::vector<std::string> entry = quor;
  entry.insert(entry.end(), {"--data-binary", "@" + (home / "entry.json").string()});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(curl(Http::V1_1, base + "/api/dashboard-request", entry).status, 200u);
  }
  ASSERT_EQ(curl(Http::V1_1, base + "/api/ping", quor).status, 200u);

  const std::string session = kestrova::testing::readFile(session_log);
  const std::string session_added = session.substr(session_at_start);
  const auto lines_added = std::count(session_added.begin(), session_added.end(), '\n');
  EXPECT_GE(lines_added, 3) << session_added.substr(0, 2000);
  EXPECT_LE(lines_added, 20) << session_added.substr(0, 2000);
  EXPECT_LE(session_added.size(), 32u * 1024) << "peer text written whole";
  // The entry is there, cut, with its length named.
  EXPECT_NE(session_added.find("[ERROR] xxxxxxxx"), std::string::npos);
  EXPECT_NE(session_added.find("(" + std::to_string(content.size()) + " bytes in all)"),
            std::string::npos);
  const std::string crash = kestrova::testing::readFile(crash_log);
  EXPECT_EQ(crash.size(), crash_at_start.size())
      << crash.substr(std::min(crash.size(), crash_at_start.size()), 2000);

  host.closeStdin();
  EXPECT_EQ(host.wait(60s), std::optional<int>(0)) << host.errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Hosts, DashboardHost,
                         ::testing::Values(HostCase{"Bridge", "bridge"},
                                           HostCase{"CInterface", "c-interface"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
