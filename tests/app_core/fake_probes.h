#pragma once

// Probe answers a test controls, in place of this machine's: the application model asks
// through them, so a test can be a Mac with Steam running, or one without.

#include <QFuture>
#include <QList>
#include <QMap>
#include <QPromise>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "app/core/probes.h"

namespace kestrova::testing {

// An asynchronous probe answer. Held answers wait until the test releases them, so a test can
// let passes overlap and finish in any order.
template <typename T>
struct Answer {
  T value{};
  bool hold = false;
  mutable int asks = 0;
  mutable QList<std::shared_ptr<QPromise<T>>> held{};

  QFuture<T> ask() const {
    ++asks;
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    if (!hold) {
      promise->addResult(value);
      promise->finish();
    } else {
      held.append(promise);
    }
    return promise->future();
  }
  void release(int i, T answer) {
    held[i]->addResult(answer);
    held[i]->finish();
  }
};

class FakeProbes : public SystemProbes {
 public:
  bool silicon = true;
  bool versionOK = true;
  mutable int versionAsks = 0;
  bool steam = true;
  bool windowsSteam = true;
  std::optional<qint64> free = 5 << 20;
  QMap<QString, std::optional<qint64>> freeAt;  // answers for particular folders
  mutable QString freeAskedFor;
  mutable QString pattern;
  Answer<bool> rosettaAnswer{true};
  Answer<bool> steamAnswer{true};
  Answer<bool> windowsSteamAnswer{true};
  Answer<QStringList> programs;
  Answer<Output> installer{Output{0, "installed"}};

  bool appleSilicon() const override { return silicon; }
  bool systemVersionOK() const override {
    ++versionAsks;
    return versionOK;
  }
  QFuture<bool> rosetta() const override { return rosettaAnswer.ask(); }
  QFuture<Output> installRosetta() const override { return installer.ask(); }
  std::optional<qint64> freeSpace(const QString& path) const override {
    freeAskedFor = path;
    return freeAt.contains(path) ? freeAt.value(path) : free;
  }
  bool steamInstalled() const override { return steam; }
  QFuture<bool> steamRunning() const override { return steamAnswer.ask(); }
  bool windowsSteamInstalled() const override { return windowsSteam; }
  QFuture<bool> windowsSteamRunning() const override { return windowsSteamAnswer.ask(); }
  QFuture<QStringList> pgrep(const QString& p) const override {
    pattern = p;
    return programs.ask();
  }
};

}  // namespace kestrova::testing
