// Controller poses and velocities for the input snapshot: the look-ups in the core (device
// motion, else a hand skeleton's grip), the client's lead, the velocity estimator that
// differentiates successive poses for headsets whose own velocities do not suit the games, the
// choice between the two sources, and the velocity report the periodic statistics line reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor/common/motion.h"
#include "quor/common/wire.h"

namespace quor::server_core {
class ServerCore;
}

namespace kestrova::bridge {

using quor::common::Pose;
using quor::common::Quat;
using quor::common::Vec3;

// Differentiates one controller's poses; owned by the event loop, one per controller.
struct VelocityEstimator {
  bool has_previous = false;
  double previous_time = 0;  // seconds
  Vec3 previous_position;
  Quat previous_orientation;
  Vec3 linear;   // m/s, smoothed
  Vec3 angular;  // rad/s in the tracking space, smoothed

  void reset() { *this = VelocityEstimator{}; }
};

struct EstimatedVelocity {
  Vec3 linear;
  Vec3 angular;
};

// Samples closer than 4 ms are skipped, gaps over 100 ms (or time going back) restart from zero,
// and implausible speeds leave the smoothed value as it was.
EstimatedVelocity estimate_velocity(VelocityEstimator& estimator, const Vec3& position,
                                    const Quat& orientation, double time_s);

// How far (seconds) the headset predicted its poses ahead: the mean client latency less the
// SteamVR pipeline, between 0 and `max_prediction_ms`.
float client_lead(float mean_latency_s, float pipeline_frames, float refresh_rate_hz,
                  std::uint64_t max_prediction_ms);

// True when the controllers' velocities should come from their poses: the override text
// ("poses" or "headset", blanks and case ignored) decides, else the clients' names do.
bool choose_velocity_source(const std::vector<std::string>& client_names,
                            std::optional<std::string_view> override_text);

enum class MotionKind { Motion, Skeleton };

struct ControllerMotion {
  Pose pose;
  Vec3 linear_velocity;
  Vec3 angular_velocity;
  MotionKind kind = MotionKind::Motion;
};

// The grip of a tracked bare hand, from the first joint of its skeleton; hand 0 left, else right.
ControllerMotion skeleton_grip_motion(std::size_t hand, const Pose& first_joint);

// Hand 0 left, 1 right: the device motion at `sample_time`, else the hand skeleton's grip, else
// absent. Called with the core slot's read lock held.
std::optional<ControllerMotion> controller_motion(quor::server_core::ServerCore& core,
                                                  std::size_t hand,
                                                  const quor::common::Duration& sample_time);

struct ControllerVelocities {
  Vec3 linear;
  Vec3 angular;
};

// Both controllers' velocities for one tracking update (left first), feeding the velocity
// report under its lock. An absent or skeleton-tracked controller resets its estimator.
// `use_poses` is the connection's velocity source.
std::array<ControllerVelocities, 2> controller_velocities(
    const std::array<std::optional<ControllerMotion>, 2>& motions,
    std::array<VelocityEstimator, 2>& estimators, float lead_s, bool use_poses,
    double sample_time_s);

// The velocity report's marker: what the last update used, or that nothing happened since the
// last periodic report.
enum class VelocityMarker : std::uint8_t { Headset = 0, Poses = 1, Reported = 2 };

struct VelocityReport {
  float max_reported_speed = 0;
  float max_estimated_speed = 0;
  float lead_s = 0;
  VelocityMarker marker = VelocityMarker::Reported;
};

// The report's values as they stood, leaving the marker at `Reported` (called by the periodic
// report).
VelocityReport take_velocity_report();

}  // namespace kestrova::bridge
