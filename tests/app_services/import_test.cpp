// Finding an importable Steam library from a picked folder, and copying an app from it into
// the games folder's own library.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <mutex>

#include "app/core/support.h"
#include "app/services/import.h"
#include "tests/app_core/test_env.h"
#include "tests/app_services/redist_fixtures.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;
using testing::readBytes;
using testing::writeBytes;

QByteArray acf(const QString& id, const QString& name, const QString& installdir,
               qint64 size = 1000) {
  // Builds the text of a Steam app manifest, an "AppState" block of quoted key and value pairs,
  // from the given id, name, install folder and size. The size defaults to 1000, the same size
  // that app() returns in its SteamApp.
  return QStringLiteral(
             "\"AppState\"\n{\n\t\"appid\"\t\t\"%1\"\n\t\"name\"\t\t\"%2\"\n"
             "\t\"installdir\"\t\t\"%3\"\n\t\"SizeOnDisk\"\t\t\"%4\"\n}\n")
      .arg(id, name, installdir)
      .arg(size)
      .toUtf8();
}

// Each test gets a fresh temporary root, and that root's "drive" subfolder is set as the games
// drive. This puts the library that imports go into (Paths::steamLibrary()) inside the temporary
// folder.
class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::testApp();
    root_ = QString::fromStdString(dir_.path().string());
    // The drive is kept in user defaults, which is why TearDown removes the "drive" key
    // afterwards.
    Paths::setDrive(at("drive"));
  }
  void TearDown() override { UserDefaults::store()->remove("drive"); }

  QString at(const QString& relative) const { return Paths::join(root_, relative); }
  // An app in the library at `library`, with its folder when `present`.
  SteamApp app(const QString& library, const QString& id, const QString& name,
               const QString& installdir, bool present = true) {
    // Manifests sit under the library's steamapps folder and game folders under
    // steamapps/common/<installdir>, the layout that importable() searches for.
    const QString manifest = Paths::join(library, "steamapps/appmanifest_" + id + ".acf");
    writeBytes(manifest, acf(id, name, installdir));
    if (present) {
      writeBytes(Paths::join(library, "steamapps/common/" + installdir + "/game.exe"), "MZgame");
      // The dot-file under data/ lets the copy tests check that hidden files are carried along.
      writeBytes(Paths::join(library, "steamapps/common/" + installdir + "/data/.hidden"), "h");
    }
    return {id, name, installdir, manifest, 1000};
  }
  // Builds a path inside the games folder's own library, where importAppBlocking puts its copies.
  QString imported(const QString& relative) const {
    return Paths::join(Paths::steamLibrary(), relative);
  }

  testing::TempDir dir_;
  QString root_;
};

// Picking the library, its steamapps, steamapps/common or one game folder all resolve to the same
// library. App 40 is left out of the result because its folder is missing.
TEST_F(Import, FindsTheLibraryFromAnyFolderUpToThreeLevelsInside) {
  const QString lib = at("windows/SteamLibrary");
  app(lib, "20", "beta", "Beta");
  app(lib, "30", "Bravo", "Bravo");
  app(lib, "10", "beta", "Beta2");
  app(lib, "40", "Gone", "Gone", false);
  const QStringList found = {lib, lib + "/steamapps", lib + "/steamapps/common",
                             lib + "/steamapps/common/Beta/"};
  for (const QString& picked : found) {
    const std::optional<ImportableLibrary> result = Library::importable(picked);
    ASSERT_TRUE(result) << picked.toStdString();
    EXPECT_EQ(result->library, lib);
    QStringList ids;
    for (const SteamApp& a : result->apps) ids.append(a.id);
    // Capitals first; equal names keep the library's order (by id).
    EXPECT_EQ(ids, (QStringList{"30", "10", "20"}));
  }
  // This folder is four levels below the library, one more than the deepest pick accepted, so
  // nothing is found.
  EXPECT_EQ(Library::importable(lib + "/steamapps/common/Beta/data"), std::nullopt);
}

