/*
 * Builds the compact JSON text of dashboard events by appending to a caller's string, and derives
 * each event's session-log tag and message. serialize_event writes the "id" taken from kEventNames
 * at the variant's index, then uses std::visit to reach the write_payload overload for the held
 * type. serialize_event_message wraps that output with the timestamp. Both public serializers
 * build into a local string and append it only when complete, so a WriteError thrown partway
 * leaves the caller's string unchanged. event_log_message reuses the same payload writers to turn
 * several event kinds into JSON text.
 */
#include "quor/common/json_out.h"
#include "quor/events/events.h"

namespace quor::events {

namespace {

using common::append_bool;
using common::append_f32;
using common::append_json_string;
using common::append_key;
using common::append_optional_f32;
using common::append_u64;

// Merges several lambdas into one visitor: each lambda's operator() becomes an overload, so
// std::visit calls the lambda whose parameter matches the held alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// The deduction guide lets Overloaded{...} take its base types from the lambdas, whose types
// cannot be named.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A comma goes before every element except the first, so an empty vector gives "[]" and {1, 2}
// gives "[1,2]" (digits as append_f32 formats them).
void write_f32_list(std::string& out, const std::vector<float>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    append_f32(out, v[i]);
  }
  out += ']';
}

// An absent list becomes null, which stays distinct from a present but empty list written as "[]".
void write_optional_f32_list(std::string& out, const std::optional<std::vector<float>>& v) {
  if (v) {
    write_f32_list(out, *v);
  } else {
    out += "null";
  }
}

// Secs 1 and nanos 500000000 give {"secs":1,"nanos":500000000}.
void write_duration(std::string& out, const Duration& d) {
  out += "{\"secs\":";
  append_u64(out, d.secs);
  out += ",\"nanos\":";
  append_u64(out, d.nanos);
  out += '}';
}

void write_payload(std::string& out, const LogEntry& e) {
  out += "{\"severity\":";
  append_json_string(out, common::log_severity_name(e.severity));
  append_key(out, "content");
  append_json_string(out, e.content);
  out += '}';
}

void write_payload(std::string& out, const DebugGroup& g) {
  out += "{\"group\":";
  append_json_string(out, g.group);
  append_key(out, "message");
  append_json_string(out, g.message);
  out += '}';
}

// nlohmann's dump() with no indent argument emits compact JSON, matching the rest of the output.
void write_payload(std::string& out, const Session& s) {
  out += s.session.dump();
}

void write_payload(std::string& out, const StatisticsSummary& s) {
  // `out += '{'` returns out, so the first key is written straight after the brace; the true
  // argument is passed only for this opening key, where no separating comma may precede it.
  append_key(out += '{', "video_packets_total", true);
  append_u64(out, s.video_packets_total);
  append_key(out, "video_packets_per_sec");
  append_u64(out, s.video_packets_per_sec);
  append_key(out, "video_mbytes_total");
  append_u64(out, s.video_mbytes_total);
  append_key(out, "video_mbits_per_sec");
  append_f32(out, s.video_mbits_per_sec);
  append_key(out, "total_latency_ms");
  append_f32(out, s.total_latency_ms);
  append_key(out, "network_latency_ms");
  append_f32(out, s.network_latency_ms);
  append_key(out, "encode_latency_ms");
  append_f32(out, s.encode_latency_ms);
  append_key(out, "decode_latency_ms");
  append_f32(out, s.decode_latency_ms);
  append_key(out, "packets_lost_total");
  append_u64(out, s.packets_lost_total);
  append_key(out, "packets_lost_per_sec");
  append_u64(out, s.packets_lost_per_sec);
  append_key(out, "client_fps");
  append_u64(out, s.client_fps);
  append_key(out, "server_fps");
  append_u64(out, s.server_fps);
  append_key(out, "battery_hmd");
  append_u64(out, s.battery_hmd);
  append_key(out, "hmd_plugged");
  append_bool(out, s.hmd_plugged);
  out += '}';
}

// Each limiter goes through append_optional_f32, so an absent limiter keeps its key and uses that
// helper's form for a missing value; requested_bitrate_bps is not optional and is written as a
// plain float.
void write_bitrate_directives(std::string& out, const BitrateDirectives& b) {
  append_key(out += '{', "scaled_calculated_throughput_bps", true);
  append_optional_f32(out, b.scaled_calculated_throughput_bps);
  append_key(out, "decoder_latency_limiter_bps");
  append_optional_f32(out, b.decoder_latency_limiter_bps);
  append_key(out, "network_latency_limiter_bps");
  append_optional_f32(out, b.network_latency_limiter_bps);
  append_key(out, "encoder_latency_limiter_bps");
  append_optional_f32(out, b.encoder_latency_limiter_bps);
  append_key(out, "manual_max_throughput_bps");
  append_optional_f32(out, b.manual_max_throughput_bps);
  append_key(out, "manual_min_throughput_bps");
  append_optional_f32(out, b.manual_min_throughput_bps);
  append_key(out, "requested_bitrate_bps");
  append_f32(out, b.requested_bitrate_bps);
  out += '}';
}

void write_payload(std::string& out, const GraphStatistics& g) {
  // The order of this table sets the key order in the output, and all eleven entries come before
  // the nested bitrate_directives object.
  const std::pair<std::string_view, float> before[] = {
      {"total_pipeline_latency_s", g.total_pipeline_latency_s},
      {"game_time_s", g.game_time_s},
      {"server_compositor_s", g.server_compositor_s},
      {"encoder_s", g.encoder_s},
      {"network_s", g.network_s},
      {"decoder_s", g.decoder_s},
      {"decoder_queue_s", g.decoder_queue_s},
      {"client_compositor_s", g.client_compositor_s},
      {"vsync_queue_s", g.vsync_queue_s},
      {"client_fps", g.client_fps},
      {"server_fps", g.server_fps}};
  out += '{';
  bool first = true;
  // first is true only on the first pass, so only the opening key is written without a leading
  // comma.
  for (const auto& [name, value] : before) {
    append_key(out, name, first);
    append_f32(out, value);
    first = false;
  }
  append_key(out, "bitrate_directives");
  write_bitrate_directives(out, g.bitrate_directives);
  append_key(out, "throughput_bps");
  append_f32(out, g.throughput_bps);
  append_key(out, "bitrate_bps");
  append_f32(out, g.bitrate_bps);
  out += '}';
}

void write_payload(std::string& out, const TrackingEvent& t) {
  // Each device motion becomes a two-element array [name, motion] rather than an object.
  out += "{\"device_motions\":[";
  for (std::size_t i = 0; i < t.device_motions.size(); ++i) {
    if (i) out += ',';
    out += '[';
    append_json_string(out, t.device_motions[i].first);
    out += ',';
    common::write_device_motion_json(out, t.device_motions[i].second);
    out += ']';
  }
  out += "],\"hand_skeletons\":[";
  // There are exactly two slots, left then right. A missing hand writes null, and a present one
  // writes an array of kHandJoints poses.
  for (std::size_t h = 0; h < 2; ++h) {
    if (h) out += ',';
    if (!t.hand_skeletons[h]) {
      out += "null";
      continue;
    }
    out += '[';
    for (std::size_t j = 0; j < common::kHandJoints; ++j) {
      if (j) out += ',';
      common::write_pose_json(out, (*t.hand_skeletons[h])[j]);
    }
    out += ']';
  }
  out += "],\"eye_gazes\":[";
  for (std::size_t e = 0; e < 2; ++e) {
    if (e) out += ',';
    if (t.eye_gazes[e]) {
      common::write_pose_json(out, *t.eye_gazes[e]);
    } else {
      out += "null";
    }
  }
  // This closes eye_gazes. The three expression lists that follow each keep their key even when
  // absent, in which case they are written as null.
  out += ']';
  append_key(out, "fb_face_expression");
  write_optional_f32_list(out, t.fb_face_expression);
  append_key(out, "htc_eye_expression");
  write_optional_f32_list(out, t.htc_eye_expression);
  append_key(out, "htc_lip_expression");
  write_optional_f32_list(out, t.htc_lip_expression);
  out += '}';
}

// This payload is a bare array of {"path","value"} objects, not wrapped in an outer object.
void write_payload(std::string& out, const Buttons& b) {
  out += '[';
  for (std::size_t i = 0; i < b.entries.size(); ++i) {
    if (i) out += ',';
    out += "{\"path\":";
    append_json_string(out, b.entries[i].path);
    append_key(out, "value");
    write_button_reading_json(out, b.entries[i].value);
    out += '}';
  }
  out += ']';
}

void write_payload(std::string& out, const HapticsEvent& h) {
  out += "{\"path\":";
  append_json_string(out, h.path);
  append_key(out, "duration");
  write_duration(out, h.duration);
  append_key(out, "frequency");
  append_f32(out, h.frequency);
  append_key(out, "amplitude");
  append_f32(out, h.amplitude);
  out += '}';
}

void write_payload(std::string& out, const DriversList& d) {
  // Check every path first so a failure leaves `out` as it was.
  for (const auto& p : d.paths) {
    if (!common::valid_utf8(p.native())) throw WriteError("path contains invalid UTF-8 characters");
  }
  out += '[';
  for (std::size_t i = 0; i < d.paths.size(); ++i) {
    if (i) out += ',';
    // native() is written as is; the loop above has already checked every path, so this point is
    // reached only when all are UTF-8.
    append_json_string(out, d.paths[i].native());
  }
  out += ']';
}

void write_payload(std::string& out, const AdbEvent& a) {
  out += "{\"download_progress\":";
  append_f32(out, a.download_progress);
  out += '}';
}

void write_payload(std::string& out, const NewVersionFound& v) {
  out += "{\"version\":";
  append_json_string(out, v.version);
  append_key(out, "message");
  append_json_string(out, v.message);
  out += '}';
}

// This overload writes nothing. serialize_event skips it at run time, but the generic lambda in
// std::visit is instantiated for every alternative, so an overload must exist for the code to
// compile.
void write_payload(std::string&, const ServerRequestsSelfRestart&) {}

}  // namespace

