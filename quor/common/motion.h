// Pose and motion records of every tracked thing, the rigid-motion operations on them, their
// compact JSON form, and the sliding-window averages of timing and rate figures.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "quor/common/wire.h"

namespace quor::common {

struct Vec3 {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

// Unit quaternion, vector part first.
struct Quat {
  float x = 0, y = 0, z = 0, w = 1;
  friend bool operator==(const Quat&, const Quat&) = default;
};

struct Pose {
  Quat orientation;
  Vec3 position;
  friend bool operator==(const Pose&, const Pose&) = default;
};

struct DeviceMotion {
  Pose pose;
  Vec3 linear_velocity;
  Vec3 angular_velocity;
  friend bool operator==(const DeviceMotion&, const DeviceMotion&) = default;
};

Vec3 rotate(const Quat& q, const Vec3& v);
Pose pose_inverse(const Pose& p);
// b expressed in the frame a is expressed in: apply b, then a.
Pose pose_compose(const Pose& a, const Pose& b);
// The motion carried into the frame of `pose` (no lever-arm term).
DeviceMotion pose_transform_motion(const Pose& pose, const DeviceMotion& motion);

// Compact binary forms: 28 and 52 bytes.
inline constexpr std::size_t kPoseWireBytes = 28;
inline constexpr std::size_t kDeviceMotionWireBytes = 52;
void put_pose(WireWriter& w, const Pose& p);
void put_device_motion(WireWriter& w, const DeviceMotion& m);
Pose get_pose(WireReader& r);
DeviceMotion get_device_motion(WireReader& r);

// Compact JSON appended to `out`; non-finite numbers become null.
void write_pose_json(std::string& out, const Pose& p);
void write_device_motion_json(std::string& out, const DeviceMotion& m);

// A window of samples, oldest first. The owner decides the window's length by pushing at the
// newest end and popping at the oldest; the window only stores and averages.
template <class T>
class SlidingAverage {
 public:
  void push_back(const T& sample) { samples_.push_back(sample); }
  void pop_front() {
    if (!samples_.empty()) samples_.pop_front();
  }
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  const std::deque<T>& samples() const { return samples_; }

 private:
  std::deque<T> samples_;
};

// Mean in f32, summed oldest to newest; NaN for an empty window.
float sliding_average_f32(const SlidingAverage<float>& window);
// Mean truncated to whole nanoseconds; zero for an empty window, and a total that would
// overflow the seconds counter saturates there.
Duration sliding_average_duration(const SlidingAverage<Duration>& window);

}  // namespace quor::common
