/*
 * Checks the core support helpers: Failure's text, AppBuild's version line, the Paths derived from
 * home and from the chosen drive, the process runners run, runBlocking and pgrep, the listening
 * port probe and the gigabytes formatter. The process tests start real shell commands. They check
 * exit status, merged output, the environment, timeouts that kill a whole process group, and the
 * output cap. The Paths test depends on the private HOME from test_env and changes the stored
 * drive, removing it at the end so the default drive comes back.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <filesystem>

#include "app/core/support.h"
#include "tests/app_core/session_fixture.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

using kestrova::testing::PrintTo;
using kestrova::testing::ScopedEnv;

TEST(Failure, CarriesTheUsersTextUnchanged) {
  const Failure f("Steam is not running.");
  EXPECT_EQ(f.text(), "Steam is not running.");
  EXPECT_STREQ(f.what(), "Steam is not running.");
}

// An empty dictionary falls back to dev and unknown. A build number that is not a string is
// ignored in the same way.
TEST(AppBuild, DescribesWhatTheDictionaryHolds) {
  EXPECT_EQ(AppBuild::describe({}), "dev (build dev, commit unknown)");
  EXPECT_EQ(AppBuild::describe({{"CFBundleShortVersionString", "1.2"},
                                {"CFBundleVersion", "7"},
                                {"KestrovaCommit", "abc123"}}),
            "1.2 (build 7, commit abc123)");
  // Only string values count.
  EXPECT_EQ(AppBuild::describe({{"CFBundleVersion", 7}}), "dev (build dev, commit unknown)");
  EXPECT_EQ(AppBuild::version(), KESTROVA_TEST_VERSION);
}

// Paths built on the drive move when setDrive changes it, while logs, quorLog and support stay
// under home. The two environment variables override redist and runtime only while they are set.
TEST(Paths, DriveDerivedPathsFollowTheDriveAndFixedOnesDoNot) {
  const QString home = kestrova::testing::testHome();
  ASSERT_FALSE(home.isEmpty());
  EXPECT_EQ(Paths::home(), home);
  EXPECT_EQ(Paths::drive(), home + "/Kestrova_VR_Drive");
  EXPECT_EQ(Paths::windowsSteam(),
            home + "/Kestrova_VR_Drive/qzrt_wsteam/drive_c/Program Files (x86)/Steam");
  EXPECT_EQ(Paths::logs(), home + "/Library/Logs/Kestrova");
  EXPECT_EQ(Paths::quorLog(), home + "/Library/Application Support/Kestrova/QUOR/session_log.txt");

  Paths::setDrive("/Volumes/Games");
  EXPECT_EQ(Paths::steamLibrary(), "/Volumes/Games/qzrt_steam");
  EXPECT_EQ(Paths::windowsSteamRoot(), "/Volumes/Games/qzrt_wsteam");
  EXPECT_EQ(Paths::redist(), "/Volumes/Games/qzrt_redist");
  EXPECT_EQ(Paths::support(), home + "/Library/Application Support/Kestrova");
  {
    ScopedEnv redist("QZRT_REDIST", "/opt/redist");
    ScopedEnv repo("KESTROVA_REPO", "/src/QZRuntime");
    EXPECT_EQ(Paths::redist(), "/opt/redist");
    EXPECT_EQ(Paths::runtime(), "/src/QZRuntime");
  }
  // Once ScopedEnv has restored the environment, runtime falls back to the folder inside the app's
  // resources.
  EXPECT_EQ(Paths::runtime(), Paths::resources() + "/runtime");
  UserDefaults::store()->remove("drive");
  EXPECT_EQ(Paths::drive(), Paths::defaultDrive());
}

// A program that cannot start gives status -1 and a text that names it, rather than throwing.
TEST(Run, MissingProgramGivesStatusMinusOne) {
  const Output out = runBlocking("/no/such/program", {});
  EXPECT_EQ(out.status, -1);
  EXPECT_TRUE(out.text.contains("/no/such/program")) << out.text.toStdString();
}

TEST(Run, MergesBothStreamsInOrderAndKeepsTheStatus) {
  // run returns a future whose result() waits for the process to end. stdout and stderr share one
  // stream, so the order of the three echoes is kept.
  const Output out = run("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"}).result();
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.text, "one\ntwo\nthree\n");
  EXPECT_FALSE(out.timedOut);
}

TEST(Run, GivenEnvironmentReplacesTheWholeEnvironment) {
  ScopedEnv inherited("KESTROVA_TEST_INHERITED", "yes");
  // An explicit Environment becomes the child's whole environment, so env prints only ONLY=this.
  // With none given, the parent's variables are inherited.
  EXPECT_EQ(runBlocking("/usr/bin/env", {}, Environment{{"ONLY", "this"}}).text, "ONLY=this\n");
  EXPECT_TRUE(runBlocking("/usr/bin/env", {}).text.contains("KESTROVA_TEST_INHERITED=yes"));
}

// The background sleep keeps the pipe's write end open after sh exits. The call must return when
// the child exits, well inside 10 s, rather than wait 30 s for the end of output.
TEST(Run, ABackgroundProcessHoldingThePipeDoesNotHoldUpTheCaller) {
  const auto start = std::chrono::steady_clock::now();
  const Output out = runBlocking("/bin/sh", {"-c", "sleep 30 & echo started"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.text, "started\n");
}

TEST(Run, TimeOutEndsTheWholeProcessGroup) {
  kestrova::testing::TempDir dir;
  // A copy of sleep under its own name lets pgrep find exactly this grandchild.
  const auto grandchild = dir / "kestrova-grandchild";
  std::filesystem::copy_file("/bin/sleep", grandchild);
  const QString name = QString::fromStdString(grandchild.string());
  const auto start = std::chrono::steady_clock::now();
  // The subshell ignores TERM and runs the grandchild for 30 s. With a 300 ms limit the runner
  // must end the group, and only the output written before that remains.
  const Output out =
      runBlocking("/bin/sh", {"-c", "(trap '' TERM; " + name + " 30) & echo waiting; sleep 30"},
                  std::nullopt, {300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(out.timedOut);
  EXPECT_NE(out.status, 0);
  EXPECT_EQ(out.text, "waiting\n");
  // The grandchild ignored TERM; the KILL that follows reached it too.
  EXPECT_TRUE(
      kestrova::testing::processEventsUntil([&] { return pgrepBlocking(name).isEmpty(); }, 5000));
}

TEST(Run, KeepsOnlyTheNewestOutputUpToTheCap) {
  // 300000 letters followed by END exceed a 1000-character cap. The newest 1000 characters are
  // kept, so the text ends in END.
  const Output out =
      runBlocking("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a; printf END"},
                  std::nullopt, {10s, 1000});
  EXPECT_EQ(out.text.size(), 1000);
  EXPECT_TRUE(out.text.endsWith("aaaEND"));
}

// Windows Steam's ask script may take as long as Windows Steam needs: a child is never stopped
// for taking its time unless the caller set a limit.
TEST(Run, AChildThatTakesOverAMinuteRunsToItsEnd) {
  const Output out = runBlocking("/bin/sh", {"-c", "sleep 62; echo finished"});
  EXPECT_FALSE(out.timedOut);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.text, "finished\n");
}

// 70000000 bytes exceed 64 MiB (67108864), so START is dropped and exactly 64 << 20 characters
// remain, ending in END.
TEST(Run, KeepsTheNewest64MiBOfALongOutput) {
  const Output out =
      runBlocking("/bin/sh", {"-c",
                              "printf START; head -c 70000000 /dev/zero | tr '\\0' a; "
                              "printf END"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.text.size(), 64 << 20);
  EXPECT_TRUE(out.text.endsWith("aaaEND"));
}

TEST(Pgrep, ReturnsFullCommandLinesAndNothingWithoutAMatch) {
  kestrova::testing::TempDir dir;
  const auto program = dir / "kestrova-pgrep-probe";
  std::filesystem::copy_file("/bin/sleep", program);
  // The child runs the copied sleep with the arguments 30 and 1. pgrep reports the pid followed by
  // the full command line.
  kestrova::testing::ChildProcess child({program.string(), "30", "1"});
  const QString name = QString::fromStdString(program.string());
  QStringList lines;
  // The new process may not show up at once, so pgrep is polled for up to 10 s.
  kestrova::testing::processEventsUntil([&] { return !(lines = pgrep(name).result()).isEmpty(); },
                                        10000);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(lines[0], QString::number(child.pid()) + " " + name + " 30 1");
  EXPECT_TRUE(pgrepBlocking(name + "-absent").isEmpty());
}

TEST(Listening, TrueOnlyWhileSomethingListens) {
  // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back.
  // Closing the socket must make listening false.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  EXPECT_TRUE(listening(port));
  ::close(fd);
  EXPECT_FALSE(listening(port));
}

struct SizeCase {
  qint64 bytes;
  const char* text;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.bytes << " bytes"; }
};
class Gigabytes : public ::testing::TestWithParam<SizeCase> {};
TEST_P(Gigabytes, Formats) {
  EXPECT_EQ(gigabytes(GetParam().bytes), GetParam().text);
}
// Just under 100 GiB (107374182399 bytes) keeps one decimal, while exactly 100 GiB and more show
// none, so 1 TiB prints as 1024 GB.
INSTANTIATE_TEST_SUITE_P(Sizes, Gigabytes,
                         ::testing::Values(SizeCase{0, "0.0 GB"}, SizeCase{5368709120, "5.0 GB"},
                                           SizeCase{107374182399, "100.0 GB"},
                                           SizeCase{107374182400, "100 GB"},
                                           SizeCase{1099511627776, "1024 GB"}),
                         [](const auto& info) {
                           // Names each case by its byte count, such as Bytes0.
                           return "Bytes" + std::to_string(info.param.bytes);
                         });

}  // namespace
