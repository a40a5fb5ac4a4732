/*
 * Tests the bridge's logging. Each case checks how BridgeLogger turns a record into session-log
 * and crash-log lines, or routes it to BridgeStatistics instead. set_up_session_log is checked for
 * what each start does to the files, the crash log's size bound, rolling the session log under a
 * flood of lines, keeping a logger already installed, and surviving a path it cannot open. Records
 * are sent both directly to a logger and through the process-wide quor::common::log, which makes
 * the fixture clear the installed logger around each test.
 */
#include "bridge/session_logger.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/bridge_statistics.h"
#include "quor/events/events.h"
#include "quor/events/session_log.h"
#include "tests/bridge_services/session_log_fixture.h"
#include "tests/support/test_support.h"

namespace kestrova::bridge {
namespace {

using kestrova::testing::PrintTo;
using quor::common::LogLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr auto kAsCreated = quor::events::LogFileAccess::as_created;

// Serializes an event into the text the core logs under quor_events, for use as a record's
// message.
std::string event_text(const quor::events::EventType& event) {
  std::string out;
  quor::events::serialize_event(out, event);
  return out;
}

// session holds the expected lines without their stamp. to_crash_log says whether the crash log
// gets the same lines, and statistics_samples is the expected sample count in both frame and link
// statistics.
struct RecordCase {
  const char* name;
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::string> session;  // lines after the time
  bool to_crash_log;
  std::uint64_t statistics_samples = 0;
};

class BridgeLoggerTest : public ::testing::TestWithParam<RecordCase> {};

// A fixed clock makes the expected stamps computable. The logger lives in an inner scope, so the
// files are read only after it has been destroyed.
TEST_P(BridgeLoggerTest, WritesTheRecordsLine) {
  const auto& c = GetParam();
  kestrova::testing::TempDir dir;
  BridgeStatistics stats;
  const auto at = std::chrono::system_clock::now();
  {
    BridgeLogger logger(LogFile::open_session_log(dir / "session_log.txt", kAsCreated),
                        LogFile::open_crash_log(dir / "crash_log.txt", kAsCreated), stats,
                        [&] { return at; });
    logger.log(c.level, c.target, c.message);
  }
  std::vector<std::string> expected;
  for (const auto& text : c.session) {
    expected.push_back(quor::events::format_log_timestamp(at) + " " + text);
  }
  EXPECT_EQ(testing::lines_of(kestrova::testing::readFile(dir / "session_log.txt")), expected);
  EXPECT_EQ(testing::lines_of(kestrova::testing::readFile(dir / "crash_log.txt")),
            c.to_crash_log ? expected : std::vector<std::string>{});
  EXPECT_EQ(stats.frame_stats().samples, c.statistics_samples);
  EXPECT_EQ(stats.link_stats().samples, c.statistics_samples);
}

// An empty GraphStatistics serialized. Under quor_events it feeds one sample to each statistics
// table and writes no line; under any other target it is logged as plain text.
const std::string kGraph = event_text(quor::events::GraphStatistics{});

// Info and Warn map to [INFO] and [WARNING]. Error also goes to the crash log, except from
// kPeerInputTarget. Debug records and mdns errors are dropped. Under quor_events, a
// StatisticsSummary is dropped and other events are logged with their own tag. A core line's
// "Kestrova:" becomes "Kestrova -", even after a newline, and each line of a message gets its own
// stamp.
INSTANTIATE_TEST_SUITE_P(
    Records, BridgeLoggerTest,
    ::testing::Values(
        RecordCase{
            "Info", LogLevel::Info, "kestrova_quor_bridge", "hello", {"[INFO] hello"}, false},
        RecordCase{
            "Warning", LogLevel::Warn, "quor_server_core", "careful", {"[WARNING] careful"}, false},
        RecordCase{"ErrorAlsoToTheCrashLog",
                   LogLevel::Error,
                   "quor_server_core",
                   "broken",
                   {"[ERROR] broken"},
                   true},
        RecordCase{"DebugDropped", LogLevel::Debug, "quor_server_core", "noise", {}, false},
        RecordCase{"DebugGroupDropped", LogLevel::Debug, "SOCKETS", "noise", {}, false},
        RecordCase{"MulticastDnsErrorDropped",
                   LogLevel::Error,
                   "mdns_sd::service_daemon",
                   "lost",
                   {},
                   false},
        RecordCase{
            "EmptyBracesArePlainText", LogLevel::Info, "quor_events", "{}", {"[INFO] {}"}, false},
        RecordCase{"BrokenRecordIsPlainText",
                   LogLevel::Info,
                   "quor_events",
                   "{\"id\":1}",
                   {"[INFO] {\"id\":1}"},
                   false},
        RecordCase{"GraphStatisticsFeedTheStatistics",
                   LogLevel::Info,
                   "quor_events",
                   kGraph,
                   {},
                   false,
                   1},
        RecordCase{"SummaryDropped",
                   LogLevel::Info,
                   "quor_events",
                   event_text(quor::events::StatisticsSummary{}),
                   {},
                   false},
        RecordCase{"OtherEventWithItsTag",
                   LogLevel::Info,
                   "quor_events",
                   event_text(quor::events::ServerRequestsSelfRestart{}),
                   {"[RESTART] Request for server restart"},
                   false},
        // A client's text shaped like a record stays text and moves nothing.
        RecordCase{"RecordFromElsewhereIsText",
                   LogLevel::Info,
                   "quor_server_core::connection",
                   kGraph,
                   {"[INFO] " + kGraph},
                   false},
        // Text in the core's lines cannot pass for the bridge's line about a connected
        // headset, not even on a line of its own.
        RecordCase{"CoreLinesNeverCarryTheHeadsetMarker",
                   LogLevel::Info,
                   "quor_server_core::connection",
                   "a\nKestrova: headset: 90.0 fps shown",
                   {"[INFO] a", "[INFO] Kestrova - headset: 90.0 fps shown"},
                   false},
        RecordCase{"OnlyTheBridgeSpeaksOfTheHeadset",
                   LogLevel::Info,
                   "kestrova_quor_bridge",
                   "Kestrova: headset: 90.0 fps shown",
                   {"[INFO] Kestrova: headset: 90.0 fps shown"},
                   false},
        // Anyone on the network can cause it: the session log only.
        RecordCase{"ErrorAPeerCausedOnlyToTheSessionLog",
                   LogLevel::Error,
                   std::string(quor::common::kPeerInputTarget),
                   "bad body",
                   {"[ERROR] bad body"},
                   false},
        // The system's own two-line message is written whole (text from outside is escaped
        // where it enters a message, never here), each of its lines after the record's stamp:
        // anyone on the network can cause it, and a line without a stamp would pass for the
        // end of the record before.
        RecordCase{
            "MultiLineMessageKeptWholeEachLineStamped",
            LogLevel::Warn,
            "quor_server_core::sockets",
            "Found incompatible client! Upgrade or downgrade\nExpected protocol ID 1, Found 2",
            {"[WARNING] Found incompatible client! Upgrade or downgrade",
             "[WARNING] Expected protocol ID 1, Found 2"},
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a crash log, an error still reaches the session log, stamped with the local wall-clock
// time. Seconds up to 60 are allowed.
TEST(BridgeLoggerTest, LinesCarryTheLocalWallClockTime) {
  kestrova::testing::TempDir dir;
  BridgeStatistics stats;
  {
    BridgeLogger logger(LogFile::open_session_log(dir / "session_log.txt", kAsCreated), nullptr,
                        stats);
    logger.log(LogLevel::Error, "x", "no crash log to write to");
  }
  EXPECT_THAT(testing::lines_of(kestrova::testing::readFile(dir / "session_log.txt")),
              ElementsAre(MatchesRegex(
                  "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} \\[ERROR\\] no crash log to "
                  "write to")));
}

// set_up_session_log leaves an installed logger in place, so each test starts and ends with none.
class SessionLogSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override { quor::common::set_logger(nullptr); }
  void TearDown() override { quor::common::set_logger(nullptr); }
  kestrova::testing::TempDir dir_;
  std::filesystem::path session_ = dir_ / "session_log.txt";
  std::filesystem::path crash_ = dir_ / "crash_log.txt";
};

// The umask is fixed to 022 so the expected 0644 mode does not depend on the environment. Each
// start empties the session log and appends to the crash log, so only "second" is left in one and
// both runs appear in the other.
TEST_F(SessionLogSetUpTest, EachStartEmptiesTheSessionLogAndTheCrashLogGrows) {
  const mode_t old_mask = ::umask(022);
  for (const char* run : {"first", "second"}) {
    // Without clearing the logger, the second set-up would keep the first run's logger.
    quor::common::set_logger(nullptr);
    set_up_session_log(session_, crash_);
    ASSERT_TRUE(quor::common::logger_installed());
    EXPECT_EQ(quor::common::max_level(), static_cast<int>(LogLevel::Info));
    quor::common::log(LogLevel::Error, "kestrova_quor_bridge", run);
  }
  ::umask(old_mask);
  EXPECT_THAT(testing::lines_of(kestrova::testing::readFile(session_)),
              ElementsAre(MatchesRegex(".* \\[ERROR\\] second")));
  EXPECT_THAT(
      testing::lines_of(kestrova::testing::readFile(crash_)),
      ElementsAre(MatchesRegex(".* \\[ERROR\\] first"), MatchesRegex(".* \\[ERROR\\] second")));
  // Readable by the application whatever user runs it, as the mask allows.
  EXPECT_EQ(std::filesystem::status(session_).permissions(), std::filesystem::perms(0644));
}

// The crash log outlives the runs: cut to its newest lines when the logger opens it and
// whenever it passes its bound.
TEST_F(SessionLogSetUpTest, TheCrashLogStaysWithinItsBound) {
  constexpr std::size_t kBound = quor::common::kCrashLogMaxBytes;
  std::string earlier;
  // Counting from 1'000'000 makes every line the same length and distinct, so the kept tail can be
  // checked as a true suffix that begins on a line.
  for (int i = 0; earlier.size() < 2 * kBound; ++i) {
    earlier += "an earlier error " + std::to_string(1'000'000 + i) + "\n";
  }
  std::ofstream(crash_, std::ios::binary) << earlier;
  set_up_session_log(session_, crash_);
  const std::string at_start = kestrova::testing::readFile(crash_);
  EXPECT_LE(at_start.size(), kBound);
  EXPECT_TRUE(earlier.ends_with(at_start));
  EXPECT_TRUE(at_start.starts_with("an earlier error "));

  const std::string filler(1000, 'f');
  // About 3 MB of 1 KB errors, with the bound checked after every write, not just at the end.
  for (int i = 0; i < 3000; ++i) {
    quor::common::log(LogLevel::Error, "quor_server_core", std::to_string(i) + " " + filler);
    ASSERT_LE(std::filesystem::file_size(crash_), kBound) << "after error " << i;
  }
  const std::string crash = kestrova::testing::readFile(crash_);
  EXPECT_TRUE(crash.ends_with("[ERROR] 2999 " + filler + "\n"));
  EXPECT_THAT(testing::lines_of(crash)[0], MatchesRegex(".* \\[ERROR\\] [0-9]+ f+"));
}

// Whichever logger writes it (the bridge's own, or the core's when the bridge could not open the
// log), a flood of lines costs at most the file and its rolled file on the disk, the rolled file
// begins with the run's first line, and the file begins again with a whole line at its first byte.
struct SessionLogWriter {
  const char* name;
  void (*install)(const std::filesystem::path& session, const std::filesystem::path& crash);
};

class SessionLogFlood : public SessionLogSetUpTest,
                        public ::testing::WithParamInterface<SessionLogWriter> {};

TEST_P(SessionLogFlood, StaysWithinTwoFilesAndKeepsTheRunsStart) {
  GetParam().install(session_, crash_);
  quor::common::set_max_level(static_cast<int>(LogLevel::Info));
  const quor::events::SessionLogBound bound;
  quor::common::log(LogLevel::Info, "kestrova_quor_bridge", "the run's first line");
  const std::string filler(1000, 'u');
  std::uintmax_t written = 0;
  // written counts only message text, not stamps or tags, so more bytes than this reach the file.
  for (int i = 0; written < 2 * bound.max_bytes + bound.max_bytes / 2; ++i) {
    const std::string text = "Updated " + std::to_string(i) + " " + filler;
    quor::common::log(LogLevel::Info, "quor_server_core::session", text);
    written += text.size();
    ASSERT_LE(std::filesystem::file_size(session_), bound.max_bytes) << "after line " << i;
  }
  // The logger is dropped before the folder's files are measured.
  quor::common::set_logger(nullptr);

  std::uintmax_t on_disk = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    on_disk += entry.file_size();
  }
  // Allows the file and its rolled file at max_bytes each, the head_bytes kept from the run's
  // start, and 4096 bytes of slack.
  EXPECT_LE(on_disk, 2 * bound.max_bytes + bound.head_bytes + 4096);
  const auto rolled = kestrova::testing::readFile(quor::events::rolled_log_path(session_));
  EXPECT_THAT(rolled.substr(0, rolled.find('\n')),
              MatchesRegex(".* \\[INFO\\] the run's first line"));
  EXPECT_NE(rolled.find("bytes of this run's lines left out"), std::string::npos);
  const auto current = kestrova::testing::readFile(session_);
  EXPECT_THAT(current.substr(0, current.find('\n')),
              MatchesRegex("[0-9:.]{12} \\[INFO\\] Updated [0-9]+ u+"));
  // Only Info lines were written, so nothing reaches the crash log.
  EXPECT_TRUE(kestrova::testing::readFile(crash_).empty());
}

// The same flood runs through the bridge's set-up and through the core's own init_logging.
INSTANTIATE_TEST_SUITE_P(
    Writers, SessionLogFlood,
    ::testing::Values(SessionLogWriter{"Bridge",
                                       [](const auto& session, const auto& crash) {
                                         set_up_session_log(session, crash);
                                       }},
                      SessionLogWriter{"Core",
                                       [](const auto& session, const auto& crash) {
                                         quor::events::init_logging(session, crash);
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// An already installed logger and its Debug level are kept: the record reaches it, and nothing is
// written to the session file.
TEST_F(SessionLogSetUpTest, AnInstalledLoggerStays) {
  struct Keep : quor::common::Logger {
    void log(LogLevel, std::string_view, std::string_view message) override {
      seen.emplace_back(message);
    }
    std::vector<std::string> seen;
  };
  auto keep = std::make_shared<Keep>();
  quor::common::set_logger(keep);
  quor::common::set_max_level(static_cast<int>(LogLevel::Debug));
  set_up_session_log(session_, crash_);
  EXPECT_EQ(quor::common::max_level(), static_cast<int>(LogLevel::Debug));
  quor::common::log(LogLevel::Info, "t", "still mine");
  EXPECT_THAT(keep->seen, ElementsAre("still mine"));
  EXPECT_THAT(kestrova::testing::readFile(session_), IsEmpty());
}

// A folder sits where the session log should be; set-up and a later error return normally, and the
// folder is left as it was.
TEST_F(SessionLogSetUpTest, UnopenableSessionLogLeavesTheProcessRunning) {
  std::filesystem::create_directory(session_);  // a folder where the file should be
  set_up_session_log(session_, crash_);
  quor::common::log(LogLevel::Error, "t", "after");
  EXPECT_TRUE(std::filesystem::is_directory(session_));
}

}  // namespace
}  // namespace kestrova::bridge
