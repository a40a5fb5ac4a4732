/*
 * Reports errors to the user: every error text is logged, and `ErrorReporter` also shows it in a
 * dialog on a detached thread, one dialog at a time, skipping a text equal to the last one shown.
 * The reporter and its dialog threads share a heap `Shared` through `shared_ptr`, so a thread can
 * still clear `open` after the reporter is gone. The process-wide reporter uses a zenity dialog
 * unless `set_error_dialog` replaces it. Helpers list local process names from /proc and ask a
 * running dashboard to restart the server.
 */
#include "quor/server_core/errors.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "quor/common/logging.h"
#include "quor/events/session_log.h"

extern char** environ;

namespace quor::server_core {

namespace {

using common::LogLevel;

constexpr const char* kDialogTitle = "QUOR error";

// Zenity runs only when a display variable is set, and this waits until the user closes it; with
// no display, or if the spawn fails, the message goes to the log at Info instead.
void zenity_dialog(const std::string& title, const std::string& message) {
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) {
    std::vector<std::string> args = {"zenity", "--error", "--title", title, "--text", message};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "zenity", nullptr, nullptr, argv.data(), environ) == 0) {
      int status;
      waitpid(pid, &status, 0);
      return;
    }
  }
  common::log(LogLevel::Info, "quor_server_core",
              "No desktop for the error dialog; the error was: " + message);
}

}  // namespace

struct ErrorReporter::Shared {
  std::mutex mutex;
  std::string last_shown;  // guarded by `mutex`
  ErrorDialogFn dialog;    // guarded by `mutex`
  bool open = false;       // guarded by `mutex`; a dialog thread runs
};

ErrorReporter::ErrorReporter(ErrorDialogFn dialog) : shared_(std::make_shared<Shared>()) {
  shared_->dialog = std::move(dialog);
}

void log_error_text(const std::string& text) {
  common::log(LogLevel::Error, "quor_common::logging", text);
}

void ErrorReporter::notify_error_text(const std::string& text) {
  log_error_text(text);
  std::lock_guard lock(shared_->mutex);
  // While one dialog waits for the user, later errors are in the log only: a burst of errors
  // would otherwise pile up dialogs and the threads that wait for them.
  if (shared_->open || text == shared_->last_shown) return;
  try {
    // The dialog function is copied now, so `set_dialog` affects only later dialogs.
    std::thread([shared = shared_, dialog = shared_->dialog, text] {
      try {
        if (dialog) dialog(kDialogTitle, text);
      } catch (const std::exception& e) {
        common::log(LogLevel::Info, "quor_server_core",
                    std::string("The error dialog failed: ") + e.what());
      }
      std::lock_guard lock(shared->mutex);
      shared->open = false;
    }).detach();
  } catch (const std::system_error& e) {
    // A thread that cannot be started ends the process rather than dropping the error silently.
    common::panic(std::string("Failed to start the error dialog thread: ") + e.what());
  }
  // Setting this after the thread starts is safe: the thread's reset needs the same mutex, which
  // is held here, so it cannot clear `open` before it is set.
  shared_->open = true;
  shared_->last_shown = text;
}

ErrorReporter& error_reporter() {
  // Never destroyed: the core's threads may report while a host ends the process with exit().
  static ErrorReporter& reporter = *new ErrorReporter(zenity_dialog);
  return reporter;
}

void ErrorReporter::set_dialog(ErrorDialogFn dialog) {
  std::lock_guard lock(shared_->mutex);
  shared_->dialog = std::move(dialog);
}

bool ErrorReporter::dialog_open() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open;
}

void set_error_dialog(ErrorDialogFn dialog) {
  error_reporter().set_dialog(std::move(dialog));
}

std::vector<std::string> local_process_names() {
  std::vector<std::string> names;
  std::error_code ec;
  // A failure to open /proc leaves `ec` set and gives an empty list; only all-digit entries are
  // processes, and one that ends before its comm file is read adds nothing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

void restart_via_dashboard(std::string_view client, const ProcessNamesFn& process_names) {
  for (const auto& name : process_names()) {
    // A substring match, so any process whose name contains "quor_dashboard" counts; the first
    // match emits a single restart request.
    if (name.find("quor_dashboard") != std::string::npos) {
      events::emit_event(events::ServerRequestsSelfRestart{});
      return;
    }
  }
  common::log_from_peer(common::PeerSource::Client, LogLevel::Error, client,
                        "Cannot restart SteamVR. No dashboard process found on local device.");
}

}  // namespace quor::server_core
