#include "app/core/session_guard.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <QFileInfo>
#include <QtDebug>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/core/play.h"

namespace kestrova {

namespace {
constexpr char kEnd[] = "end\n";
}  // namespace

QString SessionGuard::program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const QString beside =
        QString::fromStdString((self.parent_path() / "kestrova-session-guard").string());
    if (QFileInfo(beside).isExecutable()) return beside;
  }
#ifdef KESTROVA_SESSION_GUARD
  if (QFileInfo(KESTROVA_SESSION_GUARD).isExecutable())
    return QStringLiteral(KESTROVA_SESSION_GUARD);
#endif
  return {};
}

SessionGuard::SessionGuard(QString guardProgram, Clock clock)
    : program_(std::move(guardProgram)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

SessionGuard::~SessionGuard() {
  release();
}

void SessionGuard::watch(pid_t group, const QString& runtimeFolder) {
  if (program_.isEmpty()) return;
  process_.setProgram(program_);
  process_.setArguments({QString::number(group), runtimeFolder});
  process_.setStandardOutputFile(QProcess::nullDevice());
  process_.setStandardErrorFile(QProcess::nullDevice());
  // A session of its own: a Ctrl-C or a hang-up that ends the application from its terminal
  // must not end the guard with it.
  process_.setChildProcessModifier([] { ::setsid(); });
  // A guard someone killed leaves the session unwatched: were the application to die next, the
  // session's programs would outlive it and refuse the next session. Only a signal ends a guard
  // early (it ends by itself only at "end" or at the application's death), so a guard that
  // cannot run is not started over and over; one that a signal ends at each start (a broken
  // install, a watchdog that kills it) is started again only within the budget.
  QObject::connect(&process_, &QProcess::finished, &process_,
                   [this](int, QProcess::ExitStatus status) { ended(status); });
  watching_ = true;
  restarts_.clear();
  start();
}

void SessionGuard::start() {
  if (!watching_ || process_.state() != QProcess::NotRunning) return;
  process_.start();
  if (!process_.waitForStarted()) {
    watching_ = false;
    process_.close();
  }
}

void SessionGuard::ended(QProcess::ExitStatus status) {
  if (!watching_ || status != QProcess::CrashExit) return;
  if (!mayStartAgain()) {
    watching_ = false;
    const QString said = QStringLiteral(
                             "The session guard was ended again after %1 restarts within %2 s; "
                             "the session goes on unwatched: should the application die now, the "
                             "session's programs stay.")
                             .arg(kRestarts)
                             .arg(kRestartWindow.count());
    qWarning().noquote() << said;
    return;
  }
  // Started once the process has finished its own handling of the exit.
  QMetaObject::invokeMethod(
      &process_, [this] { start(); }, Qt::QueuedConnection);
}

bool SessionGuard::mayStartAgain() {
  const auto now = clock_();
  while (!restarts_.empty() && restarts_.front() <= now - kRestartWindow) restarts_.pop_front();
  if (restarts_.size() >= std::size_t(kRestarts)) return false;
  restarts_.push_back(now);
  return true;
}

void SessionGuard::release() {
  watching_ = false;
  if (process_.state() == QProcess::NotRunning) return;
  process_.write(kEnd);
  process_.waitForBytesWritten(1000);
  process_.closeWriteChannel();
  if (!process_.waitForFinished(2000)) process_.kill();
  process_.waitForFinished(1000);
}

bool SessionGuard::guard(int input, pid_t group, const QString& runtimeFolder, int graceMs) {
  std::string read;
  char buffer[64];
  while (true) {
    const ssize_t n = ::read(input, buffer, sizeof buffer);
    if (n > 0) {
      read.append(buffer, std::size_t(n));
      if (read.find(kEnd) != std::string::npos) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // The application is gone and never said the session ended.
  ::kill(-group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-group, SIGKILL);
  Play::stopEverythingBlocking(runtimeFolder);
  return true;
}

}  // namespace kestrova
