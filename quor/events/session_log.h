// The core's session-log backend of the logging facade: every record that passes the filter
// becomes an event, one line of the session log ("%H:%M:%S.%3f [TAG] message"), error lines also
// go to the crash log (except those peers on the network caused, `common::kPeerInputTarget`), and
// the event is offered to the dashboard's event stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/events/events.h"

namespace quor::events {

// One subscriber's queue of the event stream.
class EventSubscription {
 public:
  std::optional<EventMessage> try_receive();
  std::optional<EventMessage> receive(std::chrono::milliseconds timeout);
  // Messages dropped because this subscriber fell more than the capacity behind.
  std::uint64_t lagged() const;

 private:
  friend class EventBroadcast;
  void push(const EventMessage& m, std::size_t capacity);
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<EventMessage> queue_;
  std::uint64_t lagged_ = 0;
};

// A broadcast channel: every live subscription gets a copy of each message sent; with no
// subscriber a message is dropped.
class EventBroadcast {
 public:
  static constexpr std::size_t kCapacity = 256;
  std::shared_ptr<EventSubscription> subscribe();
  // False when nobody was subscribed.
  bool send(const EventMessage& message);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<EventSubscription>> subscribers_;
};

// The process-wide event stream the web server's event socket subscribes to.
EventBroadcast& event_broadcast();

// False only for a debug-group target whose switch is off.
bool debug_group_filter(std::string_view target, const common::DebugGroupsConfig& groups);
// True only for a debug-group target whose switch is on.
bool debug_group_enabled(std::string_view target, const common::DebugGroupsConfig& groups);

// "%H:%M:%S.%3f" in local time.
std::string format_log_timestamp(std::chrono::system_clock::time_point t);

struct SessionLogOptions {
  std::optional<std::filesystem::path> session_log;  // none: lines go to standard output
  std::optional<std::filesystem::path> crash_log;    // none: every line also to standard error
  common::DebugGroupsConfig debug_groups;            // copied once; later changes do not reach it
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  EventBroadcast* broadcast = nullptr;  // none: the process-wide stream
};

// Opens the outputs (the session log emptied, the crash log appended to and kept within
// `common::kCrashLogMaxBytes`; both created 0600, a missing folder 0700). Throws
// std::system_error when a file cannot be opened.
std::shared_ptr<common::Logger> make_session_log_backend(const SessionLogOptions& options);

// Installs the backend as the process's logger with every level let through, and the panic hook.
// `debug_groups` are the switches of the current settings.
void init_logging(std::optional<std::filesystem::path> session_log_path,
                  std::optional<std::filesystem::path> crash_log_path,
                  const common::DebugGroupsConfig& debug_groups = {});

// Passes an event through the facade as one info record of target "quor_events", which the
// backend reads back into the event. Nothing happens while info records are switched off.
void emit_event(const EventType& event);

}  // namespace quor::events
