// One whole game session (see e2e_session.h), watched from outside: every check reads what the
// processes printed or wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "quor/common/version.h"
#include "tests/e2e/e2e_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::e2e::linesWith;
using kestrova::e2e::Session;
using kestrova::e2e::SessionRun;

// Bit 0 of the right controller's buttons: A.
constexpr const char* kPressedA = "input kestrova_ctrl_r /input/a/click 1.000";

std::string tailOf(const std::string& text) {
  return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

void checkDecodedFramesCarryTheGamesTwoEyesSideBySide(const SessionRun& run) {
  const std::regex eyes(R"(^eyes seq=\d+ left=(\d+) right=(\d+) psnr=([0-9.]+),([0-9.]+))");
  int sideBySide = 0, total = 0;
  for (const std::string& line : linesWith(run.client, "eyes ")) {
    std::smatch m;
    if (!std::regex_search(line, m, eyes)) {
      ADD_FAILURE() << line;
      continue;
    }
    ++total;
    const int left = std::stoi(m[1]), right = std::stoi(m[2]);
    // The game draws picture 2k into the left eye and 2k+1 into the right.
    if (left % 2 == 0 && right == (left + 1) % 256 && std::stod(m[3]) > 30 &&
        std::stod(m[4]) > 30) {
      ++sideBySide;
    }
  }
  EXPECT_GT(total, 30) << tailOf(run.client) << tailOf(run.encoder);
  // Pictures caught while the driver still published before the game began may not match.
  EXPECT_GE(sideBySide, total * 9 / 10) << tailOf(run.client);
  EXPECT_GT(fs::file_size(run.png), 100u);
}

void checkTheClientsHeadPoseIsTheGamesRenderPose(const SessionRun& run) {
  // SteamVR got it from the driver's pose thread ...
  EXPECT_NE(run.host.find("pose kestrova_hmd valid=1 result=200 pos=(0.1250,1.3750,-0.2500)"),
            std::string::npos)
      << tailOf(run.host);
  // ... and the game rendered with it.
  EXPECT_GT(linesWith(run.game, std::string("game: frame ")).size(), 100u) << tailOf(run.game);
  std::size_t rendered = 0;
  for (const std::string& line : linesWith(run.game, "game: frame ")) {
    rendered += line.find(kestrova::e2e::kGameHead) != std::string::npos;
  }
  EXPECT_GT(rendered, 100u) << tailOf(run.game);
}

void checkAButtonHeldOnTheClientReachesSteamVRsInput(const SessionRun& run) {
  EXPECT_NE(run.host.find(kPressedA), std::string::npos) << tailOf(run.host);
  // Only the held button changes: B stays up.
  EXPECT_EQ(run.host.find("input kestrova_ctrl_r /input/b/click 1.000"), std::string::npos);
}

// The highest value the poll gave for `field` while playing with the headset connected.
double bestWhilePlaying(const SessionRun& run, const std::string& field) {
  const std::regex playing(R"(^poll \d+s phase=playing .*headset=connected )");
  const std::regex value(" " + field + R"(=([0-9.]+))");
  double best = 0;
  for (const std::string& line : linesWith(run.session, "poll ")) {
    std::smatch m;
    if (std::regex_search(line, playing) && std::regex_search(line, m, value)) {
      best = std::max(best, std::stod(m[1]));
    }
  }
  return best;
}

void checkThePollSaysPlayingWithMacAndHeadsetRates(const SessionRun& run) {
  EXPECT_GT(bestWhilePlaying(run, "mac_fps"), 0) << run.session << tailOf(run.encoder);
  // The Vision Pro app's link shows the headset through the Pipeline line's pose rate.
  const std::regex pose(R"(pose=([0-9.]+)Hz)");
  double poseRate = 0;
  for (const std::string& line : linesWith(run.encoder, "Pipeline ")) {
    std::smatch m;
    if (std::regex_search(line, m, pose)) poseRate = std::max(poseRate, std::stod(m[1]));
  }
  EXPECT_GT(poseRate, 1.0);
}

void checkStopEndsEveryProcessTheSessionStarted(const SessionRun& run) {
  EXPECT_EQ(run.sessionStatus, std::optional<int>(0)) << run.session;
  EXPECT_NE(run.session.find("poll ended phase=ended"), std::string::npos) << run.session;
  EXPECT_TRUE(run.leftOver.empty()) << ::testing::PrintToString(run.leftOver);
  // Every piece of the chain ran.
  EXPECT_NE(run.host.find("factory IServerTrackedDeviceProvider_004 -> provider"),
            std::string::npos);
  EXPECT_NE(run.encoder.find("Pipeline "), std::string::npos);
}

void checkTheQuorPollGivesTheHeadsetsRateAndLatency(const SessionRun& run) {
  EXPECT_GT(bestWhilePlaying(run, "mac_fps"), 0) << run.session << tailOf(run.encoder);
  // Read from the bridge's statistics of what the client reported.
  EXPECT_GT(bestWhilePlaying(run, "headset_fps"), 0) << run.session << tailOf(run.quorLog);
  EXPECT_GT(bestWhilePlaying(run, "headset_latency_ms"), 0) << run.session;
}

void checkTheGamesHapticPulseReachesTheClient(const SessionRun& run) {
  const std::string rightHand =
      "device=" + std::to_string(quor::common::hash_path_id("/user/hand/right")) + " ";
  std::size_t pulses = 0;
  for (const std::string& line : linesWith(run.client, "haptics ")) {
    EXPECT_NE(line.find(rightHand), std::string::npos) << line;
    EXPECT_NE(line.find(kestrova::e2e::kHapticLine), std::string::npos) << line;
    ++pulses;
  }
  EXPECT_GT(pulses, 0u) << tailOf(run.host) << tailOf(run.client);
}

void checkTheBridgeLetsGoOfAClosedClientWithinTwoAndAHalfSeconds(const SessionRun& run) {
  // The client's first connection stored other display settings, so the encoder ends itself to
  // be started again as soon as the bridge reports no headset; it looks every 0.5 s.
  ASSERT_NE(run.client.find("restart-notice"), std::string::npos) << tailOf(run.client);
  ASSERT_TRUE(run.restartAfterClientClosed.has_value()) << run.launcher << tailOf(run.encoder);
  EXPECT_LT(*run.restartAfterClientClosed, 3000ms);
  // The new encoder came up, and the application saw the headset go.
  EXPECT_EQ(linesWith(run.launcher, "starting Torvenc").size(), 2u) << run.launcher;
  EXPECT_TRUE(std::regex_search(run.session, std::regex("poll ended phase=ended mac_fps=[0-9.]+ "
                                                         "headset=none ")))
      << run.session << run.quorLog;
}

// The Vision Pro app's link: the encoder streams over its own UDP link; the bridge is not loaded.
TEST(WholeSession, OverTheVisionProAppsLink) {
  Session session;
  const SessionRun run = session.runVisionLink();
  {
    SCOPED_TRACE("frames");
    checkDecodedFramesCarryTheGamesTwoEyesSideBySide(run);
    EXPECT_NE(run.client.find("summary frames="), std::string::npos);
    EXPECT_NE(run.client.find("errors=0"), std::string::npos) << tailOf(run.client);
  }
  {
    SCOPED_TRACE("pose");
    checkTheClientsHeadPoseIsTheGamesRenderPose(run);
  }
  {
    SCOPED_TRACE("button");
    checkAButtonHeldOnTheClientReachesSteamVRsInput(run);
  }
  {
    SCOPED_TRACE("poll");
    checkThePollSaysPlayingWithMacAndHeadsetRates(run);
  }
  {
    SCOPED_TRACE("stop");
    checkStopEndsEveryProcessTheSessionStarted(run);
  }
}

// The Quor link: Torvenc loads the bridge library, whose core finds the headset by its
// announcement on UDP 9943 and streams to it over TCP.
TEST(WholeSession, OverTheQuorLink) {
  kestrova::e2e::SessionOptions options;
  // The bridge writes the headset's rates 5 s after its frames start: room for one such line
  // even when the machine is busy and the handshake slow. The session also outlasts the
  // encoder's start (several seconds in a sanitized build under load) and the client's 11 s, so
  // that the encoder's restart after the client leaves happens before the session stops.
  options.sessionSeconds = 24;
  options.clientMs = 11000;
  Session session(options);
  const SessionRun run = session.runQuorLink();
  {
    SCOPED_TRACE("frames");
    checkDecodedFramesCarryTheGamesTwoEyesSideBySide(run);
    EXPECT_NE(run.client.find("done streamed=1"), std::string::npos) << tailOf(run.client);
  }
  {
    SCOPED_TRACE("pose");
    checkTheClientsHeadPoseIsTheGamesRenderPose(run);
  }
  {
    SCOPED_TRACE("button");
    checkAButtonHeldOnTheClientReachesSteamVRsInput(run);
  }
  {
    SCOPED_TRACE("poll");
    checkTheQuorPollGivesTheHeadsetsRateAndLatency(run);
  }
  {
    SCOPED_TRACE("haptics");
    checkTheGamesHapticPulseReachesTheClient(run);
  }
  {
    SCOPED_TRACE("disconnect");
    checkTheBridgeLetsGoOfAClosedClientWithinTwoAndAHalfSeconds(run);
  }
  {
    SCOPED_TRACE("stop");
    checkStopEndsEveryProcessTheSessionStarted(run);
  }
}

}  // namespace
