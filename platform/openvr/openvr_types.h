// Value types shared by our declarations of the OpenVR driver interface (openvr_driver.h) and of
// the client interface the capture shim exports: matrices, quaternions, poses, device classes,
// property numbers, events and error codes. Written from what our driver and shim use; numbers
// are the ones SteamVR and games expect on the wire between them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vr {

// ---------------------------------------------------------------------------------------------
// Vectors, matrices, quaternions.

struct HmdMatrix34_t {
  // Three rows of four floats, indexed m[row][column]; as a pose it maps device space to tracking
  // space, with the translation in the last column.
  float m[3][4];
};

struct HmdMatrix44_t {
  float m[4][4];
};

struct HmdVector2_t {
  float v[2];
};

struct HmdVector3_t {
  float v[3];
};

struct HmdVector3d_t {
  double v[3];
};

// Double precision with w first, so each quaternion takes 32 bytes; this size and order feed the
// offsets asserted for DriverPose_t.
struct HmdQuaternion_t {
  double w, x, y, z;
};

struct HmdQuaternionf_t {
  float w, x, y, z;
};

struct DistortionCoordinates_t {
  float rfRed[2];
  float rfGreen[2];
  float rfBlue[2];
};

// ---------------------------------------------------------------------------------------------
// Devices.

using TrackedDeviceIndex_t = std::uint32_t;
// The head-mounted display always holds index 0.
inline constexpr TrackedDeviceIndex_t k_unTrackedDeviceIndex_Hmd = 0;
// Valid indices run from 0 to 63, so a table of per-device state can be sized by this count.
inline constexpr TrackedDeviceIndex_t k_unMaxTrackedDeviceCount = 64;
// All bits set, which lies outside 0..63 and can never collide with a real index.
inline constexpr TrackedDeviceIndex_t k_unTrackedDeviceIndexInvalid = 0xFFFFFFFF;

// Each enum here fixes a 32-bit underlying type, so a field of it takes exactly four bytes inside
// the shared structs, whatever the compiler would pick by default.
enum ETrackedDeviceClass : std::int32_t {
  TrackedDeviceClass_Invalid = 0,
  TrackedDeviceClass_HMD = 1,
  TrackedDeviceClass_Controller = 2,
  TrackedDeviceClass_GenericTracker = 3,
  TrackedDeviceClass_TrackingReference = 4,
  TrackedDeviceClass_DisplayRedirect = 5,
};

enum ETrackedControllerRole : std::int32_t {
  TrackedControllerRole_Invalid = 0,
  TrackedControllerRole_LeftHand = 1,
  TrackedControllerRole_RightHand = 2,
};

// The values are sparse, so they cannot index an array or be iterated as a range.
enum ETrackingResult : std::int32_t {
  TrackingResult_Uninitialized = 1,
  TrackingResult_Calibrating_InProgress = 100,
  TrackingResult_Calibrating_OutOfRange = 101,
  TrackingResult_Running_OK = 200,
  TrackingResult_Running_OutOfRange = 201,
  TrackingResult_Fallback_RotationOnly = 300,
};

enum ETrackingUniverseOrigin : std::int32_t {
  TrackingUniverseSeated = 0,
  TrackingUniverseStanding = 1,
  TrackingUniverseRawAndUncalibrated = 2,
};

enum EVREye : std::int32_t {
  Eye_Left = 0,
  Eye_Right = 1,
};

// What a client sees of a device's pose.
struct TrackedDevicePose_t {
  HmdMatrix34_t mDeviceToAbsoluteTracking;
  HmdVector3_t vVelocity;
  HmdVector3_t vAngularVelocity;
  ETrackingResult eTrackingResult;
  bool bPoseIsValid;
  bool bDeviceIsConnected;
};
// 48 matrix + 12 + 12 velocity bytes + 4 for the result makes 76; the two bools make 78, and
// 4-byte alignment pads the total to 80.
static_assert(sizeof(TrackedDevicePose_t) == 80);

// What a driver reports of a device's pose. The host checks the size it is handed against
// this one, so the layout is fixed.
struct DriverPose_t {
  double poseTimeOffset;
  HmdQuaternion_t qWorldFromDriverRotation;
  double vecWorldFromDriverTranslation[3];
  HmdQuaternion_t qDriverFromHeadRotation;
  double vecDriverFromHeadTranslation[3];
  double vecPosition[3];
  double vecVelocity[3];
  double vecAcceleration[3];
  HmdQuaternion_t qRotation;
  double vecAngularVelocity[3];
  double vecAngularAcceleration[3];
  ETrackingResult result;
  bool poseIsValid;
  bool willDriftInYaw;
  bool shouldApplyHeadModel;
  bool deviceIsConnected;
};
// Every field before `result` is 8-byte aligned and leaves no padding: 8 + 32 + 24 + 32 + 24 +
// 3×24 = 192, where qRotation starts; 32 + 24 + 24 more gives 272. Four bytes of result and four
// bools end exactly at 280, so any added or reordered field breaks these asserts.
static_assert(sizeof(DriverPose_t) == 280);
static_assert(offsetof(DriverPose_t, qRotation) == 192);
static_assert(offsetof(DriverPose_t, result) == 272);

// ---------------------------------------------------------------------------------------------
// Properties.

