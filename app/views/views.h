#pragma once

// The application's window: the QML pages, cards and sheets (resources under qrc:/kestrova/views)
// over the one `AppModel`. The pages bind to the model's own properties; `Views` adds the text
// picker, the few decisions the pages make (which badge, which chip, which step is done), written
// as plain functions in `ViewRules` so they are checked without a window, and the actions that
// leave the application (links, the pasteboard). Main thread only.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/model.h"

class QQmlApplicationEngine;
class QQmlPropertyMap;
class QQuickWindow;
class QQuickItem;

namespace kestrova {
class Console;
}

namespace kestrova {

namespace ViewRules {

// "3/5" while checks are open; empty (no badge) once all are done.
QString setupBadge(int done, int of);
// A fraction as a whole percentage: "42 %".
QString percent(double fraction);
// The job bar's second line: the detail and the percentage joined by " · ", empty parts left out.
QString jobDetail(const QString& detail, std::optional<double> progress);

// The Get started page's download button: a job runs, no account, or nothing ticked is missing.
bool downloadEnabled(bool jobRunning, const QString& account, const QSet<QString>& wanted,
                     const std::function<bool(const QString&)>& installed);
// Spaces and tabs off both ends (not other white space).
QString trimmed(const QString& text);

// The import sheet's first ticks: catalog titles Windows Steam does not install, not yet here.
QStringList importPreselection(const QList<SteamApp>& apps,
                               const std::function<bool(const QString&)>& installed);

// The status chip of a game card: its text and colour name.
struct Chip {
  QString text;
  QString color;  // "red", "green", "purple", "secondary", "blue"
  bool operator==(const Chip&) const = default;
};
Chip gameChip(const Game& game);
QString gameDescription(const Game& game);

// Catalog titles the Play page offers to get: not SteamVR, not installed.
QList<Title> missingTitles(const std::function<bool(const QString&)>& installed);

// The Play page's readiness banner: "setup", "steam" or empty.
QString readinessBanner(bool ready, bool steamRunning);

// One step of the session card.
struct Step {
  QString text;
  bool done = false;
  bool active = false;
  bool operator==(const Step&) const = default;
};
struct SessionState {
  bool flat = false;
  Play::Phase phase = Play::Phase::starting;
  bool headsetConnected = false;
  bool usesLauncher = false;
  bool gameStarted = false;
};
// The steps after the "On this Mac" label (flat) or the SteamVR and headset steps.
QList<Step> sessionSteps(const SessionState& state);
// The shader note shows until the game is seen running.
bool shaderNote(const SessionState& state);

// The flow card's "Download and play": an account is needed only when steamcmd downloads.
bool confirmEnabled(const QStringList& steamcmd, const QString& account);

}  // namespace ViewRules

// What the QML pages call besides the model. The pages bind to the model itself (the context
// property "app", the one `AppModel`, and its session and console): every value they show is a
// model property read in the binding, so the binding follows that property's own notification.
// Anything derived from model values is a pure function here that takes those values as
// arguments; the binding that passes them re-evaluates whenever one of them changes. Actions
// forward to the model. Main thread only.
class Views : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList pages READ pages CONSTANT)
  Q_PROPERTY(QVariantList headsets READ headsets CONSTANT)
  Q_PROPERTY(QVariantList routes READ routes CONSTANT)
  Q_PROPERTY(QVariantList languages READ languages CONSTANT)
  Q_PROPERTY(QString languageAtStart READ languageAtStart CONSTANT)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString buildLine READ buildLine CONSTANT)
  Q_PROPERTY(QVariantMap reportAlert READ reportAlert CONSTANT)
  Q_PROPERTY(QString steamStoreURL READ steamStoreURL CONSTANT)
  Q_PROPERTY(QString questStoreURL READ questStoreURL CONSTANT)
  Q_PROPERTY(QString visionAppURL READ visionAppURL CONSTANT)
  Q_PROPERTY(QString visionQUORURL READ visionQUORURL CONSTANT)

 public:
  explicit Views(AppModel& model, QObject* parent = nullptr);

  AppModel& model() { return model_; }
  Play* play() const { return model_.play(); }
  Console* console() const;

  // The pages in sidebar order; an index is the model's `page`.
  static QStringList pages();
  // Shows a page by its id; an unknown id changes nothing.
  void setPage(const QString& page);
  static QVariantList headsets();
  static QVariantList routes();
  static QVariantList languages();
  static QString languageAtStart();
  static QString version();
  static QString buildLine();
  // The question before a problem report: message, informative and the three buttons.
  static QVariantMap reportAlert();
  static QString steamStoreURL();
  static QString questStoreURL();
  static QString visionAppURL();
  static QString visionQUORURL();

  // Texts.
  Q_INVOKABLE static QString t(const QString& english, const QString& japanese);
  Q_INVOKABLE static QString tf(const QString& english, const QString& japanese,
                                const QStringList& args);
  Q_INVOKABLE static QString gigabytes(double bytes);
  Q_INVOKABLE static QString percent(double fraction) { return ViewRules::percent(fraction); }
  Q_INVOKABLE static QString whole(double value);
  Q_INVOKABLE static QString pageName(const QString& page);
  Q_INVOKABLE static QString pageIcon(const QString& page);
  Q_INVOKABLE static QString headsetName(const QString& id);
  Q_INVOKABLE static QString phaseName(int phase);

  // Derived from model values, which the caller passes (see the class comment).
  Q_INVOKABLE static QString setupBadge(int done, int of) {
    return ViewRules::setupBadge(done, of);
  }
  Q_INVOKABLE static QString jobDetail(const QString& detail, const QVariant& progress);
  // The catalog as the Get started page lists it, with each title's installed and ticked state.
  Q_INVOKABLE static QVariantList catalog(const QStringList& installed, const QStringList& wanted);
  Q_INVOKABLE static bool downloadEnabled(bool jobRunning, const QString& account,
                                          const QStringList& wanted, const QStringList& installed);
  // A game card's chip, its colour name and its description, from the model's game value.
  Q_INVOKABLE static QVariantMap gameCard(const QVariantMap& game);
  Q_INVOKABLE static QVariantList missingTitles(const QStringList& installed);
  Q_INVOKABLE static QString readinessBanner(bool ready, bool steamRunning) {
    return ViewRules::readinessBanner(ready, steamRunning);
  }
  Q_INVOKABLE static QVariantList qualityChoices(const QString& headset);
  Q_INVOKABLE static QString qualityDetail(const QString& quality);
  // One game's way, and the headset and quality it leads to, from the stored choices.
  Q_INVOKABLE static QString route(const QString& id, const QVariantMap& routes,
                                   const QString& headset);
  Q_INVOKABLE static QString routeCaption(const QString& id, const QVariantMap& routes,
                                          const QString& headset, const QString& quality);
  Q_INVOKABLE static QStringList importPreselection(const QVariant& choice,
                                                    const QStringList& installed);
  // The flow card's names of the titles steamcmd fetches, in the flow's order.
  Q_INVOKABLE static QString titleNames(const QStringList& ids);
  Q_INVOKABLE static bool confirmEnabled(const QStringList& steamcmd, const QString& account) {
    return ViewRules::confirmEnabled(steamcmd, account);
  }
  Q_INVOKABLE static QVariantList sessionSteps(bool flat, bool usesLauncher, int phase,
                                               bool headsetConnected, bool gameStarted);
  Q_INVOKABLE static bool shaderNote(bool flat, bool usesLauncher, int phase, bool gameStarted);
  // Frame-rate samples are not observed: read when the card is drawn.
  Q_INVOKABLE static bool hasSamples(const kestrova::Play* play);

  // Actions the model does not offer in a form QML can call.
  Q_INVOKABLE void openSteam();
  Q_INVOKABLE void getSteam();
  Q_INVOKABLE void useDrive(const QUrl& folder);
  Q_INVOKABLE void lookForImport(const QUrl& folder);
  Q_INVOKABLE void openRunsReport();
  Q_INVOKABLE void openMissingFunctionsReport();

  // Problem reports: "existing" opens the list of reports, "new" saves the logs and opens the
  // form.
  Q_INVOKABLE void report(const QString& answer);
  Q_INVOKABLE void copySystemReport();

  // Help and links.
  Q_INVOKABLE void openUrl(const QString& url);
  Q_INVOKABLE QString repoURL() const;
  Q_INVOKABLE void openLogs();
  Q_INVOKABLE void openLicenses();
  Q_INVOKABLE void stopEverything();
  Q_INVOKABLE QString storedLanguage() const;
  Q_INVOKABLE void chooseLanguage(const QString& code);
  Q_INVOKABLE void relaunch();

  // Where the links go; a test puts its own recorder here.
  std::function<void(const QString&)> openURL;

 private:
  AppModel& model_;
};

