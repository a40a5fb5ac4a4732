#pragma once

// The application's one observable model: the window's pages, cards and sheets read it and
// every user action goes through it. Main thread only: probes, child processes and the library
// scan run elsewhere and come back through continuations on the model's thread.

#include <QFuture>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/choices.h"
#include "app/core/play.h"
#include "app/core/probes.h"
#include "app/core/title.h"
#include "app/services/console.h"
#include "app/services/library.h"

namespace kestrova {

// A long action now running, shown in the window's job bar.
struct Job {
  Q_GADGET
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString detail MEMBER detail)
  Q_PROPERTY(QVariant progress READ progressValue)

 public:
  QString title;
  QString detail;
  std::optional<double> progress;  // 0...1; none shows an indeterminate bar

  QVariant progressValue() const { return progress ? QVariant(*progress) : QVariant(); }
};

// A Steam library the user picked for import, with the apps that can be taken from it.
struct ImportChoice {
  QString library;
  QList<SteamApp> apps;
};

// The done and total counts of the setup checks the sidebar shows.
struct SetupSteps {
  int done = 0;
  int of = 5;
};

// What a folder panel asks: its button, its message and whether it offers a new folder.
struct FolderPanel {
  QString button;
  QString message;
  bool canCreateFolders = false;
};

// Shows a modal folder panel; none when the user cancels. The window installs one; without it
// (the command-line modes) nothing is ever chosen.
using FolderChooser = std::function<std::optional<QString>(const FolderPanel&)>;

// A pause on the model's thread: resolved once `duration` has passed. Tests pass one that does
// not wait, so the flow's long polls run at once.
using Sleeper = std::function<QFuture<void>(std::chrono::milliseconds duration)>;

