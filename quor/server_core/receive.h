// What a streaming client sends the core: its control packets (play space, key-frame requests,
// views, battery, losses, buttons, interaction profiles, logs) and its tracking stream (device
// motions, hand skeletons, face data). Each is the body of one per-client thread, started by the
// client pipeline with the values below moved in; both end once the client leaves `Streaming`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quor/common/packets.h"
#include "quor/input/input.h"
#include "quor/server_core/client_link.h"
#include "quor/server_core/context.h"
#include "quor/session/settings.h"
#include "quor/sockets/sockets.h"

namespace quor::server_core {

// The control receive thread's start values.
struct ControlReceiveStart {
  std::shared_ptr<ConnectionContext> context;
  // The loop test: whether the client is still `Streaming` (`is_client_streaming` of its host).
  std::function<bool()> is_streaming;
  std::string hostname;
  // The receiving half of the client's control connection. Each receive waits at most its
  // read time-out; split the socket with 500 ms so the loop notices a state change in time.
  sockets::ControlReceiver receiver;
  std::shared_ptr<SharedControlSender> control_sender;
  std::shared_ptr<DisconnectNotifier> disconnect_notifier;
  // Told of each packet as it arrives, for the watchdog; absent when nothing else watches.
  std::shared_ptr<ControlSilence> silence{};
  // Captured when the client connected: absent while controllers were disabled then.
  std::optional<session::ControllersEmulationMode> controllers_emulation_mode{};
  // `button_mapping_for_client` of the controllers settings at connection; absent while
  // controllers were disabled then.
  std::optional<input::ButtonMapping> button_mapping{};
  // `headset.tracking_ref_only` at connection: play-space packets are then ignored.
  bool tracking_ref_only = false;
};

// The three connection-time values of `ControlReceiveStart` from a settings copy.
void fill_control_receive_settings(ControlReceiveStart& start, const session::Settings& settings);

// Reads control packets until the client leaves `Streaming`, the connection fails or the client
// is silent for 2 s (measured on the context's clock); in the last two cases it wakes the
// disconnect notifier, and says why when the pipeline heard of no other cause first.
void control_receive_thread(ControlReceiveStart start);

// The tracking thread's start values.
struct TrackingReceiveStart {
  std::shared_ptr<ConnectionContext> context;
  std::function<bool()> is_streaming;
  std::string hostname;
  // A copy of the runtime settings taken when the client connected.
  session::Settings settings;
  // The client speaks the multimodal protocol (it may track a controller and a hand at once).
  bool multimodal_protocol = false;
  // The subscription of the tracking stream.
  sockets::StreamReceiver tracking;
};

// Stores every tracking sample the client sends in the context's `TrackingManager` (recentred,
// with the controller offsets and velocity cut-offs applied) and announces it with
// `TrackingUpdated`. Returns when the client leaves `Streaming` or the stream closes.
void tracking_receive_loop(TrackingReceiveStart start);

// ---- the calculations of both threads, for their tests -------------------------------------

// The recentring origin for a raw head pose under the given modes; nothing when the modes ask
// for a yaw that the head pose does not have (looking straight up or down), in which case the
// previous origin stays.
std::optional<common::Pose> recentering_origin(const common::Pose& head,
                                               const session::PositionRecenteringMode& position,
                                               session::RotationRecenteringMode rotation);

struct DeviceOffset {
  common::Pose offset;
  float linear_cutoff = 0;   // m/s
  float angular_cutoff = 0;  // rad/s
};

// The offset of each device that is recentred: the head and body trackers without offset, and
// the two controllers (the right one mirrored) while controllers are enabled.
std::vector<std::pair<std::uint64_t, DeviceOffset>> device_offset_table(
    const session::Switch<session::ControllersConfig>& controllers);

// `motion` moved by the recentring origin, then by the device's offset; velocities within the
// cut-offs become zero and the angular velocity ends in the device's own frame.
common::DeviceMotion apply_device_offset(const common::Pose& origin, const DeviceOffset& offset,
                                         const common::DeviceMotion& motion);

}  // namespace quor::server_core
