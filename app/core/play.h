#pragma once

// One game session: a run of a title through one of the runtime's launch scripts, followed
// from log files and probes until the script ends.

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <functional>
#include <optional>

#include "app/core/choices.h"
#include "app/core/session_guard.h"
#include "app/core/support.h"
#include "app/core/title.h"

namespace kestrova {

// One headset statistics sample from the bridge's "Kestrova: headset: " session-log line.
struct HeadsetReport {
  std::optional<double> fps;
  std::optional<double> latency;  // ms
  std::optional<double> network;  // ms
  qint64 losses = 0;

  // Only a line in the bridge's own shape counts: its time stamp, then
  // " [INFO] Kestrova: headset: ". Text that merely holds the marker (a client's log line
  // quoted into the session log, say) does not.
  static bool isHeadsetLine(const QString& line);
  static std::optional<HeadsetReport> parse(const QString& line);
  bool operator==(const HeadsetReport&) const = default;
};

class Play : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool flat READ flat CONSTANT)
  Q_PROPERTY(bool usesLauncher READ usesLauncher CONSTANT)
  Q_PROPERTY(bool viaWindowsSteam READ viaWindowsSteam CONSTANT)
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(bool running READ running NOTIFY phaseChanged)
  Q_PROPERTY(bool headsetConnected READ headsetConnected NOTIFY headsetConnectedChanged)
  Q_PROPERTY(QVariant fps READ fpsValue NOTIFY fpsChanged)
  Q_PROPERTY(QVariant headsetFPS READ headsetFPSValue NOTIFY headsetFPSChanged)
  Q_PROPERTY(QVariant headsetLatency READ headsetLatencyValue NOTIFY headsetLatencyChanged)
  Q_PROPERTY(QVariant headsetHint READ headsetHintValue NOTIFY headsetHintChanged)
  Q_PROPERTY(bool gameStarted READ gameStarted NOTIFY gameStartedChanged)
  Q_PROPERTY(QStringList gameLines READ gameLines NOTIFY gameLinesChanged)
  Q_PROPERTY(QVariant problem READ problemValue NOTIFY problemChanged)
  Q_PROPERTY(QVariant notice READ noticeValue NOTIFY noticeChanged)
  Q_PROPERTY(QDateTime startedAt READ startedAt CONSTANT)
  Q_PROPERTY(QStringList missingFunctions READ missingFunctions NOTIFY missingFunctionsChanged)
  Q_PROPERTY(QVariant endedAt READ endedAtValue NOTIFY endedAtChanged)

 public:
  enum class Phase { starting, steamVR, playing, stopping, ended };
  Q_ENUM(Phase)

  struct Setup {
    QString title;
    std::optional<QString> appID;
    // The game's Windows program; none for a title its own script starts.
    std::optional<QString> exe;
    Headset headset = Headset::quest;
    bool wired = false;
    Quality quality = Quality::standard;
    std::optional<Title> known;
    bool flat = false;
    // SteamVR's web server, probed to learn that SteamVR is up.
    quint16 steamVRPort = 27062;
    // How long Stop waits for the script before it is killed.
    std::chrono::milliseconds stopGrace{std::chrono::seconds(15)};
    // The wall clock of the start, the one-second poll and the end; the system's when empty.
    std::function<QDateTime()> clock;
  };

  // What the script is started with.
  struct Launch {
    QStringList arguments;  // after /bin/bash
    QString workingFolder;  // empty: inherited
    QString gameLog;
    quint64 gameLogStart = 0;
  };

  // Starts the script and the one-second poll; throws Failure when the logs folder, the
  // launcher log or the script cannot be made or started. Main thread only.
  explicit Play(Setup setup, QObject* parent = nullptr);
  // Ends whatever of the session still runs.
  ~Play() override;

  // Asks the session to end: TERM to the script's process group, KILL after the grace.
  Q_INVOKABLE void stop();
  // TERM, then KILL, to the runtime's programs, the encoder and the helper, matched by
  // command line but only where the program lies under the runtime folder.
  static QFuture<void> stopEverything(const QString& runtimeFolder = Paths::runtime());
  // The same on the calling thread; returns after about two seconds.
  static void stopEverythingBlocking(const QString& runtimeFolder);

  // One poll: the status step, then a frame-rate sample. The timer passes the clock's time.
  void poll(const QDateTime& now);

  const QString& title() const { return setup_.title; }
  const std::optional<QString>& appID() const { return setup_.appID; }
  bool flat() const { return setup_.flat; }
  bool wired() const { return setup_.wired; }
  Quality quality() const { return setup_.quality; }
  Headset headset() const { return setup_.headset; }
  const std::optional<Title>& known() const { return setup_.known; }
  Phase phase() const { return phase_; }
  bool running() const { return phase_ != Phase::ended; }
  bool usesLauncher() const { return setup_.known && setup_.known->launcher; }
  bool viaWindowsSteam() const { return setup_.known && setup_.known->windowsSteam; }
  bool headsetConnected() const { return headsetConnected_; }
  std::optional<double> fps() const { return fps_; }
  std::optional<double> headsetFPS() const { return headsetFPS_; }
  std::optional<double> headsetLatency() const { return headsetLatency_; }
  std::optional<QString> headsetHint() const { return headsetHint_; }
  bool gameStarted() const { return gameStarted_; }
  const QStringList& gameLines() const { return gameLines_; }
  std::optional<QString> problem() const { return problem_; }
  std::optional<QString> notice() const { return notice_; }
  QDateTime startedAt() const { return startedAt_; }
  const QStringList& missingFunctions() const { return missingFunctions_; }
  std::optional<QDateTime> endedAt() const { return endedAt_; }
  const QList<double>& fpsSamples() const { return fpsSamples_; }
  const QList<HeadsetReport>& headsetSamples() const { return headsetSamples_; }
  const QString& lastHeadsetLine() const { return lastHeadsetLine_; }
  const QString& launcherLog() const { return launcherLog_; }
  QString dryRunText() const;

  // The last problem set on any session; kept across sessions. Main thread only.
  static std::optional<QString> lastProblem();
  // KESTROVA_DRY_RUN is "1": the script's arguments are only printed.
  static bool dryRun();

  // The script's environment: the application's own without KESTROVA_REPO, with the
  // variables the session sets written over it.
  static Environment scriptEnvironment(const Setup& setup, const Environment& app,
                                       const QString& drive, const QString& logs);
  static Launch chooseLaunch(const Setup& setup, const QString& scriptsFolder, const QString& logs);
  static QStringList dryRunArguments(const QStringList& arguments, const Environment& session,
                                     const Environment& app);

  // Log readers and judges.
  static QString tail(const QString& path, qint64 max, quint64 offset = 0);
  static std::optional<QString> hint(const QString& text);
  static std::optional<QString> headsetHint(const QList<HeadsetReport>& samples,
                                            std::optional<double> mac, Headset headset, bool wired,
                                            Quality quality);
  static QStringList missingFunctions(const QString& text);
  static QStringList missingFunctionsInFile(const QString& path);
  static std::optional<double> number(QStringView text, QStringView key);

 signals:
  void phaseChanged();
  void headsetConnectedChanged();
  void fpsChanged();
  void headsetFPSChanged();
  void headsetLatencyChanged();
  void headsetHintChanged();
  void gameStartedChanged();
  void gameLinesChanged();
  void problemChanged();
  void noticeChanged();
  void missingFunctionsChanged();
  void endedAtChanged();

 private:
  void pollStatus(const QDateTime& now);
  void ended();
  bool fresh(const QString& path) const;
  QString gameText(qint64 limit) const;
  std::optional<QString> launcherNotice() const;
  void readHeadset(const QString& text);
  bool gameCountsAsRunning() const;
  QString gameMarker() const;

  void readEncoder(const QDateTime& now);
  QDateTime now() const;

  void setPhase(Phase p);
  void setProblem(const std::optional<QString>& p);
  template <typename T>
  void assign(T& member, const T& value, void (Play::*changed)());

  QVariant fpsValue() const;
  QVariant headsetFPSValue() const;
  QVariant headsetLatencyValue() const;
  QVariant headsetHintValue() const;
  QVariant problemValue() const;
  QVariant noticeValue() const;
  QVariant endedAtValue() const;

  Setup setup_;
  Phase phase_ = Phase::starting;
  bool headsetConnected_ = false;
  std::optional<double> fps_, headsetFPS_, headsetLatency_;
  std::optional<QString> headsetHint_;
  bool gameStarted_ = false;
  QStringList gameLines_;
  std::optional<QString> problem_, notice_;
  QDateTime startedAt_;
  QStringList missingFunctions_;
  std::optional<QDateTime> endedAt_;
  QList<double> fpsSamples_;
  QList<HeadsetReport> headsetSamples_;
  QString lastHeadsetLine_;
  // The encoder's statistics once showed captured frames.
  bool encoderHadFrames_ = false;
  // Where the newest statistics line seen begins in the encoder's log (-1: none yet), and when
  // it was written as far as the log's date tells. Only a new such line shows the encoder
  // alive: other lines can come from a network peer.
  qint64 pipelineAt_ = -1;
  QDateTime pipelineWritten_;
  // The problem shown is the encoder's silence, which its next statistics line or the end of
  // the session takes back.
  bool encoderStoppedShown_ = false;
  bool stopping_ = false;
  QString gameLog_;
  quint64 gameLogStart_ = 0;
  QString launcherLog_;
  QString logs_;
  QString quorLog_;
  QProcess process_;
  // Declared after the script's process: it stands down only once the script is dealt with.
  SessionGuard guard_;
  QTimer timer_;
};

}  // namespace kestrova
