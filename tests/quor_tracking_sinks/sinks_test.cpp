#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quor/tracking_sinks/tracking_sinks.h"
#include "tests/support/test_support.h"

namespace quor::tracking_sinks {
namespace {

using common::Pose;
using common::Quat;
using input::Device;
using kestrova::testing::PrintTo;

// A UDP receiver on 127.0.0.1; OSC datagrams are decoded by liblo's own parser.
class Receiver {
 public:
  // Port 0 lets the kernel choose a free port; getsockname then reads back the one actually bound,
  // which port() reports.
  explicit Receiver(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A bind failure is recorded rather than asserted, so the bridge test can skip when its fixed
    // port is taken.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

  // The next datagram, or nothing within `wait_ms`.
  std::optional<std::vector<std::uint8_t>> datagram(int wait_ms = 5000) {
    // Set on every call because each read may use a different wait.
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // 64 KiB holds any UDP datagram. The vector is cut to the received length, so a zero-length
    // datagram comes back as an empty vector rather than nullopt.
    std::vector<std::uint8_t> bytes(65536);
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
    // A timeout or any other receive error yields nullopt.
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
  }

  // Only string and float arguments are kept, each list in argument order; types holds the full
  // tag string so the rest can still be checked.
  struct Osc {
    std::string path, types;
    std::vector<std::string> strings;
    std::vector<float> floats;
  };
  std::optional<Osc> message(int wait_ms = 5000) {
    auto bytes = datagram(wait_ms);
    if (!bytes) return std::nullopt;
    int result = 0;
    lo_message m = lo_message_deserialise(bytes->data(), bytes->size(), &result);
    // A datagram that is not OSC fails the test non-fatally and yields nullopt.
    EXPECT_NE(m, nullptr) << "not an OSC message: " << result;
    if (!m) return std::nullopt;
    Osc osc;
    osc.path = lo_get_path(bytes->data(), static_cast<ssize_t>(bytes->size()));
    osc.types = lo_message_get_types(m);
    // liblo's argument pointers advance in 4-byte steps through the message, while `lo_arg`
    // has 8-byte members: the bytes are read as they lie, never through the union.
    lo_arg** argv = lo_message_get_argv(m);
    for (std::size_t i = 0; i < osc.types.size(); ++i) {
      const auto* raw = reinterpret_cast<const char*>(argv[i]);
      if (osc.types[i] == 's') osc.strings.emplace_back(raw);
      if (osc.types[i] == 'f') {
        float f = 0;
        std::memcpy(&f, raw, sizeof f);
        osc.floats.push_back(f);
      }
    }
    // Everything needed has been copied out by now, so the liblo message can go.
    lo_message_free(m);
    return osc;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// The default position lets tests check that the sent position arrives as (0.1, 1.5, −0.25).
common::DeviceMotion motion(Quat q, common::Vec3 p = {0.1f, 1.5f, -0.25f}) {
  common::DeviceMotion m;
  m.pose = {q, p};
  return m;
}

// Points a VMC sink at the receiver's port. The host defaults to the loopback literal; one test
// passes "localhost" to cover name resolution.
VmcSink vmc_to(const Receiver& r, std::string host = "127.0.0.1") {
  session::VMCConfig config;
  config.host = std::move(host);
  config.port = r.port();
  auto sink = vmc_sink_new(config);
  EXPECT_TRUE(sink.ok()) << (sink.ok() ? "" : sink.error().message);
  return std::move(sink.value());
}

// Device sent, correction flag, input orientation, expected bone name and expected output
// quaternion.
struct VmcCase {
  const char* name;
  Device device;
  bool correction;
  Quat in;
  const char* bone;
  Quat out;
};

class VmcBoneTest : public ::testing::TestWithParam<VmcCase> {};

TEST_P(VmcBoneTest, SendsBoneWithCorrectedOrientationAndUnchangedPosition) {
  const VmcCase& c = GetParam();
  Receiver receiver;
  VmcSink sink = vmc_to(receiver);
  // A device without a bone comes first and must be skipped silently.
  const DeviceMotions motions{{input::device_path_id(Device::HandTrackerLeft), motion(c.in)},
                              {input::device_path_id(c.device), motion(c.in)}};
  vmc_send_device_motions(sink, motions, c.correction);
  auto m = receiver.message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, "/VMC/Ext/Bone/Pos");
  // One string and seven floats: bone name, position x y z, then quaternion x y z w.
  EXPECT_EQ(m->types, "sfffffff");
  EXPECT_EQ(m->strings.at(0), c.bone);
  ASSERT_EQ(m->floats.size(), 7u);
  // The position is compared exactly: it must pass through unchanged.
  EXPECT_EQ(m->floats[0], 0.1f);
  EXPECT_EQ(m->floats[1], 1.5f);
  EXPECT_EQ(m->floats[2], -0.25f);
  EXPECT_NEAR(m->floats[3], c.out.x, 1e-5);
  EXPECT_NEAR(m->floats[4], c.out.y, 1e-5);
  EXPECT_NEAR(m->floats[5], c.out.z, 1e-5);
  EXPECT_NEAR(m->floats[6], c.out.w, 1e-5);
  // The hand-tracker entry produced no message.
  EXPECT_FALSE(receiver.message(200)) << "one message per known device";
}

// q = 90 degrees about Z; the expected products were worked out by hand with the correction on
// the right.
constexpr float kH = 0.70710678f;
// With correction on, the elbow (no correction of its own) and the head both come out with z and w
// negated. With it off, the foot is sent as given. A left-hand identity yields the left correction
// itself. The right-hand case writes out q times the right correction, with z and w then negated.
INSTANTIATE_TEST_SUITE_P(
    Devices, VmcBoneTest,
    ::testing::Values(
        VmcCase{"ElbowHasNoCorrectionButIsStillFlipped", Device::BodyLeftElbow, true,
                {0.1f, 0.2f, 0.3f, 0.927362f}, "LeftLowerArm", {0.1f, 0.2f, -0.3f, -0.927362f}},
        VmcCase{"UncorrectedIsUnchanged", Device::BodyRightFoot, false,
                {0.1f, 0.2f, 0.3f, 0.927362f}, "RightFoot", {0.1f, 0.2f, 0.3f, 0.927362f}},
        VmcCase{"IdentityTakesTheCorrection", Device::HandLeft, true, {0, 0, 0, 1}, "LeftHand",
                {-0.03538f, 0.25483f, 0, 0.96634f}},
        VmcCase{"CorrectionOnTheRight", Device::HandRight, true, {0, 0, kH, kH}, "RightHand",
                // (0,0,h,h) x (-0.05859,-0.20524,0,0.97696)
                {kH * -0.05859f - kH * -0.20524f, kH * -0.20524f + kH * -0.05859f,
                 -(kH * 0.97696f), -(kH * 0.97696f)}},
        VmcCase{"Head", Device::Head, true, {0, 0, 0, 1}, "Head", {0, 0, -0.0f, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only skeleton[0] travels as the hand bone; joint 1's (9, 9, 9) never appears. Side 1 names the
// right hand and 0 the left. Floats are compared exactly, where −0.0f equals 0.0f.
TEST(VmcSink, HandSkeletonSendsThePalmAsTheHandBoneAndResolvesHostNames) {
  Receiver receiver;
  VmcSink sink = vmc_to(receiver, "localhost");
  HandSkeleton skeleton{};
  skeleton[0] = Pose{{0, 0, 0, 1}, {1, 2, 3}};
  skeleton[1] = Pose{{0, 0, 0, 1}, {9, 9, 9}};
  vmc_send_hand_skeleton(sink, 1, skeleton, true);
  // Sent right then left, so the messages are read in that order.
  vmc_send_hand_skeleton(sink, 0, skeleton, false);
  auto right = receiver.message();
  auto left = receiver.message();
  ASSERT_TRUE(right && left);
  EXPECT_EQ(right->strings.at(0), "RightHand");
  // With correction the identity palm is turned; the uncorrected left hand keeps identity.
  EXPECT_EQ(right->floats, (std::vector<float>{1, 2, 3, -0.0588f, -0.20574f, -0.0f, -0.97684f}));
  EXPECT_EQ(left->strings.at(0), "LeftHand");
  EXPECT_EQ(left->floats, (std::vector<float>{1, 2, 3, 0, 0, 0, 1}));
}

TEST(VmcSink, UnresolvableHostIsAnError) {
  session::VMCConfig config;
  // Names under .invalid are reserved never to resolve, so creation must fail at lookup whatever
  // the port.
  config.host = "no-such-host.invalid";
  config.port = 39539;
  EXPECT_FALSE(vmc_sink_new(config).ok());
}

TEST(BodySink, SendsKnownTrackersWithZInvertedAndSkipsHands) {
  Receiver receiver;
  // The destination is the receiver's port; the local port is a free one from the test support.
  auto sink = body_sink_new(BodySinkKind::VrchatBodyOsc, receiver.port(),
                            kestrova::testing::freeUdpPort());
  ASSERT_TRUE(sink.ok()) << sink.error().message;
  // The hand's (5, 5, 5) position must not show up anywhere.
  const DeviceMotions motions{
      {input::device_path_id(Device::HandLeft), motion({0, 0, 0, 1}, {5, 5, 5})},
      {input::device_path_id(Device::Head), motion({0, 0, 0, 1}, {0.5f, 1.6f, -0.2f})},
      {input::device_path_id(Device::BodyRightFoot), motion({0, 0, 0, 1}, {1, 0, 2})}};
  body_sink_send_trackers(sink.value(), motions);
  auto head = receiver.message();
  auto foot = receiver.message();
  ASSERT_TRUE(head && foot);
  EXPECT_EQ(head->path, "/tracking/trackers/head/position");
  // Head and foot positions arrive with z negated and x, y unchanged. The right foot is tracker 8,
  // and only these two messages come.
  EXPECT_EQ(head->floats, (std::vector<float>{0.5f, 1.6f, 0.2f}));
  EXPECT_EQ(foot->path, "/tracking/trackers/8/position");
  EXPECT_EQ(foot->floats, (std::vector<float>{1, 0, -2}));
  EXPECT_FALSE(receiver.message(200));
}

TEST(BodySink, FakeViveTrackerHasNoSocket) {
  auto sink = body_sink_new(BodySinkKind::FakeViveTracker, 1, 0);
  ASSERT_TRUE(sink.ok());
  // socket reports whether a socket is open; this kind opens none even though ports are given.
  EXPECT_FALSE(sink.value().socket.is_open());
}

TEST(TrackingSinks, FaceAndBodyShareTheLocalPortSoOnlyTheFirstOpens) {
  Receiver face_receiver, body_receiver;
  session::HeadsetConfig headset;
  session::FaceTrackingConfig face;
  face.sink.value = session::OscPort{face_receiver.port()};
  headset.face_tracking = session::Switch<session::FaceTrackingConfig>::enabled(face);
  session::BodyTrackingConfig body;
  body.sink.value = session::OscPort{body_receiver.port()};
  headset.body_tracking = session::Switch<session::BodyTrackingConfig>::enabled(body);
  // Face and body are both given the one local port. The test expects the face sink to take it and
  // the body sink to stay unset. VMC is unset because it is not configured here.
  TrackingSinks sinks = open_tracking_sinks(headset, kestrova::testing::freeUdpPort());
  EXPECT_TRUE(sinks.face);
  EXPECT_FALSE(sinks.body);
  EXPECT_FALSE(sinks.vmc);
}

// ---- eyes and face ----------------------------------------------------------------------------

Pose about(int axis, float radians) {
  // Half-angle quaternion for a rotation by radians about X when axis is 0, otherwise about Y,
  // with zero position.
  Quat q{0, 0, 0, std::cos(radians / 2)};
  (axis == 0 ? q.x : q.y) = std::sin(radians / 2);
  return Pose{q, {}};
}

struct EyeCase {
  const char* name;
  FaceData face;
  std::vector<std::pair<std::string, std::vector<float>>> expected;
};

class EyeOscTest : public ::testing::TestWithParam<EyeCase> {};

// Messages must arrive in the listed order with values within 1e-3, followed by nothing more.
TEST_P(EyeOscTest, SendsGazeAndEyesClosed) {
  const EyeCase& c = GetParam();
  Receiver receiver;
  auto sink = face_sink_new(FaceSinkKind::VrchatEyeOsc, receiver.port(),
                            kestrova::testing::freeUdpPort());
  ASSERT_TRUE(sink.ok()) << sink.error().message;
  face_sink_send(sink.value(), c.face);
  for (const auto& [path, floats] : c.expected) {
    auto m = receiver.message();
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->path, path);
    ASSERT_EQ(m->floats.size(), floats.size()) << path;
    for (std::size_t i = 0; i < floats.size(); ++i) EXPECT_NEAR(m->floats[i], floats[i], 1e-3);
  }
  EXPECT_FALSE(receiver.message(200));
}

// Weight i equals i/100, so every entry is distinct and a wrong list or index changes the result.
std::vector<float> weights(std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<float>(i) / 100;
  return w;
}

// Two optional gazes plus optional Meta and HTC eye lists; htc_lip_expression stays unset unless
// set afterwards.
FaceData face(std::optional<Pose> left, std::optional<Pose> right,
              std::optional<std::vector<float>> fb = {}, std::optional<std::vector<float>> htc = {}) {
  FaceData f;
  f.eye_gazes = {left, right};
  f.fb_face_expression = std::move(fb);
  f.htc_eye_expression = std::move(htc);
  return f;
}

const std::string kLR = "/tracking/eye/LeftRightPitchYaw";
const std::string kCenter = "/tracking/eye/CenterPitchYaw";
const std::string kClosed = "/tracking/eye/EyesClosedAmount";

// 57.29578 converts radians to degrees. Two gazes give one LeftRightPitchYaw message: left pitch,
// left yaw, right pitch, right yaw, where pitch is minus the rotation about X and yaw minus that
// about Y. A single gaze from either eye gives CenterPitchYaw. For closed amount, a 70-value Meta
// list wins over the HTC list, and the HTC list wins over a 52-value list. A 52-value list alone
// gives 0.33; a 63-value list or a two-value HTC list sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, EyeOscTest,
    ::testing::Values(
        EyeCase{"BothGazes", face(about(0, 0.2f), about(1, 0.3f)),
                {{kLR, {-0.2f * 57.29578f, 0, 0, -0.3f * 57.29578f}}}},
        EyeCase{"LeftOnly", face(about(1, 0.1f), std::nullopt),
                {{kCenter, {0, -0.1f * 57.29578f}}}},
        EyeCase{"RightOnlyIsUsedLikeLeft", face(std::nullopt, about(0, -0.4f)),
                {{kCenter, {0.4f * 57.29578f, 0}}}},
        EyeCase{"Meta70", face(std::nullopt, std::nullopt, weights(70), weights(3)),
                {{kClosed, {0.125f}}}},
        EyeCase{"HtcBeforePico", face(std::nullopt, std::nullopt, weights(52), weights(3)),
                {{kClosed, {0.01f}}}},
        EyeCase{"Pico52", face(std::nullopt, std::nullopt, weights(52)), {{kClosed, {0.33f}}}},
        EyeCase{"Other63GivesNothing", face(std::nullopt, std::nullopt, weights(63)), {}},
        EyeCase{"ShortHtcListGivesNothing", face(std::nullopt, std::nullopt, {}, weights(2)), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- face-tracking bridge datagram ------------------------------------------------------------

void expect_section(const std::vector<std::uint8_t>& bytes, std::size_t& at, const char* tag,
                    const std::vector<float>& values) {
  // If the tag and values would run past the datagram, the test fails and this helper returns.
  ASSERT_LE(at + 8 + 4 * values.size(), bytes.size()) << tag;
  // Tags are 8 raw bytes. Shorter names such as "Face2Fb\0" carry their NUL padding in the
  // literal, and the literal's own terminator is not compared.
  EXPECT_EQ(std::memcmp(bytes.data() + at, tag, 8), 0) << tag;
  at += 8;
  for (float v : values) {
    // Each float is assembled from little-endian bytes, so the check holds on any host byte order;
    // it is compared exactly.
    const std::uint32_t bits = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                               static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    float f;
    std::memcpy(&f, &bits, 4);
    EXPECT_EQ(f, v) << tag;
    // at ends just past the section, so consecutive calls walk the datagram.
    at += 4;
  }
}

TEST(FaceTrackingBridge, SendsTaggedLittleEndianSectionsInOrder) {
  // The receiver binds the fixed bridge port itself instead of handing its port to the sink.
  Receiver receiver(kVrcFaceTrackingPort);
  if (!receiver.bound()) GTEST_SKIP() << "port 41463 is in use on this machine";
  auto sink = face_sink_new(FaceSinkKind::VrcFaceTracking, 0, kestrova::testing::freeUdpPort());
  ASSERT_TRUE(sink.ok()) << sink.error().message;

  // Distinct components let each quaternion be recognised in the payload.
  const Pose l{{0.1f, 0.2f, 0.3f, 0.9f}, {}}, r{{0.4f, 0.5f, 0.6f, 0.7f}, {}};
  FaceData full = face(l, r, weights(70), weights(14));
  full.htc_lip_expression = weights(37);
  face_sink_send(sink.value(), full);
  auto bytes = receiver.datagram();
  ASSERT_TRUE(bytes);
  std::size_t at = 0;
  // With two gazes, the left then right quaternion go as x y z w in one EyesQuat section. Then
  // come the 70 Meta, 14 HTC eye and 37 HTC lip weights, each under its tag, with nothing after.
  expect_section(*bytes, at, "EyesQuat", {0.1f, 0.2f, 0.3f, 0.9f, 0.4f, 0.5f, 0.6f, 0.7f});
  expect_section(*bytes, at, "Face2Fb\0", weights(70));
  expect_section(*bytes, at, "EyesHtc\0", weights(14));
  expect_section(*bytes, at, "LipHtc\0\0", weights(37));
  EXPECT_EQ(at, bytes->size());

  // The buffer is reused: a smaller packet carries nothing of the previous one.
  face_sink_send(sink.value(), face(l, std::nullopt, weights(52)));
  bytes = receiver.datagram();
  ASSERT_TRUE(bytes);
  at = 0;
  // A left gaze alone goes under CombQuat and a 52-value list under FacePico. The final at == size
  // check shows no bytes of the longer first packet remain.
  expect_section(*bytes, at, "CombQuat", {0.1f, 0.2f, 0.3f, 0.9f});
  expect_section(*bytes, at, "FacePico", weights(52));
  EXPECT_EQ(at, bytes->size());

  // A right gaze alone and a 63-value list add nothing; the empty datagram still goes out.
  face_sink_send(sink.value(), face(std::nullopt, r, weights(63)));
  bytes = receiver.datagram();
  ASSERT_TRUE(bytes);
  // A zero-length datagram still arrives and reads as an empty vector.
  EXPECT_TRUE(bytes->empty());
}

}  // namespace
}  // namespace quor::tracking_sinks
