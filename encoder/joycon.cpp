/*
 * Takes controller reports from UDP on the loopback address and copies them into the shared hands
 * record. applyJoyconDatagram checks the source, the length and the magic, then copies everything
 * after the 4-byte magic as one block starting at rightButtons and merges the buttons, all inside
 * one writer call. JoyconReceiver binds its socket in the constructor and starts a receiving
 * thread only if that worked. The destructor stops and joins that thread before it closes the
 * socket.
 */
#include "encoder/joycon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "encoder/log.h"

namespace kestrova::encoder {
namespace {

constexpr std::size_t kFirstField = offsetof(SharedHands, rightButtons);  // 196
// The copied payload, 48 bytes of a 52-byte packet, must end exactly where the 12 bytes of
// leftVelocity end, so a change to SharedHands that moves those fields fails to compile instead of
// letting the copy run into other fields.
static_assert(kFirstField + kJoyconPacketBytes - 4 == offsetof(SharedHands, leftVelocity) + 12);
constexpr std::size_t kReceiveBufferBytes = 2048;
// How often the blocked receive looks up to see whether the receiver is being stopped.
constexpr int kStopCheckMs = 200;

}  // namespace

bool applyJoyconDatagram(SharedHandsWriter& hands, std::uint32_t sourceAddress,
                         std::span<const std::uint8_t> datagram) {
  if (sourceAddress != INADDR_LOOPBACK || datagram.size() != kJoyconPacketBytes) return false;
  // The magic is read little-endian, byte by byte, so the check works on any host and at any
  // alignment of the buffer.
  const std::uint32_t magic =
      static_cast<std::uint32_t>(datagram[0]) | static_cast<std::uint32_t>(datagram[1]) << 8 |
      static_cast<std::uint32_t>(datagram[2]) << 16 | static_cast<std::uint32_t>(datagram[3]) << 24;
  if (magic != joyconMagic) return false;
  hands.write([&](SharedHands& record) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(&record) + kFirstField, datagram.data() + 4,
                kJoyconPacketBytes - 4);
    hands.mergeButtons(record, ButtonSource::joycon);
  });
  return true;
}

JoyconReceiver::JoyconReceiver(SharedHandsWriter& hands, std::uint16_t port) : hands_(hands) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only a sender on this machine may press buttons; nothing from the network reaches it.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    logLine(format("Joy-Con receiver off: cannot listen on 127.0.0.1:%u: %s",
                   static_cast<unsigned>(port), std::strerror(errno)));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "torvenc-joycon");
    std::uint8_t buffer[kReceiveBufferBytes];
    while (!stop.stop_requested()) {
      pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, kStopCheckMs) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      // The buffer is far larger than a packet, so a longer datagram arrives whole and fails the
      // length check rather than being cut to 52 bytes and accepted.
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0 || fromLength < sizeof from || from.sin_family != AF_INET) continue;
      applyJoyconDatagram(hands_, ntohl(from.sin_addr.s_addr),
                          std::span(buffer, static_cast<std::size_t>(n)));
    }
  });
}

JoyconReceiver::~JoyconReceiver() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrova::encoder
