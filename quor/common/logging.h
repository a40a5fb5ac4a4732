// The core's process-wide logging facade (one installed logger, one maximum level) and the
// fatal-error hook that reports an unrecoverable failure from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// ---- what peers on the network cause -----------------------------------------------------------

// The target of the records that someone on the network causes (a malformed request, a dashboard's
// log entry). Anyone who reaches the port can cause them at will, so they never go to the crash
// log, which is kept for the core's own failures.
inline constexpr std::string_view kPeerInputTarget = "quor_common::peer_input";

// The most bytes of one outside text written into a log line: enough to read what was sent, too
// little for a peer to fill the disk with a few requests.
inline constexpr std::size_t kMaxPeerTextBytes = 4 * 1024;

// Outside text made fit for one log line: escaped like `escape_log_text`, and when longer than
// `max_bytes` once escaped, cut before that (never inside a character or an escape) and followed
// by "… (<length> bytes in all)" with the length of the text as it came.
std::string peer_log_text(std::string_view text, std::size_t max_bytes = kMaxPeerTextBytes);

// Who causes a peer line. Each kind has a budget of its own, so that a flood from one kind (a
// dashboard port hammered from the network) never hides the lines of another (the user's own
// headset), and within a kind each source has a share, so that one source never hides another.
enum class PeerSource : std::uint8_t {
  Network,    // a request to one of the core's ports; the source is the sender's address
  Discovery,  // an announcement heard on the network; the source is its address
  Client,     // a client connected to the core; the source is its host name
};
inline constexpr std::size_t kPeerSourceKinds = 3;

// Lines of one kind written per window, of all its sources together and of any one of them.
// The last `kept_for_first_lines` of the window's lines are only for sources that have had none
// in it yet, so that a few sources flooding in turn never hide another's first line.
struct PeerLineBudget {
  std::size_t lines_per_window;
  std::size_t lines_per_source;
  std::size_t kept_for_first_lines;
};

// The most bytes of a peer's name (an address, a host name) in the count of its repeats: a host
// name has at most 253.
inline constexpr std::size_t kMaxPeerNameBytes = 256;

// Thins the lines that peers cause: the first of a (kind, source, level, text) is written,
// repeats within `kWindow` of it are counted and named by the next one written after that
// ("... (12 more like this from 10.0.0.7 in the last 10 s)"). A peer that varies its addresses
// or texts meets the table's bound and the budget of its kind; what a budget leaves out is
// named in one line once the window has passed. The lines of this machine's own user (a
// connection whose peer address is the local address it reached) are written outside their
// kind's budget, so that no flood from elsewhere hides them; they still have one source's share.
class PeerLogThinner {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{10};
  // Pairs remembered per kind; the one written longest ago makes room for a new one.
  static constexpr std::size_t kMaxTracked = 64;
  // Lines of all network peers together per window: at most about 80 kB of peer text every
  // 10 s.
  static constexpr std::size_t kLinesPerWindow = 20;
  // A connected client's log lines and packet lines: a session writes a few dozen over its
  // whole length (its start, each recentering, a warning now and then), so 50 different lines
  // per client every 10 s pass a normal session whole, and only a client that floods is
  // thinned. The same text within 10 s is still counted rather than written.
  static constexpr PeerLineBudget kClientBudget{100, 50, 10};
  static constexpr PeerLineBudget budget(PeerSource kind) {
    switch (kind) {
      case PeerSource::Client:
        return kClientBudget;
      case PeerSource::Network:
      case PeerSource::Discovery:
        break;
    }
    return {kLinesPerWindow, 5, 5};
  }

  struct Line {
    LogLevel level;
    std::string text;
  };

  explicit PeerLogThinner(Clock now = std::chrono::steady_clock::now);
  // The lines to write now for one more occurrence of `text` (already made fit with
  // `peer_log_text`) caused by `peer`, which is this machine's own user when `this_machine`;
  // often none.
  std::vector<Line> admit(PeerSource kind, LogLevel level, std::string_view peer,
                          const std::string& text, bool this_machine = false);
  std::vector<Line> admit(LogLevel level, std::string_view peer, const std::string& text,
                          bool this_machine = false) {
    return admit(PeerSource::Network, level, peer, text, this_machine);
  }
  // Pairs remembered, of all kinds.
  std::size_t tracked() const;

 private:
  struct Entry {
    std::string peer;
    LogLevel level;
    std::size_t text_hash;
    std::chrono::steady_clock::time_point written;
    std::uint64_t repeats;  // since `written`
  };
  // One kind's table and the use of its budget in the current window.
  struct Kind {
    std::vector<Entry> entries;
    std::chrono::steady_clock::time_point window_start;
    std::size_t window_lines = 0;
    std::vector<std::pair<std::string, std::size_t>> source_lines;  // this window's, by source
    std::size_t this_machine_lines = 0;                             // this window's
    std::uint64_t left_out = 0;
  };
  // Whether the budget has room for one more line of `peer`; takes it when it has.
  static bool take_budget(Kind& kind, PeerLineBudget budget, std::string_view peer,
                          bool this_machine);

  Clock now_;
  mutable std::mutex mutex_;
  std::array<Kind, kPeerSourceKinds> kinds_;  // guarded by `mutex_`
};

// Logs `text` from outside, caused by `peer`, at `level` under `kPeerInputTarget`: made fit with
// `peer_log_text` and thinned by the process's `PeerLogThinner`. `this_machine`: the peer is
// this machine's own user, whose lines no flood from elsewhere may hide.
void log_from_peer(PeerSource kind, LogLevel level, std::string_view peer, std::string_view text,
                   bool this_machine = false);
inline void log_from_peer(LogLevel level, std::string_view peer, std::string_view text,
                          bool this_machine = false) {
  log_from_peer(PeerSource::Network, level, peer, text, this_machine);
}
inline void log_peer_error(std::string_view peer, std::string_view text,
                           bool this_machine = false) {
  log_from_peer(LogLevel::Error, peer, text, this_machine);
}
// The same for a line whose outside parts the caller has made fit with `peer_log_text` already
// (a fixed text with a host name and a message in it); it is not escaped again.
void log_peer_line(PeerSource kind, LogLevel level, std::string_view peer, std::string line,
                   bool this_machine = false);
// Starts the process's thinning afresh on this clock (tests).
void reset_peer_log(PeerLogThinner::Clock now = std::chrono::steady_clock::now);

// ---- the crash log's bound --------------------------------------------------------------------

// The crash log lives across runs and is only appended to; without a bound the errors of every
// run would pile up for ever. A megabyte holds thousands of error lines and several fatal
// reports with their backtraces, far more than anyone reads back.
inline constexpr std::size_t kCrashLogMaxBytes = 1024 * 1024;

// When the file open on `fd` (for reading and appending) is larger than `max_bytes`, keeps only its
// newest half, from the first whole line on; when the newest line alone is longer than that, its
// end, from a character boundary. A file that cannot be read is left as it is.
void keep_newest_lines(int fd, std::size_t max_bytes = kCrashLogMaxBytes);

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
