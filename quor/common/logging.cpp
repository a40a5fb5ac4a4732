#include "quor/common/logging.h"

#include <execinfo.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "quor/common/log_records.h"

extern char** environ;

namespace quor::common {

namespace {

// The objects of this file that hold something are never destroyed: any thread may log, or report
// a failure, while a host ends the process with exit().
std::mutex g_logger_mutex;
std::shared_ptr<Logger>& g_logger = *new std::shared_ptr<Logger>;  // guarded by g_logger_mutex
std::atomic<int> g_max_level{0};
std::atomic<bool> g_hook_installed{false};

std::mutex g_dialog_mutex;
// guarded by g_dialog_mutex
std::function<void(const std::string&)>& g_dialog = *new std::function<void(const std::string&)>;

// A fatal error ends the process once its dialog is on the screen (its process started), or
// after this long: the dialog must not keep a broken process alive.
constexpr auto kDialogStartWait = std::chrono::seconds(3);

// Set once the dialog of one report has started; shared with its detached thread.
class DialogStart {
 public:
  void mark() {
    std::lock_guard lock(mutex_);
    started_ = true;
    changed_.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return started_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;  // guarded by `mutex_`
};

std::shared_ptr<Logger> current_logger() {
  std::lock_guard lock(g_logger_mutex);
  return g_logger;
}

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

bool on_desktop() {
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

void default_dialog(const std::string& description, DialogStart& start) {
  if (on_desktop()) {
    std::vector<std::string> args = {"zenity",        "--error", "--title",
                                     "QUOR panicked", "--text",  description};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "zenity", nullptr, nullptr, argv.data(), environ) == 0) {
      // The dialog lives in its own process: it stays on the screen when this one ends.
      start.mark();
      int status;
      waitpid(pid, &status, 0);
      return;
    }
  }
  log(LogLevel::Info, "quor_common::logging",
      "No desktop for the panic dialog; the error was: " + description);
  start.mark();
}

// The hook's work; the result tells when the dialog has started.
std::shared_ptr<DialogStart> report_fatal_error(const std::string& description) {
  std::string report = "What happened:\n" + description + "\n\nBacktrace:\n" + capture_backtrace();
  auto logger = current_logger();
  if (logger && level_enabled(LogLevel::Error)) {
    logger->log(LogLevel::Error, "quor_common::logging", "QUOR panicked: " + report);
  } else {
    // Nobody takes the record: standard error is the last place a fatal report can go.
    std::fprintf(stderr, "QUOR panicked: %s\n", report.c_str());
  }
  std::function<void(const std::string&)> dialog;
  {
    std::lock_guard lock(g_dialog_mutex);
    dialog = g_dialog;
  }
  auto start = std::make_shared<DialogStart>();
  try {
    std::thread([dialog, description, start] {
      if (dialog) {
        start->mark();
        dialog(description);
      } else {
        default_dialog(description, *start);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the dialog: the report above has been written already.
    start->mark();
  }
  return start;
}

void terminate_handler() {
  std::string description = "terminate called without an active exception";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      description = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      description = "uncaught exception of an unknown type";
    }
  }
  report_fatal_error(description)->wait(kDialogStartWait);
  std::abort();
}

std::string seconds_text(std::chrono::steady_clock::duration span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

std::mutex g_peer_log_mutex;
std::shared_ptr<PeerLogThinner>& g_peer_log =  // guarded by g_peer_log_mutex
    *new std::shared_ptr<PeerLogThinner>(std::make_shared<PeerLogThinner>());

}  // namespace

std::string peer_log_text(std::string_view text, std::size_t max_bytes) {
  std::string out, character;
  out.reserve(std::min(text.size(), max_bytes));
  for (std::string_view rest = text; !rest.empty();) {
    character.clear();
    const std::size_t taken = append_escaped_character(rest, character);
    // A character or an escape is kept whole or not at all.
    if (out.size() + character.size() > max_bytes) {
      return out + "\u2026 (" + std::to_string(text.size()) + " bytes in all)";
    }
    out += character;
    rest.remove_prefix(taken);
  }
  return out;
}

namespace {

std::string_view kind_name(PeerSource kind) {
  switch (kind) {
    case PeerSource::Client:
      return "connected clients";
    case PeerSource::Discovery:
      return "discovery announcements";
    case PeerSource::Network:
      break;
  }
  return "network peers";
}

}  // namespace

PeerLogThinner::PeerLogThinner(Clock now) : now_(std::move(now)) {
  const auto start = now_();
  for (Kind& kind : kinds_) kind.window_start = start;
}

bool PeerLogThinner::take_budget(Kind& kind, PeerLineBudget budget, std::string_view peer,
                                 bool this_machine) {
  if (this_machine) {
    // Its lines are not the kind's: only its own share bounds them.
    if (kind.this_machine_lines >= budget.lines_per_source) return false;
    ++kind.this_machine_lines;
    return true;
  }
  auto source = std::find_if(kind.source_lines.begin(), kind.source_lines.end(),
                             [&](const auto& s) { return s.first == peer; });
  if (source == kind.source_lines.end()) {
    if (kind.window_lines >= budget.lines_per_window) return false;
    // At most `lines_per_window` sources get a line in a window, so this stays as small.
    kind.source_lines.emplace_back(std::string(peer), 0);
    source = std::prev(kind.source_lines.end());
  } else if (kind.window_lines + budget.kept_for_first_lines >= budget.lines_per_window ||
             source->second >= budget.lines_per_source) {
    return false;
  }
  ++source->second;
  ++kind.window_lines;
  return true;
}

std::vector<PeerLogThinner::Line> PeerLogThinner::admit(PeerSource source_kind, LogLevel level,
                                                        std::string_view peer,
                                                        const std::string& text,
                                                        bool this_machine) {
  std::vector<Line> lines;
  const PeerLineBudget budget = PeerLogThinner::budget(source_kind);
  std::lock_guard lock(mutex_);
  Kind& kind = kinds_[static_cast<std::size_t>(source_kind)];
  const auto now = now_();
  if (now - kind.window_start >= kWindow) {
    if (kind.left_out > 0) {
      lines.push_back({LogLevel::Warn, std::to_string(kind.left_out) + " more lines caused by " +
                                           std::string(kind_name(source_kind)) +
                                           " were left out in the last " +
                                           seconds_text(now - kind.window_start) + " s"});
    }
    kind.window_start = now;
    kind.window_lines = 0;
    kind.source_lines.clear();
    kind.this_machine_lines = 0;
    kind.left_out = 0;
  }
  const std::size_t hash = std::hash<std::string>{}(text);
  auto& entries = kind.entries;
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.text_hash == hash && e.level == level && e.peer == peer;
  });
  if (found != entries.end()) {
    // A repeat within the window, or one the budget has no room for, is named by the pair's own
    // next line.
    if (now - found->written < kWindow || !take_budget(kind, budget, peer, this_machine)) {
      ++found->repeats;
      return lines;
    }
    std::string line = text;
    if (found->repeats > 0) {
      // The name is the peer's too (a host name it announced): it must not start a line.
      line += " (" + std::to_string(found->repeats) + " more like this from " +
              peer_log_text(peer, kMaxPeerNameBytes) + " in the last " +
              seconds_text(now - found->written) + " s)";
    }
    found->written = now;
    found->repeats = 0;
    lines.push_back({level, std::move(line)});
    return lines;
  }
  if (!take_budget(kind, budget, peer, this_machine)) {
    ++kind.left_out;
    return lines;
  }
  if (entries.size() >= kMaxTracked) {
    const auto oldest =
        std::min_element(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.written < b.written; });
    kind.left_out += oldest->repeats;
    entries.erase(oldest);
  }
  entries.push_back({std::string(peer), level, hash, now, 0});
  lines.push_back({level, text});
  return lines;
}

