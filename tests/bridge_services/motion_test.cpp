/*
 * Tests the controller motion helpers. estimate_velocity differentiates successive poses into
 * smoothed linear and angular velocities, and skips or restarts on samples that are too close, too
 * far apart, going back in time, jumping or non-finite. client_lead derives a prediction lead from
 * latency and pipeline delay, and choose_velocity_source decides between the headset's velocities
 * and pose differences. skeleton_grip_motion turns a hand's first joint into a grip pose.
 * controller_velocities combines these with one estimator per controller and accumulates a report
 * that take_velocity_report hands out and resets.
 */
#include "bridge/motion.h"
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace kestrova::bridge {
namespace {

using kestrova::testing::PrintTo;

constexpr float kTolerance = 1e-4f;

// Unit quaternion {x, y, z, w} for a turn of angle radians about a unit axis.
Quat axis_angle(Vec3 axis, float angle) {
  const float s = std::sin(angle / 2);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2)};
}

// Composes two rotations through pose_compose with zero positions and keeps only the orientation.
Quat mul(const Quat& a, const Quat& b) {
  return quor::common::pose_compose(Pose{a, {}}, Pose{b, {}}).orientation;
}

// Checks each component of a vector within tolerance, defaulting to kTolerance.
void expect_vec(const Vec3& actual, const Vec3& expected, float tolerance = kTolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// One sample of a controller's path: time, position along x, and turn about z.
struct Sample {
  double t;
  float x;
  float yaw = 0;
};

struct EstimatorCase {
  const char* name;
  std::vector<Sample> samples;
  std::vector<float> linear_x;  // the estimate after each sample
  // Left empty when a case does not check angular velocity.
  std::vector<float> angular_z;
};

class EstimatorTest : public ::testing::TestWithParam<EstimatorCase> {};

// Feeds one estimator all samples in order and checks the estimate after each. The yaw becomes a
// turn about z, so angular velocity shows up only on z.
TEST_P(EstimatorTest, FollowsTheSamples) {
  const auto& c = GetParam();
  VelocityEstimator e;
  for (std::size_t i = 0; i < c.samples.size(); ++i) {
    const Sample& s = c.samples[i];
    EstimatedVelocity v = estimate_velocity(e, {s.x, 0, 0}, axis_angle({0, 0, 1}, s.yaw), s.t);
    SCOPED_TRACE(i);
    expect_vec(v.linear, {c.linear_x[i], 0, 0});
    // Cases without angular_z values skip the angular check.
    if (!c.angular_z.empty()) expect_vec(v.angular, {0, 0, c.angular_z[i]});
  }
}

std::vector<Sample> steady(int n, double dt, float speed, float spin = 0) {
  std::vector<Sample> out;
  for (int i = 0; i < n; ++i) {
    const double t = 10.0 + i * dt;
    out.push_back({t, static_cast<float>(speed * i * dt), static_cast<float>(spin * i * dt)});
  }
  return out;
}

// A constant 1 unit/s yields 0, 0.6, 0.84, 0.936: the first sample has no predecessor, and each
// later one moves the estimate 0.6 of the way to the raw rate (1 - 0.4^n). With 120 ms gaps, every
// sample restarts at 0. Going back in time restarts, so the next 11 ms step gives 0.6 again. A
// repeated time keeps 0.6 and discards that sample's position, so the next step still
// differentiates 0.011 m over 11 ms and reaches 0.84.
INSTANTIATE_TEST_SUITE_P(
    Samples, EstimatorTest,
    ::testing::Values(
        EstimatorCase{"OneMetrePerSecondEvery11ms",
                      steady(4, 0.011, 1.0f),
                      {0, 0.6f, 0.84f, 0.936f},
                      {0, 0, 0, 0}},
        EstimatorCase{"OneRadianPerSecondEvery11ms",
                      steady(4, 0.011, 0, 1.0f),
                      {0, 0, 0, 0},
                      {0, 0.6f, 0.84f, 0.936f}},
        EstimatorCase{"AtRest", steady(4, 0.011, 0), {0, 0, 0, 0}, {0, 0, 0, 0}},
        // The 3 ms sample is skipped; the next one differentiates against the first.
        EstimatorCase{"TooCloseSampleSkipped",
                      {{1.0, 0}, {1.003, 0.003f}, {1.006, 0.006f}},
                      {0, 0, 0.6f},
                      {}},
        EstimatorCase{"LongGapsRestart", {{1.0, 0}, {1.12, 0.12f}, {1.24, 0.24f}}, {0, 0, 0}, {}},
        EstimatorCase{"TimeGoingBackRestarts",
                      {{1.0, 0}, {1.011, 0.011f}, {1.0, 0}, {1.011, 0.011f}},
                      {0, 0.6f, 0, 0.6f},
                      {}},
        // 0.5 m within 11 ms is a tracking jump (about 45 m/s), not motion.
        EstimatorCase{"ImplausibleJumpIgnored",
                      {{1.0, 0}, {1.011, 0.011f}, {1.022, 0.511f}},
                      {0, 0.6f, 0.6f},
                      {}},
        EstimatorCase{"SameTimeKeepsTheEstimate",
                      {{1.0, 0}, {1.011, 0.011f}, {1.011, 0.5f}, {1.022, 0.022f}},
                      {0, 0.6f, 0.6f, 0.84f},
                      {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two identity-orientation samples give linear 0.6 and angular 0. A NaN position and orientation
// at the third sample leave both unchanged.
TEST(EstimatorTest, NonFiniteSampleLeavesTheEstimate) {
  VelocityEstimator e;
  estimate_velocity(e, {0, 0, 0}, {}, 1.0);
  estimate_velocity(e, {0.011f, 0, 0}, {}, 1.011);
  EstimatedVelocity v = estimate_velocity(e, {NAN, 0, 0}, {NAN, 0, 0, NAN}, 1.022);
  expect_vec(v.linear, {0.6f, 0, 0});
  expect_vec(v.angular, {0, 0, 0});
}

struct LeadCase {
  const char* name;
  float mean_latency_s;
  float pipeline_frames;
  float refresh_rate_hz;
  std::uint64_t max_prediction_ms;
  float lead_s;
};

class ClientLeadTest : public ::testing::TestWithParam<LeadCase> {};

// Example: 0.1 s of latency less 2.1 frames at 90 Hz (0.02333 s) gives 0.07667 s. 0.5 s is capped
// at max_prediction_ms, giving 0.1 s. A refresh rate of 0 drops the pipeline term, so 0.05 s stays
// 0.05 s. Zero latency and NaN both give 0, so a negative or non-finite result is not returned.
TEST_P(ClientLeadTest, IsTheLatencyLessThePipelineWithinBounds) {
  const auto& c = GetParam();
  EXPECT_NEAR(
      client_lead(c.mean_latency_s, c.pipeline_frames, c.refresh_rate_hz, c.max_prediction_ms),
      c.lead_s, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(Leads, ClientLeadTest,
                         ::testing::Values(LeadCase{"NoSamples", 0, 2.1f, 90, 100, 0},
                                           LeadCase{"HundredMs", 0.1f, 2.1f, 90, 100, 0.07667f},
                                           LeadCase{"CappedAtMaxPrediction", 0.5f, 2.1f, 90, 100,
                                                    0.1f},
                                           LeadCase{"NoRefreshRate", 0.05f, 2.1f, 0, 100, 0.05f},
                                           LeadCase{"NotANumber", NAN, 2.1f, 90, 100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SourceCase {
  const char* name;
  std::vector<std::string> names;
  std::optional<std::string> override_text;
  bool use_poses;
};

class VelocitySourceTest : public ::testing::TestWithParam<SourceCase> {};

// True means use pose differences. In these cases, "Pico", "YVR" and "Play For Dream" names choose
// poses, and lowercase "pico" does not. An override is trimmed and matched without regard to case
// ("POSES", "Headset"). An unknown override falls back to the names, and no clients means the
// headset's velocities.
TEST_P(VelocitySourceTest, Chooses) {
  const auto& c = GetParam();
  std::optional<std::string_view> text;
  if (c.override_text) text = *c.override_text;
  EXPECT_EQ(choose_velocity_source(c.names, text), c.use_poses);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, VelocitySourceTest,
    ::testing::Values(SourceCase{"PicoByName", {"Pico 4"}, std::nullopt, true},
                      SourceCase{"QuestByName", {"Quest 3"}, std::nullopt, false},
                      SourceCase{"AnyNameCounts", {"Quest 3", "YVR 2"}, std::nullopt, true},
                      SourceCase{"PrefixIsCaseSensitive", {"pico 4"}, std::nullopt, false},
                      SourceCase{"OverrideHeadset", {"Pico 4"}, " Headset ", false},
                      SourceCase{"OverridePoses", {"Quest 3"}, "\tPOSES\n", true},
                      SourceCase{"UnknownOverrideFallsToNames", {"Play For Dream MR"}, "abc", true},
                      SourceCase{"NoClients", {}, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Hand 0 gets the left grip, while 1 and any other index get the right. The grip orientation is
// the joint's rotation composed with the hand's fixed turn. The position is the joint's plus the
// hand's offset rotated by that grip. Velocities are zero and the kind is Skeleton.
TEST(SkeletonGripTest, TurnsAndShiftsTheFirstJointToTheGrip) {
  const float pi = 3.14159265f;
  // Left grip: about Y by -45 degrees, then about the turned Z by -90.
  const Quat left = mul(axis_angle({0, 1, 0}, -pi / 4), axis_angle({0, 0, 1}, -pi / 2));
  const Quat right = mul(axis_angle({0, 1, 0}, pi / 4), axis_angle({0, 0, 1}, pi / 2));
  const Quat joint = axis_angle({1, 0, 0}, pi / 2);
  const Pose first_joint{joint, {1, 2, 3}};

  for (std::size_t hand : {0u, 1u, 7u}) {
    SCOPED_TRACE(hand);
    ControllerMotion m = skeleton_grip_motion(hand, first_joint);
    const Quat grip = mul(joint, hand == 0 ? left : right);
    EXPECT_EQ(m.kind, MotionKind::Skeleton);
    EXPECT_NEAR(m.pose.orientation.x, grip.x, kTolerance);
    EXPECT_NEAR(m.pose.orientation.y, grip.y, kTolerance);
    EXPECT_NEAR(m.pose.orientation.z, grip.z, kTolerance);
    EXPECT_NEAR(m.pose.orientation.w, grip.w, kTolerance);
    // The offset is carried in the grip's frame, not the joint's.
    const Vec3 offset = hand == 0 ? Vec3{0.04f, -0.02f, -0.13f} : Vec3{-0.04f, -0.02f, -0.13f};
    const Vec3 shifted = quor::common::rotate(grip, offset);
    expect_vec(m.pose.position, {1 + shifted.x, 2 + shifted.y, 3 + shifted.z});
    expect_vec(m.linear_velocity, {});
    expect_vec(m.angular_velocity, {});
  }
}

// Builds a tracked (Motion) controller with the given pose and velocities.
ControllerMotion motion_at(Vec3 position, Quat orientation, Vec3 linear, Vec3 angular) {
  return {{orientation, position}, linear, angular, MotionKind::Motion};
}

// take_velocity_report keeps its state outside the fixture. SetUp drains it so maxima left by
// earlier tests do not reach these checks.
class ControllerVelocitiesTest : public ::testing::Test {
 protected:
  void SetUp() override { take_velocity_report(); }
  // One estimator per slot of the pair passed to controller_velocities.
  std::array<VelocityEstimator, 2> estimators_;
};

// With use_poses false, the headset's own velocities pass through. The report still records both
// maxima: |v| = 5 from (0, 3, 4), and 0.84 estimated from positions moving 1 m/s along -z over
// three samples.
TEST_F(ControllerVelocitiesTest, HeadsetSourcePassesTheHeadsetsVelocitiesAndReportsBoth) {
  const Vec3 v{0, 3, 4};
  const Vec3 w{0.5f, 0, 0};
  std::array<ControllerVelocities, 2> out;
  for (int i = 0; i < 3; ++i) {
    const double t = 5.0 + 0.011 * i;
    out = controller_velocities(
        {motion_at({0, 0, static_cast<float>(-0.011 * i)}, {}, v, w), std::nullopt}, estimators_,
        0.0f, false, t);
  }
  expect_vec(out[0].linear, v);
  expect_vec(out[0].angular, w);
  VelocityReport r = take_velocity_report();
  EXPECT_EQ(r.marker, VelocityMarker::Headset);
  EXPECT_NEAR(r.max_reported_speed, 5.0f, kTolerance);
  EXPECT_NEAR(r.max_estimated_speed, 0.84f, kTolerance);  // 1 m/s along -z, two differences
  // A report that has been taken is reset, so the next one carries the Reported marker.
  EXPECT_EQ(take_velocity_report().marker, VelocityMarker::Reported);
  // A new period starts its maxima afresh.
  controller_velocities({motion_at({}, {}, {1, 0, 0}, {}), std::nullopt}, estimators_, 0.02f, false,
                        6.0);
  r = take_velocity_report();
  EXPECT_NEAR(r.max_reported_speed, 1.0f, kTolerance);
  EXPECT_NEAR(r.lead_s, 0.02f, kTolerance);
}

TEST_F(ControllerVelocitiesTest, PoseSourceMovesBackByTheLeadAndTurnsIntoTheControllersFrame) {
  const float pi = 3.14159265f;
  const Quat base = axis_angle({0, 1, 0}, pi / 2);
  const float lead = 0.05f;
  std::array<ControllerVelocities, 2> out;
  for (int i = 0; i < 3; ++i) {
    const float t = 0.011f * i;
    // Spinning about the world's z at 1 rad/s; the headset's angular velocity is in the
    // controller's frame, which the lead undoes through the pose.
    const Quat q = mul(axis_angle({0, 0, 1}, t), base);
    // Rotating world z by the conjugate of q gives the spin axis in the controller's frame, which
    // is how the headset states angular velocity.
    const Vec3 w_local = quor::common::rotate({-q.x, -q.y, -q.z, q.w}, {0, 0, 1});
    // Moving at 1 m/s along y, with the headset claiming 2 m/s: the poses say otherwise.
    out = controller_velocities({std::nullopt, motion_at({0, t, 0}, q, {0, 2, 0}, w_local)},
                                estimators_, lead, true, 2.0 + t);
  }
  expect_vec(out[1].linear, {0, 0.84f, 0});
  // The world's z seen from a controller turned 90 degrees about y is its -x.
  expect_vec(out[1].angular, {-0.84f, 0, 0});
  VelocityReport r = take_velocity_report();
  EXPECT_EQ(r.marker, VelocityMarker::Poses);
  EXPECT_NEAR(r.max_reported_speed, 2.0f, kTolerance);
  EXPECT_NEAR(r.lead_s, lead, kTolerance);
}

// A skeleton pose or an absent controller clears has_previous, so the next tracked sample starts
// over, and the skeleton result carries zero linear velocity.
TEST_F(ControllerVelocitiesTest, SkeletonOrAbsentControllerResetsItsEstimator) {
  for (int i = 0; i < 3; ++i) {
    controller_velocities({motion_at({0.011f * i, 0, 0}, {}, {}, {}), std::nullopt}, estimators_, 0,
                          true, 1.0 + 0.011 * i);
  }
  ASSERT_TRUE(estimators_[0].has_previous);
  auto out = controller_velocities({skeleton_grip_motion(0, {}), std::nullopt}, estimators_, 0,
                                   true, 1.033);
  EXPECT_FALSE(estimators_[0].has_previous);
  expect_vec(out[0].linear, {});
  controller_velocities({motion_at({0.044f, 0, 0}, {}, {}, {}), std::nullopt}, estimators_, 0, true,
                        1.044);
  ASSERT_TRUE(estimators_[0].has_previous);
  controller_velocities({std::nullopt, std::nullopt}, estimators_, 0, true, 1.055);
  EXPECT_FALSE(estimators_[0].has_previous);
}

}  // namespace
}  // namespace kestrova::bridge
