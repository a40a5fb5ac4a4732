#include "quor/events/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A descriptor closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies `length` bytes from the start of `in` to the end of `out`; in the kernel where it can.
bool copy_start(int in, std::size_t length, int out) {
  loff_t at = 0;
  while (length > 0) {
    const ssize_t n = ::copy_file_range(in, &at, out, nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;  // the file is shorter than it was
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    std::vector<char> buffer(64 * 1024);
    while (length > 0) {
      const ssize_t got = ::pread(in, buffer.data(), std::min(length, buffer.size()), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      if (!write_all(out, {buffer.data(), static_cast<std::size_t>(got)})) return false;
      at += got;
      length -= static_cast<std::size_t>(got);
    }
  }
  return true;
}

// The length of the whole lines among the first `limit` bytes of `fd`.
std::size_t whole_lines_at_start(int fd, std::size_t limit) {
  std::string start(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, start.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::size_t last_feed = start.rfind('\n', got == 0 ? 0 : got - 1);
  return got == 0 || last_feed == std::string::npos ? 0 : last_feed + 1;
}

int open_log(const std::filesystem::path& path, int flags, LogFileAccess access) {
  const mode_t mode = access == LogFileAccess::private_to_user ? 0600 : 0666;
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (access == LogFileAccess::private_to_user) ::fchmod(fd, 0600);
  return fd;
}

// One output of the backend; a failed write is reported on standard error with its line.
class Output {
 public:
  explicit Output(std::unique_ptr<LogFile> file) : file_(std::move(file)) {}
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (const int error = file_->write_line(text)) {
      std::fprintf(stderr, "session log: write failed (%s): %s", std::strerror(error),
                   text.c_str());
    }
  }

 private:
  std::unique_ptr<LogFile> file_;
};

// The folder is made private to the user when the logger creates it.
void make_log_folder(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
}

class SessionLogBackend : public common::Logger {
 public:
  explicit SessionLogBackend(const SessionLogOptions& o)
      : groups_(o.debug_groups),
        now_(o.now),
        broadcast_(o.broadcast ? o.broadcast : &event_broadcast()) {
    if (o.session_log) {
      make_log_folder(*o.session_log);
      session_ = std::make_shared<Output>(LogFile::open_session_log(
          *o.session_log, LogFileAccess::private_to_user, o.session_log_bound));
    } else {
      session_ = std::make_shared<Output>(LogFile::on_stream(STDOUT_FILENO));
    }
    if (o.crash_log) {
      make_log_folder(*o.crash_log);
      crash_ = std::make_shared<Output>(
          LogFile::open_crash_log(*o.crash_log, LogFileAccess::private_to_user));
    } else {
      stderr_ = std::make_shared<Output>(LogFile::on_stream(STDERR_FILENO));
    }
  }

  void log(LogLevel level, std::string_view target, std::string_view message) override {
    if (target.size() >= 7 && target.starts_with("mdns_sd")) return;
    if (level > LogLevel::Info && !debug_group_filter(target, groups_)) return;

    EventType event = make_event(level, target, message);
    std::string stamp = format_log_timestamp(now_());
    const std::string head = stamp + " [" + event_log_tag(event) + "] ";
    std::string line;
    try {
      line = log_line(head, event_log_message(event));
    } catch (const WriteError& e) {
      line = log_line(head, e.what());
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

std::filesystem::path rolled_log_path(const std::filesystem::path& session_log) {
  std::filesystem::path rolled = session_log;
  rolled.replace_filename(session_log.stem().string() + ".1" + session_log.extension().string());
  return rolled;
}

std::unique_ptr<LogFile> LogFile::open_session_log(const std::filesystem::path& path,
                                                   LogFileAccess access, SessionLogBound bound) {
  // Read back when rolled over.
  std::unique_ptr<LogFile> file(new LogFile(open_log(path, O_RDWR | O_TRUNC, access), true));
  file->path_ = path;
  file->roll_ = bound;
  return file;
}

std::unique_ptr<LogFile> LogFile::open_crash_log(const std::filesystem::path& path,
                                                 LogFileAccess access, std::size_t max_bytes) {
  // Read back when cut to its newest lines.
  std::unique_ptr<LogFile> file(new LogFile(open_log(path, O_RDWR, access), true));
  file->keep_within_ = max_bytes;
  if (max_bytes > 0) common::keep_newest_lines(file->fd_, max_bytes);
  return file;
}

std::unique_ptr<LogFile> LogFile::on_stream(int fd) {
  return std::unique_ptr<LogFile>(new LogFile(fd, false));
}

LogFile::~LogFile() {
  if (owned_) ::close(fd_);
}

int LogFile::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (roll_.max_bytes > 0) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0 &&
        static_cast<std::size_t>(st.st_size) + line.size() > roll_.max_bytes) {
      roll_over(static_cast<std::size_t>(st.st_size));
    }
  }
  errno = 0;
  if (!write_all(fd_, line)) return errno == 0 ? EIO : errno;
  if (keep_within_ > 0) common::keep_newest_lines(fd_, keep_within_);
  return 0;
}

// The rolled file is made beside its place and then put there in one step, so that it is
// always whole: the run's first lines, a line naming what is left out after them, and the lines
// of this file. This file is then emptied in place, so that every descriptor open on it (each
// appends) goes on at its start and a reader of its newest lines sees only what follows.
void LogFile::roll_over(std::size_t size) {
  const std::filesystem::path rolled = rolled_log_path(path_);
  std::filesystem::path part = rolled;
  part += ".part";
  bool built = false;
  std::optional<std::size_t> head = head_;
  {
    // As private as the log itself.
    struct stat st {};
    const mode_t mode = ::fstat(fd_, &st) == 0 ? (st.st_mode & 0777) : 0600;
    Descriptor out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() >= 0 && ::fchmod(out.get(), mode) == 0) {
      // The run's first lines are at the start of the rolled file, unless someone took it away.
      Descriptor earlier(head ? ::open(rolled.c_str(), O_RDONLY | O_CLOEXEC) : -1);
      struct stat earlier_st {};
      if (earlier.get() < 0 || ::fstat(earlier.get(), &earlier_st) != 0 ||
          static_cast<std::size_t>(earlier_st.st_size) < *head) {
        // The first rollover (or the first lines gone): this file's own first lines are kept.
        head = whole_lines_at_start(fd_, std::min(size, roll_.head_bytes));
        built = copy_start(fd_, size, out.get());
      } else {
        const std::uint64_t left_out = rolled_bytes_ - *head;
        built = copy_start(earlier.get(), *head, out.get()) &&
                write_all(out.get(), "\u2026 (" + std::to_string(left_out) +
                                         " bytes of this run's lines left out)\n") &&
                copy_start(fd_, size, out.get());
      }
    }
  }
  if (built && ::rename(part.c_str(), rolled.c_str()) == 0) {
    head_ = head;
    rolled_bytes_ += size;
  } else {
    // The lines of this file are lost, the bound holds; the rolled file stays as it was.
    ::unlink(part.c_str());
  }
  if (::ftruncate(fd_, 0) != 0) {
    // The file goes on growing; the next line tries again.
  }
}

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

EventSubscription::~EventSubscription() {
  subscribers_->ended();
}

std::shared_ptr<EventSubscription> EventBroadcast::subscribe() {
  std::shared_ptr<EventSubscription> sub(new EventSubscription(subscribers_));
  subscribers_->add(sub);
  return sub;
}

bool EventBroadcast::send(const EventMessage& message) {
  const auto live = subscribers_->live();
  for (const auto& s : live) s->push(message, kCapacity);
  return !live.empty();
}

std::size_t EventBroadcast::entries() const {
  return subscribers_->size();
}

EventBroadcast& event_broadcast() {
  // Never destroyed: any thread may emit an event while a host ends the process with exit().
  static EventBroadcast& broadcast = *new EventBroadcast;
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

std::string log_line(std::string_view head, std::string_view text) {
  std::string line(head);
  line.reserve(head.size() + text.size());
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos;
       feed = text.find('\n')) {
    line.append(text.substr(0, feed + 1)).append(head);
    text.remove_prefix(feed + 1);
  }
  return line.append(text);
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