std::size_t PeerLogThinner::tracked() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Kind& kind : kinds_) n += kind.entries.size();
  return n;
}

namespace {

std::shared_ptr<PeerLogThinner> peer_log() {
  std::lock_guard lock(g_peer_log_mutex);
  return g_peer_log;
}

}  // namespace

void log_peer_line(PeerSource kind, LogLevel level, std::string_view peer, std::string line,
                   bool this_machine) {
  if (!level_enabled(level)) return;
  for (auto& out : peer_log()->admit(kind, level, peer, line, this_machine)) {
    log(out.level, kPeerInputTarget, out.text);
  }
}

void log_from_peer(PeerSource kind, LogLevel level, std::string_view peer, std::string_view text,
                   bool this_machine) {
  if (!level_enabled(level)) return;
  log_peer_line(kind, level, peer, peer_log_text(text), this_machine);
}

void reset_peer_log(PeerLogThinner::Clock now) {
  auto thinner = std::make_shared<PeerLogThinner>(std::move(now));
  std::lock_guard lock(g_peer_log_mutex);
  g_peer_log = std::move(thinner);
}

void keep_newest_lines(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) <= max_bytes) return;
  // One byte before the newest half tells whether that half begins with a whole line.
  const std::size_t keep = max_bytes / 2;
  const off_t from = st.st_size - static_cast<off_t>(keep) - 1;
  std::string tail(keep + 1, '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n =
        ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  // The kept part begins with the first whole line in it; when there is none (the newest line
  // alone is longer than what is kept), it is that line's end, from a character's first byte, so
  // that the failure written last is never the one lost.
  const std::size_t line_start = tail.find('\n');
  std::size_t cut = line_start + 1;
  if (line_start == std::string::npos || cut == tail.size()) {
    // (A character has at most three continuation bytes; bytes that are no text stop there.)
    cut = 1;
    while (cut < 4 && cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) {
      ++cut;
    }
  }
  tail.erase(0, cut);
  if (::ftruncate(fd, 0) != 0) return;
  std::size_t put = 0;
  while (put < tail.size()) {
    const ssize_t n = ::pwrite(fd, tail.data() + put, tail.size() - put, static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    put += static_cast<std::size_t>(n);
  }
}

void set_logger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_logger_mutex);
  g_logger = std::move(logger);
}

bool logger_installed() {
  return current_logger() != nullptr;
}

void set_max_level(int level) {
  g_max_level.store(level);
}
int max_level() {
  return g_max_level.load();
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  if (!level_enabled(level)) return;
  if (auto logger = current_logger()) logger->log(level, target, message);
}

void set_panic_hook() {
  g_hook_installed.store(true);
  std::set_terminate(terminate_handler);
}

void set_panic_dialog(std::function<void(const std::string&)> dialog) {
  std::lock_guard lock(g_dialog_mutex);
  g_dialog = std::move(dialog);
}

void run_panic_hook(const std::string& description) {
  report_fatal_error(description);
}

void panic(std::string_view message, const char* file, int line) {
  std::string description =
      std::string(file) + ":" + std::to_string(line) + ": " + std::string(message);
  if (g_hook_installed.load()) {
    report_fatal_error(description)->wait(kDialogStartWait);
  } else {
    std::fprintf(stderr, "QUOR panicked: What happened:\n%s\n", description.c_str());
  }
  std::abort();
}

}  // namespace quor::common
