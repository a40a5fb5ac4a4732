#pragma once

// Helpers of the game-session tests: a fixture runtime whose game script is given by the
// test, a loopback listener in SteamVR's place, and log files dated after the session start.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <memory>

#include "app/core/play.h"
#include "tests/support/test_support.h"
#include "tests/app_core/test_env.h"

namespace kestrova::testing {

// A runtime folder whose three launch scripts run `script` (bash), with KESTROVA_REPO
// pointing at it while the object lives.
class FixtureRuntime {
 public:
  explicit FixtureRuntime(const QString& script = "exec sleep 120");
  ~FixtureRuntime();
  QString path() const { return QString::fromStdString(dir_.path().string()); }

 private:
  TempDir dir_;
};

// A listening TCP socket on 127.0.0.1, at `port` or at a free one.
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0);
  ~Listener();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Writes `text` to `path` (creating folders) and dates it `when`.
void writeLog(const QString& path, const QString& text, const QDateTime& when);
// Appends and dates like writeLog.
void appendLog(const QString& path, const QString& text, const QDateTime& when);

// Sets an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QString& value);
  ~ScopedEnv();

 private:
  const char* name_;
};

}  // namespace kestrova::testing
