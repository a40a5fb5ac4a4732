#pragma once

// A client's audio stream over a real stream socket on loopback: the test sends with the
// server's sender and reads whole packets the way a headset client does.

#include <optional>
#include <thread>

#include "quor/sockets/sockets.h"

namespace quor::audio::testing {

class AudioLink {
 public:
  AudioLink();
  ~AudioLink();
  sockets::StreamSender sender() const;
  // The payload of the next packet, or nothing after `timeout`.
  std::optional<std::vector<std::uint8_t>> next(std::chrono::milliseconds timeout);

 private:
  std::optional<sockets::StreamSocket> server_, client_;
  std::optional<sockets::StreamReceiver> packets_;
  std::jthread reader_;
};

}  // namespace quor::audio::testing
