// What the discovery and listener tests share: the messages the core logged at a level, datagram
// senders that play headsets (or forgers) announcing themselves on loopback, and a control port
// where every loopback address is silent but those where a headset listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tests/quor_server_core/capture_log.h"

namespace quor::testing {

// The messages logged at one level, in order.
inline std::vector<std::string> messages(const CaptureLog& log, common::LogLevel level) {
  std::vector<std::string> out;
  for (const auto& line : log.log_lines()) {
    if (line.level == level) out.push_back(line.message);
  }
  return out;
}

// Sends one datagram from `from` (any loopback address) to 127.0.0.1:`port`.
inline void send_datagram(std::span<const std::uint8_t> bytes, std::uint16_t port,
                          const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// Datagrams from a fixed set of loopback source addresses, one socket each.
class DatagramSources {
 public:
  explicit DatagramSources(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      fds_.push_back(fd);
    }
  }
  ~DatagramSources() {
    for (const int fd : fds_) ::close(fd);
  }
  DatagramSources(const DatagramSources&) = delete;
  DatagramSources& operator=(const DatagramSources&) = delete;

  void send(std::size_t source, std::span<const std::uint8_t> bytes, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fds_[source % fds_.size()], bytes.data(), bytes.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  std::vector<int> fds_;
};

// One TCP port (`port`, or when 0 the one the first bind picks) at which every loopback address
// is silent, as a forged address where no host is, except the addresses where a headset
// listens: a listener at the wildcard address, whose one-place accept queue is already full,
// shares the port with the headsets' own listeners (a connection goes to the listener bound to
// its very address first).
class SilentLoopback {
 public:
  explicit SilentLoopback(std::uint16_t port = 0) {
    silent_ = listen_at("0.0.0.0", port, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (silent_ < 0 || ::getsockname(silent_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    port_ = ntohs(a.sin_port);
    ::inet_pton(AF_INET, "127.255.255.254", &a.sin_addr);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ::connect(filler_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentLoopback() {
    for (const auto& [address, fd] : headsets_) ::close(fd);
    ::close(filler_);
    ::close(silent_);
  }
  SilentLoopback(const SilentLoopback&) = delete;
  SilentLoopback& operator=(const SilentLoopback&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // A headset's control port at `address`, which takes every connection.
  bool answer_at(const std::string& address) {
    const int fd = open_listener(address);
    if (fd >= 0) headsets_[address] = fd;
    return fd >= 0;
  }
  // The headset at `address` is switched off: the address is silent again.
  void stop_answering(const std::string& address) {
    if (const auto it = headsets_.find(address); it != headsets_.end()) {
      ::close(it->second);
      headsets_.erase(it);
    }
  }
  // A listener of the port at `address` for the caller to own (-1 when it could not listen):
  // the address answers while it is open.
  int open_listener(const std::string& address) const { return listen_at(address, port_, 64); }

 private:
  static int listen_at(const std::string& address, std::uint16_t port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Connections an earlier test's hosts hung up on wait out their time on the same port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, backlog) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int silent_ = -1;
  int filler_ = -1;
  std::map<std::string, int> headsets_;  // by address
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

}  // namespace quor::testing
