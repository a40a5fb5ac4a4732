#include "app/services/console.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <thread>
#include <vector>

#include "app/core/language.h"

namespace kestrova {

namespace {

bool validUtf8(const char* data, qsizetype size) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  qsizetype i = 0;
  while (i < size) {
    const unsigned char c = s[i];
    int extra = 0;
    unsigned int code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= size) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    static constexpr unsigned int smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// How many leading bytes of `pending` to decode now: up to 3 trailing bytes of a character
// that is still arriving wait for the next read; bytes that can never decode do not.
qsizetype decodableCut(const QByteArray& pending) {
  const qsizetype n = pending.size();
  for (qsizetype cut = n; cut >= n - 3 && cut >= 0; --cut) {
    if (validUtf8(pending.constData(), cut)) return cut;
  }
  return n;
}

// The shell's form of a wait status: the exit code, or 128 + the signal that ended it.
int exitCode(int status) {
  const int signal = status & 0x7F;
  return signal != 0 ? (signal | 0x80) : ((status >> 8) & 0xFF);
}

Failure systemFailure(const QString& what, int code) {
  return Failure(what + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(code)));
}

}  // namespace

ConsoleAsk ConsoleAsk::secretAsk() {
  return {Kind::secret, T("Steam password", "Steam のパスワード")};
}

ConsoleAsk ConsoleAsk::codeAsk() {
  return {Kind::code, T("Steam Guard code (from the e-mail or the Steam Mobile app)",
                        "Steam Guard コード（メールか Steam モバイルアプリ）")};
}

const QRegularExpression& Console::escape() {
  static const QRegularExpression re(QStringLiteral("\x1B\\[[0-9;?]*[ -/]*[@-~]"));
  return re;
}

const QRegularExpression& Console::progressLine() {
  static const QRegularExpression re(
      QStringLiteral(R"(Update state \(0x[0-9a-fA-F]+\) ([a-z ]+), progress: ([0-9.]+))"));
  return re;
}

const QRegularExpression& Console::secretPrompt() {
  static const QRegularExpression re(QStringLiteral(R"((?i)password:\s*$)"));
  return re;
}

const QRegularExpression& Console::codePrompt() {
  static const QRegularExpression re(QStringLiteral(
      R"((?i)(steam ?guard|two-factor|authenticator|auth)[^:\n]*code[^:\n]*:\s*$|(?i)enter the current code[^:\n]*:?\s*$)"));
  return re;
}

Console::Console(std::chrono::milliseconds killGrace, QObject* parent)
    : QObject(parent), killGrace_(killGrace) {}

Console::~Console() {
  closeTerminal();
}

template <typename T>
void Console::assign(T& member, const T& value, void (Console::*changed)()) {
  if (member == value) return;
  member = value;
  emit(this->*changed)();
}

QVariant Console::askingValue() const {
  return asking_ ? QVariant::fromValue(*asking_) : QVariant();
}

QVariant Console::progressValue() const {
  return progress_ ? QVariant(*progress_) : QVariant();
}

QVariant Console::exitStatusValue() const {
  return exitStatus_ ? QVariant(*exitStatus_) : QVariant();
}

void Console::clear() {
  assign(lines_, QStringList(), &Console::linesChanged);
  assign(partial_, QString(), &Console::partialChanged);
  assign(asking_, std::optional<Ask>(), &Console::askingChanged);
  assign(progress_, std::optional<double>(), &Console::progressChanged);
  assign(stage_, QString(), &Console::stageChanged);
  assign(exitStatus_, std::optional<int>(), &Console::exitStatusChanged);
  assign(phoneConfirmation_, false, &Console::phoneConfirmationChanged);
}

void Console::start(const QStringList& command, const Environment& environment) {
  clear();
  if (command.isEmpty() || command.first().isEmpty()) throw Failure(QStringLiteral("no program"));

  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    throw systemFailure(QStringLiteral("openpty"), errno);
  }
  // Other programs the application starts must not hold this terminal open.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  const char* slavePath = ::ptsname(master);
  if (!slavePath) {
    const int code = errno;
    ::close(slave);
    ::close(master);
    throw systemFailure(QStringLiteral("ptsname"), code);
  }

  std::vector<QByteArray> argStore;
  for (const QString& arg : command) argStore.push_back(arg.toUtf8());
  std::vector<char*> argv;
  for (QByteArray& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<QByteArray> envStore;
  for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
    envStore.push_back((it.key() + '=' + it.value()).toUtf8());
  }
  std::vector<char*> envp;
  for (QByteArray& entry : envStore) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The child opens the terminal by its path after it has started its own session, so the
  // terminal becomes its controlling terminal; it inherits no other descriptor.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, slavePath, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t reset;
  sigemptyset(&reset);
  sigaddset(&reset, SIGINT);
  sigaddset(&reset, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &reset);

  pid_t pid = 0;
  const int result =
      ::posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(slave);
  if (result != 0) {
    ::close(master);
    throw systemFailure(command.first(), result);
  }

  closeTerminal();
  master_ = master;
  pid_ = pid;
  const quint64 run = ++run_;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  reader_ = new QSocketNotifier(master_, QSocketNotifier::Read, this);
  connect(reader_, &QSocketNotifier::activated, this, &Console::readOutput);
  assign(running_, true, &Console::runningChanged);

  // The watcher waits for the exit without reaping: the child stays a zombie until the main
  // thread reaps it in `ended`, so a signal sent before then can never reach a reused pid.
  QPointer<Console> self(this);
  std::thread([self, pid, run] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // the application is going away
    QMetaObject::invokeMethod(
        app,
        [self, pid, run] {
          int status = 0;
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          if (self && self->run_ == run) self->ended(exitCode(status));
        },
        Qt::QueuedConnection);
  }).detach();
}