TEST_F(Import, LibraryWithoutPresentAppsSendsTheSearchUpwards) {
  const QString outer = at("outer");
  app(outer, "70", "Outer", "Inner");
  // A library inside the game folder whose only app is missing.
  app(outer + "/steamapps/common/Inner", "71", "Missing", "Missing", false);
  const std::optional<ImportableLibrary> result =
      Library::importable(outer + "/steamapps/common/Inner");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->library, outer);
}

// Another machine's volumes and free space: the games library on its own volume, whose
// free space shrinks by 400 bytes at each look.
class TwoVolumes : public SystemProbes {
 public:
  // Each call lowers the figure by 400, so repeated looks during a copy see free space shrinking.
  // The field is mutable so this const override can change it, and atomic so calls from more than
  // one thread stay consistent.
  std::optional<qint64> freeSpace(const QString&) const override { return free_ -= 400; }
  std::optional<quint64> volumeID(const QString& path) const override {
    // Paths under the drive report volume 2 and all others report volume 1, so the source library
    // and the games library differ.
    return path.startsWith(Paths::drive()) ? 2 : 1;
  }

 private:
  mutable std::atomic<qint64> free_{100000};
};

class OneVolume : public SystemProbes {
 public:
  // Every path reports volume 7, so the source and the destination look like one volume.
  std::optional<quint64> volumeID(const QString&) const override { return 7; }
};

struct CopyCase {
  const char* label;
  std::shared_ptr<const SystemProbes> probes;
  // When false, the only progress report allowed is the final 1.0.
  bool estimates;
  friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }
};

// Reuses the Import fixture and runs each test once per CopyCase.
class ImportCopy : public Import, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(ImportCopy, PutsFolderAndManifestInPlace) {
  const SteamApp game = app(at("other"), "620", "Portal 2", "Portal 2");
  // A leftover partial folder and a stale manifest are already in the destination. The checks
  // below show that the import replaces both.
  writeBytes(imported("steamapps/common/.Portal 2.partial/stale"), "stale");
  writeBytes(imported("steamapps/appmanifest_620.acf"), "stale manifest");
  // The mutex guards reports, so the callback can append from whichever thread calls it.
  std::mutex lock;
  QList<double> reports;
  Library::importAppBlocking(game, at("other"),
                             [&](double f) {
                               std::lock_guard guard(lock);
                               reports.append(f);
                             },
                             {GetParam().probes, std::chrono::milliseconds(5)});
  EXPECT_EQ(readBytes(imported("steamapps/common/Portal 2/game.exe")), "MZgame");
  EXPECT_EQ(readBytes(imported("steamapps/common/Portal 2/data/.hidden")), "h");
  EXPECT_FALSE(QFileInfo::exists(imported("steamapps/common/.Portal 2.partial")));
  EXPECT_EQ(readBytes(imported("steamapps/appmanifest_620.acf")), readBytes(game.manifest));
  ASSERT_FALSE(reports.isEmpty());
  // The last report is exactly 1.0. Every report before it is an estimate that must stay between 0
  // and 0.99.
  EXPECT_EQ(reports.last(), 1.0);
  reports.removeLast();
  if (!GetParam().estimates) {
    // On one volume no estimate is made, so only the final 1.0 arrives.
    EXPECT_TRUE(reports.isEmpty());
  }
  for (double f : reports) {
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 0.99);
  }
  // Now it is there: a second import refuses and leaves it alone.
  try {
    // This call passes no progress callback and takes the default probing interval.
    Library::importAppBlocking(game, at("other"), {}, {GetParam().probes});
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.text(), "Portal 2 is already there");
  }
  EXPECT_EQ(readBytes(imported("steamapps/common/Portal 2/game.exe")), "MZgame");
}

