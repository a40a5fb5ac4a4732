// The headset and controllers as the host stand-in sees them: properties, components, display
// geometry, proximity and the input mapping.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "tests/driver_kestrova/driver_fixture.h"
#include "tests/support/test_support.h"

namespace kestrova::driver::test {
namespace {

using kestrova::testing::PrintTo;
using Writes = std::vector<std::pair<vr::ETrackedDeviceProperty, host::PropertyValue>>;
using host::PropertyValue;

TEST_F(ProviderFixture, HeadsetPropertiesInOrder) {
  ::setenv("KESTROVA_HMD_MANUFACTURER", "Kestrova Labs", 1);
  // The variable is set only around startProvider, so it must be read during activation, and its
  // value is the first property written.
  startProvider();
  ::unsetenv("KESTROVA_HMD_MANUFACTURER");
  // Writes are compared in order, duplicates included. The proximity sensor flag goes out false
  // early and true last; HeadsetWithoutProximityInput refuses the proximity input and reads false.
  const Writes expected = {
      {vr::Prop_ManufacturerName_String, PropertyValue(std::string("Kestrova Labs"))},
      {vr::Prop_ModelNumber_String, PropertyValue(std::string("KestrovaHMD"))},
      {vr::Prop_HasVirtualDisplayComponent_Bool, PropertyValue(true)},
      {vr::Prop_CurrentUniverseId_Uint64, PropertyValue(std::uint64_t{1})},
      {vr::Prop_ContainsProximitySensor_Bool, PropertyValue(false)},
      {vr::Prop_EdidVendorID_Int32, PropertyValue(std::int32_t{0})},
      {vr::Prop_EdidProductID_Int32, PropertyValue(std::int32_t{0})},
      {vr::Prop_DeviceProvidesBatteryStatus_Bool, PropertyValue(false)},
      {vr::Prop_UserIpdMeters_Float, PropertyValue(0.063f)},
      {vr::Prop_UserHeadToEyeDepthMeters_Float, PropertyValue(0.0f)},
      {vr::Prop_DisplayFrequency_Float, PropertyValue(60.0f)},
      {vr::Prop_SecondsFromVsyncToPhotons_Float, PropertyValue(0.011f)},
      {vr::Prop_ContainsProximitySensor_Bool, PropertyValue(true)},
  };
  EXPECT_EQ(host_->propertyWrites("kestrova_hmd"), expected);
  const auto components = host_->components("kestrova_hmd");
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0].path, "/proximity");
  EXPECT_EQ(components[0].updates, 1u);  // false, once
  EXPECT_EQ(logCount("[Kestrova] HMD Activate: properties set (virtual display 60.0 Hz)"), 1);
  EXPECT_EQ(logCount("[Kestrova] HMD Activate: complete"), 1);
}

TEST_F(ProviderFixture, HeadsetWithoutProximityInput) {
  // The host options refuse to create the /proximity component. The flag then stays false, the
  // failure is logged, and later poses register no component.
  startProvider(host::HostOptions{{}, {"/proximity"}});
  EXPECT_EQ(std::get<bool>(*host_->property("kestrova_hmd", vr::Prop_ContainsProximitySensor_Bool)),
            false);
  EXPECT_EQ(logCount("[Kestrova] Could not create HMD proximity input; presence sensor remains "
                     "disabled"),
            1);
  writePose(1.0);
  pass();
  writePose(2.0);
  pass();
  EXPECT_TRUE(host_->components("kestrova_hmd").empty());
}

