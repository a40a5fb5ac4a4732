#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A port that was free on every address a moment ago, from below the ephemeral range.
std::uint16_t freeTcpPort();
std::uint16_t freeUdpPort();

// A TCP socket listening at `address`:`port` (0: the port the bind picks), or -1. A fixed port is
// taken again at once after the connections an earlier run closed.
int listenAt(const std::string& address, std::uint16_t port);

// Loopback addresses that take connections on one port (`port`, or when 0 the one the first bind
// picks) and close each at once: a host that answers a port and fails whatever is spoken on it.
class HangingUpHosts {
 public:
  explicit HangingUpHosts(const std::vector<std::string>& addresses, std::uint16_t port = 0);
  ~HangingUpHosts();
  HangingUpHosts(const HangingUpHosts&) = delete;
  HangingUpHosts& operator=(const HangingUpHosts&) = delete;

  // Whether all `count` addresses listen.
  bool ok(std::size_t count) const { return listeners_.size() == count; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::vector<pollfd> listeners_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread hanging_up_;  // last: ends before the listeners close
};

// A blocking TCP socket connected from `from` (a loopback address such as 127.0.0.2, standing
// for another host) to 127.0.0.1:`port`, whose reads and writes give up after `timeout`; -1 when
// it could not connect. Floods open such connections by the ten thousand: their local ports are
// picked at connect and may be shared, so they never hold a port another test's server is about
// to bind.
int connectFrom(const std::string& from, std::uint16_t port, std::chrono::seconds timeout);
// Sends all of `bytes`; false when the connection failed first.
bool sendAll(int fd, std::string_view bytes);

// The TCP connections the kernel of this network namespace still holds with `address`:`port` at
// one of their two ends, as their lines of /proc/net/tcp: a connection a program has closed
// stays there while the kernel still has something to send on it. Listening sockets are left
// out, and so is TIME-WAIT, the minute after a clean close that keeps only the two addresses.
std::vector<std::string> tcpConnectionsAt(const std::string& address, std::uint16_t port);

// Whether `done` comes true within `bound`, asked every 10 ms.
template <class Predicate>
bool eventuallyWithin(std::chrono::milliseconds bound, Predicate done) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A child process in its own process group with stdout and stderr captured. The destructor
// ends the whole group (TERM, then KILL) so no test leaves a process behind.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& extraEnv = {},
               const std::filesystem::path& workDir = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Next whole line of stdout, or nothing when the timeout passes or the stream ends.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads stdout lines until one contains `needle`; returns it.
  std::optional<std::string> waitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout);
  // Everything read from stdout so far (including lines returned by readLine).
  const std::string& output() const { return out_; }
  std::string errorOutput();
  // Exit status (or 128 + signal), or nothing when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // TERM, up to `grace`, then KILL; the whole process group.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  void writeStdin(const std::string& text);
  void closeStdin();

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, inFd_ = -1;
  std::string out_, err_, pending_;
  std::optional<int> status_;
  bool outClosed_ = false;
};

// A private PulseAudio server in its own runtime folder, with one null sink, "kestrova_null",
// as the default: its monitor hears whatever is played into it. Ended with the object.
class PulseAudioServer {
 public:
  PulseAudioServer();
  // Empty when the server runs, else why not (no pulseaudio installed, it did not come up).
  const std::string& problem() const { return problem_; }
  // The address clients take in PULSE_SERVER: "unix:<folder>/pulse/native".
  std::string address() const;

 private:
  TempDir dir_;
  std::optional<ChildProcess> process_;
  std::string problem_;
};

// Whole text of a file, or empty.
std::string readFile(const std::filesystem::path& path);

// A parameterised test's case prints as its `name`, so GoogleTest's listing (and the CTest names
// made from it) read "GetParam() = Name" rather than a dump of the case's bytes. A test file
// opts in with `using kestrova::testing::PrintTo;` in the namespace of its case records.
template <class Case>
requires requires(const Case& c) {
  std::string_view(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << std::string_view(c.name);
}

}  // namespace kestrova::testing
