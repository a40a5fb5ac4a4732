// Our declarations of the OpenVR client interface: the C exports a game resolves from its client
// library, and the function tables of the IVRCompositor and IVRSystem objects they hand out.
// Only what the capture shim forwards, patches or calls is declared. A table entry is called as
// a plain function whose first argument is the object, as a virtual call through the table is.
#pragma once

#include <cstdint>

#include "platform/openvr/openvr_types.h"

namespace vr {

enum EVRApplicationType : std::int32_t {
  VRApplication_Other = 0,
  VRApplication_Scene = 1,
  VRApplication_Overlay = 2,
  VRApplication_Background = 3,
  VRApplication_Utility = 4,
};

enum EVRCompositorError : std::int32_t {
  VRCompositorError_None = 0,
  VRCompositorError_RequestFailed = 1,
  VRCompositorError_DoNotHaveFocus = 101,
};

enum ETextureType : std::int32_t {
  TextureType_Invalid = -1,
  TextureType_DirectX = 0,
  TextureType_OpenGL = 1,
};

enum EColorSpace : std::int32_t {
  ColorSpace_Auto = 0,
  ColorSpace_Gamma = 1,
  ColorSpace_Linear = 2,
};

// The part every texture structure starts with; the pose- and depth-carrying variants extend it.
struct Texture_t {
  void* handle;  // ID3D11Texture2D* for DirectX, the texture name for OpenGL
  ETextureType eType;
  EColorSpace eColorSpace;
};
static_assert(sizeof(Texture_t) == 16);

struct VRTextureBounds_t {
  float uMin, vMin;
  float uMax, vMax;
};

using EVRSubmitFlags = std::uint32_t;
inline constexpr EVRSubmitFlags Submit_Default = 0;
// Flags telling the compositor that the texture structure is one of the longer variants
// (with a pose, with depth, with array data).
inline constexpr EVRSubmitFlags Submit_TextureWithPose = 0x008;
inline constexpr EVRSubmitFlags Submit_TextureWithDepth = 0x010;
inline constexpr EVRSubmitFlags Submit_TextureWithArrayData = 0x200;

// ---------------------------------------------------------------------------------------------
// C exports of the client library.

extern "C" {
using VR_InitInternal_t = std::intptr_t (*)(EVRInitError* error, EVRApplicationType type);
using VR_InitInternal2_t = std::intptr_t (*)(EVRInitError* error, EVRApplicationType type,
                                             const char* startupInfo);
using VR_ShutdownInternal_t = void (*)();
using VR_GetGenericInterface_t = void* (*)(const char* interfaceVersion, EVRInitError* error);
using VR_GetInitToken_t = std::uint32_t (*)();
using VR_GetRuntimePath_t = bool (*)(char* buffer, std::uint32_t bufferSize,
                                     std::uint32_t* requiredSize);
using VR_GetStringForHmdError_t = const char* (*)(EVRInitError error);
using VR_GetVRInitErrorAsEnglishDescription_t = const char* (*)(EVRInitError error);
using VR_GetVRInitErrorAsSymbol_t = const char* (*)(EVRInitError error);
using VR_IsHmdPresent_t = bool (*)();
using VR_IsInterfaceVersionValid_t = bool (*)(const char* interfaceVersion);
using VR_IsRuntimeInstalled_t = bool (*)();
}

// Exports the shim resolves straight to the real library without looking at their arguments.
inline constexpr const char* kPassThroughExports[] = {
    "LiquidVR", "VRControlPanel", "VRHeadsetView", "VRPaths", "VRVirtualDisplay", "VR_RuntimePath",
};

// ---------------------------------------------------------------------------------------------
// IVRCompositor. Entry 0 and 1 are the same in every version the shim knows; the others move.

namespace compositor {
using SetTrackingSpace_t = void (*)(void* self, ETrackingUniverseOrigin origin);
using GetTrackingSpace_t = ETrackingUniverseOrigin (*)(void* self);
using WaitGetPoses_t = EVRCompositorError (*)(void* self, TrackedDevicePose_t* renderPoses,
                                              std::uint32_t renderPoseCount,
                                              TrackedDevicePose_t* gamePoses,
                                              std::uint32_t gamePoseCount);
using Submit_t = EVRCompositorError (*)(void* self, EVREye eye, const Texture_t* texture,
                                        const VRTextureBounds_t* bounds, EVRSubmitFlags flags);
using PostPresentHandoff_t = void (*)(void* self);

inline constexpr int kSetTrackingSpace = 0;
inline constexpr int kGetTrackingSpace = 1;
inline constexpr int kWaitGetPoses = 2;

struct Layout {
  int submit;
  int postPresentHandoff;
};

// By the number after the last underscore of "IVRCompositor_0NN"; -1 stands for no number.
constexpr Layout layoutForVersion(int number) {
  if (number >= 29) return {6, 9};
  if (number >= 27) return {6, 8};
  return {5, 7};
}
}  // namespace compositor

// ---------------------------------------------------------------------------------------------
// IVRSystem.

namespace system {
using PollNextEvent_t = bool (*)(void* self, VREvent_t* event, std::uint32_t eventSize);
using PollNextEventWithPose_t = bool (*)(void* self, ETrackingUniverseOrigin origin,
                                         VREvent_t* event, std::uint32_t eventSize,
                                         TrackedDevicePose_t* pose);
using BoolQuery_t = bool (*)(void* self);
using ResetSeatedZeroPose_t = void (*)(void* self);
using GetSeatedZeroPoseToStandingAbsoluteTrackingPose_t = HmdMatrix34_t (*)(void* self);

struct Layout {
  const char* version;
  int pollNextEvent;
  int pollNextEventWithPose;
  int isInputAvailable;
  int shouldApplicationPause;
  int shouldApplicationReduceRenderingWork;
};

// The public layouts, in the order the shim tries them.
inline constexpr Layout kLayouts[] = {
    {"IVRSystem_022", 29, 30, 38, 40, 41},
    {"IVRSystem_021", 30, 31, 39, 41, 42},
};

// "IVRSystem_021" entries the seated re-centring calls.
inline constexpr int kResetSeatedZeroPose = 12;
inline constexpr int kGetSeatedZeroPoseToStandingAbsoluteTrackingPose = 13;
// "IVRSystem_012": IsInputFocusCapturedByAnotherProcess.
inline constexpr int kIsInputFocusCapturedByAnotherProcess012 = 39;
}  // namespace system

// The function table of an interface object: the first word of the object.
inline void* const* functionTable(void* object) {
  return *static_cast<void* const* const*>(object);
}

}  // namespace vr
