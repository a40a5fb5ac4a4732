/*
 * Loads the QML window over the views and the model, with a theme map of colours and font sizes.
 * It turns the close button into a closeRequested signal. Before quitting it stops a running play,
 * or else cancels the steamcmd console. For a --snapshot run it walks every page and saves PNG
 * pictures, scrolling the widest visible scroll area between them.
 */
#include <QColor>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>

#include "app/core/title.h"
#include "app/services/console.h"
#include "app/views/views.h"

namespace kestrova {

namespace {

// Gives the main thread back to the event loop for `period`, so the window draws and the
// model's timers fire meanwhile.
void pause(std::chrono::milliseconds period) {
  // A nested loop on the main thread, so events keep being delivered while this call waits. The
  // single shot has the loop as its context, so it quits only this loop.
  QEventLoop loop;
  QTimer::singleShot(period, &loop, &QEventLoop::quit);
  loop.exec();
}

// Turns the window's close button into a request the application answers by its quitting rule.
class CloseFilter : public QObject {
 public:
  // The window is the filter's QObject parent, so the filter is deleted with the AppWindow.
  CloseFilter(AppWindow& window) : QObject(&window), window_(window) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    // Ignoring the event keeps the window open, and returning true stops its delivery. Whether to
    // close is left to whoever handles closeRequested.
    event->ignore();
    emit window_.closeRequested();
    return true;
  }

 private:
  AppWindow& window_;
};

// Depth-first; a hidden item hides its whole subtree, so scroll areas inside it are not collected.
void scrollAreas(QQuickItem* item, QList<QQuickItem*>& found) {
  if (!item || !item->isVisible()) return;
  if (item->inherits("QQuickFlickable")) {
    // A scroll area's own children are its content, not further pages.
    found << item;
    return;
  }
  for (QQuickItem* child : item->childItems()) scrollAreas(child, found);
}

}  // namespace

// The parent owns the returned map. Colours and point sizes share one map, keyed by name.
QQmlPropertyMap* viewTheme(QObject* parent) {
  auto* theme = new QQmlPropertyMap(parent);
  const std::pair<const char*, QVariant> values[] = {{"green", QColor("#2e9e49")},
                                                     {"orange", QColor("#e8890c")},
                                                     {"red", QColor("#d93025")},
                                                     {"blue", QColor("#1a73e8")},
                                                     {"purple", QColor("#8e44ad")},
                                                     {"accent", QColor("#0a7aff")},
                                                     {"primary", QColor("#1d1d1f")},
                                                     {"secondary", QColor("#6e6e73")},
                                                     {"tertiary", QColor("#a1a1a6")},
                                                     {"controlBackground", QColor("#ffffff")},
                                                     {"textBackground", QColor("#ffffff")},
                                                     {"body", 13},
                                                     {"callout", 12},
                                                     {"caption", 11},
                                                     {"caption2", 10},
                                                     {"headline", 13},
                                                     {"title3", 16},
                                                     {"title2", 19},
                                                     {"largeTitle", 26}};
  for (const auto& [key, value] : values) theme->insert(key, value);
  return theme;
}

// The context properties are set before load, so Main.qml's bindings find them when it is created.
// window_ stays null if loading fails or the first root object is not a QQuickWindow; then no
// close filter is installed, and root() and capture() give null and false.
AppWindow::AppWindow(Views& views, QObject* parent)
    : QObject(parent), views_(views), engine_(std::make_unique<QQmlApplicationEngine>()) {
  engine_->rootContext()->setContextProperty("app", &views_.model());
  engine_->rootContext()->setContextProperty("views", &views_);
  engine_->rootContext()->setContextProperty("theme", viewTheme(this));
  engine_->load(QUrl(QStringLiteral("qrc:/kestrova/views/Main.qml")));
  const auto roots = engine_->rootObjects();
  if (!roots.isEmpty()) window_ = qobject_cast<QQuickWindow*>(roots.first());
  if (window_) window_->installEventFilter(new CloseFilter(*this));
}

