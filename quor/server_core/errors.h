// The two services that reach the user directly: asking the dashboard program to restart
// SteamVR, and reporting an error as a log line plus a modal dialog that the caller never waits
// for. Dialogs are rationed: one open at a time in all, and never twice in a row for one text.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::server_core {

// Shows one modal error dialog and returns when the user closed it. Runs on its own thread.
using ErrorDialogFn = std::function<void(const std::string& title, const std::string& message)>;

class ErrorReporter {
 public:
  explicit ErrorReporter(ErrorDialogFn dialog);

  // Logs `text` at error level (target "quor_common::logging"); then, unless a dialog is still
  // open or `text` is the text of the last dialog opened, opens a dialog titled "QUOR error" on
  // a new detached thread. So however many errors arrive, at most one dialog thread exists.
  void notify_error_text(const std::string& text);
  void notify_error(const std::exception& error) { notify_error_text(error.what()); }
  void notify_error_result(const std::optional<std::string>& error) {
    if (error) notify_error_text(*error);
  }
  void set_dialog(ErrorDialogFn dialog);
  // Whether a dialog thread is still running.
  bool dialog_open() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The process's reporter. Its dialog is zenity on a desktop; without one the text is only
// logged. `set_error_dialog` replaces how dialogs are shown (tests).
ErrorReporter& error_reporter();
void set_error_dialog(ErrorDialogFn dialog);

inline void notify_error_text(const std::string& text) {
  error_reporter().notify_error_text(text);
}
inline void notify_error(const std::exception& error) {
  error_reporter().notify_error(error);
}
inline void notify_error_result(const std::optional<std::string>& error) {
  error_reporter().notify_error_result(error);
}

// The error line of `notify_error_text` alone, without a dialog. Errors that peers on the
// network cause go through `common::log_from_peer` instead, which also thins and cuts them.
void log_error_text(const std::string& text);

// Names of the local machine's processes, read afresh on each call.
using ProcessNamesFn = std::function<std::vector<std::string>()>;
std::vector<std::string> local_process_names();

// Emits `ServerRequestsSelfRestart` when a process whose name contains "quor_dashboard" runs
// (the dashboard restarts SteamVR); otherwise logs that none was found. The request comes from
// `client`'s display settings, so how often it comes is the client's to decide: the line is
// thinned as that client's and kept out of the crash log.
void restart_via_dashboard(std::string_view client,
                           const ProcessNamesFn& process_names = local_process_names);

}  // namespace quor::server_core
