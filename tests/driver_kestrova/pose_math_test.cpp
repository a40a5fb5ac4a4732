/*
 * Checks three pose helpers directly: QuaternionFromMatrix on column-major 4x4 float matrices,
 * KeepHeight's correction of the head height after a break in tracking, and
 * HandVelocityEstimator's smoothed linear and angular velocities. KeepHeightTest gives KeepHeight
 * one synthetic SharedHands pose per call, each with a rising timestamp and a millisecond tick
 * chosen by the caller. The estimator tests call update with times in seconds, a position and a
 * w-first quaternion.
 */
#include <cmath>

#include "tests/driver_kestrova/driver_fixture.h"
#include "tests/support/test_support.h"

namespace kestrova::driver::test {
namespace {

using kestrova::testing::PrintTo;

TEST(QuaternionFromMatrix, RecoversRotationsOnEveryBranch) {
  // Rotations of 0, 90 and 180 degrees about each axis reach the trace branch and each of the
  // three largest-diagonal branches.
  for (double angle : {0.3, M_PI / 2, M_PI}) {
    // With angle pi the diagonal is 1 on the rotation axis and -1 on the other two, so the largest
    // diagonal entry is the axis's own and each axis takes a different branch.
    for (int axis = 0; axis < 3; ++axis) {
      const double c = std::cos(angle), s = std::sin(angle);
      double r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
      // a and b are the other two axes in cyclic order, so the block below is a right-handed
      // rotation about axis; for axis 2 this puts -s at r[0][1], the usual rotation about z.
      const int a = (axis + 1) % 3, b = (axis + 2) % 3;
      r[a][a] = c;
      r[a][b] = -s;
      r[b][a] = s;
      r[b][b] = c;
      float m[16];
      setIdentity(m);
      for (int row = 0; row < 3; ++row) {
        // Element col*4+row stores the matrix column by column, the same layout in which index 13
        // holds the y translation that KeepHeightTest edits.
        for (int col = 0; col < 3; ++col) m[col * 4 + row] = static_cast<float>(r[row][col]);
      }
      const vr::HmdQuaternion_t q = QuaternionFromMatrix(m);
      // q and -q stand for the same rotation, so the sign is fixed before comparing; at angle pi,
      // w is cos(pi/2), about 6e-17, which is below 1e-6, so the axis component alone picks the
      // sign.
      const double axisPart[3] = {q.x, q.y, q.z};
      // q = (cos(angle/2), sin(angle/2) * axis), up to sign.
      const double sign = q.w < -1e-6 || (std::fabs(q.w) < 1e-6 && axisPart[axis] < 0) ? -1 : 1;
      EXPECT_NEAR(sign * q.w, std::cos(angle / 2), 1e-5) << angle << " " << axis;
      EXPECT_NEAR(sign * axisPart[axis], std::sin(angle / 2), 1e-5) << angle << " " << axis;
      // The two components off the axis must vanish whichever branch produced q.
      EXPECT_NEAR(axisPart[a], 0, 1e-5);
      EXPECT_NEAR(axisPart[b], 0, 1e-5);
    }
  }
}

TEST(QuaternionFromMatrix, NonFiniteMatrixGivesIdentity) {
  float nan[16];
  setIdentity(nan);
  // One non-finite element is enough for the identity quaternion, w = 1, to come back.
  nan[0] = NAN;
  EXPECT_EQ(QuaternionFromMatrix(nan).w, 1);
}

// ---------------------------------------------------------------------------------------------

class KeepHeightTest : public PrefixFixture {
 protected:
  // A new head pose at raw height `y` at tick `now`; returns the corrected height.
  float feed(KeepHeight& keep, float y, std::uint64_t now) {
    // Value-initialised, so every field not set below is zero.
    SharedHands h{};
    setIdentity(h.headTransform);
    setIdentity(h.leftHandTransform);
    h.headTransform[13] = y;
    // The left hand sits 0.4 m below the head; the check after apply holds that any correction
    // moves the hand by the same amount as the head.
    h.leftHandTransform[13] = y - 0.4f;
    h.headValid = 1;
    // A new timestamp on every call makes each pose count as new rather than as a repeat.
    h.poseTimestamp = static_cast<double>(++timestamp_);
    keep.apply(h, now);
    EXPECT_FLOAT_EQ(h.leftHandTransform[13] - h.headTransform[13], -0.4f);
    return h.headTransform[13];
  }
  int timestamp_ = 0;
};

TEST_F(KeepHeightTest, HeadComesBackAtTheHeightItHadBeforeTheBreak) {
  KeepHeight keep(true);
  std::uint64_t now = 1000;
  // Fifty poses at 1.6 m, 10 ms apart, build the height that the head is later brought back to;
  // the following 1500 ms without poses is the break.
  for (int i = 0; i < 50; ++i, now += 10) EXPECT_FLOAT_EQ(feed(keep, 1.6f, now), 1.6f);
  now += 1500;
  // Settling: the raw height is reported for 500 ms.
  const std::uint64_t breakEnd = now;
  for (; now < breakEnd + 500; now += 10) EXPECT_FLOAT_EQ(feed(keep, 0.6f, now), 0.6f);
  // At breakEnd + 500 ms the correction begins: the head came back 1.6 - 0.6 = 1.0 m lower, so 1.0
  // m is added and the raw 0.6 reads 1.6.
  EXPECT_FLOAT_EQ(feed(keep, 0.6f, now), 1.6f);
  EXPECT_EQ(logCount("[Kestrova] Head came back 1.00 m lower after a break in tracking; keeping "
                     "it at 1.60 m"),
            1);
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(feed(keep, 0.6f, now += 10), 1.6f);

  // A later break with the same raw return keeps the corrected height.
  now += 2000;
  // These 60 poses span a whole 500 ms settling window as well, yet each reads 1.6: the offset
  // already held is applied during settling too.
  for (int i = 0; i < 60; ++i) EXPECT_FLOAT_EQ(feed(keep, 0.6f, now += 10), 1.6f);
  // A return within 0.7 m changes nothing.
  now += 2000;
  // The +1.0 m offset stays, so a raw 1.0 reads 2.0; the raw return moved 0.4 m from 0.6.
  for (int i = 0; i < 60; ++i) EXPECT_NEAR(feed(keep, 1.0f, now += 10), 2.0f, 1e-5);
  // Only the first break logged a correction.
  EXPECT_EQ(logCount("Head came back"), 1);
}

// With the flag false, the same 1.0 m drop that is corrected above comes through raw.
TEST_F(KeepHeightTest, DisabledNeverCorrects) {
  KeepHeight keep(false);
  std::uint64_t now = 1000;
  for (int i = 0; i < 10; ++i) feed(keep, 1.6f, now += 10);
  now += 1500;
  for (int i = 0; i < 100; ++i) EXPECT_FLOAT_EQ(feed(keep, 0.6f, now += 10), 0.6f);
}

// ---------------------------------------------------------------------------------------------

struct EstimatorCase {
  const char* name;
  double dt;
  double dx;
  bool moves;  // whether the smoothed linear velocity leaves zero
};

class Estimator : public ::testing::TestWithParam<EstimatorCase> {};

TEST_P(Estimator, OnlyPlausibleSamplesMoveTheEstimate) {
  HandVelocityEstimator e;
  const double p0[3] = {0, 0, 0};
  const double p1[3] = {GetParam().dx, 0, 0};
  e.update(1.0, p0, {1, 0, 0, 0});
  e.update(1.0 + GetParam().dt, p1, {1, 0, 0, 0});
  if (GetParam().moves) {
    // From a zero start one plausible pair moves the estimate 0.45 of the way to the raw velocity:
    // 0.01 m in 0.01 s is 1 m/s, so linear[0] is 0.45.
    EXPECT_NEAR(e.linear[0], 0.45 * GetParam().dx / GetParam().dt, 1e-9);
  } else {
    EXPECT_EQ(e.linear[0], 0);
  }
}

// Pairs rejected: 1 ms apart is too close, 150 ms apart too far, and 0.5 m in 10 ms is 50 m/s.
INSTANTIATE_TEST_SUITE_P(Cases, Estimator,
                         ::testing::Values(EstimatorCase{"TenMillimetresIn10ms", 0.01, 0.01, true},
                                           EstimatorCase{"OneMillisecondApart", 0.001, 0.001,
                                                         false},
                                           EstimatorCase{"TooFarApart", 0.15, 0.1, false},
                                           EstimatorCase{"FiftyMetresPerSecond", 0.01, 0.5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EstimatorState, GapOrTimeGoingBackZeroesAndRotationGivesAngularVelocity) {
  HandVelocityEstimator e;
  const double p[3] = {0, 0, 0};
  const double moved[3] = {0.01, 0, 0};
  e.update(1.0, p, {1, 0, 0, 0});
  // 0.1 rad about y in 10 ms: 10 rad/s.
  const double h = 0.05;
  e.update(1.01, moved, {std::cos(h), 0, std::sin(h), 0});
  EXPECT_NEAR(e.angular[1], 0.45 * 10, 1e-6);
  EXPECT_GT(e.linear[0], 0);
  e.update(1.2, p, {1, 0, 0, 0});  // 190 ms gap
  EXPECT_EQ(e.linear[0], 0);
  EXPECT_EQ(e.angular[1], 0);
  // After the reset, the next pair 10 ms later moves the estimate again, so a gap clears the state
  // rather than blocking later samples.
  e.update(1.21, moved, {1, 0, 0, 0});
  EXPECT_GT(e.linear[0], 0);
  e.update(1.0, p, {1, 0, 0, 0});  // the headset clock went back
  EXPECT_EQ(e.linear[0], 0);
}

}  // namespace
}  // namespace kestrova::driver::test
