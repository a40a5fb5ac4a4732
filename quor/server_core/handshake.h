// What the handshake decides from a client's capabilities and the settings: the stream and
// target view resolutions (multiples of 32), the frame rate, and the encoder switches the client
// can decode; the stored OpenVR configuration rebuilt from the session; and the user's
// on-connect and on-disconnect scripts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quor/common/stream_config.h"
#include "quor/session/session.h"
#include "quor/sockets/sockets.h"

namespace quor::server_core {

struct ViewResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ViewResolution&, const ViewResolution&) = default;
};

// The frame size rule applied to the client's default view resolution, each side rounded down
// to a multiple of 32.
ViewResolution view_resolution_for(const session::FrameSize& size, std::uint32_t client_width,
                                   std::uint32_t client_height);

// The offered rate nearest to `preferred` (the first of equally near ones); nothing when none
// is offered.
std::optional<float> choose_refresh_rate(const std::vector<float>& offered, float preferred);

struct StreamChoice {
  ViewResolution stream_view;
  ViewResolution target_view;
  float refresh_rate = 0;
  bool enable_foveated_encoding = false;
  session::H264Profile h264_profile = session::H264Profile::Main;
  bool use_10bit = false;
  bool use_full_range = false;
  bool enable_hdr = false;
  float encoding_gamma = 1.0f;
  session::CodecType codec = session::CodecType::Hevc;
  // What the client cannot do that the settings asked for; none of it ends the handshake.
  std::vector<std::string> warnings;
};

// Fails (with the reason) only when the client offers no refresh rate: a frame rate of 0 has
// no frame interval.
common::Result<StreamChoice, std::string> negotiate_stream(
    const session::Settings& settings, const common::ClientVideoCapabilities& client);

// The negotiated configuration the client receives with the session.
common::StreamNegotiation stream_negotiation(const StreamChoice& choice,
                                             const common::ClientVideoCapabilities& client,
                                             std::uint32_t game_audio_sample_rate, bool wired);

// A loopback address: the wired client, reached through forwarded ports.
bool is_wired_address(const common::IpAddress& address);

// The session as a client receives it: the whole record, except that the other clients' names,
// addresses and trust stay private (`client_connections` is an empty object).
nlohmann::json session_for_client(const session::SessionConfig& session);

// The session's OpenVR configuration rebuilt from its settings; the negotiated fields (view
// resolutions, refresh rate, 10-bit, full range, gamma, HDR) are kept from the stored record.
session::OpenvrConfig openvr_config_from_session(const session::SessionConfig& session);

// The negotiated fields written over a rebuilt configuration.
void apply_stream_choice(session::OpenvrConfig& config, const StreamChoice& choice);

sockets::SocketBufferSize to_socket_buffer_size(const session::SocketBufferSize& size);
std::optional<sockets::DscpTos> to_socket_dscp(const std::optional<session::DscpTos>& dscp);
sockets::IpAddress to_socket_address(const common::IpAddress& address);

// Starts the script file itself (no shell, no arguments) with ACTION=`action` added to the
// environment, without waiting for it. Refused unless the file belongs to this user and only
// its owner may write it, so that another account cannot plant commands the core would run.
// Returns the reason when the script was not started.
std::optional<std::string> run_client_script(const std::filesystem::path& script,
                                             const std::string& action);

}  // namespace quor::server_core
