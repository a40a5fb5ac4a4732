#include "quor/common/logging.h"

#include <execinfo.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace quor::common {

namespace {

std::mutex g_logger_mutex;
std::shared_ptr<Logger> g_logger;  // guarded by g_logger_mutex
std::atomic<int> g_max_level{0};
std::atomic<bool> g_hook_installed{false};

std::mutex g_dialog_mutex;
std::function<void(const std::string&)> g_dialog;  // guarded by g_dialog_mutex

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

}  // namespace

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
