// The core's process-wide logging facade (one installed logger, one maximum level) and the
// fatal-error hook that reports an unrecoverable failure from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quor::common {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Logger {
 public:
  virtual ~Logger() = default;
  // Called on the logging thread; must be safe from every thread at once.
  virtual void log(LogLevel level, std::string_view target, std::string_view message) = 0;
};

// Replaces the installed logger (nullptr removes it).
void set_logger(std::shared_ptr<Logger> logger);
bool logger_installed();
// 0 turns logging off; otherwise the most verbose level let through.
void set_max_level(int level);
int max_level();
inline bool level_enabled(LogLevel level) {
  return static_cast<int>(level) <= max_level();
}

void log(LogLevel level, std::string_view target, std::string_view message);

// Installs the fatal-error hook for the whole process; uncaught exceptions reach it as well.
void set_panic_hook();

// The hook's work without ending the process: logs "QUOR panicked: What happened:\n<description>
// \n\nBacktrace:\n..." as one error record (or writes it to standard error when no logger takes
// error records), then shows the description in a dialog on a detached thread.
void run_panic_hook(const std::string& description);

// A fatal error: runs the hook (or writes the report to standard error when none is installed)
// and ends the process once the dialog has started, or after a few seconds at most.
// (The builtins stand in for std::source_location, which clang 14 lacks with this library.)
[[noreturn]] void panic(std::string_view message, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

// How the dialog is shown; the default uses zenity on a desktop and otherwise logs the
// description at info level. Tests replace it.
void set_panic_dialog(std::function<void(const std::string& description)> dialog);

}  // namespace quor::common
