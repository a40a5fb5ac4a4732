// The small records shared by all logging of the core: severity, entry, debug-group switches.
#pragma once

#include <array>
#include <cstddef>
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

// Text from outside (a client's log line, a name) kept on one log line and read as it was sent:
// control characters are written as \n, \r, \t or \xNN so the text cannot start a line of its
// own, a backslash as \\ so the text cannot forge an escape, the C1 controls, the line and
// paragraph separators (U+2028, U+2029) and the bidirectional overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) as \uNNNN so it cannot end a line for a reader that splits on
// them, steer a terminal or reorder what a reader sees, and each byte that begins no UTF-8
// character as U+FFFD. Every other character, valid UTF-8 of any script, passes unchanged.
std::string escape_log_text(std::string_view text);

// Escapes the one character (or stray byte) at the front of the non-empty `text` onto `out`, as
// `escape_log_text` does; returns the bytes of `text` it took.
std::size_t append_escaped_character(std::string_view text, std::string& out);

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
