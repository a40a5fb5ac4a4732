/*
 * Exercises AppModel through the ModelTest fixture. The fixture supplies fake probes the test can
 * hold and answer, a ManualTimer fired by hand, and a temporary drive with the stored keys
 * cleared. The groups cover persisted choices and their fallbacks, the rule tying quality to
 * headset, setup readiness, probe passes and their ordering, the library listing, per-game routes,
 * the canStart rules, session start, and the report texts. Most tests call make() and then
 * settle(), so the start-up pass, one more pass and the library load have finished before anything
 * is checked.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QPromise>
#include <QSignalSpy>

#include <memory>

#include "app/core/model.h"
#include "tests/app_core/model_fixture.h"
#include "tests/app_core/session_fixture.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

using kestrova::testing::PrintTo;

// --- persisted choices ----------------------------------------------------------------------

TEST_F(ModelTest, FirstStartTakesTheFixedDefaultsAndNonPersistedStateStartsOverEachLaunch) {
  // Holding the Rosetta probe keeps the start-up pass pending, so the unknown state can be
  // observed before release.
  probes_->rosettaAnswer.hold = true;
  auto model = make();
  EXPECT_EQ(model->account(), "");
  EXPECT_EQ(model->headset(), Headset::quest);
  EXPECT_FALSE(model->wired());
  EXPECT_EQ(model->quality(), Quality::standard);
  EXPECT_TRUE(model->routes().isEmpty());
  // The wanted set starts as these two ids on each launch.
  EXPECT_EQ(model->wanted(), (QSet<QString>{"250820", "546560"}));
  EXPECT_EQ(model->page(), AppModel::Page::setup);
  // The model starts its refresh timer at construction with a 4000 ms interval.
  EXPECT_EQ(timer_->interval, 4000ms);

  // The start-up refresh asks on the next turn of the event loop; until it answers, unknown.
  ASSERT_TRUE(processEventsUntil([&] { return probes_->rosettaAnswer.asks == 1; }, 5000));
  EXPECT_FALSE(model->rosetta().has_value());
  // steamInstalled also reads false while that pass is held.
  EXPECT_FALSE(model->steamInstalled());
  // release(0, true) answers the first held ask with true.
  probes_->rosettaAnswer.release(0, true);
  ASSERT_TRUE(processEventsUntil([&] { return model->rosetta() == true; }, 5000));

  model->setWanted({"450390"});
  model->setPage(AppModel::Page::play);
  // Recreating the model shows that wanted and page are not persisted, because they revert to
  // their defaults.
  model.reset();
  // Without this, the second model's start-up pass would block on the probe again.
  probes_->rosettaAnswer.hold = false;
  model = make();
  EXPECT_EQ(model->wanted(), (QSet<QString>{"250820", "546560"}));
  EXPECT_EQ(model->page(), AppModel::Page::setup);
}

struct StoredCase {
  const char* name;
  QVariantMap store;
  QString account;
  Headset::Case headset;
  bool wired;
  Quality::Case quality;
  QMap<QString, QString> routes;
};
class StoredChoices : public ModelTest, public ::testing::WithParamInterface<StoredCase> {};
// Stored values load as they are, so visionApp with sharp is kept even though setHeadset would
// reset that quality.
TEST_P(StoredChoices, LoadWithFallbacksAndNoCrossCheck) {
  const StoredCase& c = GetParam();
  // The model reads the store at construction, so seeding must come before make().
  for (auto it = c.store.cbegin(); it != c.store.cend(); ++it) seed(it.key(), it.value());
  auto model = make();
  EXPECT_EQ(model->account(), c.account);
  EXPECT_EQ(model->headset(), c.headset);
  EXPECT_EQ(model->wired(), c.wired);
  EXPECT_EQ(model->quality(), c.quality);
  EXPECT_EQ(model->routes(), c.routes);
}
// Headset and quality texts match exactly: "Quest" and "3K" fall back to the defaults, while
// "2.5k" gives k25. A routes map that holds one non-string value is dropped whole, so the valid
// "450390" entry goes too.
INSTANTIATE_TEST_SUITE_P(
    Store, StoredChoices,
    ::testing::Values(StoredCase{"AllSavedEvenAQualityTheHeadsetLacks",
                                 {{"steamAccount", "gaben"},
                                  {"headset", "visionApp"},
                                  {"wired", true},
                                  {"quality", "sharp"},
                                  {"headsetRoutes", QVariantMap{{"450390", "quor"}}}},
                                 "gaben",
                                 Headset::visionApp,
                                 true,
                                 Quality::sharp,
                                 {{"450390", "quor"}}},
                      StoredCase{"UnknownHeadsetText",
                                 {{"headset", "Quest"}},
                                 "",
                                 Headset::quest,
                                 false,
                                 Quality::standard,
                                 {}},
                      StoredCase{"QualityWithAPoint",
                                 {{"quality", "2.5k"}},
                                 "",
                                 Headset::quest,
                                 false,
                                 Quality::k25,
                                 {}},
                      StoredCase{"UnknownQualityText",
                                 {{"quality", "3K"}},
                                 "",
                                 Headset::quest,
                                 false,
                                 Quality::standard,
                                 {}},
                      StoredCase{
                          "RoutesWithOneNumber",
                          {{"headsetRoutes", QVariantMap{{"450390", "visionApp"}, {"1", 5}}}},
                          "",
                          Headset::quest,
                          false,
                          Quality::standard,
                          {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RuleCase {
  const char* name;
  const char* from;
  const char* quality;
  Headset::Case to;
  const char* expected;
};
class HeadsetRule : public ModelTest, public ::testing::WithParamInterface<RuleCase> {};
// setHeadset applies the rule even when the headset is unchanged: visionApp with sharp drops to
// standard. Quest with sharp moved to visionQUOR keeps sharp.
TEST_P(HeadsetRule, AQualityTheNewHeadsetLacksBecomesStandard) {
  seed("headset", GetParam().from);
  seed("quality", GetParam().quality);
  auto model = make();
  model->setHeadset(GetParam().to);
  EXPECT_EQ(model->quality().id(), GetParam().expected);
  // The corrected quality is written back to the store, not only to the model.
  EXPECT_EQ(stored("quality").toString(), GetParam().expected);
  EXPECT_EQ(stored("headset").toString(), Headset(GetParam().to).id());
}
INSTANTIATE_TEST_SUITE_P(
    Changes, HeadsetRule,
    ::testing::Values(
        RuleCase{"AppThreeKToQuest", "visionApp", "3k", Headset::quest, "standard"},
        RuleCase{"QuestSharpToApp", "quest", "sharp", Headset::visionApp, "standard"},
        RuleCase{"AppMaxToVisionQuor", "visionApp", "max", Headset::visionQUOR, "standard"},
        RuleCase{"QuestSharpToVisionQuor", "quest", "sharp", Headset::visionQUOR, "sharp"},
        RuleCase{"SameHeadsetReappliesTheRule", "visionApp", "sharp", Headset::visionApp,
                 "standard"}),
    [](const auto& info) { return std::string(info.param.name); });

// Setters store on every call but emit only when the value changes.
TEST_F(ModelTest, EveryAssignmentIsStoredButOnlyAChangeNotifies) {
  auto model = make();
  QSignalSpy headsetSpy(model.get(), &AppModel::headsetChanged);
  QSignalSpy accountSpy(model.get(), &AppModel::accountChanged);
  QSignalSpy wiredSpy(model.get(), &AppModel::wiredChanged);

  model->setHeadset(Headset::quest);
  model->setAccount("");
  model->setWired(false);
  // Assigning the defaults emits nothing, yet the keys now exist in the store.
  EXPECT_EQ(headsetSpy.count() + accountSpy.count() + wiredSpy.count(), 0);
  EXPECT_EQ(stored("headset").toString(), "quest");
  EXPECT_TRUE(UserDefaults::store()->contains("steamAccount"));
  EXPECT_TRUE(UserDefaults::store()->contains("wired"));

  model->setWired(true);
  model->setAccount("gaben");
  EXPECT_EQ(wiredSpy.count(), 1);
  EXPECT_EQ(accountSpy.count(), 1);
  // A fresh model reads the values the first one stored.
  auto again = make();
  EXPECT_TRUE(again->wired());
  EXPECT_EQ(again->account(), "gaben");

  // `error` is a plain observed value; `job` notifies on every assignment.
  QSignalSpy errorSpy(model.get(), &AppModel::errorChanged);
  QSignalSpy jobSpy(model.get(), &AppModel::jobChanged);
  model->dismissError();
  model->setJob(std::nullopt);
  EXPECT_EQ(errorSpy.count(), 0);
  EXPECT_EQ(jobSpy.count(), 1);
}

// --- setup checks ---------------------------------------------------------------------------

struct SetupCase {
  const char* name;
  bool silicon = true;
  bool versionOK = true;
  std::optional<bool> rosetta = true;  // none: the probe has not answered
  bool steam = true;
  bool steamVR = true;
  bool game = true;
  int dlls = 3;
  bool ready = true;
  int done = 5;
};
class SetupChecks : public ModelTest, public ::testing::WithParamInterface<SetupCase> {};
TEST_P(SetupChecks, ReadyAndSteps) {
  const SetupCase& c = GetParam();
  probes_->silicon = c.silicon;
  probes_->versionOK = c.versionOK;
  probes_->steam = c.steam;
  // A missing Rosetta answer is simulated by holding the probe, and value_or fills a value that is
  // never delivered.
  probes_->rosettaAnswer.hold = !c.rosetta.has_value();
  probes_->rosettaAnswer.value = c.rosetta.value_or(false);
  if (c.steamVR) install("qzrt_steam", "250820", "SteamVR");
  if (c.game) install("qzrt_steam", "450390", "The Lab", {"TheLab.exe"});
  gather(c.dlls);

  auto model = make();
  // refresh() would wait on the held Rosetta probe, so that case waits only on refreshLight, which
  // finishes without it.
  if (c.rosetta) {
    wait(model->refresh());
  } else {
    wait(model->refreshLight());
  }
  wait(model->loadLibrary());
  EXPECT_EQ(model->rosetta(), c.rosetta);
  EXPECT_EQ(model->ready(), c.ready);
  EXPECT_EQ(model->setupSteps().done, c.done);
  EXPECT_EQ(model->setupSteps().of, 5);
  // On Intel the version probe is never asked.
  if (!c.silicon) {
    EXPECT_EQ(probes_->versionAsks, 0);
  }
}
// Each single missing piece drops the step count to 4. A game and a current system version count
// as steps but are not needed for ready, so SteamVROnly and OldSystem stay ready. With everything
// off, one step is still done.
INSTANTIATE_TEST_SUITE_P(
    Machines, SetupChecks,
    ::testing::Values(
        SetupCase{.name = "AllDone"}, SetupCase{.name = "SteamVROnly", .game = false, .done = 4},
        SetupCase{.name = "Intel", .silicon = false, .ready = false, .done = 4},
        SetupCase{.name = "OldSystem", .versionOK = false, .done = 4},
        SetupCase{
            .name = "RosettaNotYetProbed", .rosetta = std::nullopt, .ready = false, .done = 4},
        SetupCase{.name = "NoRosetta", .rosetta = false, .ready = false, .done = 4},
        SetupCase{.name = "NoSteam", .steam = false, .ready = false, .done = 4},
        SetupCase{.name = "NoSteamVR", .steamVR = false, .ready = false, .done = 4},
        SetupCase{.name = "NoRuntimeFiles", .dlls = 0, .ready = false, .done = 4},
        SetupCase{.name = "Nothing",
                  .rosetta = false,
                  .steam = false,
                  .steamVR = false,
                  .game = false,
                  .dlls = 0,
                  .ready = false,
                  .done = 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelTest, LightPassAsksEachProbeAndSkipsWindowsSteamWhenItIsNotInstalled) {
  // With Windows Steam not installed, the light pass never asks whether it is running.
  probes_->windowsSteam = false;
  probes_->programs.value = {kWindowsSteamLine, kGameLine};
  auto model = make();
  settle(*model);
  EXPECT_FALSE(model->windowsSteamRunning());
  EXPECT_EQ(probes_->windowsSteamAnswer.asks, 0);
  // The process search matches "build/qzrt" followed by any case of ".exe", and the bracketed b
  // keeps the pattern from matching its own text.
  EXPECT_EQ(probes_->pattern, R"([b]uild/qzrt.*\.[Ee][Xx][Ee])");
  // Free space is asked for the drive the fixture set.
  EXPECT_EQ(probes_->freeAskedFor, drive_);
  EXPECT_EQ(model->freeBytes(), probes_->free);
  EXPECT_EQ(model->elsewhere(), (QStringList{kWindowsSteamLine, kGameLine}));
  // The steam.exe line is left out of this list but stays in elsewhere.
  EXPECT_EQ(model->elsewhereBesidesWindowsSteam(), QStringList{kGameLine});

  probes_->windowsSteam = true;
  probes_->programs.value = {};
  wait(model->refreshLight());
  EXPECT_TRUE(model->windowsSteamRunning());
  // Once it is installed, one pass asks exactly once, and the empty process list clears elsewhere.
  EXPECT_EQ(probes_->windowsSteamAnswer.asks, 1);
  EXPECT_TRUE(model->elsewhere().isEmpty());
}

TEST_F(ModelTest, TimerTickRefreshesAndNotifiesOnlyWhatChanged) {
  probes_->steamAnswer.value = false;
  auto model = make();
  settle(*model);
  std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies;
  const QMetaObject* meta = model->metaObject();
  // Starting at methodOffset spies only the signals AppModel declares, not those inherited from
  // QObject.
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() == QMetaMethod::Signal) {
      spies.emplace_back(QString::fromLatin1(method.name()),
                         std::make_unique<QSignalSpy>(model.get(), method));
    }
  }
  auto emitted = [&] {
    QStringList names;
    for (const auto& [name, spy] : spies) {
      if (!spy->isEmpty()) names << name;
    }
    return names;
  };
  // Each tick runs one whole pass, ending with the process search.
  auto tick = [&] {
    const int asked = probes_->programs.asks;
    timer_->fire();
    // The process search ends a pass, so one more ask marks the tick's pass as done. processEvents
    // then delivers any signals still queued.
    ASSERT_TRUE(processEventsUntil([&] { return probes_->programs.asks == asked + 1; }, 5000));
    QCoreApplication::processEvents();
  };

  tick();
  // A tick that changes nothing emits no signal at all.
  EXPECT_TRUE(emitted().isEmpty()) << emitted().join(", ").toStdString();
  probes_->steamAnswer.value = true;
  tick();
  // Flipping only the Steam answer emits only steamRunningChanged.
  EXPECT_EQ(emitted(), QStringList{"steamRunningChanged"});
}

// Passes overlap when a probe is slow; the slower, older pass must not undo the newer one.
TEST_F(ModelTest, AStalePassNeverOverwritesANewerOne) {
  probes_->steamAnswer.hold = true;
  auto model = make();
  QFuture<void> older = model->refreshLight();
  QFuture<void> newer = model->refreshLight();
  // Both passes are pending on the held Steam probe, one ask each.
  ASSERT_EQ(probes_->steamAnswer.held.size(), 2);

  probes_->programs.value = {kGameLine};
  probes_->free = 7;
  // Index 1 is the newer pass's ask, so the newer pass finishes first with free 7 and kGameLine.
  probes_->steamAnswer.release(1, true);
  wait(newer);
  EXPECT_TRUE(model->steamRunning());
  EXPECT_EQ(model->elsewhere(), QStringList{kGameLine});

  probes_->programs.value = {};
  probes_->free = 9;
  probes_->steamAnswer.release(0, false);
  wait(older);
  EXPECT_TRUE(model->steamRunning());
  EXPECT_EQ(model->elsewhere(), QStringList{kGameLine});
  // The older pass finishes later with free 9 and no programs, yet every value stays at the newer
  // pass's result.
  EXPECT_EQ(model->freeBytes(), 7);

  // The flow's own word on Windows Steam outranks a pass already under way.
  probes_->steamAnswer.hold = false;
  probes_->windowsSteamAnswer.hold = true;
  QFuture<void> pass = model->refreshLight();
  ASSERT_TRUE(
      processEventsUntil([&] { return probes_->windowsSteamAnswer.held.size() >= 1; }, 5000));
  // The model is told Windows Steam is running after the pass has already asked.
  model->setWindowsSteamRunning(true);
  // Answering the latest held ask with false must not override the value that was set.
  probes_->windowsSteamAnswer.release(probes_->windowsSteamAnswer.held.size() - 1, false);
  wait(pass);
  EXPECT_TRUE(model->windowsSteamRunning());
}

// --- library --------------------------------------------------------------------------------

TEST_F(ModelTest, LibraryListsGamesInCatalogThenCodePointOrder) {
  install("qzrt_steam", "250820", "SteamVR");
  install("qzrt_steam", "228980", "Steamworks Common Redistributables");
  install("qzrt_steam", "900001", "alpha", {"alpha.exe"});
  install("qzrt_steam", "900002", "Beta", {"Beta.exe"});
  install("qzrt_steam", "900003", "", {"x.exe"});
  install("qzrt_steam", "450390", "The Lab", {"TheLab.exe", "Other.exe"});
  install("qzrt_steam", "546560", "Half-Life: Alyx", {"bin/win64/hlvr.exe"});
  install("qzrt_steam", "275850", "Mac copy of NMS", {"NMS.exe"});
  install("qzrt_wsteam/drive_c/Program Files (x86)/Steam", "275850", "No Man's Sky",
          {"Binaries/NMS.exe"});
  gather(2);
  auto model = make();
  settle(*model);

  QStringList ids, names;
  for (const Game& g : model->games()) {
    ids << g.id;
    names << g.name;
  }
  // Catalog titles come first, then the rest by code point of name: "900003" sorts before "Beta",
  // which sorts before "alpha". SteamVR and the redistributables are not listed as games.
  EXPECT_EQ(ids, (QStringList{"546560", "450390", "275850", "900003", "900002", "900001"}));
  // The empty name is replaced by the id.
  EXPECT_EQ(names[3], "900003");
  // 275850 is installed in both libraries but listed once, with the name and folder of the copy
  // under qzrt_wsteam.
  EXPECT_EQ(names[2], "No Man's Sky");
  // Alyx has no exe, even though a program lies under bin/win64.
  EXPECT_FALSE(model->games()[0].exe.has_value());
  EXPECT_TRUE(model->games()[1].exe->endsWith("/TheLab.exe"));
  EXPECT_TRUE(model->games()[2].folder.contains("qzrt_wsteam"));
  EXPECT_TRUE(model->steamVR());
  // The count comes from the entries in the gathered manifest, here 2.
  EXPECT_EQ(model->redistCount(), 2);
  EXPECT_TRUE(model->isInstalled("250820"));
  EXPECT_TRUE(model->isInstalled("900003"));
  // SteamVR counts as installed, but the redistributables do not.
  EXPECT_FALSE(model->isInstalled("228980"));
}

// --- per-game choices -----------------------------------------------------------------------

struct RouteCase {
  const char* name;
  const char* headset;
  const char* quality;
  // When this is empty, no routes key is seeded.
  std::optional<QString> entry;  // stored route of game "1"
  Route::Case route;
  Headset::Case used;
  Quality::Case quality1;
};
class PerGame : public ModelTest, public ::testing::WithParamInterface<RouteCase> {};
// With no entry, the route follows the stored headset (quest gives quor), and quality stays as
// stored. An override to visionApp drops sharp to standard. A quor entry on visionApp uses
// visionQUOR, with max reduced to standard. The unknown text "Quor" is ignored.
TEST_P(PerGame, RouteHeadsetAndQualityOfAGame) {
  const RouteCase& c = GetParam();
  seed("headset", c.headset);
  seed("quality", c.quality);
  if (c.entry) seed("headsetRoutes", QVariantMap{{"1", *c.entry}});
  auto model = make();
  EXPECT_EQ(model->route("1"), c.route);
  EXPECT_EQ(model->headset(game("1")), c.used);
  EXPECT_EQ(model->quality(game("1")), c.quality1);
}
INSTANTIATE_TEST_SUITE_P(
    Routes, PerGame,
    ::testing::Values(
        RouteCase{
            "QuestNoEntry", "quest", "sharp", {}, Route::quor, Headset::quest, Quality::sharp},
        RouteCase{"QuestToApp", "quest", "sharp", "visionApp", Route::visionApp, Headset::visionApp,
                  Quality::standard},
        RouteCase{"AppNoEntry",
                  "visionApp",
                  "max",
                  {},
                  Route::visionApp,
                  Headset::visionApp,
                  Quality::max},
        RouteCase{"AppToQuor", "visionApp", "max", "quor", Route::quor, Headset::visionQUOR,
                  Quality::standard},
        RouteCase{"VisionQuorToApp", "visionQUOR", "sharp", "visionApp", Route::visionApp,
                  Headset::visionApp, Quality::standard},
        RouteCase{"UnknownEntryIgnored", "visionApp", "3k", "Quor", Route::visionApp,
                  Headset::visionApp, Quality::k3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelTest, SetRouteKeepsOnlyOverridesAndStoresTheWholeDictionary) {
  auto model = make();
  QSignalSpy spy(model.get(), &AppModel::routesChanged);
  model->setRoute(Route::quor, "1");
  // A route equal to the headset's default is not kept, but the empty map is still stored and
  // routesChanged still fires. There are three signals across the three calls.
  EXPECT_TRUE(model->routes().isEmpty());
  EXPECT_EQ(stored("headsetRoutes").toMap(), QVariantMap{});
  EXPECT_TRUE(UserDefaults::store()->contains("headsetRoutes"));
  model->setRoute(Route::visionApp, "1");
  model->setRoute(Route::visionApp, "2");
  EXPECT_EQ(stored("headsetRoutes").toMap(), (QVariantMap{{"1", "visionApp"}, {"2", "visionApp"}}));
  EXPECT_EQ(spy.count(), 3);

  // Entries outlive a change of headset: "1" keeps its override, others follow the headset.
  model->setHeadset(Headset::visionApp);
  // Setting "2" to what is now the default removes it, while "1" keeps its entry although it
  // matches the default.
  model->setRoute(Route::visionApp, "2");
  EXPECT_EQ(model->routes(), (QMap<QString, QString>{{"1", "visionApp"}}));
  EXPECT_EQ(model->route("3"), Route::visionApp);
  auto again = make();
  EXPECT_EQ(again->routes(), (QMap<QString, QString>{{"1", "visionApp"}}));
}

struct StartCase {
  const char* name;
  // The defaults describe the first catalog game on a fully ready machine, with canStart expected
  // true.
  const char* id = "450390";
  bool exe = true;
  QStringList antiCheat{};
  bool flat = false;
  bool steam = true;
  bool steamRunning = true;
  bool steamVR = true;
  int dlls = 1;
  bool rosetta = true;
  bool windowsSteamRunning = true;
  QStringList elsewhere{};
  bool expected = true;
};
class CanStart : public ModelTest, public ::testing::WithParamInterface<StartCase> {};
TEST_P(CanStart, Rules) {
  const StartCase& c = GetParam();
  probes_->steam = c.steam;
  probes_->steamAnswer.value = c.steamRunning;
  probes_->rosettaAnswer.value = c.rosetta;
  probes_->windowsSteamAnswer.value = c.windowsSteamRunning;
  probes_->programs.value = c.elsewhere;
  if (c.steamVR) install("qzrt_steam", "250820", "SteamVR");
  gather(c.dlls);
  auto model = make();
  settle(*model);
  EXPECT_EQ(model->canStart(game(c.id, c.exe, c.antiCheat), c.flat), c.expected);
}
// Anti-cheat blocks any start. Only Alyx may lack a program. Flat needs a catalog title with a
// flat mode. Any stray line blocks a Steam for Mac game, even Windows Steam's own. 275850 needs no
// Steam for Mac and ignores steam.exe lines but not game lines. It still needs Windows Steam
// running, runtime DLLs and Rosetta, and it needs SteamVR only when not flat.
INSTANTIATE_TEST_SUITE_P(
    Games, CanStart,
    ::testing::Values(
        StartCase{.name = "SteamForMacReady"},
        StartCase{.name = "AntiCheat", .antiCheat = {"Easy Anti-Cheat"}, .expected = false},
        StartCase{.name = "AlyxWithoutProgram", .id = "546560", .exe = false},
        StartCase{.name = "OtherWithoutProgram", .exe = false, .expected = false},
        StartCase{.name = "FlatOutsideCatalog", .id = "900001", .flat = true, .expected = false},
        StartCase{.name = "FlatTitleNotFlat", .flat = true, .expected = false},
        StartCase{.name = "FlatTitle", .id = "359320", .flat = true},
        StartCase{.name = "SteamForMacNotRunning", .steamRunning = false, .expected = false},
        StartCase{.name = "NotReady", .steamVR = false, .expected = false},
        StartCase{
            .name = "StrayEvenWindowsSteam", .elsewhere = {kWindowsSteamLine}, .expected = false},
        StartCase{.name = "WindowsSteamWithoutSteamForMac",
                  .id = "275850",
                  .steam = false,
                  .steamRunning = false},
        StartCase{.name = "WindowsSteamIgnoresItsOwnLines",
                  .id = "275850",
                  .elsewhere = {kWindowsSteamLine}},
        StartCase{.name = "WindowsSteamStrayGame",
                  .id = "275850",
                  .elsewhere = {kGameLine},
                  .expected = false},
        StartCase{.name = "WindowsSteamNotRunning",
                  .id = "275850",
                  .windowsSteamRunning = false,
                  .expected = false},
        StartCase{
            .name = "WindowsSteamNoRuntimeFiles", .id = "275850", .dlls = 0, .expected = false},
        StartCase{
            .name = "WindowsSteamNoRosetta", .id = "275850", .rosetta = false, .expected = false},
        StartCase{.name = "WindowsSteamFlatNeedsNoSteamVR",
                  .id = "275850",
                  .flat = true,
                  .steamVR = false},
        StartCase{.name = "WindowsSteamVRNeedsSteamVR",
                  .id = "275850",
                  .steamVR = false,
                  .expected = false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- session start --------------------------------------------------------------------------

TEST_F(ModelTest, StartCreatesTheSessionFromTheGamesChoicesAndAFailureKeepsThePrevious) {
  FixtureRuntime runtime;
  // With dry run on, the session's dryRunText is read afterwards for the program path.
  ScopedEnv dryRun("KESTROVA_DRY_RUN", "1");
  seed("headset", "visionApp");
  seed("quality", "max");
  seed("wired", true);
  auto model = make();
  // The quor route on visionApp makes the session use visionQUOR and lowers max to standard, while
  // wired carries over.
  model->setRoute(Route::quor, "450390");
  model->setError("earlier");
  QSignalSpy playSpy(model.get(), &AppModel::playChanged);

  model->start(onDrive("450390"), /*flat=*/true);  // The Lab has no flat mode
  Play* lab = model->play();
  ASSERT_NE(lab, nullptr) << model->error().value_or("").toStdString();
  // A successful start clears the earlier error, emits playChanged once and leaves the page
  // unchanged.
  EXPECT_FALSE(model->error().has_value());
  EXPECT_EQ(playSpy.count(), 1);
  EXPECT_EQ(lab->appID(), "450390");
  EXPECT_EQ(lab->headset(), Headset::visionQUOR);
  EXPECT_EQ(lab->quality(), Quality::standard);
  EXPECT_TRUE(lab->wired());
  EXPECT_FALSE(lab->flat());
  EXPECT_EQ(model->page(), AppModel::Page::setup);
  // The session must finish before its dry-run text is read.
  ASSERT_TRUE(processEventsUntil([&] { return !lab->running(); }, 20000));
  EXPECT_TRUE(lab->dryRunText().contains("games/450390/game.exe"));

  model->start(onDrive("546560"), false);
  Play* alyx = model->play();
  ASSERT_NE(alyx, lab);
  EXPECT_EQ(alyx->headset(), Headset::visionApp);
  // Alyx has no route entry, so it keeps the stored headset and quality.
  EXPECT_EQ(alyx->quality(), Quality::max);
  ASSERT_TRUE(processEventsUntil([&] { return !alyx->running(); }, 20000));
  EXPECT_FALSE(alyx->dryRunText().contains("game.exe"));

  // A runtime without its scripts: the session cannot be made.
  TempDir empty;
  ScopedEnv repo("KESTROVA_REPO", QString::fromStdString(empty.path().string()));
  ScopedEnv realRun("KESTROVA_DRY_RUN", "0");
  model->start(game("450390"), false);
  // A failed start keeps the previous session and reports the missing script.
  EXPECT_EQ(model->play(), alyx);
  ASSERT_TRUE(model->error().has_value());
  EXPECT_TRUE(model->error()->startsWith("QZRuntime's launch script is missing: "));
}

