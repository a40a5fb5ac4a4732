// The small records shared by all logging of the core: severity, entry, debug-group switches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::common {

// Held as its level so that a higher value is more severe. The declaration order used for names
// and the wire index runs the other way: Error 0, Warning 1, Info 2, Debug 3.
enum class LogSeverity : std::uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

inline constexpr std::array<std::string_view, 4> kLogSeverityNames = {"Error", "Warning", "Info",
                                                                      "Debug"};

inline constexpr std::uint32_t log_severity_index(LogSeverity s) {
  return 3u - static_cast<std::uint32_t>(s);
}
inline constexpr LogSeverity log_severity_from_index(std::uint32_t index) {
  return static_cast<LogSeverity>(3u - index);
}
inline constexpr std::string_view log_severity_name(LogSeverity s) {
  return kLogSeverityNames[log_severity_index(s)];
}
std::optional<LogSeverity> log_severity_from_name(std::string_view name);

// Text from outside (a client's log line, a name) kept on one log line: control characters are
// written as \n, \r, \t or \xNN so the text cannot start a line of its own.
std::string escape_log_text(std::string_view text);

struct LogEntry {
  LogSeverity severity = LogSeverity::Info;
  std::string content;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// One switch per debug group; each lets that group's debug records into the logs.
struct DebugGroupsConfig {
  bool server_impl = false;
  bool client_impl = false;
  bool server_core = false;
  bool client_core = false;
  bool connection = false;
  bool sockets = false;
  bool server_gfx = false;
  bool client_gfx = false;
  bool encoder = false;
  bool decoder = false;
  friend bool operator==(const DebugGroupsConfig&, const DebugGroupsConfig&) = default;
};

}  // namespace quor::common
