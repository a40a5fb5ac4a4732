// The encoder's one log: plain lines on standard output, no time stamps. Other programs parse
// some of these lines, so their texts are fixed; tests swap the sink to read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::encoder {

void logLine(const std::string& line);

// Replaces where lines go (nullptr restores standard output). Returns the previous sink.
using LogSink = std::function<void(const std::string&)>;
LogSink setLogSink(LogSink sink);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Thinning of repeated lines: the first occurrence (count 1) and every `every`-th after it.
inline bool firstOrEvery(std::int64_t count, std::int64_t every) {
  return count == 1 || (every > 0 && count % every == 0);
}
// The same for lines worth a few more before the thinning starts: occurrences 1 to `few`, then
// every `every`-th.
inline bool firstFewOrEvery(std::int64_t count, std::int64_t few, std::int64_t every) {
  return (count >= 1 && count <= few) || (every > 0 && count % every == 0);
}

// Thins lines whose occurrence whoever sends datagrams decides (a new flow, a greeting): the
// first line of a key (an endpoint) is written, its repeats within the window are counted and
// named by its next line written after that. Each source address has a share of the lines of
// any window's span and all sources together a budget, so that one sender, however many ports
// it uses, never hides the first line about another, and lines at the end of one window and the
// start of the next never add up to two windows' worth; what the budget leaves out is named in
// one line once the window has passed. Each kind of line has a thinner of its own, so a flood of
// one kind (junk from spoofed addresses) never hides another (the headset's greeting). Times are
// seconds of the caller's monotonic clock.
class SourceLineThinner {
 public:
  static constexpr double kWindowSeconds = 10;
  static constexpr std::size_t kLinesPerWindow = 6;
  static constexpr std::size_t kLinesPerSource = 3;
  // Keys remembered; the one written longest ago makes room for a new one.
  static constexpr std::size_t kMaxTracked = 64;

  // `what` names the kind of line in the line that counts what was left out.
  explicit SourceLineThinner(std::string what) : what_(std::move(what)) {}
  // The lines to write now for one more `line` about `key` (its endpoint) sent from `source`
  // (its address); often none.
  std::vector<std::string> admit(const std::string& source, const std::string& key,
                                 const std::string& line, double now);

 private:
  struct Entry {
    std::string key;
    double written;
    std::int64_t repeats;  // since `written`
  };
  // A line the budget let through.
  struct Written {
    double at;
    std::string source;
  };
  bool takeBudget(const std::string& source, double now);

  const std::string what_;
  std::vector<Entry> entries_;
  std::deque<Written> written_;  // within the last window, oldest first
  double windowStart_ = -1e300;  // of the count of what was left out
  std::int64_t leftOut_ = 0;
};

}  // namespace kestrova::encoder
