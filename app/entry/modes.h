#pragma once

// The command-line modes, one file each, and what they share: printing lines, waiting on the
// main thread's event loop, and ending the process. Each mode returns its exit status; the entry
// ends the process with it once everything the mode created is gone.

#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>

namespace kestrova {
class AppModel;
}

namespace kestrova::Modes {

int collectRedist();
int report();
int missingFunctions(const QString& path);
int headsetReport(const QString& path, double macFPS);
int get(const QString& appID, bool flat);
// The same on a model the caller made (tests put another machine's probes behind it).
int get(AppModel& model, const QString& appID, bool flat);
int play(const QString& appID, double seconds, bool flat);
int window();
// The window on a model the caller made, reading `arguments` (the program's path first) for
// the snapshot options.
int window(AppModel& model, const QStringList& arguments);

// One line on standard output, flushed at once so a reader sees it as it happens.
void say(const QString& line);
// Where `say` writes instead, for tests; none writes to standard output again.
void setLineSink(std::function<void(const QString& line)> sink);
QString yesNo(bool value);

// Gives the main thread back to its event loop for `period`, so the model's and the session's
// timers keep firing while a mode waits.
void sleepFor(std::chrono::milliseconds period);
// A bounded poll: up to `checks` checks, sleeping `period` after each one at which `holds` is
// still true.
void waitWhile(int checks, std::chrono::milliseconds period, const std::function<bool()>& holds);

// Runs the main thread's event loop until `future` has finished (or was given up).
template <typename T>
void await(const QFuture<T>& future) {
  if (future.isFinished()) return;
  QEventLoop loop;
  QFutureWatcher<T> watcher;
  QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
  watcher.setFuture(future);
  if (!watcher.isFinished()) loop.exec();
}

}  // namespace kestrova::Modes
