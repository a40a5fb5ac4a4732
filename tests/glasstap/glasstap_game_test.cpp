// The test game loads glasstap as its client library, with the fake real library beside it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/win32/win32.h"
#include "shared/shared_frame_memory.h"
#include "tests/support/test_support.h"
#include "tools/shared_frame/test_pattern.h"
#include "windows/glasstap/glasstap.h"

namespace glasstap {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// A game folder holding the game, glasstap as openvr_api.so and (unless asked not to) the fake
// real library; a Windows prefix whose drive_c receives the log and the shared frame file.
class GameTest : public ::testing::Test {
 protected:
  GameTest() {
    fs::create_directories(game());
    fs::create_directories(driveC());
    fs::copy_file(TEST_GAME, game() / "kestrova-test-game");
    fs::copy_file(GLASSTAP_SO, game() / "openvr_api.so");
  }

  fs::path game() const { return dir_ / "game"; }
  fs::path driveC() const { return dir_ / "prefix" / "drive_c"; }
  void addRealLibrary(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(FAKE_OPENVR_SO, folder / kRealLibraryName, fs::copy_options::overwrite_existing);
  }
  std::string log() const {
    return kestrova::testing::readFile(driveC() / "vr_openvr_capture_proxy.log");
  }

  kestrova::SharedFrameMapping createSharedFile() {
    auto result = kestrova::createSharedFrameMemory(driveC() / kestrova::kSharedFrameFileName);
    EXPECT_TRUE(result.mapping.valid());
    return std::move(result.mapping);
  }

  // Runs the game to its end and returns its standard output.
  std::string run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  fs::path workDir = {}) {
    args.insert(args.begin(), (game() / "kestrova-test-game").string());
    env["WINEPREFIX"] = (dir_ / "prefix").string();
    ChildProcess child(args, env, workDir.empty() ? dir_.path() : workDir);
    const auto status = child.wait(60s);
    EXPECT_EQ(status, 0) << child.errorOutput();
    return child.output();
  }

  TempDir dir_;
};

