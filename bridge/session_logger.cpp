#include "bridge/session_logger.h"

#include <cstdio>
#include <optional>
#include <system_error>
#include <variant>

#include "bridge/bridge_statistics.h"
#include "quor/common/log_records.h"
#include "quor/events/events.h"
#include "quor/events/session_log.h"
#include "quor/server_core/core.h"

namespace kestrova::bridge {

namespace {

using quor::common::LogLevel;

// The discovery's multicast-DNS responder and browser log a great deal that means nothing to
// the user; none of it reaches the session log.
constexpr std::string_view kMdnsTargetPrefix = "mdns_sd";
// Only the core's own event records are read back as events: a braced text from elsewhere (a
// client's log line) is plain text, so it can neither hide itself nor move the statistics.
constexpr std::string_view kEventTarget = "quor_events";

quor::events::EventType line_event(LogLevel level, std::string_view target,
                                   std::string_view message) {
  using quor::common::LogSeverity;
  if (target == kEventTarget && message.size() >= 2 && message.front() == '{' &&
      message.back() == '}') {
    try {
      return quor::events::parse_event_text(message);
    } catch (const std::exception&) {
      // Not an event record after all: logged as the text it is.
    }
  }
  // Written as it stands: the system's own messages may span lines (a fatal report's
  // backtrace, an incompatible client's protocols), and text from outside was escaped where it
  // was put into the message.
  std::string content(message);
  LogSeverity severity = level == LogLevel::Error  ? LogSeverity::Error
                         : level == LogLevel::Warn ? LogSeverity::Warning
                                                   : LogSeverity::Info;
  return quor::common::LogEntry{severity, std::move(content)};
}

}  // namespace

BridgeLogger::BridgeLogger(std::unique_ptr<LogFile> session_log, std::unique_ptr<LogFile> crash_log,
                           BridgeStatistics& statistics, WallClock now)
    : session_log_(std::move(session_log)),
      crash_log_(std::move(crash_log)),
      statistics_(statistics),
      now_(std::move(now)) {}

bool BridgeLogger::enabled(LogLevel level, std::string_view target) {
  return level <= LogLevel::Info && !target.starts_with(kMdnsTargetPrefix);
}

void BridgeLogger::log(LogLevel level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  quor::events::EventType event = line_event(level, target, message);
  if (auto* graph = std::get_if<quor::events::GraphStatistics>(&event)) {
    statistics_.account_graph_statistics(*graph);
    return;
  }
  if (std::holds_alternative<quor::events::StatisticsSummary>(event)) return;

  const std::string head =
      quor::events::format_log_timestamp(now_()) + " [" + quor::events::event_log_tag(event) + "] ";
  std::string text;
  try {
    text = quor::events::event_log_message(event);
  } catch (const std::exception& e) {
    text = e.what();
  }
  // The application takes "Kestrova: " for the bridge's own line about a connected headset;
  // the core's lines quote outside words (a discovered host's name, a client's log line) that
  // must not pass for one.
  std::string line = quor::events::log_line(
      head, target == kBridgeLogTarget ? text : without_headset_marker(text));
  line += '\n';
  // A line that cannot be written is lost; logging goes on.
  (void)session_log_->write_line(line);
  if (level == LogLevel::Error && crash_log_ && target != quor::common::kPeerInputTarget) {
    (void)crash_log_->write_line(line);
  }
}

void set_up_session_log(const std::filesystem::path& session_log_path,
                        const std::filesystem::path& crash_log_path,
                        quor::events::SessionLogBound bound) {
  using quor::events::LogFileAccess;
  std::unique_ptr<LogFile> session_log;
  try {
    session_log = LogFile::open_session_log(session_log_path, LogFileAccess::as_created, bound);
  } catch (const std::system_error&) {
  }
  if (!session_log) {
    try {
      quor::server_core::init_logging(session_log_path, crash_log_path);
    } catch (const std::exception& e) {
      // Without any log file the bridge still streams; say so once where someone may look.
      std::fprintf(stderr, "QUOR: no session log (%s)\n", e.what());
    }
    return;
  }
  std::unique_ptr<LogFile> crash_log;
  try {
    crash_log = LogFile::open_crash_log(crash_log_path, LogFileAccess::as_created);
  } catch (const std::system_error&) {
    // Errors then go to the session log only.
  }
  if (!quor::common::logger_installed()) {
    quor::common::set_logger(std::make_shared<BridgeLogger>(
        std::move(session_log), std::move(crash_log), bridge_statistics()));
    quor::common::set_max_level(static_cast<int>(LogLevel::Info));
  }
  quor::common::set_panic_hook();
}

}  // namespace kestrova::bridge
