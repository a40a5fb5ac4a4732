#pragma once

// A client's audio stream over a real stream socket on loopback: the test sends with the
// server's sender and reads whole packets the way a headset client does.

#include <optional>
#include <thread>

#include "quor/sockets/sockets.h"

namespace quor::audio::testing {

// Sample buffers as the platform hands them over: little-endian 16-bit or 32-bit float.
using Bytes = std::vector<std::uint8_t>;
Bytes pcm(std::initializer_list<int> samples);
Bytes floats(std::initializer_list<float> samples);

class AudioLink {
 public:
  AudioLink();
  ~AudioLink();
  sockets::StreamSender sender() const;
  // The receiving end's packets, for code under test that reads them itself; `next` then reads
  // nothing.
  sockets::StreamReceiver take_receiver();
  // The payload of the next packet, or nothing after `timeout`.
  std::optional<std::vector<std::uint8_t>> next(std::chrono::milliseconds timeout);

 private:
  std::optional<sockets::StreamSocket> server_, client_;
  std::optional<sockets::StreamReceiver> packets_;
  std::jthread reader_;
};

}  // namespace quor::audio::testing
