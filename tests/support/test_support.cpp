/*
 * Provides the helpers tests build on: private temporary directories, free port numbers, loopback
 * socket helpers, a scan of the kernel's TCP table, listeners that accept and drop every
 * connection, child processes driven through pipes, a private PulseAudio daemon and a whole-file
 * reader. ChildProcess is the centre: its constructor forks and execs with stdin, stdout and
 * stderr on pipes, pump moves whatever output is ready into buffers, and readLine, waitForLine,
 * wait and errorOutput all pump on the way to their result. stop and the destructor end the
 * child's whole process group.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment, copied into each child's environment by ChildProcess.
extern char** environ;

namespace kestrova::testing {

namespace {
// No test reaches the internet: unless a test names another address, the wired link's
// platform-tools download (in this process and in every program a test starts) asks for a
// local file that does not exist.
[[maybe_unused]] const bool kNoPlatformToolsDownload = [] {
  ::setenv("KESTROVA_PLATFORM_TOOLS_URL", "file:///nonexistent/kestrova-tests/platform-tools.zip",
           0);
  // The 0 passed to setenv keeps any value already set, which is how a run names another address.
  return true;
}();
}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place and creates the directory with mode 0700, so
  // templ holds the real name afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

namespace {
// Ports a test hands to a server it starts later. They come from below the kernel's ephemeral
// range (32768 and up), which every outgoing connection takes its local port from: a test
// flooding a server with connections would otherwise, now and then, hold the very port another
// test's server is about to bind. A port is tried on every address, so one that any socket holds
// is passed over.
std::uint16_t freePort(int type) {
  // The range 12000 to 32767 holds 20768 ports, all below the ephemeral range.
  constexpr std::uint32_t kFirst = 12000, kLast = 32767;
  static std::mutex mutex;
  // Seeding with pid and clock keeps test processes run in parallel from drawing the same sequence
  // of ports; the mutex guards the shared generator across threads.
  static std::mt19937 random(
      static_cast<std::uint32_t>(::getpid()) ^
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(kFirst + random() % (kLast - kFirst + 1));
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // If no socket can be made at all the loop ends and the same exception as after 1000 tries is
    // thrown.
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}
}  // namespace

std::uint16_t freeTcpPort() {
  return freePort(SOCK_STREAM);
}
std::uint16_t freeUdpPort() {
  return freePort(SOCK_DGRAM);
}

int connectFrom(const std::string& from, std::uint16_t port, std::chrono::seconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Send and receive time out after timeout seconds, so a test cannot hang on a silent server.
  const timeval bound{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  // IP_BIND_ADDRESS_NO_PORT lets bind fix only the source address and leaves the port to connect;
  // a from that is not dotted IPv4 leaves source zeroed, which binds to any address.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the returned descriptor; -1 means socket, bind or connect failed.
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and send may take
    // only part of the buffer, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::vector<std::string> tcpConnectionsAt(const std::string& address, std::uint16_t port) {
  in_addr ip{};
  ::inet_pton(AF_INET, address.c_str(), &ip);
  // The kernel writes the address as the hex of its four bytes in host order, then the port.
  char endpoint[16];
  std::snprintf(endpoint, sizeof endpoint, "%08X:%04X", ip.s_addr, port);
  std::vector<std::string> found;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const bool kept = state != "0A" && state != "06";  // listening, TIME-WAIT
    // A line is kept when either its local or its remote column matches, so both ends of a
    // loopback connection are found.
    if (kept && (local == endpoint || remote == endpoint)) found.push_back(line);
  }
  return found;
}

int listenAt(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR lets a port still in TIME-WAIT from an earlier test be bound again.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HangingUpHosts::HangingUpHosts(const std::vector<std::string>& addresses, std::uint16_t port)
    : port_(port) {
  for (const auto& address : addresses) {
    // With port 0 the first listener's kernel-chosen port is stored in port_, so every later
    // address listens on that same port.
    const int fd = listenAt(address, port_);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // On the first failure the constructor returns, keeping the listeners made so far and starting
    // no thread.
    if (fd < 0) return;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      ::close(fd);
      return;
    }
    port_ = ntohs(a.sin_port);
    listeners_.push_back({fd, POLLIN, 0});
  }
  hanging_up_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The 50 ms timeout bounds how long a stop request waits to be seen.
      if (::poll(listeners_.data(), listeners_.size(), 50) <= 0) continue;
      for (auto& listener : listeners_) {
        if (!(listener.revents & POLLIN)) continue;
        // Each connection is accepted and closed at once, so the client sees its peer hang up;
        // accepted_ counts them.
        if (const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          ::close(fd);
          ++accepted_;
        }
      }
    }
  });
}

HangingUpHosts::~HangingUpHosts() {
  // Assigning an empty jthread asks the thread to stop and joins it, so the descriptors are closed
  // only once nothing polls them.
  hanging_up_ = {};
  for (const auto& listener : listeners_) ::close(listener.fd);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& extraEnv,
                           const std::filesystem::path& workDir) {
  // A child that exits before reading its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // O_CLOEXEC keeps the pipe ends out of exec'd programs; the dup2 copies onto 0, 1 and 2 do not
  // carry the flag and survive the exec.
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is made before the fork: the test's other threads may hold the
  // allocator's lock at that moment, and a child that allocates would then wait forever.
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    // A name in extraEnv drops the inherited entry, so extraEnv wins over the current environment.
    if (!extraEnv.contains(std::string(name))) env_entries.emplace_back(entry);
  }
  for (const auto& [k, v] : extraEnv) env_entries.push_back(k + "=" + v);
  std::vector<char*> env;
  for (auto& e : env_entries) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before the fork like the vectors above, so the child only has to write it and exit.
  const std::string exec_failed = "exec " + argv.at(0) + " failed\n";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child runs only setpgid, dup2, chdir, execvpe, write and _exit, with no allocation; 126
  // reports a failed chdir and 127 a failed exec. Parent and child both call setpgid so the group
  // exists whichever runs first.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execvpe(args[0], args.data(), env.data());
    (void)!::write(2, exec_failed.data(), exec_failed.size());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // The parent keeps the read ends of stdout and stderr and the write end of stdin, having closed
  // the child's ends so the child's exit brings end of file; reads are non-blocking so pump never
  // stalls.
  outFd_ = out[0];
  errFd_ = err[0];
  inFd_ = in[1];
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // stop does nothing more for a child already reaped than kill what is left of its group.
  stop(std::chrono::milliseconds(2000));
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  if (inFd_ >= 0) ::close(inFd_);
}

void ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    // One read per stream per call, at most 64 KiB; stdout goes both to out_ and to pending_,
    // which readLine consumes line by line.
    if (n > 0) {
      if (i == 0) {
        out_.append(buf, static_cast<std::size_t>(n));
        pending_.append(buf, static_cast<std::size_t>(n));
      } else {
        err_.append(buf, static_cast<std::size_t>(n));
      }
    } else if (n == 0 && i == 0) {
      outClosed_ = true;
    }
  }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered full lines are returned first, even after stdout closed; a last line without a
    // newline is never returned.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || outClosed_) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& needle,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = readLine(left);
    // Lines that do not contain needle are consumed and lost.
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::string ChildProcess::errorOutput() {
  pump(std::chrono::milliseconds(0));
  return err_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit codes follow the shell rule, so a child killed by SIGKILL (9) reports 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // A last pump picks up output written just before the exit.
      pump(std::chrono::milliseconds(0));
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Pumping while waiting drains the pipes, so a child blocked on a full pipe can still reach
    // its exit.
    pump(std::chrono::milliseconds(20));
  }
}

void ChildProcess::signal(int sig) {
  // Sent to the child alone, not its group, and not once it has been reaped.
  if (!status_) ::kill(pid_, sig);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // SIGTERM goes to the whole group first, SIGKILL after grace, and then up to 5 s more is allowed
  // to reap.
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      wait(std::chrono::milliseconds(5000));
    }
  }
  // Grandchildren left in the group go too.
  ::kill(-pid_, SIGKILL);
}

void ChildProcess::writeStdin(const std::string& text) {
  if (inFd_ >= 0) [[maybe_unused]]
    auto n = ::write(inFd_, text.data(), text.size());
}

void ChildProcess::closeStdin() {
  // Closing stdin gives the child end of file; -1 stops a second close here or in the destructor.
  if (inFd_ >= 0) ::close(inFd_);
  inFd_ = -1;
}

PulseAudioServer::PulseAudioServer() {
  bool installed = false;
  for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    installed = installed || ::access((std::string(folder) + "/pulseaudio").c_str(), X_OK) == 0;
  }
  if (!installed) {
    problem_ = "pulseaudio is not installed";
    return;
  }
  std::filesystem::create_directories(dir_ / "home");
  // -n skips the default configuration, and XDG_RUNTIME_DIR and HOME point into the temporary
  // directory, so the daemon's socket and files stay inside it.
  process_.emplace(std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no",
                                            "--exit-idle-time=-1", "--log-level=error",
                                            "--load=module-null-sink sink_name=kestrova_null",
                                            "--load=module-native-protocol-unix"},
                   std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir_.path().string()},
                                                      {"HOME", (dir_ / "home").string()}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir_ / "pulse/native")) {
    // The 50 ms wait doubles as the pause between checks and notices a daemon that exited early.
    if (process_->wait(std::chrono::milliseconds(50))) {
      problem_ = "pulseaudio ended: " + process_->errorOutput();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      problem_ = "pulseaudio did not open its socket within 20 s";
      return;
    }
  }
}

std::string PulseAudioServer::address() const {
  // The unix: prefix gives the form PulseAudio clients take as a server address.
  return "unix:" + (dir_ / "pulse/native").string();
}

std::string readFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as written, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kestrova::testing
