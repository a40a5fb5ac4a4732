// The window as the user meets it: the real QML pages over a model whose machine is faked.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtConcurrent>

#include <memory>

#include "app/services/console.h"
#include "app/views/views.h"
#include "tests/app_views/views_env.h"

namespace kestrova {
namespace {

using testing::processEventsUntil;

// A machine with Steam installed but not running and everything else missing; answers at once.
class FakeProbes : public SystemProbes {
 public:
  bool appleSilicon() const override { return true; }
  QFuture<bool> rosetta() const override { return QtFuture::makeReadyFuture(false); }
  std::optional<qint64> freeSpace(const QString&) const override { return 200LL << 30; }
  bool steamInstalled() const override { return true; }
  QFuture<bool> steamRunning() const override { return QtFuture::makeReadyFuture(false); }
  void openSteam() const override {}
  bool windowsSteamInstalled() const override { return false; }
  QFuture<bool> windowsSteamRunning() const override { return QtFuture::makeReadyFuture(false); }
  QFuture<QStringList> pgrep(const QString&) const override {
    return QtFuture::makeReadyFuture(QStringList());
  }
};

class NoTimer : public RefreshTimer {
 public:
  void start(std::chrono::milliseconds, std::function<void()>) override {}
};

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::viewsApp();
    model_ =
        std::make_unique<AppModel>(std::make_shared<FakeProbes>(), std::make_unique<NoTimer>());
    views_ = std::make_unique<Views>(*model_);
    views_->openURL = [this](const QString& url) { opened_ << url; };
    window_ = std::make_unique<AppWindow>(*views_);
    ASSERT_NE(window_->window(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_->window()));
    // The first refresh has answered once Rosetta's probe is known.
    ASSERT_TRUE(processEventsUntil([&] { return model_->rosetta().has_value(); }));
  }

  // An item of the window by its object name; list delegates and popups included, which are
  // reached through the visual tree only.
  static QQuickItem* search(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = search(child, name)) return found;
    }
    return nullptr;
  }
  QQuickItem* find(const QString& name) {
    processEventsUntil([] { return true; }, 0);
    QQuickItem* found = search(window_->window()->contentItem(), name);
    if (!found) ADD_FAILURE() << "no item " << name.toStdString();
    return found;
  }
  QString text(const QString& name) {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QString();
  }
  bool flag(const QString& name, const char* property) {
    QQuickItem* item = find(name);
    return item && item->property(property).toBool();
  }
  QQuickItem* shown(const QString& name) {
    QQuickItem* item = nullptr;
    processEventsUntil(
        [&] {
          item = search(window_->window()->contentItem(), name);
          return item && item->isVisible();
        },
        3000);
    return item && item->isVisible() ? item : nullptr;
  }
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_->window(), Qt::LeftButton, {}, centre.toPoint());
  }
  QObject* popup(const QString& name) { return window_->window()->findChild<QObject*>(name); }
  bool opened(const QString& name) {
    QObject* p = popup(name);
    return p && p->property("opened").toBool();
  }

  std::unique_ptr<AppModel> model_;
  std::unique_ptr<Views> views_;
  std::unique_ptr<AppWindow> window_;
  QStringList opened_;
};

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

TEST_F(Window, TheJobBarTakesNoSpaceWithoutAJob) {
  QQuickItem* bar = find("jobBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(bar->height(), 0);

  model_->setJob(Job{"Gathering the Windows runtime files…", "vcredist_x64.exe", 0.5});
  ASSERT_NE(shown("jobBar"), nullptr);
  EXPECT_EQ(text("jobTitle"), "Gathering the Windows runtime files…");
  EXPECT_EQ(text("jobDetail"), "vcredist_x64.exe · 50 %");

  model_->setJob(Job{"Installing Rosetta 2…", "", std::nullopt});
  EXPECT_TRUE(processEventsUntil([&] { return !flag("jobDetail", "visible"); }));
}

TEST_F(Window, SidebarSaysWhetherSteamRuns) {
  EXPECT_EQ(text("steamState"), "Steam is not running");
  EXPECT_FALSE(flag("gameTitle", "visible"));
}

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

}  // namespace
}  // namespace kestrova
