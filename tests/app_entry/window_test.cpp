// The window mode on a model whose probes answer as a Mac ready to play would: the snapshot
// options start the get-and-play flow before the pictures, and quitting at their end stops the
// session the flow started and waits for it.

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

#include "app/entry/modes.h"
#include "tests/app_core/session_fixture.h"
#include "tests/app_entry/mac_model.h"
#include "tests/app_views/views_env.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

QString read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(WindowMode, SnapshotGetStartsTheGameAndQuittingStopsItAndWaitsForIt) {
  testing::viewsApp();
  testing::TempDir dir;
  const QString base = QString::fromStdString(dir.path().string());
  UserDefaults::store()->clear();
  const QString drive = base + "/drive";
  Paths::setDrive(drive);
  testing::installOn(drive, "250820", "SteamVR", "vrstartup.exe");
  testing::installOn(drive, "450390", "The Lab", "TheLab.exe");
  testing::gatherOne(drive);
  // The game takes a second to stop once asked, and says when it has.
  const QString marks = base + "/marks";
  testing::FixtureRuntime runtime("trap 'echo asked >> " + marks + "; sleep 1; echo ended >> " +
                                  marks + "; exit 0' TERM\necho up >> " + marks +
                                  "\nwhile :; do sleep 0.1; done");
  const auto model = testing::macModel(std::make_shared<testing::FakeProbes>());

  const QString pictures = base + "/snapshots";
  EXPECT_EQ(Modes::window(*model, {"Kestrova", "--snapshot", pictures, "--snapshot-get", "450390"}),
            0);

  EXPECT_EQ(model->flowLog().last(), "start The Lab flat=false headset=quest");
  ASSERT_NE(model->play(), nullptr);
  EXPECT_EQ(model->play()->phase(), Play::Phase::ended);
  EXPECT_EQ(read(marks), "up\nasked\nended\n");
  EXPECT_FALSE(model->play()->problem());  // stopped, not ended by itself
  for (const QString page : {"setup", "play", "headset", "help"}) {
    EXPECT_FALSE(QImage(pictures + "/" + page + ".png").isNull()) << page.toStdString();
  }
  UserDefaults::store()->clear();
}

}  // namespace
}  // namespace kestrova
