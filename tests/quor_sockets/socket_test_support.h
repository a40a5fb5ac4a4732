/*
 * Test helpers for the sockets layer: loopback UDP endpoints built from plain system calls, a
 * stream socket wired to such an endpoint, builders for shard datagrams and patterned byte runs,
 * and a capture of the layer's log output. UdpStreamPeer binds the stream socket first, then
 * connects it to its PlainUdp peer, so a test can both inject datagrams and read what the socket
 * sends. LogCapture installs a process-wide sink for as long as it lives.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quor/sockets/sockets.h"

namespace quor::sockets::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A control frame as a peer writes it: the body's length, big-endian, then the body.
inline Bytes control_frame(const Bytes& body) {
  // For a 300-byte body the prefix is 00 00 01 2C, most significant byte first.
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Port the kernel gave a socket bound to port 0, converted from network to host order.
inline std::uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A plain UDP socket on 127.0.0.1 that sends to and reads from whoever the test says.
struct PlainUdp {
  // The constructor binds port 0 so the kernel picks a free port, and the 2 s receive timeout
  // keeps recv() from blocking a test forever when nothing arrives.
  Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  PlainUdp() {
    auto sa = loopback_address(0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::uint16_t port() const { return local_port(fd.get()); }
  void send_to(std::uint16_t port, const Bytes& bytes) const {
    auto sa = loopback_address(port);
    ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                       sizeof sa),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram, or an empty vector after 2 s.
  Bytes recv() const {
    // 70000 bytes exceed the largest IPv4 UDP payload of 65507, so no datagram is cut short.
    Bytes buffer(70000);
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    // A timeout makes recv return -1, which becomes an empty vector.
    buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buffer;
  }
};

// A stream socket on UDP (bound to a free port) whose peer is a plain socket.
struct UdpStreamPeer {
  // Declared before socket so it is built first: the constructor needs its port to connect the
  // stream socket.
  PlainUdp peer;
  std::uint16_t socket_port = 0;
  std::optional<StreamSocket> socket;

  explicit UdpStreamPeer(std::int32_t packet_size = 1400,
                         std::chrono::nanoseconds timeout = 300ms) {
    auto bound = udp_bind(0, std::nullopt, SocketBufferSize::default_size(),
                          SocketBufferSize::default_size());
    EXPECT_TRUE(bound.ok());
    // Kept so send() can address datagrams from the peer to the stream socket.
    socket_port = local_port(bound->get());
    auto halves = udp_connect(*bound, IpAddress::loopback(), peer.port(), timeout);
    EXPECT_TRUE(halves.ok());
    socket.emplace(std::move(*halves), packet_size);
  }
  void send(const Bytes& datagram) const { peer.send_to(socket_port, datagram); }
};

inline Bytes shard(std::uint16_t stream, std::uint32_t index, std::uint32_t count,
                   std::uint32_t shard_index, const Bytes& payload) {
  Bytes out(kShardHeaderSize);
  // The length passed counts header and payload together: an 18-byte header plus 100 payload bytes
  // gives 118.
  ShardHeader{static_cast<std::uint32_t>(kShardHeaderSize + payload.size()), stream, index, count,
              shard_index}
      .write(std::span(out).first<kShardHeaderSize>());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  // The i / 251 term shifts the 7-step sequence every 251 bytes, so bytes do not repeat every 256
  // positions; with seed 1, byte 1 is 8 and byte 251 is 223 (1 + 1757 + 1, mod 256).
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

inline Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  // Only the end is clamped to the size: slice(b, 1382, 2764) of a 2000-byte b gives its last 618
  // bytes; from must not pass b.size().
  return Bytes(b.begin() + from, b.begin() + std::min(to, b.size()));
}

// Collects the layer's log lines.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  explicit LogCapture(LogLevel level = LogLevel::Debug) {
    // The sink captures this, so the capture must stay where it is while installed; the mutex
    // guards lines against log calls from other threads.
    set_log_sink(
        [this](LogLevel, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex);
          lines.push_back(std::string(target) + ": " + std::string(message));
        },
        level);
  }
  // Detaches the sink so no later log call reaches a destroyed object.
  ~LogCapture() { set_log_sink(nullptr, LogLevel::Error); }
  int count(std::string_view needle) {
    std::lock_guard lock(mutex);
    int n = 0;
    // Each line counts at most once, however often the needle occurs in it.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

}  // namespace quor::sockets::testing
