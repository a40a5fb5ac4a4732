/*
 * Drives the app model through its setup actions against the fake probes of ModelTest: installing
 * Rosetta, choosing the games drive, looking for and importing an existing Steam library, and
 * gathering runtime files. Each test builds a model with make() and lets it settle before it sets
 * probe answers or acts. Results are read back through the model's signals (jobChanged,
 * errorChanged, importChoiceChanged) and its accessors. Asynchronous actions return futures, which
 * wait() runs to completion.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/core/model.h"
#include "tests/app_core/model_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// One installer outcome: the exit status and text the probe returns, and the error the model
// should then show. The name only labels the case in test names and failure output.
struct RosettaCase {
  const char* name;
  friend void PrintTo(const RosettaCase& c, std::ostream* os) { *os << c.name; }
  int status;
  const char* output;
  const char* error;  // null: none shown
};

class InstallRosetta : public ModelTest, public ::testing::WithParamInterface<RosettaCase> {};

// The job list records every jobChanged, so it proves the job was set once and then cleared once.
// rosettaAnswer stays false, so the check that follows the install asks exactly once more and the
// model still reports no Rosetta.
TEST_P(InstallRosetta, ShowsTheJobThenTheInstallersTextUnlessThePromptWasCancelled) {
  auto model = make();
  settle(*model);
  probes_->installer.value = Output{GetParam().status, GetParam().output};
  probes_->rosettaAnswer.value = false;
  const int rosettaAsks = probes_->rosettaAnswer.asks;
  QStringList jobs;
  QObject::connect(model.get(), &AppModel::jobChanged, model.get(),
                   [&] { jobs << (model->job() ? model->job()->title : "none"); });
  wait(model->installRosetta());
  EXPECT_EQ(jobs, (QStringList{"Installing Rosetta 2…", "none"}));
  // A status of 1 whose text is the prompt's cancel message leaves no error, while any other
  // failing text becomes the error word for word.
  EXPECT_EQ(model->error(),
            GetParam().error ? std::optional<QString>(GetParam().error) : std::nullopt);
  EXPECT_EQ(probes_->rosettaAnswer.asks, rosettaAsks + 1);
  EXPECT_EQ(model->rosetta(), false);
}

// Each case is named by its name field, so a failure reads as, for example,
// Outcomes/InstallRosetta...Failed.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallRosetta,
    ::testing::Values(
        RosettaCase{"Installed", 0, "Install of Rosetta 2 finished", nullptr},
        RosettaCase{"PromptCancelled", 1, "execution error: User canceled. (-128)", nullptr},
        RosettaCase{"Failed", 1, "softwareupdate: no network", "softwareupdate: no network"}),
    [](const auto& info) { return std::string(info.param.name); });

// While answer is empty the chooser returns nullopt, as a cancelled panel would, so the drive
// stays drive_. The second call returns a fresh folder, which must reach the model, Paths and the
// stored "drive" default, and must start a new free-space probe and Rosetta check.
TEST_F(ModelTest, ChoosingTheDriveStoresItAndMeasuresAgainWhileCancellingChangesNothing) {
  auto model = make();
  settle(*model);
  QList<FolderPanel> panels;
  std::optional<QString> answer;
  // Records every panel the model opens and answers with whatever answer holds at that moment,
  // because it captures by reference.
  model->setFolderChooser([&](const FolderPanel& panel) {
    panels << panel;
    return answer;
  });

  model->chooseDrive();
  EXPECT_EQ(model->drive(), drive_);
  ASSERT_EQ(panels.size(), 1);
  EXPECT_EQ(panels[0].button, "Use this folder");
  EXPECT_EQ(
      panels[0].message,
      "Where SteamVR and the games go (they take tens of gigabytes; an external SSD is fine)");
  EXPECT_TRUE(panels[0].canCreateFolders);

  TempDir other;
  answer = QString::fromStdString(other.path().string());
  const int rosettaAsks = probes_->rosettaAnswer.asks;
  model->chooseDrive();
  EXPECT_EQ(model->drive(), *answer);
  EXPECT_EQ(Paths::drive(), *answer);
  EXPECT_EQ(UserDefaults::store()->value("drive").toString(), *answer);
  // Free space is measured asynchronously, so the event loop runs until the probe has been asked
  // about the new folder, for at most 5 s.
  ASSERT_TRUE(processEventsUntil([&] { return probes_->freeAskedFor == *answer; }, 5000));
  EXPECT_EQ(probes_->rosettaAnswer.asks, rosettaAsks + 1);
}

// An empty folder gives an error and no choice, and importChoiceChanged is not emitted. Looking in
// steamapps/common resolves to the library folder two levels up, and apps come sorted by name, so
// Alpha precedes Zeta.
TEST_F(ModelTest, ImportLooksForAStoredLibraryAndSaysWhenThereIsNone) {
  auto model = make();
  settle(*model);
  TempDir empty;
  model->setFolderChooser([&](const FolderPanel& panel) {
    EXPECT_EQ(panel.button, "Look here");
    EXPECT_FALSE(panel.canCreateFolders);
    return std::optional<QString>(QString::fromStdString(empty.path().string()));
  });
  QSignalSpy choices(model.get(), &AppModel::importChoiceChanged);
  model->chooseImport();
  EXPECT_EQ(model->error(), "No Steam apps there (no steamapps/appmanifest_*.acf).");
  EXPECT_FALSE(model->importChoice());
  EXPECT_EQ(choices.count(), 0);

  install("elsewhere", "900001", "Zeta", {"z.exe"});
  install("elsewhere", "900002", "Alpha", {"a.exe"});
  model->lookForImport(Paths::join(drive_, "elsewhere/steamapps/common"));
  ASSERT_TRUE(model->importChoice());
  EXPECT_EQ(model->importChoice()->library, Paths::join(drive_, "elsewhere"));
  ASSERT_EQ(model->importChoice()->apps.size(), 2);
  EXPECT_EQ(model->importChoice()->apps[0].name, "Alpha");
}

// Calling collect through invokeMethod proves it is reachable through Qt's meta-object system.
// With nothing installed, the returned future finishes with no job and no error.
TEST_F(ModelTest, GatheringWithNothingInstalledDoesNothingAtAll) {
  auto model = make();
  settle(*model);
  QSignalSpy jobs(model.get(), &AppModel::jobChanged);
  // Called by name, as the window calls it.
  QFuture<void> done;
  ASSERT_TRUE(QMetaObject::invokeMethod(model.get(), "collect", Q_RETURN_ARG(QFuture<void>, done)));
  wait(done);
  EXPECT_EQ(jobs.count(), 0);
  EXPECT_FALSE(model->error());
}

// Import runs the apps in name order rather than the given order (Alpha, Broken, Gamma), then a
// gathering job. Removing Broken's folder after the choice is made means only that copy fails.
TEST_F(ModelTest, ImportCopiesEachAppAndAFailureLeavesTheOthersImported) {
  install("qzrt_steam", "250820", "SteamVR");
  install("elsewhere", "900001", "Alpha", {"a.exe"});
  install("elsewhere", "900002", "Broken", {"b.exe"});
  install("elsewhere", "900003", "Gamma", {"g.exe"});
  auto model = make();
  settle(*model);
  model->lookForImport(Paths::join(drive_, "elsewhere"));
  ASSERT_TRUE(model->importChoice());
  // The second app's folder goes before it is copied.
  QDir(Paths::join(drive_, "elsewhere/steamapps/common/dir900002")).removeRecursively();
  QStringList jobs;
  QObject::connect(model.get(), &AppModel::jobChanged, model.get(), [&] {
    // Keeps only distinct consecutive titles, so repeated jobChanged signals during one copy count
    // once and the final clear is not recorded.
    if (model->job() && (jobs.isEmpty() || jobs.last() != model->job()->title)) {
      jobs << model->job()->title;
    }
  });

  QStringList errors;
  QObject::connect(model.get(), &AppModel::errorChanged, model.get(),
                   [&] { errors << model->error().value_or("none"); });
  // A prior error makes the clearing at the start of the import visible as the "none" entry.
  model->setError(QString("earlier"));

  wait(model->importChosen({"900003", "900001", "900002"}));
  EXPECT_FALSE(model->importChoice());
  EXPECT_EQ(jobs, (QStringList{"Copying Alpha…", "Copying Broken…", "Copying Gamma…",
                               "Gathering the Windows runtime files…"}));
  // Cleared first; the failure, then the gathering's own finding (no runtime files here).
  ASSERT_EQ(errors.size(), 4);
  EXPECT_EQ(errors[1], "none");
  EXPECT_TRUE(errors[2].startsWith("Broken: ")) << errors[2].toStdString();
  EXPECT_EQ(errors[3], "No runtime files found in the installs (is SteamVR there?).");
  EXPECT_FALSE(model->job());
  // Reloading shows what reached the games library: only the two copied apps, without Broken.
  wait(model->loadLibrary());
  QStringList ids;
  for (const Game& g : model->games()) ids << g.id;
  EXPECT_EQ(ids, (QStringList{"900001", "900003"}));
}

}  // namespace
