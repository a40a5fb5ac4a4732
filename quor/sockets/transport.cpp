/*
 * Wraps POSIX sockets into the library's connection halves. TCP and UDP setup each produce a
 * SendHalf and RecvHalf pair, each owning its own descriptor, so either half can be closed on its
 * own. tcp_connect and tcp_accept both go through tcp_halves, which sets a receive time-out and
 * TCP_NODELAY before splitting; udp_bind must come before udp_connect, which connects the bound
 * socket and then splits it. TCP sends are non-blocking per call and wait with poll against a
 * deadline, while the descriptor stays blocking for receives. A process-wide log sink, guarded by
 * one mutex, reports buffer sizes.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quor/sockets/internal.h"
#include "quor/sockets/sockets.h"

namespace quor::sockets {

namespace {

// Never destroyed: the core's threads may log while a host ends the process with exit().
std::mutex log_mutex;
// Allocated with new and never deleted, so it outlives static destruction; set_log_sink replaces
// it as a whole.
LogSink& log_sink = *new LogSink;          // guarded by `log_mutex`
// Messages pass when their level is <= this value.
LogLevel log_max_level = LogLevel::Error;  // guarded by `log_mutex`

std::string errno_text(int e) {
  return std::strerror(e);
}

// Reads errno when called, so it must run before any other call that could overwrite errno.
SocketError last_error() {
  return classify_io_error(errno);
}

// Gives a plain failure with the text "what: strerror text", never TryAgain, unlike last_error.
SocketError failed_errno(std::string_view what) {
  return SocketError::failed(std::string(what) + ": " + errno_text(errno));
}

// An IPv4 address, or the IPv4 address inside an IPv4-mapped IPv6 one.
std::optional<std::array<std::uint8_t, 4>> as_v4(const IpAddress& a) {
  const auto& b = a.bytes();
  if (!a.is_v6()) return std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    return std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

// Returns the length to pass with `out` to bind or connect. A v4-mapped v6 address stays AF_INET6.
socklen_t to_sockaddr(const IpAddress& a, std::uint16_t port, sockaddr_storage& out) {
  // Zeroing covers sin6_flowinfo, sin6_scope_id and the v4 padding, which are not set below.
  std::memset(&out, 0, sizeof out);
  if (!a.is_v6()) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, a.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, a.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

// Goes through text and IpAddress::parse, so the result has the same byte layout as parsed input.
// The port is dropped.
std::optional<IpAddress> from_sockaddr(const sockaddr_storage& s) {
  char text[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, text, sizeof text);
  } else if (s.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr, text, sizeof text);
  } else {
    return std::nullopt;
  }
  return IpAddress::parse(text);
}

// Truncates to whole microseconds and splits them, e.g. 1500 ms becomes {1, 500000}.
timeval to_timeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

}  // namespace

Status set_recv_timeout(int fd, std::chrono::nanoseconds timeout) {
  // A zero SO_RCVTIMEO would mean "block for ever", which no caller wants.
  if (std::chrono::duration_cast<std::chrono::microseconds>(timeout).count() <= 0) {
    return SocketError::failed("receive time-out must not be zero");
  }
  timeval tv = to_timeval(timeout);
  // With SO_RCVTIMEO set, a blocking recv fails with EAGAIN after the time-out, and
  // classify_io_error turns that into TryAgain.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return failed_errno("setting the receive time-out");
  }
  return {};
}

namespace {

Result<Fd> duplicate(int fd) {
  // The copy gets the lowest free descriptor, with close-on-exec set, and shares the open file, so
  // socket options and O_NONBLOCK set through one apply to both.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return failed_errno("duplicating the socket");
  return Fd(dup);
}

// Whether the socket `fd` has room to send before `deadline`. A send that found none waits here,
// on what is left of its deadline, not in the kernel: the descriptor stays blocking for the
// receiving half, which shares its open file.
Result<bool> room_before(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.2 ms left becomes a 1 ms poll rather than a zero-time check that would
    // spin.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A poll that timed out (r == 0) loops back here and ends the wait on finding no time left.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (r > 0) return true;
    // EINTR retries with the remaining time recomputed.
    if (r < 0 && errno != EINTR) return last_error();
  }
}

// Once a send stops partway, the half is marked broken and every later send fails at once.
class TcpSendHalf final : public SendHalf {
 public:
  explicit TcpSendHalf(Fd fd) : fd_(std::move(fd)) {}
  Status send_before(std::span<const std::uint8_t> bytes,
                     std::chrono::steady_clock::time_point deadline) override {
    if (broken_) return SocketError::failed("An earlier message on this connection was cut off");
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n =
          ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return broken(SocketError::failed("failed to write whole buffer"));
      if (errno == EINTR) continue;
      // Only EAGAIN or EWOULDBLOCK, meaning a full send buffer, leads to a wait; any other errno
      // ends the connection.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return broken(failed_errno("send"));
      auto room = room_before(fd_.get(), deadline);
      if (!room) return broken(room.error());
      // The message reports progress, e.g. "The peer took 4096 of 10000 bytes before the send
      // deadline".
      if (!*room) {
        return broken(SocketError::failed("The peer took " + std::to_string(done) + " of " +
                                          std::to_string(bytes.size()) +
                                          " bytes before the send deadline"));
      }
    }
    return {};
  }
  int fd() const override { return fd_.get(); }

 private:
  // Sets the flag and passes the error through, so each failure path is a single return.
  SocketError broken(SocketError error) {
    broken_ = true;
    return error;
  }
  Fd fd_;
  bool broken_ = false;  // callers serialise their sends
};

// The descriptor is blocking, so each call waits up to the SO_RCVTIMEO set in tcp_halves and then
// fails with TryAgain.
class TcpRecvHalf final : public RecvHalf {
 public:
  explicit TcpRecvHalf(Fd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> recv(std::span<std::uint8_t> buffer) override { return receive(buffer, 0); }
  Result<std::size_t> peek(std::span<std::uint8_t> buffer) override {
    return receive(buffer, MSG_PEEK);
  }
  // Scatters one read over both buffers, filling `first` before `then`. The count is the total, so
  // a result below first.size() leaves `then` untouched.
  Result<std::size_t> recv_two(std::span<std::uint8_t> first,
                               std::span<std::uint8_t> then) override {
    iovec parts[2] = {{first.data(), first.size()}, {then.data(), then.size()}};
    for (;;) {
      ssize_t n = ::readv(fd_.get(), parts, 2);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }
  bool is_datagram() const override { return false; }
  int fd() const override { return fd_.get(); }

 private:
  Result<std::size_t> receive(std::span<std::uint8_t> buffer, int flags) {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), flags);
      // A result of 0 is returned as is and means the peer closed its side. With MSG_PEEK the
      // bytes stay queued.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }
  Fd fd_;
};

// A datagram goes out in one call or not at all, so there is no partial-write tracking. The
// deadline is ignored, and a full buffer blocks.
class UdpSendHalf final : public SendHalf {
 public:
  explicit UdpSendHalf(Fd fd) : fd_(std::move(fd)) {}
  Status send_before(std::span<const std::uint8_t> bytes,
                     std::chrono::steady_clock::time_point) override {
    for (;;) {
      if (::send(fd_.get(), bytes.data(), bytes.size(), 0) >= 0) return {};
      if (errno != EINTR) return failed_errno("send");
    }
  }
  int fd() const override { return fd_.get(); }

 private:
  Fd fd_;
};

class UdpRecvHalf final : public RecvHalf {
 public:
  UdpRecvHalf(Fd fd, IpAddress peer, std::uint16_t port)
      : fd_(std::move(fd)), peer_(peer), port_(port) {}
  Result<std::size_t> recv(std::span<std::uint8_t> buffer) override { return receive(buffer, 0); }
  Result<std::size_t> peek(std::span<std::uint8_t> buffer) override {
    // MSG_TRUNC makes the result the full datagram length even when the buffer is smaller.
    return receive(buffer, MSG_PEEK | MSG_TRUNC);
  }
  // Each datagram is read whole into `first`; the second span is not used.
  Result<std::size_t> recv_two(std::span<std::uint8_t> first, std::span<std::uint8_t>) override {
    return receive(first, 0);
  }
  bool is_datagram() const override { return true; }
  int fd() const override { return fd_.get(); }

 private:
  // The kernel filters senders once the socket is connected, but datagrams that were queued
  // between bind and connect are still there: those are read and thrown away here.
  Result<std::size_t> receive(std::span<std::uint8_t> buffer, int flags) {
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), flags,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // A matching sender returns here. With MSG_PEEK the datagram stays queued.
      if (from_peer(from)) return static_cast<std::size_t>(n);
      // A peeked datagram from another sender would be peeked again on every pass, so a one-byte
      // non-blocking read consumes it, dropping the rest of that datagram.
      if (flags & MSG_PEEK) {
        std::uint8_t sink;
        (void)::recv(fd_.get(), &sink, sizeof sink, MSG_DONTWAIT);
      }
    }
  }
  bool from_peer(const sockaddr_storage& from) const {
    auto addr = from_sockaddr(from);
    // Any non-v4 family is read as v6 here; a non-IP family already fails because `addr` is empty.
    std::uint16_t port = from.ss_family == AF_INET
                             ? ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port)
                             : ntohs(reinterpret_cast<const sockaddr_in6&>(from).sin6_port);
    // operator== treats v4 and ::ffff:-mapped v4 as equal, so either form of the sender matches
    // `peer_`.
    return addr && *addr == peer_ && port == port_;
  }
  Fd fd_;
  IpAddress peer_;
  std::uint16_t port_;
};

}  // namespace

// The time-out and TCP_NODELAY are set on the socket before the duplicate is made, so both halves
// share them. On any failure, `connected` is closed when it goes out of scope.
Result<Halves> tcp_halves(Fd connected, std::chrono::nanoseconds recv_timeout) {
  if (auto s = set_recv_timeout(connected.get(), recv_timeout); !s) return s.error();
  int on = 1;
  if (::setsockopt(connected.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return failed_errno("setting TCP_NODELAY");
  }
  auto dup = duplicate(connected.get());
  if (!dup) return dup.error();
  return Halves{std::make_unique<TcpSendHalf>(std::move(*dup)),
                std::make_unique<TcpRecvHalf>(std::move(connected))};
}

// Empty when getpeername fails, e.g. on an unconnected socket, or when the family is not IP.
std::optional<IpAddress> peer_address(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return from_sockaddr(sa);
}

namespace {

// Whether `events` came on `fd` within `timeout`.
Result<bool> wait_for(int fd, short events, std::chrono::nanoseconds timeout) {
  pollfd p{fd, events, 0};
  // Clamped to [0, INT32_MAX] ms, so a negative time-out becomes a single non-blocking check,
  // never poll's wait for ever. After EINTR the full time-out starts again.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT32_MAX)));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return last_error();
  return r > 0;
}

// Connects non-blocking so the wait is bounded by `timeout`, then hands back a blocking socket.
Result<Fd> connect_one(const IpAddress& address, std::uint16_t port,
                       std::chrono::nanoseconds timeout) {
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(address, port, sa);
  Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return last_error();
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    // EINPROGRESS is the normal answer for a non-blocking connect; writability then signals the
    // outcome.
    if (errno != EINPROGRESS) return last_error();
    auto ready = wait_for(fd.get(), POLLOUT, timeout);
    if (!ready) return ready.error();
    // Reported as ETIMEDOUT, which classifies as TryAgain.
    if (!*ready) return classify_io_error(ETIMEDOUT);
    int err = 0;
    socklen_t errlen = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errlen);
    // Once the socket is writable, SO_ERROR holds the connect's real result, e.g. ECONNREFUSED.
    if (err != 0) return classify_io_error(err);
  }
  // The TCP receive half relies on a blocking descriptor with SO_RCVTIMEO.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// `ok` tells whether getsockopt succeeded. On failure the returned 0 is not a size.
int read_size(int fd, int option, bool& ok) {
  int value = 0;
  socklen_t len = sizeof value;
  ok = ::getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0;
  return value;
}

void apply_buffer_size(int fd, int option, SocketBufferSize size, std::string_view name) {
  // Default leaves the kernel's size untouched and logs nothing.
  if (size.kind == SocketBufferSize::Kind::Default) return;
  // All 32 bits set, passed as a signed int: the kernel clamps it to its own limit.
  int value = size.kind == SocketBufferSize::Kind::Maximum ? -1 : static_cast<int>(size.bytes);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    // A failure is only logged, and the socket keeps its current size.
    log(LogLevel::Info, "quor_sockets",
        "Error setting socket " + std::string(name) + " buffer: " + errno_text(errno));
    return;
  }
  // The size read back can differ from the one asked for, because the kernel may clamp it or, on
  // Linux, double it.
  if (log_enabled(LogLevel::Info)) {
    bool ok;
    int now = read_size(fd, option, ok);
    log(LogLevel::Info, "quor_sockets",
        "Set socket " + std::string(name) + " buffer succeeded: " + std::to_string(now));
  }
}

}  // namespace

// ETIMEDOUT, EAGAIN and EWOULDBLOCK map to TryAgain; every other value is a plain failure carrying
// the strerror text.
SocketError classify_io_error(int errno_value) {
  if (errno_value == ETIMEDOUT || errno_value == EAGAIN || errno_value == EWOULDBLOCK) {
    return {SocketError::Kind::TryAgain, errno_text(errno_value)};
  }
  return SocketError::failed(errno_text(errno_value));
}

// The sink and level are replaced together under the lock, so log sees either the old pair or the
// new one.
void set_log_sink(LogSink sink, LogLevel max_level) {
  std::lock_guard lock(log_mutex);
  log_sink = std::move(sink);
  log_max_level = max_level;
}

bool log_enabled(LogLevel level) {
  std::lock_guard lock(log_mutex);
  return log_sink && level <= log_max_level;
}

// The sink is copied under the lock and called after the lock is released, so a sink may call log
// or set_log_sink without deadlock.
void log(LogLevel level, std::string_view target, std::string_view message) {
  LogSink sink;
  {
    std::lock_guard lock(log_mutex);
    if (!log_sink || level > log_max_level) return;
    sink = log_sink;
  }
  sink(level, target, message);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes_.data()) == 1) return a;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) == 1) {
    a.v6_ = true;
    return a;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint32_t host_order) {
  IpAddress a;
  std::uint32_t net = htonl(host_order);
  std::memcpy(a.bytes_.data(), &net, 4);
  return a;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), text, sizeof text);
  return text;
}

bool operator==(const IpAddress& a, const IpAddress& b) {
  auto a4 = as_v4(a), b4 = as_v4(b);
  if (a4 || b4) return a4 == b4;
  return a.bytes_ == b.bytes_;
}

// Returns the 6-bit code point, not the TOS byte; udp_bind shifts it left by 2.
std::uint8_t dscp_value(const DscpTos& dscp) {
  switch (dscp.kind) {
    case DscpTos::Kind::BestEffort:
      return 0;
    case DscpTos::Kind::ClassSelector:
      // Class n gives n*8, e.g. class 5 gives 40; the mask wraps classes above 7.
      return static_cast<std::uint8_t>((dscp.klass * 8) & 0x3F);
    case DscpTos::Kind::AssuredForwarding: {
      int p = dscp.drop_probability == DropProbability::Low      ? 1
              : dscp.drop_probability == DropProbability::Medium ? 2
                                                                 : 3;
      // Class c with drop precedence p gives 8c+2p, e.g. class 4 with Medium gives 34.
      return static_cast<std::uint8_t>((dscp.klass * 8 + 2 * p) & 0x3F);
    }
    case DscpTos::Kind::ExpeditedForwarding:
      return 46;
  }
  return 0;
}

// Closes the descriptor held so far before taking the other's; the source is left at -1, so its
// destructor closes nothing. Self-move does nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads the port back from the kernel, so a listener bound to port 0 reports the port actually
// assigned.
std::uint16_t TcpListener::port() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return sa.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
}

// The listening socket is blocking; tcp_accept bounds its wait with poll instead.
Result<TcpListener> tcp_listen(const IpAddress& address, std::uint16_t port) {
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(address, port, sa);
  Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed_errno("socket");
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return failed_errno("bind");
  if (::listen(fd.get(), 16) != 0) return failed_errno("listen");
  return TcpListener(std::move(fd));
}

Result<Halves> tcp_connect(std::span<const IpAddress> addresses, std::uint16_t port,
                           std::chrono::nanoseconds timeout, SocketBufferSize send_size,
                           SocketBufferSize recv_size) {
  if (addresses.empty()) return SocketError::failed("no address to connect to");
  // The time-out is split evenly, e.g. 3 s over 3 addresses gives 1 s each, while the full value
  // becomes the receive time-out.
  auto per_address = timeout / static_cast<std::int64_t>(addresses.size());
  std::optional<SocketError> last;
  for (const auto& address : addresses) {
    auto fd = connect_one(address, port, per_address);
    if (!fd) {
      // Only the last failure is kept. It is returned if every address fails.
      last = fd.error();
      continue;
    }
    (void)set_socket_buffers(fd->get(), send_size, recv_size);
    auto halves = tcp_halves(std::move(*fd), timeout);
    // A setup error becomes a plain failure, even one of kind TryAgain.
    if (!halves) return SocketError::failed(halves.error().message);
    return std::move(*halves);
  }
  return *last;
}

Result<Halves> tcp_accept(const TcpListener& listener, std::span<const IpAddress> expected,
                          std::chrono::nanoseconds timeout) {
  // Nothing pending within the time-out yields TryAgain, so callers can loop.
  auto ready = wait_for(listener.fd(), POLLIN, timeout);
  if (!ready) return ready.error();
  if (!*ready) return SocketError::try_again();

  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  Fd fd(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC));
  if (!fd.valid()) return last_error();
  auto found = from_sockaddr(sa);
  // Only the address is checked, not the port. Mapped v4 forms match through operator==.
  bool known = found && std::find(expected.begin(), expected.end(), *found) != expected.end();
  if (!known) {
    std::string wanted;
    for (const auto& e : expected) wanted += (wanted.empty() ? "" : ", ") + e.to_string();
    return SocketError::failed("Connected to wrong client: Expected: " + wanted + ", Found " +
                               (found ? found->to_string() : std::string("unknown")));
  }
  auto halves = tcp_halves(std::move(fd), timeout);
  if (!halves) return SocketError::failed(halves.error().message);
  return std::move(*halves);
}

Result<Fd> udp_bind(std::uint16_t port, std::optional<DscpTos> dscp, SocketBufferSize send_size,
                    SocketBufferSize recv_size) {
  // Always IPv4, bound on every local interface at `port`.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed_errno("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return failed_errno("bind");
  }
  (void)set_socket_buffers(fd.get(), send_size, recv_size);
  if (dscp) {
    // DSCP fills the upper six bits of the TOS byte, so 46 becomes 184.
    int tos = dscp_value(*dscp) << 2;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }
  return fd;
}

// Connecting sets the kernel's sender filter and the default destination for send. Each half gets
// its own duplicate, and `bound` keeps its own descriptor.
Result<Halves> udp_connect(const Fd& bound, const IpAddress& peer, std::uint16_t port,
                           std::chrono::nanoseconds timeout) {
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(peer, port, sa);
  if (::connect(bound.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return failed_errno("connect");
  }
  // Set on the shared socket after connect, so both duplicates carry it.
  if (auto s = set_recv_timeout(bound.get(), timeout); !s) return s.error();
  auto send_fd = duplicate(bound.get());
  if (!send_fd) return send_fd.error();
  auto recv_fd = duplicate(bound.get());
  if (!recv_fd) return recv_fd.error();
  return Halves{std::make_unique<UdpSendHalf>(std::move(*send_fd)),
                std::make_unique<UdpRecvHalf>(std::move(*recv_fd), peer, port)};
}

// Holds its own duplicate, which keeps the socket open after the halves close theirs.
Result<TcpAbort> TcpAbort::of(int fd) {
  auto dup = duplicate(fd);
  if (!dup) return dup.error();
  return TcpAbort(std::move(*dup));
}

// A zero linger time makes that close send a reset and discard unsent data; shutdown wakes threads
// blocked on the other descriptors.
void TcpAbort::abort() const {
  // The reset comes at the last close of the connection, whichever descriptor that is.
  const linger reset{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd_.get(), SHUT_RDWR);
}

// The starting sizes are read and logged only when Info is enabled, and a failed read returns
// before anything is applied. Otherwise the result is success, since apply failures are only
// logged.
Status set_socket_buffers(int fd, SocketBufferSize send_size, SocketBufferSize recv_size) {
  if (log_enabled(LogLevel::Info)) {
    bool send_ok, recv_ok;
    int send_now = read_size(fd, SO_SNDBUF, send_ok);
    if (!send_ok) return failed_errno("reading the send buffer size");
    int recv_now = read_size(fd, SO_RCVBUF, recv_ok);
    if (!recv_ok) return failed_errno("reading the receive buffer size");
    log(LogLevel::Info, "quor_sockets",
        "Initial socket buffer size: send: " + std::to_string(send_now) +
            "B, recv: " + std::to_string(recv_now) + "B");
  }
  apply_buffer_size(fd, SO_SNDBUF, send_size, "send");
  apply_buffer_size(fd, SO_RCVBUF, recv_size, "recv");
  return {};
}

}  // namespace quor::sockets