// Runs the copy test once as a same-volume clone and once as a cross-volume copy. The label names
// each run.
INSTANTIATE_TEST_SUITE_P(
    Volumes, ImportCopy,
    ::testing::Values(CopyCase{"clone_on_one_volume", std::make_shared<OneVolume>(), false},
                      CopyCase{"copy_across_volumes", std::make_shared<TwoVolumes>(), true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Import, FailedCopyLeavesNothingBehind) {
  const SteamApp game = app(at("other"), "500", "Left 4 Dead", "left4dead");
  // A copy program that gets halfway, then fails with a message.
  const QString failing = at("failing-cp");
  // The script loops to its last argument (the destination), creates that folder with a file in
  // it, prints to stderr and exits with 1. The import therefore sees a half-written destination
  // and a failed copy.
  writeBytes(failing,
             "#!/bin/sh\nfor last; do :; done\nmkdir -p \"$last\" && echo half > \"$last/half\"\n"
             "echo 'cp: disk full' >&2\nexit 1\n");
  QFile::setPermissions(failing, QFile::ReadOwner | QFile::ExeOwner);
  QList<double> reports;
  try {
    Library::importAppBlocking(
        game, at("other"), [&](double f) { reports.append(f); },
        {std::make_shared<OneVolume>(), std::chrono::milliseconds(5), failing});
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    // The failure text is the program's stderr, trimmed of its trailing newline.
    EXPECT_EQ(failure.text().trimmed(), "cp: disk full");
  }
  // Not even a final 1.0 is reported when the copy fails.
  EXPECT_TRUE(reports.isEmpty());
  EXPECT_TRUE(QDir(imported("steamapps/common")).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(imported("steamapps/appmanifest_500.acf")));
}

TEST_F(Import, RefusesAppsNotInTheLibrary) {
  const SteamApp missing = app(at("other"), "500", "Left 4 Dead", "left4dead", false);
  SteamApp sneaky = app(at("other"), "1", "Sneaky", "Sneaky");
  // An id that climbs out of steamapps names no manifest in the library, so it is refused with the
  // same message as a missing app.
  sneaky.id = "../../../escape";
  for (const SteamApp& a : {missing, sneaky}) {
    try {
      Library::importAppBlocking(a, at("other"), {}, {std::make_shared<OneVolume>()});
      FAIL() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.text(), a.name + " is not in that folder");
    }
  }
  // Neither refusal creates anything in the games library.
  EXPECT_FALSE(QFileInfo::exists(imported("steamapps/common")));
}

// importApp runs the import asynchronously and carries a failure in its future, where
// waitForFinished rethrows it. The wait allows up to 30000 ms.
TEST_F(Import, TheFutureCarriesTheFailure) {
  const SteamApp missing = app(at("other"), "500", "Left 4 Dead", "left4dead", false);
  QFuture<void> future = Library::importApp(missing, at("other"), {});
  ASSERT_TRUE(testing::processEventsUntil([&] { return future.isFinished(); }, 30000));
  EXPECT_THROW(future.waitForFinished(), Failure);
}

// The fraction is (start - now) / expected, clamped to 0..0.99. For example, 50 of 100 expected
// bytes used gives 0.5. Free space growing gives 0.0. Using more than expected, or an expected
// size of 0, gives 0.99. The case with nothing expected and nothing used gives 0.0.
TEST(ImportProgress, EstimateFromFreeSpace) {
  struct Case {
    qint64 start, now, expected;
    double fraction;
  } cases[] = {{1000, 1000, 100, 0.0}, {1000, 950, 100, 0.5}, {1000, 999, 0, 0.99},
               {1000, 1200, 100, 0.0}, {1000, 0, 100, 0.99},  {0, 0, 1, 0.0}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(Library::copiedFraction(c.start, c.now, c.expected), c.fraction)
        << c.start << " " << c.now << " " << c.expected;
  }
}

}  // namespace
}  // namespace kestrova
