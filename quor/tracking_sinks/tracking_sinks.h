// Where a client's tracking goes besides SteamVR: bone poses over VMC, body trackers and eye
// data as VRChat-style OSC, face weights as a datagram for a face-tracking bridge; and the
// controller input (pinches, curls, a thumb joystick) derived from bare-hand skeletons.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quor/common/motion.h"
#include "quor/common/packets.h"
#include "quor/common/result.h"
#include "quor/input/input.h"
#include "quor/session/settings_controllers.h"
#include "quor/session/settings_headset.h"
#include "quor/session/settings_tracking.h"

namespace quor::tracking_sinks {

using common::DeviceMotion;
using common::FaceData;
using common::HandSkeleton;
using DeviceMotions = std::vector<std::pair<std::uint64_t, DeviceMotion>>;

// The port a face-tracking bridge program listens on.
inline constexpr std::uint16_t kVrcFaceTrackingPort = 41463;

struct SinkError {
  std::string message;
};

// A connected UDP socket; closed with its owner.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Errors are ignored: nobody listening must never disturb tracking.
  void send(std::span<const std::uint8_t> bytes) const;

 private:
  int fd_ = -1;
};

// ---- VMC ------------------------------------------------------------------------------------

struct VmcSink {
  UdpSocket socket;
};

// Bound to any local address and port, connected to the first resolved IPv4 address of the
// configured host that accepts it.
common::Result<VmcSink, SinkError> vmc_sink_new(const session::VMCConfig& config);
// Devices without a VMC bone are skipped.
void vmc_send_device_motions(VmcSink& sink, std::span<const std::pair<std::uint64_t, DeviceMotion>> motions,
                             bool orientation_correction);
// hand 0 left, 1 right; sends the palm as the hand bone.
void vmc_send_hand_skeleton(VmcSink& sink, std::size_t hand, const HandSkeleton& skeleton,
                            bool orientation_correction);

// ---- body trackers --------------------------------------------------------------------------

enum class BodySinkKind { FakeViveTracker, VrchatBodyOsc };

struct BodyTrackingSink {
  BodySinkKind kind = BodySinkKind::FakeViveTracker;
  std::uint16_t port = 0;
  UdpSocket socket;  // open only for VrchatBodyOsc
};

common::Result<BodyTrackingSink, SinkError> body_sink_new(BodySinkKind kind, std::uint16_t port,
                                                          std::uint16_t osc_local_port);
void body_sink_send_trackers(BodyTrackingSink& sink,
                             std::span<const std::pair<std::uint64_t, DeviceMotion>> motions);

// ---- eyes and face --------------------------------------------------------------------------

enum class FaceSinkKind { VrchatEyeOsc, VrcFaceTracking };

struct FaceTrackingSink {
  FaceSinkKind kind = FaceSinkKind::VrchatEyeOsc;
  std::uint16_t port = 0;  // kVrcFaceTrackingPort for VrcFaceTracking
  UdpSocket socket;
  std::vector<std::uint8_t> buffer;
};

// `port` is used for VrchatEyeOsc only.
common::Result<FaceTrackingSink, SinkError> face_sink_new(FaceSinkKind kind, std::uint16_t port,
                                                          std::uint16_t osc_local_port);
void face_sink_send(FaceTrackingSink& sink, const FaceData& face);

// The sinks a settings copy configures, created for one client's tracking. A sink whose socket
// cannot be opened is absent.
struct TrackingSinks {
  std::optional<FaceTrackingSink> face;
  std::optional<BodyTrackingSink> body;
  std::optional<VmcSink> vmc;
};
TrackingSinks open_tracking_sinks(const session::HeadsetConfig& headset,
                                  std::uint16_t osc_local_port);

// ---- hand gestures --------------------------------------------------------------------------

enum class HandGestureId : std::uint8_t {
  ThumbIndexPinch = 0,
  ThumbMiddlePinch = 1,
  ThumbRingPinch = 2,
  ThumbLittlePinch = 3,
  ThumbCurl = 4,
  GripCurl = 9,
  JoystickX = 10,
  JoystickY = 11,
};

struct HandGesture {
  float value = 0;
  HandGestureId id = HandGestureId::ThumbIndexPinch;
  bool active = false, clicked = false, touching = false;
};

struct GestureState {
  bool active = false, entering = false, leaving = false;
  std::uint64_t activated_at = 0, deactivated_at = 0, entering_since = 0, leaving_since = 0;  // ms
};

// Debounce state of the pinches of both hands, indexed by hand (0 left) and gesture id.
struct GestureStates {
  std::array<std::array<GestureState, 12>, 2> hands{};
};

// Milliseconds since the Unix epoch from the system clock (0 before the epoch).
std::uint64_t unix_time_ms();

// The debounced state of one pinch at `now_ms`.
bool is_gesture_active(GestureStates& states, HandGestureId id, const common::Vec3& a,
                       const common::Vec3& b, std::uint32_t repeat_delay,
                       std::uint32_t activation_delay, std::uint32_t deactivation_delay,
                       std::uint64_t hand_id, float radius, float trigger_distance,
                       std::uint64_t now_ms);

// Eight gestures, always in the order ThumbIndexPinch, ThumbMiddlePinch, ThumbRingPinch,
// ThumbLittlePinch, GripCurl, ThumbCurl, JoystickX, JoystickY. `hand_id` is a device path id;
// anything but the left hand counts as the right one.
std::array<HandGesture, 8> detect_hand_gestures(GestureStates& states, const HandSkeleton& skeleton,
                                                const session::HandTrackingInteractionConfig& config,
                                                std::uint64_t hand_id, std::uint64_t now_ms);

// The controller inputs the gestures of one hand stand for, before any mapping: per gesture its
// click, touch and value, each gated by the gesture's active flag; only touches with
// `only_touch`.
std::vector<common::ButtonEntry> gesture_source_entries(std::uint64_t hand_id,
                                                        std::span<const HandGesture> gestures,
                                                        bool only_touch);
// Those entries passed through the gesture mapping.
std::vector<common::ButtonEntry> gesture_buttons(input::ButtonMapping& mapping,
                                                 std::uint64_t hand_id,
                                                 std::span<const HandGesture> gestures,
                                                 bool only_touch);

}  // namespace quor::tracking_sinks
