#pragma once

// The session's processes must not outlive the application, also when it is killed with no
// chance to stop them. A small guard process watches each session: the application holds the
// writing end of the guard's standard input, which the system closes however the application
// ends. A guard told "end" leaves the session alone; one that meets the end of its input
// instead ends the script's process group and then, by name, the runtime's programs that left
// the group (Windows Steam's game, a server the runtime started apart). A guard killed while it
// watches is started again, so that the session stays guarded, but only a few times a minute: a
// guard that cannot live is not started for ever.

#include <sys/types.h>

#include <QProcess>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>

namespace kestrova {

class SessionGuard {
 public:
  // The guard's program: beside the running program, else the one this build made; empty when
  // there is none (the session then runs unguarded).
  static QString program();

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How often a guard that a signal ended is started again: at most `kRestarts` times within
  // `kRestartWindow`; past that the session goes on unwatched and the application's log says so.
  static constexpr int kRestarts = 3;
  static constexpr std::chrono::seconds kRestartWindow{60};

  // `guardProgram` and `clock` are the installed guard and the steady clock unless a test
  // stands in for them.
  explicit SessionGuard(QString guardProgram = program(), Clock clock = {});
  // Still watching: told to stand down, so that only the application's own death ends a
  // session behind its back.
  ~SessionGuard();
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

  // Starts a guard for the process group `group`, whose runtime's programs lie under
  // `runtimeFolder`, and starts it again when a signal ends it before `release`, within the
  // restart budget above. Main thread only, like the session; the restart needs the thread's
  // event loop.
  void watch(pid_t group, const QString& runtimeFolder);
  // The session ended under the application's eyes: the guard leaves and ends itself.
  void release();

  // The guard process's own work, on its standard input `input`: waits for "end" or the end of
  // the input; at the end of the input, TERM to the group, up to `grace` for it to go, KILL, then
  // the stop-everything passes. Returns whether it had to end the session.
  static bool guard(int input, pid_t group, const QString& runtimeFolder, int graceMs = 2000);

 private:
  void start();
  // The guard process ended: started again when a signal ended it while watching, within the
  // budget.
  void ended(QProcess::ExitStatus status);
  bool mayStartAgain();

  QString program_;
  Clock clock_;
  QProcess process_;
  bool watching_ = false;
  // When the guard was started again, within the last restart window.
  std::deque<std::chrono::steady_clock::time_point> restarts_;
};

}  // namespace kestrova