TEST_F(GameTest, EveryExportReachesTheRealLibrary) {
  addRealLibrary(game());
  const std::string out = run({"--exports"});
  for (const char* name :
       {"VR_IsRuntimeInstalled", "VR_IsHmdPresent", "VR_GetRuntimePath size=64",
        "VR_GetStringForHmdError 1", "VR_GetVRInitErrorAsEnglishDescription 1",
        "VR_GetVRInitErrorAsSymbol 1", "VR_IsInterfaceVersionValid IVRSystem_022",
        "VR_InitInternal type=1", "VR_InitInternal2 type=1 info={}", "VR_GetInitToken",
        "VR_GetGenericInterface IVRCompositor_022", "VR_RuntimePath", "VR_ShutdownInternal"}) {
    EXPECT_NE(out.find(std::string("fake-openvr: ") + name), std::string::npos) << name;
  }
  // Results come back unchanged; pass-through exports keep every argument register.
  for (const char* line :
       {"game: VR_GetRuntimePath=1 path=/fake/runtime required=14",
        "game: VR_GetVRInitErrorAsSymbol='VRInitError_Fake'", "game: VR_InitInternal=19283 error=0",
        "game: VR_InitInternal2=19284 error=0", "game: VR_GetInitToken=77",
        "game: VR_GetGenericInterface=object error=0", "fake-openvr: VRPaths a=7 b=2.50 c=-3",
        "game: VRPaths=104", "game: LiquidVR=101", "game: VRVirtualDisplay=105",
        "game: VR_RuntimePath=/fake/runtime"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log().find("Loaded Valve OpenVR client from openvr_api_valve.so"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      log(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d pid=\d+ VR_GetGenericInterface #1 )"
                        R"(version=IVRCompositor_022 result=0x[0-9a-f]+ error=0)")));
}

TEST_F(GameTest, WithoutTheRealLibraryEveryExportIsNeutral) {
  const std::string out = run({"--exports"});
  EXPECT_EQ(count(out, "fake-openvr:"), 0u);
  for (const char* line :
       {"game: VR_IsRuntimeInstalled=0", "game: VR_IsHmdPresent=0", "game: VR_GetRuntimePath=0",
        "game: VR_GetStringForHmdError=''", "game: VR_GetVRInitErrorAsSymbol=''",
        "game: VR_GetVRInitErrorAsEnglishDescription=''", "game: VR_IsInterfaceVersionValid=0",
        "game: VR_GetInitToken=0", "game: VR_GetGenericInterface=null error=105",
        "game: LiquidVR=0", "game: VR_RuntimePath=(null)", "game: done"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // A start that cannot reach a runtime is reported as failed.
  EXPECT_NE(out.find("game: VR_InitInternal=0 error=1"), std::string::npos);
  EXPECT_GE(count(log(), "ERROR: could not load openvr_api_valve.so"), 10u);
}

TEST_F(GameTest, TheRealLibraryIsLoadedOnlyByAbsolutePath) {
  // Copies on the search path and in the working folder are never used.
  addRealLibrary(dir_ / "search");
  addRealLibrary(dir_ / "work");
  std::string out =
      run({"--exports"}, {{"LD_LIBRARY_PATH", (dir_ / "search").string()}}, dir_ / "work");
  EXPECT_EQ(count(out, "fake-openvr:"), 0u);

  // Beside the game, even with another copy on the search path.
  addRealLibrary(game());
  out = run({"--exports"}, {{"LD_LIBRARY_PATH", (dir_ / "search").string()}}, dir_ / "work");
  EXPECT_NE(out.find("from=" + (game() / kRealLibraryName).string()), std::string::npos);

  // Beside the shim when the game's folder has none.
  fs::remove(game() / kRealLibraryName);
  const fs::path shimFolder = dir_ / "shim";
  addRealLibrary(shimFolder);
  fs::copy_file(GLASSTAP_SO, shimFolder / "openvr_api.so");
  out = run({"--exports", "--client", (shimFolder / "openvr_api.so").string()});
  EXPECT_NE(out.find("from=" + (shimFolder / kRealLibraryName).string()), std::string::npos);
}

TEST_F(GameTest, CompositorHooksFollowTheInterfaceVersion) {
  addRealLibrary(game());
  // Ten distinct tables (the ninth and tenth do not fit), then the same 022 table eleven more
  // times: 21 calls in all.
  std::string versions;
  for (int v = 20; v <= 29; ++v) versions += "IVRCompositor_0" + std::to_string(v) + ",";
  for (int i = 0; i < 11; ++i) versions += "IVRCompositor_022,";
  const std::string out = run({"--interfaces", versions, "--show-patches", "--compositor",
                               "IVRCompositor_027", "--frames", "2", "--flags", "0x218"});

  EXPECT_NE(out.find("game: patched IVRCompositor_022 slots=2,5,7"), std::string::npos);
  EXPECT_NE(out.find("game: patched IVRCompositor_027 slots=2,6,8"), std::string::npos);
  EXPECT_EQ(count(out, "game: patched IVRCompositor_029 slots=none"), 1u);  // table full
  EXPECT_EQ(count(out, "game: patched IVRCompositor_028 slots=none"), 1u);
  const std::string text = log();
  EXPECT_EQ(count(text, "Installed IVRCompositor hooks"), 8u);
  EXPECT_NE(text.find("Installed IVRCompositor hooks for IVRCompositor_027"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("submitIndex=6 originalSubmit=0x[0-9a-f]+ "
                                                 "replacementSubmit=0x[0-9a-f]+ verified=1")));
  EXPECT_EQ(count(text, "ERROR: compositor hook table is full"), 2u);
  EXPECT_NE(text.find("VR_GetGenericInterface #20 "), std::string::npos);
  EXPECT_EQ(text.find("VR_GetGenericInterface #21 "), std::string::npos);

  // Frames go through the hooks to the real entries; the pose and depth extensions are dropped.
  EXPECT_EQ(count(out, "fake-openvr: WaitGetPoses version=27 result=0"), 2u);
  EXPECT_EQ(count(out, "fake-openvr: Submit version=27 eye=0 type=0"), 2u);
  EXPECT_EQ(count(out, "flags=0\n"), 4u);
  EXPECT_EQ(count(out, "fake-openvr: PostPresentHandoff version=27"), 2u);
  EXPECT_NE(text.find("Forwarded Submit #1 flags=536->0 result=0"), std::string::npos);
  EXPECT_NE(text.find("IVRCompositor::PostPresentHandoff called #2"), std::string::npos);
}

void writeHead(kestrova::SharedFrameMemory& mem, float x, float y, float z) {
  kestrova::writeSharedHands(mem, [&](kestrova::SharedHands& h) {
    const float head[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
    std::memcpy(h.headTransform, head, sizeof head);
    h.headValid = 1;
    h.poseTimestamp = 42.0;
  });
}

TEST_F(GameTest, WithoutSceneFocusTheGameGetsHeadsetPoses) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  writeHead(*shared.memory(), 0.25f, 1.5f, -0.75f);
  const std::string out = run({"--compositor", "IVRCompositor_022", "--frames", "3"},
                              {{"KESTROVA_FAKE_WAIT_RESULT", "101"}});
  EXPECT_EQ(count(out, "fake-openvr: WaitGetPoses version=22 result=101"), 3u);
  EXPECT_EQ(count(out, "wait=0 head=0.250,1.500,-0.750 valid=1 connected=1"), 3u);
  EXPECT_NE(log().find("WaitGetPoses: SteamVR reports no scene focus (#3); answering with "
                       "headset poses so the game keeps rendering"),
            std::string::npos);
}

TEST_F(GameTest, DecoupledPosesStopReachingSteamVRAfterNinetyFrames) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  writeHead(*shared.memory(), 0, 1.25f, 0);
  const std::string out = run({"--compositor", "IVRCompositor_022", "--frames", "100"},
                              {{"KESTROVA_DECOUPLED_POSES", "1"}, {"KESTROVA_DISPLAY_HZ", "144"}});
  EXPECT_EQ(count(out, "fake-openvr: WaitGetPoses"), 90u);
  EXPECT_EQ(count(out, "fake-openvr: Submit"), 180u);
  EXPECT_EQ(count(out, "fake-openvr: PostPresentHandoff"), 90u);
  // From frame 91 the poses come from the headset's record.
  EXPECT_NE(out.find("game: frame 91 wait=0 head=0.000,1.250,0.000 valid=1"), std::string::npos);
  EXPECT_EQ(count(log(), "WaitGetPoses: decoupled from SteamVR's compositor"), 1u);
}

TEST_F(GameTest, AnUnusableSharedFileStillStartsOpenVR) {
  addRealLibrary(game());
  fs::create_directories(driveC() / kestrova::kSharedFrameFileName);  // a folder cannot be mapped
  const std::string out = run({"--compositor", "IVRCompositor_022", "--frames", "1"});
  EXPECT_NE(out.find("fake-openvr: VR_InitInternal2"), std::string::npos);
  EXPECT_NE(out.find("game: frame 1 wait=0"), std::string::npos);
  EXPECT_NE(log().find("ERROR: could not open C:\\vr_shared_frame.dat"), std::string::npos);
}

TEST_F(GameTest, InitHandsCaptureBackToTheDriver) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  shared->header.captureSourceMode = 2;
  run({"--frames", "0"});
  EXPECT_EQ(shared->header.captureSourceMode, 0u);
  EXPECT_NE(log().find("Attached to shared frame memory; SteamVR capture remains enabled until a "
                       "complete app eye pair is copied"),
            std::string::npos);
}

kestrova::PoseHistoryEntry ringEntry(double timestamp, float x) {
  kestrova::PoseHistoryEntry e{};
  e.visionTimestamp = timestamp;
  e.position[0] = x;
  e.position[1] = 1.6f;
  e.rotation[0] = 1;
  return e;
}

struct RenderPoseCase {
  const char* name;
  const char* head;  // where the game is told the head is
  double visionTimestamp;
  float renderX;
};

class OpenGlCapture : public GameTest, public ::testing::WithParamInterface<RenderPoseCase> {};

// The driver recorded the head at x = 0 (time 777) and later at x = 1 cm (time 888).
TEST_P(OpenGlCapture, PublishesBothEyesSideBySideWithTheirRenderPose) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  kestrova::appendPoseHistory(*shared.memory(), ringEntry(777.0, 0.0f));
  kestrova::appendPoseHistory(*shared.memory(), ringEntry(888.0, 0.01f));
  run({"--compositor", "IVRCompositor_022", "--frames", "3", "--gl", "--eye", "48x20"},
      {{"KESTROVA_FAKE_HEAD", GetParam().head}});

  const auto frame = kestrova::readLatestFrame(*shared.memory(), 0);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.width, 96u);
  EXPECT_EQ(frame->header.height, 20u);
  EXPECT_EQ(frame->header.format, kestrova::kFormatR8G8B8A8Unorm);
  EXPECT_DOUBLE_EQ(frame->header.visionTimestamp, GetParam().visionTimestamp);
  EXPECT_FLOAT_EQ(frame->header.renderHeadTransform[12], GetParam().renderX);
  EXPECT_FLOAT_EQ(frame->header.renderHeadTransform[13], 1.6f);
  // The last frame's eyes are pictures 6 and 7, rows top first.
  const auto left = kestrova::testing::testPattern(6, 48, 20);
  const auto right = kestrova::testing::testPattern(7, 48, 20);
  for (std::uint32_t y = 0; y < 20; ++y) {
    ASSERT_EQ(std::memcmp(frame->pixels.data() + y * 96 * 4, left.data() + y * 48 * 4, 48 * 4), 0)
        << "left row " << y;
    ASSERT_EQ(
        std::memcmp(frame->pixels.data() + y * 96 * 4 + 48 * 4, right.data() + y * 48 * 4, 48 * 4),
        0)
        << "right row " << y;
  }
  EXPECT_EQ(shared->header.captureSourceMode, 2u);
  const std::uint32_t age = win32::GetTickCount() - shared->header.captureHeartbeat;
  EXPECT_LT(age, 30000u);
  EXPECT_FALSE(kestrova::driverShouldCapture(*shared.memory(), win32::GetTickCount()));
  EXPECT_NE(log().find("Captured game eye pair 1 (96x20 format=28) using OpenGL readback"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RenderPoses, OpenGlCapture,
                         ::testing::Values(RenderPoseCase{"ExactEntry", "0 1.6 0", 777.0, 0.0f},
                                           RenderPoseCase{
                                               "FiveMillimetresFromEveryEntryTakesTheNewest",
                                               "0.005 1.6 0", 888.0, 0.01f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GameTest, OpenGlBoundsGivenTopDownKeepTheStoredRowOrder) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  run({"--compositor", "IVRCompositor_022", "--frames", "1", "--gl", "--eye", "16x8", "--bounds",
       "0,1,1,0"});
  const auto frame = kestrova::readLatestFrame(*shared.memory(), 0);
  ASSERT_TRUE(frame.has_value());
  const auto left = kestrova::testing::testPattern(2, 16, 8);
  for (std::uint32_t y = 0; y < 8; ++y) {
    EXPECT_EQ(std::memcmp(frame->pixels.data() + y * 32 * 4, left.data() + (7 - y) * 16 * 4, 64), 0)
        << y;
  }
}

TEST_F(GameTest, FocusLossEventsNeverReachTheGame) {
  addRealLibrary(game());
  std::string events = "406,400,201,";
  for (int i = 0; i < 70; ++i) events += "412,";
  events += "202";
  const std::string out = run({"--interfaces", "IVRSystem_022", "--show-patches", "--systems",
                               "IVRSystem_022,IVRSystem_021,IVRSystem_012", "--polls", "3"},
                              {{"KESTROVA_FAKE_EVENTS", events}});
  // 406 and 400 are held back; the 64th held-back event in one call ends that call.
  EXPECT_NE(out.find("game: IVRSystem_022 event 201\ngame: IVRSystem_022 no event\n"
                     "game: IVRSystem_022 event 202"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("game: patched IVRSystem_022 slots=29,30,38,40,41"), std::string::npos);
  EXPECT_NE(out.find("game: IVRSystem_022 input=1 pause=0 reduce=0"), std::string::npos);
  EXPECT_NE(out.find("game: IVRSystem_021 input=1 pause=0 reduce=0"), std::string::npos);
  EXPECT_EQ(count(out, "fake-openvr: IsInputAvailable"), 0u);
  EXPECT_EQ(count(out, "game: IVRSystem_012 focusCaptured=0"), 5u);

  const std::string text = log();
  EXPECT_NE(text.find("Suppressed SteamVR focus event 406 (#1); the game keeps running"),
            std::string::npos);
  EXPECT_NE(text.find("Suppressed SteamVR focus event 400 (#2)"), std::string::npos);
  EXPECT_EQ(text.find("slot map from IVRSystem_022 to IVRSystem_022"), std::string::npos);
  EXPECT_NE(
      text.find("Installed IVRSystem focus hooks for IVRSystem_022 (layout of IVRSystem_022)"),
      std::string::npos);
  EXPECT_NE(
      text.find("Installed IVRSystem focus hooks for IVRSystem_021 (layout of IVRSystem_021)"),
      std::string::npos);
  EXPECT_NE(text.find("Installed IVRSystem_012 input focus hook (method 39)"), std::string::npos);
  EXPECT_EQ(count(text, "IsInputFocusCapturedByAnotherProcess #"), 3u);
  EXPECT_NE(text.find("IVRSystem_012::IsInputFocusCapturedByAnotherProcess #1: SteamVR says 1; "
                      "the game is told 0"),
            std::string::npos);
}

TEST_F(GameTest, FocusHooksCanBeSwitchedOff) {
  addRealLibrary(game());
  const std::string out = run({"--systems", "IVRSystem_022", "--polls", "1"},
                              {{"KESTROVA_FAKE_EVENTS", "406"}, {"KESTROVA_FOCUS_HOOKS", "0"}});
  EXPECT_NE(out.find("game: IVRSystem_022 event 406"), std::string::npos);
  EXPECT_NE(out.find("game: IVRSystem_022 input=0 pause=1 reduce=1"), std::string::npos);
}

struct SeatedCase {
  const char* name;
  const char* universe;
  const char* lastHead;
  const char* logLine;
};

class SeatedGame : public GameTest, public ::testing::WithParamInterface<SeatedCase> {};

TEST_P(SeatedGame, PosesStartFromTheHeadOnlyForSeatedGames) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  // 10 ms frames: the re-centring happens a little after frame 200.
  const std::string out = run(
      {"--compositor", "IVRCompositor_022", "--frames", "260"},
      {{"KESTROVA_FAKE_FRAME_MS", "10"}, {"KESTROVA_FAKE_TRACKING_SPACE", GetParam().universe}});
  // The fake's head moves by 0.1 mm every other frame, so a sign may show.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(std::string("game: frame 260 wait=0 head=") + GetParam().lastHead)))
      << out.substr(out.size() > 400 ? out.size() - 400 : 0);
  EXPECT_EQ(count(out, "fake-openvr: ResetSeatedZeroPose version=21"), 1u);
  const std::string text = log();
  EXPECT_NE(text.find("Head at 0.000 1.600 0.000; moving the seated origin there"),
            std::string::npos);
  EXPECT_NE(text.find("Seated origin after: 0.000 1.600 0.000 (standing space)"),
            std::string::npos);
  EXPECT_NE(text.find(GetParam().logLine), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Universes, SeatedGame,
    ::testing::Values(SeatedCase{"Seated", "0", "-?0\\.000,-?0\\.000,-?0\\.000",
                                 "Seated game: its poses now start from the head"},
                      SeatedCase{"Standing", "1", "-?0\\.000,1\\.600,-?0\\.000",
                                 "The game uses tracking universe 1, not the seated one"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
  const char* name;
  std::uint32_t submitted;
  std::uint32_t published;
};

class Direct3DCapture : public GameTest, public ::testing::WithParamInterface<FormatCase> {};

std::vector<std::uint8_t> asPublished(std::vector<std::uint8_t> pixels, std::uint32_t format) {
  if (format != 24) return pixels;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    std::uint32_t p;
    std::memcpy(&p, &pixels[i], 4);
    p = tenBitToBgra8(p);
    std::memcpy(&pixels[i], &p, 4);
  }
  return pixels;
}

TEST_P(Direct3DCapture, PublishesBothEyesSideBySide) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  const std::string out =
      run({"--compositor", "IVRCompositor_022", "--frames", "3", "--eye", "48x20", "--format",
           std::to_string(GetParam().submitted), "--still-drawing", "1"});
  const auto frame = kestrova::readLatestFrame(*shared.memory(), 0);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.width, 96u);
  EXPECT_EQ(frame->header.height, 20u);
  EXPECT_EQ(frame->header.format, GetParam().published);
  // With the GPU busy for one map after each copy, frame 2 is the newest read back.
  const auto left = asPublished(kestrova::testing::testPattern(4, 48, 20), GetParam().submitted);
  const auto right = asPublished(kestrova::testing::testPattern(5, 48, 20), GetParam().submitted);
  for (std::uint32_t y = 0; y < 20; ++y) {
    ASSERT_EQ(std::memcmp(frame->pixels.data() + y * 96 * 4, left.data() + y * 48 * 4, 48 * 4), 0)
        << "left row " << y;
    ASSERT_EQ(
        std::memcmp(frame->pixels.data() + y * 96 * 4 + 48 * 4, right.data() + y * 48 * 4, 48 * 4),
        0)
        << "right row " << y;
  }
  EXPECT_EQ(shared->header.captureSourceMode, 2u);
  const std::uint32_t heartbeat = shared->header.captureHeartbeat;
  EXPECT_LT(win32::GetTickCount() - heartbeat, 30000u);
  // The driver leaves capture to the shim until its last pair is 1.5 s old.
  EXPECT_FALSE(kestrova::driverShouldCapture(*shared.memory(), heartbeat + 1499));
  EXPECT_TRUE(kestrova::driverShouldCapture(*shared.memory(), heartbeat + 1500));
  EXPECT_NE(log().find("Captured game eye pair 1 (96x20 format=" +
                       std::to_string(GetParam().published) + ") using deferred readback"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Formats, Direct3DCapture,
                         ::testing::Values(FormatCase{"Rgba", 28, 28},
                                           FormatCase{"Typeless", 27, 28},
                                           FormatCase{"Bgra", 87, 87},
                                           FormatCase{"TenBit", 24, 87}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GameTest, EveryThirdPairIsCaptured) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  const std::string out = run({"--compositor", "IVRCompositor_022", "--frames", "10", "--watch"},
                              {{"KESTROVA_CAPTURE_EVERY_N_PAIRS", "3"}});
  std::string published;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("game: published frame ", 0) == 0) published += line.substr(22, 2);
  }
  EXPECT_EQ(published, "3 6 9 ");
}

TEST_F(GameTest, UnequalEyesPublishNothingAndLeaveCaptureToTheDriver) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  run({"--compositor", "IVRCompositor_022", "--frames", "3", "--eye", "64x32", "--right-eye",
       "64x34"});
  EXPECT_FALSE(kestrova::readLatestFrame(*shared.memory(), 0).has_value());
  // Pairs that cannot be copied neither publish nor beat: the frame source stays the driver's.
  EXPECT_EQ(shared->header.captureSourceMode, 0u);
  EXPECT_EQ(shared->header.captureHeartbeat, 0u);
  EXPECT_TRUE(kestrova::driverShouldCapture(*shared.memory(), win32::GetTickCount()));
  EXPECT_NE(log().find("Skipping eye pair because left and right texture dimensions or formats "
                       "differ"),
            std::string::npos);
}

// The submit time of each frame the game prints with --timestamps, in GetTickCount's clock.
std::map<int, std::uint32_t> submitTicks(const std::string& out) {
  std::map<int, std::uint32_t> ticks;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    int frame = 0;
    long long us = 0;
    if (std::sscanf(line.c_str(), "game: submitted frame %d at_us=%lld", &frame, &us) == 2) {
      ticks[frame] = static_cast<std::uint32_t>(us / 1000);
    }
  }
  return ticks;
}

