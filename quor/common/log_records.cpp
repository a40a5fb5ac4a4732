#include "quor/common/log_records.h"

namespace quor::common {

std::optional<LogSeverity> log_severity_from_name(std::string_view name) {
  for (std::uint32_t i = 0; i < kLogSeverityNames.size(); ++i) {
    if (kLogSeverityNames[i] == name) return log_severity_from_index(i);
  }
  return std::nullopt;
}

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quor::common
