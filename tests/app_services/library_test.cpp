/*
 * Checks how the library service finds installed apps from appmanifest files: which libraries it
 * searches and which copy of a duplicate id wins, which file names and keys count, how install
 * folders are resolved or refused, and how Windows Steam download progress is read. The fixture
 * points the stored "drive" choice at a fresh temporary folder in SetUp and removes it in
 * TearDown, so every path a test builds through at() lands inside that folder. Manifests are
 * written with write() and acf(). The parameterised ManifestReader cases then pin how a single
 * manifest text is parsed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/core/support.h"
#include "app/services/library.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;

// Creates any missing parent folders first, so a test can write a deeply nested manifest path in
// one call; a failed open stops the current test through ASSERT_TRUE, which only works in a
// function returning void.
void write(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
}

// Builds a manifest in the nested AppState layout, with a fixed UserConfig block inside it, so the
// reader meets realistic nesting; with the default size the text carries SizeOnDisk "1000".
QByteArray acf(const QString& id, const QString& name, const QString& installdir,
               const QString& size = "1000") {
  return QStringLiteral(
             "\"AppState\"\n{\n\t\"appid\"\t\t\"%1\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"%2\"\n"
             "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"%3\"\n\t\"SizeOnDisk\"\t\t\"%4\"\n"
             "\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n")
      .arg(id, name, installdir, size)
      .toUtf8();
}

// A games folder with the games folder's own library, two "qzrt_library" libraries and
// Windows Steam, pointed at through the user's "drive" choice.
class LibraryFixture : public ::testing::Test {
 protected:
  // Must run before any test body builds paths, since at() and the Paths helpers resolve against
  // the drive set here.
  void SetUp() override {
    drive_ = QString::fromStdString(dir_.path().string());
    Paths::setDrive(drive_);
  }
  // Removing the stored "drive" choice keeps the next test from inheriting this test's temporary
  // folder.
  void TearDown() override { UserDefaults::store()->remove("drive"); }

  QString at(const QString& relative) const { return Paths::join(drive_, relative); }
  // Writes appmanifest_<id>.acf into the library's steamapps folder and, unless withFolder is
  // false, creates steamapps/common/<installdir>; the false case models a manifest whose install
  // folder is gone.
  void app(const QString& library, const QString& id, const QString& name,
           const QString& installdir, bool withFolder = true) {
    write(library + "/steamapps/appmanifest_" + id + ".acf", acf(id, name, installdir));
    if (withFolder) QDir().mkpath(library + "/steamapps/common/" + installdir);
  }

  testing::TempDir dir_;
  QString drive_;
};

// The same id in several libraries: the own library's 450390 beats L1's copy, and L1's 546560
// beats L2's, so the first library searched keeps the id.
TEST_F(LibraryFixture, InstalledTakesTheOwnLibraryFirstThenQzrtLibraries) {
  const QString own = at("qzrt_steam");
  app(own, "450390", "The Lab", "The Lab");
  app(own, "348250", "Google Earth VR", "EarthVR", /*withFolder=*/false);  // left out
  app(at("qzrt_library/L1"), "450390", "The Lab (copy)", "The Lab");        // own one wins
  app(at("qzrt_library/L1"), "546560", "Half-Life: Alyx", "Half-Life Alyx");
  app(at("qzrt_library/L2"), "546560", "Alyx later", "Half-Life Alyx");
  // The surviving 348250 comes from here: the own library's copy had no install folder and was
  // left out, while in a qzrt_library library a missing folder is allowed.
  app(at("qzrt_library/L2"), "348250", "Google Earth VR", "EarthVR", /*withFolder=*/false);
  // A manifest nested one level below steamapps/common, in mixed-case key spelling.
  write(at("qzrt_library/L2/steamapps/common/Pack/steamapps/appmanifest_359320.acf"),
        "\"AppState\" { \"AppID\" \"359320\" \"NAME\" \"Elite Dangerous\" \"InstallDir\" \"ED\" }");

  const auto result = Library::installed();
  // The expected keys are in ascending order, not in the order the manifests were found.
  ASSERT_EQ(result.keys(), (QStringList{"348250", "359320", "450390", "546560"}));
  EXPECT_EQ(result["450390"].app.name, "The Lab");
  EXPECT_EQ(result["450390"].folder, own + "/steamapps/common/The Lab");
  EXPECT_EQ(result["546560"].app.name, "Half-Life: Alyx");
  EXPECT_EQ(result["546560"].folder, at("qzrt_library/L1/steamapps/common/Half-Life Alyx"));
  // Missing install folders in a qzrt_library library fall back to the library itself.
  EXPECT_EQ(result["348250"].folder, at("qzrt_library/L2"));
  // The nested manifest is found one level below steamapps/common despite its mixed-case keys;
  // since L2/steamapps/common/ED does not exist its folder is the library root, yet installdir
  // still reads "ED".
  EXPECT_EQ(result["359320"].folder, at("qzrt_library/L2"));
  EXPECT_EQ(result["359320"].app.installdir, "ED");
}

