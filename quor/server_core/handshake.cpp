/*
 * Works out what a client's handshake settles on and turns it into the forms other parts need.
 * negotiate_stream combines the settings with the client's capabilities through
 * view_resolution_for and choose_refresh_rate, lowering each encoder switch the client cannot
 * decode and noting a warning each time; stream_negotiation copies the result into the record the
 * client receives. openvr_config_from_session rebuilds the OpenVR configuration from the session's
 * settings while keeping the negotiated fields from the stored record, and apply_stream_choice
 * then writes a fresh choice over those fields. The remaining functions convert session values
 * into socket types and start the user's connect and disconnect scripts.
 */
#include "quor/server_core/handshake.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

// The process environment, which run_client_script copies into the script's environment.
extern char** environ;

namespace quor::server_core {

namespace {

std::uint32_t round_down_32(float x) {
  // The negated test sends zero, negative and NaN sizes to 0 before the integer cast.
  if (!(x > 0)) return 0;
  const auto whole = static_cast<std::uint64_t>(x);
  // Truncates, then drops the remainder of 32: 1000.7 becomes 1000, then 992.
  return static_cast<std::uint32_t>((whole / 32) * 32);
}

// Shortest text that reads back as the same float: 72 Hz prints as "72", 59.94 as "59.94".
std::string rate_text(float rate) {
  char buffer[32];
  // to_chars writes no terminator, so the returned end pointer gives the length of the text.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, rate).ptr;
  return std::string(buffer, end);
}

template <class E>
std::uint32_t index_of(E e) {
  // The enumerator's underlying value, stored as a plain number in the OpenVR configuration.
  return static_cast<std::uint32_t>(e);
}

}  // namespace

ViewResolution view_resolution_for(const session::FrameSize& size, std::uint32_t client_width,
                                   std::uint32_t client_height) {
  float width = 0;
  float height = 0;
  // A float alternative is a scale of the client's view: 0.75 with a 1832x1920 client gives
  // 1374x1440, rounded to 1344x1440.
  if (const auto* scale = std::get_if<float>(&size.value)) {
    width = static_cast<float>(client_width) * *scale;
    height = static_cast<float>(client_height) * *scale;
  } else {
    const auto& absolute = std::get<session::FrameSizeAbsolute>(size.value);
    width = static_cast<float>(absolute.width);
    if (absolute.height) {
      height = static_cast<float>(*absolute.height);
    } else if (client_width != 0) {
      height = width * static_cast<float>(client_height) / static_cast<float>(client_width);
    }
  }
  return {round_down_32(width), round_down_32(height)};
}

std::optional<float> choose_refresh_rate(const std::vector<float>& offered, float preferred) {
  std::optional<float> best;
  for (float rate : offered) {
    // Strict less-than keeps the first of equally near rates: offered {60, 90} with 75 preferred
    // gives 60. An empty list leaves best empty.
    if (!best || std::fabs(rate - preferred) < std::fabs(*best - preferred)) best = rate;
  }
  return best;
}

common::Result<StreamChoice, std::string> negotiate_stream(
    const session::Settings& settings, const common::ClientVideoCapabilities& client) {
  const auto& video = settings.video;
  const auto& encoder = video.encoder_config;
  StreamChoice c;
  c.stream_view =
      view_resolution_for(video.transcoding_view_resolution, client.width, client.height);
  c.target_view =
      view_resolution_for(video.emulated_headset_view_resolution, client.width, client.height);

  const auto rate = choose_refresh_rate(client.refresh_rates, video.preferred_fps);
  // Also rejects a chosen rate of zero, a negative rate or NaN, none of which gives a frame
  // interval.
  if (!rate || !(*rate > 0)) {
    return std::string("The client offers no usable refresh rate");
  }
  c.refresh_rate = *rate;
  // Exact float comparison, so any difference triggers the warning: preferred 75 with offers {72,
  // 90} gives "Using 72Hz".
  if (*rate != video.preferred_fps) {
    c.warnings.push_back("Chosen refresh rate not supported. Using " + rate_text(*rate) +
                         "Hz");
  }

  if (const auto* foveation = video.foveated_encoding.content()) {
    // force_enable turns foveation on even when the client does not report support for it.
    if (foveation->force_enable || client.supports_foveated_encoding) {
      c.enable_foveated_encoding = true;
    } else {
      c.warnings.push_back("Foveated encoding is not supported by the client.");
    }
  }

  c.h264_profile = encoder.h264_profile;
  // High falls back to Main; the other profiles are kept without checking the client.
  if (c.h264_profile == session::H264Profile::High && !client.encoder_high_profile) {
    c.h264_profile = session::H264Profile::Main;
    c.warnings.push_back("High profile encoding is not supported by the client.");
  }

  // Each server_overrides flag picks the setting over the client's preference. Only 10-bit is then
  // checked against the client's encoder; full range, HDR and gamma are used as chosen.
  c.use_10bit = encoder.server_overrides_use_10bit ? encoder.use_10bit : client.prefer_10bit;
  if (c.use_10bit && !client.encoder_10_bits) {
    c.use_10bit = false;
    c.warnings.push_back("10 bits encoding is not supported by the client.");
  }
  c.use_full_range = encoder.server_overrides_use_full_range ? encoder.use_full_range
                                                             : client.prefer_full_range;
  c.enable_hdr = encoder.hdr.server_overrides_enable_hdr ? encoder.hdr.enable_hdr
                                                         : client.prefer_hdr;
  c.encoding_gamma = encoder.server_overrides_encoding_gamma ? encoder.encoding_gamma
                                                             : client.preferred_encoding_gamma;
  c.codec = video.preferred_codec;
  // Only AV1 is checked against the client and falls back to HEVC; the other codecs are kept
  // unchecked.
  if (c.codec == session::CodecType::AV1 && !client.encoder_av1) {
    c.codec = session::CodecType::Hevc;
    c.warnings.push_back("AV1 encoding is not supported by the client.");
  }
  return c;
}

common::StreamNegotiation stream_negotiation(const StreamChoice& choice,
                                             const common::ClientVideoCapabilities& client,
                                             std::uint32_t game_audio_sample_rate, bool wired) {
  common::StreamNegotiation n;
  n.width = choice.stream_view.width;
  n.height = choice.stream_view.height;
  n.refresh_rate_hint = choice.refresh_rate;
  n.game_audio_sample_rate = game_audio_sample_rate;
  n.enable_foveated_encoding = choice.enable_foveated_encoding;
  // Taken directly from the client's capabilities; the choice does not record it.
  n.use_multimodal_protocol = client.multimodal_protocol;
  n.use_full_range = choice.use_full_range;
  n.encoding_gamma = choice.encoding_gamma;
  n.enable_hdr = choice.enable_hdr;
  n.wired = wired;
  return n;
}

bool is_wired_address(const common::IpAddress& address) {
  // IPv4 counts every 127.x.x.x address; IPv6 counts only ::1, meaning fifteen zero octets
  // followed by a 1.
  if (!address.v6) return address.octets[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (address.octets[i] != 0) return false;
  }
  return address.octets[15] == 1;
}

nlohmann::json session_for_client(const session::SessionConfig& session) {
  nlohmann::json json = session::write(session);
  // Replaced after serialisation, so whatever the session lists under this key never reaches the
  // client.
  json["client_connections"] = nlohmann::json::object();
  return json;
}

session::OpenvrConfig openvr_config_from_session(const session::SessionConfig& session) {
  const session::Settings settings = session::session_to_settings(session);
  const auto& stored = session.openvr_config;
  const auto& video = settings.video;
  const auto& encoder = video.encoder_config;
  const auto& headset = settings.headset;
  session::OpenvrConfig c;

  // These negotiated fields stay as last stored until apply_stream_choice overwrites them. Every
  // field below is derived again from the current settings.
  c.eye_resolution_width = stored.eye_resolution_width;
  c.eye_resolution_height = stored.eye_resolution_height;
  c.target_eye_resolution_width = stored.target_eye_resolution_width;
  c.target_eye_resolution_height = stored.target_eye_resolution_height;
  c.refresh_rate = stored.refresh_rate;
  c.use_10bit_encoder = stored.use_10bit_encoder;
  c.use_full_range_encoding = stored.use_full_range_encoding;
  c.encoding_gamma = stored.encoding_gamma;
  c.enable_hdr = stored.enable_hdr;

  c.tracking_ref_only = headset.tracking_ref_only;
  c.enable_vive_tracker_proxy = headset.enable_vive_tracker_proxy;
  c.minimum_idr_interval_ms = settings.connection.minimum_idr_interval_ms;
  c.adapter_index = video.adapter_index;
  c.codec = static_cast<std::uint8_t>(video.preferred_codec);
  c.h264_profile = index_of(encoder.h264_profile);
  c.force_hdr_srgb_correction = encoder.hdr.force_hdr_srgb_correction;
  c.clamp_hdr_extended_range = encoder.hdr.clamp_hdr_extended_range;
  c.enable_amf_pre_analysis = encoder.amf.enable_pre_analysis;
  c.enable_vbaq = encoder.enable_vbaq;
  c.enable_amf_hmqb = encoder.amf.enable_hmqb;
  c.use_amf_preproc = encoder.amf.use_preproc;
  c.amf_preproc_sigma = encoder.amf.preproc_sigma;
  c.amf_preproc_tor = encoder.amf.preproc_tor;
  c.encoder_quality_preset = index_of(encoder.quality_preset);
  c.rate_control_mode = index_of(encoder.rate_control_mode);
  c.filler_data = encoder.filler_data;
  c.entropy_coding = index_of(encoder.entropy_coding);
  c.force_sw_encoding = encoder.software.force_software_encoding;
  c.sw_thread_count = encoder.software.thread_count;

  if (const auto* controllers = headset.controllers.content()) {
    static constexpr std::int32_t kProfiles[] = {0, 1, 2, 3, 10, 20, 40, 41, 500};
    // The emulation mode's alternative index selects an entry from the nine-entry profile table;
    // index 7 also marks the controller as a tracker.
    const std::size_t mode = controllers->emulation_mode.value.index();
    c.controllers_enabled = true;
    c.controller_is_tracker = mode == 7;
    c._controller_profile = kProfiles[mode];
    // use_separate_hand_trackers is set only when the hand skeleton is enabled; otherwise it keeps
    // the default of a new config.
    if (const auto* skeleton = controllers->hand_skeleton.content()) {
      c.use_separate_hand_trackers = skeleton->steamvr_input_2_0;
    }
  }
  if (const auto* body = headset.body_tracking.content()) {
    // Vive body tracking is enabled only for sink alternative 0. Legs come from the fb source's
    // full_body flag when that source is enabled, and otherwise from whether the bd source is
    // enabled.
    c.body_tracking_vive_enabled = body->sink.value.index() == 0;
    if (const auto* fb = body->sources.body_tracking_fb.content()) {
      c.body_tracking_has_legs = fb->full_body;
    } else {
      c.body_tracking_has_legs = body->sources.body_tracking_bd.is_enabled();
    }
  }

  if (const auto* foveation = video.foveated_encoding.content()) {
    c.enable_foveated_encoding = true;
    c.foveation_center_size_x = foveation->center_size_x;
    c.foveation_center_size_y = foveation->center_size_y;
    c.foveation_center_shift_x = foveation->center_shift_x;
    c.foveation_center_shift_y = foveation->center_shift_y;
    c.foveation_edge_ratio_x = foveation->edge_ratio_x;
    c.foveation_edge_ratio_y = foveation->edge_ratio_y;
  } else {
    // Color correction has no else branch; when it is disabled, its fields keep the defaults of
    // the new config.
    c.enable_foveated_encoding = false;
  }
  if (const auto* color = video.color_correction.content()) {
    c.enable_color_correction = true;
    c.brightness = color->brightness;
    c.contrast = color->contrast;
    c.saturation = color->saturation;
    c.gamma = color->gamma;
    c.sharpening = color->sharpening;
  }

  c.linux_async_compute = settings.extra.patches.linux_async_compute;
  c.linux_async_reprojection = settings.extra.patches.linux_async_reprojection;
  const auto& nvenc = encoder.nvenc;
  c.nvenc_quality_preset = index_of(nvenc.quality_preset);
  c.nvenc_tuning_preset = index_of(nvenc.tuning_preset);
  c.nvenc_multi_pass = index_of(nvenc.multi_pass);
  c.nvenc_adaptive_quantization_mode = index_of(nvenc.adaptive_quantization_mode);
  c.nvenc_low_delay_key_frame_scale = nvenc.low_delay_key_frame_scale;
  c.nvenc_refresh_rate = nvenc.refresh_rate;
  c.enable_intra_refresh = nvenc.enable_intra_refresh;
  c.intra_refresh_period = nvenc.intra_refresh_period;
  c.intra_refresh_count = nvenc.intra_refresh_count;
  c.max_num_ref_frames = nvenc.max_num_ref_frames;
  c.gop_length = nvenc.gop_length;
  c.p_frame_strategy = nvenc.p_frame_strategy;
  c.nvenc_rate_control_mode = nvenc.rate_control_mode;
  c.rc_buffer_size = nvenc.rc_buffer_size;
  c.rc_initial_delay = nvenc.rc_initial_delay;
  c.rc_max_bitrate = nvenc.rc_max_bitrate;
  c.rc_average_bitrate = nvenc.rc_average_bitrate;
  c.nvenc_enable_weighted_prediction = nvenc.enable_weighted_prediction;
  c.capture_frame_dir = settings.extra.capture.capture_frame_dir;
  c.amd_bitrate_corruption_fix = video.bitrate.image_corruption_fix;

  // The debug group switches are copied one by one onto the underscore-prefixed fields.
  const auto& debug = settings.extra.logging.debug_groups;
  c._server_impl_debug = debug.server_impl;
  c._client_impl_debug = debug.client_impl;
  c._server_core_debug = debug.server_core;
  c._client_core_debug = debug.client_core;
  c._connection_debug = debug.connection;
  c._sockets_debug = debug.sockets;
  c._server_gfx_debug = debug.server_gfx;
  c._client_gfx_debug = debug.client_gfx;
  c._encoder_debug = debug.encoder;
  c._decoder_debug = debug.decoder;
  return c;
}

void apply_stream_choice(session::OpenvrConfig& config, const StreamChoice& choice) {
  config.eye_resolution_width = choice.stream_view.width;
  config.eye_resolution_height = choice.stream_view.height;
  config.target_eye_resolution_width = choice.target_view.width;
  config.target_eye_resolution_height = choice.target_view.height;
  // The float rate is truncated: 59.94 Hz is stored as 59.
  config.refresh_rate = static_cast<std::uint32_t>(choice.refresh_rate);
  config.enable_foveated_encoding = choice.enable_foveated_encoding;
  config.h264_profile = index_of(choice.h264_profile);
  config.use_10bit_encoder = choice.use_10bit;
  config.use_full_range_encoding = choice.use_full_range;
  config.enable_hdr = choice.enable_hdr;
  config.encoding_gamma = choice.encoding_gamma;
  config.codec = static_cast<std::uint8_t>(choice.codec);
}

sockets::SocketBufferSize to_socket_buffer_size(const session::SocketBufferSize& size) {
  // Alternative 1 means maximum and 2 carries a custom size; any other index, including 0, gives
  // the default size.
  switch (size.value.index()) {
    case 1:
      return sockets::SocketBufferSize::maximum();
    case 2:
      return sockets::SocketBufferSize::custom(std::get<2>(size.value));
    default:
      return sockets::SocketBufferSize::default_size();
  }
}

std::optional<sockets::DscpTos> to_socket_dscp(const std::optional<session::DscpTos>& dscp) {
  // No DSCP setting gives no socket DSCP, which differs from best effort.
  if (!dscp) return std::nullopt;
  switch (dscp->value.index()) {
    case 1:
      return sockets::DscpTos::class_selector(std::get<1>(dscp->value));
    case 2: {
      const auto& af = std::get<2>(dscp->value);
      // Anything other than High or Medium maps to Low.
      const auto drop = af.drop_probability == session::DropProbability::High
                            ? sockets::DropProbability::High
                        : af.drop_probability == session::DropProbability::Medium
                            ? sockets::DropProbability::Medium
                            : sockets::DropProbability::Low;
      return sockets::DscpTos::assured_forwarding(af.class_, drop);
    }
    case 3:
      // Alternative 3 is expedited forwarding; index 0 and any unlisted index fall back to best
      // effort.
      return sockets::DscpTos::expedited_forwarding();
    default:
      return sockets::DscpTos::best_effort();
  }
}

sockets::IpAddress to_socket_address(const common::IpAddress& address) {
  // Both types read each other's text form.
  return *sockets::IpAddress::parse(address.to_string());
}

std::optional<std::string> run_client_script(const std::filesystem::path& script,
                                             const std::string& action) {
  struct stat info{};
  // stat follows symbolic links, so the checks below apply to the file a link points to.
  if (::stat(script.c_str(), &info) != 0) {
    return script.string() + ": " + std::strerror(errno);
  }
  if (!S_ISREG(info.st_mode)) return script.string() + " is not a regular file";
  // The owner is compared with the effective user ID, the account the core runs as.
  if (info.st_uid != ::geteuid()) return script.string() + " does not belong to this user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return script.string() + " may be written by other users";
  }

  std::vector<std::string> env_texts;
  const std::string key = "ACTION=";
  for (char** e = environ; e && *e; ++e) {
    // Drops any inherited ACTION entry, so the script sees exactly one: action "connect" gives
    // ACTION=connect.
    if (std::strncmp(*e, key.c_str(), key.size()) != 0) env_texts.emplace_back(*e);
  }
  env_texts.push_back(key + action);
  std::vector<char*> envp;
  // The pointers are taken only after env_texts is complete, because growing the vector could move
  // the strings' storage.
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string path = script.string();
  // argv holds only the path, as argv[0]; the script gets no arguments.
  char* argv[] = {path.data(), nullptr};

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, which is why strerror is called
  // on rc.
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data());
  if (rc != 0) return path + ": " + std::strerror(rc);
  // The core does not wait for the script, but its exit status is collected so that no
  // finished child is left behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  // An empty result means the script was started; it says nothing about how the script exits.
  return std::nullopt;
}

}  // namespace quor::server_core
