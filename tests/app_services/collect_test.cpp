// Gathering the runtime DLLs from a games drive into the destination folder with its manifest.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "app/core/support.h"
#include "app/services/redist.h"
#include "tests/app_core/test_env.h"
#include "tests/app_services/redist_fixtures.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using testing::cabinet;
using testing::dllImage;
using testing::readBytes;
using testing::writeBytes;
using Json = nlohmann::json;

class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::testApp();
    drive_ = QString::fromStdString(dir_.path().string());
    Paths::setDrive(drive_);
    // The work folder goes below TMPDIR; a private one shows that it is removed again.
    tmp_ = at("tmp");
    QDir().mkpath(tmp_);
    ::setenv("TMPDIR", tmp_.toLocal8Bit().constData(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    UserDefaults::store()->remove("drive");
    EXPECT_TRUE(QDir(tmp_).isEmpty()) << "the work folder was left behind";
  }

  QString at(const QString& relative) const { return Paths::join(drive_, relative); }
  QString dest(const QString& name) const { return Paths::join(Paths::redist(), name); }
  void dll(const QString& relative, std::optional<std::array<int, 4>> version,
           std::uint16_t machine = 0x8664, const QByteArray& marker = {}) {
    writeBytes(at(relative), dllImage({machine, version, std::nullopt}) + marker);
  }
  Json manifest() const { return Json::parse(readBytes(dest("manifest.json")).toStdString()); }

  testing::TempDir dir_;
  QString drive_;
  QString tmp_;
};

TEST_F(Collection, NothingFoundStillWritesTheManifest) {
  EXPECT_EQ(Redist::collectBlocking(), 0);
  EXPECT_EQ(
      readBytes(dest("manifest.json")),
      "{\n  \"dlls\": {},\n  \"roots\": [\n    \"qzrt_steam\",\n    \"qzrt_library\"\n  ]\n}");
  EXPECT_EQ(Redist::count(), 0);
}

TEST_F(Collection, NewestX64CopyOfEachNameWins) {
  // Later in the walk but older: must not replace the newer copy, whatever the order.
  dll("qzrt_steam/steamapps/common/A/vcruntime140.dll", std::array{14, 40, 2, 0});
  dll("qzrt_steam/steamapps/common/B/VCRUNTIME140.dll", std::array{14, 38, 9, 0});
  dll("qzrt_library/lib/steamapps/common/C/vcruntime140.dll", std::array{14, 38, 9, 0});
  // Equal versions: the copy under qzrt_steam, searched first, stays.
  dll("qzrt_steam/steamapps/common/B/msvcp140.dll", std::array{14, 40, 2, 0}, 0x8664, "first");
  dll("qzrt_library/lib/steamapps/common/C/msvcp140.dll", std::array{14, 40, 2, 0}, 0x8664,
      "second");
  // No version loses to any version; between two without, the first stays.
  dll("qzrt_steam/steamapps/common/A/xinput1_3.dll", std::nullopt, 0x8664, "none-first");
  dll("qzrt_steam/steamapps/common/B/xinput1_3.dll", std::nullopt, 0x8664, "none-second");
  dll("qzrt_steam/steamapps/common/B/x3daudio1_7.dll", std::nullopt);
  dll("qzrt_library/lib/steamapps/common/C/x3daudio1_7.dll", std::array{9, 28, 1886, 0});
  // 32-bit copies and names nobody asked for are never gathered.
  dll("qzrt_steam/steamapps/common/A/d3dx9_43.dll", std::array{9, 29, 952, 3111}, 0x14C);
  dll("qzrt_steam/steamapps/common/A/d3d11.dll", std::array{10, 0, 0, 0});

  EXPECT_EQ(Redist::collectBlocking(), 4);
  const Json m = manifest();
  EXPECT_EQ(m["dlls"]["vcruntime140.dll"]["version"], "14.40.2.0");
  EXPECT_EQ(m["dlls"]["vcruntime140.dll"]["source"],
            "qzrt_steam/steamapps/common/A/vcruntime140.dll");
  EXPECT_EQ(m["dlls"]["msvcp140.dll"]["source"], "qzrt_steam/steamapps/common/B/msvcp140.dll");
  EXPECT_TRUE(readBytes(dest("msvcp140.dll")).endsWith("first"));
  EXPECT_TRUE(m["dlls"]["xinput1_3.dll"]["version"].is_null());
  EXPECT_TRUE(readBytes(dest("xinput1_3.dll")).endsWith("none-first"));
  EXPECT_EQ(m["dlls"]["x3daudio1_7.dll"]["version"], "9.28.1886.0");
  EXPECT_FALSE(m["dlls"].contains("d3dx9_43.dll"));
  EXPECT_FALSE(QFileInfo::exists(dest("d3dx9_43.dll")));
  for (const auto& [name, entry] : m["dlls"].items()) {
    const QByteArray digest =
        QCryptographicHash::hash(readBytes(dest(QString::fromStdString(name))),
                                 QCryptographicHash::Sha256)
            .toHex();
    EXPECT_EQ(entry["sha256"], digest.toStdString()) << name;
    EXPECT_FALSE(QFileInfo::exists(dest(QString::fromStdString(name) + ".tmp")));
  }
  EXPECT_EQ(Redist::count(), 4);
}