// The reading is written as a one-key object named after its alternative: true gives
// {"Binary":true} and 0.5 gives {"Scalar":0.5}. Anything that is not bool is read as the float
// alternative.
void write_button_reading_json(std::string& out, const ButtonReading& value) {
  if (const bool* b = std::get_if<bool>(&value)) {
    out += "{\"Binary\":";
    append_bool(out, *b);
  } else {
    out += "{\"Scalar\":";
    append_f32(out, std::get<float>(value));
  }
  out += '}';
}

void serialize_event(std::string& out, const EventType& event) {
  // The body is built locally and added to out only at the end, so a WriteError from a DriversList
  // payload leaves out exactly as the caller passed it.
  std::string body = "{\"id\":";
  append_json_string(body, kEventNames[event.index()]);
  // A self-restart event serializes as {"id":"ServerRequestsSelfRestart"} with no "data" key,
  // because it has no payload.
  if (!std::holds_alternative<ServerRequestsSelfRestart>(event)) {
    append_key(body, "data");
    std::visit([&](const auto& payload) { write_payload(body, payload); }, event);
  }
  body += '}';
  out += body;
}

void serialize_event_message(std::string& out, const EventMessage& message) {
  // The nested event is written into this same local body, so a failure in serialize_event also
  // leaves out untouched.
  std::string body = "{\"timestamp\":";
  append_json_string(body, message.timestamp);
  append_key(body, "event_type");
  serialize_event(body, message.event_type);
  body += '}';
  out += body;
}

