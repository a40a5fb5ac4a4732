// The virtual headset: properties, display geometry, poses and the presence sensor.
#include <cmath>
#include <cstring>

#include "windows/driver_kestrova/driver_kestrova.h"

namespace kestrova::driver {

namespace {
// A head pose stays fresh while its timestamp last advanced at most 499 ms ago, so at 500 ms
// tracking counts as stopped.
constexpr std::uint64_t kFreshPoseMs = 499;
// While nothing changes, the current proximity value is sent again once more than 99 ms have
// passed since the last send.
constexpr std::uint64_t kProximityResendMs = 99;
}  // namespace

CKestrovaDeviceDriver::CKestrovaDeviceDriver(DriverServices& services)
    : services_(services), virtualDisplay_(services) {}

// Proximity fields are reset and the sensor is created here, so a repeated Activate starts from
// absent and never reuses an older handle.
vr::EVRInitError CKestrovaDeviceDriver::Activate(vr::TrackedDeviceIndex_t objectId) {
  DriverLog("[Kestrova] CKestrovaDeviceDriver Activated!");
  objectId_ = objectId;
  if (services_.host.properties) {
    propertyContainer_ = services_.host.properties->TrackedDeviceToPropertyContainer(objectId);
  }
  const auto c = propertyContainer_;
  DriverServices& s = services_;
  s.writeString(c, vr::Prop_ManufacturerName_String, ReadHmdManufacturer());
  s.writeString(c, vr::Prop_ModelNumber_String, "KestrovaHMD");
  s.writeBool(c, vr::Prop_HasVirtualDisplayComponent_Bool, true);
  s.writeUint64(c, vr::Prop_CurrentUniverseId_Uint64, 1);
  // Written false first, then rewritten below once it is known whether the proximity component
  // exists.
  s.writeBool(c, vr::Prop_ContainsProximitySensor_Bool, false);
  s.writeInt32(c, vr::Prop_EdidVendorID_Int32, 0);
  s.writeInt32(c, vr::Prop_EdidProductID_Int32, 0);
  s.writeBool(c, vr::Prop_DeviceProvidesBatteryStatus_Bool, false);
  s.writeFloat(c, vr::Prop_UserIpdMeters_Float, 0.063f);
  s.writeFloat(c, vr::Prop_UserHeadToEyeDepthMeters_Float, 0.0f);
  s.writeFloat(c, vr::Prop_DisplayFrequency_Float, static_cast<float>(s.config.displayHz));
  s.writeFloat(c, vr::Prop_SecondsFromVsyncToPhotons_Float, 0.011f);
  DriverLogf("[Kestrova] HMD Activate: properties set (virtual display %.1f Hz)",
             s.config.displayHz);

  proximityTimestamp_ = 0;
  freshTick_ = 0;
  timestampSeen_ = false;
  fresh_ = false;
  present_ = false;
  lastProximitySend_ = 0;
  proximityHandle_ = 0;
  vr::VRInputComponentHandle_t handle = 0;
  vr::IVRDriverInput* input = s.host.input();
  // A zero handle counts as no sensor, because UpdateProximity does nothing while proximityHandle_
  // is 0.
  const bool sensor =
      input && input->CreateBooleanComponent(c, "/proximity", &handle) == vr::VRInputError_None &&
      handle != 0;
  if (sensor) DriverLog("[Kestrova] HMD Activate: proximity component created");
  s.writeBool(c, vr::Prop_ContainsProximitySensor_Bool, sensor);
  if (sensor) {
    proximityHandle_ = handle;
    // The host starts with a known absent value, and this also stamps lastProximitySend_ for the
    // resend timer.
    sendProximity(false, s.nowMs());
  } else {
    DriverLog("[Kestrova] Could not create HMD proximity input; presence sensor remains disabled");
  }
  DriverLog("[Kestrova] HMD Activate: complete");
  // Set only after every field, including proximityHandle_, has been written.
  activated_.exchange(true);
  return vr::VRInitError_None;
}

// The display component is this object and the virtual display is the member; a null or unknown
// name gives nullptr.
void* CKestrovaDeviceDriver::GetComponent(const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, vr::IVRDisplayComponent_Version) == 0) {
    return static_cast<vr::IVRDisplayComponent*>(this);
  }
  if (std::strcmp(name, vr::IVRVirtualDisplay_Version) == 0) {
    return static_cast<vr::IVRVirtualDisplay*>(&virtualDisplay_);
  }
  return nullptr;
}

// The pose stays invalid and out of range unless the read succeeds, the head is flagged valid and
// all 16 entries are finite. Position comes from elements 12..14, the translation column of the
// column-major matrix.
vr::DriverPose_t CKestrovaDeviceDriver::GetPose() {
  vr::DriverPose_t pose = DefaultPose();
  SharedHands hands{};
  if (services_.ReadSharedHands(hands) && hands.headValid && MatrixFinite(hands.headTransform)) {
    pose.poseIsValid = true;
    pose.result = vr::TrackingResult_Running_OK;
    pose.qRotation = QuaternionFromMatrix(hands.headTransform);
    for (int i = 0; i < 3; ++i) pose.vecPosition[i] = hands.headTransform[12 + i];
  }
  return pose;
}