// The headset object itself is its display component and also answers for the virtual display,
// while the direct mode and camera interfaces are refused.
TEST_F(ProviderFixture, DisplayGeometryOfTheFallbackFrustum) {
  startProvider();
  auto* hmd = provider_->headset();
  auto* display =
      static_cast<vr::IVRDisplayComponent*>(hmd->GetComponent(vr::IVRDisplayComponent_Version));
  ASSERT_EQ(display, static_cast<vr::IVRDisplayComponent*>(hmd));
  EXPECT_NE(hmd->GetComponent(vr::IVRVirtualDisplay_Version), nullptr);
  EXPECT_EQ(hmd->GetComponent(vr::IVRDriverDirectModeComponent_Version), nullptr);
  EXPECT_EQ(hmd->GetComponent("IVRCameraComponent_003"), nullptr);

  // The window bounds are read twice to show that a second call gives the same 1600x900 at the
  // origin.
  std::int32_t x = -1, y = -1;
  std::uint32_t w = 0, h = 0;
  display->GetWindowBounds(&x, &y, &w, &h);
  display->GetWindowBounds(&x, &y, &w, &h);
  EXPECT_EQ(std::tie(x, y, w, h), std::make_tuple(0, 0, 1600u, 900u));
  // Each eye renders half of the 1600 width, 800x900, and the right eye's output viewport starts
  // at x 800.
  display->GetRecommendedRenderTargetSize(&w, &h);
  EXPECT_EQ(std::tie(w, h), std::make_tuple(800u, 900u));
  std::uint32_t vx = 1, vy = 1;
  display->GetEyeOutputViewport(vr::Eye_Right, &vx, &vy, &w, &h);
  EXPECT_EQ(std::tie(vx, vy, w, h), std::make_tuple(800u, 0u, 800u, 900u));
  display->GetEyeOutputViewport(vr::Eye_Left, &vx, &vy, &w, &h);
  EXPECT_EQ(vx, 0u);
  float l, r, t, b;
  // The fallback frustum has a tangent of 1 vertically and 800 / 900 = 8/9 horizontally, so the
  // left edge is -8/9 and matches the per-eye aspect.
  display->GetProjectionRaw(vr::Eye_Left, &l, &r, &t, &b);
  EXPECT_FLOAT_EQ(l, -8.0f / 9.0f);
  EXPECT_FLOAT_EQ(b, 1.0f);
  // Distortion is the identity: each colour channel gets back the u and v asked for.
  const vr::DistortionCoordinates_t d = display->ComputeDistortion(vr::Eye_Right, 0.25f, 0.75f);
  EXPECT_EQ(d.rfBlue[0], 0.25f);
  EXPECT_EQ(d.rfRed[1], 0.75f);
  EXPECT_FALSE(display->IsDisplayOnDesktop());
  EXPECT_FALSE(display->IsDisplayRealDisplay());
  EXPECT_EQ(logCount("[Kestrova] Stereo target initialized: 800x900 per eye rendered, 800x900 per "
                     "eye composited, at 60 Hz"),
            1);
}

// Poses every 10 ms mark the user present. The sensor is sent at least ten updates in that second,
// and the change is logged once.
TEST_F(ProviderFixture, ProximityFollowsFreshTracking) {
  startProvider();
  auto proximity = [this] { return *host_->component("kestrova_hmd", "/proximity"); };
  double timestamp = 1.0;
  // Poses every 10 ms for one second.
  for (int i = 0; i < 100; ++i, now_ += 10) {
    writePose(timestamp += 0.01);
    pass();
  }
  EXPECT_EQ(proximity().value, 1.0);
  const std::uint64_t sends = proximity().updates;
  EXPECT_GE(sends, 10u);
  EXPECT_EQ(logCount("[Kestrova] HMD proximity: present (fresh Vision Pro tracking)"), 1);

  // Poses stop: present until the newest pose is 500 ms old.
  const std::uint64_t lastPose = now_ - 10;
  // The loop advanced now_ once more after its last pose, so the newest pose was written 10 ms
  // earlier. Up to 499 ms after it the user is still present, and at exactly 500 ms absent.
  for (; now_ < lastPose + 499; now_ += 10) pass();
  EXPECT_EQ(proximity().value, 1.0);
  now_ = lastPose + 500;
  pass();
  EXPECT_EQ(proximity().value, 0.0);
  EXPECT_EQ(logCount("[Kestrova] HMD proximity: absent (tracking stopped or older than 500ms)"), 1);

  // The headset clock restarted: a lower timestamp is absent until a newer one arrives.
  writePose(timestamp += 0.01);
  now_ += 10;
  pass();
  EXPECT_EQ(proximity().value, 1.0);
  // Timestamps had run up to about 2 s, so 0.5 reads as a restart and absent. 0.51, newer than
  // 0.5, reads present again.
  writePose(0.5);
  now_ += 10;
  pass();
  EXPECT_EQ(proximity().value, 0.0);
  writePose(0.51);
  now_ += 10;
  pass();
  EXPECT_EQ(proximity().value, 1.0);
}

