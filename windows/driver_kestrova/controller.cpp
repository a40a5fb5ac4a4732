// The two virtual touch controllers: properties, input components, poses and velocities.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "windows/driver_kestrova/driver_kestrova.h"

namespace kestrova::driver {

namespace {
// Minimum gap of 5000 ms between input log lines for each controller.
constexpr std::uint64_t kInputLogIntervalMs = 5000;

// A non-finite velocity component is sent as 0 rather than passed on to SteamVR.
double finiteOrZero(float v) {
  return std::isfinite(v) ? static_cast<double>(v) : 0.0;
}
}  // namespace

CKestrovaControllerDriver::CKestrovaControllerDriver(DriverServices& services, bool isLeft)
    : services_(services), isLeft_(isLeft) {}

vr::EVRInitError CKestrovaControllerDriver::Activate(vr::TrackedDeviceIndex_t objectId) {
  objectId_ = objectId;
  DriverServices& s = services_;
  if (s.host.properties) {
    propertyContainer_ = s.host.properties->TrackedDeviceToPropertyContainer(objectId);
  }
  // Left and right differ only in model name, render model and role hint; both report a touch
  // controller with a joystick on axis 0 and a trigger on axis 1.
  const auto c = propertyContainer_;
  s.writeString(c, vr::Prop_ManufacturerName_String, "Oculus");
  s.writeString(c, vr::Prop_ModelNumber_String,
                isLeft_ ? "Oculus Rift S (Left Controller)" : "Oculus Rift S (Right Controller)");
  s.writeString(c, vr::Prop_RenderModelName_String,
                isLeft_ ? "oculus_rifts_controller_left" : "oculus_rifts_controller_right");
  s.writeString(c, vr::Prop_InputProfilePath_String, "{oculus}/input/touch_profile.json");
  s.writeString(c, vr::Prop_ControllerType_String, "oculus_touch");
  s.writeInt32(c, vr::Prop_ControllerRoleHint_Int32,
               isLeft_ ? vr::TrackedControllerRole_LeftHand : vr::TrackedControllerRole_RightHand);
  s.writeInt32(c, vr::Prop_DeviceClass_Int32, vr::TrackedDeviceClass_Controller);
  s.writeInt32(c, vr::Prop_Axis0Type_Int32, vr::k_eControllerAxis_Joystick);
  s.writeInt32(c, vr::Prop_Axis1Type_Int32, vr::k_eControllerAxis_Trigger);

  vr::IVRDriverInput* input = s.host.input();
  enum class Kind { boolean, oneSided, twoSided, haptic };
  // The handle is zeroed first, so a missing input interface or a failed creation leaves it at 0.
  auto create = [&](const char* path, vr::VRInputComponentHandle_t& handle, Kind kind) {
    handle = 0;
    if (!input) return;
    vr::EVRInputError error;
    switch (kind) {
      case Kind::boolean:
        error = input->CreateBooleanComponent(c, path, &handle);
        break;
      case Kind::oneSided:
        error = input->CreateScalarComponent(c, path, &handle, vr::VRScalarType_Absolute,
                                             vr::VRScalarUnits_NormalizedOneSided);
        break;
      case Kind::twoSided:
        error = input->CreateScalarComponent(c, path, &handle, vr::VRScalarType_Absolute,
                                             vr::VRScalarUnits_NormalizedTwoSided);
        break;
      case Kind::haptic:
        error = input->CreateHapticComponent(c, path, &handle);
        break;
    }
    if (error != vr::VRInputError_None) {
      handle = 0;
      DriverLogf("[Kestrova] SteamVR input component %s failed: %d", path, static_cast<int>(error));
    }
  };
  Handles& h = handles_;
  create("/input/trigger/click", h.triggerClick, Kind::boolean);
  create("/input/trigger/value", h.triggerValue, Kind::oneSided);
  create("/input/trigger/touch", h.triggerTouch, Kind::boolean);
  create("/input/grip/click", h.gripClick, Kind::boolean);
  create("/input/grip/value", h.gripValue, Kind::oneSided);
  create("/input/grip/touch", h.gripTouch, Kind::boolean);
  create("/input/joystick/x", h.joystickX, Kind::twoSided);
  create("/input/joystick/y", h.joystickY, Kind::twoSided);
  create("/input/joystick/click", h.joystickClick, Kind::boolean);
  // The left hand's X and Y buttons and the right hand's A and B buttons share the axClick,
  // byClick, axTouch and byTouch handles.
  create(isLeft_ ? "/input/x/click" : "/input/a/click", h.axClick, Kind::boolean);
  create(isLeft_ ? "/input/y/click" : "/input/b/click", h.byClick, Kind::boolean);
  create(isLeft_ ? "/input/x/touch" : "/input/a/touch", h.axTouch, Kind::boolean);
  create(isLeft_ ? "/input/y/touch" : "/input/b/touch", h.byTouch, Kind::boolean);
  create("/input/thumbrest/touch", h.thumbrestTouch, Kind::boolean);
  create("/input/joystick/touch", h.joystickTouch, Kind::boolean);
  // System components exist only on the left hand; UpdateInput sends them only when their handles
  // are nonzero.
  if (isLeft_) {
    create("/input/system/click", h.systemClick, Kind::boolean);
    create("/input/system/touch", h.systemTouch, Kind::boolean);
  }
  create("/output/haptic", h.haptic, Kind::haptic);
  // The activated flag is raised only after every handle has been written.
  activated_.exchange(true);
  return vr::VRInitError_None;
}

// Builds the pose without the estimator and without velocities, so the velocity fields keep the
// values from DefaultPose.
vr::DriverPose_t CKestrovaControllerDriver::GetPose() {
  SharedHands hands{};
  const bool ok = services_.ReadSharedHands(hands);
  return BuildControllerPose(hands, ok, false, false);
}

vr::DriverPose_t CKestrovaControllerDriver::BuildControllerPose(const SharedHands& snapshot,
                                                                bool valid, bool estimate,
                                                                bool withVelocity) {
  vr::DriverPose_t pose = DefaultPose();
  const std::uint8_t state = isLeft_ ? snapshot.leftHandState : snapshot.rightHandState;
  const float* m = isLeft_ ? snapshot.leftHandTransform : snapshot.rightHandTransform;
  // An invalid snapshot, a hand state of 0 or a non-finite matrix yields the default pose; the
  // estimator is cleared only on velocity calls, so GetPose never disturbs it.
  if (!valid || state == 0 || !MatrixFinite(m)) {
    if (withVelocity) estimator_.reset();
    return pose;
  }
  pose.poseIsValid = true;
  pose.result = vr::TrackingResult_Running_OK;
  pose.qRotation = QuaternionFromMatrix(m);
  // The translation is read from matrix elements 12, 13 and 14.
  for (int i = 0; i < 3; ++i) pose.vecPosition[i] = m[12 + i];
  if (!withVelocity) return pose;

  // Measured velocities from the extended record take priority and clear the estimator; with state
  // 1 and no extended record, the estimated values are used, advanced only when estimate is true;
  // any other state clears the estimator and keeps the default velocities.
  if (snapshot.extendedValid) {
    const float* v = isLeft_ ? snapshot.leftVelocity : snapshot.rightVelocity;
    const float* w = isLeft_ ? snapshot.leftAngularVelocity : snapshot.rightAngularVelocity;
    for (int i = 0; i < 3; ++i) {
      float wi;  // the field is unaligned inside the packed record
      std::memcpy(&wi, reinterpret_cast<const std::uint8_t*>(w) + i * sizeof(float), sizeof wi);
      pose.vecVelocity[i] = finiteOrZero(v[i]);
      pose.vecAngularVelocity[i] = finiteOrZero(wi);
    }
    estimator_.reset();
  } else if (state == 1) {
    if (estimate) estimator_.update(snapshot.poseTimestamp, pose.vecPosition, pose.qRotation);
    for (int i = 0; i < 3; ++i) {
      pose.vecVelocity[i] = estimator_.linear[i];
      pose.vecAngularVelocity[i] = estimator_.angular[i];
    }
  } else {
    estimator_.reset();
  }
  return pose;
}

void CKestrovaControllerDriver::UpdateInput(const SharedHands& snapshot, bool fresh,
                                            std::uint64_t nowMs) {
  // Returns early before Activate has set a device index, or when the input interface is missing.
  if (objectId_ == vr::k_unTrackedDeviceIndexInvalid) return;
  vr::IVRDriverInput* input = services_.host.input();
  if (!input) return;
  float trigger = 0, grip = 0, x = 0, y = 0;
  std::uint32_t bits = 0;  // the side's five button bits moved to bits 0-4
  // When the snapshot is not fresh, every value stays at 0 and every button off, so held inputs
  // are released.
  if (fresh) {
    // Trigger and grip bytes are scaled to 0..1: 191 gives 0.749, below the 0.75 click threshold,
    // and 192 gives 0.753, which clicks.
    trigger = (isLeft_ ? snapshot.leftTrigger : snapshot.rightTrigger) / 255.0f;
    grip = (isLeft_ ? snapshot.leftGrip : snapshot.rightGrip) / 255.0f;
    // The left buttons sit in bits 8-12 and the right in bits 0-4; leftButtons 0x0500 gives bits
    // 0x05, which means axClick and stickClick.
    bits = isLeft_ ? (snapshot.leftButtons >> 8) & 0x1Fu : snapshot.rightButtons & 0x1Fu;
    const float sx = isLeft_ ? snapshot.leftStickX : snapshot.rightStickX;
    const float sy = isLeft_ ? snapshot.leftStickY : snapshot.rightStickY;
    // A non-finite stick axis leaves both axes at 0.
    if (std::isfinite(sx) && std::isfinite(sy)) {
      x = std::clamp(sx, -1.0f, 1.0f);
      y = std::clamp(sy, -1.0f, 1.0f);
    }
  }
  const bool axClick = bits & 0x1u;
  const bool byClick = bits & 0x2u;
  const bool stickClick = bits & 0x4u;
  // 0xC covers bit 2 (stick click) and bit 3, which is read only here as a touch; a deflection of
  // at least 0.02 on either axis also counts as touch.
  const bool stickTouch =
      fresh && ((bits & 0xCu) != 0 || std::fabs(x) >= 0.02f || std::fabs(y) >= 0.02f);
  const bool system = bits & 0x10u;
  // Grip touch needs a byte of 13 or more: 13/255 is 0.051, and 12/255 is 0.047.
  const bool gripTouch = grip > 0.05f;
  const Handles& h = handles_;
  input->UpdateBooleanComponent(h.triggerClick, trigger >= 0.75f, 0);
  input->UpdateScalarComponent(h.triggerValue, trigger, 0);
  input->UpdateBooleanComponent(h.triggerTouch, trigger > 0.05f, 0);
  input->UpdateBooleanComponent(h.gripClick, grip >= 0.75f, 0);
  input->UpdateScalarComponent(h.gripValue, grip, 0);
  input->UpdateBooleanComponent(h.gripTouch, gripTouch, 0);
  input->UpdateScalarComponent(h.joystickX, x, 0);
  input->UpdateScalarComponent(h.joystickY, y, 0);
  input->UpdateBooleanComponent(h.joystickClick, stickClick, 0);
  input->UpdateBooleanComponent(h.joystickTouch, stickTouch, 0);
  input->UpdateBooleanComponent(h.axClick, axClick, 0);
  input->UpdateBooleanComponent(h.byClick, byClick, 0);
  // Touch mirrors click for the face buttons, and the thumbrest mirrors grip touch, since no
  // separate touch bits are read for them.
  input->UpdateBooleanComponent(h.axTouch, axClick, 0);
  input->UpdateBooleanComponent(h.byTouch, byClick, 0);
  input->UpdateBooleanComponent(h.thumbrestTouch, gripTouch, 0);
  if (h.systemClick) input->UpdateBooleanComponent(h.systemClick, system, 0);
  if (h.systemTouch) input->UpdateBooleanComponent(h.systemTouch, system, 0);

  // Logs on the first call and then every 5000 ms; the unsigned subtraction also logs if nowMs
  // goes backwards, because the difference wraps to a large value.
  if (!inputLogged_ || nowMs - lastInputLog_ >= kInputLogIntervalMs) {
    inputLogged_ = true;
    lastInputLog_ = nowMs;
    DriverLogf(
        "[Kestrova] %s input: state=%u fresh=%d trigger=%.2f grip=%.2f joystick=(%.2f,%.2f) "
        "buttons=0x%x velocity=(%.2f,%.2f,%.2f)",
        isLeft_ ? "left" : "right",
        static_cast<unsigned>(isLeft_ ? snapshot.leftHandState : snapshot.rightHandState),
        fresh ? 1 : 0, trigger, grip, x, y, bits, estimator_.linear[0], estimator_.linear[1],
        estimator_.linear[2]);
  }
}

}  // namespace kestrova::driver
