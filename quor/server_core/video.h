// The encoded video and haptic pulses the embedder hands the core: frames go to the video queue
// of the streaming client that has the picture (dropped until a key frame after a loss or after
// the picture changed hands), to the dashboard's mirror and to the open recording, and are
// counted for statistics and bitrate control; codec parameter sets are kept for every new client
// and recording; haptic pulses are scaled by the controller settings and queued for the client
// that has the picture, whose video send thread sends them on its haptics stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/server_core/context.h"
#include "quor/session/settings.h"

namespace quor::server_core {

struct HapticsRequest {
  std::uint64_t device_id = 0;  // path id of the controller
  Duration duration;
  float frequency = 0;  // Hz
  float amplitude = 0;  // 0 to 1
};

// Hands one encoded frame (its NAL units) to the streaming client that has the picture. Without
// one the frame is discarded and nothing is counted.
void send_video_nal(ConnectionContext& context, Duration target_timestamp,
                    std::vector<std::uint8_t> nal, bool is_idr);

// Takes a client's own video and vibration queues out of `video_sender` as its session ends.
// When that client held the picture, the client that started streaming last among those
// `still_streaming` says stream takes it, with the vibrations; it missed the frames in between,
// so the encoder is asked for a key frame and, as after a lost frame, frames may be dropped until
// it comes. `still_streaming` is asked with `video_sender` held: it must not wait for the session
// store, which comes first (a caller may hold it).
void remove_client_senders(ConnectionContext& context, ClientSenders::Id id,
                           const std::function<bool(const std::string& hostname)>& still_streaming);

// New codec parameter sets: mirrored, appended to the open recording and kept for later ones.
void set_video_config_nals(ConnectionContext& context, std::vector<std::uint8_t> config_nals,
                           std::int32_t codec);

// Who asked for a recording over the network: its address, and whether it is this machine's own
// user, whose lines no flood from elsewhere may hide.
struct RecordingRequester {
  std::string_view peer;
  bool this_machine = false;
};

// Opens a new recording of `codec` in the layout's log folder, starting with the stored
// parameter sets, replaces the open one and asks the encoder for a key frame. A failure to open
// is logged and leaves the open recording as it is; when a `requester` on the network asked for
// it, the failure is that requester's line.
void start_video_recording(ConnectionContext& context, session::CodecType codec,
                           std::optional<RecordingRequester> requester = std::nullopt);
// The same with the codec of `settings`.
void start_video_recording(ConnectionContext& context, const session::Settings& settings,
                           std::optional<RecordingRequester> requester = std::nullopt);

// Scaled by the controller settings and queued for the streaming client that holds the picture;
// never waits for the network. Without such a client, or while its queue is full, the pulse is
// dropped.
void send_haptics(ConnectionContext& context, const HapticsRequest& request);

// "recording.<local time>.<extension>", or with "-<n>" after the time when that name exists;
// an existing file is never opened. `folder` must exist.
std::optional<std::filesystem::path> create_recording_file(const std::filesystem::path& folder,
                                                           std::string_view local_time,
                                                           session::CodecType codec,
                                                           std::string& error);

// Whether frames are being dropped until the next key frame (process-wide; set at start-up).
bool waiting_for_idr();
// Puts the process-wide video state back to its start: waiting for a key frame, and the rolling
// recording's start not yet taken.
void reset_video_state();

}  // namespace quor::server_core
