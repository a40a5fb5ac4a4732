/*
 * Decodes the client's legacy video capabilities packet and writes the two JSON texts of the
 * stream configuration record. Decoding splits the refresh-rate list into real rates and the bytes
 * of a hidden JSON text. It checks those bytes as UTF-8, parses them with a depth limit and reads
 * each switch with a fallback for a missing or wrongly typed value. Writing emits the
 * negotiation's fields in a fixed order, and the session record with four known keys first and
 * every other key after them. The JSON library's errors from the session are turned into
 * WireError.
 */
#include "quor/common/stream_config.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "quor/common/json_out.h"

namespace quor::common {

namespace {

// Hidden switches nested deeper than this are not ours to read; the whole text then counts as
// unreadable and the defaults apply.
constexpr int kMaxHiddenDepth = 64;

// The callback sees every parse event with its depth, and returning false discards that element. A
// too-deep text would then still give a partial value, so the flag turns the whole result into
// null. With allow_exceptions false, a syntax error gives a discarded value instead of a throw.
// Null is not an object, so every switch then takes its fallback.
nlohmann::json parse_hidden(const std::string& text) {
  bool too_deep = false;
  auto keep = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxHiddenDepth) too_deep = true;
    return depth <= kMaxHiddenDepth;
  };
  nlohmann::json value = nlohmann::json::parse(text, keep, false);
  if (too_deep || value.is_discarded()) return nullptr;
  return value;
}

// A missing key, a value that is not a JSON boolean (1 or "true", say), or a hidden value that is
// not an object (null from parse_hidden, an array) all give the fallback.
bool switch_or(const nlohmann::json& hidden, const char* key, bool fallback) {
  if (!hidden.is_object()) return fallback;
  auto it = hidden.find(key);
  return it != hidden.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Any JSON number, integer or floating, is accepted. It is read as a double and then narrowed to
// float, so 2.2 becomes the nearest float and 1e39 becomes +infinity.
float gamma_or(const nlohmann::json& hidden, float fallback) {
  if (!hidden.is_object()) return fallback;
  auto it = hidden.find("preferred_encoding_gamma");
  if (it == hidden.end() || !it->is_number()) return fallback;
  double d = it->get<double>();
  // Beyond float's range the conversion is undefined; keep the sign and go to infinity.
  if (std::fabs(d) > 3.4028234663852886e38) return d > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(d);
}

}  // namespace

// Width, height and sample rate are copied across unchanged. Each refresh rate that is not below
// zero is kept in order as a real rate, and that includes -0.0 and NaN, since neither compares
// below zero. Each negative entry adds one byte to the hidden text.
ClientVideoCapabilities decode_client_video_capabilities(
    const VideoStreamingCapabilitiesLegacy& legacy) {
  ClientVideoCapabilities caps;
  caps.width = legacy.width;
  caps.height = legacy.height;
  caps.sample_rate = legacy.sample_rate;
  std::string hidden_text;
  for (float f : legacy.refresh_rates) {
    if (f < 0) {
      float b = -f;  // may be infinite; capped before any conversion
      // The cast truncates toward zero, so -34.7 gives byte 34. Any magnitude of 255 or more,
      // infinity included, gives byte 255.
      hidden_text += static_cast<char>(b >= 255.0f ? 255 : static_cast<unsigned>(b));
    } else {
      caps.refresh_rates.push_back(f);
    }
  }
  // The UTF-8 check runs before parsing. Bytes that are not UTF-8 throw, while UTF-8 bytes that
  // are not a readable JSON object only leave the defaults.
  if (!valid_utf8(hidden_text)) throw WireError("invalid utf-8 sequence in hidden capabilities");
  nlohmann::json hidden = parse_hidden(hidden_text);
  // Each fallback here equals the member initialiser in ClientVideoCapabilities, so a switch
  // absent from the hidden text leaves the same value a default-built struct has.
  caps.supports_foveated_encoding = switch_or(hidden, "supports_foveated_encoding", true);
  caps.encoder_high_profile = switch_or(hidden, "encoder_high_profile", true);
  caps.encoder_10_bits = switch_or(hidden, "encoder_10_bits", true);
  caps.encoder_av1 = switch_or(hidden, "encoder_av1", true);
  caps.multimodal_protocol = switch_or(hidden, "multimodal_protocol", false);
  caps.prefer_10bit = switch_or(hidden, "prefer_10bit", false);
  caps.prefer_full_range = switch_or(hidden, "prefer_full_range", true);
  caps.preferred_encoding_gamma = gamma_or(hidden, 1.0f);
  caps.prefer_hdr = switch_or(hidden, "prefer_hdr", false);
  return caps;
}

