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

// Waits (each peek blocks up to the receive time-out) until the 4 prefix bytes are visible;
// gives the body length they announce.
Result<std::size_t> peek_prefix(RecvHalf& half, Clock::time_point deadline) {
  std::uint8_t prefix[4];
  for (;;) {
    auto n = half.peek(prefix);
    if (!n) return uniform(n.error());
    if (*n == 0) return closed_by_peer();
    if (*n >= sizeof prefix) break;
    if (Clock::now() >= deadline) return SocketError::try_again();
  }
  std::uint32_t body = get_u32_be(prefix);
  if (body > kMaxControlFrameBody) return frame_too_large(body);
  return std::size_t{body};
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
  auto body = peek_prefix(half, deadline);
  if (!body) return body.error();
  std::vector<std::uint8_t> frame(*body + 4);
  std::size_t received = 0;
  while (received < frame.size()) {
    auto n = half.recv(std::span(frame).subspan(received));
    if (!n) return n.error();
    if (*n == 0) return closed_by_peer();
    received += *n;
    // Part of the frame is already consumed, so a retry could only read from its middle.
    if (received < frame.size() && Clock::now() >= deadline) {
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

Result<ControlHalves> split_control_socket(ControlSocket socket,
                                           std::chrono::nanoseconds read_timeout) {
  if (auto s = set_recv_timeout(socket.halves.recv->fd(), read_timeout); !s) return s.error();
  return ControlHalves{ControlSender(std::move(socket.halves.send)),
                       ControlReceiver(std::move(socket.halves.recv))};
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
    auto body = peek_prefix(*r.half_, deadline);
    if (!body) return body.error();
    r.frame_size_ = *body + 4;
    if (r.buffer_.size() < r.frame_size_) r.buffer_.resize(r.frame_size_);
    r.have_prefix_ = true;
    r.received_ = 0;
  }
  for (;;) {
    auto n = r.half_->recv(std::span(r.buffer_).subspan(r.received_, r.frame_size_ - r.received_));
    if (!n) return uniform(n.error());
    if (*n == 0) return closed_by_peer();
    r.received_ += *n;
    if (r.received_ == r.frame_size_) {
      r.have_prefix_ = false;
      return std::span<const std::uint8_t>(r.buffer_).subspan(4, r.frame_size_ - 4);
    }
    if (Clock::now() >= deadline) return SocketError::try_again();
  }
}

}  // namespace quor::sockets