TEST_F(Collection, RuntimeInstallersInCommonRedistAreUnpacked) {
  const QByteArray runtime = cabinet(
      {{"F_CENTRAL_vcruntime140_1_x64",
        dllImage({0x8664, std::array{14, 42, 1, 0}, QString("VCRUNTIME140_1.DLL")})},
       {"F_CENTRAL_msvcp140_x86", dllImage({0x14C, std::array{14, 42, 1, 0}, std::nullopt})},
       {"readme.txt", "not a program"}});
  const QByteArray installer = QByteArray("MZ") + QByteArray(510, 0) + runtime;
  writeBytes(at("qzrt_steam/steamapps/common/Game/_CommonRedist/vcredist/VC_redist.x64.exe"),
             installer);
  // The same installer elsewhere, and the 32-bit one, are not looked at.
  writeBytes(at("qzrt_steam/steamapps/common/Game/bin/VC_redist.x64.exe"), installer);
  writeBytes(at("qzrt_library/l/steamapps/common/G/_COMMONREDIST/VC_redist.x86.exe"), installer);

  QStringList notes;
  EXPECT_EQ(Redist::collectBlocking([&](const QString& n) { notes.append(n); }), 1);
  EXPECT_EQ(notes, QStringList{"VC_redist.x64.exe"});
  const Json m = manifest();
  EXPECT_EQ(m["dlls"]["vcruntime140_1.dll"]["source"],
            "qzrt_steam/steamapps/common/Game/_CommonRedist/vcredist/VC_redist.x64.exe "
            "(installer)");
  EXPECT_EQ(m["dlls"]["vcruntime140_1.dll"]["version"], "14.42.1.0");
  EXPECT_EQ(readBytes(dest("vcruntime140_1.dll")),
            dllImage({0x8664, std::array{14, 42, 1, 0}, QString("VCRUNTIME140_1.DLL")}));
}

qint64 bytesBelow(const QString& folder) {
  qint64 total = 0;
  for (const QString& f : Redist::files(folder)) total += QFileInfo(f).size();
  return total;
}

