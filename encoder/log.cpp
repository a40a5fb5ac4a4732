#include "encoder/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kestrova::encoder {
namespace {

std::mutex sinkMutex;
LogSink currentSink;

}  // namespace

void logLine(const std::string& line) {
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
  if (size > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

}  // namespace kestrova::encoder
