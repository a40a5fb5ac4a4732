#include "quor/events/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace quor::events {

namespace {

using common::LogLevel;

constexpr std::string_view kEventTarget = "quor_events";

struct Group {
  std::string_view tag;
  bool common::DebugGroupsConfig::*field;
};
constexpr Group kGroups[] = {
    {"SERVER IMPL", &common::DebugGroupsConfig::server_impl},
    {"CLIENT IMPL", &common::DebugGroupsConfig::client_impl},
    {"SERVER CORE", &common::DebugGroupsConfig::server_core},
    {"CLIENT CORE", &common::DebugGroupsConfig::client_core},
    {"CONNECTION", &common::DebugGroupsConfig::connection},
    {"SOCKETS", &common::DebugGroupsConfig::sockets},
    {"SERVER GFX", &common::DebugGroupsConfig::server_gfx},
    {"CLIENT GFX", &common::DebugGroupsConfig::client_gfx},
    {"ENCODER", &common::DebugGroupsConfig::encoder},
    {"DECODER", &common::DebugGroupsConfig::decoder},
};

const Group* find_group(std::string_view target) {
  for (const auto& g : kGroups) {
    if (g.tag == target) return &g;
  }
  return nullptr;
}

// One output file or stream; each line is written whole under the lock.
class Output {
 public:
  // With a bound, the file is kept within it (its newest lines), from the start on.
  explicit Output(int fd, bool owned, std::size_t bound = 0)
      : fd_(fd), owned_(owned), bound_(bound) {
    if (bound_ > 0) common::keep_newest_lines(fd_, bound_);
  }
  ~Output() {
    if (owned_) ::close(fd_);
  }
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    std::lock_guard lock(mutex_);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "session log: write failed (%s): %s", std::strerror(errno),
                     text.c_str());
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (bound_ > 0) common::keep_newest_lines(fd_, bound_);
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool owned_;
  std::size_t bound_;
};

std::shared_ptr<Output> open_log_file(const std::filesystem::path& path, bool truncate,
                                      std::size_t bound = 0) {
  auto dir = path.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  // A bounded file is read back when it is cut to its newest lines.
  int flags =
      (bound > 0 ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  ::fchmod(fd, 0600);
  return std::make_shared<Output>(fd, true, bound);
}

class SessionLogBackend : public common::Logger {
 public:
  explicit SessionLogBackend(const SessionLogOptions& o)
      : groups_(o.debug_groups),
        now_(o.now),
        broadcast_(o.broadcast ? o.broadcast : &event_broadcast()) {
    session_ = o.session_log ? open_log_file(*o.session_log, true)
                             : std::make_shared<Output>(STDOUT_FILENO, false);
    if (o.crash_log) {
      crash_ = open_log_file(*o.crash_log, false, common::kCrashLogMaxBytes);
    } else {
      stderr_ = std::make_shared<Output>(STDERR_FILENO, false);
    }
  }

  void log(LogLevel level, std::string_view target, std::string_view message) override {
    if (target.size() >= 7 && target.starts_with("mdns_sd")) return;
    if (level > LogLevel::Info && !debug_group_filter(target, groups_)) return;

    EventType event = make_event(level, target, message);
    std::string stamp = format_log_timestamp(now_());
    std::string line;
    try {
      line = stamp + " [" + event_log_tag(event) + "] " + event_log_message(event);
    } catch (const WriteError& e) {
      line = stamp + " [" + event_log_tag(event) + "] " + e.what();
    }
    session_->write_line(line);
    if (crash_ && level == LogLevel::Error && target != common::kPeerInputTarget) {
      crash_->write_line(line);
    }
    if (stderr_) stderr_->write_line(line);
    broadcast_->send({std::move(stamp), std::move(event)});
  }

 private:
  EventType make_event(LogLevel level, std::string_view target, std::string_view message) {
    // Only the core's own event records are read back as events; any other braced text (a
    // client's log line, say) stays plain text.
    if (target == kEventTarget && message.size() >= 2 && message.front() == '{' &&
        message.back() == '}') {
      try {
        return parse_event_text(message);
      } catch (const ReadError&) {
      }
    }
    // The message is written as it stands: the system's own messages may span lines, and text
    // from outside was escaped where it was put into the message.
    std::string content(message);
    switch (level) {
      case LogLevel::Error:
        return LogEntry{LogSeverity::Error, std::move(content)};
      case LogLevel::Warn:
        return LogEntry{LogSeverity::Warning, std::move(content)};
      case LogLevel::Info:
        return LogEntry{LogSeverity::Info, std::move(content)};
      case LogLevel::Debug:
        if (debug_group_enabled(target, groups_)) {
          return DebugGroup{std::string(target), std::move(content)};
        }
        return LogEntry{LogSeverity::Debug, std::move(content)};
      case LogLevel::Trace:
        break;
    }
    return LogEntry{LogSeverity::Debug, std::move(content)};
  }

  common::DebugGroupsConfig groups_;
  std::function<std::chrono::system_clock::time_point()> now_;
  EventBroadcast* broadcast_;
  std::shared_ptr<Output> session_, crash_, stderr_;
};

}  // namespace