AppWindow::~AppWindow() = default;

QQuickItem* AppWindow::root() const {
  return window_ ? window_->contentItem() : nullptr;
}

// A running play takes precedence: it is stopped, then polled at most `checks` times, `period`
// apart. For example, 10 checks of 100 ms wait at most about one second. The QPointer ends the
// wait early if the session is deleted. The console is cancelled only when no play was running.
void AppWindow::prepareQuit(int checks, std::chrono::milliseconds period) {
  Play* play = views_.play();
  if (play && play->running()) {
    play->stop();
    QPointer<Play> session(play);
    for (int check = 0; check < checks && session && session->running(); ++check) pause(period);
    return;
  }
  Console* steamcmd = views_.console();
  if (steamcmd && steamcmd->running()) steamcmd->cancel();
}

// Compares by width alone; on a tie the first found, in depth-first order, is kept.
QQuickItem* AppWindow::widestScrollArea() const {
  QList<QQuickItem*> found;
  scrollAreas(root(), found);
  QQuickItem* widest = nullptr;
  for (QQuickItem* item : found) {
    if (!widest || item->width() > widest->width()) widest = item;
  }
  return widest;
}

// False when there is no window, it is hidden, the grab gives a null image or the PNG cannot be
// written.
bool AppWindow::capture(const QString& path) const {
  if (!window_ || !window_->isVisible()) return false;
  const QImage image = window_->grabWindow();
  if (image.isNull()) return false;
  return image.save(path, "PNG");
}

// Returns false only when --snapshot or its folder argument is absent; otherwise true, whether or
// not any picture was written. Order: settle, start the optional get-and-play, then each page with
// its own wait.
bool runSnapshotsIfAsked(const QStringList& arguments, Views& views, AppWindow& window,
                         const std::function<void(std::chrono::milliseconds)>& sleep,
                         SnapshotTiming timing) {
  const qsizetype flag = arguments.indexOf("--snapshot");
  if (flag < 0 || flag + 1 >= arguments.size()) return false;
  const QString folder = arguments.at(flag + 1);
  // A folder that cannot be made leaves the pictures unwritten; the pages are shown anyway.
  QDir().mkpath(folder);
  sleep(timing.settle);

  const qsizetype get = arguments.indexOf("--snapshot-get");
  if (get >= 0 && get + 1 < arguments.size()) {
    // An id after --snapshot-get that names no title is ignored, and the pages are shown without a
    // flow.
    if (const auto title = Title::named(arguments.at(get + 1))) {
      views.model().getAndPlay(*title, arguments.contains("--flat"));
    }
  }

  for (const QString& page : Views::pages()) {
    views.setPage(page);
    sleep(timing.page);
    if (!window.window() || !window.window()->isVisible()) continue;
    QQuickItem* area = window.widestScrollArea();
    // If the first picture of a page fails, the page is not scrolled.
    if (!window.capture(QDir(folder).filePath(page + ".png"))) continue;
    // At most six pictures a page; what lies below the sixth is left out.
    for (int n = 2; area && n <= 6; ++n) {
      const double top = area->property("contentY").toDouble();
      const double height = area->height();
      const double document = area->property("contentHeight").toDouble();
      // Stops once the bottom is within 1 px. Each step moves 90% of a view, so pictures overlap
      // by 10%. With height 500 and contentHeight 1800, contentY goes 0, 450, 900, then 1300
      // (capped at 1800 - 500), and the page gets four pictures.
      if (top + height >= document - 1) break;
      area->setProperty("contentY", std::min(document - height, top + 0.9 * height));
      sleep(timing.scroll);
      window.capture(QDir(folder).filePath(page + "-" + QString::number(n) + ".png"));
    }
  }
  return true;
}

}  // namespace kestrova
