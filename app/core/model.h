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
  // Whether the Play button is offered.
  bool canStart(const Game& game, bool flat) const;
  // Creates the session; ignored while one runs. A failure shows its text in `error`.
  void start(const Game& game, bool flat);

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

 private:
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

  template <typename T>
  void update(T& member, const T& value, void (AppModel::*changed)(), bool setup = false);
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
};

}  // namespace kestrova