TEST_F(ModelTest, ARunningSessionBlocksStartAndHidesRuntimePrograms) {
  // A runtime script that sleeps keeps the session running for the checks below.
  FixtureRuntime runtime("exec sleep 120");
  install("qzrt_steam", "250820", "SteamVR");
  gather(1);
  auto model = make();
  settle(*model);
  ASSERT_TRUE(model->canStart(game("450390"), false));

  model->start(onDrive("450390"), false);
  Play* session = model->play();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->running());
  EXPECT_FALSE(model->canStart(game("450390"), false));

  model->setError("shown");
  model->start(game("546560"), false);
  // Starting during a running session changes neither the session nor the shown error.
  EXPECT_EQ(model->play(), session);
  EXPECT_EQ(model->error(), "shown");

  probes_->programs.value = {kGameLine};
  const int asked = probes_->programs.asks;
  wait(model->refreshLight());
  EXPECT_TRUE(model->elsewhere().isEmpty());
  // While a session runs, the light pass skips the process search entirely.
  EXPECT_EQ(probes_->programs.asks, asked);

  // Let go of while running: the session is stopped, not left behind.
  QPointer<Play> let(session);
  model->clearPlay();
  EXPECT_EQ(model->play(), nullptr);
  ASSERT_TRUE(processEventsUntil(
      [&] {
        // Deferred deletes are sent by hand so the stopped session's deleteLater can be seen
        // through the QPointer.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return let.isNull();
      },
      20000));
  wait(model->refreshLight());
  // With no session, the next light pass searches again.
  EXPECT_EQ(model->elsewhere(), QStringList{kGameLine});
}

