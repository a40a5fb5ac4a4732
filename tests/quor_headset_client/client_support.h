// What both test files share: the client process on free ports, and real x265 video with the
// parameter sets kept apart from the pictures, as the server core keeps them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace quor_client_test {

inline constexpr int kWidth = 128, kHeight = 96;

struct VideoFrame {
  std::vector<std::uint8_t> annex_b;  // no parameter sets
  bool idr = false;
};

struct EncodedVideo {
  std::vector<std::uint8_t> config;  // VPS, SPS and PPS, Annex-B
  std::vector<VideoFrame> frames;
};

// `count` pictures of the test pattern, the first a key frame; empty when x265 is unusable.
EncodedVideo encode_video(int count);

struct ClientPorts {
  std::uint16_t control = kestrova::testing::freeTcpPort();
  std::uint16_t stream = kestrova::testing::freeTcpPort();
  std::uint16_t discovery = kestrova::testing::freeUdpPort();
};

// kestrova-quor-client announcing "test-headset" to `ports.discovery` and awaiting the control
// connection on `ports.control`, with `extra` options.
std::unique_ptr<kestrova::testing::ChildProcess> start_client(const ClientPorts& ports,
                                                              std::vector<std::string> extra);

}  // namespace quor_client_test