// Within one library the steamapps manifest for id 1 outranks the nested copy; the prefix
// appmanifest_ and extension .acf must match exactly in case, and an empty or absent appid drops
// the file, so only "1" remains.
TEST_F(LibraryFixture, OwnSteamappsBeatsNestedManifestsAndBadNamesAreIgnored) {
  const QString lib = at("lib");
  write(lib + "/steamapps/common/Pack/steamapps/appmanifest_1.acf", acf("1", "nested", "n"));
  write(lib + "/steamapps/appmanifest_1.acf", acf("1", "own", "o"));
  write(lib + "/steamapps/appmanifest_2.ACF", acf("2", "caps extension", "x"));
  write(lib + "/steamapps/AppManifest_3.acf", acf("3", "caps prefix", "x"));
  write(lib + "/steamapps/appmanifest_4.acf", "\"AppState\" { \"appid\" \"\" }");
  write(lib + "/steamapps/appmanifest_5.acf", "\"AppState\" { \"name\" \"no id\" }");
  const auto apps = Library::apps(lib);
  ASSERT_EQ(apps.keys(), QStringList{"1"});
  EXPECT_EQ(apps["1"].name, "own");
}

// Only ids in the Windows Steam catalog count (546560 is not one), and only while the manifest
// shows a finished install; rewriting 275850 with other StateFlags and a pending download empties
// the list.
TEST_F(LibraryFixture, WindowsSteamGamesAreCatalogTitlesThatFinishedInstalling) {
  const QString ws = Paths::windowsSteam();
  app(ws, "275850", "No Man's Sky", "No Man's Sky");
  app(ws, "546560", "Half-Life: Alyx", "Half-Life Alyx");  // not a Windows Steam title
  EXPECT_EQ(Library::windowsSteamGames().keys(), QStringList{"275850"});

  write(ws + "/steamapps/appmanifest_275850.acf",
        "\"appid\" \"275850\" \"installdir\" \"No Man's Sky\" \"StateFlags\" \"1026\" "
        "\"BytesToDownload\" \"200\" \"BytesDownloaded\" \"50\"");
  EXPECT_TRUE(Library::windowsSteamGames().isEmpty());
  // Progress is BytesDownloaded over BytesToDownload: 50 / 200 gives 0.25, and done stays false.
  auto progress = Library::windowsSteamProgress("275850");
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->done);
  EXPECT_EQ(progress->fraction, 0.25);

  write(ws + "/steamapps/appmanifest_275850.acf",
        "\"appid\" \"275850\" \"BytesToDownload\" \"200\" \"BytesDownloaded\" \"500\"");
  // 500 downloaded of 200 still reports 1.0, so the fraction never exceeds one.
  EXPECT_EQ(Library::windowsSteamProgress("275850")->fraction, 1.0);
  write(ws + "/steamapps/appmanifest_275850.acf", "\"appid\" \"275850\"");
  // Without the byte counts the fraction tests false, while an id with no manifest gives no
  // progress at all.
  EXPECT_FALSE(Library::windowsSteamProgress("275850")->fraction);
  EXPECT_FALSE(Library::windowsSteamProgress("999"));
}