// Most variants map to a fixed tag. A LogEntry maps to its severity word, and a DebugGroup uses
// its own group string, which may therefore be any text.
std::string event_log_tag(const EventType& event) {
  return std::visit(Overloaded{
                        [](const LogEntry& e) -> std::string {
                          switch (e.severity) {
                            case LogSeverity::Debug:
                              return "DEBUG";
                            case LogSeverity::Info:
                              return "INFO";
                            case LogSeverity::Warning:
                              return "WARNING";
                            case LogSeverity::Error:
                              return "ERROR";
                          }
                          // This is reached only when severity holds a value outside the four
                          // enumerators, which then falls back to "INFO"; it also keeps control
                          // from falling off the end of the lambda.
                          return "INFO";
                        },
                        [](const DebugGroup& g) -> std::string { return g.group; },
                        [](const Session&) -> std::string { return "SESSION"; },
                        [](const StatisticsSummary&) -> std::string { return "STATS"; },
                        [](const GraphStatistics&) -> std::string { return "GRAPH"; },
                        [](const TrackingEvent&) -> std::string { return "TRACKING"; },
                        [](const Buttons&) -> std::string { return "BUTTONS"; },
                        [](const HapticsEvent&) -> std::string { return "HAPTICS"; },
                        [](const DriversList&) -> std::string { return "DRV LIST"; },
                        [](const ServerRequestsSelfRestart&) -> std::string { return "RESTART"; },
                        [](const AdbEvent&) -> std::string { return "ADB"; },
                        [](const NewVersionFound&) -> std::string { return "NEW VER"; },
                    },
                    event);
}

std::string event_log_message(const EventType& event) {
  // Writes a payload into a fresh string. For a DriversList with a non-UTF-8 path, the WriteError
  // propagates out of event_log_message.
  auto json = [](const auto& payload) {
    std::string out;
    write_payload(out, payload);
    return out;
  };
  // Log and debug events return their text, Session returns "Updated", and both statistics
  // variants return an empty message. NewVersionFound returns only the version, without its
  // message field.
  return std::visit(Overloaded{
                        [](const LogEntry& e) -> std::string { return e.content; },
                        [](const DebugGroup& g) -> std::string { return g.message; },
                        [](const Session&) -> std::string { return "Updated"; },
                        [](const StatisticsSummary&) -> std::string { return {}; },
                        [](const GraphStatistics&) -> std::string { return {}; },
                        [&](const TrackingEvent& p) -> std::string { return json(p); },
                        [&](const Buttons& p) -> std::string { return json(p); },
                        [&](const HapticsEvent& p) -> std::string { return json(p); },
                        [&](const DriversList& p) -> std::string { return json(p); },
                        [](const ServerRequestsSelfRestart&) -> std::string {
                          return "Request for server restart";
                        },
                        [&](const AdbEvent& p) -> std::string { return json(p); },
                        [](const NewVersionFound& v) -> std::string { return v.version; },
                    },
                    event);
}

}  // namespace quor::events
