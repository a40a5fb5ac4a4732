/*
 * Implements the session-test helpers. FixtureRuntime writes the test's script into the three
 * launch scripts and points KESTROVA_REPO at its folder until it is destroyed. Listener holds a
 * loopback TCP listening socket. writeLog and appendLog write text and then set the file's
 * modification time. ScopedEnv sets an environment variable and unsets it on destruction.
 */
#include "tests/app_core/session_fixture.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kestrova::testing {

FixtureRuntime::FixtureRuntime(const QString& script) {
  QDir().mkpath(path() + "/scripts");
  for (const char* name : {"launch_qzrt_game.sh", "launch_qzrt_alyx.sh", "launch_qzrt_nms_vr.sh"}) {
    QFile f(path() + "/scripts/" + name);
    // A script that cannot be opened is skipped without notice. Each script ends with a newline
    // after the given text.
    if (f.open(QIODevice::WriteOnly)) f.write(script.toUtf8() + "\n");
  }
  ::setenv("KESTROVA_REPO", path().toLocal8Bit().constData(), 1);
}

FixtureRuntime::~FixtureRuntime() {
  ::unsetenv("KESTROVA_REPO");
}

Listener::Listener(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is read back from the bound socket, so a requested port of 0 reports the free port
  // the kernel chose.
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  ::close(fd_);
}

namespace {
void put(const QString& path, const QString& text, const QDateTime& when,
         QIODevice::OpenMode mode) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(mode)) return;
  f.write(text.toUtf8());
  // Flushing before setting the time keeps the buffered write from updating the modification time
  // again after when is set.
  f.flush();
  f.setFileTime(when, QFileDevice::FileModificationTime);
}
}  // namespace

void writeLog(const QString& path, const QString& text, const QDateTime& when) {
  put(path, text, when, QIODevice::WriteOnly | QIODevice::Truncate);
}

void appendLog(const QString& path, const QString& text, const QDateTime& when) {
  put(path, text, when, QIODevice::WriteOnly | QIODevice::Append);
}

// Only the pointer is kept, so name must outlive the object, as a string literal does.
ScopedEnv::ScopedEnv(const char* name, const QString& value) : name_(name) {
  ::setenv(name, value.toLocal8Bit().constData(), 1);
}
ScopedEnv::~ScopedEnv() {
  ::unsetenv(name_);
}

}  // namespace kestrova::testing