// Installers are unpacked one at a time: before the next one, the last one's folder is gone and
// only the copy taken so far of each DLL name is kept, so the work folder holds about one
// installer at a time however many there are.
TEST_F(Collection, WorkFolderHoldsOneInstallerAtATime) {
  constexpr qint64 kMiB = 1 << 20;
  const auto installer = [](std::array<int, 4> version, char marker) {
    const QByteArray dll =
        dllImage({0x8664, version, QString("VCRUNTIME140_1.DLL")}) + QByteArray(kMiB, marker);
    return QByteArray("MZ") + QByteArray(510, 0) +
           cabinet(
               {{"F_CENTRAL_vcruntime140_1_x64", dll}, {"filler.bin", QByteArray(4 * kMiB, 'f')}});
  };
  // In walking order: a first copy, an older one, a newer one, and one as new as that.
  const std::pair<const char*, QByteArray> games[] = {{"A", installer({14, 40, 0, 0}, 'a')},
                                                      {"B", installer({14, 38, 0, 0}, 'b')},
                                                      {"C", installer({14, 42, 0, 0}, 'c')},
                                                      {"D", installer({14, 42, 0, 0}, 'd')}};
  for (const auto& [game, bytes] : games) {
    writeBytes(at(QStringLiteral("qzrt_steam/steamapps/common/%1/_CommonRedist/VC_redist.x64.exe")
                      .arg(game)),
               bytes);
  }

  // What the work folder holds as each installer is about to be unpacked.
  QList<qint64> held;
  EXPECT_EQ(Redist::collectBlocking([&](const QString&) { held.append(bytesBelow(tmp_)); }), 1);
  ASSERT_EQ(held.size(), 4);
  for (qsizetype i = 0; i < held.size(); ++i) {
    EXPECT_LE(held[i], 2 * kMiB) << "before installer " << games[i].first;
  }
  const Json m = manifest();
  EXPECT_EQ(m["dlls"]["vcruntime140_1.dll"]["version"], "14.42.0.0");
  EXPECT_EQ(m["dlls"]["vcruntime140_1.dll"]["source"],
            "qzrt_steam/steamapps/common/C/_CommonRedist/VC_redist.x64.exe (installer)");
  EXPECT_TRUE(readBytes(dest("vcruntime140_1.dll")).endsWith(QByteArray(kMiB, 'c')));
}

TEST_F(Collection, ReplacesInPlaceAndKeepsUnlistedOldFiles) {
  writeBytes(dest("xinput1_4.dll"), "old content");
  writeBytes(dest("d3dx9_43.dll"), "gathered last time");
  dll("qzrt_steam/steamapps/common/A/XInput1_4.dll", std::array{10, 0, 1, 0});
  EXPECT_EQ(Redist::collectBlocking(), 1);
  EXPECT_EQ(readBytes(dest("xinput1_4.dll")), dllImage({0x8664, std::array{10, 0, 1, 0}, {}}));
  EXPECT_EQ(readBytes(dest("d3dx9_43.dll")), "gathered last time");
  EXPECT_FALSE(manifest()["dlls"].contains("d3dx9_43.dll"));
}

TEST_F(Collection, FailuresReachTheCallerAndTheOldManifestStays) {
  dll("qzrt_steam/steamapps/common/A/xinput1_4.dll", std::array{10, 0, 1, 0});
  writeBytes(dest("manifest.json"), "{\"dlls\": {\"a.dll\": {}, \"b.dll\": {}}}");
  // A folder where the DLL should go: the rename onto it fails.
  QDir().mkpath(dest("xinput1_4.dll/inside"));
  try {
    Redist::collectBlocking();
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.text(), dest("xinput1_4.dll") + ": Is a directory");
  }
  EXPECT_EQ(Redist::count(), 2);

  // Through the future, on another thread, the same failure arrives.
  Paths::setDrive(at("a-file"));
  writeBytes(at("a-file"), "not a folder");
  QFuture<int> future = Redist::collect();
  ASSERT_TRUE(testing::processEventsUntil([&] { return future.isFinished(); }, 30000));
  EXPECT_THROW(future.result(), Failure);
}

TEST_F(Collection, CountReadsOnlyAnObjectOfDlls) {
  const std::pair<const char*, int> cases[] = {
      {"{\"dlls\": {\"a.dll\": {}, \"b.dll\": {}}, \"roots\": []}", 2},
      {"{\"dlls\": [\"a.dll\", \"b.dll\"]}", 0},
      {"{\"dlls\": {\"a.dll\": ", 0},
      {"[1, 2]", 0},
      {"{\"roots\": []}", 0},
      {"{\"dlls\": {\"deep\": [[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]}}", 0}};
  EXPECT_EQ(Redist::count(), 0) << "missing file";
  for (const auto& [text, expected] : cases) {
    writeBytes(dest("manifest.json"), text);
    EXPECT_EQ(Redist::count(), expected) << text;
  }
}

TEST_F(Collection, RelativeToTheDrive) {
  EXPECT_EQ(Redist::relative(at("qzrt_steam/x/../a.dll")), "qzrt_steam/a.dll");
  EXPECT_EQ(Redist::relative("/elsewhere/b.dll"), "/elsewhere/b.dll");
  EXPECT_EQ(Redist::relative(drive_ + "-other/c.dll"), drive_ + "-other/c.dll");
}

}  // namespace
}  // namespace kestrova