// The report texts read the model as it stands: its choices, its games, its gathered DLLs.
TEST_F(ModelTest, SystemReportAndLinksReadTheModelsChoicesAndLibrary) {
  install("qzrt_steam", "250820", "SteamVR");
  install("qzrt_steam", "450390", "The Lab", {"TheLab.exe"});
  gather(3);
  auto model = make();
  settle(*model);
  // Headset and quality also accept their text ids through the Qt property system.
  ASSERT_TRUE(model->setProperty("headset", "quest"));
  ASSERT_TRUE(model->setProperty("quality", "standard"));
  model->setWired(true);
  QString viaMeta;
  // systemReport must be callable through the meta-object system.
  ASSERT_TRUE(QMetaObject::invokeMethod(model.get(), "systemReport", Q_RETURN_ARG(QString, viaMeta)));
  const QStringList lines = viaMeta.split('\n');
  ASSERT_EQ(lines.size(), 4) << viaMeta.toStdString();
  // Wired shows as "(USB cable)" next to the headset and quality ids.
  EXPECT_EQ(lines[2], "Headset: quest (USB cable), quality standard");
  // Installed names are followed by the gathered DLL count.
  EXPECT_EQ(lines[3], "Installed: SteamVR, The Lab; runtime DLLs: 3");

  // A null argument gives an empty URL for both links.
  EXPECT_TRUE(model->runsReportURL(nullptr).isEmpty());
  EXPECT_TRUE(model->missingFunctionsURL(nullptr).isEmpty());
  const QString form = model->reportURL(QString("Kestrova-logs-20261214-0700.zip"))
                           .toString(QUrl::FullyEncoded);
  // The report link carries the form template and the log archive name in its encoded query.
  EXPECT_TRUE(form.contains("template=quor-headset.yml")) << form.toStdString();
  EXPECT_TRUE(form.contains("Kestrova-logs-20261214-0700.zip")) << form.toStdString();
}

}  // namespace
