// The core's dashboard events and the dashboard's requests: the records, their compact JSON form
// both ways, and the session-log tag and message of each event.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor/common/common.h"
#include "quor/events/json_read.h"

namespace quor::events {

using common::DeviceMotion;
using common::Duration;
using common::LogEntry;
using common::LogSeverity;
using common::Pose;

// A value that has no JSON text (a driver path that is not UTF-8).
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DebugGroup {
  std::string group;
  std::string message;
  friend bool operator==(const DebugGroup&, const DebugGroup&) = default;
};

// The session record in its stored JSON form; the settings engine owns its shape.
struct Session {
  nlohmann::json session;
  friend bool operator==(const Session&, const Session&) = default;
};

struct StatisticsSummary {
  std::uint64_t video_packets_total = 0;
  std::uint64_t video_packets_per_sec = 0;
  std::uint64_t video_mbytes_total = 0;
  float video_mbits_per_sec = 0;
  float total_latency_ms = 0;
  float network_latency_ms = 0;
  float encode_latency_ms = 0;
  float decode_latency_ms = 0;
  std::uint64_t packets_lost_total = 0;
  std::uint64_t packets_lost_per_sec = 0;
  std::uint32_t client_fps = 0;
  std::uint32_t server_fps = 0;
  std::uint32_t battery_hmd = 0;
  bool hmd_plugged = false;
  friend bool operator==(const StatisticsSummary&, const StatisticsSummary&) = default;
};

// Bits per second; a limiter switched off in the settings is absent.
struct BitrateDirectives {
  std::optional<float> scaled_calculated_throughput_bps;
  std::optional<float> decoder_latency_limiter_bps;
  std::optional<float> network_latency_limiter_bps;
  std::optional<float> encoder_latency_limiter_bps;
  std::optional<float> manual_max_throughput_bps;
  std::optional<float> manual_min_throughput_bps;
  float requested_bitrate_bps = 0;
  friend bool operator==(const BitrateDirectives&, const BitrateDirectives&) = default;
};

// Durations in seconds.
struct GraphStatistics {
  float total_pipeline_latency_s = 0;
  float game_time_s = 0;
  float server_compositor_s = 0;
  float encoder_s = 0;
  float network_s = 0;
  float decoder_s = 0;
  float decoder_queue_s = 0;
  float client_compositor_s = 0;
  float vsync_queue_s = 0;
  float client_fps = 0;
  float server_fps = 0;
  BitrateDirectives bitrate_directives;
  float throughput_bps = 0;
  float bitrate_bps = 0;
  friend bool operator==(const GraphStatistics&, const GraphStatistics&) = default;
};

struct TrackingEvent {
  std::vector<std::pair<std::string, DeviceMotion>> device_motions;
  std::array<std::optional<common::HandSkeleton>, 2> hand_skeletons;  // left, right
  std::array<std::optional<Pose>, 2> eye_gazes;                       // left, right
  std::optional<std::vector<float>> fb_face_expression;
  std::optional<std::vector<float>> htc_eye_expression;
  std::optional<std::vector<float>> htc_lip_expression;
  friend bool operator==(const TrackingEvent&, const TrackingEvent&) = default;
};

// Variant 0 Binary, 1 Scalar; the same value the control packets carry.
using ButtonReading = common::ButtonValue;

struct ButtonEvent {
  std::string path;
  ButtonReading value;
  friend bool operator==(const ButtonEvent&, const ButtonEvent&) = default;
};

struct Buttons {
  std::vector<ButtonEvent> entries;
  friend bool operator==(const Buttons&, const Buttons&) = default;
};

struct HapticsEvent {
  std::string path;
  Duration duration;
  float frequency = 0;
  float amplitude = 0;
  friend bool operator==(const HapticsEvent&, const HapticsEvent&) = default;
};

struct DriversList {
  std::vector<std::filesystem::path> paths;
  friend bool operator==(const DriversList&, const DriversList&) = default;
};

struct ServerRequestsSelfRestart {
  friend bool operator==(const ServerRequestsSelfRestart&,
                         const ServerRequestsSelfRestart&) = default;
};

struct AdbEvent {
  float download_progress = 0;
  friend bool operator==(const AdbEvent&, const AdbEvent&) = default;
};

struct NewVersionFound {
  std::string version;
  std::string message;
  friend bool operator==(const NewVersionFound&, const NewVersionFound&) = default;
};

// The variant index is the event's index; its name is the JSON "id".
using EventType = std::variant<LogEntry, DebugGroup, Session, StatisticsSummary, GraphStatistics,
                               TrackingEvent, Buttons, HapticsEvent, DriversList,
                               ServerRequestsSelfRestart, AdbEvent, NewVersionFound>;

inline constexpr std::array<std::string_view, 12> kEventNames = {
    "Log",      "DebugGroup",     "Session", "StatisticsSummary", "GraphStatistics",
    "Tracking", "Buttons",        "Haptics", "DriversList",       "ServerRequestsSelfRestart",
    "Adb",      "NewVersionFound"};

struct EventMessage {
  std::string timestamp;
  EventType event_type;
  friend bool operator==(const EventMessage&, const EventMessage&) = default;
};

// Compact JSON appended to `out`: {"id":"Name","data":payload}, no "data" for a variant without
// one. Throws WriteError for a driver path that is not UTF-8.
void serialize_event(std::string& out, const EventType& event);
// {"timestamp":...,"event_type":{...}}
void serialize_event_message(std::string& out, const EventMessage& message);
void write_button_reading_json(std::string& out, const ButtonReading& value);

// Reads one event line, "id" and "data" in either order or as the array [id, data]. Throws
// ReadError with the reader's text.
EventType parse_event_text(std::string_view text);

// The session-log tag ("INFO", "STATS", the group of a DebugGroup ...) and message of an event.
std::string event_log_tag(const EventType& event);
std::string event_log_message(const EventType& event);

// Dashboard requests.

enum class ConnectionState { Disconnected, Connecting, Connected, Streaming, Disconnecting };
enum class FirewallRuleChange { Add, Remove };

namespace client_list {
struct AddIfMissing {
  bool trusted = false;
  std::vector<common::IpAddress> manual_ips;
  friend bool operator==(const AddIfMissing&, const AddIfMissing&) = default;
};
struct SetDisplayName {
  std::string name;
  friend bool operator==(const SetDisplayName&, const SetDisplayName&) = default;
};
struct Trust {
  friend bool operator==(const Trust&, const Trust&) = default;
};
struct SetManualIps {
  std::vector<common::IpAddress> ips;
  friend bool operator==(const SetManualIps&, const SetManualIps&) = default;
};
struct RemoveEntry {
  friend bool operator==(const RemoveEntry&, const RemoveEntry&) = default;
};
struct UpdateCurrentIp {
  std::optional<common::IpAddress> ip;  // absent clears the stored address
  friend bool operator==(const UpdateCurrentIp&, const UpdateCurrentIp&) = default;
};
struct SetConnectionState {
  ConnectionState state = ConnectionState::Disconnected;
  friend bool operator==(const SetConnectionState&, const SetConnectionState&) = default;
};
}  // namespace client_list

using ClientListAction =
    std::variant<client_list::AddIfMissing, client_list::SetDisplayName, client_list::Trust,
                 client_list::SetManualIps, client_list::RemoveEntry, client_list::UpdateCurrentIp,
                 client_list::SetConnectionState>;

// One step into the session tree: an object key or an array position.
using PathStep = std::variant<std::string, std::uint64_t>;

struct PathValuePair {
  std::vector<PathStep> path;
  nlohmann::json value;
  friend bool operator==(const PathValuePair&, const PathValuePair&) = default;
};

namespace request {
struct GetSession {
  friend bool operator==(const GetSession&, const GetSession&) = default;
};
struct UpdateSession {
  nlohmann::json session;
  friend bool operator==(const UpdateSession&, const UpdateSession&) = default;
};
struct SetValues {
  std::vector<PathValuePair> values;
  friend bool operator==(const SetValues&, const SetValues&) = default;
};
struct UpdateClientList {
  std::string hostname;
  ClientListAction action;
  friend bool operator==(const UpdateClientList&, const UpdateClientList&) = default;
};
#define QUOR_UNIT_REQUEST(Name)                                 \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  };
QUOR_UNIT_REQUEST(CaptureFrame)
QUOR_UNIT_REQUEST(InsertIdr)
QUOR_UNIT_REQUEST(StartRecording)
QUOR_UNIT_REQUEST(StopRecording)
QUOR_UNIT_REQUEST(RegisterQuorDriver)
QUOR_UNIT_REQUEST(GetDriverList)
QUOR_UNIT_REQUEST(RestartSteamvr)
QUOR_UNIT_REQUEST(ShutdownSteamvr)
#undef QUOR_UNIT_REQUEST
struct FirewallRules {
  FirewallRuleChange change = FirewallRuleChange::Add;
  friend bool operator==(const FirewallRules&, const FirewallRules&) = default;
};
struct UnregisterDriver {
  std::filesystem::path path;
  friend bool operator==(const UnregisterDriver&, const UnregisterDriver&) = default;
};
}  // namespace request

using ServerRequest =
    std::variant<LogEntry, request::GetSession, request::UpdateSession, request::SetValues,
                 request::UpdateClientList, request::CaptureFrame, request::InsertIdr,
                 request::StartRecording, request::StopRecording, request::FirewallRules,
                 request::RegisterQuorDriver, request::UnregisterDriver, request::GetDriverList,
                 request::RestartSteamvr, request::ShutdownSteamvr>;

// The JSON of a reserved client control packet; its one variant.
struct CustomInteractionProfile {
  std::uint64_t device_id = 0;
  common::PathIdSet input_ids;
  friend bool operator==(const CustomInteractionProfile&,
                         const CustomInteractionProfile&) = default;
};
using ReservedClientControlPacket = CustomInteractionProfile;

// Body of "/api/dashboard-request".
ServerRequest read_server_request(std::string_view body);
// Body of "/api/set-buttons".
std::vector<ButtonEvent> read_button_events(std::string_view body);
ReservedClientControlPacket read_reserved_client_packet(std::string_view text);
// The log line for a reserved packet that does not read; the packet text and the error (which
// may quote it) are kept to one line with their control characters escaped, so a client cannot
// forge further log lines.
std::string reserved_packet_failure_message(std::string_view error, std::string_view packet);

}  // namespace quor::events
