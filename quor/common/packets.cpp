/*
 * Encodes and decodes the protocol records against WireWriter and WireReader, with one put/get
 * pair per record that writes and reads fields in the same order. A variant goes out as its index
 * followed by the chosen alternative's fields, which put_fields/get_fields overloads supply;
 * get_variant turns the index back into an emplaced alternative. A list carries a u64 count, which
 * r.count reads with the smallest element size so the count can be checked before reserving. An
 * optional carries an option flag, with the value following only when it is present.
 */
#include "quor/common/packets.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

namespace quor::common {

namespace {

// Smallest encodings of list elements, so a count can be checked against the bytes left.
constexpr std::size_t kMinButtonEntryBytes = 8 + 4 + 1;
// An 8-byte device id followed by a 52-byte motion, so each Tracking entry takes 60 bytes.
constexpr std::size_t kDeviceMotionEntryBytes = 8 + kDeviceMotionWireBytes;

// Payload fields of the variants, one pair per alternative type. Variants without fields have
// nothing to write or read.
template <class T>
requires std::is_empty_v<T>
void put_fields(WireWriter&, const T&) {}
// emplace has just default-constructed the alternative, so a field-less variant is its index
// alone.
template <class T>
requires std::is_empty_v<T>
void get_fields(WireReader&, T&) {}

// The two floats follow only when the flag is set.
void put_fields(WireWriter& w, const PlayspaceSize& p) {
  w.option(p.size.has_value());
  if (p.size) {
    w.f32(p.size->first);
    w.f32(p.size->second);
  }
}
// With the flag clear, p.size stays as found, which is empty after get_alternative's emplace.
void get_fields(WireReader& r, PlayspaceSize& p) {
  if (r.option()) {
    float a = r.f32();
    float b = r.f32();
    p.size = std::pair{a, b};
  }
}

void put_fields(WireWriter& w, const ViewsConfig& v) {
  put(w, v);
}
void get_fields(WireReader& r, ViewsConfig& v) {
  get(r, v);
}

void put_fields(WireWriter& w, const Battery& b) {
  w.u64(b.device_id);
  w.f32(b.gauge_value);
  w.boolean(b.plugged);
}
void get_fields(WireReader& r, Battery& b) {
  b.device_id = r.u64();
  b.gauge_value = r.f32();
  b.plugged = r.boolean();
}

void put_fields(WireWriter& w, const Buttons& b) {
  w.u64(b.entries.size());
  for (const auto& e : b.entries) put(w, e);
}
// The count is checked at kMinButtonEntryBytes per entry before reserve sizes the vector.
void get_fields(WireReader& r, Buttons& b) {
  std::size_t n = r.count(kMinButtonEntryBytes);
  b.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) get(r, b.entries.emplace_back());
}

void put_fields(WireWriter& w, const InteractionProfile& p) {
  w.u64(p.device_id);
  w.u64(p.profile_id);
}
void get_fields(WireReader& r, InteractionProfile& p) {
  p.device_id = r.u64();
  p.profile_id = r.u64();
}

void put_fields(WireWriter& w, const Log& l) {
  w.variant(log_severity_index(l.level));
  w.text(l.message);
}
// The index is read with a bound of 4 before log_severity_from_index maps it back to a level.
void get_fields(WireReader& r, Log& l) {
  l.level = log_severity_from_index(r.variant(4));
  l.message = r.text();
}

void put_fields(WireWriter& w, const Reserved& p) {
  w.text(p.text);
}
void get_fields(WireReader& r, Reserved& p) {
  p.text = r.text();
}

void put_fields(WireWriter& w, const ReservedBuffer& p) {
  w.bytes(p.bytes);
}
void get_fields(WireReader& r, ReservedBuffer& p) {
  p.bytes = r.bytes();
}

// Order is protocol id, display name, server address, then the flagged legacy capabilities.
void put_fields(WireWriter& w, const ConnectionAccepted& c) {
  w.u64(c.client_protocol_id);
  w.text(c.display_name);
  put(w, c.server_ip);
  w.option(c.streaming_capabilities.has_value());
  if (c.streaming_capabilities) put(w, *c.streaming_capabilities);
}
void get_fields(WireReader& r, ConnectionAccepted& c) {
  c.client_protocol_id = r.u64();
  c.display_name = r.text();
  get(r, c.server_ip);
  if (r.option()) get(r, c.streaming_capabilities.emplace());
}

void put_fields(WireWriter& w, const DecoderConfig& d) {
  w.u32(static_cast<std::uint32_t>(d.codec));
  w.bytes(d.config);
}
void get_fields(WireReader& r, DecoderConfig& d) {
  // The bound 3 covers CodecType's three enumerators, 0 to 2, before the cast.
  d.codec = static_cast<CodecType>(r.variant(3));
  d.config = r.bytes();
}

void put_fields(WireWriter& w, const TimeSpan& t) {
  w.duration(t.duration);
}
void get_fields(WireReader& r, TimeSpan& t) {
  t.duration = r.duration();
}

// Overload resolution on the held alternative picks put_fields, so every alternative type needs
// its own pair or must be empty.
template <class V>
void put_variant(WireWriter& w, const V& v) {
  w.variant(static_cast<std::uint32_t>(v.index()));
  std::visit([&](const auto& alt) { put_fields(w, alt); }, v);
}

template <class V, std::size_t... I>
void get_alternative(WireReader& r, V& out, std::uint32_t index, std::index_sequence<I...>) {
  (void)((index == I ? (get_fields(r, out.template emplace<I>()), true) : false) || ...);
}

// n is the alternative count (12 for ClientControlPacket, 7 for ServerControlMessage, 2 for
// ClientConnectionResult), and it bounds the index read.
template <class V>
void get_variant(WireReader& r, V& out) {
  constexpr auto n = std::variant_size_v<V>;
  std::uint32_t index = r.variant(static_cast<std::uint32_t>(n));
  get_alternative(r, out, index, std::make_index_sequence<n>{});
}

// Templated so that any float container writes as a flag, a u64 count, then its f32 values.
template <class T>
void put_optional_f32_list(WireWriter& w, const std::optional<T>& list) {
  w.option(list.has_value());
  if (!list) return;
  w.u64(list->size());
  for (float f : *list) w.f32(f);
}

// When the flag is clear, list is left as it was. Otherwise list is replaced by n floats, with n
// checked at 4 bytes each.
void get_optional_f32_list(WireReader& r, std::optional<std::vector<float>>& list) {
  if (!r.option()) return;
  std::size_t n = r.count(4);
  auto& v = list.emplace();
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v.push_back(r.f32());
}

}  // namespace

