// The encoder's one log: plain lines on standard output, no time stamps. Other programs parse
// some of these lines, so their texts are fixed; tests swap the sink to read them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace kestrova::encoder
