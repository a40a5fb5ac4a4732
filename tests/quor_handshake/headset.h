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

inline sockets::TcpListener listen_on_loopback() {
  auto listening = sockets::tcp_listen(sockets::IpAddress::loopback(), 0);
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
  sockets::TcpListener control = listen_on_loopback();
  sockets::TcpListener stream = listen_on_loopback();

  void announce(std::uint16_t discovery_port, const std::string& hostname) const {
    auto p = server_core::encode_discovery_packet(common::protocol_id(), hostname);
    send_datagram(p, discovery_port);
  }

  // The core's control connection, when one came within `timeout`.
  bool accept_control(std::chrono::milliseconds timeout) {
    const std::array expected{sockets::IpAddress::loopback()};
    auto accepted = sockets::tcp_accept(control, expected, timeout);
    if (!accepted) return false;
    auto split = sockets::split_control_socket(sockets::ControlSocket{std::move(*accepted)}, 50ms);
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

  // Sends a sign of life every 300 ms from now on, as a streaming headset does.
  void start_heartbeat() {
    heartbeat_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        send_packet(common::Signal2{});
        std::this_thread::sleep_for(300ms);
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
  std::optional<sockets::ControlHalves> link_;
  std::jthread heartbeat_;  // last: stopped before the link goes
};

}  // namespace quor::testing
