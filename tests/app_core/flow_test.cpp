/*
 * Tests AppModel's get-and-play flow. getAndPlay plans what a title lacks: steamcmd ids, an
 * install by Windows Steam, bytes, and free space. confirmFlow checks space and account, then
 * downloads, asks Windows Steam to install, or starts the game. A flow ends by starting a play
 * session or stopping with a reason, and flowLog() keeps a note of each step. The fixture fakes
 * the system probes, writes Windows Steam manifests and runtime scripts to disk, and replaces the
 * model's sleeper so poll pauses are recorded and return at once.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/core/model.h"
#include "tests/app_core/model_fixture.h"
#include "tests/app_core/session_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

using Case = AppModel::Flow::Stage::Case;

const QString kSteamVR = "250820";
const QString kAlyx = "546560";
const QString kElite = "359320";
const QString kNMS = "275850";
// Windows Steam's library under drive_, where windowsSteamManifest writes its manifests and game
// files.
const QString kWindowsSteamLibrary = "qzrt_wsteam/drive_c/Program Files (x86)/Steam";
// The 5 GiB margin the flow wants beyond the bytes to fetch. The Confirm rows put free space
// exactly at that margin or one byte under it.
constexpr qint64 kSpare = 5LL << 30;

// The id must name a title in Title's catalogue, since the result of named() is dereferenced
// unchecked.
qint64 bytesOf(const QString& id) {
  return Title::named(id)->bytes;
}

class FlowTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // 500 GiB free, so space stops no flow unless a test sets its own figure.
    probes_->free = 500LL << 30;
  }
  // A model whose probes have answered and whose library is loaded; its pauses do not wait.
  ModelPtr ready() {
    auto model = make();
    // Each pause is appended to pauses_, then onPause_ gets the count so far (1 for the first
    // pause). A ready future is returned, so even 10800 polls take no real time. Tests use the
    // hook to change files between polls or to cancel.
    model->setSleeper([this](std::chrono::milliseconds d) {
      pauses_.append(d);
      if (onPause_) onPause_(pauses_.size());
      return QtFuture::makeReadyFuture();
    });
    settle(*model);
    return model;
  }
  // Windows Steam's manifest of an install under way (done when `flags` has the bit 4).
  void windowsSteamManifest(const QString& id, int flags, qint64 toDownload, qint64 downloaded,
                            bool folder = true) {
    // The manifest carries StateFlags plus BytesToDownload and BytesDownloaded, from which the
    // flow reports progress. For example, 400 to download with 100 downloaded is shown as 0.25.
    // With folder false, no game files are written, so a finished manifest can point at nothing.
    const QString base = Paths::join(drive_, kWindowsSteamLibrary);
    write(base + "/steamapps/appmanifest_" + id + ".acf",
          QStringLiteral("\"AppState\"\n{\n\t\"appid\"\t\t\"%1\"\n\t\"name\"\t\t\"No Man's Sky\"\n"
                         "\t\"StateFlags\"\t\t\"%2\"\n\t\"installdir\"\t\t\"NMS\"\n"
                         "\t\"BytesToDownload\"\t\t\"%3\"\n\t\"BytesDownloaded\"\t\t\"%4\"\n}\n")
              .arg(id)
              .arg(flags)
              .arg(toDownload)
              .arg(downloaded)
              .toUtf8());
    if (folder) write(base + "/steamapps/common/NMS/Binaries/NMS.exe", "MZ");
  }
  // The runtime's Windows Steam scripts: the ask script records its arguments and environment
  // and exits with `status` after printing `output`.
  void askScript(FixtureRuntime& runtime, int status, const QString& output) {
    // The script writes its arguments, one per line, to "asked" and its whole environment to
    // "asked-env" beside it. `output` becomes part of a printf format, so an escaped "\\n" in it
    // reaches the flow as a line feed.
    write(runtime.path() + "/scripts/qzrt_windows_steam_ask.sh",
          QStringLiteral("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/asked\"\n"
                         "env > \"$(dirname \"$0\")/asked-env\"\nprintf '%1'\nexit %2\n")
              .arg(output)
              .arg(status)
              .toUtf8());
  }
  // A missing file reads as an empty string, so a record the code never wrote fails any comparison
  // with expected text.
  QString read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // Every pause the flow asked for, in order. Tests compare both its length and the durations.
  QList<std::chrono::milliseconds> pauses_;
  // Called after each pause with the pause count; unset means nothing happens.
  std::function<void(int)> onPause_;
};

// --- what a flow sets out to fetch ----------------------------------------------------------

struct PlanCase {
  const char* name;
  friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
  const char* title;
  bool flat;
  bool steamVR;           // SteamVR installed
  bool game;              // the title installed
  bool windowsSteam;      // Windows Steam installed in the runtime
  bool windowsSteamFree;  // free space known at the Windows Steam root
  // The expected plan: the steamcmd ids in fetch order, whether Windows Steam installs the title,
  // whether it plays flat, and the bytes to fetch. It also records whether free space came from
  // the Windows Steam root (30 GiB) or the games folder (40 GiB), the first stage, and the first
  // log note.
  QStringList steamcmd;
  bool viaWindowsSteam;
  bool flatPlay;
  qint64 bytes;
  bool measuredAtWindowsSteam;
  Case stage;
  const char* note;
};

class FlowPlan : public FlowTest, public ::testing::WithParamInterface<PlanCase> {};

// Each row sets what is installed and where free space is known, then checks the plan getAndPlay
// builds before anything is confirmed.
TEST_P(FlowPlan, ListsWhatIsMissingWithSizeAndFreeSpace) {
  const PlanCase& c = GetParam();
  gather(1);
  if (c.steamVR) install("qzrt_steam", kSteamVR, "SteamVR");
  // No Man's Sky counts as installed through a finished Windows Steam manifest, while other titles
  // are installed under qzrt_steam.
  if (c.game && QString(c.title) == kNMS) windowsSteamManifest(kNMS, 4, 0, 0);
  if (c.game && QString(c.title) != kNMS) install("qzrt_steam", c.title, "Game", {"Game.exe"});
  probes_->windowsSteam = c.windowsSteam;
  probes_->windowsSteamAnswer.value = false;
  probes_->free = 40LL << 30;
  // Only the Windows Steam root has its own free figure, 30 GiB or unknown. Every other folder
  // reports 40 GiB, so the flow's free value shows where it measured.
  probes_->freeAt[Paths::windowsSteamRoot()] =
      c.windowsSteamFree ? std::optional<qint64>(30LL << 30) : std::nullopt;
  auto model = ready();

  model->getAndPlay(*Title::named(c.title), c.flat);
  ASSERT_TRUE(model->flow());
  const AppModel::Flow& flow = *model->flow();
  EXPECT_EQ(flow.steamcmd, c.steamcmd);
  EXPECT_EQ(flow.windowsSteam, c.viaWindowsSteam);
  EXPECT_EQ(flow.flat, c.flatPlay);
  EXPECT_EQ(flow.bytes, c.bytes);
  EXPECT_EQ(flow.free, c.measuredAtWindowsSteam ? (30LL << 30) : (40LL << 30));
  EXPECT_EQ(flow.stage.kind, c.stage);
  ASSERT_FALSE(flow.log.isEmpty());
  // The first note records the plan: the title, steamcmd ids, the Windows Steam install flag, and
  // size and free space in GB to one decimal. The model's own flowLog() starts with the same note.
  EXPECT_EQ(flow.log.first(), c.note);
  EXPECT_EQ(model->flowLog().first(), c.note);
}

// Alyx asked flat still fetches SteamVR first and plays in VR, while Elite asked flat skips
// SteamVR. No Man's Sky goes through Windows Steam, and measures free space at its root when that
// is known. Without Windows Steam installed, the flow stops at once. With nothing missing, the
// flow starts working with 0 bytes to fetch.
INSTANTIATE_TEST_SUITE_P(
    Titles, FlowPlan,
    ::testing::Values(
        PlanCase{"VRNeedsSteamVRFirstThenTheGame",
                 "546560",
                 false,
                 false,
                 false,
                 true,
                 true,
                 {"250820", "546560"},
                 false,
                 false,
                 bytesOf(kSteamVR) + bytesOf(kAlyx),
                 false,
                 Case::confirm,
                 "Half-Life: Alyx: steamcmd [\"250820\", \"546560\"], Windows Steam install "
                 "false, 73.9 GB, free 40.0 GB"},
        PlanCase{"FlatAskedOfATitleThatCannotStillNeedsSteamVR",
                 "546560",
                 true,
                 false,
                 false,
                 true,
                 true,
                 {"250820", "546560"},
                 false,
                 false,
                 bytesOf(kSteamVR) + bytesOf(kAlyx),
                 false,
                 Case::confirm,
                 "Half-Life: Alyx: steamcmd [\"250820\", \"546560\"], Windows Steam install "
                 "false, 73.9 GB, free 40.0 GB"},
        PlanCase{"FlatNeverAddsSteamVR",
                 "359320",
                 true,
                 false,
                 false,
                 true,
                 true,
                 {"359320"},
                 false,
                 true,
                 bytesOf(kElite),
                 false,
                 Case::confirm,
                 "Elite Dangerous: steamcmd [\"359320\"], Windows Steam install false, 54.1 GB, "
                 "free 40.0 GB"},
        PlanCase{"WindowsSteamTitleIsMeasuredAtItsRoot",
                 "275850",
                 false,
                 true,
                 false,
                 true,
                 true,
                 {},
                 true,
                 false,
                 bytesOf(kNMS),
                 true,
                 Case::confirm,
                 "No Man's Sky: steamcmd [], Windows Steam install true, 31.2 GB, free 30.0 GB"},
        PlanCase{"WindowsSteamRootUnknownFallsBackToTheGamesFolder",
                 "275850",
                 false,
                 true,
                 false,
                 true,
                 false,
                 {},
                 true,
                 false,
                 bytesOf(kNMS),
                 false,
                 Case::confirm,
                 "No Man's Sky: steamcmd [], Windows Steam install true, 31.2 GB, free 40.0 GB"},
        PlanCase{"InstalledWindowsSteamTitleNeedsOnlySteamVR",
                 "275850",
                 false,
                 false,
                 true,
                 true,
                 true,
                 {"250820"},
                 false,
                 false,
                 bytesOf(kSteamVR),
                 false,
                 Case::confirm,
                 "No Man's Sky: steamcmd [\"250820\"], Windows Steam install false, 5.4 GB, free "
                 "40.0 GB"},
        PlanCase{"NoWindowsSteamStopsAtOnce",
                 "275850",
                 false,
                 false,
                 false,
                 false,
                 true,
                 {"250820"},
                 true,
                 false,
                 bytesOf(kSteamVR) + bytesOf(kNMS),
                 false,
                 Case::stopped,
                 "No Man's Sky: steamcmd [\"250820\"], Windows Steam install true, 36.6 GB, free "
                 "40.0 GB"},
        PlanCase{"NothingMissingGoesStraightToWork",
                 "359320",
                 true,
                 false,
                 true,
                 true,
                 true,
                 {},
                 false,
                 true,
                 0,
                 false,
                 Case::working,
                 "Elite Dangerous: steamcmd [], Windows Steam install false, 0.0 GB, free 40.0 "
                 "GB"}),
    [](const auto& info) { return std::string(info.param.name); });

// A waiting flow is replaced by a new getAndPlay, and cancelFlow removes it, while the log keeps
// both plans. Once a flow is working, another getAndPlay is ignored. Once the session runs,
// getAndPlay neither makes a flow nor adds a note.
TEST_F(FlowTest, AWorkingFlowOrARunningSessionIgnoresGetAndPlayWhileAnyOtherStageIsReplaced) {
  FixtureRuntime runtime;
  auto model = ready();
  model->getAndPlay(*Title::named(kAlyx), false);
  model->getAndPlay(*Title::named(kElite), true);  // replaces the waiting flow
  ASSERT_TRUE(model->flow());
  EXPECT_EQ(model->flow()->title.id, kElite);
  model->cancelFlow();
  EXPECT_FALSE(model->flow());
  EXPECT_EQ(model->flowLog().size(), 2);  // never cleared

  // With SteamVR and Alyx installed and the library reloaded, Alyx's plan has nothing to fetch, so
  // its flow goes straight to working.
  install("qzrt_steam", kSteamVR, "SteamVR");
  install("qzrt_steam", kAlyx, "Half-Life: Alyx");
  gather(1);
  wait(model->loadLibrary());
  model->getAndPlay(*Title::named(kAlyx), false);
  ASSERT_EQ(model->flow()->stage.kind, Case::working);
  model->getAndPlay(*Title::named(kElite), true);
  EXPECT_EQ(model->flow()->title.id, kAlyx);

  // The working flow ends by starting a play session, so events are processed for up to 10 s until
  // play() appears.
  ASSERT_TRUE(processEventsUntil([&] { return model->play() != nullptr; }, 10000));
  ASSERT_TRUE(model->play()->running());
  const qsizetype notes = model->flowLog().size();
  model->getAndPlay(*Title::named(kElite), true);
  EXPECT_FALSE(model->flow());
  EXPECT_EQ(model->flowLog().size(), notes);
}

// --- confirming ---------------------------------------------------------------------------

struct ConfirmCase {
  const char* name;
  friend void PrintTo(const ConfirmCase& c, std::ostream* os) { *os << c.name; }
  qint64 spareOverBytes;  // free = bytes + this
  const char* account;
  const char* stop;  // empty: the checks pass
};

class Confirm : public FlowTest, public ::testing::WithParamInterface<ConfirmCase> {};

// KESTROVA_DRY_RUN makes a flow that passes both checks stop before downloading. Every row
// therefore ends stopped, with either its check's reason or the dry-run reason.
TEST_P(Confirm, SpaceAndAccountAreCheckedBeforeAnyWork) {
  const ConfirmCase& c = GetParam();
  ScopedEnv dryRun("KESTROVA_DRY_RUN", "1");
  // The plan needs SteamVR plus Alyx, so free space is those bytes plus the row's margin against
  // kSpare.
  probes_->free = bytesOf(kSteamVR) + bytesOf(kAlyx) + c.spareOverBytes;
  auto model = ready();
  model->setAccount(c.account);
  model->getAndPlay(*Title::named(kAlyx), false);
  wait(model->confirmFlow());
  ASSERT_TRUE(model->flow());
  EXPECT_EQ(model->flow()->stage.kind, Case::stopped);
  const QString expected = *c.stop ? QString(c.stop) : "dry run: nothing downloaded";
  EXPECT_EQ(model->flow()->stage.reason, expected);
  EXPECT_EQ(model->flowLog().last(), "stopped: " + expected);
}

// 73.9 GB needed plus the 5 GiB margin, less one byte, shows as 78.9 GB free and is refused. An
// account of only spaces and a tab counts as blank.
INSTANTIATE_TEST_SUITE_P(
    Checks, Confirm,
    ::testing::Values(ConfirmCase{"ExactlyTheMarginPasses", kSpare, "gaben", ""},
                      ConfirmCase{"OneByteLessStops", kSpare - 1, "gaben",
                                  "Not enough space: about 73.9 GB is needed, 78.9 GB is free."},
                      ConfirmCase{"BlankAccount", kSpare, " \t ",
                                  "Enter your Steam account name first (Get started, step 4)."}),
    [](const auto& info) { return std::string(info.param.name); });

// With free space unknown, no space check is made and the plan ends ", free ?". The dry run notes
// each steamcmd title with the trimmed login and the library path, and the library folder is never
// created.
TEST_F(FlowTest, DryRunNotesEachDownloadAndCreatesNothing) {
  ScopedEnv dryRun("KESTROVA_DRY_RUN", "1");
  probes_->free = std::nullopt;  // unknown space: no test
  auto model = ready();
  model->setAccount(" gaben\t");
  model->getAndPlay(*Title::named(kAlyx), false);
  EXPECT_TRUE(model->flowLog().last().endsWith(", free ?"));
  wait(model->confirmFlow());
  const QString library = Paths::steamLibrary();
  // mid(1) skips the plan note; the rest are the confirm steps in order.
  EXPECT_EQ(model->flowLog().mid(1),
            (QStringList{"steamcmd: [\"250820\", \"546560\"]",
                         "dry run: would download 250820 with steamcmd (+login gaben +app_update "
                         "250820 validate) into " +
                             library,
                         "dry run: would download 546560 with steamcmd (+login gaben +app_update "
                         "546560 validate) into " +
                             library,
                         "stopped: dry run: nothing downloaded"}));
  EXPECT_FALSE(QFileInfo::exists(library));
  EXPECT_FALSE(model->job());
}

// --- Windows Steam ------------------------------------------------------------------------

TEST_F(FlowTest, WindowsSteamNotRunningWaitsForTheUserWithoutAsking) {
  // Windows Steam is installed but not running, so confirming waits at the openWindowsSteam stage.
  // The ask script never runs, as its "asked" file stays absent.
  FixtureRuntime runtime;
  askScript(runtime, 0, "");
  install("qzrt_steam", kSteamVR, "SteamVR");
  probes_->windowsSteamAnswer.value = false;
  auto model = ready();
  model->getAndPlay(*Title::named(kNMS), false);
  wait(model->confirmFlow());
  EXPECT_EQ(model->flow()->stage.kind, Case::openWindowsSteam);
  EXPECT_EQ(model->flowLog().last(), "waiting: Windows Steam is not running");
  EXPECT_FALSE(QFileInfo::exists(runtime.path() + "/scripts/asked"));
}

struct AskCase {
  const char* name;
  friend void PrintTo(const AskCase& c, std::ostream* os) { *os << c.name; }
  int status;
  const char* output;
  const char* stop;
};

class AskFailure : public FlowTest, public ::testing::WithParamInterface<AskCase> {};

TEST_P(AskFailure, AFailedAskStopsWithAdviceOrTheOutputItself) {
  FixtureRuntime runtime;
  askScript(runtime, GetParam().status, GetParam().output);
  install("qzrt_steam", kSteamVR, "SteamVR");
  auto model = ready();
  model->getAndPlay(*Title::named(kNMS), false);
  wait(model->confirmFlow());
  EXPECT_EQ(model->flow()->stage, AppModel::Flow::Stage::stopped(GetParam().stop));
  EXPECT_EQ(read(runtime.path() + "/scripts/asked"), "--\nsteam://install/275850\n");
  EXPECT_TRUE(pauses_.isEmpty());
}

// Output the flow recognizes as Windows Steam being absent becomes advice naming the launch
// script. Any other output is shown exactly, leading spaces and line feed included.
INSTANTIATE_TEST_SUITE_P(
    Scripts, AskFailure,
    ::testing::Values(AskCase{"KnownErrorGivesAdvice", 1, "error: No Windows Steam in /x\\n",
                              "Windows Steam is not installed on QZRuntime (see the repository: "
                              "scripts/launch_qzrt_windows_steam.sh)."},
                      AskCase{"UnknownOutputIsShownUntrimmed", 3, "  disk on fire\\n",
                              "  disk on fire\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ask succeeds and the flow polls for the install, writing manifests from the pause hook. The
// seen fractions are unknown, then 0.25 from 100 of 400 bytes, then unknown. When the finished
// manifest appears, the flow is removed and the game starts for the quest headset.
TEST_F(FlowTest, InstallIsFollowedUntilDoneAndTheGameStarts) {
  FixtureRuntime runtime;
  askScript(runtime, 0, "handed over\\n");
  install("qzrt_steam", kSteamVR, "SteamVR");
  gather(2);
  auto model = ready();
  QList<std::optional<double>> fractions;
  onPause_ = [&](int pause) {
    // Windows Steam has no manifest yet, then is a quarter through, then done.
    if (pause == 2) windowsSteamManifest(kNMS, 1026, 400, 100);
    if (pause == 3) windowsSteamManifest(kNMS, 4, 0, 0);
  };
  QObject::connect(model.get(), &AppModel::flowChanged, model.get(), [&] {
    // Notes change the flow too; only a new figure counts here.
    if (model->flow() && model->flow()->stage.kind == Case::windowsSteamInstalling &&
        (fractions.isEmpty() || fractions.last() != model->flow()->stage.fraction)) {
      fractions.append(model->flow()->stage.fraction);
    }
  });

  model->getAndPlay(*Title::named(kNMS), false);
  wait(model->confirmFlow());

  // Three polls, each after a 2 s pause, are enough because the third pause writes the finished
  // manifest.
  EXPECT_EQ(pauses_, (QList<std::chrono::milliseconds>{2s, 2s, 2s}));
  EXPECT_EQ(fractions, (QList<std::optional<double>>{std::nullopt, 0.25, std::nullopt}));
  EXPECT_FALSE(model->flow());
  ASSERT_TRUE(model->play());
  EXPECT_EQ(model->play()->title(), "No Man's Sky");
  EXPECT_EQ(
      model->flowLog().mid(1),
      (QStringList{"asked Windows Steam: steam://install/275850 (exit 0) handed over",
                   "installed by Windows Steam", "start No Man's Sky flat=false headset=quest"}));
  // The ask script ran with a fixed PATH, a log file in the app's logs folder and the drive
  // folder. KESTROVA_REPO and the dry-run flag are not passed.
  const QString env = read(runtime.path() + "/scripts/asked-env");
  EXPECT_TRUE(
      env.contains("\nPATH=/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin\n"));
  EXPECT_TRUE(env.contains("\nQZRT_WSTEAM_LOG=" + Paths::logs() + "/qzrt-windows-steam.log\n"));
  EXPECT_TRUE(env.contains("\nKESTROVA_VR_DRIVE=" + drive_ + "\n"));
  EXPECT_FALSE(env.contains("KESTROVA_REPO="));
  EXPECT_FALSE(env.contains("QZRT_WSTEAM_DRY_RUN"));
}

// No manifest ever appears, so the wait gives up after 10800 pauses, which at 2 s each is six
// hours, and stops with advice.
TEST_F(FlowTest, InstallWaitGivesUpAfterItsLastPollAndEndsQuietlyWhenCancelled) {
  FixtureRuntime runtime;
  askScript(runtime, 0, "");
  install("qzrt_steam", kSteamVR, "SteamVR");
  auto model = ready();
  model->getAndPlay(*Title::named(kNMS), false);
  wait(model->confirmFlow());
  EXPECT_EQ(pauses_.size(), 10800);
  EXPECT_EQ(model->flow()->stage.reason,
            "Windows Steam has not finished installing it. Look at its window; press Play when it "
            "is done.");

  pauses_.clear();
  const qsizetype notes = model->flowLog().size();
  // Cancelling during the third pause ends the wait at once. The flow is gone, and the log gains
  // only the plan and ask notes, with no stop note.
  onPause_ = [&](int pause) {
    if (pause == 3) model->cancelFlow();
  };
  // This time the ask is started directly with askWindowsSteam instead of through confirmFlow.
  model->getAndPlay(*Title::named(kNMS), false);
  wait(model->askWindowsSteam());
  EXPECT_EQ(pauses_.size(), 3);
  EXPECT_FALSE(model->flow());
  EXPECT_EQ(model->flowLog().size(), notes + 2);  // the plan and the ask, no stop
}

// Under dry run the ask runs even though Windows Steam is not running, with QZRT_WSTEAM_DRY_RUN=1
// passed on. The flow then stops instead of waiting for an install.
TEST_F(FlowTest, DryRunAsksEvenWithoutWindowsSteamRunningAndThenStops) {
  ScopedEnv dryRun("KESTROVA_DRY_RUN", "1");
  FixtureRuntime runtime;
  askScript(runtime, 0, "");
  install("qzrt_steam", kSteamVR, "SteamVR");
  probes_->windowsSteamAnswer.value = false;
  auto model = ready();
  model->getAndPlay(*Title::named(kNMS), false);
  wait(model->confirmFlow());
  EXPECT_EQ(model->flow()->stage.reason, "dry run: would wait for Windows Steam's install");
  EXPECT_TRUE(read(runtime.path() + "/scripts/asked-env").contains("\nQZRT_WSTEAM_DRY_RUN=1\n"));
}

// --- finishing ----------------------------------------------------------------------------

struct FinishCase {
  const char* name;
  friend void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.name; }
  const char* title;
  bool steamRunning;
  bool windowsSteamRunning;
  const char* stop;
};

class Finish : public FlowTest, public ::testing::WithParamInterface<FinishCase> {};

// Everything is installed, so the flow moves to start the game. It stops when the Steam the title
// needs is not running: Steam for Mac for Alyx, Windows Steam for No Man's Sky.
TEST_P(Finish, AGameThatCannotStartStopsTheFlowWithWhatToDo) {
  const FinishCase& c = GetParam();
  install("qzrt_steam", kSteamVR, "SteamVR");
  gather(1);
  if (QString(c.title) == kNMS) windowsSteamManifest(kNMS, 4, 0, 0);
  if (QString(c.title) != kNMS) install("qzrt_steam", c.title, "Game");
  probes_->steamAnswer.value = c.steamRunning;
  probes_->windowsSteamAnswer.value = c.windowsSteamRunning;
  auto model = ready();
  model->getAndPlay(*Title::named(c.title), false);
  // The running checks answer through futures, so events are processed for up to 10 s until the
  // stop shows.
  ASSERT_TRUE(processEventsUntil(
      [&] { return model->flow() && model->flow()->stage.kind == Case::stopped; }, 10000));
  EXPECT_EQ(model->flow()->stage.reason, c.stop);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, Finish,
    ::testing::Values(
        FinishCase{"SteamForMacNotRunning", "546560", false, true,
                   "It is installed but cannot start yet: finish what the Play page asks (Steam "
                   "open, Get started, nothing else running), then press Play."},
        FinishCase{"WindowsSteamNotRunning", "275850", true, false,
                   "It is installed. Open Windows Steam and sign in, then press Play."}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is fetched or asked. The session starts with the headset set on the model, and the flow
// is removed once play() exists.
TEST_F(FlowTest, EverythingInstalledStartsTheGameWithoutAsking) {
  FixtureRuntime runtime;
  install("qzrt_steam", kSteamVR, "SteamVR");
  install("qzrt_steam", kAlyx, "Half-Life: Alyx");
  gather(1);
  auto model = ready();
  model->setHeadset(Headset::visionApp);
  model->getAndPlay(*Title::named(kAlyx), false);
  ASSERT_TRUE(processEventsUntil([&] { return model->play() != nullptr; }, 10000));
  EXPECT_FALSE(model->flow());
  EXPECT_EQ(model->flowLog().last(), "start Half-Life: Alyx flat=false headset=visionApp");
}

// Every poll finds a finished manifest but no game files, which does not count as installed. The
// flow stops saying the game is not installed yet.
TEST_F(FlowTest, AnInstallDoneWithoutItsFolderIsNotInstalledAfterAll) {
  FixtureRuntime runtime;
  askScript(runtime, 0, "");
  install("qzrt_steam", kSteamVR, "SteamVR");
  gather(1);
  auto model = ready();
  onPause_ = [&](int) { windowsSteamManifest(kNMS, 4, 0, 0, false); };
  model->getAndPlay(*Title::named(kNMS), false);
  wait(model->confirmFlow());
  EXPECT_EQ(model->flow()->stage.reason, "No Man's Sky is not installed yet.");
}

// --- opening Windows Steam ----------------------------------------------------------------

TEST_F(FlowTest, OpenWindowsSteamStartsTheLaunchScriptOnceWithItsLogAndEnvironment) {
  // The fake launch script prints the settings it was given, and its output is expected in the
  // launch log. It also appends a line to "runs" for each start.
  FixtureRuntime runtime;
  write(runtime.path() + "/scripts/launch_qzrt_windows_steam.sh",
        "echo started \"$QZRT_WSTEAM_GPU\" \"$QZRT_WSTEAM_WEBHELPER_ARGS\" "
        "\"${QZRT_WSTEAM_DRY_RUN:-none}\" \"${KESTROVA_REPO:-none}\"\n"
        "echo run >> \"$(dirname \"$0\")/runs\"\n");
  const QString log = Paths::join(Paths::logs(), "qzrt-windows-steam-launch.log");
  // The launch log already holds text, but the expected log holds only the script's line, so each
  // launch starts the log afresh.
  write(log, "old text\n");
  ScopedEnv dryRun("KESTROVA_DRY_RUN", "1");
  probes_->windowsSteamAnswer.value = false;
  auto model = ready();
  ASSERT_FALSE(model->windowsSteamRunning());

  // The first call marks Windows Steam running at once, so the second call starts nothing. The
  // launch script prints "none" for the dry-run flag, so that flag is not passed to it.
  model->openWindowsSteam();
  EXPECT_TRUE(model->windowsSteamRunning());
  model->openWindowsSteam();  // Windows Steam counts as running now
  ASSERT_TRUE(processEventsUntil(
      [&] {
        return read(log) == "started 1 --single-process --disable-gpu-compositing none none\n";
      },
      10000))
      << read(log).toStdString();
  // Gives a second start, if one were made, time to write to "runs" before it is read.
  QThread::msleep(200);
  EXPECT_EQ(read(runtime.path() + "/scripts/runs"), "run\n");
  EXPECT_FALSE(model->error());
}

// Without Windows Steam installed, openWindowsSteam changes nothing and no launch log is created.
TEST_F(FlowTest, OpenWindowsSteamDoesNothingWhenItIsNotInstalled) {
  FixtureRuntime runtime;
  probes_->windowsSteam = false;
  const QString log = Paths::join(Paths::logs(), "qzrt-windows-steam-launch.log");
  QFile::remove(log);
  auto model = ready();
  model->openWindowsSteam();
  EXPECT_FALSE(model->windowsSteamRunning());
  EXPECT_FALSE(QFileInfo::exists(log));
}

}  // namespace
