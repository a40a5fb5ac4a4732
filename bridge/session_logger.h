// The bridge's process logger: every Info, warning and error record of the process becomes one
// line of the session log ("HH:MM:SS.mmm [TAG] message"), which the application reads; errors
// also go to the crash log, except those that peers on the network caused. The core's statistics
// records are taken out of the stream and feed the bridge's statistics instead of the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quor/common/logging.h"
#include "quor/events/session_log.h"

namespace kestrova::bridge {

class BridgeStatistics;

// A log file written a whole line at a time; write errors lose the line and nothing else.
using LogFile = quor::events::LogFile;

class BridgeLogger : public quor::common::Logger {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  BridgeLogger(std::unique_ptr<LogFile> session_log, std::unique_ptr<LogFile> crash_log,
               BridgeStatistics& statistics, WallClock now = std::chrono::system_clock::now);

  // Info or more severe, and not the multicast-DNS component's own chatter.
  static bool enabled(quor::common::LogLevel level, std::string_view target);
  void log(quor::common::LogLevel level, std::string_view target,
           std::string_view message) override;

 private:
  std::unique_ptr<LogFile> session_log_;
  std::unique_ptr<LogFile> crash_log_;  // may be null
  BridgeStatistics& statistics_;
  WallClock now_;
};

// The bridge start's logging set-up: the session log emptied (and kept within `bound` by
// rolling it over), the crash log appended to (and kept within
// `quor::common::kCrashLogMaxBytes`), a BridgeLogger installed as the process's logger with the
// level at Info (unless another logger is installed already, which stays), and the fatal-error
// hook. When the session log cannot be opened the core's own logging takes both paths instead.
void set_up_session_log(const std::filesystem::path& session_log_path,
                        const std::filesystem::path& crash_log_path,
                        quor::events::SessionLogBound bound = {});

}  // namespace kestrova::bridge
