#pragma once

// The window as the user meets it: the real QML pages over a model whose machine is faked, and
// the means to find, read and click what the window shows.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtConcurrent>

#include <memory>

#include "app/views/views.h"
#include "tests/app_core/pool_work.h"
#include "tests/app_views/views_env.h"

namespace kestrova::testing {

// A machine whose probes answer at once with what the test set before the window opened.
class FakeProbes : public SystemProbes {
 public:
  bool rosettaInstalled = false;
  bool steam = true;
  bool steamRuns = false;
  bool windowsSteam = false;

  bool appleSilicon() const override { return true; }
  QFuture<bool> rosetta() const override { return QtFuture::makeReadyFuture(rosettaInstalled); }
  std::optional<qint64> freeSpace(const QString&) const override { return 200LL << 30; }
  bool steamInstalled() const override { return steam; }
  QFuture<bool> steamRunning() const override { return QtFuture::makeReadyFuture(steamRuns); }
  void openSteam() const override {}
  bool windowsSteamInstalled() const override { return windowsSteam; }
  QFuture<bool> windowsSteamRunning() const override { return QtFuture::makeReadyFuture(false); }
  QFuture<QStringList> pgrep(const QString&) const override {
    return QtFuture::makeReadyFuture(QStringList());
  }
};

class NoTimer : public RefreshTimer {
 public:
  void start(std::chrono::milliseconds, std::function<void()>) override {}
};

class WindowTest : public ::testing::Test {
 protected:
  // Opens the window over a new model and waits for the model's first refresh.
  void open() {
    viewsApp();
    model_ = makeModel(probes_, std::make_unique<NoTimer>());
    views_ = std::make_unique<Views>(*model_);
    views_->openURL = [this](const QString& url) { opened_ << url; };
    window_ = std::make_unique<AppWindow>(*views_);
    ASSERT_NE(window_->window(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_->window()));
    ASSERT_TRUE(processEventsUntil([&] { return model_->rosetta().has_value(); }));
  }

  // An item by its object name below `item`; list delegates and popups included, which are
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
  // The item `name` inside the item `outer`.
  QQuickItem* findIn(const QString& outer, const QString& name) {
    QQuickItem* found = search(find(outer), name);
    if (!found) ADD_FAILURE() << "no item " << name.toStdString() << " in " << outer.toStdString();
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

  std::shared_ptr<FakeProbes> probes_ = std::make_shared<FakeProbes>();
  ModelPtr model_;
  std::unique_ptr<Views> views_;
  std::unique_ptr<AppWindow> window_;
  QStringList opened_;
};

}  // namespace kestrova::testing