// With one pair in 30 captured, the pair of frame 30 is the last one published; the heartbeat
// still comes from the last pair submitted, which the shim could have copied, so the driver
// stays away between captured pairs.
TEST_F(GameTest, EveryCapturablePairStampsTheHeartbeatCopiedOrNot) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  // Frames 20 ms apart, so the publication of pair 30 and the last submissions have their own
  // ticks.
  const std::string out =
      run({"--compositor", "IVRCompositor_022", "--frames", "35", "--timestamps"},
          {{"KESTROVA_CAPTURE_EVERY_N_PAIRS", "30"}, {"KESTROVA_FAKE_FRAME_MS", "20"}});
  const auto ticks = submitTicks(out);
  ASSERT_TRUE(ticks.count(34) && ticks.count(35)) << out;
  EXPECT_EQ(shared->header.captureSourceMode, 2u);
  const std::uint32_t heartbeat = shared->header.captureHeartbeat;
  EXPECT_GE(heartbeat, ticks.at(34));
  // Frame 35's second eye goes a moment after its first, which may be the next tick; a frame 36
  // would have gone 20 ms later.
  EXPECT_LT(heartbeat, ticks.at(35) + 20);
  EXPECT_NE(log().find("Captured game eye pair 1 (128x32 format=28) using deferred readback"),
            std::string::npos);
}

