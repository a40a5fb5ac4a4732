#pragma once

// Problem reports: the issue-form links of the project's tracker, filled in with what the
// application knows; the system report line; the redacted zip of the logs on the Desktop; and
// the report action that offers the existing reports first. Nothing here posts anything or
// fails loudly: the user reads the form in the browser and submits it there.

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "app/core/choices.h"
#include "app/core/play.h"
#include "app/core/probes.h"

namespace kestrova::Report {

// This machine and build as every link describes them.
struct Machine {
  QString model;
  QString chip;
  int memoryGB = 0;
  QString macOS;
  QString build;  // AppBuild::description()

  static Machine of(const SystemProbes& probes);
  // "Mac14,6, Apple M2 Max, 32 GB, macOS 15.1.0 (24B83), Kestrova 1.2 (build 7, ...)".
  QString description() const;
};

// The parts of a session the links read.
struct Session {
  QString title;
  std::optional<QString> appID;
  bool flat = false;
  Headset headset = Headset::quest;
  Quality quality = Quality::standard;
  QList<double> fpsSamples;
  QList<HeadsetReport> headsetSamples;
  QDateTime startedAt;
  std::optional<QDateTime> endedAt;
  QStringList missingFunctions;

  static Session of(const Play& play);
};

// The tracker's issue list and its new-issue form.
const QUrl& issues();
const QUrl& newIssue();

// The title, then " (" app id ")" when the session has one.
QString gameLabel(const Session& session);
// The frame-rate summary of the it-runs form; `now` stands for the end of a running session.
QString fpsSummary(const Session& session, const QDateTime& now);
// The first sentence of the last problem, at most 70 characters; "test report" without one.
QString problemSummary(const std::optional<QString>& problem);

// The it-runs form ("works.yml"). `wired` is the model's current cable choice.
QUrl runsReportURL(const Session& session, bool wired, const Machine& machine,
                   const QDateTime& now = QDateTime::currentDateTime());
// The missing-functions form ("missing-functions.yml").
QUrl missingFunctionsURL(const Session& session, const Machine& machine);
// The problem-report form ("quor-headset.yml"). `logs` is the zip's file name, not a path.
QUrl reportURL(Headset headset, Quality quality, bool wired,
               const std::optional<QString>& lastProblem, const std::optional<QString>& logs,
               const Machine& machine);

// Four lines about this machine, the build and the user's current choices.
QString systemReport(const Machine& machine, Headset headset, bool wired, Quality quality,
                     bool steamVR, const QStringList& games, qint64 redistCount);

// The login name of the current user; empty when the system has none.
QString loginName();
// The current user's home folder as the password database has it (not $HOME, which may point
// elsewhere); empty when the system has none.
QString homeFolder();
// Takes the user name (after "Users/" or "Users\", and in `home`, this machine's own home
// folder path) and Steam ids out of a text.
QString redact(const QString& text);
QString redact(const QString& text, const QString& user, const QString& home = {});

// Where the logs come from and where their zip goes.
struct LogSources {
  QString logs;     // every "*.log" directly inside
  QString quorLog;  // the streaming core's log; its ".1.txt" and ".prev.txt" siblings are taken too
  QString desktop;  // the zip's folder
  QString user;     // the name redaction takes out
  QDateTime now;    // the stamp in the zip's name
  // Of a longer log only its newest lines within this many bytes are taken: a runaway game log
  // must not be taken into memory whole. (The streaming core's logs are rolled over well within
  // it, so they come whole, their run's first lines included.)
  qint64 maxLogBytes = 32LL * 1024 * 1024;
  QString home{};  // the home folder whose user name redaction takes out too

  // This user's folders and the present moment.
  static LogSources current();
};
// "Kestrova-logs-yyyyMMdd-HHmm".
QString bundleName(const QDateTime& now);
// Writes the redacted logs into one zip (a folder named after the bundle, holding the copies)
// and returns its path; none when there was nothing to save or the zip was not written whole.
// Reports made at once are made one after the other.
std::optional<QString> saveLogsBlocking(const LogSources& sources);
// The same for this user, off the calling thread.
QFuture<std::optional<QString>> saveLogs();

// The question asked before a report, in the interface language.
struct Alert {
  QString message;
  QString informative;
  QStringList buttons;  // new report, existing reports, cancel
};
Alert alert();
enum class Answer { newReport, existingReports, cancel };

// Opens addresses in the user's browser and shows files in the file manager.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void open(const QUrl& url) const;
  virtual void reveal(const QString& file) const;
};

// Acts on the alert's answer: the existing reports open in the browser; a new report saves the
// log zip, shows it, and then opens the form that `form` builds for the zip's file name (none
// when no zip was made). Returns at once; `form` and `desktop` are used on the calling thread.
void start(Answer answer, std::function<QUrl(const std::optional<QString>&)> form,
           std::shared_ptr<const Desktop> desktop = std::make_shared<Desktop>());

}  // namespace kestrova::Report
