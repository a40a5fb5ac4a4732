#include "encoder/udp_service.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "encoder/log.h"

namespace kestrova::encoder {
namespace {

// Larger than any datagram the headset app sends; longer ones arrive cut and are judged by
// their first bytes like the rest.
constexpr std::size_t kReceiveBuffer = 65536;

class SocketUdpService final : public UdpService {
 public:
  SocketUdpService(int fd, std::uint16_t port, DatagramHandler onDatagram,
                   ReceiveErrorHandler onError)
      : fd_(fd),
        port_(port),
        onDatagram_(std::move(onDatagram)),
        onError_(std::move(onError)),
        receiver_([this](std::stop_token stop) { receive(stop); }) {}

  ~SocketUdpService() override {
    receiver_.request_stop();
    receiver_.join();
    ::close(fd_);
  }

  int send(const Endpoint& to, std::span<const std::uint8_t> datagram) override {
    const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to.address), to.length);
    if (sent < 0) return errno;
    return static_cast<std::size_t>(sent) == datagram.size() ? 0 : EMSGSIZE;
  }

  std::size_t sendBatch(const Endpoint& to, std::span<const DatagramParts> datagrams,
                        int& error) override {
    error = 0;
    std::size_t done = 0;
    while (done < datagrams.size()) {
      const std::size_t count = std::min(datagrams.size() - done, kMaxBatch);
      iovec iov[kMaxBatch][2];
      mmsghdr messages[kMaxBatch];
      for (std::size_t i = 0; i < count; ++i) {
        const DatagramParts& d = datagrams[done + i];
        iov[i][0] = {const_cast<std::uint8_t*>(d.head.data()), d.head.size()};
        iov[i][1] = {const_cast<std::uint8_t*>(d.body.data()), d.body.size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.address);
        messages[i].msg_hdr.msg_namelen = to.length;
        messages[i].msg_hdr.msg_iov = iov[i];
        messages[i].msg_hdr.msg_iovlen = 2;
      }
      // Without waiting: a full socket buffer must not hold each message of the batch for the
      // whole send time-out.
      const int sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(count), MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          error = errno;
          return done;
        }
        // Wait for room once, as a single send would (up to the socket's send time-out), then
        // let the caller look at its deadline before the rest.
        const ssize_t one = ::sendmsg(fd_, &messages[0].msg_hdr, 0);
        const DatagramParts& d = datagrams[done];
        if (one < 0) {
          error = errno;
        } else if (static_cast<std::size_t>(one) != d.head.size() + d.body.size()) {
          error = EMSGSIZE;
        } else {
          ++done;
        }
        return done;
      }
      for (int i = 0; i < sent; ++i) {
        const DatagramParts& d = datagrams[done];
        if (messages[i].msg_len != d.head.size() + d.body.size()) {
          error = EMSGSIZE;
          return done;
        }
        ++done;
      }
      // Fewer than asked without an error: the rest is tried again and reports its own error.
    }
    return done;
  }

  std::uint16_t port() const override { return port_; }

 private:
  // Messages per system call: enough that the call's own cost is spread thin, few enough to
  // build on the stack.
  static constexpr std::size_t kMaxBatch = 64;

  void receive(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "torvenc-udp");
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    while (!stop.stop_requested()) {
      pollfd pfd{fd_, POLLIN, 0};
      // Wakes now and then to notice a stop request.
      const int ready = ::poll(&pfd, 1, 100);
      if (ready <= 0) continue;
      Endpoint from;
      from.length = sizeof from.address;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from.address), &from.length);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && onError_) {
          onError_(std::strerror(errno));
        }
        continue;
      }
      if (onDatagram_) onDatagram_(from, std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
  }

  int fd_;
  std::uint16_t port_;
  DatagramHandler onDatagram_;
  ReceiveErrorHandler onError_;
  std::jthread receiver_;
};

}  // namespace

std::size_t UdpService::sendBatch(const Endpoint& to, std::span<const DatagramParts> datagrams,
                                  int& error) {
  error = 0;
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    joined.assign(datagrams[i].head.begin(), datagrams[i].head.end());
    joined.insert(joined.end(), datagrams[i].body.begin(), datagrams[i].body.end());
    error = send(to, joined);
    if (error != 0) return i;
  }
  return datagrams.size();
}

bool Endpoint::operator==(const Endpoint& other) const {
  return length == other.length && std::memcmp(&address, &other.address, length) == 0;
}

std::string Endpoint::text() const {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return format("%s:%u", host, static_cast<unsigned>(port));
}

std::size_t EndpointHash::operator()(const Endpoint& e) const {
  std::size_t hash = 1469598103934665603ull;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&e.address);
  for (socklen_t i = 0; i < e.length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

std::unique_ptr<UdpService> openUdpService(std::uint16_t port, DatagramHandler onDatagram,
                                           ReceiveErrorHandler onError, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  // A full socket buffer must not hold a frame's sender past its deadline for long.
  timeval sendTimeout{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketUdpService>(fd, port, std::move(onDatagram), std::move(onError));
}

}  // namespace kestrova::encoder