void Console::readOutput() {
  if (master_ < 0) return;
  char buffer[readSize];
  const ssize_t got = ::read(master_, buffer, sizeof buffer);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    // End of output (the terminal hung up): the run ends when the child is reaped.
    closeTerminal();
    return;
  }
  take(QByteArray(buffer, static_cast<qsizetype>(got)));
}

void Console::closeTerminal() {
  if (reader_) {
    reader_->setEnabled(false);
    reader_->deleteLater();
    reader_ = nullptr;
  }
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

void Console::send(const QString& text) {
  if (master_ < 0 || !running_) return;
  QByteArray bytes = text.toUtf8();
  bytes.append('\r');
  [[maybe_unused]] const ssize_t written = ::write(master_, bytes.constData(), bytes.size());
  // The text may be a password.
  explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
  assign(asking_, std::optional<Ask>(), &Console::askingChanged);
}

void Console::cancel() {
  if (!running_ || pid_ <= 0) return;
  // The child leads its own process group (it started a session), and steamcmd's script runs
  // the real program as its child: the whole group is stopped, so no download goes on alone.
  ::kill(-pid_, SIGINT);
  const quint64 run = run_;
  const int pid = pid_;
  QTimer::singleShot(killGrace_, this, [this, run, pid] {
    // Still unreaped, so the group is still this child's.
    if (running_ && run_ == run) ::kill(-pid, SIGKILL);
  });
}

QFuture<int> Console::finished() {
  if (exitStatus_ && !running_) return QtFuture::makeReadyFuture(*exitStatus_);
  auto promise = std::make_shared<QPromise<int>>();
  promise->start();
  waiters_.append(promise);
  return promise->future();
}

void Console::take(const QByteArray& bytes) {
  pending_.append(bytes);
  const qsizetype cut = decodableCut(pending_);
  QString text = QString::fromUtf8(pending_.constData(), cut);
  pending_.remove(0, cut);
  text.remove(escape());

  QString line = partial_;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == u'\n' || (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')) {
      if (c == u'\r') ++i;
      assign(partial_, line, &Console::partialChanged);
      finishLine();
      line.clear();
    } else if (c == u'\r') {
      line.clear();
    } else {
      line.append(c);
    }
  }
  assign(partial_, line, &Console::partialChanged);

  // A question is withdrawn once more text stands on the prompt line or the line is finished.
  if (!text.isEmpty() && asking_ && (!partial_.isEmpty() || text.contains(u'\n'))) {
    assign(asking_, std::optional<Ask>(), &Console::askingChanged);
  }
  detectPrompt();
}

void Console::detectPrompt() {
  if (secretPrompt().match(partial_).hasMatch()) {
    assign(asking_, std::optional<Ask>(Ask::secretAsk()), &Console::askingChanged);
  } else if (codePrompt().match(partial_).hasMatch()) {
    assign(asking_, std::optional<Ask>(Ask::codeAsk()), &Console::askingChanged);
  }
}

void Console::finishLine() {
  const QString line = partial_;
  assign(partial_, QString(), &Console::partialChanged);
  interpret(line);
  lines_.append(line);
  if (lines_.size() > maxLines) lines_.erase(lines_.begin(), lines_.end() - maxLines);
  emit linesChanged();
}

void Console::interpret(const QString& line) {
  const QRegularExpressionMatch m = progressLine().match(line);
  if (m.hasMatch() && m.hasCaptured(1) && m.hasCaptured(2)) {
    bool ok = false;
    const double percent = m.captured(2).toDouble(&ok);
    if (ok) {
      assign(stage_, m.captured(1), &Console::stageChanged);
      assign(progress_, std::optional<double>(percent / 100), &Console::progressChanged);
    }
  }
  if (line.contains(QStringLiteral("confirm the login in the Steam Mobile app"),
                    Qt::CaseInsensitive)) {
    assign(phoneConfirmation_, true, &Console::phoneConfirmationChanged);
  }
  if (line.contains(QStringLiteral("Logged in OK")) ||
      line.contains(QStringLiteral("Waiting for user info...OK"))) {
    assign(phoneConfirmation_, false, &Console::phoneConfirmationChanged);
  }
}

void Console::ended(int status) {
  // What the child wrote just before it ended may still wait in the terminal: read it now,
  // so the last lines of a run are never lost to the race between the two watchers. Bounded,
  // since a process left behind on the terminal may keep writing.
  for (int reads = 0; master_ >= 0 && reads < 64; ++reads) {
    char buffer[readSize];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) break;
    take(QByteArray(buffer, static_cast<qsizetype>(got)));
  }
  assign(running_, false, &Console::runningChanged);
  assign(exitStatus_, std::optional<int>(status), &Console::exitStatusChanged);
  assign(asking_, std::optional<Ask>(), &Console::askingChanged);
  closeTerminal();
  if (!partial_.isEmpty()) {
    lines_.append(partial_);
    emit linesChanged();
    assign(partial_, QString(), &Console::partialChanged);
  }
  const auto waiters = std::exchange(waiters_, {});
  for (const auto& waiter : waiters) {
    waiter->addResult(status);
    waiter->finish();
  }
}

}  // namespace kestrova
