// The get mode on a model whose probes answer as a Mac would, with fake runtime scripts: what it
// prints for a title whose SteamVR is missing, one that Windows Steam must install, and one
// that is ready to start.

#include <gtest/gtest.h>

#include "app/entry/modes.h"
#include "tests/app_core/session_fixture.h"
#include "tests/app_entry/mac_model.h"
#include "tests/app_views/views_env.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using testing::FakeProbes;
using testing::FixtureRuntime;
using testing::ScopedEnv;
using testing::write;

// Replaces each placeholder key with its value, one key after another, so {drive} becomes this
// test's drive folder.
QString replaced(QString text, const QMap<QString, QString>& names) {
  for (auto it = names.cbegin(); it != names.cend(); ++it) text.replace(it.key(), it.value());
  return text;
}

struct GetCase {
  const char* name;
  friend void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }
  const char* id;
  bool steamVR;  // SteamVR in the games library
  bool game;     // the title installed
  // {drive}, {library}, {runtime}, {exe} and {logs} stand for this test's paths.
  QStringList printed;
  // The runtime's script that asks Windows Steam to install a title.
  const char* askScript = "echo \"handed over $2 dry=$QZRT_WSTEAM_DRY_RUN\"";
};

// Each test gets a fresh drive in a temporary folder, 500 GiB of free space (500 << 30 bytes,
// printed as 500 GB), a stored Steam account, and a line sink that collects what the mode prints.
class HeadlessGet : public ::testing::TestWithParam<GetCase> {
 protected:
  void SetUp() override {
    testing::viewsApp();
    auto store = UserDefaults::store();
    store->clear();
    store->setValue("steamAccount", "gaben");
    drive_ = QString::fromStdString(dir_.path().string());
    Paths::setDrive(drive_);
    probes_->free = 500LL << 30;
    Modes::setLineSink([this](const QString& line) { printed_ << line; });
  }
  // The sink is unset before printed_ goes away, and the defaults are cleared so that no test
  // leaves state behind for the next.
  void TearDown() override {
    Modes::setLineSink({});
    UserDefaults::store()->clear();
  }

  testing::TempDir dir_;
  QString drive_;
  std::shared_ptr<FakeProbes> probes_ = std::make_shared<FakeProbes>();
  QStringList printed_;
};

TEST_P(HeadlessGet, PrintsTheStateTheFlowAndWhatTheSessionWouldRun) {
  const GetCase& c = GetParam();
  // With KESTROVA_DRY_RUN set, the mode reports what it would download or run instead of doing it.
  ScopedEnv dryRun("KESTROVA_DRY_RUN", "1");
  FixtureRuntime runtime;
  // Overwrites the runtime's ask script. By default it echoes the URL it receives and the dry-run
  // flag it sees.
  write(runtime.path() + "/scripts/qzrt_windows_steam_ask.sh", QByteArray(c.askScript) + "\n");
  // One gathered DLL makes the runtime files count as present.
  testing::gatherOne(drive_);
  if (c.steamVR) testing::installOn(drive_, "250820", "SteamVR", {});
  if (c.game) testing::installOn(drive_, c.id, "The Lab", "TheLab.exe");

  // Every titled case ends with status 0, whether the flow stops at a dry run or at Windows
  // Steam's refusal.
  EXPECT_EQ(Modes::get(*testing::macModel(probes_), c.id, false), 0);

  QStringList expected;
  // Expands the placeholders in each expected line to this test's real paths.
  for (const QString& line : c.printed) {
    expected << replaced(
        line, {{"{drive}", drive_},
               {"{library}", Paths::steamLibrary()},
               {"{runtime}", runtime.path()},
               {"{exe}", Paths::join(drive_, "qzrt_steam/steamapps/common/dir450390/TheLab.exe")},
               {"{logs}", Paths::logs()}});
  }
  EXPECT_EQ(printed_, expected);
}

// No Man's Sky, which Windows Steam installs, up to its ask.
const QStringList kWindowsSteamAsked = {
    "drive={drive} installed=false steamVR=true windowsSteam installed=true running=true "
    "account=set",
    "asks: 31.2 GB, free 500 GB; answered yes",
    "No Man's Sky: steamcmd [], Windows Steam install true, 31.2 GB, free 500 GB"};

// The Lab (450390) without SteamVR goes through steamcmd for 250820 and stops at the dry run. No
// Man's Sky (275850) asks Windows Steam, and the script's exit code and output show in the lines.
// With everything present, the mode prints the launch script, the exe and the environment it would
// use.
INSTANTIATE_TEST_SUITE_P(
    Titles, HeadlessGet,
    ::testing::Values(
        GetCase{"SteamVRMissing",
                "450390",
                false,
                true,
                {"drive={drive} installed=true steamVR=false windowsSteam installed=true "
                 "running=true account=set",
                 "asks: 5.4 GB, free 500 GB; answered yes",
                 "The Lab: steamcmd [\"250820\"], Windows Steam install false, 5.4 GB, free 500 GB",
                 "steamcmd: [\"250820\"]",
                 "dry run: would download 250820 with steamcmd (+login gaben +app_update 250820 "
                 "validate) into {library}",
                 "stopped: dry run: nothing downloaded",
                 "stage: stopped(\"dry run: nothing downloaded\")"}},
        GetCase{"WindowsSteamInstallsIt", "275850", true, false,
                kWindowsSteamAsked +
                    QStringList{"asked Windows Steam: steam://install/275850 (exit 0) handed over "
                                "steam://install/275850 dry=1",
                                "stopped: dry run: would wait for Windows Steam's install",
                                "stage: stopped(\"dry run: would wait for Windows Steam\\'s "
                                "install\")"}},
        // The stop's reason is the script's own output, untrimmed; the stage line escapes it.
        GetCase{"WindowsSteamRefusesInItsOwnWords", "275850", true, false,
                kWindowsSteamAsked +
                    QStringList{"asked Windows Steam: steam://install/275850 (exit 3) disk "
                                "\"C:\" full\n\tsee log",
                                "stopped: disk \"C:\" full\n\tsee log\n",
                                "stage: stopped(\"disk \\\"C:\\\" full\\n\\tsee log\\n\")"},
                "printf 'disk \"C:\" full\\n\\tsee log\\n'; exit 3"},
        GetCase{"ReadyToStart",
                "450390",
                true,
                true,
                {"drive={drive} installed=true steamVR=true windowsSteam installed=true "
                 "running=true account=set",
                 "The Lab: steamcmd [], Windows Steam install false, 0.0 GB, free 500 GB",
                 "start The Lab flat=false headset=quest", "started (dry run):",
                 "arg: {runtime}/scripts/launch_qzrt_game.sh\narg: {exe}\nenv: KESTROVA_QUOR=1\n"
                 "env: KESTROVA_VR_DRIVE={drive}\nenv: QZRT_NO_WINE=1\n"
                 "env: QZRT_VR_LOG_DIR={logs}\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An id outside the catalog returns 2 and prints a single line.
TEST_F(HeadlessGet, AnIdOutsideTheCatalogIsOneLine) {
  EXPECT_EQ(Modes::get(*testing::macModel(probes_), "nope", false), 2);
  EXPECT_EQ(printed_, QStringList{"nope: not a known title"});
}

}  // namespace
}  // namespace kestrova
