// Our declarations of the OpenVR driver interface: the objects a driver hands to the host
// (provider, devices, components) and the host services a driver asks for by version name.
// A host reaches a driver's objects through their virtual tables, so the operations of each
// driver-side interface are declared in the order the host calls them by slot. None of these
// interfaces has a virtual destructor: the side that created an object deletes it.
#pragma once

#include <cstdint>

#include "platform/openvr/openvr_types.h"

namespace vr {

using DriverHandle_t = PropertyContainerHandle_t;
using SharedTextureHandle_t = std::uint64_t;

// Each constant names one interface by version; the operations declared below for that interface
// are the slot layout the string stands for.
inline constexpr const char* IServerTrackedDeviceProvider_Version =
    "IServerTrackedDeviceProvider_004";
inline constexpr const char* ITrackedDeviceServerDriver_Version = "ITrackedDeviceServerDriver_005";
inline constexpr const char* IVRDisplayComponent_Version = "IVRDisplayComponent_003";
inline constexpr const char* IVRDriverDirectModeComponent_Version =
    "IVRDriverDirectModeComponent_009";
// The headset presents through this component, not through the direct-mode one further down.
inline constexpr const char* IVRVirtualDisplay_Version = "IVRVirtualDisplay_002";
// Host services from here on are asked for through IVRDriverContext::GetGenericInterface using
// these strings.
inline constexpr const char* IVRServerDriverHost_Version = "IVRServerDriverHost_006";
inline constexpr const char* IVRSettings_Version = "IVRSettings_003";
inline constexpr const char* IVRProperties_Version = "IVRProperties_001";
inline constexpr const char* IVRDriverLog_Version = "IVRDriverLog_001";
inline constexpr const char* IVRDriverManager_Version = "IVRDriverManager_001";
inline constexpr const char* IVRResources_Version = "IVRResources_001";
inline constexpr const char* IVRDriverInput_Version = "IVRDriverInput_004";

// The driver library's one export: asked for an interface by version name, it returns the
// object or null and stores an EVRInitError through `returnCode` when that is not null.
using HmdDriverFactoryFn = void* (*)(const char* interfaceName, int* returnCode);
// The symbol name looked up in the driver library to get its HmdDriverFactoryFn.
inline constexpr const char* HmdDriverFactoryName = "HmdDriverFactory";

// ---------------------------------------------------------------------------------------------
// Host services.

class IVRDriverContext {
 public:
  // Looks up a host service by one of the version strings above; the void* result is used as the
  // interface that version names.
  virtual void* GetGenericInterface(const char* interfaceVersion, EVRInitError* error) = 0;
  // DriverHandle_t is an alias of PropertyContainerHandle_t, so this handle can be passed where a
  // property container is expected.
  virtual DriverHandle_t GetDriverHandle() = 0;

 protected:
  // Protected and non-virtual, so code holding only an interface pointer cannot delete through it;
  // the creating side deletes.
  ~IVRDriverContext() = default;
};

// Declared ahead so TrackedDeviceAdded can take a device object declared further down.
class ITrackedDeviceServerDriver;

class IVRServerDriverHost {
 public:
  // Hands the host a device object, which it then reaches through its table in
  // ITrackedDeviceServerDriver slot order.
  virtual bool TrackedDeviceAdded(const char* serialNumber, ETrackedDeviceClass deviceClass,
                                  ITrackedDeviceServerDriver* driver) = 0;
  // poseSize is the byte size of the pose structure passed, normally sizeof(DriverPose_t).
  virtual void TrackedDevicePoseUpdated(TrackedDeviceIndex_t deviceIndex, const DriverPose_t& pose,
                                        std::uint32_t poseSize) = 0;
  // eventSize is likewise the byte size of the VREvent_t the caller supplies.
  virtual bool PollNextEvent(VREvent_t* event, std::uint32_t eventSize) = 0;
  virtual bool IsExiting() = 0;

