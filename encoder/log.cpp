/*
 * One mutex guards the process-wide sink, so lines from any thread go out one at a time, either to
 * a swapped-in sink or to standard output. SourceLineThinner keeps per-key entries that count
 * repeats and a sliding list of the lines let through in the last window, which caps the lines in
 * total and per source. A separate fixed window counts what the budget turned away.
 */
#include "encoder/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kestrova::encoder {
namespace {

std::mutex sinkMutex;
LogSink currentSink;

}  // namespace

void logLine(const std::string& line) {
  // The sink runs with the lock held, so it must not log or swap the sink itself.
  std::lock_guard lock(sinkMutex);
  if (currentSink) {
    currentSink(line);
    return;
  }
  // Standard output is unbuffered (set at start-up), so one write per line keeps lines whole
  // when several threads log.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex);
  LogSink previous = std::move(currentSink);
  currentSink = std::move(sink);
  return previous;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // The size passed includes the terminating NUL, for which std::string keeps room past its size:
  // "%d" with 42 measures 2 and writes 3 bytes.
  if (size > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

bool SourceLineThinner::takeBudget(const std::string& source, double now) {
  while (!written_.empty() && now - written_.front().at >= kWindowSeconds) written_.pop_front();
  if (written_.size() >= kLinesPerWindow) return false;
  const auto fromSource = std::count_if(written_.begin(), written_.end(),
                                        [&](const Written& w) { return w.source == source; });
  if (static_cast<std::size_t>(fromSource) >= kLinesPerSource) return false;
  written_.push_back({now, source});
  return true;
}

std::vector<std::string> SourceLineThinner::admit(const std::string& source, const std::string& key,
                                                  const std::string& line, double now) {
  std::vector<std::string> lines;
  if (now - windowStart_ >= kWindowSeconds) {
    if (leftOut_ > 0) {
      lines.push_back(format("%lld more %s lines were left out in the last %.0f s",
                             static_cast<long long>(leftOut_), what_.c_str(), now - windowStart_));
    }
    windowStart_ = now;
    leftOut_ = 0;
  }
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (found != entries_.end()) {
    // A known key that repeats within the window of its last written line, or that the budget
    // refuses, only grows its own count. Written at t=0 and repeated at 3 and 5, it is written
    // again at t=12 with "(2 more like this in the last 12 s)".
    if (now - found->written < kWindowSeconds || !takeBudget(source, now)) {
      ++found->repeats;
      return lines;
    }
    std::string out = line;
    if (found->repeats > 0) {
      out += format(" (%lld more like this in the last %.0f s)",
                    static_cast<long long>(found->repeats), now - found->written);
    }
    found->written = now;
    found->repeats = 0;
    lines.push_back(std::move(out));
    return lines;
  }
  if (!takeBudget(source, now)) {
    ++leftOut_;
    return lines;
  }
  if (entries_.size() >= kMaxTracked) {
    const auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.written < b.written; });
    // The evicted key's unwritten repeats join the left-out count, so the summary line still names
    // them.
    leftOut_ += oldest->repeats;
    entries_.erase(oldest);
  }
  entries_.push_back({key, now, 0});
  lines.push_back(line);
  return lines;
}

}  // namespace kestrova::encoder