// IPv4 is tried first and fills the first four octets. Only if that fails is v6 set and the text
// parsed as IPv6 into all 16.
std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.octets.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), ip.octets.data()) == 1) return ip;
  return std::nullopt;
}

// The buffer fits the longest IPv6 text, and v6 selects the family inet_ntop formats.
std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, octets.data(), buf, sizeof buf);
  return buf;
}

// Index 0 is followed by 4 raw bytes, and index 1 by 16.
void put(WireWriter& w, const IpAddress& ip) {
  w.variant(ip.v6 ? 1 : 0);
  w.raw(ip.octets.data(), ip.v6 ? 16 : 4);
}
void get(WireReader& r, IpAddress& ip) {
  // Resetting first zeroes octets 4 to 15 for an IPv4 read, which matters because the defaulted ==
  // and <=> compare all 16.
  ip = IpAddress{};
  ip.v6 = r.variant(2) == 1;
  auto b = r.take(ip.v6 ? 16 : 4);
  std::memcpy(ip.octets.data(), b.data(), b.size());
}

void put(WireWriter& w, const VideoStreamingCapabilitiesLegacy& c) {
  w.u32(c.width);
  w.u32(c.height);
  w.u64(c.refresh_rates.size());
  for (float f : c.refresh_rates) w.f32(f);
  w.u32(c.sample_rate);
}
void get(WireReader& r, VideoStreamingCapabilitiesLegacy& c) {
  c.width = r.u32();
  c.height = r.u32();
  std::size_t n = r.count(4);
  c.refresh_rates.reserve(n);
  for (std::size_t i = 0; i < n; ++i) c.refresh_rates.push_back(r.f32());
  c.sample_rate = r.u32();
}

void put(WireWriter& w, const ClientConnectionResult& v) {
  put_variant(w, v);
}
void get(WireReader& r, ClientConnectionResult& v) {
  get_variant(r, v);
}

// Nine floats and no count, since there are always two eyes: the IPD, then the left eye and then
// the right eye, each as left, right, up, down.
void put(WireWriter& w, const ViewsConfig& v) {
  w.f32(v.ipd_m);
  for (const Fov& f : v.fov) {
    w.f32(f.left);
    w.f32(f.right);
    w.f32(f.up);
    w.f32(f.down);
  }
}
void get(WireReader& r, ViewsConfig& v) {
  v.ipd_m = r.f32();
  for (Fov& f : v.fov) {
    f.left = r.f32();
    f.right = r.f32();
    f.up = r.f32();
    f.down = r.f32();
  }
}

