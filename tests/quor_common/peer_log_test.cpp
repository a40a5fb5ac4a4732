// What peers on the network can make the core write: outside text cut to a few kilobytes, their
// lines thinned by peer and text within a bounded table and budget, and the crash log kept to its
// newest lines. The thinning runs on a clock the tests move.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quor/common/log_records.h"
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

struct EscapeCase {
  const char* name;
  std::string text;
  std::string written;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

// What a peer's text looks like in a line: one line, read as it was sent, valid text of any
// script unchanged.
TEST(PeerLogText, EscapesWhatCouldForgeOrHideAndKeepsValidText) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<EscapeCase> cases = {
      {"a backslash", "a\\nb\\\\", "a\\\\nb\\\\\\\\"},
      {"C0 controls", "1\n2\r3\t4\x01\x1b[31m\x7f", "1\\n2\\r3\\t4\\x01\\x1b[31m\\x7f"},
      {"C1 controls", "x\xC2\x85y\xC2\x9B\xC2\x80\xC2\x9F", "x\\u0085y\\u009b\\u0080\\u009f"},
      {"bidirectional overrides",
       "\xE2\x80\xAA\xE2\x80\xAE"
       "evil\xE2\x81\xA6\xE2\x81\xA9",
       "\\u202a\\u202eevil\\u2066\\u2069"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u2028b\\u2029c"},
      {"their neighbours pass", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0"},
      // Continuation bytes 0x80-0x9F are part of many characters ("\u30c3" is E3 83 83).
      {"Japanese", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\xE3\x83\x83\xE6\x97\xA5\xE6\x9C\xAC",
       "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\xE3\x83\x83\xE6\x97\xA5\xE6\x9C\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},
      {"a stray continuation byte",
       "a\x85"
       "b",
       "a" + replacement + "b"},
      {"a lone lead byte", "a\xC3", "a" + replacement},
      {"a cut sequence", "\xE6\x97z", replacement + replacement + "z"},
      {"an overlong slash", "\xC0\xAF", replacement + replacement},
      {"a surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
      {"past U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"Latin-1 bytes", "caf\xE9!", "caf" + replacement + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_log_text(c.text), c.written);
    EXPECT_EQ(peer_log_text(c.text), c.written);
  }
}

TEST(PeerLogText, TheCutKeepsEscapesAndCharactersWhole) {
  std::string overrides, japanese, broken;
  for (int i = 0; i < 100; ++i) {
    overrides += "\xE2\x80\xAE";  // written as the 6 bytes \u202e
    japanese += "\xE3\x83\x83";   // kept as its 3 bytes
    broken += "\x9F";             // each one replacement character of 3 bytes
  }
  EXPECT_EQ(peer_log_text(overrides, 17), "\\u202e\\u202e\u2026 (300 bytes in all)");
  EXPECT_EQ(peer_log_text(japanese, 17), japanese.substr(0, 15) + "\u2026 (300 bytes in all)");
  EXPECT_EQ(peer_log_text(broken, 8), "\uFFFD\uFFFD\u2026 (100 bytes in all)");
  EXPECT_EQ(peer_log_text("ab\\", 3), "ab\u2026 (3 bytes in all)");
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

// A flood never hides the first line of another source: not from another kind of source (the
// user's headset, a connected client, while the dashboard port is flooded from many addresses),
// nor from another source of its own kind (one address that varies its texts).
TEST(PeerLogThinner, AFloodHidesNoOtherSourcesFirstLine) {
  FakeClock clock;
  PeerLogThinner thinner(clock.function());
  std::size_t flood_lines = 0;
  for (int i = 0; i < 10'000; ++i) {
    const std::string n = std::to_string(i);
    flood_lines += thinner.admit(LogLevel::Error, "10.1." + n, "bad body " + n).size();
    flood_lines += thinner.admit(LogLevel::Error, "10.0.0.66", "varied text " + n).size();
    flood_lines +=
        thinner.admit(PeerSource::Discovery, LogLevel::Warn, "10.2." + n, "forged " + n).size();
  }
  EXPECT_LE(flood_lines, PeerLogThinner::kLinesPerWindow +
                             PeerLogThinner::budget(PeerSource::Discovery).lines_per_window);
  EXPECT_EQ(texts(thinner.admit(PeerSource::Client, LogLevel::Info, "headset.local",
                                "Client headset.local: [Info] hello")),
            std::vector<std::string>{"Client headset.local: [Info] hello"});

  // One address that varies its texts has a share of its kind's lines, no more.
  PeerLogThinner fresh(clock.function());
  std::size_t one_source = 0;
  for (int i = 0; i < 1000; ++i) {
    one_source += fresh.admit(LogLevel::Warn, "10.0.0.66", "text " + std::to_string(i)).size();
  }
  EXPECT_EQ(one_source, PeerLogThinner::budget(PeerSource::Network).lines_per_source);
  EXPECT_EQ(texts(fresh.admit(LogLevel::Warn, "10.0.0.7", "the other's first")),
            std::vector<std::string>{"the other's first"});
  clock.now += PeerLogThinner::kWindow;
  EXPECT_EQ(
      texts(fresh.admit(LogLevel::Warn, "10.0.0.7", "next window")),
      (std::vector<std::string>{
          std::to_string(1000 - PeerLogThinner::budget(PeerSource::Network).lines_per_source) +
              " more lines caused by network peers were left out in the last 10 s",
          "next window"}));
}

// A connected client's lines have a budget a normal session never meets: 50 different lines in
// 10 s are all written; a client that floods is thinned and told so.
TEST(PeerLogThinner, AClientsSessionPassesWholeAndAFloodIsThinned) {
  FakeClock clock;
  PeerLogThinner thinner(clock.function());
  const std::size_t share = PeerLogThinner::kClientBudget.lines_per_source;
  std::size_t written = 0;
  for (std::size_t i = 0; i < share; ++i) {
    written += thinner
                   .admit(PeerSource::Client, LogLevel::Info, "headset.local",
                          "Client headset.local: [Info] step " + std::to_string(i))
                   .size();
    clock.now += std::chrono::milliseconds(10'000 / static_cast<int>(share) - 1);
  }
  EXPECT_EQ(written, share);
  for (int i = 0; i < 10'000; ++i) {
    written += thinner
                   .admit(PeerSource::Client, LogLevel::Info, "headset.local",
                          "Client headset.local: [Info] flood " + std::to_string(i))
                   .size();
  }
  EXPECT_EQ(written, share);
  // Another client is not hidden by the first one's flood.
  EXPECT_EQ(thinner.admit(PeerSource::Client, LogLevel::Warn, "other.local", "its first").size(),
            1u);
  clock.now += 1s;
  const auto next = texts(thinner.admit(PeerSource::Client, LogLevel::Info, "headset.local",
                                        "Client headset.local: [Info] later"));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], "10000 more lines caused by connected clients were left out in the last 10 s");
}

// The count of a line's repeats names its peer, which may be a name the peer announced itself:
// escaped and cut like all outside text, so that it never starts a line of its own.
TEST(PeerLogThinner, TheCountNamesThePeerEscapedAndCut) {
  struct Case {
    const char* name;
    std::string peer;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"a line feed and a forged time stamp", "i\n00:00:00.000 [ERROR] FORGED!",
       "i\\n00:00:00.000 [ERROR] FORGED!"},
      {"line and paragraph separators",
       "i\u2028"
       "00:00:00.000\u2029x",
       "i\\u202800:00:00.000\\u2029x"},
      {"a long name", std::string(1000, 'n'),
       std::string(kMaxPeerNameBytes, 'n') + "\u2026 (1000 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    PeerLogThinner thinner(clock.function());
    ASSERT_EQ(thinner.admit(PeerSource::Client, LogLevel::Error, c.peer, "Handshake error").size(),
              1u);
    EXPECT_TRUE(
        thinner.admit(PeerSource::Client, LogLevel::Error, c.peer, "Handshake error").empty());
    clock.now += 11s;
    EXPECT_EQ(texts(thinner.admit(PeerSource::Client, LogLevel::Error, c.peer, "Handshake error")),
              std::vector<std::string>{"Handshake error (1 more like this from " + c.named +
                                       " in the last 11 s)"});
  }
}

// A few sources that flood in turn with texts that vary take no more than their kind's budget
// less the lines kept for sources that have had none in the window, so another source's first
// line is still written. This machine's own user is written outside the budget, even of a window
// that new sources have filled, and thinned like any one source: its share of lines, its repeats
// counted, what has no room named in the next window's count.
TEST(PeerLogThinner, AFewFloodingSourcesHideNeitherAnothersFirstLineNorThisMachine) {
  const std::map<PeerSource, std::string> kind_names = {
      {PeerSource::Network, "network peers"},
      {PeerSource::Discovery, "discovery announcements"},
      {PeerSource::Client, "connected clients"}};
  for (const auto& [kind, kind_name] : kind_names) {
    SCOPED_TRACE(kind_name);
    const PeerLineBudget budget = PeerLogThinner::budget(kind);
    FakeClock clock;
    PeerLogThinner thinner(clock.function());
    // Just enough sources to fill the whole budget with their shares.
    const std::size_t flooders = budget.lines_per_window / budget.lines_per_source;
    constexpr std::size_t kTexts = 1000;
    std::size_t flood = 0;
    for (std::size_t i = 0; i < kTexts; ++i) {
      for (std::size_t f = 0; f < flooders; ++f) {
        flood += thinner
                     .admit(kind, LogLevel::Error, "10.0.0." + std::to_string(f),
                            "flood " + std::to_string(i))
                     .size();
      }
    }
    EXPECT_LE(flood, budget.lines_per_window - budget.kept_for_first_lines + flooders);
    EXPECT_EQ(texts(thinner.admit(kind, LogLevel::Warn, "10.0.1.1", "its first")),
              std::vector<std::string>{"its first"});
    // New sources take what is left of the window.
    for (int i = 0; i < 1000; ++i) {
      flood += thinner.admit(kind, LogLevel::Error, "10.1." + std::to_string(i), "new").size();
    }

    std::size_t mine = 0;
    for (std::size_t i = 0; i < 3 * budget.lines_per_source; ++i) {
      mine += thinner.admit(kind, LogLevel::Info, "127.0.0.1", "entry " + std::to_string(i), true)
                  .size();
    }
    EXPECT_EQ(mine, budget.lines_per_source);
    clock.now += PeerLogThinner::kWindow;
    EXPECT_EQ(texts(thinner.admit(kind, LogLevel::Info, "127.0.0.1", "entry 0", true)),
              (std::vector<std::string>{
                  std::to_string(flooders * kTexts + 1000 - flood + 2 * budget.lines_per_source) +
                      " more lines caused by " + kind_name + " were left out in the last 10 s",
                  "entry 0"}));
    EXPECT_TRUE(thinner.admit(kind, LogLevel::Info, "127.0.0.1", "entry 0", true).empty());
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
