/*
 * Pure pose math the hooks use: ring entries of position and w-first quaternion become
 * column-major matrices, the entry matching a game's render pose is picked, tracked devices at the
 * shared hand positions are found, and the shared head and hand transforms are written into a
 * game's pose array. Shared matrices are column-major 16-float arrays copied out of the packed
 * record by byte offset, while OpenVR poses are row-major 3 x 4, so entry c * 4 + row pairs with
 * m[row][c].
 */
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "windows/glasstap/glasstap.h"

namespace glasstap {
namespace {

// A ring entry matches the pose a game rendered with when both errors stay under these: the
// driver hands SteamVR exactly the pose it records, so anything looser is another pose.
constexpr double kExactPositionMeters = 0.002;
// This is a sum of absolute differences over all nine rotation entries, not an angle.
constexpr double kExactRotationSum = 0.01;
constexpr float kControllerMatchMeters = 0.01f;

float finiteOrZero(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

// SharedHands is packed, so its float fields are copied out rather than pointed at.
template <std::size_t N>
std::array<float, N> floats(const kestrova::SharedHands& hands, std::size_t offset) {
  // The caller gives the offset of a field at least N floats long; the bytes are copied without
  // conversion.
  std::array<float, N> out;
  std::memcpy(out.data(), reinterpret_cast<const unsigned char*>(&hands) + offset, sizeof out);
  return out;
}

using Matrix = std::array<float, 16>;
using Vector = std::array<float, 3>;

bool finite16(const Matrix& m) {
  for (int i = 0; i < 16; ++i) {
    if (!std::isfinite(m[i])) return false;
  }
  return true;
}

}  // namespace

int interfaceVersionNumber(const char* version) {
  if (!version) return -1;
  const char* underscore = std::strrchr(version, '_');
  // "IVRCompositor_027" gives 27. No underscore, or a non-digit after the last one, gives -1. atoi
  // stops at the first non-digit, so "_22b" gives 22.
  if (!underscore || underscore[1] < '0' || underscore[1] > '9') return -1;
  return std::atoi(underscore + 1);
}

CompositorSlots compositorSlotsFor(const char* version) {
  // The writable range runs from the WaitGetPoses slot to the postPresentHandoff slot; an
  // unparsable version passes -1 on to layoutForVersion.
  const auto layout = vr::compositor::layoutForVersion(interfaceVersionNumber(version));
  return {vr::compositor::kWaitGetPoses, static_cast<std::uint64_t>(layout.submit),
          static_cast<std::uint64_t>(layout.postPresentHandoff), vr::compositor::kWaitGetPoses,
          static_cast<std::uint64_t>(layout.postPresentHandoff)};
}

void poseEntryToMatrix(const kestrova::PoseHistoryEntry& entry, float out[16]) {
  const float w = entry.rotation[0], x = entry.rotation[1], y = entry.rotation[2],
              z = entry.rotation[3];
  // The quaternion is not normalised here; the identity (1, 0, 0, 0) gives the identity matrix.
  const float r[3][3] = {
      {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
      {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
      {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
  };
  // Column c of r fills out[c * 4] to out[c * 4 + 2] with a 0 below it, and the translation forms
  // the last column.
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < 3; ++row) out[c * 4 + row] = r[row][c];
    out[c * 4 + 3] = 0;
  }
  out[12] = entry.position[0];
  out[13] = entry.position[1];
  out[14] = entry.position[2];
  out[15] = 1;
}

RenderPoseMatch matchRenderPose(const vr::TrackedDevicePose_t& render,
                                std::span<const kestrova::PoseHistoryEntry> newestFirst) {
  // Index 0, the newest entry, marked not exact: this is the result for an invalid render pose and
  // when no entry is within both tolerances.
  RenderPoseMatch best{0, false};
  if (!render.bPoseIsValid) return best;
  const auto& m = render.mDeviceToAbsoluteTracking.m;
  double bestScore = 0;
  for (std::size_t i = 0; i < newestFirst.size(); ++i) {
    float e[16];
    poseEntryToMatrix(newestFirst[i], e);
    const double dx = m[0][3] - e[12], dy = m[1][3] - e[13], dz = m[2][3] - e[14];
    const double position = std::sqrt(dx * dx + dy * dy + dz * dz);
    double rotation = 0;
    for (int row = 0; row < 3; ++row) {
      // A turn by a small angle t about one axis changes two off-diagonal entries by about t each
      // and the diagonal barely, so the sum is near 2t and 0.01 admits about 0.005 rad, near 0.3
      // degrees.
      for (int c = 0; c < 3; ++c) rotation += std::fabs(m[row][c] - e[c * 4 + row]);
    }
    if (!(position < kExactPositionMeters && rotation < kExactRotationSum)) continue;
    const double score = position + rotation;
    // Strict less-than keeps the earlier, newer entry on a tie; bestScore is read only once
    // best.exact is set.
    if (!best.exact || score < bestScore) {
      best = {i, true};
      bestScore = score;
    }
  }
  return best;
}

ControllerIndices findControllers(std::span<const vr::TrackedDevicePose_t> poses,
                                  const kestrova::SharedHands& hands, ControllerIndices known) {
  const Matrix left = floats<16>(hands, offsetof(kestrova::SharedHands, leftHandTransform));
  const Matrix right = floats<16>(hands, offsetof(kestrova::SharedHands, rightHandTransform));
  const bool leftUsable = hands.leftHandState != 0 && finite16(left);
  const bool rightUsable = hands.rightHandState != 0 && finite16(right);
  auto near = [](const vr::TrackedDevicePose_t& pose, const Matrix& hand) {
    const auto& m = pose.mDeviceToAbsoluteTracking.m;
    const float dx = m[0][3] - hand[12], dy = m[1][3] - hand[13], dz = m[2][3] - hand[14];
    return std::sqrt(dx * dx + dy * dy + dz * dz) < kControllerMatchMeters;
  };
  // Index 0 is left out, since writeHandsIntoPoses writes the head there.
  for (std::size_t i = 1; i < poses.size(); ++i) {
    if (!poses[i].bPoseIsValid || !poses[i].bDeviceIsConnected) continue;
    // A later matching device overwrites an earlier one, and a hand with no match keeps its index
    // from known: a left index of 3 stays 3 when nothing lies within 1 cm.
    if (leftUsable && near(poses[i], left)) known.left = static_cast<int>(i);
    if (rightUsable && near(poses[i], right)) known.right = static_cast<int>(i);
  }
  return known;
}

void writeHandsIntoPoses(std::span<vr::TrackedDevicePose_t> poses,
                         const kestrova::SharedHands* hands, ControllerIndices controllers) {
  // Without a record, the poses keep whatever the caller placed there.
  if (!hands) return;
  using H = kestrova::SharedHands;
  struct Source {
    int index;
    Matrix matrix;
    bool valid;
    Vector velocity;
    Vector angular;
  };
  // Velocities travel only when the record says they were filled.
  const bool extended = hands->extendedValid != 0;
  auto vec = [&](std::size_t offset) { return extended ? floats<3>(*hands, offset) : Vector{}; };
  // The head goes to index 0 with zero velocities; the hands go to their found indices, which may
  // still be -1.
  const Source sources[3] = {
      {0, floats<16>(*hands, offsetof(H, headTransform)), hands->headValid != 0, {}, {}},
      {controllers.left, floats<16>(*hands, offsetof(H, leftHandTransform)),
       hands->leftHandState != 0, vec(offsetof(H, leftVelocity)),
       vec(offsetof(H, leftAngularVelocity))},
      {controllers.right, floats<16>(*hands, offsetof(H, rightHandTransform)),
       hands->rightHandState != 0, vec(offsetof(H, rightVelocity)),
       vec(offsetof(H, rightAngularVelocity))},
  };
  for (const Source& s : sources) {
    // An index of -1 or past the array skips that source, so a hand not yet found writes nothing.
    if (s.index < 0 || static_cast<std::size_t>(s.index) >= poses.size()) continue;
    vr::TrackedDevicePose_t& pose = poses[s.index];
    // The device is marked connected even when its pose turns out invalid below.
    pose.bDeviceIsConnected = true;
    if (s.valid && finite16(s.matrix)) {
      for (int row = 0; row < 3; ++row) {
        for (int c = 0; c < 4; ++c)
          pose.mDeviceToAbsoluteTracking.m[row][c] = s.matrix[c * 4 + row];
      }
      for (int k = 0; k < 3; ++k) {
        pose.vVelocity.v[k] = finiteOrZero(s.velocity[k]);
        pose.vAngularVelocity.v[k] = finiteOrZero(s.angular[k]);
      }
      pose.eTrackingResult = vr::TrackingResult_Running_OK;
      pose.bPoseIsValid = true;
    } else {
      pose.eTrackingResult = vr::TrackingResult_Running_OutOfRange;
      pose.bPoseIsValid = false;
    }
  }
}

}  // namespace glasstap
