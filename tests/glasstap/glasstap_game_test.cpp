// The test game loads glasstap as its client library, with the fake real library beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "shared/shared_frame_memory.h"
#include "tests/support/test_support.h"
#include "windows/glasstap/glasstap.h"

namespace glasstap {
namespace {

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

}  // namespace
}  // namespace glasstap
