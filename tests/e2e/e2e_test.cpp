// One whole game session (see e2e_session.h), watched from outside: every check reads what the
// processes printed or wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/e2e_session.h"

namespace {

namespace fs = std::filesystem;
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
  EXPECT_NE(run.client.find("summary frames="), std::string::npos);
  EXPECT_NE(run.client.find("errors=0"), std::string::npos) << tailOf(run.client);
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

void checkThePollSaysPlayingWithMacAndHeadsetRates(const SessionRun& run) {
  // The Vision Pro app's link shows the headset through the Pipeline line's pose rate.
  const std::regex playing(
      R"(^poll \d+s phase=playing mac_fps=([0-9.]+) headset=connected )");
  double best = 0;
  for (const std::string& line : linesWith(run.session, "poll ")) {
    std::smatch m;
    if (std::regex_search(line, m, playing)) best = std::max(best, std::stod(m[1]));
  }
  EXPECT_GT(best, 0) << run.session << tailOf(run.encoder);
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

// The Vision Pro app's link: the encoder streams over its own UDP link; the bridge is not loaded.
TEST(WholeSession, OverTheVisionProAppsLink) {
  Session session;
  const SessionRun run = session.runVisionLink();
  {
    SCOPED_TRACE("frames");
    checkDecodedFramesCarryTheGamesTwoEyesSideBySide(run);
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

}  // namespace
