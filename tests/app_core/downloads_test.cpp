/*
 * Drives AppModel's steamcmd downloads against a fake steamcmd script written where
 * SteamCmd::script() points. The script appends each run's arguments to a calls file beside it.
 * Through FAKE_STEAMCMD, each app id can be made to fail, end without a manifest, or install into
 * a named folder. The tests count and compare those recorded calls to see which titles ran and in
 * what order. They then check the model's job, error, games list and steamVR() state. Cases cover
 * a normal run, the first failure ending the run, reuse of an existing install folder, and
 * refusals that happen before any run.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/core/model.h"
#include "app/services/steamcmd.h"
#include "tests/app_core/model_fixture.h"
#include "tests/app_core/session_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

const QString kSteamVR = "250820";
const QString kLab = "450390";
// The 5 GiB margin a download needs beyond the titles' own sizes. In the refusal cases, free space
// equal to size plus kSpare runs, and one byte less is refused.
constexpr qint64 kSpare = 5LL << 30;

// steamcmd as the model runs it: it records its arguments, prints a progress line and, per app
// id, fails ("<id>=error"), ends without a manifest ("<id>=bare") or writes a manifest naming
// the install folder given ("<id>=<folder>", else "Inst<id>"), all chosen through FAKE_STEAMCMD.
const char kFakeSteamCmd[] = R"sh(#!/bin/bash
printf '%s|' "$0" "$@" >> "$(dirname "$0")/calls"; echo >> "$(dirname "$0")/calls"
while [ $# -gt 0 ]; do
  case "$1" in +force_install_dir) dir=$2; shift;; +app_update) id=$2; shift;; esac; shift
done
mode=$(printf '%s' "$FAKE_STEAMCMD" | tr ',' '\n' | grep "^$id=" | cut -d= -f2-)
echo "Update state (0x61) downloading, progress: 45.27 (1000 / 2209)"
case "$mode" in
  error) echo "ERROR! Failed to install app '$id' (No subscription)"; echo "Unloading"; exit 8;;
  bare) echo "FAILED to write"; echo "ERROR! no manifest"; exit 0;;
esac
mkdir -p "$dir/steamapps"
printf '"AppState"\n{\n\t"appid"\t\t"%s"\n\t"name"\t\t"Fetched %s"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"%s"\n\t"SizeOnDisk"\t\t"1000"\n}\n' "$id" "$id" "${mode:-Inst$id}" > "$dir/steamapps/appmanifest_$id.acf"
touch "$dir/Game.exe"
echo "Success! App '$id' fully installed."
)sh";

class DownloadTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    const QString script = SteamCmd::script();
    write(script, kFakeSteamCmd);
    // The model runs the script directly, so it must carry the owner's execute bit.
    QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);
    // A calls file left by an earlier test would add its runs to callLines() here.
    QFile::remove(calls());
    // 500 GiB free, so space never refuses a download unless a test sets its own figure.
    probes_->free = 500LL << 30;
  }
  void TearDown() override {
    QFile::remove(SteamCmd::script());
    QFile::remove(calls());
    ModelTest::TearDown();
  }
  QString calls() { return QFileInfo(SteamCmd::script()).path() + "/calls"; }
  // Each steamcmd run writes its arguments, each followed by '|', and then a line feed, so one
  // list entry means one run. A missing file means nothing ran and gives an empty list.
  QStringList callLines() {
    QFile file(calls());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  // Returns a settled model with the account set. Tests pass padded or blank accounts to check
  // trimming and refusal.
  ModelPtr ready(const QString& account = "gaben") {
    auto model = make();
    settle(*model);
    model->setAccount(account);
    return model;
  }
  // Waits for the download's future and returns its result. It is false for a blank account, too
  // little space or a failed title, and true when nothing needed running.
  bool download(AppModel& model, const QStringList& ids) {
    QFuture<bool> result = model.download(ids);
    wait(result);
    return result.result();
  }
  QString common() { return Paths::join(Paths::steamLibrary(), "steamapps/common"); }
};

TEST_F(DownloadTest, EachTitleRunsInTheConsoleAndLandsInTheLibrary) {
  // The account carries a leading space and a trailing tab, yet the expected arguments read
  // "+login|gaben", so the model trims it.
  auto model = ready(" gaben\t");
  QStringList jobs;
  // Records job titles in order, skipping moments without a job and repeated signals for the same
  // job.
  QObject::connect(model.get(), &AppModel::jobChanged, model.get(), [&] {
    if (model->job() && (jobs.isEmpty() || jobs.last() != model->job()->title)) {
      jobs << model->job()->title;
    }
  });
  // Three ids are wanted but only two steamcmd runs are expected, SteamVR before the Lab although
  // it is listed second. No run happens for 275850.
  model->setWanted({kLab, kSteamVR, "275850"});
  wait(model->download());

  const QString steamVRDir = Paths::join(common(), "app_" + kSteamVR);
  // Each run forces the Windows platform and installs into steamapps/common/app_<id> of the
  // library. It logs in with the trimmed account, requests the licence, then updates with
  // validation and quits.
  EXPECT_EQ(callLines(),
            (QStringList{SteamCmd::script() +
                             "|+@sSteamCmdForcePlatformType|windows|"
                             "+force_install_dir|" +
                             steamVRDir +
                             "|+login|gaben|"
                             "+app_license_request|250820|+app_update|250820|validate|+quit|",
                         SteamCmd::script() +
                             "|+@sSteamCmdForcePlatformType|windows|"
                             "+force_install_dir|" +
                             Paths::join(common(), "app_" + kLab) +
                             "|+login|gaben|+app_license_request|450390|+app_update|450390|"
                             "validate|+quit|"}));
  // After both downloads the model gathers the Windows runtime files as a third job.
  EXPECT_EQ(jobs, (QStringList{"Downloading SteamVR…", "Downloading The Lab…",
                               "Gathering the Windows runtime files…"}));
  EXPECT_FALSE(model->job());
  EXPECT_TRUE(model->showConsole());
  // The app_<id> folder does not remain afterwards. The Lab's files end up in the folder its
  // manifest names, which is the script's default "Inst450390" because FAKE_STEAMCMD is unset
  // here.
  EXPECT_FALSE(QFileInfo::exists(steamVRDir));
  EXPECT_TRUE(QFileInfo::exists(Paths::join(common(), "Inst450390/Game.exe")));
  EXPECT_TRUE(
      QFileInfo::exists(Paths::join(Paths::steamLibrary(), "steamapps/appmanifest_450390.acf")));
  // SteamVR counts through steamVR() rather than as a game, so only the Lab is listed, under the
  // name from its new manifest.
  EXPECT_TRUE(model->steamVR());
  ASSERT_EQ(model->games().size(), 1);
  EXPECT_EQ(model->games().first().name, "Fetched 450390");
  // Gathering ran afterwards and found nothing in these installs.
  EXPECT_EQ(model->error(), "No runtime files found in the installs (is SteamVR there?).");
}

struct FailCase {
  const char* name;
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
  const char* fake;
  const char* error;
};

class DownloadFailure : public DownloadTest, public ::testing::WithParamInterface<FailCase> {};

// FAKE_STEAMCMD makes SteamVR, the first title, go wrong. The run therefore stops after one call,
// returns false, clears the job and leaves steamVR() false.
TEST_P(DownloadFailure, TheFirstFailureEndsTheRunWithItsText) {
  ScopedEnv fake("FAKE_STEAMCMD", GetParam().fake);
  auto model = ready();
  EXPECT_FALSE(download(*model, {kSteamVR, kLab}));
  EXPECT_EQ(callLines().size(), 1);  // the second title is not attempted
  EXPECT_EQ(model->error(), GetParam().error);
  EXPECT_FALSE(model->job());
  EXPECT_FALSE(model->steamVR());
}

// The error joins steamcmd's exit status with its newest "ERROR!" line. Exit 0 without a manifest
// still counts as a failure. An install folder that leads out of the library through ".." is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Runs, DownloadFailure,
    ::testing::Values(
        FailCase{"ExitStatusWithTheNewestErrorLine", "250820=error",
                 "steamcmd did not finish SteamVR (exit 8). ERROR! Failed to install app "
                 "'250820' (No subscription)"},
        FailCase{"NoManifestDespiteExitZero", "250820=bare",
                 "steamcmd did not finish SteamVR (exit 0). ERROR! no manifest"},
        FailCase{"InstallFolderLeadingOutOfTheLibraryIsRefused", "250820=../../escaped",
                 "steamcmd named an unusable install folder for SteamVR: “../../escaped”."}),
    [](const auto& info) { return std::string(info.param.name); });

// The manifest already present names TheLab, so steamcmd is pointed at that existing folder
// instead of a fresh app_450390 folder. Game.exe lands there, and the listed game takes its name
// from the manifest the run wrote.
TEST_F(DownloadTest, AnExistingInstallFolderIsReusedAndNotMoved) {
  ScopedEnv fake("FAKE_STEAMCMD", "450390=TheLab");
  auto model = ready();
  // A manifest and folder left by an earlier run that the listed games do not show yet.
  const QString folder = Paths::join(common(), "TheLab");
  write(Paths::join(Paths::steamLibrary(), "steamapps/appmanifest_450390.acf"),
        "\"AppState\"\n{\n\t\"appid\"\t\t\"450390\"\n\t\"name\"\t\t\"old\"\n"
        "\t\"installdir\"\t\t\"TheLab\"\n}\n");
  QDir().mkpath(folder);
  EXPECT_TRUE(download(*model, {kLab}));
  ASSERT_EQ(callLines().size(), 1);
  EXPECT_TRUE(callLines().first().contains("|+force_install_dir|" + folder + "|"));
  EXPECT_TRUE(QFileInfo::exists(folder + "/Game.exe"));
  ASSERT_EQ(model->games().size(), 1);
  EXPECT_EQ(model->games().first().name, "Fetched 450390");
}

struct RefusalCase {
  const char* name;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
  QStringList ids;
  const char* account;
  qint64 spareOverNeeded;  // free = the Lab's size + this
  bool result;
  bool runs;
  const char* error;
};

class DownloadRefusal : public DownloadTest, public ::testing::WithParamInterface<RefusalCase> {};

// SteamVR is installed beforehand, so only the Lab can need space, and free space is its size plus
// the row's margin. When nothing runs, no job signal fires and the earlier error stays. A run that
// goes ahead replaces that error with its own outcome.
TEST_P(DownloadRefusal, NothingToDoBlankAccountAndSpace) {
  const RefusalCase& c = GetParam();
  install("qzrt_steam", kSteamVR, "SteamVR");
  probes_->free = Title::named(kLab)->bytes + c.spareOverNeeded;
  auto model = ready(c.account);
  model->setError(QString("earlier"));
  QSignalSpy jobs(model.get(), &AppModel::jobChanged);
  EXPECT_EQ(download(*model, c.ids), c.result);
  EXPECT_EQ(!callLines().isEmpty(), c.runs);
  EXPECT_EQ(model->error(), c.error ? std::optional<QString>(c.error) : std::nullopt);
  if (!c.runs) {
    EXPECT_EQ(jobs.count(), 0);
  }
}

// 250820 is already installed, 275850 gets no steamcmd run, and 123 is unknown, so the first row
// has nothing to do and returns true without a run. In the space rows, 15.5 GB needed plus the 5
// GB margin, less one byte, rounds to 20.5 GB free in the message, and that is still refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadRefusal,
    ::testing::Values(
        RefusalCase{"OnlyInstalledWindowsSteamOrUnknownIds",
                    {"250820", "275850", "123"},
                    "gaben",
                    kSpare,
                    true,
                    false,
                    "earlier"},
        RefusalCase{"BlankAccount", {"450390"}, " \t", kSpare, false, false, "earlier"},
        RefusalCase{"OneByteShortOfTheMargin",
                    {"450390"},
                    "gaben",
                    kSpare - 1,
                    false,
                    false,
                    "Not enough space: these need about 15.5 GB, 20.5 GB is free on that disk. "
                    "Choose another place in step 3, or fewer games."},
        RefusalCase{"ExactlyTheMarginRuns",
                    {"450390"},
                    "gaben",
                    kSpare,
                    true,
                    true,
                    "No runtime files found in the installs (is SteamVR there?)."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