// Both eyes sit side by side, so a 1000x1100 eye gives a 2000x1100 window. compare_exchange lets
// only the first caller log the sizes, even under concurrent calls.
void CKestrovaDeviceDriver::GetWindowBounds(std::int32_t* x, std::int32_t* y, std::uint32_t* width,
                                            std::uint32_t* height) {
  const EyeSize display = services_.DisplayEyeSize();
  if (x) *x = 0;
  if (y) *y = 0;
  if (width) *width = 2 * display.width;
  if (height) *height = display.height;
  bool expected = false;
  if (boundsLogged_.compare_exchange_strong(expected, true)) {
    const EyeSize render = services_.RenderEyeSize();
    DriverLogf(
        "[Kestrova] Stereo target initialized: %ux%u per eye rendered, %ux%u per eye composited, "
        "at %.0f Hz",
        render.width, render.height, display.width, display.height, services_.config.displayHz);
  }
}

void CKestrovaDeviceDriver::GetRecommendedRenderTargetSize(std::uint32_t* width,
                                                           std::uint32_t* height) {
  const EyeSize render = services_.RenderEyeSize();
  if (width) *width = render.width;
  if (height) *height = render.height;
}

// The right eye starts where the left eye ends, matching the double-width window from
// GetWindowBounds.
void CKestrovaDeviceDriver::GetEyeOutputViewport(vr::EVREye eye, std::uint32_t* x, std::uint32_t* y,
                                                 std::uint32_t* width, std::uint32_t* height) {
  const EyeSize display = services_.DisplayEyeSize();
  if (x) *x = eye == vr::Eye_Left ? 0 : display.width;
  if (y) *y = 0;
  if (width) *width = display.width;
  if (height) *height = display.height;
}

// choose() fixes the frustum on first use, so every call in the session reports the same tangents.
void CKestrovaDeviceDriver::GetProjectionRaw(vr::EVREye eye, float* left, float* right, float* top,
                                             float* bottom) {
  const EyeTangentPair frustum = services_.frustum.choose();
  const float* v = eye == vr::Eye_Left ? frustum.left : frustum.right;
  if (left) *left = v[0];
  if (right) *right = v[1];
  if (top) *top = v[2];
  if (bottom) *bottom = v[3];
}

// Every colour channel maps to the input coordinate, so no lens distortion is applied.
vr::DistortionCoordinates_t CKestrovaDeviceDriver::ComputeDistortion(vr::EVREye, float u, float v) {
  return {{u, v}, {u, v}, {u, v}};
}

// lastProximitySend_ is stamped even without an input interface, so the resend timing keeps
// running.
void CKestrovaDeviceDriver::sendProximity(bool present, std::uint64_t nowMs) {
  if (vr::IVRDriverInput* input = services_.host.input()) {
    input->UpdateBooleanComponent(proximityHandle_, present, 0);
  }
  lastProximitySend_ = nowMs;
}

// A null snapshot keeps presence only while the last advance is within 499 ms. Otherwise it falls
// through to the absent transition.
void CKestrovaDeviceDriver::UpdateProximity(const SharedHands* snapshot, std::uint64_t now) {
  if (proximityHandle_ == 0) return;
  bool present = false;
  if (!snapshot) {
    if (fresh_ && now - freshTick_ <= kFreshPoseMs) {
      if (!present_) {
        present_ = true;
        DriverLog("[Kestrova] HMD proximity: present (fresh Vision Pro tracking)");
        sendProximity(true, now);
      } else if (now - lastProximitySend_ > kProximityResendMs) {
        sendProximity(true, now);
      }
      return;
    }
  } else {
    const bool headValid = snapshot->headValid && MatrixFinite(snapshot->headTransform);
    const double t = snapshot->poseTimestamp;
    // An invalid timestamp leaves present false, so the code below reports absent.
    if (!std::isfinite(t) || t <= 0) {
      fresh_ = false;
    } else {
      // The first timestamp, or one that goes backwards, is only recorded; presence waits until a
      // later timestamp exceeds it.
      if (!timestampSeen_ || t < proximityTimestamp_) {
        fresh_ = false;
      } else if (t > proximityTimestamp_) {
        freshTick_ = now;
        fresh_ = headValid;
      }
      timestampSeen_ = true;
      proximityTimestamp_ = t;
      // An unchanged timestamp keeps fresh_ and freshTick_. If the stream advanced at tick 1000
      // and then stalled, it stays present through 1499 and turns absent at 1500.
      present = headValid && fresh_ && now - freshTick_ <= kFreshPoseMs;
      if (present && !present_) {
        present_ = true;
        DriverLog("[Kestrova] HMD proximity: present (fresh Vision Pro tracking)");
        sendProximity(true, now);
        return;
      }
    }
  }
  if (!present && present_) {
    present_ = false;
    DriverLog("[Kestrova] HMD proximity: absent (tracking stopped or older than 500ms)");
    sendProximity(false, now);
    return;
  }
  // With no transition, the current state is repeated, even while absent, after more than 99 ms.
  if (now - lastProximitySend_ > kProximityResendMs) sendProximity(present_, now);
}

}  // namespace kestrova::driver
