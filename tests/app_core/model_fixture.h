#pragma once

// The application model's test fixture: probe answers a test controls, a timer it fires by
// hand, and a private games drive with an empty user-defaults store for each test.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>

#include <memory>

#include "app/core/model.h"
#include "tests/app_core/fake_probes.h"
#include "tests/app_core/pool_work.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

namespace kestrova::testing {

using namespace std::chrono_literals;

class ManualTimer : public RefreshTimer {
 public:
  void start(std::chrono::milliseconds every, std::function<void()> tick) override {
    interval = every;
    tick_ = std::move(tick);
  }
  void fire() { tick_(); }
  std::chrono::milliseconds interval{0};

 private:
  std::function<void()> tick_;
};

inline const QStringList kStoredKeys = {"steamAccount", "headset", "wired", "quality",
                                        "headsetRoutes"};
inline const QString kWindowsSteamLine = "41 /q/build/qzrt steam.exe -silent";
inline const QString kGameLine = "42 /q/build/qzrt C:/Games/NMS/Binaries/NMS.exe";

inline void write(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
}

template <typename T>
void wait(QFuture<T> future) {
  ASSERT_TRUE(processEventsUntil([&] { return future.isFinished(); }, 20000));
}

inline Game game(const QString& id, bool exe = true, QStringList antiCheat = {}) {
  Game g;
  g.id = id;
  g.name = "Game " + id;
  g.folder = "/games/" + id;
  if (exe) g.exe = "/games/" + id + "/game.exe";
  g.title = Title::named(id);
  g.antiCheat = std::move(antiCheat);
  return g;
}

// A private games drive, an empty user-defaults store and fake probes for each test.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApp();
    auto store = UserDefaults::store();
    for (const QString& key : kStoredKeys) store->remove(key);
    drive_ = QString::fromStdString(dir_.path().string());
    Paths::setDrive(drive_);
  }
  void TearDown() override {
    auto store = UserDefaults::store();
    for (const QString& key : kStoredKeys) store->remove(key);
    store->remove("drive");
  }

  ModelPtr make() {
    auto timer = std::make_unique<ManualTimer>();
    timer_ = timer.get();
    return makeModel(probes_, std::move(timer));
  }
  // Probes answered and library loaded.
  // Probes answered (the start-up pass and one more) and the library loaded.
  void settle(AppModel& model) {
    wait(model.refresh());
    ASSERT_TRUE(processEventsUntil([&] { return probes_->programs.asks >= 2; }, 5000));
    wait(model.loadLibrary());
  }

  void seed(const QString& key, const QVariant& value) {
    UserDefaults::store()->setValue(key, value);
  }
  QVariant stored(const QString& key) { return UserDefaults::store()->value(key); }

  // An installed app in a library under the drive, with the program files named.
  void install(const QString& library, const QString& id, const QString& name,
               const QStringList& programs = {}) {
    const QString base = Paths::join(drive_, library);
    const QString dir = "dir" + id;
    write(base + "/steamapps/appmanifest_" + id + ".acf",
          QStringLiteral("\"AppState\"\n{\n\t\"appid\"\t\t\"%1\"\n\t\"name\"\t\t\"%2\"\n"
                         "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"%3\"\n"
                         "\t\"SizeOnDisk\"\t\t\"1000\"\n}\n")
              .arg(id, name, dir)
              .toUtf8());
    QDir().mkpath(base + "/steamapps/common/" + dir);
    for (const QString& program : programs) {
      write(base + "/steamapps/common/" + dir + "/" + program, "MZ");
    }
  }
  void gather(int dlls) {
    QStringList names;
    for (int i = 0; i < dlls; ++i) names << QString("\"d%1.dll\": {}").arg(i);
    write(Paths::join(drive_, "qzrt_redist/manifest.json"),
          ("{\"dlls\": {" + names.join(", ") + "}}").toUtf8());
  }

  // A game whose program file exists on the drive, as a session needs it.
  Game onDrive(const QString& id) {
    Game g = game(id);
    g.folder = Paths::join(drive_, "games/" + id);
    g.exe = g.folder + "/game.exe";
    write(*g.exe, "MZ");
    return g;
  }

  TempDir dir_;
  QString drive_;
  std::shared_ptr<FakeProbes> probes_ = std::make_shared<FakeProbes>();
  ManualTimer* timer_ = nullptr;
};

}  // namespace kestrova::testing
