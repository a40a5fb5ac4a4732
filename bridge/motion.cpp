/*
 * Turns controller tracking from the core into the velocities handed to games. controller_motion
 * takes the device motion, or else builds a grip pose from the hand skeleton.
 * controller_velocities then handles each hand in one of two ways: it passes the headset's
 * velocities through, or it rewinds the pose by the client lead and differentiates it with that
 * hand's VelocityEstimator. Each update records the maximum speeds and the lead in one
 * process-wide report under a mutex. take_velocity_report copies that report and marks it
 * Reported, so the next update starts the maxima afresh.
 */
#include "bridge/motion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "quor/common/version.h"
#include "quor/server_core/core.h"

namespace kestrova::bridge {

namespace {

// Below 4 ms a pose difference is mostly the headset's jitter; above 100 ms the controller was
// lost for a while and the old pose says nothing about the present motion.
constexpr double kMinSampleSpacingS = 0.004;
constexpr double kMaxSampleSpacingS = 0.1;
// Faster than any hand moves: such a difference is a tracking jump, not motion.
constexpr float kMaxLinearSpeed = 20.0f;
// In rad/s, compared against the length of the rotation vector divided by dt.
constexpr float kMaxAngularSpeed = 60.0f;
// Each accepted sample moves the smoothed value 60% of the way towards it: from 0, two samples of
// 1 m/s give 0.6 and then 0.84.
constexpr float kSmoothing = 0.6f;
// Below this length of the quaternion's vector part the rotation counts as zero, which avoids
// dividing by a near-zero s.
constexpr float kSmallRotation = 1e-8f;

// Where a controller's grip sits relative to a bare hand's first joint (left, right).
constexpr std::array<Vec3, 2> kSkeletonGripOffset = {Vec3{0.04f, -0.02f, -0.13f},
                                                     Vec3{-0.04f, -0.02f, -0.13f}};
// About Y by -45 degrees then the turned Z by -90 (left); +45 and +90 (right).
constexpr std::array<Quat, 2> kSkeletonGripRotation = {
    Quat{0.27059805f, -0.27059805f, -0.65328148f, 0.65328148f},
    Quat{0.27059805f, 0.27059805f, 0.65328148f, 0.65328148f}};

Vec3 add(const Vec3& a, const Vec3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 sub(const Vec3& a, const Vec3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 scale(const Vec3& v, float s) {
  return {v.x * s, v.y * s, v.z * s};
}
float length(const Vec3& v) {
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}
bool finite(const Vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
Quat conjugate(const Quat& q) {
  return {-q.x, -q.y, -q.z, q.w};
}
// Hamilton product a then b applied right to left (a ⊗ b).
Quat mul(const Quat& a, const Quat& b) {
  // Composes two poses with empty positions and keeps only the orientation.
  return quor::common::pose_compose(Pose{a, {}}, Pose{b, {}}).orientation;
}
Quat normalized(const Quat& q) {
  // The caller must pass a nonzero quaternion; each component is divided by the norm.
  float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return {q.x / n, q.y / n, q.z / n, q.w / n};
}
// Smooths towards `sample` unless the sample is implausible.
void smooth(Vec3& value, const Vec3& sample, float limit) {
  // Written as !(x < limit) so that a NaN length fails the test too, since every comparison with
  // NaN is false.
  if (!finite(sample) || !(length(sample) < limit)) return;
  value = add(value, scale(sub(sample, value), kSmoothing));
}
// The stored sample is the base for the next difference.
void store(VelocityEstimator& e, const Vec3& p, const Quat& q, double t) {
  e.has_previous = true;
  e.previous_time = t;
  e.previous_position = p;
  e.previous_orientation = q;
}
// A NaN speed does not move the maximum.
void raise_to(float& maximum, float value) {
  if (value > maximum) maximum = value;
}

// Built once on first use; index 0 is the left hand, 1 the right.
const std::array<std::uint64_t, 2>& hand_path_ids() {
  static const std::array<std::uint64_t, 2> ids = {quor::common::hash_path_id("/user/hand/left"),
                                                   quor::common::hash_path_id("/user/hand/right")};
  return ids;
}

struct SharedVelocityReport {
  std::mutex mutex;
  VelocityReport report;  // guarded by `mutex`
};

// Function-local static: one report is shared by every caller and thread, and the mutex guards it.
SharedVelocityReport& velocity_report() {
  static SharedVelocityReport shared;
  return shared;
}

}  // namespace

EstimatedVelocity estimate_velocity(VelocityEstimator& e, const Vec3& position,
                                    const Quat& orientation, double time_s) {
  // The first sample has nothing to differentiate against, so it only becomes the base and the
  // velocity is zero.
  if (!e.has_previous) {
    e.reset();
    store(e, position, orientation, time_s);
    return {};
  }
  // A repeated timestamp returns the last estimate and keeps the old base.
  if (time_s == e.previous_time) return {e.linear, e.angular};
  const double dt = time_s - e.previous_time;
  // The old base is kept so that the next difference spans enough time: with a base at 1.000 s, a
  // sample at 1.002 s is skipped and one at 1.005 s uses dt 0.005.
  if (dt > 0 && dt < kMinSampleSpacingS) return {e.linear, e.angular};
  // The negated range also catches negative dt and NaN, along with gaps over 0.1 s; all of them
  // restart the estimator from this sample.
  if (!(dt >= kMinSampleSpacingS && dt <= kMaxSampleSpacingS)) {
    e.reset();
    store(e, position, orientation, time_s);
    return {};
  }
  const float dt_f = static_cast<float>(dt);
  // Finite difference: moving 0.01 m in 0.01 s is 1 m/s, and smoothing then applies 60% of the
  // change.
  smooth(e.linear, scale(sub(position, e.previous_position), 1.0f / dt_f), kMaxLinearSpeed);

  // d is the rotation from the previous orientation to the current one, expressed in the tracking
  // space.
  Quat d = normalized(mul(orientation, conjugate(e.previous_orientation)));
  // q and -q are the same rotation; keeping w non-negative picks the short way round, with the
  // angle at most pi.
  if (d.w < 0) d = {-d.x, -d.y, -d.z, -d.w};
  const Vec3 axis{d.x, d.y, d.z};
  const float s = length(axis);
  Vec3 rotation_vector;
  // Axis times angle, where the angle is 2·atan2(s, w). For 90 degrees about Z, d =
  // (0,0,0.7071,0.7071) gives (0,0,pi/2). Over dt 0.05 that is 31.4 rad/s, which is accepted; over
  // 0.01 s it is 157 rad/s, which is over the 60 rad/s limit and so rejected.
  if (!(s < kSmallRotation)) rotation_vector = scale(axis, 2.0f * std::atan2(s, d.w) / s);
  smooth(e.angular, scale(rotation_vector, 1.0f / dt_f), kMaxAngularSpeed);

  // The sample becomes the new base even when smooth rejected it.
  store(e, position, orientation, time_s);
  return {e.linear, e.angular};
}

float client_lead(float mean_latency_s, float pipeline_frames, float refresh_rate_hz,
                  std::uint64_t max_prediction_ms) {
  // For example, 2 frames at 90 Hz give 0.0222 s; a zero or negative rate counts as no pipeline.
  const float pipeline_s = refresh_rate_hz > 0 ? pipeline_frames / refresh_rate_hz : 0.0f;
  // With a mean latency of 0.05 s, the example above leaves a lead of 0.0278 s, well under a 100
  // ms cap.
  const float cap_s = static_cast<float>(max_prediction_ms) / 1000.0f;
  // fmax lets a NaN difference fall to 0 instead of poisoning every pose.
  return std::fmin(std::fmax(mean_latency_s - pipeline_s, 0.0f), cap_s);
}

bool choose_velocity_source(const std::vector<std::string>& client_names,
                            std::optional<std::string_view> override_text) {
  // The override is trimmed and lower-cased in ASCII; any text other than the two words falls
  // through to the client names.
  if (override_text) {
    std::string_view t = *override_text;
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    std::string lower(t);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "poses") return true;
    if (lower == "headset") return false;
  }
  // These headsets send controller velocities that games mishandle.
  static constexpr std::string_view kPosePrefixes[] = {"Pico", "VIVE", "HTC VIVE", "YVR",
                                                       "Play For Dream"};
  // True if any client's name starts with one of the prefixes, compared case-sensitively; an empty
  // list gives false.
  return std::any_of(client_names.begin(), client_names.end(), [](const std::string& name) {
    return std::any_of(std::begin(kPosePrefixes), std::end(kPosePrefixes),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
  });
}

ControllerMotion skeleton_grip_motion(std::size_t hand, const Pose& first_joint) {
  // Any hand number other than 0 means right.
  const std::size_t h = hand == 0 ? 0 : 1;
  ControllerMotion m;
  m.pose.orientation = mul(first_joint.orientation, kSkeletonGripRotation[h]);
  // The offset is turned by the grip's orientation, not the joint's, before it is added to the
  // joint position.
  m.pose.position =
      add(first_joint.position, quor::common::rotate(m.pose.orientation, kSkeletonGripOffset[h]));
  // The velocities stay at their defaults.
  m.kind = MotionKind::Skeleton;
  return m;
}

std::optional<ControllerMotion> controller_motion(quor::server_core::ServerCore& core,
                                                  std::size_t hand,
                                                  const quor::common::Duration& sample_time) {
  const std::size_t h = hand == 0 ? 0 : 1;
  if (auto motion = core.get_device_motion(hand_path_ids()[h], sample_time)) {
    return ControllerMotion{motion->pose, motion->linear_velocity, motion->angular_velocity,
                            MotionKind::Motion};
  }
  // Element 0 of the skeleton is taken as the first joint.
  if (auto skeleton = core.get_hand_skeleton(h, sample_time)) {
    return skeleton_grip_motion(h, (*skeleton)[0]);
  }
  return std::nullopt;
}

std::array<ControllerVelocities, 2> controller_velocities(
    const std::array<std::optional<ControllerMotion>, 2>& motions,
    std::array<VelocityEstimator, 2>& estimators, float lead_s, bool use_poses,
    double sample_time_s) {
  std::array<ControllerVelocities, 2> out{};
  auto& shared = velocity_report();
  // The lock is held across both hands, so take_velocity_report sees the two updates together.
  std::lock_guard lock(shared.mutex);
  for (std::size_t h = 0; h < 2; ++h) {
    const auto& motion = motions[h];
    // Resetting here makes the estimator start fresh when device motion returns, instead of
    // differencing across a gap.
    if (!motion || motion->kind == MotionKind::Skeleton) {
      estimators[h].reset();
      if (motion) out[h] = {motion->linear_velocity, motion->angular_velocity};
      continue;
    }
    const Quat& q = motion->pose.orientation;
    const Vec3& v = motion->linear_velocity;
    const Vec3& w = motion->angular_velocity;

    // The headset predicted the pose `lead_s` ahead; undo that before differentiating so the
    // estimate describes the same moment as the game's frame.
    const Vec3 r = scale(quor::common::rotate(q, w), -lead_s);
    const float angle = length(r);
    Quat back;
    // A zero angle skips the division by the angle.
    if (angle != 0) {
      const Vec3 axis = scale(r, 1.0f / angle);
      const float half_sin = std::sin(angle / 2);
      back = {axis.x * half_sin, axis.y * half_sin, axis.z * half_sin, std::cos(angle / 2)};
    }
    // back is applied on the left because r is expressed in the tracking space.
    const Quat back_orientation = normalized(mul(back, q));
    // Linear rewind: at 1 m/s with a 0.03 s lead the position moves back 3 cm.
    const Vec3 back_position = sub(motion->pose.position, scale(v, lead_s));
    const EstimatedVelocity est =
        estimate_velocity(estimators[h], back_position, back_orientation, sample_time_s);

    VelocityReport& report = shared.report;
    // The first update after a report clears the maxima before raising them again.
    if (report.marker == VelocityMarker::Reported) {
      report.max_reported_speed = 0;
      report.max_estimated_speed = 0;
      report.lead_s = 0;
    }
    raise_to(report.max_reported_speed, length(v));
    raise_to(report.max_estimated_speed, length(est.linear));
    report.lead_s = lead_s;
    report.marker = use_poses ? VelocityMarker::Poses : VelocityMarker::Headset;

    if (use_poses) {
      // The game expects angular velocity in the controller's own frame.
      out[h] = {est.linear, quor::common::rotate(conjugate(q), est.angular)};
    } else {
      out[h] = {v, w};
    }
  }
  return out;
}

VelocityReport take_velocity_report() {
  auto& shared = velocity_report();
  std::lock_guard lock(shared.mutex);
  // A copy is taken before the marker changes, so the caller sees the marker of the last update.
  VelocityReport taken = shared.report;
  shared.report.marker = VelocityMarker::Reported;
  return taken;
}

}  // namespace kestrova::bridge