 protected:
  ~IVRServerDriverHost() = default;
};

// Chooses what a PropertyWrite_t entry does: store its buffer, erase the property, or set
// eSetError as the property's error.
enum EPropertyWriteType : std::int32_t {
  PropertyWrite_Set = 0,
  PropertyWrite_Erase = 1,
  PropertyWrite_SetError = 2,
};

// One entry of WritePropertyBatch; pvBuffer holds unBufferSize bytes of a value whose type is
// given by unTag, and eError is that entry's own result.
struct PropertyWrite_t {
  ETrackedDeviceProperty prop;
  EPropertyWriteType writeType;
  ETrackedPropertyError eSetError;
  void* pvBuffer;
  std::uint32_t unBufferSize;
  PropertyTypeTag_t unTag;
  ETrackedPropertyError eError;
};

// One entry of ReadPropertyBatch; the caller supplies pvBuffer and unBufferSize, while the tag,
// required size and error are per-entry results.
struct PropertyRead_t {
  ETrackedDeviceProperty prop;
  void* pvBuffer;
  std::uint32_t unBufferSize;
  PropertyTypeTag_t unTag;
  std::uint32_t unRequiredBufferSize;
  ETrackedPropertyError eError;
};

class IVRProperties {
 public:
  // Both batch calls work on count consecutive entries of batch, all for the one container.
  virtual ETrackedPropertyError ReadPropertyBatch(PropertyContainerHandle_t container,
                                                  PropertyRead_t* batch, std::uint32_t count) = 0;
  virtual ETrackedPropertyError WritePropertyBatch(PropertyContainerHandle_t container,
                                                   PropertyWrite_t* batch, std::uint32_t count) = 0;
  virtual const char* GetPropErrorNameFromEnum(ETrackedPropertyError error) = 0;
  // Turns the index a device receives in Activate into the container handle the batch calls take.
  virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
      TrackedDeviceIndex_t device) = 0;

 protected:
  ~IVRProperties() = default;
};

class IVRSettings {
 public:
  virtual const char* GetSettingsErrorNameFromEnum(EVRSettingsError error) = 0;
  // Each getter reads one value by section and key and reports failure through error.
  virtual bool GetBool(const char* section, const char* key, EVRSettingsError* error) = 0;
  virtual std::int32_t GetInt32(const char* section, const char* key, EVRSettingsError* error) = 0;
  virtual float GetFloat(const char* section, const char* key, EVRSettingsError* error) = 0;

 protected:
  ~IVRSettings() = default;
};

class IVRDriverLog {
 public:
  virtual void Log(const char* text) = 0;

 protected:
  ~IVRDriverLog() = default;
};

class IVRDriverManager {
 public:
  // Drivers are addressed by index from 0 to GetDriverCount() - 1 in GetDriverName and IsEnabled.
  virtual std::uint32_t GetDriverCount() const = 0;
  // Writes the name into value, which holds bufferSize bytes.
  virtual std::uint32_t GetDriverName(std::uint32_t driver, char* value,
                                      std::uint32_t bufferSize) = 0;
  virtual DriverHandle_t GetDriverHandle(const char* driverName) = 0;
  virtual bool IsEnabled(std::uint32_t driver) const = 0;

 protected:
  ~IVRDriverManager() = default;
};

class IVRResources {
 public:
  // Reads a resource by name into buffer, which holds bufferLen bytes.
  virtual std::uint32_t LoadSharedResource(const char* resourceName, char* buffer,
                                           std::uint32_t bufferLen) = 0;
  virtual std::uint32_t GetResourceFullPath(const char* resourceName,
                                            const char* resourceTypeDirectory, char* pathBuffer,
                                            std::uint32_t bufferLen) = 0;

 protected:
  ~IVRResources() = default;
};

// The type and units passed to CreateScalarComponent.
enum EVRScalarType : std::int32_t {
  VRScalarType_Absolute = 0,
  VRScalarType_Relative = 1,
};

enum EVRScalarUnits : std::int32_t {
  VRScalarUnits_NormalizedOneSided = 0,
  VRScalarUnits_NormalizedTwoSided = 1,
};

class IVRDriverInput {
 public:
  // Each Create call stores a component handle through handle; the Update calls then address that
  // handle.
  virtual EVRInputError CreateBooleanComponent(PropertyContainerHandle_t container,
                                               const char* name,
                                               VRInputComponentHandle_t* handle) = 0;
  virtual EVRInputError UpdateBooleanComponent(VRInputComponentHandle_t component, bool newValue,
                                               double timeOffset) = 0;
  virtual EVRInputError CreateScalarComponent(PropertyContainerHandle_t container, const char* name,
                                              VRInputComponentHandle_t* handle, EVRScalarType type,
                                              EVRScalarUnits units) = 0;
  virtual EVRInputError UpdateScalarComponent(VRInputComponentHandle_t component, float newValue,
                                              double timeOffset) = 0;
  virtual EVRInputError CreateHapticComponent(PropertyContainerHandle_t container, const char* name,
                                              VRInputComponentHandle_t* handle) = 0;

 protected:
  ~IVRDriverInput() = default;
};

// ---------------------------------------------------------------------------------------------
// Driver objects, in slot order.

class IServerTrackedDeviceProvider {
 public:
  // Slot 0; the context it receives is the provider's route to every host service above.
  virtual EVRInitError Init(IVRDriverContext* driverContext) = 0;
  virtual void Cleanup() = 0;
  // Returns the interface version strings the driver was built against, as an array.
  virtual const char* const* GetInterfaceVersions() = 0;
  virtual void RunFrame() = 0;
  virtual bool ShouldBlockStandbyMode() = 0;
  virtual void EnterStandby() = 0;
  virtual void LeaveStandby() = 0;

