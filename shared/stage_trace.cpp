#include "shared/stage_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kestrova {
namespace {

// Opened once for the life of the process, in append mode: every write lands whole at the end
// even with several processes writing.
int traceFile() {
  static const int fd = [] {
    const char* path = std::getenv("KESTROVA_STAGE_TRACE");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }();
  return fd;
}

void writeLine(std::int64_t atMicros, const char* format, va_list args) {
  char line[256];
  int n = std::vsnprintf(line, 200, format, args);
  if (n < 0) return;
  if (n > 199) n = 199;
  const int tail = std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " us=%lld\n",
                                 static_cast<long long>(atMicros));
  if (tail <= 0) return;
  // A trace that cannot be written is no reason to disturb the frame path.
  [[maybe_unused]] const ssize_t written =
      ::write(traceFile(), line, static_cast<std::size_t>(n + tail));
}

}  // namespace

std::int64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

bool stageTraceOn() {
  return traceFile() >= 0;
}

void traceStageAt(std::int64_t atMicros, const char* format, ...) {
  if (!stageTraceOn()) return;
  va_list args;
  va_start(args, format);
  writeLine(atMicros, format, args);
  va_end(args);
}

void traceStage(const char* format, ...) {
  if (!stageTraceOn()) return;
  const std::int64_t now = monotonicMicros();
  va_list args;
  va_start(args, format);
  writeLine(now, format, args);
  va_end(args);
}

}  // namespace kestrova
