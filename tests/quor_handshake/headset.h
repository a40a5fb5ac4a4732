// A headset played by the test on loopback: it takes the core's control connection on its own
// port, answers the handshake, and takes the stream connection the core opens back to it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quor/common/packets.h"
#include "quor/common/version.h"
#include "quor/server_core/discovery.h"
#include "quor/sockets/sockets.h"
#include "tests/quor_server_core/listen_support.h"

namespace quor::testing {

using namespace std::chrono_literals;

inline sockets::TcpListener listen_on_loopback(const std::string& address = "127.0.0.1",
                                               std::uint16_t port = 0) {
  auto listening = sockets::tcp_listen(*sockets::IpAddress::parse(address), port);
  if (!listening) throw std::runtime_error(listening.error().message);
  return std::move(*listening);
}

inline common::ConnectionAccepted accepted_with_rates(std::vector<float> rates) {
  common::ConnectionAccepted a;
  a.client_protocol_id = common::protocol_id();
  a.display_name = "Test headset";
  a.server_ip = common::IpAddress::v4(127, 0, 0, 1);
  a.streaming_capabilities = common::VideoStreamingCapabilitiesLegacy{1832, 1920, rates, 48000};
  return a;
}

class Headset {
 public:
  Headset() = default;
  // Another host of the local network, at a loopback address of its own (127.0.0.2 and up) on
  // the ports of another headset: real headsets all answer the product's fixed ports.
  Headset(const std::string& address, const Headset& same_ports)
      : Headset(address, same_ports.control.port(), same_ports.stream.port()) {}
  Headset(const std::string& address, std::uint16_t control_port, std::uint16_t stream_port)
      : control(listen_on_loopback(address, control_port)),
        stream(listen_on_loopback(address, stream_port)),
        address_(address) {}

  // A headset at `address` whose ports are listeners already there (one that shares its port
  // with others, say).
  Headset(const std::string& address, sockets::TcpListener control_port,
          sockets::TcpListener stream_port)
      : control(std::move(control_port)), stream(std::move(stream_port)), address_(address) {}

  sockets::TcpListener control = listen_on_loopback();
  sockets::TcpListener stream = listen_on_loopback();

  void announce(std::uint16_t discovery_port, const std::string& hostname) const {
    auto p = server_core::encode_discovery_packet(common::protocol_id(), hostname);
    send_datagram(p, discovery_port, address_.c_str());
  }

  // The core's control connection, when one came within `timeout`.
  bool accept_control(std::chrono::milliseconds timeout) {
    const std::array expected{sockets::IpAddress::loopback()};
    auto accepted = sockets::tcp_accept(control, expected, timeout);
    if (!accepted) return false;
    auto split = sockets::split_control_socket(sockets::ControlSocket{std::move(*accepted)}, 50ms,
                                               sockets::kMaxControlFrameBody);
    if (!split) return false;
    link_.emplace(std::move(*split));
    return true;
  }

  bool send_result(const common::ClientConnectionResult& result) {
    return send_bytes(common::encode(result));
  }
  bool send_packet(const common::ClientControlPacket& packet) {
    return send_bytes(common::encode(packet));
  }
  bool send_bytes(const std::vector<std::uint8_t>& body) {
    return sockets::control_send(link_->sender, body).ok();
  }

  // The next frame's body; nothing on a time-out or a closed connection.
  std::optional<std::vector<std::uint8_t>> next_frame(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto frame = sockets::control_recv(link_->receiver, 50ms);
      if (frame) return std::vector<std::uint8_t>(frame->begin(), frame->end());
      if (!frame.error().is_try_again()) return std::nullopt;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    }
  }
  std::optional<common::ServerControlMessage> next_message(
      std::chrono::milliseconds timeout = 10s) {
    auto frame = next_frame(timeout);
    if (!frame) return std::nullopt;
    return common::decode<common::ServerControlMessage>(*frame);
  }

  // The stream connection the core opens to the headset's stream port.
  bool accept_stream(std::int32_t packet_size, std::chrono::milliseconds timeout = 10s) {
    const std::array expected{sockets::IpAddress::loopback()};
    auto accepted = sockets::tcp_accept(stream, expected, timeout);
    if (!accepted) return false;
    stream_socket.emplace(std::move(*accepted), packet_size);
    return true;
  }

  // The headset's side of the handshake, from its connection result to the open stream
  // connection, whose reads then wait at most `stream_read_timeout`; a restart notice is taken
  // in passing.
  bool handshake(const common::ConnectionAccepted& accepted, std::int32_t packet_size,
                 std::chrono::milliseconds stream_read_timeout) {
    if (!send_result(accepted) || !next_frame()) return false;
    for (;;) {
      auto message = next_message();
      if (!message) return false;
      if (std::holds_alternative<common::StartStream>(*message)) break;
      if (!std::holds_alternative<common::Restarting>(*message)) return false;
    }
    if (!send_packet(common::Signal3{})) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!accept_stream(packet_size, stream_read_timeout)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

  // Sends a sign of life every 300 ms from now on, as a streaming headset does; or, in its place,
  // `packet` every `interval`.
  void start_heartbeat(common::ClientControlPacket packet = common::Signal2{},
                       std::chrono::milliseconds interval = 300ms) {
    heartbeat_ = std::jthread([this, packet, interval](std::stop_token stop) {
      while (!stop.stop_requested()) {
        send_packet(packet);
        std::this_thread::sleep_for(interval);
      }
    });
  }

  // Closes both connections, as a headset that was switched off.
  void drop() {
    heartbeat_ = {};
    link_.reset();
    stream_socket.reset();
  }

  std::optional<sockets::StreamSocket> stream_socket;

 private:
  std::string address_ = "127.0.0.1";
  std::optional<sockets::ControlHalves> link_;
  std::jthread heartbeat_;  // last: stopped before the link goes
};

}  // namespace quor::testing