enum ETrackedDeviceProperty : std::int32_t {
  Prop_Invalid = 0,
  Prop_TrackingSystemName_String = 1000,
  Prop_ModelNumber_String = 1001,
  Prop_SerialNumber_String = 1002,
  Prop_RenderModelName_String = 1003,
  Prop_ManufacturerName_String = 1005,
  Prop_ContainsProximitySensor_Bool = 1025,
  Prop_DeviceProvidesBatteryStatus_Bool = 1026,
  Prop_DeviceClass_Int32 = 1029,
  Prop_InputProfilePath_String = 1037,
  Prop_SecondsFromVsyncToPhotons_Float = 2001,
  Prop_DisplayFrequency_Float = 2002,
  Prop_UserIpdMeters_Float = 2003,
  Prop_CurrentUniverseId_Uint64 = 2004,
  Prop_EdidVendorID_Int32 = 2011,
  Prop_EdidProductID_Int32 = 2015,
  Prop_UserHeadToEyeDepthMeters_Float = 2026,
  Prop_Axis0Type_Int32 = 3002,
  Prop_Axis1Type_Int32 = 3003,
  Prop_ControllerRoleHint_Int32 = 3007,
  Prop_HasVirtualDisplayComponent_Bool = 6006,
  Prop_ControllerType_String = 7000,
};

enum ETrackedPropertyError : std::int32_t {
  TrackedProp_Success = 0,
  TrackedProp_WrongDataType = 1,
  TrackedProp_WrongDeviceClass = 2,
  TrackedProp_BufferTooSmall = 3,
  TrackedProp_UnknownProperty = 4,
  TrackedProp_InvalidDevice = 5,
  TrackedProp_CouldNotContactServer = 6,
  TrackedProp_ValueNotProvidedByDevice = 7,
  TrackedProp_StringExceedsMaximumLength = 8,
  TrackedProp_NotYetAvailable = 9,
  TrackedProp_PermissionDenied = 10,
  TrackedProp_InvalidOperation = 11,
};

using PropertyTypeTag_t = std::uint32_t;
// Each tag names the storage type of a property value and pairs with the suffix of the property
// names above (_Float, _Int32, _Uint64, _Bool, _String).
inline constexpr PropertyTypeTag_t k_unInvalidPropertyTag = 0;
inline constexpr PropertyTypeTag_t k_unFloatPropertyTag = 1;
inline constexpr PropertyTypeTag_t k_unInt32PropertyTag = 2;
inline constexpr PropertyTypeTag_t k_unUint64PropertyTag = 3;
inline constexpr PropertyTypeTag_t k_unBoolPropertyTag = 4;
inline constexpr PropertyTypeTag_t k_unStringPropertyTag = 5;

using PropertyContainerHandle_t = std::uint64_t;
// Zero means no container, so a zeroed handle field always reads as invalid.
inline constexpr PropertyContainerHandle_t k_ulInvalidPropertyContainer = 0;

enum EVRControllerAxisType : std::int32_t {
  k_eControllerAxis_None = 0,
  k_eControllerAxis_TrackPad = 1,
  k_eControllerAxis_Joystick = 2,
  k_eControllerAxis_Trigger = 3,
};

// ---------------------------------------------------------------------------------------------
// Events.

enum EVREventType : std::uint32_t {
  VREvent_None = 0,
  VREvent_ButtonUnpress = 201,
  VREvent_InputFocusCaptured = 400,
  VREvent_InputFocusChanged = 406,
  VREvent_SceneApplicationStateChanged = 412,
  VREvent_DashboardActivated = 502,
  VREvent_Input_HapticVibration = 1700,
};

using VRInputComponentHandle_t = std::uint64_t;
// Zero means no component, just as for property containers.
inline constexpr VRInputComponentHandle_t k_ulInvalidInputComponentHandle = 0;

struct VREvent_HapticVibration_t {
  std::uint64_t containerHandle;  // property container of the device
  std::uint64_t componentHandle;  // the haptic output component
  float fDurationSeconds;
  float fFrequency;
  float fAmplitude;
};

// The 48-byte reserved array fixes the union's size whatever the payload. The haptic member takes
// only 28 bytes, padded to 32. A member over 48 bytes would grow VREvent_t past its asserted 64.
union VREvent_Data_t {
  VREvent_HapticVibration_t hapticVibration;
  std::uint8_t reserved[48];
};

// Hosts fill this for PollNextEvent; drivers hand in the size they were built with (64).
struct VREvent_t {
  std::uint32_t eventType;
  TrackedDeviceIndex_t trackedDeviceIndex;
  float eventAgeSeconds;
  VREvent_Data_t data;
};
// Three 4-byte fields take 12 bytes; the union's 8-byte alignment from its uint64 members pushes
// data to 16, and 16 + 48 = 64.
static_assert(sizeof(VREvent_t) == 64);
static_assert(offsetof(VREvent_t, data) == 16);

// ---------------------------------------------------------------------------------------------
// Errors.

enum EVRInitError : std::int32_t {
  VRInitError_None = 0,
  VRInitError_Unknown = 1,
  VRInitError_Init_InterfaceNotFound = 105,
};

enum EVRInputError : std::int32_t {
  VRInputError_None = 0,
  VRInputError_NameNotFound = 1,
  VRInputError_WrongType = 2,
  VRInputError_InvalidHandle = 3,
  VRInputError_InvalidParam = 4,
};

enum EVRSettingsError : std::int32_t {
  VRSettingsError_None = 0,
  VRSettingsError_ReadFailed = 2,
  VRSettingsError_UnsetSettingHasNoDefault = 4,
};

}  // namespace vr
