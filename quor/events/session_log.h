// The core's session-log backend of the logging facade: every record that passes the filter
// becomes an event, one line of the session log ("%H:%M:%S.%3f [TAG] message"), error lines also
// go to the crash log (except those peers on the network caused, `common::kPeerInputTarget`), and
// the event is offered to the dashboard's event stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
#include "quor/common/subscribers.h"
#include "quor/events/events.h"

namespace quor::events {

// One subscriber's queue of the event stream.
class EventSubscription {
 public:
  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  std::optional<EventMessage> try_receive();
  std::optional<EventMessage> receive(std::chrono::milliseconds timeout);
  // Messages dropped because this subscriber fell more than the capacity behind.
  std::uint64_t lagged() const;

 private:
  friend class EventBroadcast;
  using Subscribers = common::Subscribers<EventSubscription>;
  explicit EventSubscription(std::shared_ptr<Subscribers> subscribers)
      : subscribers_(std::move(subscribers)) {}
  void push(const EventMessage& m, std::size_t capacity);
  const std::shared_ptr<Subscribers> subscribers_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<EventMessage> queue_;
  std::uint64_t lagged_ = 0;
};

// A broadcast channel: every live subscription gets a copy of each message sent; with no
// subscriber a message is dropped. A subscription ends when its last handle is released, and
// its entry goes with it: nothing of it waits for a message to be sent.
class EventBroadcast {
 public:
  static constexpr std::size_t kCapacity = 256;
  std::shared_ptr<EventSubscription> subscribe();
  // False when nobody was subscribed.
  bool send(const EventMessage& message);
  // The entries held: one per live subscription, and for a moment one that ended while a
  // message was being sent, which the next subscription or message drops.
  std::size_t entries() const;

 private:
  const std::shared_ptr<EventSubscription::Subscribers> subscribers_ =
      std::make_shared<EventSubscription::Subscribers>();
};

// The process-wide event stream the web server's event socket subscribes to.
EventBroadcast& event_broadcast();

// False only for a debug-group target whose switch is off.
bool debug_group_filter(std::string_view target, const common::DebugGroupsConfig& groups);
// True only for a debug-group target whose switch is on.
bool debug_group_enabled(std::string_view target, const common::DebugGroupsConfig& groups);

// ---- log files -------------------------------------------------------------------------------

// How large one run's session log grows. A normal session writes about half a megabyte an
// hour, so a file holds days of it; whatever floods the log costs at most two files' worth of
// disk (the file and its rolled file) plus the run's first lines, which a report takes whole.
struct SessionLogBound {
  // Past this the file is rolled over: its lines go to the rolled file (`rolled_log_path`),
  // replacing an older one, and the file begins again empty.
  std::size_t max_bytes = 16 * 1024 * 1024;
  // The run's first whole lines within this many bytes say how it started: the rolled file
  // always begins with them, however often the log has been rolled over.
  std::size_t head_bytes = 1024 * 1024;
};

// The file a session log is rolled over into: "session_log.txt" -> "session_log.1.txt".
std::filesystem::path rolled_log_path(const std::filesystem::path& session_log);

// Who may read a log file the logger opens.
enum class LogFileAccess {
  as_created,       // created 0666 before the file-creation mask; an existing file keeps its mode
  private_to_user,  // 0600, whatever it was
};

// One log file written a whole line at a time under its own lock, each line in the file before
// the call returns. Every writer appends (O_APPEND), so after a rollover empties a file each one
// writes from its first byte.
class LogFile {
 public:
  // One run's session log, emptied at the opening and kept within `bound` by rolling it over.
  // Throws std::system_error when the file cannot be opened.
  static std::unique_ptr<LogFile> open_session_log(const std::filesystem::path& path,
                                                   LogFileAccess access,
                                                   SessionLogBound bound = {});
  // A log that lives across runs: appended to and kept within `max_bytes` (its newest lines,
  // `common::keep_newest_lines`) from the opening on. Throws std::system_error.
  static std::unique_ptr<LogFile> open_crash_log(const std::filesystem::path& path,
                                                 LogFileAccess access,
                                                 std::size_t max_bytes = common::kCrashLogMaxBytes);
  // Lines to a descriptor the process keeps (standard output or error), without a bound.
  static std::unique_ptr<LogFile> on_stream(int fd);

  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes `line`, which carries its own line feed. 0, or the error number of the write that
  // failed (the line is then lost, or partly written).
  int write_line(std::string_view line);

 private:
  LogFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
  void roll_over(std::size_t size);

  std::mutex mutex_;
  const int fd_;
  const bool owned_;
  std::filesystem::path path_;       // of a session log
  SessionLogBound roll_{0, 0};       // max_bytes 0: never rolled over
  std::size_t keep_within_ = 0;      // of a crash log; 0: no bound
  std::optional<std::size_t> head_;  // the run's first lines' length, once rolled over
  std::uint64_t rolled_bytes_ = 0;   // in the rollovers so far
};

// "%H:%M:%S.%3f" in local time.
std::string format_log_timestamp(std::chrono::system_clock::time_point t);

// `head` (a record's time stamp and tag) and `text`, with `head` again after each line feed of
// `text`: a few of the system's own texts hold a line break, and a reader that takes each line
// of the log for a record must never meet one that does not start with its time stamp.
std::string log_line(std::string_view head, std::string_view text);

struct SessionLogOptions {
  std::optional<std::filesystem::path> session_log;  // none: lines go to standard output
  std::optional<std::filesystem::path> crash_log;    // none: every line also to standard error
  common::DebugGroupsConfig debug_groups;            // copied once; later changes do not reach it
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  EventBroadcast* broadcast = nullptr;  // none: the process-wide stream
  SessionLogBound session_log_bound{};
};

// Opens the outputs (the session log emptied and kept within its bound, the crash log appended
// to and kept within `common::kCrashLogMaxBytes`; both made 0600, a missing folder 0700). Throws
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