// Builds compact JSON by hand with a fixed key order that never depends on the values.
// view_resolution is a two-element array, so width 1832 and height 1920 start the text as
// {"view_resolution":[1832,1920].
std::string write_stream_negotiation(const StreamNegotiation& n) {
  std::string out;
  out.reserve(128);
  out += "{\"view_resolution\":[";
  append_u64(out, n.width);
  out += ',';
  append_u64(out, n.height);
  out += ']';
  append_key(out, "refresh_rate_hint");
  append_f32(out, n.refresh_rate_hint);
  append_key(out, "game_audio_sample_rate");
  append_u64(out, n.game_audio_sample_rate);
  append_key(out, "enable_foveated_encoding");
  append_bool(out, n.enable_foveated_encoding);
  append_key(out, "use_multimodal_protocol");
  append_bool(out, n.use_multimodal_protocol);
  append_key(out, "use_full_range");
  append_bool(out, n.use_full_range);
  append_key(out, "encoding_gamma");
  append_f32(out, n.encoding_gamma);
  append_key(out, "enable_hdr");
  append_bool(out, n.enable_hdr);
  append_key(out, "wired");
  append_bool(out, n.wired);
  out += '}';
  return out;
}

namespace {

std::string write_session_text(const nlohmann::json& session) {
  // A session that is not an object (an array, null) is dumped whole, with no reordering.
  if (!session.is_object()) return session.dump();
  // The client reads the record's members in this order; a JSON value keeps its keys sorted,
  // so the top level is written by hand. Nested objects keep their sorted keys.
  static constexpr std::string_view kOrder[] = {"server_version", "openvr_config",
                                                "client_connections", "session_settings"};
  std::string out;
  out.reserve(128);
  out += '{';
  bool first = true;
  auto put = [&](std::string_view key, const nlohmann::json& value) {
    if (!first) out += ',';
    first = false;
    // Dumping the key as a JSON string quotes and escapes it the same way dump() escapes the
    // values.
    out += nlohmann::json(key).dump();
    out += ':';
    out += value.dump();
  };
  for (std::string_view key : kOrder) {
    if (auto it = session.find(std::string(key)); it != session.end()) put(key, *it);
  }
  // Keys outside kOrder follow in the JSON value's own iteration order. Skipping the kOrder keys
  // keeps any key from appearing twice. For example, {"a":1,"server_version":"x"} is written as
  // {"server_version":"x","a":1}.
  for (const auto& [key, value] : session.items()) {
    if (std::find(std::begin(kOrder), std::end(kOrder), key) == std::end(kOrder)) put(key, value);
  }
  out += '}';
  return out;
}

}  // namespace

// Only the session writing is wrapped, because dump() throws the library's exceptions on strings
// that are not UTF-8. The exception's what() text is kept in the WireError.
StreamConfigRecord build_stream_config_texts(const nlohmann::json& session,
                                             const StreamNegotiation& negotiation) {
  StreamConfigRecord record;
  try {
    record.session = write_session_text(session);
  } catch (const nlohmann::json::exception& e) {
    throw WireError(e.what());
  }
  record.negotiated = write_stream_negotiation(negotiation);
  return record;
}

}  // namespace quor::common
