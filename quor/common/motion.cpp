/*
 * Rigid-motion maths for poses and device motions, their fixed-size binary encoding through
 * WireWriter and WireReader, their compact JSON text, and the averages of float and Duration
 * windows. Composition and inversion treat orientations as unit quaternions. The binary put and
 * get functions must keep the same field order: orientation x, y, z, w, then position, then the
 * two velocities.
 */
#include "quor/common/motion.h"

#include <cmath>
#include <limits>

#include "quor/common/json_out.h"

namespace quor::common {

namespace {

float dot(const Vec3& a, const Vec3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 scale(const Vec3& v, float s) {
  return {v.x * s, v.y * s, v.z * s};
}
Vec3 add(const Vec3& a, const Vec3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}

void put_vec3(WireWriter& w, const Vec3& v) {
  w.f32(v.x);
  w.f32(v.y);
  w.f32(v.z);
}

Vec3 get_vec3(WireReader& r) {
  Vec3 v;
  v.x = r.f32();
  v.y = r.f32();
  v.z = r.f32();
  return v;
}

void write_vec3(std::string& out, const Vec3& v) {
  out += '[';
  append_f32(out, v.x);
  out += ',';
  append_f32(out, v.y);
  out += ',';
  append_f32(out, v.z);
  out += ']';
}

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

// Computes (w² − u·u)v + 2(u·v)u + 2w(u×v), which is a pure rotation only for a unit quaternion.
// Example: q = (0, 0, 0.7071, 0.7071) and v = (1, 0, 0) give w² − u·u = 0 and u·v = 0. The cross
// product u×v is (0, 0.7071, 0), and scaling it by 2w = 1.414 gives v' = (0, 1, 0).
Vec3 rotate(const Quat& q, const Vec3& v) {
  Vec3 u{q.x, q.y, q.z};
  float w = q.w;
  return add(add(scale(v, w * w - dot(u, u)), scale(u, 2.0f * dot(u, v))),
             scale(cross(u, v), 2.0f * w));
}

// Negating the vector part conjugates the orientation, which inverts it only when it has unit
// length. The new position is the negated position rotated by that inverse, so composing p with
// its inverse gives the identity pose.
Pose pose_inverse(const Pose& p) {
  Quat inv{-p.orientation.x, -p.orientation.y, -p.orientation.z, p.orientation.w};
  Vec3 neg{-p.position.x, -p.position.y, -p.position.z};
  return {inv, rotate(inv, neg)};
}

// The orientation is the Hamilton product a·b, so b's rotation applies first. b's position is
// rotated into a's frame and offset by a's position. Example: a turned 90° about z at (1, 0, 0),
// and b at (1, 0, 0) with no turn, give position (1, 1, 0).
Pose pose_compose(const Pose& a, const Pose& b) {
  const Quat& q0 = a.orientation;
  const Quat& q1 = b.orientation;
  Quat q{q0.w * q1.x + q0.x * q1.w + q0.y * q1.z - q0.z * q1.y,
         q0.w * q1.y - q0.x * q1.z + q0.y * q1.w + q0.z * q1.x,
         q0.w * q1.z + q0.x * q1.y - q0.y * q1.x + q0.z * q1.w,
         q0.w * q1.w - q0.x * q1.x - q0.y * q1.y - q0.z * q1.z};
  return {q, add(a.position, rotate(a.orientation, b.position))};
}

// Only the orientation acts on the velocities; the pose's translation moves the resulting pose but
// neither velocity.
DeviceMotion pose_transform_motion(const Pose& pose, const DeviceMotion& motion) {
  DeviceMotion out;
  out.pose = pose_compose(pose, motion.pose);
  out.linear_velocity = rotate(pose.orientation, motion.linear_velocity);
  out.angular_velocity = rotate(pose.orientation, motion.angular_velocity);
  return out;
}

// Seven f32 values, the 28 bytes of kPoseWireBytes; get_pose reads them back in this order.
void put_pose(WireWriter& w, const Pose& p) {
  w.f32(p.orientation.x);
  w.f32(p.orientation.y);
  w.f32(p.orientation.z);
  w.f32(p.orientation.w);
  put_vec3(w, p.position);
}

// A pose plus two vectors: 28 + 12 + 12 = 52 bytes, which is kDeviceMotionWireBytes.
void put_device_motion(WireWriter& w, const DeviceMotion& m) {
  put_pose(w, m.pose);
  put_vec3(w, m.linear_velocity);
  put_vec3(w, m.angular_velocity);
}

Pose get_pose(WireReader& r) {
  Pose p;
  p.orientation.x = r.f32();
  p.orientation.y = r.f32();
  p.orientation.z = r.f32();
  p.orientation.w = r.f32();
  p.position = get_vec3(r);
  return p;
}

DeviceMotion get_device_motion(WireReader& r) {
  DeviceMotion m;
  m.pose = get_pose(r);
  m.linear_velocity = get_vec3(r);
  m.angular_velocity = get_vec3(r);
  return m;
}

// Builds text shaped like {"orientation":[x,y,z,w],"position":[x,y,z]}, with each number formatted
// by append_f32.
void write_pose_json(std::string& out, const Pose& p) {
  out += "{\"orientation\":[";
  append_f32(out, p.orientation.x);
  out += ',';
  append_f32(out, p.orientation.y);
  out += ',';
  append_f32(out, p.orientation.z);
  out += ',';
  append_f32(out, p.orientation.w);
  out += "],\"position\":";
  write_vec3(out, p.position);
  out += '}';
}

void write_device_motion_json(std::string& out, const DeviceMotion& m) {
  out += "{\"pose\":";
  write_pose_json(out, m.pose);
  out += ",\"linear_velocity\":";
  write_vec3(out, m.linear_velocity);
  out += ",\"angular_velocity\":";
  write_vec3(out, m.angular_velocity);
  out += '}';
}

// An empty window divides zero by zero, which yields NaN.
float sliding_average_f32(const SlidingAverage<float>& window) {
  float sum = 0.0f;
  for (float s : window.samples()) sum += s;
  return sum / static_cast<float>(window.size());
}

// Seconds and nanoseconds accumulate separately, with a carry after each sample. Both a seconds
// overflow and an overflowing carry saturate at the largest seconds value plus 999999999
// nanoseconds.
Duration sliding_average_duration(const SlidingAverage<Duration>& window) {
  if (window.empty()) return {};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
  for (const Duration& d : window.samples()) {
    if (secs > kMax - d.secs) return {kMax, static_cast<std::uint32_t>(kNanosPerSec - 1)};
    secs += d.secs;
    nanos += d.nanos;
    if (nanos >= kNanosPerSec) {
      if (secs == kMax) return {kMax, static_cast<std::uint32_t>(kNanosPerSec - 1)};
      secs += 1;
      nanos -= kNanosPerSec;
    }
  }
  // Splits secs into q·n + rest and moves rest's seconds into nanoseconds before dividing.
  // Example: samples of 1 s and 2.5 s give secs 3, nanos 500000000 and n 2. That yields q 1 and
  // rest 1, so out_nanos is 250000000 + 500000000 = 750000000, a mean of 1.75 s.
  const std::uint64_t n = window.size();
  std::uint64_t q = secs / n;
  std::uint64_t rest = secs - q * n;
  // rest < n, so rest * 1e9 only overflows for windows of billions of samples.
  std::uint64_t out_nanos = nanos / n + rest * kNanosPerSec / n;
  q += out_nanos / kNanosPerSec;
  return {q, static_cast<std::uint32_t>(out_nanos % kNanosPerSec)};
}

}  // namespace quor::common
