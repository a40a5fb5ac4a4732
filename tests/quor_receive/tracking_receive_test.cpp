#include <array>
#include <cmath>

#include "quor/input/input.h"
#include "tests/quor_receive/receive_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core::testing {
namespace {

using common::DeviceMotion;
using common::Quat;
using common::Vec3;
using input::Device;
using input::device_path_id;
using kestrova::testing::PrintTo;

constexpr float kPi = 3.14159265358979f;

Quat about(const Vec3& axis, float radians) {
  const float s = std::sin(radians / 2);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(radians / 2)};
}

void expect_near(const Vec3& a, const Vec3& b, float tolerance = 1e-5f) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

// Two rotations are equal when they move the three axes alike (the sign of a quaternion does
// not matter).
void expect_same_rotation(const Quat& a, const Quat& b) {
  for (Vec3 axis : {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}) {
    expect_near(common::rotate(a, axis), common::rotate(b, axis));
  }
}

// 3x3 rotation matrices, written out independently of the quaternion code.
using Matrix = std::array<std::array<float, 3>, 3>;
Matrix rx(float a) {
  return {{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}};
}
Matrix ry(float a) {
  return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}};
}
Matrix rz(float a) {
  return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
}
Matrix operator*(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
  return m;
}
Vec3 operator*(const Matrix& m, const Vec3& v) {
  return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
          m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}
void expect_rotation_is(const Quat& q, const Matrix& m) {
  for (Vec3 axis : {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}) {
    expect_near(common::rotate(q, axis), m * axis);
  }
}

constexpr float deg(float d) {
  return d * kPi / 180;
}

Duration at(std::uint32_t ms) {
  return {1, ms * 1'000'000};
}

common::Tracking sample(Duration when, std::vector<std::pair<std::uint64_t, DeviceMotion>> m) {
  common::Tracking t;
  t.target_timestamp = when;
  t.device_motions = std::move(m);
  return t;
}

using TrackingReceive = ReceiveTest;

// ---- recentring origin -----------------------------------------------------------------------

struct OriginCase {
  const char* name;
  int position_mode;  // 0 Disabled, 1 LocalFloor, 2 Local
  session::RotationRecenteringMode rotation;
  Pose head;
  // The recentred head: what the origin makes of the head pose it was taken from.
  std::optional<Pose> recentred_head;
};

class RecenteringOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(RecenteringOrigin, PutsTheHeadWhereTheModesSay) {
  const auto& c = GetParam();
  session::PositionRecenteringMode position;
  if (c.position_mode == 1) position.value.emplace<1>();
  if (c.position_mode == 2) position.value.emplace<2>(session::PositionRecenteringModeLocal{1.5f});
  auto origin = recentering_origin(c.head, position, c.rotation);
  ASSERT_EQ(origin.has_value(), c.recentred_head.has_value());
  if (!origin) return;
  const Pose recentred = common::pose_compose(*origin, c.head);
  expect_same_rotation(recentred.orientation, c.recentred_head->orientation);
  expect_near(recentred.position, c.recentred_head->position);
}

const Quat kYaw90 = about({0, 1, 0}, kPi / 2);
const Quat kYawAndPitch =
    common::pose_compose(Pose{about({0, 1, 0}, 0.8f), {}}, Pose{about({1, 0, 0}, 0.3f), {}})
        .orientation;
using session::RotationRecenteringMode;