// Picture `picture` of the test pattern at (x, y), as the game draws it.
std::array<std::uint8_t, 4> patternPixel(std::uint32_t picture, std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x + picture), static_cast<std::uint8_t>(y + 2 * picture),
          static_cast<std::uint8_t>(x ^ y), 255};
}

struct BoundsCase {
  const char* name;
  bool openGl;
  const char* eye;
  const char* leftBounds;
  const char* rightBounds;
  std::uint32_t leftX, leftY, rightX, rightY;  // where each eye's crop starts in its texture
  std::uint32_t width, height;                 // of one cropped eye
};

class EyeBounds : public GameTest, public ::testing::WithParamInterface<BoundsCase> {};

// Each eye is cut from its texture by its own bounds; the crops land side by side.
TEST_P(EyeBounds, CropEachEyeToItsBounds) {
  const BoundsCase& c = GetParam();
  addRealLibrary(game());
  auto shared = createSharedFile();
  // OpenGL publishes each pair at once; Direct3D reads frame 1 back during frame 2.
  std::vector<std::string> args = {
      "--compositor", "IVRCompositor_022", "--frames",   c.openGl ? "1" : "2", "--eye",
      c.eye,          "--bounds",          c.leftBounds, "--right-bounds",     c.rightBounds};
  if (c.openGl) args.push_back("--gl");
  run(args);
  const kestrova::SharedFrameMemory& mem = *shared.memory();
  const kestrova::FrameSlot& slot = mem.slots[kestrova::latestReadyIndex(mem)];
  ASSERT_NE(slot.header.sequenceNumber, 0u) << log();
  ASSERT_EQ(slot.header.width, 2 * c.width);
  ASSERT_EQ(slot.header.height, c.height);
  // Which frame was published last depends on the read-back; its left eye tells.
  const std::uint32_t picture = static_cast<std::uint8_t>(slot.pixels[0] - c.leftX);
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(c.width) * 8);
  for (std::uint32_t y = 0; y < c.height; ++y) {
    for (std::uint32_t x = 0; x < c.width; ++x) {
      std::memcpy(&expected[x * 4], patternPixel(picture, c.leftX + x, c.leftY + y).data(), 4);
      std::memcpy(&expected[(c.width + x) * 4],
                  patternPixel(picture + 1, c.rightX + x, c.rightY + y).data(), 4);
    }
    ASSERT_EQ(std::memcmp(slot.pixels + y * expected.size(), expected.data(), expected.size()), 0)
        << "row " << y;
  }
}

