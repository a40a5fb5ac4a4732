#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "quor/sockets/internal.h"
#include "quor/sockets/sockets.h"

namespace quor::sockets {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t get_u32_be(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put_u32_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void put_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Time-outs of the receive itself read the same as the deadline passing.
SocketError uniform(const SocketError& e) {
  return e.is_try_again() ? SocketError::try_again() : e;
}

SocketError closed_by_peer() {
  return SocketError::failed("Connection closed by peer");
}

SocketError frame_too_large(std::uint64_t body) {
  return SocketError::failed("Control frame body of " + std::to_string(body) +
                             " bytes is over the limit of " + std::to_string(kMaxControlFrameBody));
}

// What a receiver says of a frame announced longer than it takes. The text is the same whatever
// was announced, so that the lines of a peer that announces ever other lengths are counted as
// repeats.
constexpr std::string_view kFrameOverLimit = "Control frame over the limit of ";

SocketError frame_over_limit(std::size_t max_body) {
  return SocketError::failed(std::string(kFrameOverLimit) + std::to_string(max_body) + " bytes");
}

Result<std::size_t> frame_size_from(const std::uint8_t* prefix, std::size_t max_body) {
  std::uint32_t body = get_u32_be(prefix);
  if (body > max_body) return frame_over_limit(max_body);
  return std::size_t{body} + 4;
}

// Room a frame's first read gets beyond its prefix: every control packet but a rare long log
// line fits, so one read usually takes the whole frame. A receiver holding more than this gives
// the rest back before its next frame.
constexpr std::size_t kFirstFrameRoom = 4 * 1024;

// Where the next bytes of a frame of `frame_size` bytes go, `received` of them being in. The
// length is what the peer announced, not what it sent: the buffer grows with the bytes that
// arrived (at most twice them), so an announced frame that never comes costs nothing.
std::span<std::uint8_t> room_for_frame(std::vector<std::uint8_t>& buffer, std::size_t received,
                                       std::size_t frame_size) {
  if (buffer.size() <= received) {
    buffer.resize(std::min(frame_size, std::max(2 * received, kFirstFrameRoom)));
  }
  return std::span(buffer).subspan(received, std::min(buffer.size(), frame_size) - received);
}

// Whether something can be read from `half` (bytes, the peer's close or an error) before
// `deadline`. The caller's limit decides the wait, not the socket's receive time-out: a
// shorter one would end a long wait early, a longer one would overrun a short limit. A half
// without a descriptor is read at once, its own receive deciding how long it waits.
Result<bool> readable_before(const RecvHalf& half, Clock::time_point deadline) {
  if (half.fd() < 0) return true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{half.fd(), POLLIN, 0};
    const int r =
        ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX)));
    if (r >= 0) return r > 0;
    if (errno != EINTR) return classify_io_error(errno);
  }
}

Result<ControlConnection> keep_connection(Result<Halves> halves) {
  if (!halves) return halves.error();
  auto peer = peer_address(halves->recv->fd());
  if (!peer) return SocketError::failed("The peer address of the control connection is unknown");
  return ControlConnection{ControlSocket{std::move(*halves)}, *peer};
}

}  // namespace

Result<ControlConnection> control_connect(std::chrono::nanoseconds timeout,
                                          std::span<const IpAddress> addresses) {
  return keep_connection(tcp_connect(addresses, kControlPort, timeout,
                                     SocketBufferSize::default_size(),
                                     SocketBufferSize::default_size()));
}

Result<ControlConnection> control_connect(std::chrono::nanoseconds timeout,
                                          const TcpListener& listener,
                                          std::span<const IpAddress> known_clients) {
  return keep_connection(tcp_accept(listener, known_clients, timeout));
}

Result<std::vector<std::uint8_t>> control_recv_handshake(ControlSocket& socket,
                                                         std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  RecvHalf& half = *socket.halves.recv;
  std::vector<std::uint8_t> frame(4);
  std::size_t frame_size = 4;
  std::size_t received = 0;
  while (received < frame_size) {
    auto n = half.recv(room_for_frame(frame, received, frame_size));
    if (!n) {
      if (received == 0 && n.error().is_try_again() && Clock::now() < deadline) continue;
      // Once part of the frame is consumed, a retry could only read from its middle.
      if (received > 0 || !n.error().is_try_again()) {
        return SocketError::failed("The connection result did not arrive whole: " +
                                   n.error().message);
      }
      return SocketError::try_again();
    }
    if (*n == 0) return closed_by_peer();
    received += *n;
    if (received == 4) {
      auto size = frame_size_from(frame.data(), kMaxClientControlFrameBody);
      if (!size) return size.error();
      frame_size = *size;
    }
    if (received < frame_size && Clock::now() >= deadline) {
      return SocketError::failed("Timed out in the middle of the connection result");
    }
  }
  frame.erase(frame.begin(), frame.begin() + 4);
  return frame;
}

