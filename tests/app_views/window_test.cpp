// The window as the user meets it: the real QML pages over a model whose machine is faked.

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>

#include "app/services/console.h"
#include "tests/app_views/window_fixture.h"

namespace kestrova {
namespace {

using testing::processEventsUntil;

// SetUp opens the window, so each test starts on a fresh model whose first refresh (the Rosetta
// probe) has finished.
class Window : public testing::WindowTest {
 protected:
  void SetUp() override { open(); }
};

// The cast from index to AppModel::Page assumes the enum runs setup, play, headset, help in this
// order. Each page must become visible and its sidebar row highlighted. The click then checks the
// other direction, from the sidebar back to the model.
TEST_F(Window, ShowsThePageTheModelNamesAndTheSidebarChoosesIt) {
  const QStringList pages{"setup", "play", "headset", "help"};
  for (int i = 0; i < pages.size(); ++i) {
    model_->setPage(static_cast<AppModel::Page>(i));
    EXPECT_NE(shown(pages[i] + "View"), nullptr) << pages[i].toStdString();
    EXPECT_TRUE(flag("row-" + pages[i], "highlighted"));
  }
  click(find("row-play"));
  EXPECT_EQ(model_->page(), AppModel::Page::play);
  EXPECT_NE(shown("playView"), nullptr);
}

// ASSERT_LT makes sure a check is still open; otherwise the badge would be empty and hidden and
// the test would prove nothing. Each badge is searched inside its own row, and only visible ones
// are collected. A single expected entry therefore proves the other three rows hide theirs, and
// "%1/5" pins the count of checks to five.
TEST_F(Window, OnlyGetStartedCarriesTheBadgeOfOpenChecks) {
  const SetupSteps steps = model_->setupSteps();
  ASSERT_LT(steps.done, steps.of);
  QStringList shownBadges;
  for (const QString page : {"setup", "play", "headset", "help"}) {
    QQuickItem* badge = search(find("row-" + page), "badge");
    ASSERT_NE(badge, nullptr);
    if (badge->isVisible()) shownBadges << page + " " + badge->property("text").toString();
  }
  EXPECT_EQ(shownBadges, QStringList{QString("setup %1/5").arg(steps.done)});
}

// The two errors are set back to back and only the later text appears. After OK, the test first
// waits for the model's error to clear and then for the popup to close.
TEST_F(Window, TheAlertShowsTheLatestErrorAndOKClearsIt) {
  EXPECT_FALSE(opened("alert"));
  model_->setError(QString("first"));
  model_->setError(QString("second"));
  ASSERT_TRUE(processEventsUntil([&] { return opened("alert"); }));
  EXPECT_EQ(text("alertText"), "second");
  click(find("alertOK"));
  ASSERT_TRUE(processEventsUntil([&] { return !model_->error().has_value(); }));
  EXPECT_TRUE(processEventsUntil([&] { return !opened("alert"); }));
}

// Without a job the bar must be hidden and also zero tall, so it leaves no gap. With a fraction of
// 0.5 the detail is the jobDetail text. The row keeps 20 px from both edges of the bar. A job with
// no detail and no progress hides the detail line, matching jobDetail's empty result.
TEST_F(Window, TheJobBarTakesNoSpaceWithoutAJob) {
  QQuickItem* bar = find("jobBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(bar->height(), 0);

  model_->setJob(Job{"Gathering the Windows runtime files…", "vcredist_x64.exe", 0.5});
  ASSERT_NE(shown("jobBar"), nullptr);
  EXPECT_EQ(text("jobTitle"), "Gathering the Windows runtime files…");
  EXPECT_EQ(text("jobDetail"), "vcredist_x64.exe · 50 %");
  QQuickItem* row = find("jobRow");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->x(), 20);
  EXPECT_EQ(bar->width() - row->x() - row->width(), 20);

  model_->setJob(Job{"Installing Rosetta 2…", "", std::nullopt});
  EXPECT_TRUE(processEventsUntil([&] { return !flag("jobDetail", "visible"); }));
}

// FakeProbes reports Steam as not running by default, so the sidebar says so and shows no game
// title.
TEST_F(Window, SidebarSaysWhetherSteamRuns) {
  EXPECT_EQ(text("steamState"), "Steam is not running");
  EXPECT_FALSE(flag("gameTitle", "visible"));
}

// The wired choice is set on a Quest and then survives a detour through visionApp, which hides the
// cable toggle and shows its own card. The model stays wired, and on returning the toggle is
// checked again with the Wi-Fi note hidden.
TEST_F(Window, HeadsetTilesChooseAndTheCableChoiceOutlivesOtherHeadsets) {
  model_->setHeadset(Headset::quest);
  model_->setWired(true);
  model_->setPage(AppModel::Page::headset);
  ASSERT_NE(shown("cableToggle"), nullptr);

  click(find("tile-visionApp"));
  EXPECT_EQ(model_->headset(), Headset::visionApp);
  EXPECT_TRUE(processEventsUntil([&] { return !flag("cableToggle", "visible"); }));
  EXPECT_NE(shown("visionAppCard"), nullptr);
  EXPECT_TRUE(model_->wired());

  click(find("tile-quest"));
  ASSERT_NE(shown("cableToggle"), nullptr);
  EXPECT_TRUE(flag("cableToggle", "checked"));
  EXPECT_FALSE(flag("wifiNote", "visible"));
}

// The choice points at a folder under the private home. 546560 comes pre-ticked and 620 does not,
// as in importPreselection. Unticking the only ticked app disables Copy. Cancel clears the model's
// importChoice, and the sheet closes after that.
TEST_F(Window, ImportSheetTicksCatalogGamesAndCancelDropsTheChoice) {
  model_->setImportChoice(ImportChoice{
      testing::viewsHome() + "/library",
      {{"546560", "Half-Life: Alyx", {}, {}, 70LL << 30}, {"620", "", {}, {}, 1LL << 30}}});
  ASSERT_TRUE(processEventsUntil([&] { return opened("importSheet"); }));
  ASSERT_NE(shown("import-546560"), nullptr);
  EXPECT_TRUE(flag("import-546560", "checked"));
  EXPECT_FALSE(flag("import-620", "checked"));
  EXPECT_TRUE(flag("importCopy", "enabled"));

  click(find("import-546560"));
  EXPECT_TRUE(processEventsUntil([&] { return !flag("importCopy", "enabled"); }));

  click(find("importCancel"));
  EXPECT_TRUE(processEventsUntil([&] { return !model_->importChoice().has_value(); }));
  EXPECT_TRUE(processEventsUntil([&] { return !opened("importSheet"); }));
}

// The picker is driven by invoking its activated signal with an index, not by a click. Picking a
// language writes both "language" and "AppleLanguages". Index 0 removes both keys rather than
// storing an empty value, and the restart note follows that state.
TEST_F(Window, ChangingTheLanguageIsStoredAndAsksForARestart) {
  model_->setPage(AppModel::Page::help);
  QQuickItem* picker = shown("languagePicker");
  ASSERT_NE(picker, nullptr);
  EXPECT_FALSE(flag("restartNote", "visible"));

  // Entry 2 is Japanese, after "Automatic" and English.
  QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 2));
  EXPECT_EQ(UserDefaults::store()->value("language").toString(), "ja");
  EXPECT_EQ(UserDefaults::store()->value("AppleLanguages").toStringList(), QStringList{"ja"});
  EXPECT_TRUE(processEventsUntil([&] { return flag("restartNote", "visible"); }));
  EXPECT_TRUE(flag("restart", "enabled"));

  QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 0));
  EXPECT_FALSE(UserDefaults::store()->contains("language"));
  EXPECT_FALSE(UserDefaults::store()->contains("AppleLanguages"));
  EXPECT_TRUE(processEventsUntil([&] { return !flag("restartNote", "visible"); }));
}

// The console runs /bin/sleep 30 with a minimal PATH, so the process outlives the test's checks.
// The showConsole button sets the model flag, opens the sheet and hides itself while the sheet
// shows a stop button. prepareQuit must end the process within the 10 s allowed.
TEST_F(Window, RunningSteamcmdOffersItsSheetAndQuittingCancelsIt) {
  Console* steamcmd = views_->console();
  ASSERT_NE(steamcmd, nullptr);
  steamcmd->start({"/bin/sleep", "30"}, Environment{{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(steamcmd->running());
  model_->setJob(Job{"Downloading Half-Life: Alyx…", "", std::nullopt});

  click(shown("showConsole"));
  EXPECT_TRUE(model_->showConsole());
  ASSERT_TRUE(processEventsUntil([&] { return opened("consoleSheet"); }));
  EXPECT_FALSE(flag("showConsole", "visible"));
  EXPECT_NE(shown("stopDownload"), nullptr);

  // Closing the sheet leaves steamcmd running.
  click(find("consoleClose"));
  EXPECT_TRUE(processEventsUntil([&] { return !model_->showConsole(); }));
  EXPECT_TRUE(steamcmd->running());

  window_->prepareQuit();
  EXPECT_TRUE(processEventsUntil([&] { return !steamcmd->running(); }, 10000));
}

// Console::take feeds text as if the process had printed it. A trailing "password: " prompt shows
// the box with echoMode 2 (masked). A later "Steam Guard code: " switches it to echoMode 0 (plain)
// with the placeholder "ABC12". find runs inside the wait, so the item is looked up again on each
// round.
TEST_F(Window, TheConsoleTakesThePasswordHiddenAndTheCodeInTheOpen) {
  model_->setShowConsole(true);
  ASSERT_TRUE(processEventsUntil([&] { return opened("consoleSheet"); }));
  EXPECT_FALSE(flag("promptBox", "visible"));

  views_->console()->take("Logging in user 'gordon' to Steam Public...\npassword: ");
  ASSERT_NE(shown("promptBox"), nullptr);
  QQuickItem* answer = find("answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->property("echoMode").toInt(), 2);  // TextInput.Password
  EXPECT_EQ(answer->property("placeholderText").toString(), "Steam password");

  views_->console()->take("\nSteam Guard code: ");
  EXPECT_TRUE(
      processEventsUntil([&] { return find("answer")->property("echoMode").toInt() == 0; }));
  EXPECT_EQ(find("answer")->property("placeholderText").toString(), "ABC12");
}

// The value an item gives assistive technology under `property` of its Accessible attachment.
QVariant accessible(QQuickItem* item, const char* property) {
  // The Accessible attachment is found among the item's QObject children by its class name. An
  // item without one yields an invalid QVariant.
  for (QObject* child : item->children()) {
    if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0) {
      return child->property(property);
    }
  }
  return {};
}

// The name is checked on the attachment. The walk then gathers the text of every visible item in
// the card; items without text add empty strings. The name must not be among those texts.
TEST_F(Window, TheWayPickerIsNamedForAssistiveTechnologyOnly) {
  model_->setPage(AppModel::Page::play);
  ASSERT_NE(shown("title-546560"), nullptr);
  QQuickItem* picker = findIn("title-546560", "routePicker");
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(accessible(picker, "name").toString(), "Way to the headset");
  // Not a label on screen: no text of the card reads so.
  QStringList texts;
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
    if (item->isVisible()) texts << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) collect(child);
  };
  collect(find("title-546560"));
  EXPECT_FALSE(texts.contains("Way to the headset"));
}

// probes_->steam is set before open(), because the probes are read once the model is made.
class SteamMissing : public testing::WindowTest {
 protected:
  void SetUp() override {
    probes_->steam = false;
    open();
  }
};

// The button goes through the openURL hook, which the fixture records instead of opening anything.
// With no Steam installed, the open-Steam button stays hidden.
TEST_F(SteamMissing, GetSteamOpensTheStorePage) {
  click(shown("getSteam"));
  EXPECT_EQ(opened_, QStringList{"https://store.steampowered.com/about/"});
  EXPECT_FALSE(flag("openSteam", "visible"));
}

// In the fixture's starting state, the download button is the highlighted one.
TEST_F(Window, DownloadIsTheProminentActionOfItsCard) {
  EXPECT_TRUE(flag("download", "highlighted"));
}

// The flow card over a model stand-in: only a flow the real model cannot make (steamcmd ids
// the catalog does not know) shows the note with no names in it.
TEST(FlowCard, NotesSteamcmdWheneverItDownloadsSomething) {
  // This test builds its own engine with "views", "app" and "theme" in the root context and loads
  // FlowCard.qml from resources. "app" is a property map, so a test can write any flow into it.
  testing::viewsApp();
  AppModel model(std::make_shared<testing::FakeProbes>(), std::make_unique<testing::NoTimer>());
  Views views(model);
  QQmlEngine engine;
  QQmlPropertyMap app;
  engine.rootContext()->setContextProperty("views", &views);
  engine.rootContext()->setContextProperty("app", &app);
  engine.rootContext()->setContextProperty("theme", viewTheme(&engine));
  app.insert("account", "");
  app.insert("windowsSteamRunning", false);
  const QVariantMap title{{"name", "A title"}};
  // flow builds the map the card binds to: stage "confirm", a size of 1 << 30 bytes (1 GiB), and
  // free and fraction left null.
  auto flow = [&](const QStringList& steamcmd) {
    return QVariantMap{{"title", title},         {"stage", "confirm"}, {"steamcmd", steamcmd},
                       {"windowsSteam", false},  {"bytes", 1 << 30},   {"free", QVariant()},
                       {"fraction", QVariant()}, {"reason", QString()}};
  };
  // With steamcmd ids and an empty account, the note and the account field show and confirm is
  // off, as in confirmEnabled. An unknown free space is printed as "?".
  app.insert("flow", flow({"900001", "900002"}));

  QQmlComponent component(&engine, QUrl("qrc:/kestrova/views/FlowCard.qml"));
  std::unique_ptr<QObject> card(component.create());
  ASSERT_NE(card, nullptr) << component.errorString().toStdString();
  auto item = [&](const char* name) { return card->findChild<QQuickItem*>(name); };
  ASSERT_NE(item("steamcmdNote"), nullptr);
  EXPECT_TRUE(item("steamcmdNote")->isVisible());
  EXPECT_TRUE(item("flowAccount")->isVisible());
  EXPECT_FALSE(item("confirmFlow")->isEnabled());
  EXPECT_TRUE(item("sizeLine")->property("text").toString().endsWith("; ? free on that disk."));

  // Replacing "flow" in the map updates the card's bindings. With no ids the note hides and
  // confirm is enabled despite the empty account.
  app.insert("flow", flow({}));
  EXPECT_FALSE(item("steamcmdNote")->isVisible());
  EXPECT_TRUE(item("confirmFlow")->isEnabled());
}

}  // namespace
}  // namespace kestrova