// Ticks the light refresh. The model owns it, so no tick can reach a model that is gone.
class RefreshTimer {
 public:
  virtual ~RefreshTimer() = default;
  // Calls `tick` every `interval` on the calling thread, the first time one interval from now.
  virtual void start(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
};

// A repeating timer of the main event loop.
std::unique_ptr<RefreshTimer> mainLoopTimer();

class AppModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(Page page READ page WRITE setPage NOTIFY pageChanged)
  Q_PROPERTY(QVariant rosetta READ rosettaValue NOTIFY rosettaChanged)
  Q_PROPERTY(bool steamInstalled READ steamInstalled NOTIFY steamInstalledChanged)
  Q_PROPERTY(bool steamRunning READ steamRunning NOTIFY steamRunningChanged)
  Q_PROPERTY(
      bool windowsSteamInstalled READ windowsSteamInstalled NOTIFY windowsSteamInstalledChanged)
  Q_PROPERTY(bool windowsSteamRunning READ windowsSteamRunning NOTIFY windowsSteamRunningChanged)
  Q_PROPERTY(QVariant freeBytes READ freeBytesValue NOTIFY freeBytesChanged)
  Q_PROPERTY(QString drive READ drive NOTIFY driveChanged)
  Q_PROPERTY(bool steamVR READ steamVR NOTIFY steamVRChanged)
  Q_PROPERTY(qint64 redistCount READ redistCount NOTIFY redistCountChanged)
  Q_PROPERTY(QVariant job READ jobValue NOTIFY jobChanged)
  Q_PROPERTY(QVariant error READ errorValue NOTIFY errorChanged)
  Q_PROPERTY(bool showConsole READ showConsole WRITE setShowConsole NOTIFY showConsoleChanged)
  Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY accountChanged)
  Q_PROPERTY(QStringList wanted READ wantedList NOTIFY wantedChanged)
  Q_PROPERTY(QString headset READ headsetID WRITE setHeadsetID NOTIFY headsetChanged)
  Q_PROPERTY(bool wired READ wired WRITE setWired NOTIFY wiredChanged)
  Q_PROPERTY(QString quality READ qualityID WRITE setQualityID NOTIFY qualityChanged)
  Q_PROPERTY(QVariantMap routes READ routesValue NOTIFY routesChanged)
  Q_PROPERTY(kestrova::Play* play READ play NOTIFY playChanged)
  Q_PROPERTY(QStringList elsewhere READ elsewhere NOTIFY elsewhereChanged)
  Q_PROPERTY(QStringList elsewhereBesidesWindowsSteam READ elsewhereBesidesWindowsSteam NOTIFY
                 elsewhereChanged)
  Q_PROPERTY(bool gamesInstalled READ gamesInstalled NOTIFY gamesChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY setupChanged)
  Q_PROPERTY(int setupStepsDone READ setupStepsDone NOTIFY setupChanged)
  Q_PROPERTY(int setupStepsOf READ setupStepsOf CONSTANT)
  Q_PROPERTY(bool appleSilicon READ appleSilicon CONSTANT)
  Q_PROPERTY(bool macOSOK READ macOSOK CONSTANT)
  Q_PROPERTY(QVariantList games READ gamesValue NOTIFY gamesChanged)
  Q_PROPERTY(QVariant importChoice READ importChoiceValue NOTIFY importChoiceChanged)
  Q_PROPERTY(QVariant flow READ flowValue NOTIFY flowChanged)
  Q_PROPERTY(kestrova::Console* console READ console CONSTANT)
  Q_PROPERTY(QStringList installedIDs READ installedIDs NOTIFY installedChanged)
  Q_PROPERTY(QStringList startable READ startable NOTIFY startableChanged)
  Q_PROPERTY(QStringList startableFlat READ startableFlat NOTIFY startableChanged)

 public:
  enum class Page { setup, play, headset, help };
  Q_ENUM(Page)

  // The 4-second light refresh: cheap probes only, never a library scan.
  static constexpr std::chrono::milliseconds refreshInterval{4000};
  // Catalog titles ticked for download at every launch: SteamVR and Half-Life: Alyx.
  static const QSet<QString>& defaultWanted();
  // Runtime programs by full command line; the brackets keep pgrep from matching itself.
  static inline const QString runtimeProgramPattern =
      QStringLiteral(R"([b]uild/qzrt.*\.[Ee][Xx][Ee])");

  // Reads the persisted choices, starts the full refresh on the next turn of the event loop and
  // the light refresh timer. No argument: this machine's probes and a main-loop timer.
  explicit AppModel(std::shared_ptr<const SystemProbes> probes = nullptr,
                    std::unique_ptr<RefreshTimer> timer = nullptr, QObject* parent = nullptr);
  ~AppModel() override;

  // Rosetta probe, light refresh, then a library load that the returned future does not wait
  // for.
  QFuture<void> refresh();
  QFuture<void> refreshLight();
  // Starts a library load on the next turn of the event loop and returns at once.
  Q_INVOKABLE void reloadLibrary();
  QFuture<void> loadLibrary();
  // The SteamVR id asks `steamVR`; any other id whether a listed game has it.
  bool isInstalled(const QString& id) const;
  // Every id `isInstalled` answers yes for.
  QStringList installedIDs() const;

  // --- stored state ---------------------------------------------------------------------
  Page page() const { return page_; }
  void setPage(Page page);
  std::optional<bool> rosetta() const { return rosetta_; }
  bool steamInstalled() const { return steamInstalled_; }
  bool steamRunning() const { return steamRunning_; }
  bool windowsSteamInstalled() const { return windowsSteamInstalled_; }
  bool windowsSteamRunning() const { return windowsSteamRunning_; }
  // Written by the get-and-play flow when it has started Windows Steam; it outranks every
  // refresh pass already under way.
  void setWindowsSteamRunning(bool running);
  std::optional<qint64> freeBytes() const { return freeBytes_; }
  const QString& drive() const { return drive_; }
  const QList<Game>& games() const { return games_; }
  bool steamVR() const { return steamVR_; }
  qint64 redistCount() const { return redistCount_; }
  const std::optional<Job>& job() const { return job_; }
  void setJob(std::optional<Job> job);
  const std::optional<QString>& error() const { return error_; }
  void setError(std::optional<QString> error);
  Q_INVOKABLE void dismissError() { setError(std::nullopt); }
  bool showConsole() const { return showConsole_; }
  void setShowConsole(bool show);
  const std::optional<ImportChoice>& importChoice() const { return importChoice_; }
  void setImportChoice(std::optional<ImportChoice> choice);
  const QSet<QString>& wanted() const { return wanted_; }
  void setWanted(QSet<QString> wanted);
  Play* play() const { return play_; }
  // The session card's close button: forgets the current session.
  Q_INVOKABLE void clearPlay();
  const QStringList& elsewhere() const { return elsewhere_; }

  // --- persisted choices: each assignment is written to the user defaults ----------------
  const QString& account() const { return account_; }
  void setAccount(const QString& account);
  Headset headset() const { return headset_; }
  // Also drops a quality the new headset does not offer back to `standard`.
  void setHeadset(Headset headset);
  bool wired() const { return wired_; }
  void setWired(bool wired);
  Quality quality() const { return quality_; }
  void setQuality(Quality quality);
  const QMap<QString, QString>& routes() const { return routes_; }

  // --- per-game choices ------------------------------------------------------------------
  Route route(const QString& id) const;
  Route route(const Game& game) const { return route(game.id); }
  // Keeps an entry only where the route differs from the chosen headset's own.
  void setRoute(Route route, const QString& id);
  Headset headset(const QString& id) const;
  Headset headset(const Game& game) const { return headset(game.id); }
  Quality quality(const QString& id) const;
  Quality quality(const Game& game) const { return quality(game.id); }
  // The same from the stored choices alone, so that a view can bind to those.
  static Route routeFor(const QString& id, const QMap<QString, QString>& routes, Headset headset);
  static Headset headsetFor(Route route, Headset headset);
  static Quality qualityFor(Quality quality, Headset headset);
  // Whether the Play button is offered.
  bool canStart(const Game& game, bool flat) const;
  // The ids of the games `canStart` offers now, in the headset and flat, in games order.
  const QStringList& startable() const { return startable_; }
  const QStringList& startableFlat() const { return startableFlat_; }
  // Creates the session; ignored while one runs. A failure shows its text in `error`.
  void start(const Game& game, bool flat);

  // --- library and setup actions ----------------------------------------------------------
  // Installs Rosetta behind an administrator prompt; a cancelled prompt reports nothing.
  Q_INVOKABLE QFuture<void> installRosetta();
  // The folder panel, then `useDrive` with the chosen folder.
  Q_INVOKABLE void chooseDrive();
  // Makes `path` the games folder and probes again; for windows whose panels do not block.
  Q_INVOKABLE void useDrive(const QString& path);
  // Gathers the Windows runtime files; nothing at all while neither SteamVR nor a game is in.
  Q_INVOKABLE QFuture<void> collect();
  // The folder panel, then `lookForImport` with the chosen folder.
  Q_INVOKABLE void chooseImport();
  // Offers the Steam library at or above `path` for import, or tells that there is none.
  Q_INVOKABLE void lookForImport(const QString& path);
  // Copies the apps into the games library one after another, then gathers the runtime files.
  // (Arguments by value: the copy outlives the caller's.)
  QFuture<void> importApps(QList<SteamApp> apps, QString library);
  // The same for the apps of `importChoice` with these ids, in the order of the choice.
  Q_INVOKABLE QFuture<void> importChosen(const QStringList& ids);
  Q_INVOKABLE void dismissImport() { setImportChoice(std::nullopt); }
  // The one pseudo-terminal session steamcmd runs in, for the whole life of the model.
  Console* console() const { return console_; }

  // --- steamcmd downloads ------------------------------------------------------------------
  // The ticked catalog titles, in catalog order.
  Q_INVOKABLE QFuture<void> download();
  // True when nothing had to be done or every title landed; false after a refusal, a dry run
  // or a failure (whose text is in `error`).
  QFuture<bool> download(QStringList ids);
  // A line of the get-and-play flow: into the open flow's log and always into `flowLog`.
  void flowNote(const QString& text);
  Q_INVOKABLE void setWantedID(const QString& id, bool wanted);

  // --- get-and-play flow -------------------------------------------------------------------
  struct Flow {
    struct Stage {
      enum class Case { confirm, openWindowsSteam, working, windowsSteamInstalling, stopped };
      Case kind = Case::confirm;
      std::optional<double> fraction;  // windowsSteamInstalling only; none until read
      QString reason;                  // stopped only; in the interface language

      static Stage confirm() { return {Case::confirm, std::nullopt, {}}; }
      static Stage openWindowsSteam() { return {Case::openWindowsSteam, std::nullopt, {}}; }
      static Stage working() { return {Case::working, std::nullopt, {}}; }
      static Stage windowsSteamInstalling(std::optional<double> fraction) {
        return {Case::windowsSteamInstalling, fraction, {}};
      }
      static Stage stopped(QString reason) { return {Case::stopped, std::nullopt, reason}; }
      // The case's own name, as the command line prints it.
      QString name() const;
      bool operator==(const Stage&) const = default;
    };

    Title title;
    bool flat = false;  // only when asked for and the title can be played flat
    Stage stage;
    QStringList steamcmd;       // SteamVR first when it is needed, then the title
    bool windowsSteam = false;  // the title is still to be installed by Windows Steam
    qint64 bytes = 0;
    std::optional<qint64> free;
    QStringList log;
  };

  const std::optional<Flow>& flow() const { return flow_; }
  const QStringList& flowLog() const { return flowLog_; }
  void getAndPlay(const Title& title, bool flat);
  Q_INVOKABLE void getAndPlay(const QString& id, bool flat);
  Q_INVOKABLE QFuture<void> confirmFlow();
  Q_INVOKABLE QFuture<void> askWindowsSteam();
  Q_INVOKABLE void cancelFlow();
  Q_INVOKABLE void openWindowsSteam();
  // The environment of the runtime's Windows Steam scripts.
  static Environment windowsSteamEnv(bool dryRun);

  // --- for the window: catalog ids in, plain values out ------------------------------------
  Q_INVOKABLE bool canStartID(const QString& id, bool flat) const;
  Q_INVOKABLE void startID(const QString& id, bool flat);
  Q_INVOKABLE QString routeForID(const QString& id) const { return route(id).id(); }
  Q_INVOKABLE void setRouteForID(const QString& route, const QString& id);
  Q_INVOKABLE QString headsetForID(const QString& id) const { return headset(id).id(); }
  Q_INVOKABLE QString qualityForID(const QString& id) const { return quality(id).id(); }
  Q_INVOKABLE bool installed(const QString& id) const { return isInstalled(id); }
  // --- problem reports: the tracker's forms filled in with what the model knows ----------
  // Four lines about this machine, the build and the current choices; nothing personal.
  Q_INVOKABLE QString systemReport() const;
  // The it-runs and missing-functions forms for a session; empty for none.
  Q_INVOKABLE QUrl runsReportURL(const kestrova::Play* play) const;
  Q_INVOKABLE QUrl missingFunctionsURL(const kestrova::Play* play) const;
  // The problem-report form; `logs` is the saved zip's file name, not a path.
  QUrl reportURL(const std::optional<QString>& logs) const;

  static QVariantMap gameValue(const Game& game);
  static QVariantMap titleValue(const Title& title);
  static QVariantMap steamAppValue(const SteamApp& app);

  // Replaces the modal folder panel (the window installs its own).
  void setFolderChooser(FolderChooser chooser) { chooseFolder_ = std::move(chooser); }
  // Replaces the pauses of the install poll and the download watcher.
  void setSleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }

  // --- setup checks ----------------------------------------------------------------------
  bool appleSilicon() const { return probes_->appleSilicon(); }
  bool macOSOK() const { return probes_->systemVersionOK(); }
  bool gamesInstalled() const { return !games_.isEmpty(); }
  bool ready() const;
  SetupSteps setupSteps() const;
  QStringList elsewhereBesidesWindowsSteam() const;

  // The games list in display order: catalog titles in catalog order, then the rest by name.
  // Runs off the main thread.
  static QList<Game> buildGames(const QMap<QString, InstalledApp>& entries);

 signals:
  void pageChanged();
  void rosettaChanged();
  void steamInstalledChanged();
  void steamRunningChanged();
  void windowsSteamInstalledChanged();
  void windowsSteamRunningChanged();
  void freeBytesChanged();
  void driveChanged();
  void gamesChanged();
  void steamVRChanged();
  void redistCountChanged();
  void jobChanged();
  void errorChanged();
  void showConsoleChanged();
  void importChoiceChanged();
  void accountChanged();
  void wantedChanged();
  void headsetChanged();
  void wiredChanged();
  void qualityChanged();
  void routesChanged();
  void playChanged();
  void elsewhereChanged();
  // One of the inputs of `ready` or `setupSteps` changed.
  void setupChanged();
  void flowChanged();
  // `installedIDs` changed: the games or SteamVR's presence did.
  void installedChanged();
  void startableChanged();

 private slots:
  void updateStartable();

 private:
  void watchStartable();
  // The results a refresh pass writes. Each remembers the pass whose answer it shows, so a
  // slow pass that finishes late cannot replace what a newer pass already set.
  enum Probe {
    rosettaProbe,
    steamInstalledProbe,
    steamRunningProbe,
    windowsSteamInstalledProbe,
    windowsSteamRunningProbe,
    freeBytesProbe,
    elsewhereProbe,
    gamesProbe,
    probeCount
  };
  bool fresh(Probe probe, quint64 pass);

  // Stores a value and notifies only when it changed.
  template <typename T>
  void update(T& member, const T& value, void (AppModel::*changed)(), bool setup = false) {
    if (member == value) return;
    member = value;
    emit(this->*changed)();
    if (setup) emit setupChanged();
  }
  void loadChoices();
  void storeRoutes();

  QVariant rosettaValue() const;
  QVariant freeBytesValue() const;
  QVariant jobValue() const;
  QVariant errorValue() const;
  QStringList wantedList() const;
  QString headsetID() const { return headset_.id(); }
  void setHeadsetID(const QString& id);
  QString qualityID() const { return quality_.id(); }
  void setQualityID(const QString& id);
  QVariantMap routesValue() const;
  int setupStepsDone() const { return setupSteps().done; }
  int setupStepsOf() const { return setupSteps().of; }
  QVariantList gamesValue() const;
  QVariant importChoiceValue() const;
  QVariant flowValue() const;
  void setFlow(std::optional<Flow> flow);
  void setStage(Flow::Stage stage);
  void stopFlow(const QString& message);
  QFuture<void> finishFlow();
  QFuture<void> sleep(std::chrono::milliseconds duration);
  // Changes the shown job on the model's thread, from any thread; nothing once it is gone.
  void amendJob(std::function<void(Job&)> change);
  std::optional<Game> gameNamed(const QString& id) const;

  std::shared_ptr<const SystemProbes> probes_;
  std::unique_ptr<RefreshTimer> timer_;
  quint64 passes_ = 0;
  std::array<quint64, probeCount> shown_{};

  Page page_ = Page::setup;
  std::optional<bool> rosetta_;
  bool steamInstalled_ = false;
  bool steamRunning_ = false;
  bool windowsSteamInstalled_ = false;
  bool windowsSteamRunning_ = false;
  std::optional<qint64> freeBytes_;
  QString drive_;
  QList<Game> games_;
  bool steamVR_ = false;
  qint64 redistCount_ = 0;
  std::optional<Job> job_;
  std::optional<QString> error_;
  bool showConsole_ = false;
  std::optional<ImportChoice> importChoice_;
  QString account_;
  QSet<QString> wanted_;
  Headset headset_ = Headset::quest;
  bool wired_ = false;
  Quality quality_ = Quality::standard;
  QMap<QString, QString> routes_;
  Play* play_ = nullptr;  // a child of the model
  QStringList elsewhere_;
  std::optional<Flow> flow_;
  QStringList flowLog_;
  std::optional<qint64> windowsSteamProcess_;  // pid of the launch script we started
  Console* console_;                           // a child of the model
  QStringList startable_;
  QStringList startableFlat_;
  FolderChooser chooseFolder_;
  Sleeper sleep_;
};

}  // namespace kestrova
