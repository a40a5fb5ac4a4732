#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quor/events/session_log.h"
#include "tests/support/test_support.h"

namespace quor::events {
namespace {

using common::LogLevel;
using kestrova::testing::PrintTo;
using kestrova::testing::readFile;
using kestrova::testing::TempDir;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A backend on the real clock writing session_log.txt and crash_log.txt in `dir`, over what
// earlier runs left there, its events to `broadcast`.
std::shared_ptr<common::Logger> backend_in(const TempDir& dir, EventBroadcast& broadcast) {
  SessionLogOptions o;
  o.session_log = dir / "session_log.txt";
  o.crash_log = dir / "crash_log.txt";
  o.broadcast = &broadcast;
  return make_session_log_backend(o);
}

// A backend with a fixed local time of 14:03:07.052 and its own event stream.
struct Backend {
  TempDir dir;
  EventBroadcast broadcast;
  std::shared_ptr<common::Logger> logger;
  explicit Backend(common::DebugGroupsConfig groups = {}) {
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    auto t =
        std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(52);
    SessionLogOptions o;
    o.session_log = dir / "logs/session_log.txt";
    o.crash_log = dir / "logs/crash_log.txt";
    o.debug_groups = groups;
    o.now = [t] { return t; };
    o.broadcast = &broadcast;
    logger = make_session_log_backend(o);
  }
  std::vector<std::string> session() { return lines(readFile(dir / "logs/session_log.txt")); }
  std::vector<std::string> crash() { return lines(readFile(dir / "logs/crash_log.txt")); }
};

struct FilterCase {
  const char* name;
  LogLevel level;
  const char* target;
  bool sockets_on;
  const char* line;  // empty: dropped
};

class SessionLogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SessionLogFilter, WritesTheTaggedLineOrDropsIt) {
  const auto& c = GetParam();
  common::DebugGroupsConfig groups;
  groups.sockets = c.sockets_on;
  Backend b(groups);
  b.logger->log(c.level, c.target, "text");
  auto written = b.session();
  if (*c.line) {
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], std::string("14:03:07.052 ") + c.line);
  } else {
    EXPECT_TRUE(written.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, SessionLogFilter,
    ::testing::Values(FilterCase{"SocketsOff", LogLevel::Debug, "SOCKETS", false, ""},
                      FilterCase{"SocketsOn", LogLevel::Debug, "SOCKETS", true, "[SOCKETS] text"},
                      FilterCase{"SocketsInfo", LogLevel::Info, "SOCKETS", false, "[INFO] text"},
                      FilterCase{"ModuleDebug", LogLevel::Debug, "quor_server", false,
                                 "[DEBUG] text"},
                      FilterCase{"Trace", LogLevel::Trace, "quor_server", false, "[DEBUG] text"},
                      FilterCase{"Warning", LogLevel::Warn, "quor_server", false, "[WARNING] text"},
                      FilterCase{"MdnsWarning", LogLevel::Warn, "mdns_sd::service", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionLog, EventsReadBackOnlyFromTheCoresOwnRecords) {
  Backend b;
  auto sub = b.broadcast.subscribe();
  std::string stats;
  serialize_event(stats, StatisticsSummary{});
  b.logger->log(LogLevel::Info, "quor_events", stats);
  b.logger->log(LogLevel::Info, "quor_events", R"({"id":"ServerRequestsSelfRestart"})");
  // The same braced text from a client's log packet is data.
  b.logger->log(LogLevel::Info, "quor_server", R"({"id":"ServerRequestsSelfRestart"})");
  // The system's own messages are written whole, over as many lines as they have, each line
  // after the record's stamp and tag.
  b.logger->log(LogLevel::Warn, "quor_server_core::sockets",
                "Found incompatible client! Upgrade or downgrade\nExpected protocol ID 1, Found 2");
  auto written = b.session();
  ASSERT_EQ(written.size(), 5u);
  EXPECT_EQ(written[0], "14:03:07.052 [STATS] ");
  EXPECT_EQ(written[1], "14:03:07.052 [RESTART] Request for server restart");
  EXPECT_EQ(written[2], R"(14:03:07.052 [INFO] {"id":"ServerRequestsSelfRestart"})");
  EXPECT_EQ(written[3], "14:03:07.052 [WARNING] Found incompatible client! Upgrade or downgrade");
  EXPECT_EQ(written[4], "14:03:07.052 [WARNING] Expected protocol ID 1, Found 2");

  auto first = sub->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timestamp, "14:03:07.052");
  EXPECT_TRUE(std::holds_alternative<StatisticsSummary>(first->event_type));
}

TEST(SessionLog, CrashLogGetsErrorsOnlyAndKeepsEarlierRuns) {
  TempDir dir;
  for (int run = 0; run < 2; ++run) {
    EventBroadcast broadcast;
    auto logger = backend_in(dir, broadcast);
    logger->log(LogLevel::Info, "m", "info " + std::to_string(run));
    logger->log(LogLevel::Error, "m", "error " + std::to_string(run));
    // Anyone on the network can cause this one: the session log only.
    logger->log(LogLevel::Error, common::kPeerInputTarget, "bad body " + std::to_string(run));
  }
  auto session = lines(readFile(dir / "session_log.txt"));
  ASSERT_EQ(session.size(), 3u);  // emptied at the second start
  EXPECT_TRUE(session[1].ends_with("[ERROR] error 1"));
  EXPECT_TRUE(session[2].ends_with("[ERROR] bad body 1"));
  auto crash = lines(readFile(dir / "crash_log.txt"));
  ASSERT_EQ(crash.size(), 2u);
  EXPECT_TRUE(crash[0].ends_with("[ERROR] error 0"));
  EXPECT_TRUE(crash[1].ends_with("[ERROR] error 1"));
}

// The crash log outlives the runs: cut to its newest lines when the backend opens it and whenever
// it passes its bound.
TEST(SessionLog, CrashLogStaysWithinItsBound) {
  constexpr std::size_t kBound = common::kCrashLogMaxBytes;
  TempDir dir;
  std::string earlier;
  for (int i = 0; earlier.size() < 2 * kBound; ++i) {
    earlier += "an earlier error " + std::to_string(1'000'000 + i) + "\n";
  }
  std::ofstream(dir / "crash_log.txt", std::ios::binary) << earlier;
  EventBroadcast broadcast;
  auto logger = backend_in(dir, broadcast);
  const std::string at_start = readFile(dir / "crash_log.txt");
  EXPECT_LE(at_start.size(), kBound);
  EXPECT_TRUE(earlier.ends_with(at_start));
  EXPECT_TRUE(at_start.starts_with("an earlier error "));

  const std::string filler(1000, 'f');
  for (int i = 0; i < 3000; ++i) {
    logger->log(LogLevel::Error, "m", std::to_string(i) + " " + filler);
    ASSERT_LE(std::filesystem::file_size(dir / "crash_log.txt"), kBound) << "after error " << i;
  }
  const std::string crash = readFile(dir / "crash_log.txt");
  EXPECT_TRUE(crash.ends_with("[ERROR] 2999 " + filler + "\n"));
  EXPECT_TRUE(std::regex_match(lines(crash)[0], std::regex(R"(.* \[ERROR\] \d+ f+)")));
}

// ---- the session log's rollover -------------------------------------------------------------

// Line `i` of a run: its number first, then a length that varies from line to line.
std::string numbered_line(int i) {
  return "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), 'x') +
         "\n";
}

int number_of(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(line (\d+) x*)"))) return -1;
  return std::stoi(m[1]);
}

// Whatever writes it, the run's log stays within its bound: past it the file goes to the rolled
// file, which always begins with the run's first lines and names what is left out after them,
// and the file begins again at its first byte. Checked on the disk after every line.
TEST(SessionLogRollover, StaysWithinItsBoundAndKeepsTheRunsFirstLines) {
  TempDir dir;
  const auto current = dir / "session_log.txt";
  const auto rolled = dir / "session_log.1.txt";
  std::ofstream(rolled) << "the rolled file of an earlier run\n";
  const SessionLogBound bound{64 * 1024, 4 * 1024};
  auto file = LogFile::open_session_log(current, LogFileAccess::private_to_user, bound);
  constexpr int kLines = 25'000;  // about 1.5 MB: some twenty rollovers
  std::vector<std::size_t> ends;  // the run's length after each line
  std::size_t run = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = numbered_line(i);
    ASSERT_EQ(file->write_line(line), 0) << "line " << i;
    run += line.size();
    ends.push_back(run);
    ASSERT_LE(std::filesystem::file_size(current), bound.max_bytes) << "after line " << i;
  }
  file.reset();

  const std::string rolled_text = readFile(rolled);
  const std::string current_text = readFile(current);
  EXPECT_LE(rolled_text.size(), bound.max_bytes + bound.head_bytes + 64);
  EXPECT_EQ(rolled_text.find('\0'), std::string::npos);
  EXPECT_EQ(current_text.find('\0'), std::string::npos) << "written on past a hole";

  // The rolled file: the whole lines within the first 4 KiB of the run, the line naming what is
  // left out, then lines that the current file goes on from without a gap.
  const auto rolled_lines = lines(rolled_text);
  std::size_t at = 0;
  int expected = 0;
  while (at < rolled_lines.size() && number_of(rolled_lines[at]) == expected) ++at, ++expected;
  const int head_lines = expected;
  ASSERT_GT(head_lines, 0) << rolled_lines[0];
  EXPECT_LE(ends[head_lines - 1], bound.head_bytes);
  EXPECT_GT(ends[head_lines], bound.head_bytes) << "fewer first lines kept than fit";
  ASSERT_LT(at, rolled_lines.size());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      rolled_lines[at], m, std::regex("\u2026 \\((\\d+) bytes of this run's lines left out\\)")))
      << rolled_lines[at];
  const int first_of_segment = number_of(rolled_lines[at + 1]);
  ASSERT_GT(first_of_segment, head_lines);
  EXPECT_EQ(std::stoull(m[1]), ends[first_of_segment - 1] - ends[head_lines - 1]);
  int next = first_of_segment;
  for (std::size_t k = at + 1; k < rolled_lines.size(); ++k) {
    ASSERT_EQ(number_of(rolled_lines[k]), next++) << "rolled line " << k;
  }
  for (const auto& line : lines(current_text)) ASSERT_EQ(number_of(line), next++) << line;
  EXPECT_EQ(next, kLines);

  struct stat st {};
  ASSERT_EQ(stat(rolled.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the rolled file is as private as the log";
  EXPECT_FALSE(std::filesystem::exists(dir / "session_log.1.txt.part"));
}

// Someone took the rolled file away: the next rollover still makes one, from this file's start.
TEST(SessionLogRollover, ARemovedRolledFileIsMadeAgain) {
  TempDir dir;
  const SessionLogBound bound{4 * 1024, 1024};
  auto file =
      LogFile::open_session_log(dir / "session_log.txt", LogFileAccess::private_to_user, bound);
  int i = 0;
  // Writes lines until the rolled file is there (a few kilobytes' worth at most).
  const auto write_until_rolled = [&] {
    for (const int until = i + 1000; !std::filesystem::exists(dir / "session_log.1.txt");) {
      ASSERT_LT(i, until) << "never rolled over";
      ASSERT_EQ(file->write_line(numbered_line(i++)), 0);
    }
  };
  write_until_rolled();
  std::filesystem::remove(dir / "session_log.1.txt");
  const int after_removal = i;
  write_until_rolled();
  const auto rolled = lines(readFile(dir / "session_log.1.txt"));
  ASSERT_FALSE(rolled.empty());
  EXPECT_EQ(number_of(rolled.front()), after_removal - 1);
  EXPECT_EQ(number_of(rolled.back()), i - 2);
  EXPECT_EQ(
      lines(readFile(dir / "session_log.txt")),
      std::vector<std::string>{numbered_line(i - 1).substr(0, numbered_line(i - 1).size() - 1)});
}

TEST(SessionLog, FilesArePrivateToTheUser) {
  Backend b;
  struct stat st {};
  ASSERT_EQ(stat((b.dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((b.dir / "logs/session_log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((b.dir / "logs/crash_log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SessionLog, LocalTimeStampFormat) {
  EXPECT_TRUE(std::regex_match(format_log_timestamp(std::chrono::system_clock::now()),
                               std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
}

TEST(EmitEvent, GoesThroughTheFacadeUnlessInfoIsOff) {
  TempDir dir;
  init_logging(dir / "session_log.txt", dir / "crash_log.txt");
  auto sub = event_broadcast().subscribe();
  emit_event(ServerRequestsSelfRestart{});
  emit_event(AdbEvent{0.25f});
  common::set_max_level(static_cast<int>(LogLevel::Warn));
  emit_event(AdbEvent{0.5f});
  auto written = lines(readFile(dir / "session_log.txt"));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      written[0], std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[RESTART\] Request for server restart)")));
  EXPECT_TRUE(written[1].ends_with(R"([ADB] {"download_progress":0.25})"));
  EXPECT_TRUE(sub->try_receive());
  EXPECT_TRUE(sub->try_receive());
  EXPECT_FALSE(sub->try_receive());
  common::set_logger(nullptr);
}

TEST(EventBroadcast, DropsWithoutSubscribersAndLosesTheOldestWhenBehind) {
  EventBroadcast b;
  EXPECT_FALSE(b.send({"t", AdbEvent{0}}));
  auto sub = b.subscribe();
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(b.send({std::to_string(i), AdbEvent{0}}));
  EXPECT_EQ(sub->lagged(), 44u);
  EXPECT_EQ(sub->try_receive()->timestamp, "44");
  sub.reset();
  EXPECT_FALSE(b.send({"t", AdbEvent{0}}));
}

// A subscription that ends takes its entry along, though no message is sent; one that ends
// while a sender holds the entries leaves it to the next subscription or message.
TEST(EventBroadcast, AnEndedSubscriptionTakesItsEntryAlong) {
  EventBroadcast b;
  auto kept = b.subscribe();
  std::vector<std::shared_ptr<EventSubscription>> ended;
  for (int i = 0; i < 3; ++i) ended.push_back(b.subscribe());
  EXPECT_EQ(b.entries(), 4u);
  ended.clear();
  EXPECT_EQ(b.entries(), 1u) << "without a message sent";
  EXPECT_TRUE(b.send({"t", AdbEvent{0}}));
  EXPECT_TRUE(kept->try_receive());
  kept.reset();
  EXPECT_EQ(b.entries(), 0u);

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&] {
      while (!stop) b.send({"t", AdbEvent{0}});
    });
  }
  for (int i = 0; i < 20'000; ++i) b.subscribe().reset();
  stop = true;
  for (auto& sender : senders) sender.join();
  // At most the last subscription and one each sender released as it ended.
  EXPECT_LE(b.entries(), 3u);
  b.subscribe().reset();
  EXPECT_EQ(b.entries(), 0u);
}

struct PanicCase {
  const char* name;
  bool session_log;
  bool crash_log;
};

class FatalError : public ::testing::TestWithParam<PanicCase> {};

// A real process hits a fatal error after installing the backend.
TEST_P(FatalError, WritesOneErrorLineWithTheBacktraceBelow) {
  TempDir dir;
  std::string session = GetParam().session_log ? (dir / "session_log.txt").string() : "-";
  std::string crash = GetParam().crash_log ? (dir / "crash_log.txt").string() : "-";
  kestrova::testing::ChildProcess probe({PANIC_PROBE, session, crash});
  auto status = probe.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  std::string err = probe.errorOutput();
  std::string out = probe.output();
  std::string log = GetParam().session_log ? readFile(dir / "session_log.txt") : out;
  std::regex first(R"(\d\d:\d\d:\d\d\.\d\d\d \[ERROR\] QUOR panicked: What happened:)");
  auto log_lines = lines(log);
  auto at = std::find_if(log_lines.begin(), log_lines.end(),
                         [&](const std::string& l) { return std::regex_match(l, first); });
  ASSERT_NE(at, log_lines.end()) << log;
  ASSERT_LT(at + 1, log_lines.end());
  EXPECT_NE(at[1].find("the frame queue is gone"), std::string::npos);
  EXPECT_NE(log.find("Backtrace:"), std::string::npos);
  if (GetParam().crash_log) {
    std::string crash_text = readFile(dir / "crash_log.txt");
    EXPECT_NE(crash_text.find("[ERROR] QUOR panicked: What happened:"), std::string::npos);
    EXPECT_EQ(crash_text.find("started"), std::string::npos);
    EXPECT_EQ(err.find("QUOR panicked"), std::string::npos);
  } else {
    EXPECT_NE(err.find("[ERROR] QUOR panicked: What happened:"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, FatalError,
                         ::testing::Values(PanicCase{"BothLogs", true, true},
                                           PanicCase{"NoCrashLog", true, false},
                                           PanicCase{"NoFiles", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FatalErrorWithoutLogger, StillReachesStandardError) {
  kestrova::testing::ChildProcess probe({PANIC_PROBE, "--no-logger"});
  ASSERT_TRUE(probe.wait(std::chrono::seconds(30)));
  EXPECT_NE(probe.errorOutput().find("QUOR panicked: What happened:"), std::string::npos);
  EXPECT_NE(probe.errorOutput().find("nobody listens"), std::string::npos);
}

}  // namespace
}  // namespace quor::events