// The colours and text sizes (points) every view reads, as the context property "theme".
QQmlPropertyMap* viewTheme(QObject* parent);

// The application's one window: loads the root view over `views`, answers a request to quit
// and runs the snapshot mode.
class AppWindow : public QObject {
  Q_OBJECT
 public:
  explicit AppWindow(Views& views, QObject* parent = nullptr);
  ~AppWindow() override;
  QQuickWindow* window() const { return window_; }
  QQuickItem* root() const;

  // The quitting rule: a running session is stopped and waited for (at most `checks` times
  // `period`); else a running steamcmd is cancelled. Returns when the application may end.
  void prepareQuit(int checks = 40,
                   std::chrono::milliseconds period = std::chrono::milliseconds(500));

  // The scroll areas of the window, widest first among those found first.
  QQuickItem* widestScrollArea() const;
  // One snapshot of the window as a PNG file; false when nothing was captured or written.
  bool capture(const QString& path) const;

 signals:
  // The window was closed by the user.
  void closeRequested();

 private:
  Views& views_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QPointer<QQuickWindow> window_;
};

// The snapshot mode: "--snapshot <folder>" shows each page, writes "<page>.png" (and up to
// "<page>-6.png" for long pages) and then asks to quit. The sleeps go through `sleep`, which
// must keep the event loop running.
struct SnapshotTiming {
  std::chrono::milliseconds settle{2500};
  std::chrono::milliseconds page{1200};
  std::chrono::milliseconds scroll{500};
};
// True when the arguments asked for snapshots and they were taken.
bool runSnapshotsIfAsked(const QStringList& arguments, Views& views, AppWindow& window,
                         const std::function<void(std::chrono::milliseconds)>& sleep,
                         SnapshotTiming timing = {});

}  // namespace kestrova