// Each bad name (climbing out with .., absolute, with a backslash, or empty) makes folder() return
// nothing even though a folder called outside really exists; a plain existing name resolves under
// steamapps/common.
TEST_F(LibraryFixture, InstallFolderNamesThatLeaveTheLibraryAreRefused) {
  const QString lib = at("lib");
  QDir().mkpath(lib + "/steamapps/common/Game");
  QDir().mkpath(at("outside"));
  for (const QString bad : {"../../outside", "..", "/etc", "Game/../../outside", "a\\b", ""}) {
    SteamApp app{"1", "x", bad, "", 0};
    EXPECT_FALSE(Library::folder(app, lib)) << bad.toStdString();
  }
  EXPECT_EQ(Library::folder(SteamApp{"1", "x", "Game", "", 0}, lib),
            lib + "/steamapps/common/Game");
}

// One manifest text and the outcome Library::manifest must give: whether it reads at all, and if
// so the name, install folder and size; name also labels the generated test.
struct ManifestCase {
  const char* name;
  const char* text;
  bool read;
  const char* appName;
  const char* installdir;
  qint64 size;
};

class ManifestReader : public ::testing::TestWithParam<ManifestCase> {};

// Every case is written to appmanifest_7.acf, and each readable case must report id 7 and that
// path as its manifest.
TEST_P(ManifestReader, Reads) {
  testing::TempDir dir;
  const QString path = QString::fromStdString((dir / "appmanifest_7.acf").string());
  write(path, GetParam().text);
  const auto app = Library::manifest(path);
  ASSERT_EQ(app.has_value(), GetParam().read);
  if (!app) return;
  EXPECT_EQ(app->id, "7");
  EXPECT_EQ(app->name, QString::fromUtf8(GetParam().appName));
  EXPECT_EQ(app->installdir, GetParam().installdir);
  EXPECT_EQ(app->sizeOnDisk, GetParam().size);
  EXPECT_EQ(app->manifest, path);
}

// Keys match in any case, the first matching key wins even inside another block, an unclosed brace
// still reads, key and value need whitespace between them, and an empty appid refuses the file;
// SizeOnDisk takes a leading sign but becomes 0 on a letter, a lone sign or a value one past the
// 64-bit maximum, and invalid UTF-8 in a name becomes a replacement character.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestReader,
    ::testing::Values(
        ManifestCase{"Plain", "\"appid\"\t\"7\"\n\"name\"\t\"G\"\n\"installdir\"\t\"g\"\n"
                              "\"SizeOnDisk\"\t\"123\"", true, "G", "g", 123},
        ManifestCase{"KeysInOtherCase", "\"APPID\" \"7\" \"Name\" \"G\"", true, "G", "", 0},
        ManifestCase{"FirstMatchAnyBlock", "\"a\" { \"name\" \"inner\" } \"appid\" \"7\" "
                                           "\"name\" \"outer\"", true, "inner", "", 0},
        ManifestCase{"Unterminated", "\"AppState\" { \"appid\" \"7\" \"name\" \"G\"", true, "G",
                     "", 0},
        ManifestCase{"NoSpaceBetween", "\"appid\"\"7\"", false, "", "", 0},
        ManifestCase{"EmptyId", "\"appid\" \"\" \"name\" \"G\"", false, "", "", 0},
        ManifestCase{"PlusSize", "\"appid\" \"7\" \"SizeOnDisk\" \"+42\"", true, "", "", 42},
        ManifestCase{"MinusSize", "\"appid\" \"7\" \"SizeOnDisk\" \"-42\"", true, "", "", -42},
        ManifestCase{"LetterInSize", "\"appid\" \"7\" \"SizeOnDisk\" \"4x2\"", true, "", "", 0},
        ManifestCase{"SignAlone", "\"appid\" \"7\" \"SizeOnDisk\" \"-\"", true, "", "", 0},
        ManifestCase{"SizeOverflow", "\"appid\" \"7\" \"SizeOnDisk\" \"9223372036854775808\"",
                     true, "", "", 0},
        ManifestCase{"BadUtf8", "\"appid\" \"7\" \"name\" \"a\xff" "b\"", true, "a\xef\xbf\xbd" "b",
                     "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
