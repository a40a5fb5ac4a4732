/*
 * Writes the module's log and reads its environment settings: formatted text becomes one
 * timestamped line tagged with the process id, and settings come from environment variables,
 * falling back to a default when absent or out of range.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/win32/win32.h"
#include "windows/glasstap/shim_state.h"

namespace glasstap {

void ProxyLog(const char* text) {
  // The file is opened per line in append mode, with e adding close-on-exec; when it cannot be
  // opened, the line is dropped.
  FILE* file = std::fopen(win32::hostPath(kLogPath).c_str(), "ae");
  if (!file) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::fprintf(file, "%04u-%02u-%02u %02u:%02u:%02u pid=%lu %s\n",
               static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
               static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
               static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
               static_cast<unsigned long>(win32::GetCurrentProcessId()), text);
  std::fclose(file);
}

void proxyLogf(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // Longer output is cut to 1023 characters plus the terminator.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ProxyLog(line);
}

bool shouldLog(long n, long first, long every) {
  // With first 5 and every 100, n from 1 to 5 logs, 6 to 99 does not, then 100, 200 and so on log;
  // every 0 leaves only the first lines.
  return (n >= 1 && n <= first) || (every > 0 && n > 0 && n % every == 0);
}

namespace detail {

char switchChar(const char* name) {
  char buffer[8] = {};
  const win32::DWORD got = win32::GetEnvironmentVariableA(name, buffer, sizeof buffer);
  // When the value does not fit, the call returns the size it would need, which is at least 8, and
  // that case counts as unset.
  return got > 0 && got < sizeof buffer ? buffer[0] : '\0';
}

double readEnvDouble(const char* name, double fallback, double min, double max) {
  char buffer[32] = {};
  const win32::DWORD got = win32::GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (got < 1 || got > 31) return fallback;
  char* end = nullptr;
  const double value = std::strtod(buffer, &end);
  if (end == buffer) return fallback;
  if (!(value >= min && value <= max)) return fallback;  // also rejects NaN
  return value;
}

Clock::duration frameInterval() {
  // Static, so the variable is read once per process: 90 gives about 11.1 ms, and an out-of-range
  // value gives 60 Hz, about 16.7 ms.
  static const double hz = readEnvDouble("KESTROVA_DISPLAY_HZ", 60.0, 30.0, 144.0);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
}

}  // namespace detail
}  // namespace glasstap
