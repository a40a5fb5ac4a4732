// What the discovery and listener tests share: the messages the core logged at a level, and a
// datagram sender that plays a headset announcing itself on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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

}  // namespace quor::testing
