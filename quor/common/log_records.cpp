#include "quor/common/log_records.h"

namespace quor::common {

std::optional<LogSeverity> log_severity_from_name(std::string_view name) {
  for (std::uint32_t i = 0; i < kLogSeverityNames.size(); ++i) {
    if (kLogSeverityNames[i] == name) return log_severity_from_index(i);
  }
  return std::nullopt;
}

}  // namespace quor::common
