// The window mode on a model whose probes answer as a Mac ready to play would: the snapshot
// options start the get-and-play flow before the pictures, and quitting at their end stops the
// session the flow started and waits for it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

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

QString read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(WindowMode, SnapshotGetStartsTheGameAndQuittingStopsItAndWaitsForIt) {
  entryApp();
  testing::TempDir dir;
  const QString base = QString::fromStdString(dir.path().string());
  UserDefaults::store()->clear();
  Paths::setDrive(base + "/drive");
  const QString library = Paths::join(base, "drive/qzrt_steam/steamapps");
  for (const auto& [id, name, program] :
       {std::tuple{"250820", "SteamVR", "vrstartup.exe"}, {"450390", "The Lab", "TheLab.exe"}}) {
    write(library + "/appmanifest_" + id + ".acf",
          QStringLiteral("\"AppState\"\n{\n\t\"appid\"\t\t\"%1\"\n\t\"name\"\t\t\"%2\"\n"
                         "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"dir%1\"\n}\n")
              .arg(id, name)
              .toUtf8());
    write(library + "/common/dir" + id + "/" + program, "MZ");
  }
  write(Paths::join(base, "drive/qzrt_redist/manifest.json"), R"({"dlls": {"d3d11.dll": {}}})");
  // The game takes a second to stop once asked, and says when it has.
  const QString marks = base + "/marks";
  FixtureRuntime runtime("trap 'echo asked >> " + marks + "; sleep 1; echo ended >> " + marks +
                         "; exit 0' TERM\necho up >> " + marks + "\nwhile :; do sleep 0.1; done");
  AppModel model(std::make_shared<FakeProbes>(), std::make_unique<StillTimer>());

  const QString pictures = base + "/snapshots";
  EXPECT_EQ(Modes::window(model, {"Kestrova", "--snapshot", pictures, "--snapshot-get", "450390"}),
            0);

  EXPECT_EQ(model.flowLog().last(), "start The Lab flat=false headset=quest");
  ASSERT_NE(model.play(), nullptr);
  EXPECT_EQ(model.play()->phase(), Play::Phase::ended);
  EXPECT_EQ(read(marks), "up\nasked\nended\n");
  EXPECT_FALSE(model.play()->problem());  // stopped, not ended by itself
  for (const QString page : {"setup", "play", "headset", "help"}) {
    EXPECT_FALSE(QImage(pictures + "/" + page + ".png").isNull()) << page.toStdString();
  }
  UserDefaults::store()->clear();
}

}  // namespace
}  // namespace kestrova
