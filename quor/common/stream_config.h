// The stream set-up both sides agree on in the handshake: what the client's decoder can do
// (some of it hidden in the legacy capabilities packet) and the negotiated configuration the
// server sends back with the session record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor/common/packets.h"

namespace quor::common {

struct ClientVideoCapabilities {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> refresh_rates;
  std::uint32_t sample_rate = 0;  // microphone
  bool supports_foveated_encoding = true;
  bool encoder_high_profile = true;
  bool encoder_10_bits = true;
  bool encoder_av1 = true;
  bool multimodal_protocol = false;
  bool prefer_10bit = false;
  bool prefer_full_range = true;
  float preferred_encoding_gamma = 1.0f;
  bool prefer_hdr = false;
  friend bool operator==(const ClientVideoCapabilities&, const ClientVideoCapabilities&) = default;
};

// Negative refresh-rate entries are bytes of a hidden JSON text of further switches. Throws
// WireError when those bytes are not UTF-8; a text that is not a JSON object leaves the defaults.
ClientVideoCapabilities decode_client_video_capabilities(
    const VideoStreamingCapabilitiesLegacy& legacy);

struct StreamNegotiation {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float refresh_rate_hint = 0;
  std::uint32_t game_audio_sample_rate = 0;
  bool enable_foveated_encoding = false;
  bool use_multimodal_protocol = false;
  bool use_full_range = false;
  float encoding_gamma = 1.0f;
  bool enable_hdr = false;
  bool wired = false;
};

std::string write_stream_negotiation(const StreamNegotiation& n);

// The session record's compact JSON and the negotiation's, in the order the stream configuration
// record carries them. Throws WireError when the session holds text that is not UTF-8.
StreamConfigRecord build_stream_config_texts(const nlohmann::json& session,
                                             const StreamNegotiation& negotiation);

}  // namespace quor::common
