#pragma once

// The session file's records: the root `SessionConfig` (session.json), the flat SteamVR-side
// driver configuration `OpenvrConfig` and one known headset client `ClientConnectionConfig`.
// They have one JSON shape each, read and written by the settings engine from the tables here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quor/session/settings.h"

namespace quor::session {

// A plain carrier of values the core sets elsewhere; the integer-coded members hold plain
// numbers. Member order is the file's key order.
struct OpenvrConfig {
  static constexpr std::string_view record_name = "OpenvrConfig";
  std::uint32_t eye_resolution_width = 800;
  std::uint32_t eye_resolution_height = 900;
  std::uint32_t target_eye_resolution_width = 800;
  std::uint32_t target_eye_resolution_height = 900;
  bool tracking_ref_only = false;
  bool enable_vive_tracker_proxy = false;
  std::uint64_t minimum_idr_interval_ms = 0;
  std::uint32_t adapter_index = 0;
  std::uint8_t codec = 0;
  std::uint32_t h264_profile = 0;
  std::uint32_t refresh_rate = 60;
  bool use_10bit_encoder = false;
  bool use_full_range_encoding = false;
  float encoding_gamma = 0.0f;
  bool enable_hdr = false;
  bool force_hdr_srgb_correction = false;
  bool clamp_hdr_extended_range = false;
  bool enable_amf_pre_analysis = false;
  bool enable_vbaq = false;
  bool enable_amf_hmqb = false;
  bool use_amf_preproc = false;
  std::uint32_t amf_preproc_sigma = 0;
  std::uint32_t amf_preproc_tor = 0;
  std::uint32_t encoder_quality_preset = 0;
  std::uint32_t rate_control_mode = 0;
  bool filler_data = false;
  std::uint32_t entropy_coding = 0;
  bool force_sw_encoding = false;
  std::uint32_t sw_thread_count = 0;
  bool controller_is_tracker = false;
  bool controllers_enabled = false;
  bool body_tracking_vive_enabled = false;
  bool body_tracking_has_legs = false;
  bool enable_foveated_encoding = false;
  float foveation_center_size_x = 0.0f;
  float foveation_center_size_y = 0.0f;
  float foveation_center_shift_x = 0.0f;
  float foveation_center_shift_y = 0.0f;
  float foveation_edge_ratio_x = 0.0f;
  float foveation_edge_ratio_y = 0.0f;
  bool enable_color_correction = false;
  float brightness = 0.0f;
  float contrast = 0.0f;
  float saturation = 0.0f;
  float gamma = 0.0f;
  float sharpening = 0.0f;
  bool linux_async_compute = false;
  bool linux_async_reprojection = false;
  std::uint32_t nvenc_quality_preset = 0;
  std::uint32_t nvenc_tuning_preset = 0;
  std::uint32_t nvenc_multi_pass = 0;
  std::uint32_t nvenc_adaptive_quantization_mode = 0;
  std::int64_t nvenc_low_delay_key_frame_scale = 0;
  std::int64_t nvenc_refresh_rate = 0;
  bool enable_intra_refresh = false;
  std::int64_t intra_refresh_period = 0;
  std::int64_t intra_refresh_count = 0;
  std::int64_t max_num_ref_frames = 0;
  std::int64_t gop_length = 0;
  std::int64_t p_frame_strategy = 0;
  std::int64_t nvenc_rate_control_mode = 0;
  std::int64_t rc_buffer_size = 0;
  std::int64_t rc_initial_delay = 0;
  std::int64_t rc_max_bitrate = 0;
  std::int64_t rc_average_bitrate = 0;
  bool nvenc_enable_weighted_prediction = false;
  std::string capture_frame_dir = "/tmp";
  bool amd_bitrate_corruption_fix = false;
  bool use_separate_hand_trackers = false;
  std::int32_t _controller_profile = 0;
  bool _server_impl_debug = false;
  bool _client_impl_debug = false;
  bool _server_core_debug = false;
  bool _client_core_debug = false;
  bool _connection_debug = false;
  bool _sockets_debug = false;
  bool _server_gfx_debug = false;
  bool _client_gfx_debug = false;
  bool _encoder_debug = false;
  bool _decoder_debug = false;
  static constexpr auto fields() {
    using R = OpenvrConfig;
    return std::tuple{
        field("eye_resolution_width", &R::eye_resolution_width),
        field("eye_resolution_height", &R::eye_resolution_height),
        field("target_eye_resolution_width", &R::target_eye_resolution_width),
        field("target_eye_resolution_height", &R::target_eye_resolution_height),
        field("tracking_ref_only", &R::tracking_ref_only),
        field("enable_vive_tracker_proxy", &R::enable_vive_tracker_proxy),
        field("minimum_idr_interval_ms", &R::minimum_idr_interval_ms),
        field("adapter_index", &R::adapter_index),
        field("codec", &R::codec),
        field("h264_profile", &R::h264_profile),
        field("refresh_rate", &R::refresh_rate),
        field("use_10bit_encoder", &R::use_10bit_encoder),
        field("use_full_range_encoding", &R::use_full_range_encoding),
        field("encoding_gamma", &R::encoding_gamma),
        field("enable_hdr", &R::enable_hdr),
        field("force_hdr_srgb_correction", &R::force_hdr_srgb_correction),
        field("clamp_hdr_extended_range", &R::clamp_hdr_extended_range),
        field("enable_amf_pre_analysis", &R::enable_amf_pre_analysis),
        field("enable_vbaq", &R::enable_vbaq),
        field("enable_amf_hmqb", &R::enable_amf_hmqb),
        field("use_amf_preproc", &R::use_amf_preproc),
        field("amf_preproc_sigma", &R::amf_preproc_sigma),
        field("amf_preproc_tor", &R::amf_preproc_tor),
        field("encoder_quality_preset", &R::encoder_quality_preset),
        field("rate_control_mode", &R::rate_control_mode),
        field("filler_data", &R::filler_data),
        field("entropy_coding", &R::entropy_coding),
        field("force_sw_encoding", &R::force_sw_encoding),
        field("sw_thread_count", &R::sw_thread_count),
        field("controller_is_tracker", &R::controller_is_tracker),
        field("controllers_enabled", &R::controllers_enabled),
        field("body_tracking_vive_enabled", &R::body_tracking_vive_enabled),
        field("body_tracking_has_legs", &R::body_tracking_has_legs),
        field("enable_foveated_encoding", &R::enable_foveated_encoding),
        field("foveation_center_size_x", &R::foveation_center_size_x),
        field("foveation_center_size_y", &R::foveation_center_size_y),
        field("foveation_center_shift_x", &R::foveation_center_shift_x),
        field("foveation_center_shift_y", &R::foveation_center_shift_y),
        field("foveation_edge_ratio_x", &R::foveation_edge_ratio_x),
        field("foveation_edge_ratio_y", &R::foveation_edge_ratio_y),
        field("enable_color_correction", &R::enable_color_correction),
        field("brightness", &R::brightness),
        field("contrast", &R::contrast),
        field("saturation", &R::saturation),
        field("gamma", &R::gamma),
        field("sharpening", &R::sharpening),
        field("linux_async_compute", &R::linux_async_compute),
        field("linux_async_reprojection", &R::linux_async_reprojection),
        field("nvenc_quality_preset", &R::nvenc_quality_preset),
        field("nvenc_tuning_preset", &R::nvenc_tuning_preset),
        field("nvenc_multi_pass", &R::nvenc_multi_pass),
        field("nvenc_adaptive_quantization_mode", &R::nvenc_adaptive_quantization_mode),
        field("nvenc_low_delay_key_frame_scale", &R::nvenc_low_delay_key_frame_scale),
        field("nvenc_refresh_rate", &R::nvenc_refresh_rate),
        field("enable_intra_refresh", &R::enable_intra_refresh),
        field("intra_refresh_period", &R::intra_refresh_period),
        field("intra_refresh_count", &R::intra_refresh_count),
        field("max_num_ref_frames", &R::max_num_ref_frames),
        field("gop_length", &R::gop_length),
        field("p_frame_strategy", &R::p_frame_strategy),
        field("nvenc_rate_control_mode", &R::nvenc_rate_control_mode),
        field("rc_buffer_size", &R::rc_buffer_size),
        field("rc_initial_delay", &R::rc_initial_delay),
        field("rc_max_bitrate", &R::rc_max_bitrate),
        field("rc_average_bitrate", &R::rc_average_bitrate),
        field("nvenc_enable_weighted_prediction", &R::nvenc_enable_weighted_prediction),
        field("capture_frame_dir", &R::capture_frame_dir),
        field("amd_bitrate_corruption_fix", &R::amd_bitrate_corruption_fix),
        field("use_separate_hand_trackers", &R::use_separate_hand_trackers),
        field("_controller_profile", &R::_controller_profile),
        field("_server_impl_debug", &R::_server_impl_debug),
        field("_client_impl_debug", &R::_client_impl_debug),
        field("_server_core_debug", &R::_server_core_debug),
        field("_client_core_debug", &R::_client_core_debug),
        field("_connection_debug", &R::_connection_debug),
        field("_sockets_debug", &R::_sockets_debug),
        field("_server_gfx_debug", &R::_server_gfx_debug),
        field("_client_gfx_debug", &R::_client_gfx_debug),
        field("_encoder_debug", &R::_encoder_debug),
        field("_decoder_debug", &R::_decoder_debug)};
  }
  friend bool operator==(const OpenvrConfig&, const OpenvrConfig&) = default;
};

// What one client-list entry may hold. Names and addresses come from any host of the local
// network (a headset's handshake, the dashboard's requests) and the list is written whole with
// every change, so each is bounded before it is stored:
// - A display name is a device's name as its owner sees it ("Quest 3", "Anna's Pico"); 128 bytes
//   hold any such name (32 characters of any script, 42 of most). A longer one is cut at a
//   character's end.
// - A host name is the entry's key, so a longer one is refused, never cut: 255 bytes is the most
//   a DNS or multicast-DNS name can have.
// - Manual addresses are typed in by the user, one or two per network a headset joins.
// Together, a full list of the longest entries, every byte of their names one the file writes as
// a six-byte escape, keeps session.json under a quarter megabyte.
inline constexpr std::size_t kMaxDisplayNameBytes = 128;
inline constexpr std::size_t kMaxHostnameBytes = 255;
inline constexpr std::size_t kMaxManualIps = 16;

// The longest start of `text` (UTF-8) of at most `max_bytes` that ends at a character's end, so
// that a cut never leaves a broken character for the JSON writer to throw on.
inline std::string_view cut_at_character_end(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

struct ClientConnectionConfig {
  static constexpr std::string_view record_name = "ClientConnectionConfig";
  std::string display_name;
  std::optional<IpAddress> current_ip;  // may be absent from the file
  IpAddressSet manual_ips;
  bool trusted = false;
  ConnectionState connection_state = ConnectionState::Disconnected;
  // When the client last started or ended streaming, as a place in the list's own count of
  // such moments (larger is later): a count and not a time, so that no clock set back or
  // forward, and no restart, changes which client streamed last. Absent while it never
  // streamed; files from before it was kept lack it.
  std::optional<std::uint64_t> stream_sequence;
  // The address the client last streamed from. After a restart it tells the headset's own
  // address from others that announce its name, which `current_ip` cannot: that is whoever last
  // took a control connection under the name. Absent while it never streamed; files from before
  // it was kept lack it.
  std::optional<IpAddress> stream_ip;
  static constexpr auto fields() {
    using R = ClientConnectionConfig;
    return std::tuple{field("display_name", &R::display_name),
                      field("current_ip", &R::current_ip),
                      field("manual_ips", &R::manual_ips),
                      field("trusted", &R::trusted),
                      field("connection_state", &R::connection_state),
                      field("stream_sequence", &R::stream_sequence).left_out_when_absent(),
                      field("stream_ip", &R::stream_ip).left_out_when_absent()};
  }
  friend bool operator==(const ClientConnectionConfig&, const ClientConnectionConfig&) = default;
};

// Known clients by key (the client's hostname); written as one object, keys in byte order.
using ClientConnections = std::map<std::string, ClientConnectionConfig>;

struct SessionConfig {
  static constexpr std::string_view record_name = "SessionConfig";
  SemVer server_version;
  OpenvrConfig openvr_config;
  ClientConnections client_connections;
  SettingsDefault session_settings;
  static constexpr auto fields() {
    using R = SessionConfig;
    return std::tuple{field("server_version", &R::server_version),
                      field("openvr_config", &R::openvr_config),
                      field("client_connections", &R::client_connections),
                      field("session_settings", &R::session_settings)};
  }
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

}  // namespace quor::session