// ---------------------------------------------------------------------------------------------
// Controllers.

TEST_F(ProviderFixture, ControllerPropertiesAndComponentsInOrder) {
  startProvider();
  auto model = [this](const char* serial) {
    return std::get<std::string>(*host_->property(serial, vr::Prop_ModelNumber_String));
  };
  // The right controller's writes are checked in order; the left's role hint is 1 against the
  // right's 2.
  EXPECT_EQ(model("kestrova_ctrl_l"), "Oculus Rift S (Left Controller)");
  EXPECT_EQ(model("kestrova_ctrl_r"), "Oculus Rift S (Right Controller)");
  const Writes right = {
      {vr::Prop_ManufacturerName_String, PropertyValue(std::string("Oculus"))},
      {vr::Prop_ModelNumber_String, PropertyValue(std::string("Oculus Rift S (Right Controller)"))},
      {vr::Prop_RenderModelName_String,
       PropertyValue(std::string("oculus_rifts_controller_right"))},
      {vr::Prop_InputProfilePath_String,
       PropertyValue(std::string("{oculus}/input/touch_profile.json"))},
      {vr::Prop_ControllerType_String, PropertyValue(std::string("oculus_touch"))},
      {vr::Prop_ControllerRoleHint_Int32, PropertyValue(std::int32_t{2})},
      {vr::Prop_DeviceClass_Int32, PropertyValue(std::int32_t{2})},
      {vr::Prop_Axis0Type_Int32, PropertyValue(std::int32_t{2})},
      {vr::Prop_Axis1Type_Int32, PropertyValue(std::int32_t{3})},
  };
  EXPECT_EQ(host_->propertyWrites("kestrova_ctrl_r"), right);
  EXPECT_EQ(std::get<std::int32_t>(
                *host_->property("kestrova_ctrl_l", vr::Prop_ControllerRoleHint_Int32)),
            1);

  auto paths = [this](const char* serial) {
    std::string joined;
    for (const auto& c : host_->components(serial)) {
      joined += c.path;
      // Each path is followed by (1) for a one-sided scalar, (2) for a two-sided scalar, (h) for
      // haptic or nothing, then a space. The expected strings therefore also fix the creation
      // order.
      joined += c.kind == host::ComponentKind::scalarOneSided   ? "(1) "
                : c.kind == host::ComponentKind::scalarTwoSided ? "(2) "
                : c.kind == host::ComponentKind::haptic         ? "(h) "
                                                                : " ";
    }
    return joined;
  };
  const std::string common =
      "/input/trigger/click /input/trigger/value(1) /input/trigger/touch /input/grip/click "
      "/input/grip/value(1) /input/grip/touch /input/joystick/x(2) /input/joystick/y(2) "
      "/input/joystick/click ";
  // After the shared trigger, grip and stick inputs, the left hand gets X, Y and system inputs,
  // and the right gets A and B but no system input. Both have thumbrest and stick touch and end
  // with the haptic output.
  EXPECT_EQ(paths("kestrova_ctrl_l"),
            common +
                "/input/x/click /input/y/click /input/x/touch /input/y/touch "
                "/input/thumbrest/touch /input/joystick/touch /input/system/click "
                "/input/system/touch /output/haptic(h) ");
  EXPECT_EQ(paths("kestrova_ctrl_r"), common +
                                          "/input/a/click /input/b/click /input/a/touch "
                                          "/input/b/touch /input/thumbrest/touch "
                                          "/input/joystick/touch /output/haptic(h) ");
}

