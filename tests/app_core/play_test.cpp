/*
 * Tests how Play turns a Setup into a launch and how a launched session behaves as real processes.
 * The pure helpers scriptEnvironment and chooseLaunch are called directly and their environment,
 * arguments, working folder and game log compared with exact values. The PlaySession tests
 * construct a Play, which starts the script at once, then pump the Qt event loop with
 * processEventsUntil until a phase is reached or running() turns false. Stopping is checked
 * through elapsed time, problem text, a closed port and pgrep. The stopEverything test checks that
 * it ends only programs under the folder it is given.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <filesystem>

#include "app/core/language.h"
#include "app/core/play.h"
#include "tests/app_core/session_fixture.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

using kestrova::testing::PrintTo;

// A known title with both flat and VR arguments and a capture proxy, so each test can see which of
// them reach the script. In the cases below, args follow the exe, vrArgs are added only when the
// session is not flat, and the proxy becomes QZRT_CAPTURE_PROXY only in VR.
Title catalogEntry() {
  Title t;
  t.id = "450390";
  t.name = "The Lab";
  t.args = {"-windowed"};
  t.vrArgs = {"-vr"};
  t.captureProxy = "bin/openvr_api.dll";
  return t;
}

// --- Environment and arguments -----------------------------------------------------------

struct EnvCase {
  // Becomes the instantiated test's name through the generator lambda at the end of
  // INSTANTIATE_TEST_SUITE_P, so it must be unique and a valid test name.
  const char* name;
  Headset::Case headset;
  bool wired;
  Quality::Case quality;
  bool flat;
  // When true, the setup gets catalogEntry() as its known title.
  bool catalog;
  Environment expected;  // of the variables the session may set
};
class ScriptEnvironment : public ::testing::TestWithParam<EnvCase> {};
// Drops the four variables that every case sets apart from the choices, then compares the rest
// exactly. A variable added or lost for one combination of choices therefore fails just that case.
TEST_P(ScriptEnvironment, SetsExactlyTheVariablesOfTheChoices) {
  const EnvCase& c = GetParam();
  Play::Setup setup;
  setup.headset = c.headset;
  setup.wired = c.wired;
  setup.quality = c.quality;
  setup.flat = c.flat;
  if (c.catalog) setup.known = catalogEntry();
  // An empty inherited environment, so everything in env comes from the choices or from the two
  // folder arguments.
  const Environment env = Play::scriptEnvironment(setup, {}, "/drive", "/logs");
  Environment own;
  for (auto it = env.cbegin(); it != env.cend(); ++it) {
    // PATH is removed because the session replaces it with a fixed list, which the next test
    // checks. The other three do not depend on the choices.
    if (it.key() != "PATH" && it.key() != "KESTROVA_VR_DRIVE" && it.key() != "QZRT_NO_WINE" &&
        it.key() != "QZRT_VR_LOG_DIR") {
      own.insert(it.key(), it.value());
    }
  }
  EXPECT_EQ(own, c.expected);
  // These three hold in every case: QZRT_NO_WINE is 1, and the drive and log folders are copied
  // from the last two arguments.
  EXPECT_EQ(env.value("QZRT_NO_WINE"), "1");
  EXPECT_EQ(env.value("KESTROVA_VR_DRIVE"), "/drive");
  EXPECT_EQ(env.value("QZRT_VR_LOG_DIR"), "/logs");
}
// The worked cases are as follows. Only a wired quest at sharp quality gets a render scale, a
// 2560x1440 stream size and a bitrate. visionApp sets KESTROVA_QUOR to 0 and names its quality
// only for k25. A flat catalog title sets QZRT_FLAT and QZRT_STATS, and it drops both the wired
// flag and the capture proxy even when wired at sharp quality.
INSTANTIATE_TEST_SUITE_P(
    Choices, ScriptEnvironment,
    ::testing::Values(EnvCase{"QuestWiredSharp",
                              Headset::quest,
                              true,
                              Quality::sharp,
                              false,
                              false,
                              {{"KESTROVA_QUOR", "1"},
                               {"KESTROVA_QUOR_WIRED", "1"},
                               {"QZRT_VR_RENDER_SCALE", "1.6"},
                               {"KESTROVA_STREAM_WIDTH", "2560"},
                               {"KESTROVA_STREAM_HEIGHT", "1440"},
                               {"KESTROVA_BITRATE_MBPS", "100"}}},
                      EnvCase{"VisionQuorWired",
                              Headset::visionQUOR,
                              true,
                              Quality::standard,
                              false,
                              false,
                              {{"KESTROVA_QUOR", "1"}}},
                      EnvCase{"VisionAppK25",
                              Headset::visionApp,
                              false,
                              Quality::k25,
                              false,
                              false,
                              {{"KESTROVA_QUOR", "0"}, {"QZRT_VR_QUALITY", "2.5k"}}},
                      EnvCase{"VisionAppSharp",
                              Headset::visionApp,
                              false,
                              Quality::sharp,
                              false,
                              false,
                              {{"KESTROVA_QUOR", "0"}}},
                      EnvCase{"QuestMax",
                              Headset::quest,
                              false,
                              Quality::max,
                              false,
                              false,
                              {{"KESTROVA_QUOR", "1"}}},
                      EnvCase{
                          "CatalogVr",
                          Headset::quest,
                          false,
                          Quality::standard,
                          false,
                          true,
                          {{"KESTROVA_QUOR", "1"}, {"QZRT_CAPTURE_PROXY", "bin/openvr_api.dll"}}},
                      EnvCase{"CatalogFlat",
                              Headset::quest,
                              true,
                              Quality::sharp,
                              true,
                              true,
                              {{"KESTROVA_QUOR", "0"}, {"QZRT_FLAT", "1"}, {"QZRT_STATS", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Inherited variables pass through except three kinds. KESTROVA_REPO is removed, PATH is replaced,
// and any variable the session sets itself takes the session's value, so the stale KESTROVA_QUOR
// becomes 1.
TEST(ScriptEnvironment, PassesEverythingInheritedButTheRepositoryAndWhatTheSessionSets) {
  Play::Setup setup;
  Title t = catalogEntry();
  t.launcher = true;
  t.windowsSteam = true;
  setup.known = t;
  const Environment app = {{"KESTROVA_REPO", "/src"},
                           {"KESTROVA_TRACE", "1"},
                           {"QZRT_DEBUG", "2"},
                           {"PATH", "/home/u/bin"},
                           {"HOME", "/home/u"},
                           {"DISPLAY", ":0"},
                           {"LC_TIME", "C"},
                           {"https_proxy", "http://proxy:3128"},
                           {"SSH_AUTH_SOCK", "/tmp/agent"},
                           {"KESTROVA_QUOR", "stale"}};
  const Environment env = Play::scriptEnvironment(setup, app, "/drive", "/logs");
  EXPECT_FALSE(env.contains("KESTROVA_REPO"));
  EXPECT_EQ(env.value("https_proxy"), "http://proxy:3128");
  EXPECT_EQ(env.value("SSH_AUTH_SOCK"), "/tmp/agent");
  // PATH is replaced by this fixed list whatever the inherited value was.
  EXPECT_EQ(env.value("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(env.value("KESTROVA_TRACE"), "1");
  EXPECT_EQ(env.value("QZRT_DEBUG"), "2");
  EXPECT_EQ(env.value("HOME"), "/home/u");
  EXPECT_EQ(env.value("DISPLAY"), ":0");
  EXPECT_EQ(env.value("LC_TIME"), "C");
  EXPECT_EQ(env.value("KESTROVA_QUOR"), "1");
  // These three appear for this launcher, windowsSteam title. The shared log's path is built from
  // the logs argument.
  EXPECT_EQ(env.value("QZRT_MESSAGEBOX"), "auto");
  EXPECT_EQ(env.value("QZRT_WSTEAM_NO_START"), "1");
  EXPECT_EQ(env.value("QZRT_WSTEAM_LOG"), "/logs/qzrt-windows-steam.log");
}

// The script path is the scripts folder plus a script name chosen by the kind of title. The
// working folder is the exe's directory, and the game log is qzrt-, then the exe's base name, then
// .log under the logs folder.
TEST(Launch, ScriptArgumentsFolderAndGameLogPerKindOfTitle) {
  Play::Setup setup;
  setup.exe = "/games/The Lab/TheLab.exe";
  setup.known = catalogEntry();
  Play::Launch game = Play::chooseLaunch(setup, "/rt/scripts", "/logs");
  EXPECT_EQ(game.arguments, (QStringList{"/rt/scripts/launch_qzrt_game.sh",
                                         "/games/The Lab/TheLab.exe", "-windowed", "-vr"}));
  EXPECT_EQ(game.workingFolder, "/games/The Lab");
  // TheLab.exe gives qzrt-TheLab.log: the file name loses its extension.
  EXPECT_EQ(game.gameLog, "/logs/qzrt-TheLab.log");

  setup.flat = true;
  // Flat drops vrArgs, leaving script, exe and -windowed. With no known title, no title arguments
  // are added at all, leaving only script and exe.
  EXPECT_EQ(Play::chooseLaunch(setup, "/rt/scripts", "/logs").arguments.size(), 3);
  setup.known.reset();
  EXPECT_EQ(Play::chooseLaunch(setup, "/rt/scripts", "/logs").arguments.size(), 2);

  // With no exe, the alyx script is chosen, with no further arguments, an empty working folder and
  // its own log name.
  setup.exe.reset();
  game = Play::chooseLaunch(setup, "/rt/scripts", "/logs");
  EXPECT_EQ(game.arguments, QStringList{"/rt/scripts/launch_qzrt_alyx.sh"});
  EXPECT_EQ(game.workingFolder, "");
  EXPECT_EQ(game.gameLog, "/logs/qzrt-alyx.log");

  // A windowsSteam title shares one log across sessions. Here it already holds 5000 bytes of
  // earlier text, and gameLogStart records that size when the launch is chosen.
  TempDir logs;
  const QString logsPath = QString::fromStdString(logs.path().string());
  writeLog(logsPath + "/qzrt-windows-steam.log", QString(5000, 'x'), QDateTime::currentDateTime());
  Title nms;
  nms.windowsSteam = true;
  setup.known = nms;
  setup.exe = "/games/NMS.exe";
  game = Play::chooseLaunch(setup, "/rt/scripts", logsPath);
  EXPECT_EQ(game.arguments, QStringList{"/rt/scripts/launch_qzrt_nms_vr.sh"});
  EXPECT_EQ(game.gameLog, logsPath + "/qzrt-windows-steam.log");
  EXPECT_EQ(game.gameLogStart, 5000u);
}

// --- Sessions as processes -----------------------------------------------------------------

// The game's folder must exist: the script runs in it.
struct GameFolder {
  // Removed when the test ends, together with anything the script leaves in it.
  TempDir dir;
  // Only builds the path; no file is created, because only the folder has to exist.
  QString exe(const char* name) const { return QString::fromStdString((dir / name).string()); }
};

// With KESTROVA_DRY_RUN set, the session ends by itself and writes a dry-run launcher log.
// dryRunText lists the arguments first, then only the variables the session set, here in name
// order. The inherited QZRT_STEAMVR_PORT does not appear.
TEST(PlaySession, DryRunPrintsTheArgumentsAndTheChangedEnvironment) {
  testApp();
  FixtureRuntime runtime;
  ScopedEnv dry("KESTROVA_DRY_RUN", "1");
  ScopedEnv inherited("QZRT_STEAMVR_PORT", "1234");
  GameFolder folder;
  Play::Setup setup;
  setup.title = "The Lab";
  setup.exe = folder.exe("TheLab.exe");
  setup.known = catalogEntry();
  setup.headset = Headset::quest;
  setup.wired = true;
  Play play(setup);
  // Without this wait, dryRunText could be read before the dry run has finished.
  ASSERT_TRUE(processEventsUntil([&] { return !play.running(); }, 20000));
  EXPECT_TRUE(play.launcherLog().endsWith("/launcher-dry-run.log"));
  const QString expected = "arg: " + runtime.path() + "/scripts/launch_qzrt_game.sh\n" +
                           "arg: " + *setup.exe + "\n" +
                           "arg: -windowed\n"
                           "arg: -vr\n"
                           "env: KESTROVA_QUOR=1\n"
                           "env: KESTROVA_QUOR_WIRED=1\n"
                           "env: KESTROVA_VR_DRIVE=" +
                           Paths::drive() + "\n" +
                           "env: QZRT_CAPTURE_PROXY=bin/openvr_api.dll\n"
                           "env: QZRT_NO_WINE=1\n"
                           "env: QZRT_VR_LOG_DIR=" +
                           Paths::logs() + "\n";
  EXPECT_EQ(play.dryRunText(), expected);
}

// The script ignores TERM and loops, so stop() must escalate to a kill. The bounds check that the
// kill comes about 15 s after stop: 14.9 s allows for timer slack, and 30 s is an upper limit.
TEST(PlaySession, AScriptThatIgnoresTermIsKilledAfterFifteenSeconds) {
  testApp();
  FixtureRuntime runtime("trap '' TERM; echo ready; while true; do sleep 0.2; done");
  GameFolder folder;
  Play::Setup setup;
  setup.title = "Stubborn";
  setup.exe = folder.exe("Stubborn.exe");
  Play play(setup);
  // Waiting for the script's echo makes sure the trap is installed before stop() sends TERM.
  ASSERT_TRUE(processEventsUntil(
      [&] { return Play::tail(play.launcherLog(), 100).contains("ready"); }, 10000));
  QElapsedTimer clock;
  clock.start();
  play.stop();
  // stop() returns at once in the stopping phase. running() turns false only later, once the
  // process has ended.
  EXPECT_EQ(play.phase(), Play::Phase::stopping);
  ASSERT_TRUE(processEventsUntil([&] { return !play.running(); }, 40000));
  EXPECT_GE(clock.elapsed(), 14900);
  EXPECT_LT(clock.elapsed(), 30000);
  EXPECT_FALSE(play.problem());  // stopped by the user: no problem text
}

// The script prints a known line and exits with status 1. The session turns that line into
// readable advice. The advice is also kept process-wide in lastProblem, and the session records
// its end time.
TEST(PlaySession, AGameThatEndsByItselfGetsTheLaunchLogsAdvice) {
  testApp();
  FixtureRuntime runtime("echo 'Mac Steam is not running'; exit 1");
  GameFolder folder;
  Play::Setup setup;
  setup.title = "Quick";
  setup.exe = folder.exe("Quick.exe");
  Play play(setup);
  ASSERT_TRUE(processEventsUntil([&] { return !play.running(); }, 20000));
  ASSERT_TRUE(play.problem());
  EXPECT_TRUE(play.problem()->startsWith("Steam for Mac is not running"))
      << play.problem()->toStdString();
  // lastProblem is static, so it reflects the most recent session that had a problem.
  EXPECT_EQ(Play::lastProblem(), play.problem());
  EXPECT_TRUE(play.endedAt().has_value());
  EXPECT_FALSE(play.headsetConnected());
}

TEST(PlaySession, AMissingScriptIsAFailureTheUserCanRead) {
  testApp();
  FixtureRuntime runtime;
  // Deleting the script before Play is built makes the constructor throw Failure, with the missing
  // script's name in its text.
  QFile::remove(runtime.path() + "/scripts/launch_qzrt_game.sh");
  GameFolder folder;
  Play::Setup setup;
  setup.exe = folder.exe("Game.exe");
  try {
    Play play(setup);
    FAIL() << "created a session without a script";
  } catch (const Failure& f) {
    EXPECT_TRUE(f.text().contains("launch_qzrt_game.sh")) << f.text().toStdString();
  }
}

// With the runtime stand-in: SteamVR's port, the game log, and Stop ending every process.
TEST(PlaySession, RunsThroughTheRuntimeStandInUntilStopped) {
  // KESTROVA_REPO points the session at the runtime tree in QZRUNTIME_DIR. The same free port goes
  // both into the inherited environment and into setup.steamVRPort, so the session probes the port
  // the runtime opens.
  testApp();
  ScopedEnv repo("KESTROVA_REPO", QZRUNTIME_DIR);
  const std::uint16_t port = freeTcpPort();
  ScopedEnv steamVR("QZRT_STEAMVR_PORT", QString::number(port));
  GameFolder folder;
  Play::Setup setup;
  setup.title = "Stand-in game";
  setup.exe = folder.exe("StandInGame.exe");
  Title t;
  t.gameExe = "StandInGame.exe";
  setup.known = t;
  setup.steamVRPort = port;
  Play play(setup);
  // On a timeout, the tail of the launcher log is printed to show how far the start got.
  ASSERT_TRUE(processEventsUntil([&] { return play.phase() == Play::Phase::playing; }, 30000))
      << Play::tail(play.launcherLog(), 6000).toStdString();
  EXPECT_TRUE(play.gameStarted());
  EXPECT_FALSE(play.gameLines().isEmpty());
  play.stop();
  ASSERT_TRUE(processEventsUntil([&] { return !play.running(); }, 10000));
  EXPECT_FALSE(play.problem());
  // After stop, no qzrt process for the game may remain and the port must be closed, so stop ends
  // every process the session started.
  EXPECT_TRUE(processEventsUntil(
      [&] {
        return pgrepBlocking(QString(QZRUNTIME_DIR) + "/QZRuntime/build/qzrt .*StandInGame")
            .isEmpty();
      },
      5000));
  EXPECT_FALSE(listening(port));
}

TEST(StopEverything, EndsRuntimeProgramsOnlyUnderTheRuntimeFolder) {
  TempDir runtime, elsewhere;
  // Copies /bin/sleep to QZRuntime/build/qzrt under a root. Both programs then share the same
  // relative path and differ only in the folder above it.
  auto program = [](const TempDir& root) {
    const auto p = root / "QZRuntime" / "build" / "qzrt";
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::copy_file("/bin/sleep", p);
    return p.string();
  };
  const std::string ourProgram = program(runtime), theirProgram = program(elsewhere);
  ChildProcess ours({ourProgram, "60"});
  ChildProcess theirs({theirProgram, "60"});
  // Both must be running their programs (not still between fork and exec) before the scan.
  ASSERT_TRUE(processEventsUntil(
      [&] {
        return !pgrepBlocking(QString::fromStdString(ourProgram)).isEmpty() &&
               !pgrepBlocking(QString::fromStdString(theirProgram)).isEmpty();
      },
      10000));
  // waitForFinished blocks until the scan and the signals are done, so the waits below see the
  // outcome.
  Play::stopEverything(QString::fromStdString(runtime.path().string())).waitForFinished();
  // Ours ends within 5 s. Theirs, outside the folder, is still running 100 ms later.
  EXPECT_TRUE(ours.wait(5s).has_value());
  EXPECT_FALSE(theirs.wait(100ms).has_value());
}

TEST(PlaySession, StopEndsAWindowsSteamGameByNameToo) {
  testApp();
  FixtureRuntime runtime("exec sleep 120");
  // Copies the built qzrt into the fixture's runtime folder, so the game runs a program under the
  // folder that stop searches.
  const auto qzrt = std::filesystem::path(runtime.path().toStdString()) / "QZRuntime/build/qzrt";
  std::filesystem::create_directories(qzrt.parent_path());
  std::filesystem::copy_file(QZRUNTIME_DIR "/QZRuntime/build/qzrt", qzrt);
  TempDir logs;
  // Windows Steam started the game: it is not in the script's process group.
  ChildProcess game({qzrt.string(), "C:/Games/No Man's Sky/Binaries/NMS.EXE"},
                    {{"QZRT_VR_LOG_DIR", logs.path().string()}});
  Title nms;
  nms.windowsSteam = true;
  nms.gameExe = "NMS.exe";
  Play::Setup setup;
  setup.title = "No Man's Sky";
  setup.known = nms;
  // No exe is set; the fixture script only sleeps, and the game runs as a separate process.
  Play play(setup);
  // Waits until the game has logged its start, so it is up before stop() runs.
  ASSERT_TRUE(processEventsUntil(
      [&] { return readFile(logs.path() / "qzrt-NMS.log").find("starting") != std::string::npos; },
      10000));
  play.stop();
  // The game ends within 10 s, which shows stop() reached it by name.
  EXPECT_TRUE(game.wait(10s).has_value());
  ASSERT_TRUE(processEventsUntil([&] { return !play.running(); }, 10000));
}

}  // namespace