// Index 0 is followed by a bool and index 1 by a float, matching ButtonValue's alternative order.
void put(WireWriter& w, const ButtonValue& v) {
  w.variant(static_cast<std::uint32_t>(v.index()));
  if (const bool* b = std::get_if<bool>(&v)) {
    w.boolean(*b);
  } else {
    w.f32(std::get<float>(v));
  }
}
void get(WireReader& r, ButtonValue& v) {
  if (r.variant(2) == 0) {
    v = r.boolean();
  } else {
    v = r.f32();
  }
}

void put(WireWriter& w, const ButtonEntry& e) {
  w.u64(e.path_id);
  put(w, e.value);
}
void get(WireReader& r, ButtonEntry& e) {
  e.path_id = r.u64();
  get(r, e.value);
}

void put(WireWriter& w, const ClientControlPacket& v) {
  put_variant(w, v);
}
void get(WireReader& r, ClientControlPacket& v) {
  get_variant(r, v);
}

void put(WireWriter& w, const ServerControlMessage& v) {
  put_variant(w, v);
}
void get(WireReader& r, ServerControlMessage& v) {
  get_variant(r, v);
}

// Each eye is a flag followed, when present, by a 28-byte pose; the three optional float lists
// follow in this fixed order.
void put(WireWriter& w, const FaceData& f) {
  for (const auto& gaze : f.eye_gazes) {
    w.option(gaze.has_value());
    if (gaze) put_pose(w, *gaze);
  }
  put_optional_f32_list(w, f.fb_face_expression);
  put_optional_f32_list(w, f.htc_eye_expression);
  put_optional_f32_list(w, f.htc_lip_expression);
}
void get(WireReader& r, FaceData& f) {
  for (auto& gaze : f.eye_gazes) {
    if (r.option()) gaze = get_pose(r);
  }
  get_optional_f32_list(r, f.fb_face_expression);
  get_optional_f32_list(r, f.htc_eye_expression);
  get_optional_f32_list(r, f.htc_lip_expression);
}

// Order is timestamp, entry count, then id-and-motion entries. Each hand follows as a flag and,
// when present, kHandJoints poses, and the face data comes last.
void put(WireWriter& w, const Tracking& t) {
  w.duration(t.target_timestamp);
  w.u64(t.device_motions.size());
  for (const auto& [id, motion] : t.device_motions) {
    w.u64(id);
    put_device_motion(w, motion);
  }
  for (const auto& hand : t.hand_skeletons) {
    w.option(hand.has_value());
    if (hand) {
      for (const Pose& p : *hand) put_pose(w, p);
    }
  }
  put(w, t.face_data);
}
void get(WireReader& r, Tracking& t) {
  t.target_timestamp = r.duration();
  // Each entry needs kDeviceMotionEntryBytes (60), so the count is checked against that before
  // reserve.
  std::size_t n = r.count(kDeviceMotionEntryBytes);
  t.device_motions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t id = r.u64();
    t.device_motions.emplace_back(id, get_device_motion(r));
  }
  for (auto& hand : t.hand_skeletons) {
    if (r.option()) {
      auto& joints = hand.emplace();
      for (Pose& p : joints) p = get_pose(r);
    }
  }
  get(r, t.face_data);
}

// The initializer list fixes the wire order, so get's list must name the same seven fields in the
// same order. The header's 84 bytes come to 12 per duration.
void put(WireWriter& w, const ClientStatistics& s) {
  for (const Duration* d :
       {&s.target_timestamp, &s.frame_interval, &s.video_decode, &s.video_decoder_queue,
        &s.rendering, &s.vsync_queue, &s.total_pipeline_latency}) {
    w.duration(*d);
  }
}
void get(WireReader& r, ClientStatistics& s) {
  for (Duration* d :
       {&s.target_timestamp, &s.frame_interval, &s.video_decode, &s.video_decoder_queue,
        &s.rendering, &s.vsync_queue, &s.total_pipeline_latency}) {
    *d = r.duration();
  }
}

void put(WireWriter& w, const StreamConfigRecord& s) {
  w.text(s.session);
  w.text(s.negotiated);
}
void get(WireReader& r, StreamConfigRecord& s) {
  s.session = r.text();
  s.negotiated = r.text();
}

// 8 + 12 + 4 + 4 bytes make up the header's 28-byte payload.
void put(WireWriter& w, const HapticsPacket& h) {
  w.u64(h.device_path_id);
  w.duration(h.duration);
  w.f32(h.frequency);
  w.f32(h.amplitude);
}
void get(WireReader& r, HapticsPacket& h) {
  h.device_path_id = r.u64();
  h.duration = r.duration();
  h.frequency = r.f32();
  h.amplitude = r.f32();
}

}  // namespace quor::common