 protected:
  ~IServerTrackedDeviceProvider() = default;
};

class ITrackedDeviceServerDriver {
 public:
  // The index given here is the one TrackedDeviceToPropertyContainer turns into the device's
  // property container.
  virtual EVRInitError Activate(TrackedDeviceIndex_t objectId) = 0;
  virtual void Deactivate() = 0;
  virtual void EnterStandby() = 0;
  // Asked with a full version string such as IVRDisplayComponent_Version; the result is used as
  // that component.
  virtual void* GetComponent(const char* componentNameAndVersion) = 0;
  virtual void DebugRequest(const char* request, char* responseBuffer,
                            std::uint32_t responseBufferSize) = 0;
  // Returns DriverPose_t by value, so that structure's layout is part of this slot's calling
  // convention.
  virtual DriverPose_t GetPose() = 0;

 protected:
  ~ITrackedDeviceServerDriver() = default;
};

class IVRDisplayComponent {
 public:
  // All four outputs are written through pointers; x and y are signed, width and height unsigned.
  virtual void GetWindowBounds(std::int32_t* x, std::int32_t* y, std::uint32_t* width,
                               std::uint32_t* height) = 0;
  virtual bool IsDisplayOnDesktop() = 0;
  virtual bool IsDisplayRealDisplay() = 0;
  virtual void GetRecommendedRenderTargetSize(std::uint32_t* width, std::uint32_t* height) = 0;
  virtual void GetEyeOutputViewport(EVREye eye, std::uint32_t* x, std::uint32_t* y,
                                    std::uint32_t* width, std::uint32_t* height) = 0;
  virtual void GetProjectionRaw(EVREye eye, float* left, float* right, float* top,
                                float* bottom) = 0;
  // Returns the distortion coordinates by value for one u, v position of the given eye.
  virtual DistortionCoordinates_t ComputeDistortion(EVREye eye, float u, float v) = 0;
  // Writes its answer through result and returns a bool beside it.
  virtual bool ComputeInverseDistortion(HmdVector2_t* result, EVREye eye, std::uint32_t channel,
                                        float u, float v) = 0;

 protected:
  ~IVRDisplayComponent() = default;
};

// Direct-mode swap chains; our headset answers through the virtual display instead, so these
// operations are declared only to fill the slots.
class IVRDriverDirectModeComponent {
 public:
  // The untyped pointers are declared void* because only the slot positions of these operations
  // matter here.
  virtual void CreateSwapTextureSet(std::uint32_t pid, const void* swapTextureSetDesc,
                                    void* outSwapTextureSet) = 0;
  virtual void DestroySwapTextureSet(SharedTextureHandle_t sharedTextureHandle) = 0;
  virtual void DestroyAllSwapTextureSets(std::uint32_t pid) = 0;
  virtual void GetNextSwapTextureSetIndex(SharedTextureHandle_t sharedTextureHandles[2],
                                          std::uint32_t (*indices)[2]) = 0;
  virtual void SubmitLayer(const void* perEye) = 0;
  virtual void Present(SharedTextureHandle_t syncTexture) = 0;
  virtual void PostPresent(const void* throttling) = 0;
  virtual void GetFrameTiming(void* frameTiming) = 0;

 protected:
  ~IVRDriverDirectModeComponent() = default;
};

// Selects the vsync behaviour carried in PresentInfo_t.
enum EVSync : std::int32_t {
  VSync_None = 0,
  VSync_WaitRender = 1,
  VSync_NoWaitRender = 2,
};

// Exactly 32 bytes: 8 for the handle, 4 for vsync plus 4 of padding before the 8-byte frame id,
// then the 8-byte double.
struct PresentInfo_t {
  SharedTextureHandle_t backbufferTextureHandle;
  EVSync vsync;
  std::uint64_t nFrameId;
  double flVSyncTimeInSeconds;
};
static_assert(sizeof(PresentInfo_t) == 32);

class IVRVirtualDisplay {
 public:
  // presentInfoSize is the caller's size of the structure, 32 per the assertion above.
  virtual void Present(const PresentInfo_t* presentInfo, std::uint32_t presentInfoSize) = 0;
  virtual void WaitForPresent() = 0;
  // Both outputs are written through pointers, alongside a bool result.
  virtual bool GetTimeSinceLastVsync(float* secondsSinceLastVsync, std::uint64_t* frameCounter) = 0;

 protected:
  // As with every interface here, the protected destructor leaves deletion to the side that
  // created the object.
  ~IVRVirtualDisplay() = default;
};

}  // namespace vr