std::optional<EventMessage> EventSubscription::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  EventMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<EventMessage> EventSubscription::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  EventMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::uint64_t EventSubscription::lagged() const {
  std::lock_guard lock(mutex_);
  return lagged_;
}

void EventSubscription::push(const EventMessage& m, std::size_t capacity) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity) {
      queue_.pop_front();
      ++lagged_;
    }
    queue_.push_back(m);
  }
  ready_.notify_one();
}

std::shared_ptr<EventSubscription> EventBroadcast::subscribe() {
  auto sub = std::make_shared<EventSubscription>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(sub);
  return sub;
}

bool EventBroadcast::send(const EventMessage& message) {
  std::vector<std::shared_ptr<EventSubscription>> live;
  {
    // Copy the handles under the lock and deliver after it, so a slow subscriber holds no one.
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
    for (const auto& w : subscribers_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) s->push(message, kCapacity);
  return !live.empty();
}

EventBroadcast& event_broadcast() {
  static EventBroadcast broadcast;
  return broadcast;
}

bool debug_group_filter(std::string_view target, const common::DebugGroupsConfig& groups) {
  const Group* g = find_group(target);
  return !g || groups.*(g->field);
}

bool debug_group_enabled(std::string_view target, const common::DebugGroupsConfig& groups) {
  const Group* g = find_group(target);
  return g && groups.*(g->field);
}

std::string format_log_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(t));
  if (time_point_cast<seconds>(t) > t) --secs;
  auto ms = duration_cast<milliseconds>(t - system_clock::from_time_t(secs)).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

std::shared_ptr<common::Logger> make_session_log_backend(const SessionLogOptions& options) {
  return std::make_shared<SessionLogBackend>(options);
}

void init_logging(std::optional<std::filesystem::path> session_log_path,
                  std::optional<std::filesystem::path> crash_log_path,
                  const common::DebugGroupsConfig& debug_groups) {
  SessionLogOptions options;
  options.session_log = std::move(session_log_path);
  options.crash_log = std::move(crash_log_path);
  options.debug_groups = debug_groups;
  common::set_logger(make_session_log_backend(options));
  common::set_max_level(static_cast<int>(LogLevel::Trace));
  common::set_panic_hook();
}

void emit_event(const EventType& event) {
  if (!common::level_enabled(LogLevel::Info)) return;
  std::string text;
  text.reserve(128);
  try {
    serialize_event(text, event);
  } catch (const WriteError& e) {
    common::log(LogLevel::Warn, kEventTarget, std::string("Event not written: ") + e.what());
    return;
  }
  common::log(LogLevel::Info, kEventTarget, text);
}

}  // namespace quor::events
