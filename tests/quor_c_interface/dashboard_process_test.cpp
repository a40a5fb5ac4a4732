// The dashboard of a core started by the bridge and of one started through the C interface, each
// in a host process of its own with a temporary HOME, spoken to with curl over HTTP/1.1 and
// HTTP/2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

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

class DashboardHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(DashboardHost, AnswersHttp2LikeHttp1AndReachesTheMachinesFiles) {
  TempDir home;
  const auto folder = home / "quor";
  std::filesystem::create_directories(folder);
  const std::uint16_t port = kestrova::testing::freeTcpPort();
  std::ofstream(folder / "session.json")
      << Json{{"session_settings", {{"connection", {{"web_server_port", port}}}}}}.dump();
  // SteamVR's path file with one driver folder registered.
  const auto vrpaths = home / "Library/Application Support/openvr/openvrpaths.vrpath";
  std::filesystem::create_directories(vrpaths.parent_path());
  std::ofstream(vrpaths) << Json{{"external_drivers", {"/drivers/old"}}}.dump();

  ChildProcess host({DASHBOARD_HOST, BRIDGE_LIBRARY, GetParam().mode, folder.string()},
                    {{"HOME", home.path().string()}}, home.path());
  ASSERT_TRUE(host.waitForLine("ready", 60s)) << host.errorOutput();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> quor = {"-H", "X-QUOR: true"};
  // The bridge starts its core on a thread of its own: the port answers a moment later.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (curl(Http::V1_1, base + "/api/ping", quor).status != 200) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << host.errorOutput();
    std::this_thread::sleep_for(100ms);
  }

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

INSTANTIATE_TEST_SUITE_P(Hosts, DashboardHost,
                         ::testing::Values(HostCase{"Bridge", "bridge"},
                                           HostCase{"CInterface", "c-interface"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
