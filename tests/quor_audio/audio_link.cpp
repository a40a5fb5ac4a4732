/*
 * Connects a sending StreamSocket to an accepted StreamSocket over loopback and subscribes the
 * accepted end to kAudioStream. A background jthread keeps pulling shards from the accepted socket
 * so that packets reach the subscription, and next() polls it. Setup failures are reported with
 * EXPECT and leave the members empty.
 */
#include "audio_link.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quor::audio::testing {

using namespace std::chrono_literals;
using namespace quor::sockets;

// Each sample is truncated to 16 bits and written low byte first. For example, -2 becomes 0xFFFE,
// which is written as FE then FF.
Bytes pcm(std::initializer_list<int> samples) {
  Bytes out;
  for (int s : samples) {
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

// Copies the raw float bits, four bytes per sample.
Bytes floats(std::initializer_list<float> samples) {
  Bytes out(samples.size() * 4);
  std::memcpy(out.data(), std::data(samples), out.size());  // this machine is little-endian
  return out;
}

AudioLink::AudioLink() {
  auto listener = tcp_listen(IpAddress::loopback(), 0);
  EXPECT_TRUE(listener.ok());
  if (!listener.ok()) return;
  const IpAddress ip = IpAddress::loopback();
  auto server =
      open_stream_socket(5s, ip, listener->port(), true, std::nullopt,
                         SocketBufferSize::default_size(), SocketBufferSize::default_size(), 1400);
  EXPECT_TRUE(server.ok());
  // The receive time-out is how long the reader takes to notice it should stop.
  auto accepted = tcp_accept(*listener, std::span(&ip, 1), 200ms);
  EXPECT_TRUE(accepted.ok());
  if (!server.ok() || !accepted.ok()) return;
  server_.emplace(std::move(*server));
  client_.emplace(std::move(*accepted), 1400);
  packets_.emplace(stream_subscribe(*client_, kAudioStream, 256));
  reader_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto got = stream_recv_shard(*client_);
      // A try-again error, such as the 200ms receive time-out, only loops back to check the stop
      // token; any other error ends the reader.
      if (!got.ok() && !got.error().is_try_again()) return;
    }
  });
}

// The reader notices the stop request within one receive time-out.
AudioLink::~AudioLink() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

StreamSender AudioLink::sender() const {
  return StreamSender(*server_, kAudioStream);
}

// Hands over the subscription; after this, next() returns nothing at once.
StreamReceiver AudioLink::take_receiver() {
  StreamReceiver receiver = std::move(*packets_);
  packets_.reset();
  return receiver;
}

// Polls in 100ms steps until the deadline and retries on any receive error. The payload is copied
// out of the packet.
std::optional<std::vector<std::uint8_t>> AudioLink::next(std::chrono::milliseconds timeout) {
  if (!packets_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto packet = stream_receive(*packets_, 100ms);
    if (packet.ok()) {
      auto payload = packet->payload();
      return std::vector<std::uint8_t>(payload.begin(), payload.end());
    }
  }
  return std::nullopt;
}

}  // namespace quor::audio::testing
