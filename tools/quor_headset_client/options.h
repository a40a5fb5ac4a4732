// Command line of kestrova-quor-client: what it announces, what it answers in the handshake and
// which control packets it sends, with defaults that talk to a server on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quor/common/packets.h"

namespace kestrova::quor_client {

struct ButtonPress {
  std::string path;
  quor::common::ButtonValue value;
};

struct Options {
  std::string server = "127.0.0.1";
  std::uint16_t discovery_port = 9943;
  std::uint16_t control_port = 9943;
  // Used only when the session the server sends names no stream port.
  std::uint16_t stream_port = 9944;
  std::string hostname = "quor-test-headset";
  std::vector<float> refresh_rates = {72, 90, 120};
  std::uint32_t display_width = 1832, display_height = 1920;
  std::uint32_t microphone_rate = 48000;
  bool multimodal = false;
  quor::common::Pose head_pose{{0, 0, 0, 1}, {0, 1.6f, 0}};
  double tracking_hz = 72;
  std::vector<ButtonPress> buttons;
  std::chrono::milliseconds button_at{1000};
  bool request_idr = false;
  bool keyframe_on_loss = false;
  std::optional<float> view_ipd_m;
  // Views sent in a row, the distance 0.2 mm wider each time (a wearer setting the lenses).
  std::uint32_t view_steps = 1;
  // "none" or a named mode sends the packet without a size; "WxH" sends that size in metres.
  std::optional<std::string> play_space;
  std::optional<std::pair<float, float>> play_space_size;
  std::string png_path;
  bool check_eyes = false;
  std::chrono::milliseconds duration{10000};
  std::uint64_t frames = 0;  // 0: no limit
};

// Fills `out` from argv; false with `error` set on an unknown option or a bad value.
bool parse_options(int argc, char** argv, Options& out, std::string& error);

extern const char* const kUsage;

}  // namespace kestrova::quor_client