// Direct3D: the low edges truncate, the high edges round (0.25 x 30 = 7.5 starts at 7, 0.75 x 30
// + 0.5 = 23 ends there). OpenGL reads textures of up to 8192 a side whole and crops after: a
// texture too large for one eye still gives each eye its half. Edges a float's rounding outside
// the texture (1.0000001 x 2016 = 2016.0002, -1e-7 x 2016) are its edges, and so is anything
// less than a pixel out (-0.0004 x 2016 = -0.8, 1.000347 x 2016 + 0.5 = 2017.2, 1.09 x 8 + 0.5 =
// 9.2): no row or column past the texture is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, EyeBounds,
    ::testing::Values(BoundsCase{"Direct3DHalves", false, "96x20", "0,0,0.5,1", "0.5,0,1,1", 0, 0,
                                 48, 0, 48, 20},
                      BoundsCase{"Direct3DFractionalEdges", false, "30x20", "0.25,0.1,0.75,0.9",
                                 "0.25,0.1,0.75,0.9", 7, 2, 7, 2, 16, 16},
                      BoundsCase{"OpenGlLargestTextureInHalves", true, "8192x4096", "0,0,0.5,1",
                                 "0.5,0,1,1", 0, 0, 4096, 0, 4096, 4096},
                      BoundsCase{"Direct3DEdgesARoundingOutside", false, "2016x2016",
                                 "-1e-7,0,1.0000001,1", "0,-1e-7,1,1.0000001", 0, 0, 0, 0, 2016,
                                 2016},
                      BoundsCase{"OpenGlEdgesARoundingOutside", true, "2016x2016",
                                 "-1e-7,0,1.0000001,1", "0,-1e-7,1,1.0000001", 0, 0, 0, 0, 2016,
                                 2016},
                      BoundsCase{"Direct3DEdgesLessThanAPixelOutside", false, "2016x8",
                                 "-0.0004,0,1.000347,1", "0,-0.09,1,1.09", 0, 0, 0, 0, 2016, 8},
                      BoundsCase{"OpenGlEdgesLessThanAPixelOutside", true, "2016x8",
                                 "-0.0004,0,1.000347,1", "0,-0.09,1,1.09", 0, 0, 0, 0, 2016, 8}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnsupportedCase {
  const char* name;
  std::vector<std::string> args;
  const char* line;  // the first line logged, or null when the texture is skipped silently
};

class UnsupportedTextures : public GameTest,
                            public ::testing::WithParamInterface<UnsupportedCase> {};

// Five frames give ten unusable eyes: the first eight are logged, and nothing is published.
TEST_P(UnsupportedTextures, AreLoggedAndPublishNothing) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  std::vector<std::string> args = {"--compositor", "IVRCompositor_022", "--frames", "5"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  run(args);
  EXPECT_FALSE(kestrova::readLatestFrame(*shared.memory(), 0).has_value());
  EXPECT_EQ(shared->header.captureSourceMode, 0u);
  EXPECT_EQ(shared->header.captureHeartbeat, 0u);  // nothing the shim could use
  const std::string text = log();
  if (!GetParam().line) {
    EXPECT_EQ(count(text, "Unsupported DirectX Submit texture"), 0u);
    return;
  }
  EXPECT_EQ(count(text, "Unsupported DirectX Submit texture: "), 8u);
  EXPECT_NE(text.find(std::string(GetParam().line) + "\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsupportedTextures,
    ::testing::Values(
        UnsupportedCase{"Format",
                        {"--format", "90"},
                        "Unsupported DirectX Submit texture: eye=0 size=64x32 format=90 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        UnsupportedCase{"TooWide",
                        {"--eye", "8193x8"},
                        "Unsupported DirectX Submit texture: eye=0 size=8193x8 format=28 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        UnsupportedCase{"BoundsPastTheEdge",
                        {"--bounds", "0,0,1.2,1"},
                        "Unsupported DirectX Submit texture: eye=1 size=64x32 format=28 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        // Bounds naming no edge inside the texture, which no conversion to a pixel may meet.
        UnsupportedCase{"NaNBounds",
                        {"--bounds", "nan,0,1,1"},
                        "Unsupported DirectX Submit texture: eye=0 size=64x32 format=28 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        UnsupportedCase{"NaNHighEdge",
                        {"--bounds", "0,0,1,nan"},
                        "Unsupported DirectX Submit texture: eye=0 size=64x32 format=28 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        // A whole pixel outside the texture (-1/64 and 65/64 of 64) is no rounding of its edge.
        UnsupportedCase{"BoundsAPixelLeftOfTheTexture",
                        {"--bounds", "-0.015625,0,1,1"},
                        "Unsupported DirectX Submit texture: eye=0 size=64x32 format=28 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        UnsupportedCase{"BoundsAPixelRightOfTheTexture",
                        {"--bounds", "0,0,1.015625,1"},
                        "Unsupported DirectX Submit texture: eye=0 size=64x32 format=28 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        UnsupportedCase{"NegativeHighEdge",
                        {"--bounds", "0,0,1,-2"},
                        "Unsupported DirectX Submit texture: eye=0 size=64x32 format=28 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        UnsupportedCase{"InfiniteBounds",
                        {"--bounds", "-inf,0,inf,1"},
                        "Unsupported DirectX Submit texture: eye=0 size=64x32 format=28 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        UnsupportedCase{"HugeProduct",
                        {"--bounds", "0,0,1e30,1"},
                        "Unsupported DirectX Submit texture: eye=0 size=64x32 format=28 mips=1 "
                        "samples=1 array=1 bind=40 misc=0"},
        UnsupportedCase{"RegionWiderThanAnEye", {"--eye", "8192x8"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct TakeOverCase {
  const char* name;
  std::vector<std::string> args;   // for every frame
  int unusableFrom;                // the first frame of unusable textures
  std::vector<std::string> later;  // what makes them unusable
  std::map<std::string, std::string> env;
};

class UnusableAfterAGoodPair : public GameTest,
                               public ::testing::WithParamInterface<TakeOverCase> {};

// After a good pair the game keeps submitting textures the shim cannot use, for 80 frames of
// 20 ms. The shim publishes nothing more and its heartbeat ages from the last capturable pair,
// so the driver's capture takes over while the game is still submitting.
TEST_P(UnusableAfterAGoodPair, LetTheDriverTakeOver) {
  const TakeOverCase& c = GetParam();
  addRealLibrary(game());
  auto shared = createSharedFile();
  const int last = c.unusableFrom + 79;
  std::vector<std::string> args = {"--compositor", "IVRCompositor_022", "--frames",
                                   std::to_string(last), "--timestamps"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("--from-frame");
  args.push_back(std::to_string(c.unusableFrom));
  args.insert(args.end(), c.later.begin(), c.later.end());
  std::map<std::string, std::string> env = c.env;
  env["KESTROVA_FAKE_FRAME_MS"] = "20";
  const std::string out = run(args, env);
  const auto ticks = submitTicks(out);
  ASSERT_TRUE(ticks.count(1) && ticks.count(c.unusableFrom) && ticks.count(last)) << out;

  // The good pair, and nothing after it, reached the frame slots; the frame source stays the
  // shim's, so only the heartbeat can hand it back.
  const auto frame = kestrova::readLatestFrame(*shared.memory(), 0);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.sequenceNumber, 1u);
  EXPECT_EQ(frame->header.width, 128u);
  EXPECT_EQ(shared->header.captureSourceMode, 2u);
  const std::uint32_t heartbeat = shared->header.captureHeartbeat;
  EXPECT_GE(heartbeat, ticks.at(1));
  EXPECT_LE(heartbeat, ticks.at(c.unusableFrom));
  // 79 frames of at least 20 ms passed between the first unusable frame and the last.
  ASSERT_GE(ticks.at(last) - ticks.at(c.unusableFrom), 1500u);
  EXPECT_TRUE(kestrova::driverShouldCapture(*shared.memory(), ticks.at(last)))
      << "heartbeat " << ticks.at(last) - heartbeat << " ms old at the last submit";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableAfterAGoodPair,
    ::testing::Values(TakeOverCase{"Direct3DFormat", {}, 2, {"--format", "90"}, {}},
                      TakeOverCase{"Direct3DNaNBounds", {}, 2, {"--bounds", "nan,0,1,1"}, {}},
                      TakeOverCase{
                          "Direct3DNegativeBounds", {}, 2, {"--bounds", "0,-0.25,1,1"}, {}},
                      TakeOverCase{"Direct3DUnequalEyes", {}, 2, {"--right-eye", "64x34"}, {}},
                      // Pairs left out by every-N beat only when the shim could have copied them.
                      TakeOverCase{"Direct3DUnequalEyesLeftOutByEveryN",
                                   {},
                                   3,
                                   {"--right-eye", "64x34"},
                                   {{"KESTROVA_CAPTURE_EVERY_N_PAIRS", "2"}}},
                      TakeOverCase{"OpenGlNaNBounds", {"--gl"}, 2, {"--bounds", "0,nan,1,1"}, {}},
                      TakeOverCase{"OpenGlUnequalEyes", {"--gl"}, 2, {"--right-eye", "64x34"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GameTest, APairNotReadBackBeforeItsSlotReturnsIsDropped) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  // The GPU never finishes in time: the pair of frame 1 is still waiting when frame 4 needs its
  // slot.
  run({"--compositor", "IVRCompositor_022", "--frames", "5", "--still-drawing", "1000"});
  EXPECT_FALSE(kestrova::readLatestFrame(*shared.memory(), 0).has_value());
  EXPECT_EQ(count(log(), "Dropping an old staged eye pair to keep Submit nonblocking"), 2u);
}

#ifdef TORVENC
// The encoder reads the game's eyes from the shared memory as one side-by-side frame.
TEST_F(GameTest, TheEncoderReceivesTheGamesEyes) {
  addRealLibrary(game());
  auto shared = createSharedFile();
  const std::map<std::string, std::string> env = {
      {"HOME", dir_.path().string()},
      {"WINEPREFIX", (dir_ / "prefix").string()},
      {"KESTROVA_VISION_PORT", std::to_string(kestrova::testing::freeUdpPort())},
      {"KESTROVA_STREAM_FIXED_SIZE", "1"},
      {"KESTROVA_STREAM_WIDTH", "256"},
      {"KESTROVA_STREAM_HEIGHT", "128"}};
  ChildProcess torvenc({TORVENC}, env);
  ASSERT_TRUE(torvenc.waitForLine("Starting native read loop", 20s)) << torvenc.output();
  ChildProcess gameProcess(
      {(game() / "kestrova-test-game").string(), "--compositor", "IVRCompositor_022", "--frames",
       "300", "--eye", "160x90"},
      {{"WINEPREFIX", (dir_ / "prefix").string()}, {"KESTROVA_FAKE_FRAME_MS", "10"}}, dir_.path());
  const auto line = torvenc.waitForLine("Queued capture frame seq=", 20s);
  ASSERT_TRUE(line) << torvenc.output();
  EXPECT_NE(line->find("source=320x90 format=28"), std::string::npos) << *line;
}
#endif

struct HandleCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  const char* expected;  // regular expression for the handle SteamVR's side receives
};

class SharedHandles : public GameTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(SharedHandles, UnshareableTexturesGetAStandInHandle) {
  addRealLibrary(game());
  std::vector<std::string> args = {"--compositor", "IVRCompositor_022", "--frames", "1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const std::string out = run(args, GetParam().env);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("GetSharedHandle eye=0 (hr=0x[0-9a-f]+ handle=0x[0-9a-f]+)")))
      << out;
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(GetParam().expected))) << m[1];
}

// 0xBE, width - 1 = 2047, height - 1 = 2047, format 28, one sample, counter 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedHandles,
    ::testing::Values(
        HandleCase{
            "StandIn", {"--eye", "2048x2048"}, {}, "hr=0x00000000 handle=0xbe3ff9ffc7040001"},
        HandleCase{"Shareable", {"--shared"}, {}, "hr=0x00000000 handle=0x1[0-9a-f]{3}"},
        HandleCase{
            "HooksOff", {}, {{"KESTROVA_FAKE_SHARED_HANDLE", "0"}}, "hr=0x80070057 handle=0x0"}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(TORVENC) && defined(KESTROVA_STEAMVR_HOST)
// The driver in the SteamVR host stand-in captures its compositor until the game's eyes come
// through the shim, leaves the frame slots alone while they keep coming, and captures again once
// the shim's heartbeat is 1500 ms old; the encoder follows whichever source publishes.
TEST_F(GameTest, TheDriverYieldsToTheShimAndTakesOverWhenItStops) {
  addRealLibrary(game());
  const std::string prefix = (dir_ / "prefix").string();
  ChildProcess host(
      {KESTROVA_STEAMVR_HOST, "--driver", DRIVER_KESTROVA_SO, "--seconds", "120", "--compositor",
       "1"},
      {{"HOME", dir_.path().string()}, {"WINEPREFIX", prefix}, {"KESTROVA_DISPLAY_HZ", "90"}});
  ASSERT_TRUE(host.waitForLine("compositor 1600x900", 30s)) << host.errorOutput();
  auto opened = kestrova::openExistingSharedFrameMemory(driveC() / kestrova::kSharedFrameFileName);
  ASSERT_TRUE(opened.mapping.valid());
  const kestrova::SharedFrameMemory& mem = *opened.mapping.memory();
  const auto isCompositor = [](const kestrova::SharedFrame& h) {
    return h.width == 1600 && h.height == 900 && h.format == 87;
  };
  const auto isGame = [](const kestrova::SharedFrame& h) {
    return h.width == 320 && h.height == 90 && h.format == 28;
  };

  // Watches every frame it can see. A compositor frame after the game's eyes began must come
  // from a driver that found the shim's heartbeat stale (the first second is let pass: a present
  // already past its check may still finish once the shim has begun).
  std::atomic<int> gameFrames{0}, compositorFramesBefore{0}, yieldViolations{0};
  std::atomic<bool> resumed{false};
  std::atomic<std::uint32_t> ageWhenResumed{0};
  std::jthread watcher([&](std::stop_token stop) {
    std::uint32_t last = 0;
    std::chrono::steady_clock::time_point firstGameFrame{};
    while (!stop.stop_requested() && !resumed) {
      // Only the header: a reader busy copying pixels on a loaded machine would miss frames.
      const kestrova::SharedFrame& slot = mem.slots[kestrova::latestReadyIndex(mem)].header;
      const std::uint32_t sequence =
          std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(slot.sequenceNumber)).load();
      if (sequence != 0 && sequence != last) {
        last = sequence;
        if (isGame(slot)) {
          if (gameFrames++ == 0) firstGameFrame = std::chrono::steady_clock::now();
        } else if (isCompositor(slot)) {
          if (gameFrames == 0) {
            ++compositorFramesBefore;
          } else if (std::chrono::steady_clock::now() - firstGameFrame >= 1s) {
            const std::uint32_t age = static_cast<std::uint32_t>(win32::GetTickCount()) -
                                      std::atomic_ref<std::uint32_t>(
                                          const_cast<std::uint32_t&>(mem.header.captureHeartbeat))
                                          .load();
            if (age < 1500) {
              ++yieldViolations;
            } else {
              ageWhenResumed = age;
              resumed = true;
            }
          }
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto waitFor = [](const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return flag.load();
  };

  ChildProcess torvenc({TORVENC},
                       {{"HOME", dir_.path().string()},
                        {"WINEPREFIX", prefix},
                        {"KESTROVA_VISION_PORT", std::to_string(kestrova::testing::freeUdpPort())},
                        {"KESTROVA_STREAM_FIXED_SIZE", "1"},
                        {"KESTROVA_STREAM_WIDTH", "256"},
                        {"KESTROVA_STREAM_HEIGHT", "128"}});
  ASSERT_TRUE(torvenc.waitForLine("source=1600x900 format=87", 30s)) << torvenc.output();

  ChildProcess gameProcess({(game() / "kestrova-test-game").string(), "--compositor",
                            "IVRCompositor_022", "--frames", "500", "--eye", "160x90"},
                           {{"WINEPREFIX", prefix}, {"KESTROVA_FAKE_FRAME_MS", "10"}}, dir_.path());
  ASSERT_EQ(gameProcess.wait(60s), 0) << gameProcess.errorOutput();
  EXPECT_GT(compositorFramesBefore, 0);
  EXPECT_GT(gameFrames, 100);
  EXPECT_TRUE(waitFor(resumed, 20s)) << "the driver did not capture again";
  watcher.request_stop();
  watcher.join();
  EXPECT_EQ(yieldViolations, 0);
  // Seen a little after the driver's own check, which lets 1500 ms pass and no more.
  EXPECT_LT(ageWhenResumed, 6500u);

  // The encoder saw the game's eyes, then the compositor's frames again.
  EXPECT_TRUE(torvenc.waitForLine("source=320x90 format=28", 30s)) << torvenc.output();
  EXPECT_TRUE(torvenc.waitForLine("source=1600x900 format=87", 30s)) << torvenc.output();
}
#endif

}  // namespace
}  // namespace glasstap
