/*
 * Tests the process and machine probes. A table of process-list lines checks each line against
 * both WindowsSteam::pattern, compiled here as pgrep would read it, and WindowsSteam::isOwn, so
 * the two checks are pinned row by row even where they differ. The Mac tests check that a folder
 * that does not exist yet reports the volume and free space of its nearest existing parent.
 * WindowsSteam::installed is checked against a temporary drive set through Paths::setDrive.
 */
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/utsname.h>

#include <QDir>
#include <QFile>

#include "app/core/probes.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

using namespace kestrova;

namespace {

using kestrova::testing::PrintTo;

// pgrep reads its pattern as a POSIX extended regular expression; so does this check.
bool matchesPattern(const QString& line) {
  regex_t re;
  // If the pattern fails to compile, every line reads as no match, so rows that expect a match
  // fail instead of the test stopping.
  if (::regcomp(&re, WindowsSteam::pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  // REG_NOSUB with no match slots asks only whether the pattern hits anywhere in the line, not
  // where.
  const bool hit = ::regexec(&re, line.toUtf8().constData(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return hit;
}

struct LineCase {
  const char* name;
  const char* line;
  bool pattern;
  bool own;
};
class WindowsSteamLines : public ::testing::TestWithParam<LineCase> {};
TEST_P(WindowsSteamLines, PatternAndOwnership) {
  EXPECT_EQ(matchesPattern(GetParam().line), GetParam().pattern);
  EXPECT_EQ(WindowsSteam::isOwn(GetParam().line), GetParam().own);
}
// The rows pin down where the two checks part: PathWithBlanks matches the pattern but is not own,
// SteamHelper is own but not matched, and SteamInName matches neither.
INSTANTIATE_TEST_SUITE_P(
    Lines, WindowsSteamLines,
    ::testing::Values(
        LineCase{"Bare", "12 /opt/QZRuntime/build/qzrt steam.exe -silent", true, true},
        LineCase{"UpperCaseArm", "12 /q/build/qzrt-arm64 C:/Steam/STEAM.EXE", true, true},
        LineCase{"PathWithBlanks", "12 /q/build/qzrt C:/Program Files (x86)/Steam/steam.exe", true,
                 false},
        LineCase{"SteamHelper",
                 "12 /q/build/qzrt C:/Program Files (x86)/Steam/bin/cef/steamwebhelper.exe", false,
                 true},
        LineCase{"Game", "12 /q/build/qzrt C:/Games/NMS/Binaries/NMS.exe", false, false},
        LineCase{"SteamInName", "12 /q/build/qzrt C:/Games/steam.exe.bak", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mac, FreeSpaceAndVolumeOfAMissingFolderAreThoseOfItsNearestParent) {
  kestrova::testing::TempDir dir;
  const QString existing = QString::fromStdString(dir.path().string());
  const QString missing = existing + "/not/yet/there";
  ASSERT_TRUE(Mac::volumeID(existing).has_value());
  // The missing path is three levels below the temporary folder, yet it gets that folder's volume.
  EXPECT_EQ(Mac::volumeID(missing), Mac::volumeID(existing));
  const auto space = Mac::freeSpace(missing);
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(*space, 0);
  // The same holds up to the root: a path with no existing part below "/" reports the volume of
  // "/".
  EXPECT_EQ(Mac::volumeID("/no/such/root/folder"), Mac::volumeID("/"));
}

TEST(Mac, AnIntelMachineRunsTheRuntimeAndIntelPrograms) {
  utsname u{};
  ::uname(&u);
  // The expectations below hold only for x86-64 machines, so the test is skipped on any other.
  if (std::string(u.machine) != "x86_64") GTEST_SKIP() << "not an x86-64 machine";
  EXPECT_TRUE(Mac::appleSilicon());
  EXPECT_TRUE(Mac::rosetta().result());
  EXPECT_GT(Mac::memoryGB(), 0);
}

TEST(WindowsSteam, InstalledWhenSteamExeIsOnTheDrive) {
  kestrova::testing::TempDir drive;
  Paths::setDrive(QString::fromStdString(drive.path().string()));
  EXPECT_FALSE(WindowsSteam::installed());
  ASSERT_TRUE(QDir().mkpath(Paths::windowsSteam()));
  QFile exe(Paths::windowsSteam() + "/steam.exe");
  ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
  exe.close();
  EXPECT_TRUE(WindowsSteam::installed());
  // Drops the stored "drive" entry so later tests do not run against this temporary folder, which
  // is deleted when drive goes.
  UserDefaults::store()->remove("drive");
}

}  // namespace
