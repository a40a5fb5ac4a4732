// What peers on the network can make the core write: outside text cut to a few kilobytes, their
// lines thinned by peer and text within a bounded table and budget, and the crash log kept to its
// newest lines. The thinning runs on a clock the tests move.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "quor/common/logging.h"
#include "tests/support/test_support.h"

namespace quor::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrova::testing::PrintTo;

TEST(PeerLogText, CutsLongTextAtACharacterAndNamesItsLength) {
  EXPECT_EQ(peer_log_text("short\nline"), "short\\nline");

  const std::string huge(8 * 1024 * 1024, 'x');
  const std::string cut = peer_log_text(huge);
  const std::string named = "\u2026 (8388608 bytes in all)";
  ASSERT_TRUE(cut.ends_with(named)) << cut.substr(cut.size() - 40);
  EXPECT_EQ(cut.size(), kMaxPeerTextBytes + named.size());

  // Two-byte characters are kept whole, and so are escapes.
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\xc3\xa9";
  const std::string kept_accents = peer_log_text(accents, 101);
  EXPECT_EQ(kept_accents, accents.substr(0, 100) + "\u2026 (6000 bytes in all)");
  const std::string kept_controls = peer_log_text(std::string(3000, '\x01'), 102);
  EXPECT_EQ(kept_controls.substr(0, kept_controls.find("\u2026")).size(), 100u);
  EXPECT_TRUE(kept_controls.starts_with("\\x01\\x01"));

  // Exactly at the limit nothing is cut.
  EXPECT_EQ(peer_log_text(std::string(kMaxPeerTextBytes, 'y')),
            std::string(kMaxPeerTextBytes, 'y'));
}

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000h;
  PeerLogThinner::Clock function() {
    return [this] { return now; };
  }
};

std::vector<std::string> texts(const std::vector<PeerLogThinner::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(PeerLogThinner, WritesTheFirstThenACountOncePerWindow) {
  FakeClock clock;
  PeerLogThinner thinner(clock.function());
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    written += thinner.admit(LogLevel::Error, "10.0.0.7", "bad body").size();
    clock.now += 5ms;
  }
  EXPECT_EQ(written, 1u);
  // Another peer's line and another text of the same peer are their own.
  EXPECT_EQ(texts(thinner.admit(LogLevel::Error, "10.0.0.8", "bad body")),
            std::vector<std::string>{"bad body"});
  EXPECT_EQ(texts(thinner.admit(LogLevel::Error, "10.0.0.7", "other")),
            std::vector<std::string>{"other"});
  clock.now += 6s;
  EXPECT_EQ(
      texts(thinner.admit(LogLevel::Error, "10.0.0.7", "bad body")),
      std::vector<std::string>{"bad body (999 more like this from 10.0.0.7 in the last 11 s)"});
  // Once the count is written, the next line comes a window later again.
  EXPECT_TRUE(thinner.admit(LogLevel::Error, "10.0.0.7", "bad body").empty());
  clock.now += 30s;
  EXPECT_EQ(texts(thinner.admit(LogLevel::Error, "10.0.0.7", "bad body")),
            std::vector<std::string>{"bad body (1 more like this from 10.0.0.7 in the last 30 s)"});
  clock.now += 30s;
  EXPECT_EQ(texts(thinner.admit(LogLevel::Error, "10.0.0.7", "bad body")),
            std::vector<std::string>{"bad body"});
}

// A peer that varies its address and text every time meets the table's bound and the budget of
// lines; what was left out is named once the window has passed.
TEST(PeerLogThinner, VaryingPeersAndTextsStayWithinTheBudget) {
  FakeClock clock;
  PeerLogThinner thinner(clock.function());
  constexpr int kWindows = 6, kPerWindow = 20'000;
  for (int w = 0; w < kWindows; ++w) {
    std::vector<std::string> lines;
    for (int i = 0; i < kPerWindow; ++i) {
      const std::string n = std::to_string(w * kPerWindow + i);
      for (auto& t : texts(thinner.admit(LogLevel::Error, "127.0." + n, "text " + n))) {
        lines.push_back(t);
      }
      clock.now += 100us;
    }
    clock.now += PeerLogThinner::kWindow;
    ASSERT_LE(lines.size(), PeerLogThinner::kLinesPerWindow + 1) << "window " << w;
    EXPECT_LE(thinner.tracked(), PeerLogThinner::kMaxTracked);
    if (w > 0) {
      EXPECT_EQ(lines.front(), std::to_string(kPerWindow - PeerLogThinner::kLinesPerWindow) +
                                   " more lines caused by network peers were left out in the "
                                   "last 12 s");
    }
  }
}

std::string read_all(const std::filesystem::path& path) {
  return kestrova::testing::readFile(path);
}

TEST(CrashLogBound, KeepsTheNewestHalfFromAWholeLine) {
  kestrova::testing::TempDir dir;
  const auto path = dir / "crash_log.txt";
  std::string text;
  for (int i = 0; text.size() < 3 * kCrashLogMaxBytes; ++i) {
    text += "line " + std::to_string(1'000'000 + i) + "\n";
  }
  std::ofstream(path, std::ios::binary) << text;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  keep_newest_lines(fd);
  const std::string kept = read_all(path);
  EXPECT_LE(kept.size(), kCrashLogMaxBytes / 2);
  EXPECT_GT(kept.size(), kCrashLogMaxBytes / 2 - 16);
  EXPECT_TRUE(text.ends_with(kept));
  EXPECT_EQ(text[text.size() - kept.size() - 1], '\n') << "the kept part begins inside a line";
  // Appending goes on after the kept lines; a file within the bound is left alone.
  ASSERT_EQ(::write(fd, "next\n", 5), 5);
  keep_newest_lines(fd);
  EXPECT_EQ(read_all(path), kept + "next\n");
  ::close(fd);
}

// A newest line longer than what is kept leaves its end, from a character's first byte, never
// an empty file.
struct LongNewestLine {
  const char* name;
  std::string unit;     // repeated to make the newest line
  bool ends_with_feed;  // a write cut short leaves the last line without its line feed
};

class CrashLogLongNewestLine : public ::testing::TestWithParam<LongNewestLine> {};

TEST_P(CrashLogLongNewestLine, KeepsThatLinesEnd) {
  const auto& c = GetParam();
  kestrova::testing::TempDir dir;
  const auto path = dir / "crash_log.txt";
  std::string text;
  for (int i = 0; text.size() < 780'000; ++i)
    text += "an earlier error " + std::to_string(i) + "\n";
  std::string newest = "12:00:00.000 [ERROR] ";
  while (newest.size() < 600'000) newest += c.unit;
  if (c.ends_with_feed) newest += "\n";
  text += newest;
  std::ofstream(path, std::ios::binary) << text;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  keep_newest_lines(fd);
  ::close(fd);

  const std::string kept = read_all(path);
  EXPECT_LE(kept.size(), kCrashLogMaxBytes / 2);
  EXPECT_GE(kept.size(), kCrashLogMaxBytes / 2 - 3);
  EXPECT_TRUE(newest.ends_with(kept));
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(static_cast<unsigned char>(kept[0]) & 0xC0, 0x80) << "begins inside a character";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CrashLogLongNewestLine,
    ::testing::Values(LongNewestLine{"Ascii", "x", true},
                      // Three-byte characters: most cuts fall inside one.
                      LongNewestLine{"Japanese", "\u65e5\u672c\u8a9e", true},
                      LongNewestLine{"JapaneseWithoutLineFeed", "\u65e5\u672c\u8a9e", false},
                      LongNewestLine{"TwoByteWithoutLineFeed", "\u00e9", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::common
