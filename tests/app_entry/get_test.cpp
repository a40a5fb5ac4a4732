// The get mode on a model whose probes answer as a Mac would, with fake runtime scripts: what it
// prints for a title whose SteamVR is missing, one that Windows Steam must install, and one
// that is ready to start.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/core/model.h"
#include "app/entry/modes.h"
#include "tests/app_core/fake_probes.h"
#include "tests/app_core/session_fixture.h"
#include "tests/app_entry/entry_env.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using testing::entryApp;
using testing::FakeProbes;
using testing::FixtureRuntime;
using testing::ScopedEnv;

// A refresh timer that never fires: the mode's own awaits drive the probes.
class StillTimer : public RefreshTimer {
 public:
  void start(std::chrono::milliseconds, std::function<void()>) override {}
};

void write(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
}

QString replaced(QString text, const QMap<QString, QString>& names) {
  for (auto it = names.cbegin(); it != names.cend(); ++it) text.replace(it.key(), it.value());
  return text;
}

struct GetCase {
  const char* name;
  friend void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }
  const char* id;
  bool steamVR;         // SteamVR in the games library
  bool game;            // the title installed
  QStringList printed;  // {drive}, {library}, {runtime} and {exe} stand for this test's paths
};

class HeadlessGet : public ::testing::TestWithParam<GetCase> {
 protected:
  void SetUp() override {
    entryApp();
    auto store = UserDefaults::store();
    store->clear();
    store->setValue("steamAccount", "gaben");
    drive_ = QString::fromStdString(dir_.path().string());
    Paths::setDrive(drive_);
    probes_->free = 500LL << 30;
    Modes::setLineSink([this](const QString& line) { printed_ << line; });
  }
  void TearDown() override {
    Modes::setLineSink({});
    UserDefaults::store()->clear();
  }

  void install(const QString& id, const QString& name, const QString& program) {
    const QString library = Paths::join(drive_, "qzrt_steam/steamapps");
    write(library + "/appmanifest_" + id + ".acf",
          QStringLiteral("\"AppState\"\n{\n\t\"appid\"\t\t\"%1\"\n\t\"name\"\t\t\"%2\"\n"
                         "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"dir%1\"\n}\n")
              .arg(id, name)
              .toUtf8());
    QDir().mkpath(library + "/common/dir" + id);
    if (!program.isEmpty()) write(library + "/common/dir" + id + "/" + program, "MZ");
  }

  testing::TempDir dir_;
  QString drive_;
  std::shared_ptr<FakeProbes> probes_ = std::make_shared<FakeProbes>();
  QStringList printed_;
};

TEST_P(HeadlessGet, PrintsTheStateTheFlowAndWhatTheSessionWouldRun) {
  const GetCase& c = GetParam();
  ScopedEnv dryRun("KESTROVA_DRY_RUN", "1");
  // The ask script hands the request over and says so.
  FixtureRuntime runtime;
  write(runtime.path() + "/scripts/qzrt_windows_steam_ask.sh",
        "echo \"handed over $2 dry=$QZRT_WSTEAM_DRY_RUN\"\n");
  write(Paths::join(drive_, "qzrt_redist/manifest.json"),
        R"({"dlls": {"d3dcompiler_47.dll": {}}})");
  if (c.steamVR) install("250820", "SteamVR", {});
  if (c.game) install(c.id, "The Lab", "TheLab.exe");

  AppModel model(probes_, std::make_unique<StillTimer>());
  EXPECT_EQ(Modes::get(model, c.id, false), 0);

  const QString exe = Paths::join(drive_, "qzrt_steam/steamapps/common/dir450390/TheLab.exe");
  QStringList expected;
  for (const QString& line : c.printed) {
    expected << replaced(line, {{"{drive}", drive_},
                                {"{library}", Paths::steamLibrary()},
                                {"{runtime}", runtime.path()},
                                {"{exe}", exe},
                                {"{logs}", Paths::logs()}});
  }
  EXPECT_EQ(printed_, expected);
}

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
        GetCase{"WindowsSteamInstallsIt",
                "275850",
                true,
                false,
                {"drive={drive} installed=false steamVR=true windowsSteam installed=true "
                 "running=true account=set",
                 "asks: 31.2 GB, free 500 GB; answered yes",
                 "No Man's Sky: steamcmd [], Windows Steam install true, 31.2 GB, free 500 GB",
                 "asked Windows Steam: steam://install/275850 (exit 0) handed over "
                 "steam://install/275850 dry=1",
                 "stopped: dry run: would wait for Windows Steam's install",
                 "stage: stopped(\"dry run: would wait for Windows Steam\\'s install\")"}},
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

TEST_F(HeadlessGet, AnIdOutsideTheCatalogIsOneLine) {
  AppModel model(probes_, std::make_unique<StillTimer>());
  EXPECT_EQ(Modes::get(model, "nope", false), 2);
  EXPECT_EQ(printed_, QStringList{"nope: not a known title"});
}

}  // namespace
}  // namespace kestrova
