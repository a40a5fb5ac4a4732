/*
 * Reads JSON text into typed events, dashboard requests, button lists and reserved client packets.
 * Records go through read_record with (field name, flag, setter) entries, and enums go through
 * read_external_enum with (name, shape, setter) variants. Lists, optionals and fixed-length arrays
 * have their own helpers. Each setter writes into a local captured by reference, which the reader
 * returns once the helper finishes, and every mismatch throws ReadError. An event arrives either
 * as an [id, data] array or as an {"id", "data"} object. Its payload reader is chosen by the id's
 * position in kEventNames.
 */
#include <algorithm>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/events/events.h"

namespace quor::events {

namespace {

using Kind = JsonNode::Kind;
using Shape = Variant::Shape;

// Position of the self-restart event in read_event_payload's switch. It is the only event whose
// data may be missing.
constexpr std::size_t kSelfRestart = 9;

// [[noreturn]] lets branches that call fail go without a following return or value.
[[noreturn]] void fail(std::string text) {
  throw ReadError(std::move(text));
}

common::Vec3 read_vec3(const JsonNode& n) {
  const auto& a = fixed_array(n, 3, "a sequence of 3 f32 values");
  return {read_f32(a[0]), read_f32(a[1]), read_f32(a[2])};
}

common::Quat read_quat(const JsonNode& n) {
  const auto& a = fixed_array(n, 4, "a sequence of 4 f32 values");
  return {read_f32(a[0]), read_f32(a[1]), read_f32(a[2]), read_f32(a[3])};
}

// Both fields carry a false flag, as do the DeviceMotion fields. The flag is set only on fields
// whose members are std::optional.
Pose read_pose(const JsonNode& n) {
  Pose p;
  read_record(n, "struct Pose",
              {{"orientation", false, [&](const JsonNode& v) { p.orientation = read_quat(v); }},
               {"position", false, [&](const JsonNode& v) { p.position = read_vec3(v); }}});
  return p;
}

DeviceMotion read_device_motion(const JsonNode& n) {
  DeviceMotion m;
  read_record(
      n, "struct DeviceMotion",
      {{"pose", false, [&](const JsonNode& v) { m.pose = read_pose(v); }},
       {"linear_velocity", false, [&](const JsonNode& v) { m.linear_velocity = read_vec3(v); }},
       {"angular_velocity", false, [&](const JsonNode& v) { m.angular_velocity = read_vec3(v); }}});
  return m;
}

std::vector<float> read_f32_list(const JsonNode& n) {
  return read_list<float>(n, read_f32);
}

std::optional<std::vector<float>> read_optional_f32_list(const JsonNode& n) {
  return read_optional<std::vector<float>>(n, read_f32_list);
}

// One unit variant is made for each entry of kLogSeverityNames, with its index mapped through
// log_severity_from_index. The accepted names therefore follow that table. Info is only a starting
// value, overwritten by the variant that matches.
LogSeverity read_log_severity(const JsonNode& n) {
  LogSeverity out = LogSeverity::Info;
  std::vector<Variant> variants;
  for (std::uint32_t i = 0; i < common::kLogSeverityNames.size(); ++i) {
    variants.push_back({common::kLogSeverityNames[i], Shape::Unit,
                        [&out, i](const JsonNode&) { out = common::log_severity_from_index(i); }});
  }
  read_external_enum(n, variants);
  return out;
}

LogEntry read_log_entry(const JsonNode& n) {
  LogEntry e;
  read_record(n, "struct LogEntry",
              {{"severity", false, [&](const JsonNode& v) { e.severity = read_log_severity(v); }},
               {"content", false, [&](const JsonNode& v) { e.content = read_string(v); }}});
  return e;
}

// The two-text records of DebugGroup and NewVersionFound.
template <class T>
T read_two_texts(const JsonNode& n, std::string_view expecting, std::string_view first,
                 std::string_view second, std::string T::*a, std::string T::*b) {
  T out;
  read_record(n, expecting,
              {{first, false, [&](const JsonNode& v) { out.*a = read_string(v); }},
               {second, false, [&](const JsonNode& v) { out.*b = read_string(v); }}});
  return out;
}

// The u64, u32 and f32 lambdas each return a setter bound to one field, which keeps the table to
// one line per field. hmd_plugged is the one bool.
StatisticsSummary read_statistics_summary(const JsonNode& n) {
  StatisticsSummary s;
  auto u64 = [](std::uint64_t& f) { return [&f](const JsonNode& v) { f = read_u64(v); }; };
  auto u32 = [](std::uint32_t& f) { return [&f](const JsonNode& v) { f = read_u32(v); }; };
  auto f32 = [](float& f) { return [&f](const JsonNode& v) { f = read_f32(v); }; };
  read_record(n, "struct StatisticsSummary",
              {{"video_packets_total", false, u64(s.video_packets_total)},
               {"video_packets_per_sec", false, u64(s.video_packets_per_sec)},
               {"video_mbytes_total", false, u64(s.video_mbytes_total)},
               {"video_mbits_per_sec", false, f32(s.video_mbits_per_sec)},
               {"total_latency_ms", false, f32(s.total_latency_ms)},
               {"network_latency_ms", false, f32(s.network_latency_ms)},
               {"encode_latency_ms", false, f32(s.encode_latency_ms)},
               {"decode_latency_ms", false, f32(s.decode_latency_ms)},
               {"packets_lost_total", false, u64(s.packets_lost_total)},
               {"packets_lost_per_sec", false, u64(s.packets_lost_per_sec)},
               {"client_fps", false, u32(s.client_fps)},
               {"server_fps", false, u32(s.server_fps)},
               {"battery_hmd", false, u32(s.battery_hmd)},
               {"hmd_plugged", false, [&](const JsonNode& v) { s.hmd_plugged = read_bool(v); }}});
  return s;
}

// Only requested_bitrate_bps is unflagged. The six limiter fields are each read through
// read_optional into their std::optional members.
BitrateDirectives read_bitrate_directives(const JsonNode& n) {
  BitrateDirectives b;
  auto opt = [](std::optional<float>& f) {
    return [&f](const JsonNode& v) { f = read_optional<float>(v, read_f32); };
  };
  read_record(n, "struct BitrateDirectives",
              {{"scaled_calculated_throughput_bps", true, opt(b.scaled_calculated_throughput_bps)},
               {"decoder_latency_limiter_bps", true, opt(b.decoder_latency_limiter_bps)},
               {"network_latency_limiter_bps", true, opt(b.network_latency_limiter_bps)},
               {"encoder_latency_limiter_bps", true, opt(b.encoder_latency_limiter_bps)},
               {"manual_max_throughput_bps", true, opt(b.manual_max_throughput_bps)},
               {"manual_min_throughput_bps", true, opt(b.manual_min_throughput_bps)},
               {"requested_bitrate_bps", false,
                [&](const JsonNode& v) { b.requested_bitrate_bps = read_f32(v); }}});
  return b;
}

GraphStatistics read_graph_statistics(const JsonNode& n) {
  GraphStatistics g;
  auto f32 = [](float& f) { return [&f](const JsonNode& v) { f = read_f32(v); }; };
  read_record(n, "struct GraphStatistics",
              {{"total_pipeline_latency_s", false, f32(g.total_pipeline_latency_s)},
               {"game_time_s", false, f32(g.game_time_s)},
               {"server_compositor_s", false, f32(g.server_compositor_s)},
               {"encoder_s", false, f32(g.encoder_s)},
               {"network_s", false, f32(g.network_s)},
               {"decoder_s", false, f32(g.decoder_s)},
               {"decoder_queue_s", false, f32(g.decoder_queue_s)},
               {"client_compositor_s", false, f32(g.client_compositor_s)},
               {"vsync_queue_s", false, f32(g.vsync_queue_s)},
               {"client_fps", false, f32(g.client_fps)},
               {"server_fps", false, f32(g.server_fps)},
               {"bitrate_directives", false,
                [&](const JsonNode& v) { g.bitrate_directives = read_bitrate_directives(v); }},
               {"throughput_bps", false, f32(g.throughput_bps)},
               {"bitrate_bps", false, f32(g.bitrate_bps)}});
  return g;
}

// device_motions is a list of two-element [name, motion] arrays. hand_skeletons and eye_gazes are
// arrays of exactly two optional entries, one per hand or eye, and each skeleton holds kHandJoints
// poses. The three expression lists are flagged fields.
TrackingEvent read_tracking_event(const JsonNode& n) {
  TrackingEvent t;
  auto motions = [&](const JsonNode& v) {
    t.device_motions = read_list<std::pair<std::string, DeviceMotion>>(v, [](const JsonNode& e) {
      const auto& pair = fixed_array(e, 2, "a tuple of size 2");
      // Reading the name into a local first means a bad name is reported before a bad motion.
      std::string name = read_string(pair[0]);
      return std::pair{std::move(name), read_device_motion(pair[1])};
    });
  };
  auto hands = [&](const JsonNode& v) {
    const auto& both = fixed_array(v, 2, "an array of length 2");
    for (std::size_t h = 0; h < 2; ++h) {
      t.hand_skeletons[h] = read_optional<common::HandSkeleton>(both[h], [](const JsonNode& s) {
        const auto& joints = fixed_array(s, common::kHandJoints, "an array of length 26");
        common::HandSkeleton out;
        for (std::size_t j = 0; j < common::kHandJoints; ++j) out[j] = read_pose(joints[j]);
        return out;
      });
    }
  };
  auto gazes = [&](const JsonNode& v) {
    const auto& both = fixed_array(v, 2, "an array of length 2");
    for (std::size_t e = 0; e < 2; ++e) t.eye_gazes[e] = read_optional<Pose>(both[e], read_pose);
  };
  read_record(n, "struct TrackingEvent",
              {{"device_motions", false, motions},
               {"hand_skeletons", false, hands},
               {"eye_gazes", false, gazes},
               {"fb_face_expression", true,
                [&](const JsonNode& v) { t.fb_face_expression = read_optional_f32_list(v); }},
               {"htc_eye_expression", true,
                [&](const JsonNode& v) { t.htc_eye_expression = read_optional_f32_list(v); }},
               {"htc_lip_expression", true,
                [&](const JsonNode& v) { t.htc_lip_expression = read_optional_f32_list(v); }}});
  return t;
}

// "Binary" stores a bool and "Scalar" a float in the same ButtonReading.
ButtonReading read_button_reading(const JsonNode& n) {
  ButtonReading out;
  const Variant variants[] = {
      {"Binary", Shape::Newtype, [&](const JsonNode& v) { out = read_bool(v); }},
      {"Scalar", Shape::Newtype, [&](const JsonNode& v) { out = read_f32(v); }}};
  read_external_enum(n, variants);
  return out;
}

ButtonEvent read_button_event(const JsonNode& n) {
  ButtonEvent e;
  read_record(n, "struct ButtonEvent",
              {{"path", false, [&](const JsonNode& v) { e.path = read_string(v); }},
               {"value", false, [&](const JsonNode& v) { e.value = read_button_reading(v); }}});
  return e;
}

HapticsEvent read_haptics_event(const JsonNode& n) {
  HapticsEvent h;
  read_record(n, "struct HapticsEvent",
              {{"path", false, [&](const JsonNode& v) { h.path = read_string(v); }},
               {"duration", false, [&](const JsonNode& v) { h.duration = read_duration(v); }},
               {"frequency", false, [&](const JsonNode& v) { h.frequency = read_f32(v); }},
               {"amplitude", false, [&](const JsonNode& v) { h.amplitude = read_f32(v); }}});
  return h;
}

AdbEvent read_adb_event(const JsonNode& n) {
  AdbEvent a;
  read_record(n, "struct AdbEvent", {{"download_progress", false, [&](const JsonNode& v) {
                                        a.download_progress = read_f32(v);
                                      }}});
  return a;
}

// Only the top level is checked to be an object. The members are converted to nlohmann::json as
// they stand and left to the code that uses the session.
nlohmann::json read_session(const JsonNode& n) {
  if (n.kind != Kind::Object) invalid_type(n, "struct SessionConfig");
  return to_json_value(n);
}

// The name's position in kEventNames is the index read_event_payload switches on, so that table's
// order and the switch cases must stay in step. An unknown name raises unknown_variant with the
// list of names.
std::size_t event_index(const JsonNode& n) {
  if (n.kind != Kind::String) invalid_type(n, "variant identifier");
  auto it = std::find(kEventNames.begin(), kEventNames.end(), n.s);
  if (it == kEventNames.end()) unknown_variant(n.s, kEventNames);
  return static_cast<std::size_t>(it - kEventNames.begin());
}

// Indexes 0–10 have their own cases. Anything above reaches default and is read as
// NewVersionFound, and event_index bounds the index by kEventNames' size.
EventType read_event_payload(std::size_t index, const JsonNode& n) {
  switch (index) {
    case 0:
      return read_log_entry(n);
    case 1:
      return read_two_texts<DebugGroup>(n, "struct variant EventType::DebugGroup", "group",
                                        "message", &DebugGroup::group, &DebugGroup::message);
    case 2:
      return Session{read_session(n)};
    case 3:
      return read_statistics_summary(n);
    case 4:
      return read_graph_statistics(n);
    case 5:
      return read_tracking_event(n);
    case 6:
      return Buttons{read_list<ButtonEvent>(n, read_button_event)};
    case 7:
      return read_haptics_event(n);
    case 8: {
      DriversList d;
      for (auto& s : read_list<std::string>(n, read_string)) d.paths.emplace_back(std::move(s));
      return d;
    }
    // This event carries no data, so only JSON null is accepted.
    case kSelfRestart:
      if (n.kind != Kind::Null) invalid_type(n, "unit");
      return ServerRequestsSelfRestart{};
    case 10:
      return read_adb_event(n);
    default:
      return read_two_texts<NewVersionFound>(n, "struct variant EventType::NewVersionFound",
                                             "version", "message", &NewVersionFound::version,
                                             &NewVersionFound::message);
  }
}

constexpr std::string_view kEventExpecting = "adjacently tagged enum EventType";

// In the array form the payload is read before the length is checked past two. A bad payload is
// therefore reported before trailing elements, and ["Buttons", [], 1] fails with "trailing
// characters". In the object form, keys may come in any order and other keys are ignored.
EventType read_event(const JsonNode& n) {
  if (n.kind == Kind::Array) {
    if (n.items.size() < 2) {
      fail("invalid length " + std::to_string(n.items.size()) + ", expected " +
           std::string(kEventExpecting));
    }
    std::size_t index = event_index(n.items[0]);
    EventType e = read_event_payload(index, n.items[1]);
    if (n.items.size() > 2) fail("trailing characters");
    return e;
  }
  if (n.kind != Kind::Object) invalid_type(n, kEventExpecting);
  std::optional<std::size_t> index;
  const JsonNode* data = nullptr;
  for (const auto& [key, value] : n.members) {
    if (key == "id") {
      if (index) fail("duplicate field `id`");
      // The id is resolved as soon as it is seen, so an unknown name fails even when data is
      // missing.
      index = event_index(value);
    } else if (key == "data") {
      if (data) fail("duplicate field `data`");
      // Only a pointer is kept, because data may come before id and its reader depends on the
      // index.
      data = &value;
    }
  }
  if (!index) fail("missing field `id`");
  if (!data) {
    // A missing data field is accepted only for the self-restart event.
    if (*index == kSelfRestart) return ServerRequestsSelfRestart{};
    fail("missing field `data`");
  }
  return read_event_payload(*index, *data);
}

// Dashboard requests.

common::IpAddress read_ip(const JsonNode& n) {
  // IpAddress::parse gives an empty optional on bad syntax, which becomes a ReadError.
  if (n.kind != Kind::String) invalid_type(n, "IP address");
  auto ip = common::IpAddress::parse(n.s);
  if (!ip) fail("invalid IP address syntax");
  return *ip;
}

std::vector<common::IpAddress> read_ip_list(const JsonNode& n) {
  return read_list<common::IpAddress>(n, read_ip);
}

// Disconnected is only a starting value. One unit variant per state sets out.
ConnectionState read_connection_state(const JsonNode& n) {
  ConnectionState out = ConnectionState::Disconnected;
  auto unit = [&out](ConnectionState s) { return [&out, s](const JsonNode&) { out = s; }; };
  const Variant variants[] = {{"Disconnected", Shape::Unit, unit(ConnectionState::Disconnected)},
                              {"Connecting", Shape::Unit, unit(ConnectionState::Connecting)},
                              {"Connected", Shape::Unit, unit(ConnectionState::Connected)},
                              {"Streaming", Shape::Unit, unit(ConnectionState::Streaming)},
                              {"Disconnecting", Shape::Unit, unit(ConnectionState::Disconnecting)}};
  read_external_enum(n, variants);
  return out;
}

// Each variant's setter replaces out with its own alternative. AddIfMissing is a struct variant
// whose two fields are both unflagged, and UpdateCurrentIp takes an optional address.
ClientListAction read_client_list_action(const JsonNode& n) {
  using namespace client_list;
  ClientListAction out;
  const Variant variants[] = {
      {"AddIfMissing", Shape::Struct,
       [&](const JsonNode& v) {
         AddIfMissing a;
         read_record(
             v, "struct variant ClientListAction::AddIfMissing",
             {{"trusted", false, [&](const JsonNode& f) { a.trusted = read_bool(f); }},
              {"manual_ips", false, [&](const JsonNode& f) { a.manual_ips = read_ip_list(f); }}});
         out = std::move(a);
       }},
      {"SetDisplayName", Shape::Newtype,
       [&](const JsonNode& v) { out = SetDisplayName{read_string(v)}; }},
      {"Trust", Shape::Unit, [&](const JsonNode&) { out = Trust{}; }},
      {"SetManualIps", Shape::Newtype,
       [&](const JsonNode& v) { out = SetManualIps{read_ip_list(v)}; }},
      {"RemoveEntry", Shape::Unit, [&](const JsonNode&) { out = RemoveEntry{}; }},
      {"UpdateCurrentIp", Shape::Newtype,
       [&](const JsonNode& v) {
         out = UpdateCurrentIp{read_optional<common::IpAddress>(v, read_ip)};
       }},
      {"SetConnectionState", Shape::Newtype,
       [&](const JsonNode& v) { out = SetConnectionState{read_connection_state(v)}; }}};
  read_external_enum(n, variants);
  return out;
}

PathStep read_path_step(const JsonNode& n) {
  PathStep out;
  const Variant variants[] = {
      {"Name", Shape::Newtype, [&](const JsonNode& v) { out = read_string(v); }},
      {"Index", Shape::Newtype, [&](const JsonNode& v) { out = read_u64(v); }}};
  read_external_enum(n, variants);
  return out;
}

// value is kept as raw JSON through to_json_value and is not checked against the path. A path is a
// list of name or index steps.
PathValuePair read_path_value_pair(const JsonNode& n) {
  PathValuePair p;
  read_record(
      n, "struct PathValuePair",
      {{"path", false, [&](const JsonNode& v) { p.path = read_list<PathStep>(v, read_path_step); }},
       {"value", false, [&](const JsonNode& v) { p.value = to_json_value(v); }}});
  return p;
}

FirewallRuleChange read_firewall_rule_change(const JsonNode& n) {
  FirewallRuleChange out = FirewallRuleChange::Add;
  const Variant variants[] = {
      {"Add", Shape::Unit, [&](const JsonNode&) { out = FirewallRuleChange::Add; }},
      {"Remove", Shape::Unit, [&](const JsonNode&) { out = FirewallRuleChange::Remove; }}};
  read_external_enum(n, variants);
  return out;
}

// The setter holds out by reference, so the variant table built from it must not outlive out. Here
// it lives only inside read_server_request.
template <class T>
Variant unit_request(std::string_view name, ServerRequest& out) {
  return {name, Shape::Unit, [&out](const JsonNode&) { out = T{}; }};
}

}  // namespace

EventType parse_event_text(std::string_view text) {
  return read_event(parse_json_node(text));
}

// The whole body is parsed first. read_external_enum then picks the variant by name and runs its
// setter, which overwrites out. The unit requests are all built by unit_request.
ServerRequest read_server_request(std::string_view body) {
  using namespace request;
  JsonNode n = parse_json_node(body);
  ServerRequest out;
  const Variant variants[] = {
      {"Log", Shape::Newtype, [&](const JsonNode& v) { out = read_log_entry(v); }},
      unit_request<GetSession>("GetSession", out),
      {"UpdateSession", Shape::Newtype,
       [&](const JsonNode& v) { out = UpdateSession{read_session(v)}; }},
      {"SetValues", Shape::Newtype,
       [&](const JsonNode& v) {
         out = SetValues{read_list<PathValuePair>(v, read_path_value_pair)};
       }},
      {"UpdateClientList", Shape::Struct,
       [&](const JsonNode& v) {
         UpdateClientList u;
         read_record(v, "struct variant ServerRequest::UpdateClientList",
                     {{"hostname", false, [&](const JsonNode& f) { u.hostname = read_string(f); }},
                      {"action", false,
                       [&](const JsonNode& f) { u.action = read_client_list_action(f); }}});
         out = std::move(u);
       }},
      unit_request<CaptureFrame>("CaptureFrame", out),
      unit_request<InsertIdr>("InsertIdr", out),
      unit_request<StartRecording>("StartRecording", out),
      unit_request<StopRecording>("StopRecording", out),
      {"FirewallRules", Shape::Newtype,
       [&](const JsonNode& v) { out = FirewallRules{read_firewall_rule_change(v)}; }},
      unit_request<RegisterQuorDriver>("RegisterQuorDriver", out),
      {"UnregisterDriver", Shape::Newtype,
       [&](const JsonNode& v) { out = UnregisterDriver{read_string(v)}; }},
      unit_request<GetDriverList>("GetDriverList", out),
      unit_request<RestartSteamvr>("RestartSteamvr", out),
      unit_request<ShutdownSteamvr>("ShutdownSteamvr", out)};
  read_external_enum(n, variants);
  return out;
}

// The body is a bare JSON list of ButtonEvent records.
std::vector<ButtonEvent> read_button_events(std::string_view body) {
  return read_list<ButtonEvent>(parse_json_node(body), read_button_event);
}

// The only accepted variant is CustomInteractionProfile. Its input_ids go into a set, so a
// repeated id is stored once.
ReservedClientControlPacket read_reserved_client_packet(std::string_view text) {
  JsonNode n = parse_json_node(text);
  CustomInteractionProfile out;
  const Variant variants[] = {
      {"CustomInteractionProfile", Shape::Struct, [&](const JsonNode& v) {
         read_record(v, "struct variant ReservedClientControlPacket::CustomInteractionProfile",
                     {{"device_id", false, [&](const JsonNode& f) { out.device_id = read_u64(f); }},
                      {"input_ids", false, [&](const JsonNode& f) {
                         for (auto id : read_list<std::uint64_t>(f, read_u64)) {
                           out.input_ids.insert(id);
                         }
                       }}});
       }}};
  read_external_enum(n, variants);
  return out;
}

// The message takes the form "Failed to parse reserved packet: <error>. Packet: <packet>", each
// part passed through peer_log_text.
std::string reserved_packet_failure_message(std::string_view error, std::string_view packet) {
  // The parser's error quotes the packet's own text (an unknown variant's name, say); a packet
  // may be megabytes long, so both are cut.
  return "Failed to parse reserved packet: " + common::peer_log_text(error) +
         ". Packet: " + common::peer_log_text(packet);
}

}  // namespace quor::events
