/*
 * Runs adb as a child process and turns its text output into typed results. run_program spawns a
 * program with stdin on /dev/null and stdout and stderr on pipes, reads both pipes until they
 * close, then reaps the child and returns both texts with the raw wait status. run_adb keeps only
 * stdout, as lossy UTF-8, and does not look at the exit status or stderr. Each public command
 * builds "-s serial" arguments where a device is named and hands the output to a parse_ function,
 * which works on text alone.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "quor/common/log_records.h"
#include "quor/server_io/files.h"
#include "quor/wired/run.h"
#include "quor/wired/wired.h"

// The current environment, passed unchanged to each spawned child.
extern char** environ;

namespace quor::wired {

namespace {

// adb's listings are small; anything past this is dropped rather than held.
constexpr std::size_t kMaxOutputBytes = 16 * 1024 * 1024;

// For example, error 2 on Linux gives "No such file or directory (os error 2)".
std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Move-only owner of one file descriptor, where -1 means none. Declaring the move constructor
// removes the implicit copies, so two owners never close the same descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check, a self-move would close the descriptor before taking it back.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Ties the file-action list's init and destroy to scope. Copying is deleted because two copies
// would destroy the same list twice.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads both pipes to their end; each keeps at most kMaxOutputBytes.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> buffer;
  // Counts the pipes not yet at end of file. A finished pipe's fd is set to -1, which poll skips.
  int open = 2;
  while (open > 0) {
    // Waits with no timeout. A poll failure other than EINTR ends the read early and keeps
    // whatever arrived.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      // An interrupted read is retried on the next poll round.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& sink = *sinks[i];
      // Reading goes on past the cap so the child never blocks on a full pipe; only the excess is
      // thrown away. For example, with 10 bytes of room and 100 read, 10 are kept.
      const auto room = kMaxOutputBytes - std::min(kMaxOutputBytes, sink.size());
      sink.append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

// Returns an error only when a pipe cannot be made or the spawn fails. A program that runs and
// exits nonzero still yields output, with the raw wait status.
Result<ProgramOutput> run_program(const std::string& program,
                                  const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except where dup2 places them on stdout and
  // stderr, because dup2's new descriptor does not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return ContextError(os_error_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  // On this early return, the Fd destructors close the first pipe.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return ContextError(os_error_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // stdin comes from /dev/null, so the child never reads this process's input.
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);

  // argv[0] is the program name. argv_text owns the strings and must outlive the spawn call that
  // reads argv's pointers.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A name without a slash is looked up on the search path.
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  // posix_spawnp returns its error number instead of setting errno.
  if (spawned != 0) return ContextError(os_error_text(spawned));
  // The parent's copies of the write ends must close here, or drain would never see end of file
  // while this process still holds them open.
  out_write.reset();
  err_write.reset();

  ProgramOutput output;
  // Drains before waiting, so a child with more output than a pipe holds cannot block forever on
  // write.
  drain(out_read.get(), err_read.get(), output.stdout_text, output.stderr_text);
  int status = 0;
  // If waitpid fails for another reason, status stays 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output.status = status;
  return output;
}

namespace {

// On failure, the error is returned with `context` attached through context().
Result<std::string> run_adb(const AdbPath& adb, const std::vector<std::string>& args,
                            std::string context) {
  auto output = run_program(adb, args);
  if (!output) return std::move(output.error()).context(std::move(context));
  return server_io::utf8_lossy(output->stdout_text);
}

// For example, serial "abc" with {"forward", "--list"} gives "-s abc forward --list".
std::vector<std::string> serial_args(const std::string& serial,
                                     std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"-s", serial};
  args.insert(args.end(), rest);
  return args;
}

// Lines at "\n", without a "\r" before it; no line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // For example, "a\r\n\nb" gives "a", "" and "b". A "\r" on a last line with no "\n" stays.
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      text.remove_prefix(end + 1);
    }
    lines.push_back(line);
  }
  return lines;
}

bool is_space(char c) {
  // The same characters that isspace accepts in the C locale, but with no dependence on the
  // current locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace. For example, "  x \t y " gives "x" and "y", with no empty tokens.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// A decimal number that fits T, one leading "+" allowed.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // A bare "+" is empty after this and is refused. Leading zeros are accepted.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // This is value*10+digit <= max rearranged so it cannot overflow. For uint16_t, with value
    // 6553 and digit 5, (65535-5)/10 = 6553 passes, giving 65535. With digit 6, 6552 < 6553
    // refuses it.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    // The cast is needed because narrow types promote to int in the arithmetic.
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// "tcp:9943" (or "tcp:9943:more") gives 9943.
std::optional<std::uint16_t> port_of(std::string_view token) {
  // A token with no colon, or nothing numeric after it such as "tcp:", gives nothing.
  const auto colon = token.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(colon + 1);
  return parse_unsigned<std::uint16_t>(rest.substr(0, rest.find(':')));
}

// True for UTF-8 bytes of the form 10xxxxxx.
bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

// The first line is a header and is skipped. A line shorter than the 22-byte serial column, the
// trailing empty one among them, adds nothing. Only the column's bytes are kept, trimmed. A line
// whose serial is missing or cut inside a character adds a default AdbDevice, so each counted line
// still yields one entry.
std::vector<AdbDevice> parse_devices(std::string_view output) {
  std::vector<AdbDevice> devices;
  const auto lines = lines_of(output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    constexpr std::size_t kSerialWidth = 22;
    const auto line = lines[i];
    if (line.size() < kSerialWidth) continue;
    // adb prints ASCII serials; a column cut inside a character is no serial at all.
    if (line.size() > kSerialWidth && is_continuation_byte(line[kSerialWidth])) {
      devices.push_back(AdbDevice{});
      continue;
    }
    const auto column = line.substr(0, kSerialWidth);
    if (column.find("(no serial number)") != std::string_view::npos) {
      devices.push_back(AdbDevice{});
    } else {
      devices.push_back(AdbDevice{std::string(trim(column))});
    }
  }
  return devices;
}

// Each line is read as serial, local and remote. For example, "abc tcp:9943 tcp:9944" gives {abc,
// 9943, 9944}. Lines with fewer than three tokens, or with a port that does not parse, are
// skipped, and extra tokens are ignored.
std::vector<ForwardedPort> parse_forwarded_ports(std::string_view output) {
  std::vector<ForwardedPort> ports;
  for (const auto line : lines_of(output)) {
    const auto tokens = tokens_of(line);
    if (tokens.size() < 3) continue;
    const auto local = port_of(tokens[1]);
    const auto remote = port_of(tokens[2]);
    if (local && remote) ports.push_back(ForwardedPort{std::string(tokens[0]), *local, *remote});
  }
  return ports;
}

std::set<std::string> parse_installed_packages(std::string_view output) {
  std::set<std::string> packages;
  constexpr std::string_view kPrefix = "package:";
  for (const auto line : lines_of(output)) {
    std::string name(line);
    // Every "package:" in the line is removed, not only a leading one. A line without it is kept
    // whole, so a blank line inserts an empty name.
    for (auto at = name.find(kPrefix); at != std::string::npos; at = name.find(kPrefix, at)) {
      name.erase(at, kPrefix.size());
    }
    packages.insert(std::move(name));
  }
  return packages;
}

// Output of only whitespace means no such process and succeeds with nothing. "1234\n" gives 1234,
// and "12 34" fails because the space is not a digit.
Result<std::optional<std::uint64_t>> parse_process_id(std::string_view output) {
  const auto text = trim(output);
  if (text.empty()) return std::optional<std::uint64_t>{};
  const auto id = parse_unsigned<std::uint64_t>(text);
  if (!id) {
    return ContextError("invalid unsigned 64-bit number: " + common::escape_log_text(text))
        .context("Failed to parse process ID");
  }
  return std::optional<std::uint64_t>(*id);
}

Result<bool> parse_activity_resumed(std::string_view output) {
  // Only the first line containing mResumed decides. For example, "mResumed=true mStopped=false"
  // takes "mResumed=true" and gives true. That line alone, with no space after trimming, is an
  // error.
  for (const auto raw : lines_of(output)) {
    const auto line = trim(raw);
    if (line.find("mResumed") == std::string_view::npos) continue;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return ContextError("Failed to split resumed state line");
    const auto entry = line.substr(0, space);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      return ContextError("Failed to split resumed state entry");
    }
    const auto value = entry.substr(equals + 1);
    if (value == "true") return true;
    if (value == "false") return false;
    return ContextError("Failed to parse resumed state value");
  }
  return ContextError("Failed to find resumed state line");
}

Result<void> kill_server(const AdbPath& adb) {
  auto out = run_adb(adb, {"kill-server"}, "Failed to kill ADB server");
  if (!out) return out.error();
  return {};
}

// parse_devices reads only each line's fixed serial column, so the extra columns "-l" asks for are
// not used.
Result<std::vector<AdbDevice>> list_devices(const AdbPath& adb) {
  auto out = run_adb(adb, {"devices", "-l"}, "Failed to list ADB devices");
  if (!out) return out.error();
  return parse_devices(*out);
}

Result<void> forward_port(const AdbPath& adb, const std::string& serial, std::uint16_t port) {
  // The device port is forwarded to the same port number on this machine, for example "tcp:9943
  // tcp:9943".
  const std::string port_text = "tcp:" + std::to_string(port);
  auto out = run_adb(adb, serial_args(serial, {"forward", port_text, port_text}),
                     "Failed to forward port " + std::to_string(port) + " of device " +
                         common::escape_log_text(serial));
  if (!out) return out.error();
  return {};
}

Result<std::vector<ForwardedPort>> list_forwarded_ports(const AdbPath& adb,
                                                        const std::string& serial) {
  auto out = run_adb(adb, serial_args(serial, {"forward", "--list"}),
                     "Failed to list forwarded ports of device " + common::escape_log_text(serial));
  if (!out) return out.error();
  return parse_forwarded_ports(*out);
}

Result<std::set<std::string>> list_installed_packages(const AdbPath& adb,
                                                      const std::string& serial) {
  auto out = run_adb(adb, serial_args(serial, {"shell", "pm", "list", "package"}),
                     "Failed to list installed packages");
  if (!out) return out.error();
  return parse_installed_packages(*out);
}

// A failure to list packages comes back as an error, never as false.
Result<bool> is_package_installed(const AdbPath& adb, const std::string& serial,
                                  const std::string& package) {
  auto packages = list_installed_packages(adb, serial);
  if (!packages) {
    return packages.error().context("Failed to check if package " +
                                    common::escape_log_text(package) + " is installed");
  }
  return packages->contains(package);
}

Result<std::optional<std::uint64_t>> get_process_id(const AdbPath& adb, const std::string& serial,
                                                    const std::string& name) {
  auto out = run_adb(adb, serial_args(serial, {"shell", "pidof", name}),
                     "Failed to get ID of process " + common::escape_log_text(name));
  if (!out) return out.error();
  // An empty pidof output, as when nothing matches, gives success with no ID, because the exit
  // status is not checked.
  return parse_process_id(*out);
}

Result<void> start_application(const AdbPath& adb, const std::string& serial,
                               const std::string& package) {
  // Runs monkey with a count of 1, restricted to `package`. Only a failure to run adb itself is
  // reported.
  auto out = run_adb(adb, serial_args(serial, {"shell", "monkey", "-p", package, "1"}),
                     "Failed to start " + common::escape_log_text(package));
  if (!out) return out.error();
  return {};
}

Result<bool> is_activity_resumed(const AdbPath& adb, const std::string& serial,
                                 const std::string& package) {
  auto out = run_adb(adb, serial_args(serial, {"shell", "dumpsys", "activity", package}),
                     "Failed to get state of activity " + common::escape_log_text(package));
  if (!out) return out.error();
  // The result comes from the first mResumed line in the dumpsys output.
  return parse_activity_resumed(*out);
}

}  // namespace quor::wired
