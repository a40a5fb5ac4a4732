/*
 * Tests how Library::scan walks a game folder to pick the program to start and to list anti-cheat
 * products found by name, and tests the computed members of Game records. The fixture makes files
 * of chosen sizes under a fresh temporary "game" folder, so ranking by size can be checked without
 * writing real content. The scan tests fix the order of choice: a catalog program name matched in
 * any case at any depth, then a program named after the game, then the largest program with helper
 * words filtered out, with ties going to the first in walk order.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/services/library.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

class Scan : public ::testing::Test {
 protected:
  // The "game" folder is not created until file() makes something in it, so a path under it can
  // also stand for a folder that does not exist.
  QString root() const { return QString::fromStdString(dir_.path().string()) + "/game"; }
  // Makes the parent folders, then grows the empty file to size bytes (1 by default, so no file is
  // empty). It returns the full path so tests can compare it with scan's result. A failed open is
  // only an expectation, so the test carries on.
  QString file(const QString& relative, qint64 size = 1) {
    const QString path = root() + "/" + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.resize(size);
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(Scan, MissingFolderGivesNothing) {
  // The folder was never made, so there is no program and the anti-cheat list is empty.
  const auto result = Library::scan(root() + "/absent", "Game", std::nullopt);
  EXPECT_FALSE(result.exe);
  EXPECT_TRUE(result.antiCheat.isEmpty());
}

TEST_F(Scan, CatalogProgramWinsAnywhereInAnyCase) {
  // Here the 100-byte top-level match beats the 1000-byte Huge.exe because the catalog name wins
  // over size; once it is removed, the 5-byte upper-case copy three folders down still matches.
  file("TheLab.exe", 100);
  const QString deep = file("bin/win64/thelab_setup/THELAB.EXE", 5);
  file("Huge.exe", 1000);
  EXPECT_EQ(Library::scan(root(), "The Lab", QString("TheLab.exe")).exe, root() + "/TheLab.exe");
  QFile::remove(root() + "/TheLab.exe");
  EXPECT_EQ(Library::scan(root(), "The Lab", QString("TheLab.exe")).exe, deep);
}

TEST_F(Scan, ProgramNamedAfterTheGameBeatsALargerOne) {
  // At 10 bytes, the program named after the game beats programs of 1000 and 5000 bytes.
  file("EliteDangerous64.exe", 10);
  file("Other.exe", 1000);
  file("Setup.exe", 5000);
  EXPECT_EQ(Library::scan(root(), "Elite Dangerous", std::nullopt).exe,
            root() + "/EliteDangerous64.exe");
  // With the catalog's launcher present, that one is chosen.
  const QString launcher = file("EDLaunch.exe", 1);
  EXPECT_EQ(Library::scan(root(), "Elite Dangerous", QString("EDLaunch.exe")).exe, launcher);
  // A catalog name that is not there falls back to the filters.
  EXPECT_EQ(Library::scan(root(), "Elite Dangerous", QString("Missing.exe")).exe,
            root() + "/EliteDangerous64.exe");
}

TEST_F(Scan, HelperWordsAreFilteredUnlessEveryProgramHasOne) {
  // Game.exe (10 bytes) is chosen over the 1000-byte game_setup.exe. After it is removed, every
  // remaining program carries a helper word, so the 5000-byte crashpad_game.exe wins.
  file("game_setup.exe", 1000);
  file("Game.exe", 10);
  EXPECT_EQ(Library::scan(root(), "Game", std::nullopt).exe, root() + "/Game.exe");
  QFile::remove(root() + "/Game.exe");
  file("crashpad_game.exe", 5000);
  file("redist/game.exe_setup.exe", 10);
  EXPECT_EQ(Library::scan(root(), "Game", std::nullopt).exe, root() + "/crashpad_game.exe");
}

TEST_F(Scan, EqualSizesKeepTheFirstInWalkOrder) {
  // Both are 10 bytes, and the one under "a" is reached first in the walk.
  file("a/Tool.exe", 10);
  file("b/Tool.exe", 10);
  EXPECT_EQ(Library::scan(root(), "Unrelated", std::nullopt).exe, root() + "/a/Tool.exe");
}

TEST_F(Scan, AntiCheatProductsAreFoundByNameOnceAndSorted) {
  file("Game.exe");
  // Products are found through folder names, file names and a folder holding a file. The BattlEye
  // folder and its service file yield one entry. The folder inside .hidden adds nothing to the
  // expected list, which is sorted.
  QDir().mkpath(root() + "/Plugins/EasyAntiCheat");
  file("bin/BattlEye/BEService_x64.exe");
  file("vgk.sys");
  file("Denuvo/readme.txt");
  QDir().mkpath(root() + "/.hidden/xigncode");
  const auto result = Library::scan(root(), "Game", std::nullopt);
  EXPECT_EQ(result.antiCheat,
            (QStringList{"BattlEye", "Denuvo Anti-Cheat", "Easy Anti-Cheat", "Vanguard"}));
  EXPECT_EQ(result.exe, root() + "/Game.exe");
}

TEST(GameRecord, ComputedMembers) {
  // The record has no program, yet alyx() still makes it playable. The cheat record has a program
  // but is not playable because of its anti-cheat entry.
  Game alyx{"546560", "Half-Life: Alyx", "/g", std::nullopt, Title::named("546560"), {}, 1};
  EXPECT_TRUE(alyx.alyx() && alyx.playable());
  EXPECT_FALSE(alyx.flat() || alyx.viaWindowsSteam());

  Game cheat{"1", "X", "/g", QString("/g/x.exe"), std::nullopt, {"Vanguard"}, 1};
  EXPECT_FALSE(cheat.playable());
  EXPECT_FALSE(cheat.flat() || cheat.viaWindowsSteam());

  Game nms{"275850", "No Man's Sky", "/g", QString("/g/NMS.exe"), Title::named("275850"), {}, 1};
  EXPECT_TRUE(nms.playable() && nms.flat() && nms.viaWindowsSteam());
  Game noProgram{"2", "Y", "/g", std::nullopt, std::nullopt, {}, 1};
  EXPECT_FALSE(noProgram.playable());
}

}  // namespace
}  // namespace kestrova
