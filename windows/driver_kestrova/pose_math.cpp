// Rotations from matrices, the keep-height correction and controller velocity estimation.
#include <cmath>
#include <cstdio>

#include "windows/driver_kestrova/driver_kestrova.h"

namespace kestrova::driver {

// Reads only the upper 3x3 rotation block. For the identity matrix the trace is 3, so s = 4 and w
// = 1 with x, y and z all 0.
vr::HmdQuaternion_t QuaternionFromMatrix(const float m[16]) {
  // Column-major: element (row r, column c) is m[c * 4 + r].
  auto at = [m](int r, int c) { return static_cast<double>(m[c * 4 + r]); };
  const double m00 = at(0, 0), m11 = at(1, 1), m22 = at(2, 2);
  const double trace = m00 + m11 + m22;
  double w, x, y, z;
  // When the trace is not positive, the branch with the largest diagonal keeps s far from zero.
  // For a 180° turn about x the diagonal is (1,-1,-1): m00 wins, s = 4 and x = 1.
  if (trace > 0) {
    const double s = std::sqrt(trace + 1.0) * 2;
    w = 0.25 * s;
    x = (at(2, 1) - at(1, 2)) / s;
    y = (at(0, 2) - at(2, 0)) / s;
    z = (at(1, 0) - at(0, 1)) / s;
  } else if (m00 > m11 && m00 > m22) {
    const double s = std::sqrt(1.0 + m00 - m11 - m22) * 2;
    w = (at(2, 1) - at(1, 2)) / s;
    x = 0.25 * s;
    y = (at(0, 1) + at(1, 0)) / s;
    z = (at(0, 2) + at(2, 0)) / s;
  } else if (m11 > m22) {
    const double s = std::sqrt(1.0 + m11 - m00 - m22) * 2;
    w = (at(0, 2) - at(2, 0)) / s;
    x = (at(0, 1) + at(1, 0)) / s;
    y = 0.25 * s;
    z = (at(1, 2) + at(2, 1)) / s;
  } else {
    const double s = std::sqrt(1.0 + m22 - m00 - m11) * 2;
    w = (at(1, 0) - at(0, 1)) / s;
    x = (at(0, 2) + at(2, 0)) / s;
    y = (at(1, 2) + at(2, 1)) / s;
    z = 0.25 * s;
  }
  // Normalising removes any scale in the matrix. A NaN or near-zero norm gives the identity
  // rotation.
  const double norm = std::sqrt(w * w + x * x + y * y + z * z);
  if (!std::isfinite(norm) || norm <= 1e-6) return {1, 0, 0, 0};
  return {w / norm, x / norm, y / norm, z / norm};
}

bool MatrixFinite(const float m[16]) {
  for (int i = 0; i < 16; ++i) {
    if (!std::isfinite(m[i])) return false;
  }
  return true;
}

vr::DriverPose_t DefaultPose() {
  vr::DriverPose_t pose{};
  pose.qWorldFromDriverRotation = {1, 0, 0, 0};
  pose.qDriverFromHeadRotation = {1, 0, 0, 0};
  pose.qRotation = {1, 0, 0, 0};
  pose.result = vr::TrackingResult_Running_OutOfRange;
  pose.poseIsValid = false;
  pose.deviceIsConnected = true;
  return pose;
}

float KeepHeight::offset() {
  std::lock_guard lock(mutex_);
  return offset_;
}

void KeepHeight::apply(SharedHands& copy, std::uint64_t nowMs) {
  if (!enabled_) return;
  // The line stays empty unless a correction is made, so nothing is logged otherwise.
  char line[200] = {0};
  float offset;
  {
    std::lock_guard lock(mutex_);
    offset = offset_;
    const float y = copy.headTransform[13];
    // A NaN timestamp compares unequal to everything, so it counts as new.
    const bool newPose =
        copy.headValid &&
        (!seenPose_ || copy.poseTimestamp != lastTimestamp_ || std::isnan(copy.poseTimestamp)) &&
        std::isfinite(y);
    if (newPose) {
      lastTimestamp_ = copy.poseTimestamp;
      // Poses within the first 500 ms after the break keep using the old offset.
      if (seenPose_ && nowMs - lastPoseTick_ > 1000) {
        settling_ = true;
        breakEndTick_ = nowMs;
        lastPoseTick_ = nowMs;
        beforeBreak_ = lastCorrected_;
        lastCorrected_ = y + offset;
      } else {
        lastPoseTick_ = nowMs;
        float corrected = y + offset;
        if (settling_ && nowMs - breakEndTick_ >= 500) {
          settling_ = false;
          const float d = corrected - beforeBreak_;
          if (std::fabs(d) > 0.7f) {
            // The new offset replaces the old one rather than adding to it, since beforeBreak_
            // already includes the earlier correction.
            offset_ = beforeBreak_ - y;
            offset = offset_;
            std::snprintf(line, sizeof line,
                          "[Kestrova] Head came back %.2f m %s after a break in tracking; "
                          "keeping it at %.2f m",
                          std::fabs(d), d > 0 ? "higher" : "lower", beforeBreak_);
            corrected = y + offset;
          }
        }
        lastCorrected_ = corrected;
      }
      seenPose_ = true;
    }
  }
  if (line[0]) DriverLog(line);
  // The same shift is applied to head and hands on every call, even for repeated poses, so hand
  // positions relative to the head stay unchanged.
  if (offset != 0) {
    copy.headTransform[13] += offset;
    copy.leftHandTransform[13] += offset;
    copy.rightHandTransform[13] += offset;
  }
}

void HandVelocityEstimator::reset() {
  hasPrevious = false;
  for (int i = 0; i < 3; ++i) linear[i] = angular[i] = 0;
}

// Each accepted sample moves the velocity 45% toward the raw finite difference: from 0 with a raw
// 1 m/s it goes to 0.45, then 0.6975. A dt outside 2–100 ms or a backwards time zeroes both
// velocities. An equal time leaves them unchanged.
void HandVelocityEstimator::update(double t, const double p[3], const vr::HmdQuaternion_t& q) {
  constexpr double kSmoothing = 0.45;
  if (hasPrevious) {
    if (t > previousTime) {
      const double dt = t - previousTime;
      if (dt >= 0.002 && dt <= 0.1) {
        double v[3];
        double speed2 = 0;
        for (int i = 0; i < 3; ++i) {
          v[i] = (p[i] - previousPosition[i]) / dt;
          speed2 += v[i] * v[i];
        }
        // Faster than 12 m/s is a tracking jump, not a hand.
        if (speed2 < 144) {
          for (int i = 0; i < 3; ++i) linear[i] += kSmoothing * (v[i] - linear[i]);
        }
        // d = q * conjugate(previous)
        const vr::HmdQuaternion_t c{previousRotation.w, -previousRotation.x, -previousRotation.y,
                                    -previousRotation.z};
        vr::HmdQuaternion_t d{q.w * c.w - q.x * c.x - q.y * c.y - q.z * c.z,
                              q.w * c.x + q.x * c.w + q.y * c.z - q.z * c.y,
                              q.w * c.y - q.x * c.z + q.y * c.w + q.z * c.x,
                              q.w * c.z + q.x * c.y - q.y * c.x + q.z * c.w};
        // q and -q are the same rotation, so forcing w ≥ 0 takes the shorter arc and keeps the
        // angle at most π.
        if (d.w < 0) d = {-d.w, -d.x, -d.y, -d.z};
        const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        if (n > 1e-7) {
          // The min guards against w rounding above 1. A turn of 0.1 rad in 0.01 s gives 10 rad/s
          // about the axis.
          const double angle = 2 * std::atan2(n, std::min(d.w, 1.0));
          const double w[3] = {d.x * angle / (dt * n), d.y * angle / (dt * n),
                               d.z * angle / (dt * n)};
          // The cap is 40 rad/s, since 1600 is 40 squared.
          if (w[0] * w[0] + w[1] * w[1] + w[2] * w[2] < 1600) {
            for (int i = 0; i < 3; ++i) angular[i] += kSmoothing * (w[i] - angular[i]);
          }
        } else {
          // With no measurable rotation, the angular velocity decays 45% toward zero.
          for (int i = 0; i < 3; ++i) angular[i] += kSmoothing * (0 - angular[i]);
        }
      } else {
        for (int i = 0; i < 3; ++i) linear[i] = angular[i] = 0;
      }
    } else if (t < previousTime) {
      for (int i = 0; i < 3; ++i) linear[i] = angular[i] = 0;
    }
  }
  // The previous sample is replaced even when a step was rejected, so one jump is never compared
  // against twice.
  previousTime = t;
  for (int i = 0; i < 3; ++i) previousPosition[i] = p[i];
  previousRotation = q;
  hasPrevious = true;
}

}  // namespace kestrova::driver
