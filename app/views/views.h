#pragma once

// The application's window: the QML pages, cards and sheets (resources under qrc:/kestrova/views)
// and what they see of the model. The pages bind to `Views`, one object over the one `AppModel`:
// it turns the model's C++ records into values QML can read, and it holds the few decisions
// the pages make (which badge, which chip, which step is done), written as plain functions in
// `ViewRules` so they are checked without a window. Main thread only.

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

// What the QML pages read and call. Every model change raises `changed`; the pages' bindings
// read again. The session (`play`) and its members are the model's own observable object.
class Views : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString page READ page WRITE setPage NOTIFY changed)
  Q_PROPERTY(QStringList pages READ pages CONSTANT)
  Q_PROPERTY(QString setupBadge READ setupBadge NOTIFY changed)
  Q_PROPERTY(bool hasJob READ hasJob NOTIFY changed)
  Q_PROPERTY(QString jobTitle READ jobTitle NOTIFY changed)
  Q_PROPERTY(QString jobDetail READ jobDetail NOTIFY changed)
  Q_PROPERTY(QVariant jobProgress READ jobProgress NOTIFY changed)
  Q_PROPERTY(QVariant error READ error NOTIFY changed)
  Q_PROPERTY(bool showConsole READ showConsole WRITE setShowConsole NOTIFY changed)
  Q_PROPERTY(bool hasImport READ hasImport NOTIFY changed)
  Q_PROPERTY(QString importLibrary READ importLibrary NOTIFY changed)
  Q_PROPERTY(QVariantList importApps READ importApps NOTIFY changed)
  Q_PROPERTY(kestrova::Play* play READ play NOTIFY changed)
  Q_PROPERTY(bool playRunning READ playRunning NOTIFY changed)
  Q_PROPERTY(bool steamRunning READ steamRunning NOTIFY changed)
  Q_PROPERTY(bool steamInstalled READ steamInstalled NOTIFY changed)
  Q_PROPERTY(bool appleSilicon READ appleSilicon CONSTANT)
  Q_PROPERTY(bool macOSOK READ macOSOK CONSTANT)
  Q_PROPERTY(QVariant rosetta READ rosetta NOTIFY changed)
  Q_PROPERTY(QString drive READ drive NOTIFY changed)
  Q_PROPERTY(QVariant freeBytes READ freeBytes NOTIFY changed)
  Q_PROPERTY(int redistCount READ redistCount NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY changed)
  Q_PROPERTY(QVariantList catalog READ catalog NOTIFY changed)
  Q_PROPERTY(bool downloadEnabled READ downloadEnabled NOTIFY changed)
  Q_PROPERTY(QVariantList games READ games NOTIFY changed)
  Q_PROPERTY(QVariantList missingTitles READ missingTitles NOTIFY changed)
  Q_PROPERTY(QString readinessBanner READ readinessBanner NOTIFY changed)
  Q_PROPERTY(bool elsewhere READ elsewhere NOTIFY changed)
  Q_PROPERTY(bool windowsSteamInstalled READ windowsSteamInstalled NOTIFY changed)
  Q_PROPERTY(bool windowsSteamRunning READ windowsSteamRunning NOTIFY changed)
  Q_PROPERTY(bool showWindowsSteamCard READ showWindowsSteamCard NOTIFY changed)
  Q_PROPERTY(QString headset READ headset WRITE setHeadset NOTIFY changed)
  Q_PROPERTY(QVariantList headsets READ headsets CONSTANT)
  Q_PROPERTY(bool wired READ wired WRITE setWired NOTIFY changed)
  Q_PROPERTY(QString quality READ quality WRITE setQuality NOTIFY changed)
  Q_PROPERTY(QVariantList qualityChoices READ qualityChoices NOTIFY changed)
  Q_PROPERTY(QString qualityDetail READ qualityDetail NOTIFY changed)
  Q_PROPERTY(QVariantList routes READ routes CONSTANT)
  Q_PROPERTY(QVariantList languages READ languages CONSTANT)
  Q_PROPERTY(QString languageAtStart READ languageAtStart CONSTANT)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString buildLine READ buildLine CONSTANT)
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  Q_PROPERTY(bool steamVR READ steamVR NOTIFY changed)
  Q_PROPERTY(bool gamesInstalled READ gamesInstalled NOTIFY changed)
  Q_PROPERTY(bool hasFlow READ hasFlow NOTIFY changed)
  Q_PROPERTY(QVariant flow READ flow NOTIFY changed)
  Q_PROPERTY(bool flowConfirmEnabled READ flowConfirmEnabled NOTIFY changed)
  Q_PROPERTY(QObject* console READ consoleObject CONSTANT)
  Q_PROPERTY(bool consoleRunning READ consoleRunning NOTIFY consoleChanged)
  Q_PROPERTY(QVariant consoleAsk READ consoleAsk NOTIFY consoleChanged)
  Q_PROPERTY(QVariantMap reportAlert READ reportAlert CONSTANT)
  Q_PROPERTY(QString questStoreURL READ questStoreURL CONSTANT)
  Q_PROPERTY(QString visionAppURL READ visionAppURL CONSTANT)
  Q_PROPERTY(QString visionQUORURL READ visionQUORURL CONSTANT)

 public:
  explicit Views(AppModel& model, QObject* parent = nullptr);

  AppModel& model() { return model_; }

  QString page() const;
  void setPage(const QString& page);
  static QStringList pages();
  QString setupBadge() const;
  bool hasJob() const { return model_.job().has_value(); }
  QString jobTitle() const;
  QString jobDetail() const;
  QVariant jobProgress() const;
  QVariant error() const;
  bool showConsole() const { return model_.showConsole(); }
  void setShowConsole(bool show) { model_.setShowConsole(show); }
  bool hasImport() const { return model_.importChoice().has_value(); }
  QString importLibrary() const;
  QVariantList importApps() const;
  Play* play() const { return model_.play(); }
  bool playRunning() const { return model_.play() && model_.play()->running(); }
  bool steamRunning() const { return model_.steamRunning(); }
  bool steamInstalled() const { return model_.steamInstalled(); }
  bool appleSilicon() const { return model_.appleSilicon(); }
  bool macOSOK() const { return model_.macOSOK(); }
  QVariant rosetta() const;
  QString drive() const { return model_.drive(); }
  QVariant freeBytes() const;
  int redistCount() const { return static_cast<int>(model_.redistCount()); }
  bool ready() const { return model_.ready(); }
  QString account() const { return model_.account(); }
  void setAccount(const QString& account) { model_.setAccount(account); }
  QVariantList catalog() const;
  bool downloadEnabled() const;
  QVariantList games() const;
  QVariantList missingTitles() const;
  QString readinessBanner() const;
  bool elsewhere() const { return !model_.elsewhereBesidesWindowsSteam().isEmpty(); }
  bool windowsSteamInstalled() const { return model_.windowsSteamInstalled(); }
  bool windowsSteamRunning() const { return model_.windowsSteamRunning(); }
  bool showWindowsSteamCard() const;
  QString headset() const { return model_.headset().id(); }
  void setHeadset(const QString& id);
  static QVariantList headsets();
  bool wired() const { return model_.wired(); }
  void setWired(bool wired) { model_.setWired(wired); }
  QString quality() const { return model_.quality().id(); }
  void setQuality(const QString& id);
  QVariantList qualityChoices() const;
  QString qualityDetail() const { return model_.quality().detail(); }
  static QVariantList routes();
  static QVariantList languages();
  static QString languageAtStart();
  static QString version();
  static QString buildLine();
  int revision() const { return revision_; }
  bool steamVR() const { return model_.steamVR(); }
  bool gamesInstalled() const { return model_.gamesInstalled(); }
  bool hasFlow() const;
  // The open flow as the flow card shows it: name, stage, size, free, steamcmdNames,
  // needsSteamcmd, windowsSteam, fraction, reason.
  QVariant flow() const;
  bool flowConfirmEnabled() const;
  Console* console() const;
  QObject* consoleObject() const;
  bool consoleRunning() const;
  // What steamcmd asks for: {secret, label}, or nothing.
  QVariant consoleAsk() const;
  // The question before a problem report: message, informative and the three buttons.
  static QVariantMap reportAlert();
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

  // The Get started page.
  Q_INVOKABLE void setWanted(const QString& id, bool ticked);
  Q_INVOKABLE void openSteam();
  Q_INVOKABLE void dismissError() { model_.setError(std::nullopt); }
  Q_INVOKABLE void dropImport() { model_.setImportChoice(std::nullopt); }
  Q_INVOKABLE QStringList importPreselection() const;
  Q_INVOKABLE void installRosetta();
  Q_INVOKABLE void useDrive(const QUrl& folder);
  Q_INVOKABLE void lookForImport(const QUrl& folder);
  Q_INVOKABLE void importChosen(const QStringList& ids);
  Q_INVOKABLE void download();
  Q_INVOKABLE void collect();

  // The Play page's flow and Windows Steam.
  Q_INVOKABLE void getAndPlay(const QString& id, bool flat);
  Q_INVOKABLE void confirmFlow();
  Q_INVOKABLE void askWindowsSteam();
  Q_INVOKABLE void cancelFlow();
  Q_INVOKABLE void openWindowsSteam();

  // Game and title cards.
  Q_INVOKABLE bool canStart(const QString& id, bool flat) const;
  Q_INVOKABLE void start(const QString& id, bool flat);
  Q_INVOKABLE QString route(const QString& id) const;
  Q_INVOKABLE void setRoute(const QString& route, const QString& id);
  Q_INVOKABLE QString routeCaption(const QString& id) const;

  // The session card.
  Q_INVOKABLE QVariantList sessionSteps(int phase, bool headsetConnected, bool gameStarted) const;
  Q_INVOKABLE bool shaderNote(int phase, bool gameStarted) const;
  Q_INVOKABLE bool playUsesLauncher() const { return play() && play()->usesLauncher(); }
  Q_INVOKABLE bool playViaWindowsSteam() const { return play() && play()->viaWindowsSteam(); }
  Q_INVOKABLE bool playHasSamples() const { return play() && !play()->fpsSamples().isEmpty(); }
  Q_INVOKABLE void stopPlay();
  Q_INVOKABLE void closePlay() { model_.clearPlay(); }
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

 signals:
  void changed();
  void consoleChanged();

 private:
  void modelChanged();
  void connectModelExtras();
  AppModel& model_;
  int revision_ = 0;
};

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
