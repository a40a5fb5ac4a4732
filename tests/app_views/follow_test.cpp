// The window follows the model on its own: a session that ends gives the controls it held back
// at once, and the Play page's cards lie and appear as the page is scrolled.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/core/language.h"
#include "tests/app_views/window_fixture.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::processEventsUntil;

void write(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
}

// A machine set up to play: Steam for Mac running, SteamVR and Half-Life: Alyx in the games
// library, one runtime file gathered, and a runtime whose scripts run until they are stopped.
class Library : public testing::WindowTest {
 protected:
  void SetUp() override {
    drive_ = QString::fromStdString(dir_.path().string()) + "/drive";
    runtime_ = QString::fromStdString(dir_.path().string()) + "/runtime";
    Paths::setDrive(drive_);
    for (const char* script : {"launch_qzrt_game.sh", "launch_qzrt_alyx.sh"}) {
      write(runtime_ + "/scripts/" + script, "exec sleep 120\n");
    }
    ::setenv("KESTROVA_REPO", runtime_.toLocal8Bit().constData(), 1);
    write(drive_ + "/qzrt_redist/manifest.json", R"({"dlls": {"msvcp140.dll": {}}})");
    install(Title::steamVR, "SteamVR");
    install("546560", "Half-Life: Alyx");
    probes_->rosettaInstalled = true;
    probes_->steamRuns = true;
  }
  void TearDown() override {
    // The session goes with the window; its script is ended and waited for.
    if (window_) window_->prepareQuit(40, 250ms);
    ::unsetenv("KESTROVA_REPO");
    UserDefaults::store()->remove("drive");
    UserDefaults::store()->remove("language");
  }

  // An app in the games library, its folder made.
  void install(const QString& id, const QString& name) {
    const QString library = drive_ + "/qzrt_steam/steamapps";
    write(library + "/appmanifest_" + id + ".acf",
          QStringLiteral("\"AppState\"\n{\n\t\"appid\"\t\t\"%1\"\n\t\"name\"\t\t\"%2\"\n"
                         "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"dir%1\"\n"
                         "\t\"SizeOnDisk\"\t\t\"1000\"\n}\n")
              .arg(id, name)
              .toUtf8());
    QDir().mkpath(library + "/common/dir" + id);
  }

  // Opens the window and waits until Half-Life: Alyx can be played.
  void openReady() {
    open();
    ASSERT_TRUE(processEventsUntil([&] { return model_->startable().contains("546560"); }, 20000));
  }

  testing::TempDir dir_;
  QString drive_;
  QString runtime_;
};

struct HeldControls {
  const char* name;
  friend void PrintTo(const HeldControls& c, std::ostream* os) { *os << c.name; }
  AppModel::Page page;
  // Each control as "<object>" or "<card>/<object>" for one inside a card.
  QStringList controls;
};

class SessionEnd : public Library, public ::testing::WithParamInterface<HeldControls> {};

TEST_P(SessionEnd, GivesBackTheControlsOfThePageShown) {
  probes_->windowsSteam = true;
  openReady();
  // A language chosen after the start offers "Restart".
  Language::chosenAtStart();
  UserDefaults::store()->setValue("language", "de");
  model_->setPage(GetParam().page);
  auto control = [&](const QString& path) {
    return path.contains('/') ? findIn(path.section('/', 0, 0), path.section('/', 1)) : find(path);
  };
  auto usable = [&](const QString& path) {
    QQuickItem* item = control(path);
    return item && item->isEnabled();
  };
  for (const QString& path : GetParam().controls) {
    ASSERT_TRUE(processEventsUntil([&] { return usable(path); })) << path.toStdString();
  }

  model_->startID("546560", false);
  ASSERT_NE(model_->play(), nullptr);
  for (const QString& path : GetParam().controls) {
    EXPECT_TRUE(processEventsUntil([&] { return !usable(path); })) << path.toStdString();
  }

  // Ended the way a game that quits ends: the script is gone, nobody touched the window.
  QQuickItem* page = find(QString(views_->pages().at(int(GetParam().page))) + "View");
  model_->play()->stop();
  ASSERT_TRUE(processEventsUntil([&] { return !model_->play()->running(); }, 30000));
  for (const QString& path : GetParam().controls) {
    EXPECT_TRUE(processEventsUntil([&] { return usable(path); })) << path.toStdString();
  }
  EXPECT_EQ(find(QString(views_->pages().at(int(GetParam().page))) + "View"), page)
      << "the page was built anew";
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SessionEnd,
    ::testing::Values(HeldControls{"Play",
                                   AppModel::Page::play,
                                   {"game-546560/play", "game-546560/routePicker",
                                    "title-450390/startControls", "title-450390/routePicker",
                                    "openWindowsSteam"}},
                      HeldControls{"GetStarted", AppModel::Page::setup, {"changeDrive"}},
                      HeldControls{"Help", AppModel::Page::help, {"restart"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Library, StartControlsSitAtTheCardsBottomEdge) {
  // No catalog entry and no program: a card with little in it, held to its least height.
  install("900001", "Tiny");
  openReady();
  model_->setPage(AppModel::Page::play);
  ASSERT_NE(shown("game-900001"), nullptr);
  const std::pair<const char*, const char*> cards[] = {
      {"game-900001", "startRow"}, {"game-546560", "startRow"}, {"title-450390", "startControls"}};
  for (const auto& [card, controls] : cards) {
    QQuickItem* tile = find(card);
    QQuickItem* start = findIn(card, controls);
    ASSERT_TRUE(tile && start) << card;
    // Where the bottom of the start controls lies inside the card, once laid out.
    auto gap = [&] {
      return tile->height() - start->mapToItem(tile, QPointF(0, start->height())).y();
    };
    EXPECT_TRUE(processEventsUntil([&] { return std::abs(gap() - 16) < 0.5; }, 3000))
        << card << ": " << gap() << " points below the start controls";
    EXPECT_GE(tile->height(), 150) << card;
  }
}

TEST_F(Library, CardsAreMadeAsTheyScrollIntoView) {
  for (int i = 1; i <= 60; ++i)
    install(QString::number(900000 + i), QString("Game %1").arg(i, 2, 10, QChar('0')));
  openReady();
  ASSERT_TRUE(processEventsUntil([&] { return model_->games().size() == 61; }, 20000));
  model_->setPage(AppModel::Page::play);
  ASSERT_NE(shown("game-900001"), nullptr);
  auto made = [&] {
    int count = 0;
    for (int i = 1; i <= 60; ++i) {
      if (search(window_->window()->contentItem(), "game-" + QString::number(900000 + i))) ++count;
    }
    return count;
  };
  EXPECT_LT(made(), 60);
  EXPECT_EQ(search(window_->window()->contentItem(), "game-900060"), nullptr);

  QQuickItem* page = window_->widestScrollArea();
  ASSERT_NE(page, nullptr);
  page->setProperty("contentY", page->property("contentHeight").toDouble() - page->height());
  EXPECT_TRUE(processEventsUntil(
      [&] { return search(window_->window()->contentItem(), "game-900060") != nullptr; }));
}

}  // namespace
}  // namespace kestrova
