// Every record of the Quor protocol that travels in the compact binary encoding: the client's
// handshake answer and control packets, the tracking and statistics stream payloads, the
// server's control messages, the stream configuration and the haptics payload.
//
// For each record X there is put(WireWriter&, const X&) and get(WireReader&, X&); encode(),
// encoded_size() and decode<X>() wrap them. A decode either returns the whole record or throws
// WireError; bytes after the record are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quor/common/log_records.h"
#include "quor/common/motion.h"
#include "quor/common/wire.h"

namespace quor::common {

struct IpAddress {
  bool v6 = false;
  // Address order; an IPv4 address uses the first four.
  std::array<std::uint8_t, 16> octets{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IpAddress{false, {a, b, c, d}};
  }
  // Dotted decimal or colon-hex text; nothing for any other text.
  static std::optional<IpAddress> parse(const std::string& text);
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  // Any fixed order, so addresses can key a map.
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct VideoStreamingCapabilitiesLegacy {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Entries below zero carry bytes of hidden capability data.
  std::vector<float> refresh_rates;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const VideoStreamingCapabilitiesLegacy&,
                         const VideoStreamingCapabilitiesLegacy&) = default;
};

struct ConnectionAccepted {
  std::uint64_t client_protocol_id = 0;
  std::string display_name;
  IpAddress server_ip;
  std::optional<VideoStreamingCapabilitiesLegacy> streaming_capabilities;
  friend bool operator==(const ConnectionAccepted&, const ConnectionAccepted&) = default;
};
struct ClientStandby {
  friend bool operator==(const ClientStandby&, const ClientStandby&) = default;
};
using ClientConnectionResult = std::variant<ConnectionAccepted, ClientStandby>;

// Angles in radians; for a normal view left and down are negative.
struct Fov {
  float left = 0, right = 0, up = 0, down = 0;
  friend bool operator==(const Fov&, const Fov&) = default;
};
struct ViewsConfig {
  float ipd_m = 0;
  std::array<Fov, 2> fov{};  // left eye, right eye
  friend bool operator==(const ViewsConfig&, const ViewsConfig&) = default;
};

// Variant 0 Binary, 1 Scalar.
using ButtonValue = std::variant<bool, float>;
struct ButtonEntry {
  std::uint64_t path_id = 0;
  ButtonValue value;
  friend bool operator==(const ButtonEntry&, const ButtonEntry&) = default;
};

struct PlayspaceSize {
  std::optional<std::pair<float, float>> size;
  friend bool operator==(const PlayspaceSize&, const PlayspaceSize&) = default;
};
struct KeyframeRequest {
  friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
struct Signal2 {
  friend bool operator==(const Signal2&, const Signal2&) = default;
};
struct Signal3 {
  friend bool operator==(const Signal3&, const Signal3&) = default;
};
struct Battery {
  std::uint64_t device_id = 0;
  float gauge_value = 0;
  bool plugged = false;
  friend bool operator==(const Battery&, const Battery&) = default;
};
struct VideoError {
  friend bool operator==(const VideoError&, const VideoError&) = default;
};
struct Buttons {
  std::vector<ButtonEntry> entries;
  friend bool operator==(const Buttons&, const Buttons&) = default;
};
struct InteractionProfile {
  std::uint64_t device_id = 0;
  std::uint64_t profile_id = 0;
  friend bool operator==(const InteractionProfile&, const InteractionProfile&) = default;
};
struct Log {
  LogSeverity level = LogSeverity::Info;
  std::string message;
  friend bool operator==(const Log&, const Log&) = default;
};
// Free-form text; from the client it is the JSON of a reserved packet.
struct Reserved {
  std::string text;
  friend bool operator==(const Reserved&, const Reserved&) = default;
};
struct ReservedBuffer {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ReservedBuffer&, const ReservedBuffer&) = default;
};

// Every control frame the client sends after the handshake; the variant index is the wire index.
using ClientControlPacket =
    std::variant<PlayspaceSize, KeyframeRequest, Signal2, Signal3, ViewsConfig, Battery, VideoError,
                 Buttons, InteractionProfile, Log, Reserved, ReservedBuffer>;

enum class CodecType : std::uint32_t { H264 = 0, Hevc = 1, AV1 = 2 };

struct StartStream {
  friend bool operator==(const StartStream&, const StartStream&) = default;
};
struct DecoderConfig {
  CodecType codec = CodecType::Hevc;
  std::vector<std::uint8_t> config;  // the codec's parameter sets
  friend bool operator==(const DecoderConfig&, const DecoderConfig&) = default;
};
struct Restarting {
  friend bool operator==(const Restarting&, const Restarting&) = default;
};
struct KeepAlive {
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};
struct TimeSpan {
  Duration duration;
  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// Every control frame the server sends after the handshake.
using ServerControlMessage = std::variant<StartStream, DecoderConfig, Restarting, KeepAlive,
                                          TimeSpan, Reserved, ReservedBuffer>;

struct FaceData {
  std::array<std::optional<Pose>, 2> eye_gazes;
  std::optional<std::vector<float>> fb_face_expression;
  std::optional<std::vector<float>> htc_eye_expression;
  std::optional<std::vector<float>> htc_lip_expression;
  friend bool operator==(const FaceData&, const FaceData&) = default;
};

inline constexpr std::size_t kHandJoints = 26;
using HandSkeleton = std::array<Pose, kHandJoints>;

// The payload of every packet on the tracking stream.
struct Tracking {
  Duration target_timestamp;
  std::vector<std::pair<std::uint64_t, DeviceMotion>> device_motions;
  std::array<std::optional<HandSkeleton>, 2> hand_skeletons;
  FaceData face_data;
  friend bool operator==(const Tracking&, const Tracking&) = default;
};

// The payload of every packet on the statistics stream: always 84 bytes.
struct ClientStatistics {
  Duration target_timestamp;
  Duration frame_interval;
  Duration video_decode;
  Duration video_decoder_queue;
  Duration rendering;
  Duration vsync_queue;
  Duration total_pipeline_latency;
  friend bool operator==(const ClientStatistics&, const ClientStatistics&) = default;
};

// Sent once in the handshake: the session record's JSON, then the negotiated configuration's.
struct StreamConfigRecord {
  std::string session;
  std::string negotiated;
  friend bool operator==(const StreamConfigRecord&, const StreamConfigRecord&) = default;
};

// The 28-byte payload of the haptics stream.
struct HapticsPacket {
  std::uint64_t device_path_id = 0;
  Duration duration;
  float frequency = 0;
  float amplitude = 0;
  friend bool operator==(const HapticsPacket&, const HapticsPacket&) = default;
};

#define QUOR_WIRE_RECORD(T)            \
  void put(WireWriter& w, const T& v); \
  void get(WireReader& r, T& v);
QUOR_WIRE_RECORD(IpAddress)
QUOR_WIRE_RECORD(VideoStreamingCapabilitiesLegacy)
QUOR_WIRE_RECORD(ClientConnectionResult)
QUOR_WIRE_RECORD(ViewsConfig)
QUOR_WIRE_RECORD(ButtonValue)
QUOR_WIRE_RECORD(ButtonEntry)
QUOR_WIRE_RECORD(ClientControlPacket)
QUOR_WIRE_RECORD(ServerControlMessage)
QUOR_WIRE_RECORD(FaceData)
QUOR_WIRE_RECORD(Tracking)
QUOR_WIRE_RECORD(ClientStatistics)
QUOR_WIRE_RECORD(StreamConfigRecord)
QUOR_WIRE_RECORD(HapticsPacket)
#undef QUOR_WIRE_RECORD

template <class T>
std::size_t encoded_size(const T& value) {
  WireWriter sizer;
  put(sizer, value);
  return sizer.size();
}

template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  return encode_exact(value, [](WireWriter& w, const T& v) { put(w, v); });
}

template <class T>
T decode(std::span<const std::uint8_t> bytes) {
  WireReader r(bytes);
  T value;
  get(r, value);
  return value;
}

// The operations by the names the connection pipeline uses.
inline std::size_t server_control_packet_size(const ServerControlMessage& m) {
  return encoded_size(m);
}
// Writes into `out`, which must be exactly server_control_packet_size(m) bytes or more.
inline void encode_server_control_packet(const ServerControlMessage& m,
                                         std::span<std::uint8_t> out) {
  WireWriter w(out);
  put(w, m);
}
inline ClientControlPacket decode_client_control_packet(std::span<const std::uint8_t> bytes) {
  return decode<ClientControlPacket>(bytes);
}
inline ClientConnectionResult decode_client_connection_result(std::span<const std::uint8_t> bytes) {
  return decode<ClientConnectionResult>(bytes);
}
inline ButtonValue decode_button_value(WireReader& r) {
  ButtonValue v;
  get(r, v);
  return v;
}
inline std::vector<std::uint8_t> write_haptics_packet(const HapticsPacket& p) {
  return encode(p);
}

}  // namespace quor::common
