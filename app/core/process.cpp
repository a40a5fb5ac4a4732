#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QPromise>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/core/support.h"

extern char** environ;

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps only the newest `max` bytes; trims in large steps so appending stays cheap.
class TailBuffer {
 public:
  explicit TailBuffer(qsizetype max)
      : max_(static_cast<std::size_t>(std::max<qsizetype>(0, max))) {}
  void append(const char* data, std::size_t n) {
    bytes_.append(data, n);
    if (bytes_.size() > max_ + max_ / 2 + 65536) bytes_.erase(0, bytes_.size() - max_);
  }
  QString text() const {
    const std::size_t from = bytes_.size() > max_ ? bytes_.size() - max_ : 0;
    return QString::fromUtf8(bytes_.data() + from, static_cast<qsizetype>(bytes_.size() - from));
  }

 private:
  std::size_t max_;
  std::string bytes_;
};

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Ends the child's whole process group: TERM, up to a second for it to go, then KILL.
int stopGroup(pid_t pid) {
  ::kill(-pid, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);
      return statusOf(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return statusOf(status);
}

// Reads what is in the pipe now without waiting. Returns false once the pipe is at its end.
bool drain(int fd, TailBuffer& out) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

QThreadPool& processPool() {
  // Each running child holds a thread for its whole life; the global pool's few threads
  // would let slow children hold up quick ones.
  static QThreadPool& pool = []() -> QThreadPool& {
    static QThreadPool p;
    p.setMaxThreadCount(64);
    return p;
  }();
  return pool;
}

}  // namespace

Output runBlocking(const QString& path, const QStringList& args,
                   const std::optional<Environment>& env, RunLimits limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, QString::fromLocal8Bit(std::strerror(errno))};

  const QByteArray program = path.toLocal8Bit();
  std::vector<QByteArray> argStore{program};
  for (const QString& a : args) argStore.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<QByteArray> envStore;
  std::vector<char*> envp;
  if (env) {
    for (auto it = env->cbegin(); it != env->cend(); ++it) {
      envStore.push_back((it.key() + '=' + it.value()).toLocal8Bit());
    }
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out reaches whatever the child started; default
  // signal handling and an empty mask, whatever this process set up for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawnError = ::posix_spawn(&pid, program.constData(), &actions, &attr, argv.data(),
                                       env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawnError != 0) {
    ::close(fds[0]);
    return {-1,
            QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(spawnError)))};
  }

  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  TailBuffer out(limits.maxBytes);
  const std::optional<Clock::time_point> deadline =
      limits.timeout ? std::optional(Clock::now() + *limits.timeout) : std::nullopt;
  bool pipeOpen = true;
  Output result;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Whatever the child wrote is in the pipe now; a background process it left behind
      // may keep the pipe open, so take what is there and stop reading.
      if (pipeOpen) drain(fds[0], out);
      result.status = statusOf(status);
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      if (pipeOpen) drain(fds[0], out);
      result.status = stopGroup(pid);
      result.timedOut = true;
      break;
    }
    if (pipeOpen) {
      // Short waits so an exit with the pipe still held open is seen promptly.
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) pipeOpen = drain(fds[0], out);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::close(fds[0]);
  result.text = out.text();
  return result;
}

QFuture<Output> run(const QString& path, const QStringList& args,
                    const std::optional<Environment>& env, RunLimits limits) {
  auto promise = std::make_shared<QPromise<Output>>();
  QFuture<Output> future = promise->future();
  promise->start();
  processPool().start([promise, path, args, env, limits] {
    promise->addResult(runBlocking(path, args, env, limits));
    promise->finish();
  });
  return future;
}

QStringList pgrepBlocking(const QString& pattern) {
  // -a prints the pid and the full command line (this pgrep's -l prints only the name).
  const Output out =
      runBlocking("/usr/bin/pgrep", {"-af", pattern}, std::nullopt, {std::chrono::seconds(10)});
  return out.text.split('\n', Qt::SkipEmptyParts);
}

QFuture<QStringList> pgrep(const QString& pattern) {
  auto promise = std::make_shared<QPromise<QStringList>>();
  QFuture<QStringList> future = promise->future();
  promise->start();
  processPool().start([promise, pattern] {
    promise->addResult(pgrepBlocking(pattern));
    promise->finish();
  });
  return future;
}

}  // namespace kestrova
