#pragma once

// The application's support layer: its error record, finished child processes, build
// information, every folder and file it uses, and the small process and port probes.

#include <QFuture>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

namespace kestrova {

// Thrown where a failure must be read by the user; `text` is already in the interface
// language and is shown unchanged.
class Failure : public std::exception {
 public:
  explicit Failure(QString text);
  const QString& text() const { return text_; }
  const char* what() const noexcept override { return utf8_.constData(); }

 private:
  QString text_;
  QByteArray utf8_;
};

// A finished child process. Child processes never throw: a program that could not start
// gives status -1 and the launch error's text. A process ended by a signal gives 128 + the
// signal's number, as a shell reports it.
struct Output {
  int status = 0;
  QString text;
  // The process outlived its time limit and was stopped; `text` holds what it wrote first.
  bool timedOut = false;
};

namespace AppBuild {
// The information dictionary: on this platform the values compiled into the program.
const QVariantMap& info();
std::optional<QString> value(const QString& key);
QString version();
QString commit();
QString description();
// The build label for any dictionary; `description()` applies it to `info()`.
QString describe(const QVariantMap& info);
}  // namespace AppBuild

// The user-defaults store (the user's persisted choices), one file under the user's
// configuration folder.
namespace UserDefaults {
std::unique_ptr<QSettings> store();
}

// Every location is an absolute path. home, support, steamcmd, quorLog, logs, steamClient and
// resources are fixed at first use; the others are computed on each call so that a change of
// the games drive, QZRT_REDIST or KESTROVA_REPO takes effect at once. Nothing here creates or
// checks a folder.
namespace Paths {
QString join(const QString& base, const QString& relative);
QString home();
QString defaultDrive();
QString drive();
void setDrive(const QString& path);
QString steamLibrary();
QString windowsSteamRoot();
QString windowsSteam();
QString redist();
QString support();
QString steamcmd();
QString quorLog();
QString logs();
// The installed resources folder: <install or build dir>/share/kestrova, found from the
// running program's own location.
QString resources();
QString runtime();
QString steamClient();
QString repoURL();
}  // namespace Paths

// Limits of one child process. A child that leaves a background process holding the pipe must
// not hold up the caller: reading stops once the child has exited. Only the newest `maxBytes`
// of its output are kept (a chatty child must not fill the memory). By default a child runs as
// long as it needs (an install that Windows Steam carries out may take hours); with a
// `timeout`, its process group gets TERM and then KILL once that has passed.
struct RunLimits {
  std::optional<std::chrono::milliseconds> timeout;
  qsizetype maxBytes = qsizetype(64) << 20;
};

using Environment = QMap<QString, QString>;

// Runs a program on the calling thread and returns when it has ended. With `env` the child
// gets exactly that environment, else the application's. One pipe takes both standard output
// and standard error; standard input is the null device.
Output runBlocking(const QString& path, const QStringList& args,
                   const std::optional<Environment>& env = std::nullopt, RunLimits limits = {});
// The same on a background thread; never blocks the caller.
QFuture<Output> run(const QString& path, const QStringList& args,
                    const std::optional<Environment>& env = std::nullopt, RunLimits limits = {});

// Processes whose full command line matches `pattern` (extended regular expression), one
// "pid command line" string each.
QStringList pgrepBlocking(const QString& pattern);
QFuture<QStringList> pgrep(const QString& pattern);

// True when a TCP connection to 127.0.0.1:port is accepted.
bool listening(std::uint16_t port);

// "5.0 GB" below 100 GiB, "100 GB" from there on.
QString gigabytes(qint64 bytes);

}  // namespace kestrova