Status control_send_stream_config(ControlSocket& socket, std::string_view session_json,
                                  std::string_view negotiated_json) {
  const std::uint64_t body = 16 + std::uint64_t{session_json.size()} + negotiated_json.size();
  if (body > kMaxControlFrameBody) return frame_too_large(body);
  std::vector<std::uint8_t> frame(4 + body);
  std::uint8_t* p = frame.data();
  put_u32_be(p, static_cast<std::uint32_t>(body));
  p += 4;
  for (std::string_view text : {session_json, negotiated_json}) {
    put_u64_le(p, text.size());
    std::memcpy(p + 8, text.data(), text.size());
    p += 8 + text.size();
  }
  return socket.halves.send->send(frame);
}

bool is_frame_over_limit(const SocketError& error) {
  return !error.is_try_again() && error.message.starts_with(kFrameOverLimit);
}

Result<ControlHalves> split_control_socket(ControlSocket socket,
                                           std::chrono::nanoseconds read_timeout,
                                           std::size_t max_frame_body) {
  if (auto s = set_recv_timeout(socket.halves.recv->fd(), read_timeout); !s) return s.error();
  return ControlHalves{ControlSender(std::move(socket.halves.send)),
                       ControlReceiver(std::move(socket.halves.recv), max_frame_body)};
}

Status control_send_with(ControlSender& sender, std::size_t body_size,
                         const std::function<Status(std::span<std::uint8_t>)>& encode) {
  if (body_size > kMaxControlFrameBody) return frame_too_large(body_size);
  if (sender.buffer_.size() < body_size + 4) sender.buffer_.resize(body_size + 4);
  put_u32_be(sender.buffer_.data(), static_cast<std::uint32_t>(body_size));
  if (auto encoded = encode(std::span(sender.buffer_).subspan(4, body_size)); !encoded) {
    return encoded;
  }
  return sender.half_->send(std::span(sender.buffer_).first(body_size + 4));
}

Status control_send(ControlSender& sender, std::span<const std::uint8_t> body) {
  return control_send_with(sender, body.size(), [&](std::span<std::uint8_t> out) -> Status {
    std::memcpy(out.data(), body.data(), body.size());
    return {};
  });
}

Result<std::span<const std::uint8_t>> control_recv(ControlReceiver& r,
                                                   std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!r.have_prefix_) {
    // The frame handed out last has been decoded by now: the room an unusually large one took
    // goes back before the next frame begins.
    if (r.received_ == 0 && r.buffer_.capacity() > kFirstFrameRoom) {
      std::vector<std::uint8_t>().swap(r.buffer_);
    }
    // The prefix is read like the rest of the frame (a peek would return at once and spin
    // while only part of it is there); it stays as the frame's first 4 bytes.
    r.frame_size_ = 4;
    if (r.buffer_.size() < 4) r.buffer_.resize(4);
  }
  for (;;) {
    auto ready = readable_before(*r.half_, deadline);
    if (!ready) return ready.error();
    if (!*ready) return SocketError::try_again();
    auto n = r.half_->recv(room_for_frame(r.buffer_, r.received_, r.frame_size_));
    if (!n) {
      if (n.error().is_try_again() && Clock::now() < deadline) continue;
      return uniform(n.error());
    }
    if (*n == 0) return closed_by_peer();
    r.received_ += *n;
    if (!r.have_prefix_ && r.received_ == 4) {
      auto size = frame_size_from(r.buffer_.data(), r.max_frame_body_);
      if (!size) return size.error();
      r.frame_size_ = *size;
      r.have_prefix_ = true;
    }
    if (r.have_prefix_ && r.received_ == r.frame_size_) {
      r.have_prefix_ = false;
      r.received_ = 0;
      return std::span<const std::uint8_t>(r.buffer_).subspan(4, r.frame_size_ - 4);
    }
  }
}

}  // namespace quor::sockets