// fill edits the hands record written with the pose. expected holds the serial, path and value
// triples checked after one pass.
struct InputCase {
  const char* name;
  std::function<void(SharedHands&)> fill;
  std::vector<std::tuple<const char*, const char*, double>> expected;  // serial, path, value
};

class InputMapping : public ProviderFixture, public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputMapping, SharedHandsToComponents) {
  startProvider();
  writePose(1.0, 1.6f, 1, GetParam().fill);
  pass();
  for (const auto& [serial, path, value] : GetParam().expected) {
    auto component = host_->component(serial, path);
    ASSERT_TRUE(component) << path;
    // The tolerance covers byte-to-fraction values such as 191 / 255 = 0.749.
    EXPECT_NEAR(component->value, value, 0.0005) << serial << " " << path;
  }
}

constexpr const char* L = "kestrova_ctrl_l";
constexpr const char* R = "kestrova_ctrl_r";

// Trigger bytes map over 255: 191 gives 0.749 without a click, 192 gives 0.753 with one, and 13
// (0.051) counts as touched while 12 does not. A full grip also sets thumbrest touch. Right bits
// 0x1F set A click, B click, A touch, stick click and stick touch, while the same bits in the left
// word press none of the left inputs checked. Left 0x800 is stick touch alone, left 0x1000 is
// system click with touch, and right 0x100 presses nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputMapping,
    ::testing::Values(
        InputCase{"Trigger191",
                  [](SharedHands& h) { h.rightTrigger = 191; },
                  {{R, "/input/trigger/value", 0.749}, {R, "/input/trigger/click", 0}}},
        InputCase{"Trigger192",
                  [](SharedHands& h) { h.rightTrigger = 192; },
                  {{R, "/input/trigger/value", 0.753}, {R, "/input/trigger/click", 1}}},
        InputCase{"Trigger13",
                  [](SharedHands& h) { h.leftTrigger = 13; },
                  {{L, "/input/trigger/value", 0.051}, {L, "/input/trigger/touch", 1}}},
        InputCase{"Trigger12",
                  [](SharedHands& h) { h.leftTrigger = 12; },
                  {{L, "/input/trigger/touch", 0}}},
        InputCase{"GripFull",
                  [](SharedHands& h) { h.leftGrip = 255; },
                  {{L, "/input/grip/click", 1},
                   {L, "/input/grip/touch", 1},
                   {L, "/input/thumbrest/touch", 1}}},
        InputCase{"StickClamped",
                  [](SharedHands& h) {
                    // 1.7 lies outside the stick range and is clamped to 1.0, while -0.5 passes
                    // through.
                    h.rightStickX = 1.7f;
                    h.rightStickY = -0.5f;
                  },
                  {{R, "/input/joystick/x", 1.0},
                   {R, "/input/joystick/y", -0.5},
                   {R, "/input/joystick/touch", 1}}},
        InputCase{"StickNaN",
                  [](SharedHands& h) {
                    // A NaN on one axis zeroes both, so the 0.5 below reads as 0 too.
                    h.rightStickX = NAN;
                    h.rightStickY = 0.5f;
                  },
                  {{R, "/input/joystick/x", 0}, {R, "/input/joystick/y", 0}}},
        InputCase{"RightButtonsAll",
                  [](SharedHands& h) { h.rightButtons = 0x1F; },
                  {{R, "/input/a/click", 1},
                   {R, "/input/b/click", 1},
                   {R, "/input/a/touch", 1},
                   {R, "/input/joystick/click", 1},
                   {R, "/input/joystick/touch", 1}}},
        InputCase{"LeftBitsInTheRightWord",
                  [](SharedHands& h) { h.leftButtons = 0x1F; },
                  {{L, "/input/x/click", 0},
                   {L, "/input/y/click", 0},
                   {L, "/input/joystick/click", 0},
                   {L, "/input/system/click", 0}}},
        InputCase{"RightBitEightPressesNothing",
                  [](SharedHands& h) { h.rightButtons = 0x100; },
                  {{R, "/input/a/click", 0}, {L, "/input/x/click", 0}}},
        InputCase{"LeftStickTouchOnly",
                  [](SharedHands& h) { h.leftButtons = 0x800; },
                  {{L, "/input/joystick/touch", 1}, {L, "/input/joystick/click", 0}}},
        InputCase{"LeftSystem",
                  [](SharedHands& h) { h.leftButtons = 0x1000; },
                  {{L, "/input/system/click", 1}, {L, "/input/system/touch", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProviderFixture, InputGoesQuietWhenPosesStopAndTheLogShowsTheButtonBits) {
  startProvider();
  // All five right button bits and a full trigger show in the log line as buttons=0x1f and
  // trigger=1.00.
  writePose(1.0, 1.6f, 1, [](SharedHands& h) {
    h.rightButtons = 0x1F;
    h.rightTrigger = 255;
  });
  pass();
  EXPECT_EQ(logCount("[Kestrova] right input: state=1 fresh=1 trigger=1.00 grip=0.00 "
                     "joystick=(0.00,0.00) buttons=0x1f velocity=(0.00,0.00,0.00)"),
            1);
  // After 600 ms with no new pose, the trigger and A click read 0, although the hands record still
  // holds them.
  now_ += 600;
  pass();
  EXPECT_EQ(host_->component(R, "/input/trigger/value")->value, 0);
  EXPECT_EQ(host_->component(R, "/input/a/click")->value, 0);
}

TEST_F(ProviderFixture, ControllerVelocitiesFromTheHeadsetOrEstimated) {
  startProvider();
  // Headset-supplied velocities; a NaN component reads as 0.
  writePose(1.0, 1.6f, 1, [](SharedHands& h) {
    // extendedValid = 1 makes the driver take the velocities the headset sent.
    h.extendedValid = 1;
    h.rightVelocity[0] = 0.5f;
    // The angular velocity is copied in as bytes at the field's offset, and its NaN middle value
    // reads as 0.
    const float angular[3] = {1.0f, NAN, 2.0f};
    std::memcpy(reinterpret_cast<std::uint8_t*>(&h) + offsetof(SharedHands, rightAngularVelocity),
                angular, sizeof angular);
  });
  pass();
  vr::DriverPose_t right = pose(R);
  EXPECT_DOUBLE_EQ(right.vecVelocity[0], 0.5);
  EXPECT_DOUBLE_EQ(right.vecAngularVelocity[0], 1.0);
  EXPECT_DOUBLE_EQ(right.vecAngularVelocity[1], 0.0);
  EXPECT_DOUBLE_EQ(right.vecAngularVelocity[2], 2.0);

  // Estimated from two poses 10 ms apart, 1 cm further each time.
  const auto estimated = [](SharedHands& h) { h.extendedValid = 0; };
  // With extendedValid 0 the velocity comes from the poses, and this step is expected near 0.45
  // m/s.
  writePose(2.0, 1.6f, 1, estimated);
  now_ += 10;
  pass();
  writePose(2.01, 1.6f, 1, [&](SharedHands& h) {
    estimated(h);
    h.rightHandTransform[12] += 0.01f;
  });
  now_ += 10;
  pass();
  EXPECT_NEAR(pose(R).vecVelocity[0], 0.45, 1e-3);

  // Hand state 2: tracked without velocity.
  writePose(2.02, 1.6f, 2, estimated);
  now_ += 10;
  pass();
  // The pose stays valid, but the velocity is zero, although the earlier poses allowed an
  // estimate.
  EXPECT_TRUE(pose(R).poseIsValid);
  EXPECT_EQ(pose(R).vecVelocity[0], 0);
}

}  // namespace
}  // namespace kestrova::driver::test