INSTANTIATE_TEST_SUITE_P(
    Modes, RecenteringOrigin,
    ::testing::Values(OriginCase{"Nothing",
                                 0,
                                 RotationRecenteringMode::Disabled,
                                 {kYaw90, {1, 1.7f, 2}},
                                 Pose{kYaw90, {1, 1.7f, 2}}},
                      OriginCase{"LocalFloorKeepsTheHeight",
                                 1,
                                 RotationRecenteringMode::Disabled,
                                 {kYaw90, {1, 1.7f, 2}},
                                 Pose{kYaw90, {0, 1.7f, 0}}},
                      OriginCase{"LocalPutsTheViewHeightBelowTheHeadAtZero",
                                 2,
                                 RotationRecenteringMode::Disabled,
                                 {{}, {1, 1.7f, 2}},
                                 Pose{{}, {0, 1.5f, 0}}},
                      OriginCase{"YawKeepsOnlyThePitch",
                                 1,
                                 RotationRecenteringMode::Yaw,
                                 {kYawAndPitch, {1, 1.7f, 2}},
                                 Pose{about({1, 0, 0}, 0.3f), {0, 1.7f, 0}}},
                      OriginCase{"TiltedUndoesTheWholeRotation",
                                 0,
                                 RotationRecenteringMode::Tilted,
                                 {kYawAndPitch, {0, 0, 0}},
                                 Pose{}},
                      // Looking straight up, upside down: no yaw to take; the origin stays.
                      OriginCase{"YawOfAHeadWithoutYaw",
                                 1,
                                 RotationRecenteringMode::Yaw,
                                 {Quat{1, 0, 0, 0}, {1, 1.7f, 2}},
                                 std::nullopt},
                      OriginCase{"YawOfAHeadWithoutYawEither",
                                 0,
                                 RotationRecenteringMode::Yaw,
                                 {Quat{0, 0, 1, 0}, {0, 0, 0}},
                                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- offsets and cut-offs --------------------------------------------------------------------

session::Switch<session::ControllersConfig> controllers_with_offsets() {
  session::ControllersConfig c;
  c.left_controller_position_offset = {0.01f, 0.02f, 0.03f};
  c.left_controller_rotation_offset = {10, 20, 30};
  c.linear_velocity_cutoff = 0.5f;
  c.angular_velocity_cutoff = 90;  // degrees per second
  return session::Switch<session::ControllersConfig>::enabled(c);
}

TEST(DeviceOffsets, TheRightControllerMirrorsTheLeftOne) {
  const auto table = device_offset_table(controllers_with_offsets());
  auto offset_of = [&](Device d) -> const DeviceOffset* {
    for (const auto& [id, offset] : table) {
      if (id == device_path_id(d)) return &offset;
    }
    return nullptr;
  };
  const DeviceMotion at_rest;
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    const float m = right ? -1.0f : 1.0f;
    const auto* offset = offset_of(right ? Device::HandRight : Device::HandLeft);
    ASSERT_NE(offset, nullptr);
    const Matrix expected = rx(deg(10)) * ry(m * deg(20)) * rz(m * deg(30));
    const DeviceMotion moved = apply_device_offset(Pose{}, *offset, at_rest);
    expect_rotation_is(moved.pose.orientation, expected);
    expect_near(moved.pose.position, expected * Vec3{m * 0.01f, 0.02f, 0.03f});
    EXPECT_EQ(offset->linear_cutoff, 0.5f);
    EXPECT_NEAR(offset->angular_cutoff, deg(90), 1e-6f);
  }
  // The head and the eight body trackers are recentred without offset.
  for (Device d : {Device::Head, Device::BodyChest, Device::BodyWaist, Device::BodyLeftElbow,
                   Device::BodyRightElbow, Device::BodyLeftKnee, Device::BodyLeftFoot,
                   Device::BodyRightKnee, Device::BodyRightFoot}) {
    ASSERT_NE(offset_of(d), nullptr);
    EXPECT_EQ(offset_of(d)->offset, Pose{});
  }
  EXPECT_EQ(table.size(), 11u);
  // Without controllers the hands are outside the table.
  EXPECT_EQ(device_offset_table({}).size(), 9u);
}

struct CutoffCase {
  const char* name;
  Vec3 linear, angular;
  Vec3 stored_linear, stored_angular;
};

class VelocityCutoff : public ::testing::TestWithParam<CutoffCase> {};

TEST_P(VelocityCutoff, SpeedsUpToTheCutoffBecomeZero) {
  const auto& c = GetParam();
  DeviceOffset offset;
  offset.linear_cutoff = 0.5f;
  offset.angular_cutoff = 1.0f;
  offset.offset.position = {1, 0, 0};
  DeviceMotion motion;
  motion.linear_velocity = c.linear;
  motion.angular_velocity = c.angular;
  const auto moved = apply_device_offset(Pose{}, offset, motion);
  expect_near(moved.linear_velocity, c.stored_linear);
  expect_near(moved.angular_velocity, c.stored_angular);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, VelocityCutoff,
    ::testing::Values(CutoffCase{"ExactlyTheCutoff", {0.3f, 0.4f, 0}, {}, {}, {}},
                      CutoffCase{"AboveTheCutoff", {0.3f, 0.5f, 0}, {}, {0.3f, 0.5f, 0}, {}},
                      // A turn about z swings the offset point at 1 m: 2 m/s along y.
                      CutoffCase{"LeverArmOfTheOffset", {}, {0, 0, 2}, {0, 2, 0}, {0, 0, 2}},
                      CutoffCase{"SlowTurnIsStill", {}, {0, 0, 1}, {0, 1, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the loop on a real stream ---------------------------------------------------------------

TEST_F(TrackingReceive, AHeadPoseIsStoredAndAnnouncedAndABrokenPacketIsSkipped) {
  edit_settings([](session::Settings& s) { s.extra.logging.log_tracking = true; });
  start_tracking();
  const std::uint64_t head = device_path_id(Device::Head);
  DeviceMotion motion;
  motion.pose = {kYaw90, {0.1f, 1.6f, -0.2f}};
  motion.linear_velocity = {1, 0, 0};
  motion.angular_velocity = {1, 0, 0};
  send_tracking(sample(at(10), {{head, motion}}));
  auto updated = next_event<core_event::TrackingUpdated>();
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->sample_timestamp, at(10));
  {
    auto tracking = context->tracking.read();
    EXPECT_EQ(tracking->latest_head_pose, motion.pose);
    auto stored = tracking->device_motion_at(head, at(10));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pose, motion.pose);
    EXPECT_EQ(stored->linear_velocity, motion.linear_velocity);
    // The angular velocity is kept in the head's own frame: a turn about the world's x axis
    // is, for a head turned 90 degrees to the left, a turn about its own z axis.
    expect_near(stored->angular_velocity, {0, 0, 1});
  }
  auto logged_tracking = log->events_of<events::TrackingEvent>();
  ASSERT_EQ(logged_tracking.size(), 1u);
  ASSERT_EQ(logged_tracking[0].device_motions.size(), 1u);
  EXPECT_EQ(logged_tracking[0].device_motions[0].first, "/user/head");

  // Garbage on the stream is dropped with a line; tracking goes on.
  send_tracking_bytes({1, 2, 3});
  motion.pose.position.x = 0.5f;
  send_tracking(sample(at(20), {{head, motion}}));
  updated = next_event<core_event::TrackingUpdated>();
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->sample_timestamp, at(20));
  EXPECT_EQ(context->tracking.read()->device_motion_at(head, at(20))->pose, motion.pose);
  bool warned = false;
  for (const auto& l : log->log_lines()) {
    warned |= l.level == common::LogLevel::Warn &&
              l.message.rfind("Dropped a tracking packet that does not decode", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

// The thinning's clock for the test that alternates broken and good packets: it stands still
// until the test moves it.
std::atomic<std::chrono::steady_clock::time_point> g_peer_now{std::chrono::steady_clock::now()};

// Ten seconds of a client alternating a packet that does not decode (its one bad byte varied, so
// that the decoder's message differs each time) with a good one: a few lines, and every good
// packet is still taken.
TEST_F(TrackingReceive, PacketsThatDoNotDecodeAmongGoodOnesAddAFewLines) {
  common::reset_peer_log([] { return g_peer_now.load(); });
  start_tracking();
  constexpr int kPairs = 250;
  constexpr auto kStep = std::chrono::milliseconds(10s) / kPairs;
  const std::uint64_t head = device_path_id(Device::Head);
  DeviceMotion motion;
  // A sample with no devices ends with the two hands' option tags and the face data: a tag other
  // than 0 or 1 breaks it, and the decoder's message names the tag it found.
  const auto empty = common::encode(sample(at(0), {}));
  const std::size_t first_tag = empty.size() - common::encode(common::FaceData{}).size() - 2;
  for (int i = 0; i < kPairs; ++i) {
    auto broken = empty;
    broken[first_tag] = static_cast<std::uint8_t>(2 + i % 254);
    send_tracking_bytes(broken);
    send_tracking(sample(at(i + 1), {{head, motion}}));
    // Each good sample is taken before the next pair is sent and the clock moves on.
    std::optional<core_event::TrackingUpdated> updated;
    while ((updated = next_event<core_event::TrackingUpdated>()) &&
           updated->sample_timestamp != at(i + 1)) {
    }
    ASSERT_TRUE(updated) << "the good sample of pair " << i << " was not taken";
    g_peer_now.store(g_peer_now.load() + kStep);
  }
  std::size_t lines = 0;
  for (const auto& l : log->log_lines()) {
    lines += l.message.starts_with("Dropped a tracking packet that does not decode");
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u);
  common::reset_peer_log();
}

TEST_F(TrackingReceive, ALocalFloorPlayspaceShiftsLaterPoses) {
  edit_settings([](session::Settings& s) {
    s.headset.position_recentering_mode.value.emplace<1>();  // LocalFloor
    s.headset.rotation_recentering_mode = RotationRecenteringMode::Yaw;
  });
  start_tracking();
  start_control();
  const std::uint64_t head = device_path_id(Device::Head);
  const std::uint64_t chest = device_path_id(Device::BodyChest);
  DeviceMotion standing;
  standing.pose = {kYaw90, {1, 1.7f, 2}};
  send_tracking(sample(at(10), {{head, standing}}));
  ASSERT_TRUE(next_event<core_event::TrackingUpdated>());

  send_control(common::PlayspaceSize{std::pair{3.0f, 3.0f}});
  ASSERT_TRUE(next_event<core_event::PlayspaceSync>());

  // The same head is now at the origin, facing forward, at its own height; a chest 0.3 m below
  // it and 0.1 m in front (along the head's forward, -z turned to -x) follows.
  DeviceMotion chest_motion;
  chest_motion.pose = {kYaw90, {0.9f, 1.4f, 2}};
  send_tracking(sample(at(20), {{head, standing}, {chest, chest_motion}}));
  ASSERT_TRUE(next_event<core_event::TrackingUpdated>());
  auto tracking = context->tracking.read();
  auto stored_head = tracking->device_motion_at(head, at(20));
  auto stored_chest = tracking->device_motion_at(chest, at(20));
  ASSERT_TRUE(stored_head && stored_chest);
  expect_same_rotation(stored_head->pose.orientation, Quat{});
  expect_near(stored_head->pose.position, {0, 1.7f, 0});
  expect_near(stored_chest->pose.position, {0, 1.4f, -0.1f});
  // The raw head is what the next recentring starts from.
  EXPECT_EQ(tracking->latest_head_pose, standing.pose);
}

struct MultimodalCase {
  const char* name;
  bool multimodal;
  bool controller_kept;
};

class Multimodal : public ReceiveTest, public ::testing::WithParamInterface<MultimodalCase> {};

TEST_P(Multimodal, ASkeletonReplacesTheControllerOfItsHandUnlessTheClientSendsBoth) {
  start_tracking([&](TrackingReceiveStart& s) { s.multimodal_protocol = GetParam().multimodal; });
  const std::uint64_t left = device_path_id(Device::HandLeft);
  const std::uint64_t right = device_path_id(Device::HandRight);
  common::Tracking t = sample(at(10), {{left, DeviceMotion{}}, {right, DeviceMotion{}}});
  common::HandSkeleton skeleton;
  for (std::size_t j = 0; j < skeleton.size(); ++j) skeleton[j].position = {0, 0, -0.01f * j};
  t.hand_skeletons[0] = skeleton;
  send_tracking(t);
  ASSERT_TRUE(next_event<core_event::TrackingUpdated>());
  auto tracking = context->tracking.read();
  EXPECT_EQ(tracking->device_motion_at(left, at(10)).has_value(), GetParam().controller_kept);
  EXPECT_TRUE(tracking->device_motion_at(right, at(10)));
  EXPECT_EQ(tracking->hand_skeleton_at(0, at(10)), skeleton);
  EXPECT_FALSE(tracking->hand_skeleton_at(1, at(10)));
}

INSTANTIATE_TEST_SUITE_P(Clients, Multimodal,
                         ::testing::Values(MultimodalCase{"Plain", false, false},
                                           MultimodalCase{"Multimodal", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackingReceive, ControllerOffsetsFollowTheLiveSettingsAndEyeGazesAreHeadRelative) {
  edit_settings([](session::Settings& s) { s.headset.controllers = controllers_with_offsets(); });
  start_tracking();
  const std::uint64_t head = device_path_id(Device::Head);
  const std::uint64_t left = device_path_id(Device::HandLeft);
  DeviceMotion head_motion;
  head_motion.pose = {kYaw90, {0, 1.6f, 0}};
  common::Tracking t = sample(at(10), {{head, head_motion}, {left, DeviceMotion{}}});
  t.face_data.eye_gazes[0] = Pose{kYaw90, {0, 1.6f, 0}};
  send_tracking(t);
  ASSERT_TRUE(next_event<core_event::TrackingUpdated>());
  {
    auto tracking = context->tracking.read();
    expect_near(tracking->device_motion_at(left, at(10))->pose.position,
                (rx(deg(10)) * ry(deg(20)) * rz(deg(30))) * Vec3{0.01f, 0.02f, 0.03f});
    // A gaze where the head is, looking where it looks, is the head's own forward.
    ASSERT_TRUE(tracking->face_data.eye_gazes[0]);
    expect_same_rotation(tracking->face_data.eye_gazes[0]->orientation, Quat{});
    expect_near(tracking->face_data.eye_gazes[0]->position, {});
  }
  // Controllers switched off while streaming: the hand is stored as it came.
  edit_settings([](session::Settings& s) { s.headset.controllers = {}; });
  send_tracking(sample(at(20), {{left, DeviceMotion{}}}));
  ASSERT_TRUE(next_event<core_event::TrackingUpdated>());
  EXPECT_EQ(context->tracking.read()->device_motion_at(left, at(20))->pose, Pose{});
}

}  // namespace
}  // namespace quor::server_core::testing
