// The SteamVR device driver: a virtual headset, two controllers and a virtual display fed from
// the shared frame file. The exported factory lives in driver_main.cpp; everything else is here
// so that it can be driven directly by tests and by the SteamVR host stand-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/d3d11/d3d11.h"
#include "platform/openvr/openvr_driver.h"
#include "shared/eye_tangents.h"
#include "shared/shared_frame_memory.h"

namespace kestrova::driver {

// ---------------------------------------------------------------------------------------------
// Log: "hh:mm:ss.mmm text" lines appended to C:\vr_shared_frame.log.

inline constexpr const char* kDriverLogWindowsPath = "C:\\vr_shared_frame.log";
// Past this size the log is moved aside to "<name>.1" (replacing an older one) and started
// afresh, so a long session keeps at most two files of this size.
inline constexpr std::uint64_t kDriverLogLimitBytes = 8u << 20;

// Appends one line to `path` (created with mode 0600), rotating past `limitBytes`. A file that
// cannot be opened loses the line.
void appendLogLine(const std::filesystem::path& path, const char* text,
                   std::uint64_t limitBytes = kDriverLogLimitBytes);
void DriverLog(const char* text);
[[gnu::format(printf, 1, 2)]] void DriverLogf(const char* format, ...);

// ---------------------------------------------------------------------------------------------
// Configuration from the environment.

// A value of 1..31 characters whose leading number is finite and within [min, max]; otherwise
// `fallback`. Trailing characters after the number are ignored ("90hz" is 90).
double ReadEnvDouble(const char* name, double fallback, double min, double max);
// On unless the value's first character is "0"; a value of 8 or more characters is on.
bool ReadKeepHeightEnabled();
// 1..63 characters, else "Oculus".
std::string ReadHmdManufacturer();

struct DriverConfig {
  double displayHz = 60;
  double renderScale = 1;
  double displayScale = 1;
  bool bench = false;
  bool keepHeight = true;

  static DriverConfig fromEnvironment();
};

// ---------------------------------------------------------------------------------------------
// Eye frustum and eye sizes.

struct EyeSize {
  std::uint32_t width;
  std::uint32_t height;
  bool operator==(const EyeSize&) const = default;
};

inline constexpr EyeTangentPair kFallbackFrustum{{-8.0f / 9.0f, 8.0f / 9.0f, -1.0f, 1.0f},
                                                 {-8.0f / 9.0f, 8.0f / 9.0f, -1.0f, 1.0f}};

bool IsValidEyeTangents(const float lrtb[4]);
std::optional<EyeTangentPair> ReadTangentsFile();

// 720,000 x scale^2 pixels shaped like the left eye of `frustum` (aspect clamped to 0.5..2),
// each side rounded and then raised to an even number of at least 2.
EyeSize ComputeEyeSize(double scale, const EyeTangentPair& frustum);

class SharedMemoryLink;

// The frustum SteamVR uses for this session, chosen once on first use and kept.
class SessionFrustum {
 public:
  explicit SessionFrustum(SharedMemoryLink& link) : link_(link) {}
  EyeTangentPair choose();
  // Copies the chosen frustum into the shared header once (while its tag is not set).
  void publishSourceProjection();

 private:
  SharedMemoryLink& link_;
  std::mutex mutex_;  // guards chosen_ and frustum_
  bool chosen_ = false;
  EyeTangentPair frustum_ = kFallbackFrustum;
};

// ---------------------------------------------------------------------------------------------
// The shared frame file, opened (created, sized, cleared) on first need and retried until it
// succeeds; never unmapped while the library is loaded.

class SharedMemoryLink {
 public:
  explicit SharedMemoryLink(std::filesystem::path path = {});
  // The mapping, opening it now when needed; null while it cannot be opened.
  SharedFrameMemory* open();
  // The mapping when it is already open.
  SharedFrameMemory* current() const { return memory_.load(std::memory_order_acquire); }
  // Opens since the library was loaded; a capture counter restarts when this changes.
  std::uint32_t generation() const { return generation_.load(); }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;  // serialises opening
  SharedFrameMapping mapping_;
  std::atomic<SharedFrameMemory*> memory_{nullptr};
  std::atomic<std::uint32_t> generation_{0};
};

// ---------------------------------------------------------------------------------------------
// Pose helpers.

vr::HmdQuaternion_t QuaternionFromMatrix(const float m[16]);
bool MatrixFinite(const float m[16]);
// Identity rotations, OutOfRange, invalid, connected, all else zero.
vr::DriverPose_t DefaultPose();

// Holds the head at a steady height across breaks in tracking (a headset that comes back more
// than 0.7 m higher or lower after a break of over a second is shifted back).
class KeepHeight {
 public:
  explicit KeepHeight(bool enabled) : enabled_(enabled) {}
  // Applies the correction to a fresh copy of SharedHands; `nowMs` is the caller's tick.
  void apply(SharedHands& copy, std::uint64_t nowMs);
  float offset();

 private:
  const bool enabled_;
  std::mutex mutex_;  // guards every field below; never held while logging
  float offset_ = 0;
  double lastTimestamp_ = 0;
  bool seenPose_ = false;
  std::uint64_t lastPoseTick_ = 0;
  std::uint64_t breakEndTick_ = 0;
  bool settling_ = false;
  float lastCorrected_ = 0;
  float beforeBreak_ = 0;
};

struct HandVelocityEstimator {
  bool hasPrevious = false;
  double previousTime = 0;
  double previousPosition[3] = {0, 0, 0};
  vr::HmdQuaternion_t previousRotation{1, 0, 0, 0};
  double linear[3] = {0, 0, 0};
  double angular[3] = {0, 0, 0};

  void update(double t, const double p[3], const vr::HmdQuaternion_t& q);
  void reset();
};

// ---------------------------------------------------------------------------------------------
// Compositor capture.

struct DriverServices;

class CompositorCapture {
 public:
  static constexpr std::uint32_t kRingSize = 3;

  explicit CompositorCapture(DriverServices& services);
  // Copies the presented texture into the staging ring and publishes the copy made three
  // presents ago. Called on SteamVR's compositor thread.
  void capture(const std::uint64_t* sharedHandle);

 private:
  struct RingEntry {
    d3d11::ComPtr<d3d11::ID3D11Texture2D> staging;
    bool pending = false;  // a copy was issued and not yet read back
    float head[16] = {};
    double time = 0;
  };
  bool ensureDevice();        // called with mutex_ held
  void releaseStagingRing();  // called with mutex_ held

  DriverServices& services_;
  std::mutex mutex_;  // guards every field below
  d3d11::ComPtr<d3d11::ID3D11Device> device_;
  d3d11::ComPtr<d3d11::ID3D11DeviceContext> context_;
  RingEntry ring_[kRingSize];
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  d3d11::DXGI_FORMAT format_ = d3d11::DXGI_FORMAT_UNKNOWN;
  std::uint32_t index_ = 0;
  std::uint32_t frameCounter_ = 0;
  std::uint32_t generation_ = 0;  // of the shared file the counter belongs to
  std::uint64_t openFailures_ = 0;
  std::uint64_t unsupported_ = 0;
  std::uint64_t mapFailures_ = 0;
  std::atomic<bool> yielded_{false};  // a present was left to the shim since the last capture
};

// ---------------------------------------------------------------------------------------------
// What every device and the provider share: the host's interfaces, configuration, the shared
// file, the frustum, keep-height and the clock.

struct HostInterfaces {
  vr::IVRDriverContext* context = nullptr;
  vr::IVRServerDriverHost* serverHost = nullptr;
  vr::IVRSettings* settings = nullptr;
  vr::IVRProperties* properties = nullptr;
  vr::IVRDriverLog* log = nullptr;
  vr::IVRDriverManager* driverManager = nullptr;
  vr::IVRResources* resources = nullptr;

  // Resolved on first use; null when the host has none.
  vr::IVRDriverInput* input();

 private:
  std::atomic<vr::IVRDriverInput*> input_{nullptr};
};

struct DriverServices {
  explicit DriverServices(DriverConfig config, std::filesystem::path sharedPath = {});

  DriverConfig config;
  HostInterfaces host;
  SharedMemoryLink shared;
  SessionFrustum frustum;
  KeepHeight keepHeight;
  std::function<std::uint64_t()> nowMs;  // milliseconds since system start
  CompositorCapture capture{*this};

  // Sequence-locked read of SharedHands with keep-height applied.
  bool ReadSharedHands(SharedHands& out);
  EyeSize RenderEyeSize();
  EyeSize DisplayEyeSize();
  void writeProperty(vr::PropertyContainerHandle_t container, vr::ETrackedDeviceProperty prop,
                     vr::PropertyTypeTag_t tag, const void* value, std::uint32_t size);
  void writeString(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p,
                   const std::string& v);
  void writeBool(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p, bool v);
  void writeInt32(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p, std::int32_t v);
  void writeUint64(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p, std::uint64_t v);
  void writeFloat(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p, float v);
};

// ---------------------------------------------------------------------------------------------
// Devices.

struct VsyncPosition {
  std::uint64_t frames;  // whole refresh periods since the clock started
  float sinceVsync;      // seconds since the latest of them
};
VsyncPosition vsyncAt(double elapsedSeconds, double hz);

class CKestrovaVirtualDisplay : public vr::IVRVirtualDisplay {
 public:
  explicit CKestrovaVirtualDisplay(DriverServices& services) : services_(services) {}
  void Present(const vr::PresentInfo_t* presentInfo, std::uint32_t presentInfoSize) override;
  void WaitForPresent() override;
  bool GetTimeSinceLastVsync(float* secondsSinceLastVsync, std::uint64_t* frameCounter) override;

 private:
  DriverServices& services_;
};

class CKestrovaDirectMode : public vr::IVRDriverDirectModeComponent {
 public:
  void CreateSwapTextureSet(std::uint32_t, const void*, void*) override {}
  void DestroySwapTextureSet(vr::SharedTextureHandle_t) override {}
  void DestroyAllSwapTextureSets(std::uint32_t) override {}
  void GetNextSwapTextureSetIndex(vr::SharedTextureHandle_t[2], std::uint32_t (*)[2]) override {}
  void SubmitLayer(const void*) override {}
  void Present(vr::SharedTextureHandle_t) override {}
  void PostPresent(const void*) override {}
  void GetFrameTiming(void*) override {}
};

class CKestrovaDeviceDriver : public vr::ITrackedDeviceServerDriver,
                              public vr::IVRDisplayComponent {
 public:
  explicit CKestrovaDeviceDriver(DriverServices& services);

  vr::EVRInitError Activate(vr::TrackedDeviceIndex_t objectId) override;
  void Deactivate() override {}
  void EnterStandby() override {}
  void* GetComponent(const char* componentNameAndVersion) override;
  void DebugRequest(const char*, char*, std::uint32_t) override {}
  vr::DriverPose_t GetPose() override;

  void GetWindowBounds(std::int32_t* x, std::int32_t* y, std::uint32_t* width,
                       std::uint32_t* height) override;
  bool IsDisplayOnDesktop() override { return false; }
  bool IsDisplayRealDisplay() override { return false; }
  void GetRecommendedRenderTargetSize(std::uint32_t* width, std::uint32_t* height) override;
  void GetEyeOutputViewport(vr::EVREye eye, std::uint32_t* x, std::uint32_t* y,
                            std::uint32_t* width, std::uint32_t* height) override;
  void GetProjectionRaw(vr::EVREye eye, float* left, float* right, float* top,
                        float* bottom) override;
  vr::DistortionCoordinates_t ComputeDistortion(vr::EVREye eye, float u, float v) override;
  bool ComputeInverseDistortion(vr::HmdVector2_t*, vr::EVREye, std::uint32_t, float,
                                float) override {
    return false;
  }

  // Called by the thread that forwards poses; `snapshot` is null when it read nothing.
  void UpdateProximity(const SharedHands* snapshot, std::uint64_t nowMs);

  vr::TrackedDeviceIndex_t objectId() const { return objectId_; }
  bool activated() const { return activated_.load(); }
  float currentIpd() const { return currentIpd_; }
  void setCurrentIpd(float meters) { currentIpd_ = meters; }
  vr::PropertyContainerHandle_t propertyContainer() const { return propertyContainer_; }

 private:
  void sendProximity(bool present, std::uint64_t nowMs);

  DriverServices& services_;
  CKestrovaDirectMode directMode_;
  CKestrovaVirtualDisplay virtualDisplay_;
  vr::TrackedDeviceIndex_t objectId_ = vr::k_unTrackedDeviceIndexInvalid;
  vr::PropertyContainerHandle_t propertyContainer_ = 0;
  vr::VRInputComponentHandle_t proximityHandle_ = 0;
  // Proximity state, touched only by the thread that forwards poses.
  double proximityTimestamp_ = 0;
  std::uint64_t freshTick_ = 0;
  bool timestampSeen_ = false;
  bool fresh_ = false;
  bool present_ = false;
  std::uint64_t lastProximitySend_ = 0;
  std::atomic<bool> activated_{false};
  std::atomic<bool> boundsLogged_{false};
  float currentIpd_ = 0.063f;
};

class CKestrovaControllerDriver : public vr::ITrackedDeviceServerDriver {
 public:
  CKestrovaControllerDriver(DriverServices& services, bool isLeft);

  vr::EVRInitError Activate(vr::TrackedDeviceIndex_t objectId) override;
  void Deactivate() override {}
  void EnterStandby() override {}
  void* GetComponent(const char*) override { return nullptr; }
  void DebugRequest(const char*, char*, std::uint32_t) override {}
  vr::DriverPose_t GetPose() override;

  vr::DriverPose_t BuildControllerPose(const SharedHands& snapshot, bool valid, bool estimate,
                                       bool withVelocity);
  void UpdateInput(const SharedHands& snapshot, bool fresh, std::uint64_t nowMs);

  bool isLeft() const { return isLeft_; }
  vr::TrackedDeviceIndex_t objectId() const { return objectId_; }
  bool activated() const { return activated_.load(); }
  vr::VRInputComponentHandle_t hapticHandle() const { return handles_.haptic; }
  const HandVelocityEstimator& estimator() const { return estimator_; }

 private:
  struct Handles {
    vr::VRInputComponentHandle_t triggerClick = 0, triggerValue = 0, triggerTouch = 0;
    vr::VRInputComponentHandle_t gripClick = 0, gripValue = 0, gripTouch = 0;
    vr::VRInputComponentHandle_t joystickX = 0, joystickY = 0, joystickClick = 0, joystickTouch = 0;
    vr::VRInputComponentHandle_t axClick = 0, byClick = 0, axTouch = 0, byTouch = 0;
    vr::VRInputComponentHandle_t thumbrestTouch = 0, systemClick = 0, systemTouch = 0;
    vr::VRInputComponentHandle_t haptic = 0;
  };

  DriverServices& services_;
  vr::TrackedDeviceIndex_t objectId_ = vr::k_unTrackedDeviceIndexInvalid;
  vr::PropertyContainerHandle_t propertyContainer_ = 0;
  const bool isLeft_;
  HandVelocityEstimator estimator_;
  std::atomic<bool> activated_{false};
  Handles handles_;
  std::uint64_t lastInputLog_ = 0;
  bool inputLogged_ = false;
};

// ---------------------------------------------------------------------------------------------
// The provider SteamVR receives from HmdDriverFactory.

struct ProviderOptions {
  // Tests turn the thread off and step PoseForwarder::pass themselves.
  bool startPoseThread = true;
  std::filesystem::path sharedPath;      // empty: C:\vr_shared_frame.dat
  std::function<std::uint64_t()> nowMs;  // empty: GetTickCount64
};

class CKestrovaServerProvider;

// The pose thread's state and one pass of its loop; `nowMs` is the pass's tick.
class PoseForwarder {
 public:
  explicit PoseForwarder(CKestrovaServerProvider& provider) : provider_(provider) {}
  // False while the shared file cannot be opened (the thread then waits 100 ms, else 1 ms).
  bool pass(std::uint64_t nowMs);
  std::uint64_t forwardCount() const { return forwardCount_; }

 private:
  void publishSynthetic(std::uint64_t nowMs);
  void saveFrustum();

  CKestrovaServerProvider& provider_;
  SharedHands working_{};
  std::uint32_t lastSequence_ = 0;
  bool hasRead_ = false;
  double lastForwarded_ = -1.0;
  std::uint64_t lastForwardTick_ = 0;
  std::uint64_t lastUpdateTick_ = 0;
  std::uint64_t lastSyntheticTick_ = 0;
  bool syntheticActive_ = false;
  bool benchLogged_ = false;
  std::uint64_t forwardCount_ = 0;
  std::uint64_t lastIpdCheck_ = 0;
  EyeTangentPair savedFrustum_{};
};

class CKestrovaServerProvider : public vr::IServerTrackedDeviceProvider {
 public:
  explicit CKestrovaServerProvider(ProviderOptions options = {});
  ~CKestrovaServerProvider();

  vr::EVRInitError Init(vr::IVRDriverContext* driverContext) override;
  void Cleanup() override;
  const char* const* GetInterfaceVersions() override;
  void RunFrame() override;
  bool ShouldBlockStandbyMode() override { return true; }
  void EnterStandby() override {}
  void LeaveStandby() override {}

  void UpdatePoses(const SharedHands& snapshot, bool headFresh, bool controllersFresh,
                   std::uint64_t nowMs);

  DriverServices& services() { return *services_; }
  CKestrovaDeviceDriver* headset() { return headset_.get(); }
  CKestrovaControllerDriver* controller(bool left) {
    return left ? leftController_.get() : rightController_.get();
  }
  PoseForwarder& poseForwarder() { return forwarder_; }
  bool poseThreadRunning() const { return poseThreadRunning_.load(); }

 private:
  void handleVibration(const vr::VREvent_t& event);
  void poseThreadMain(std::stop_token stop);

  ProviderOptions options_;
  std::unique_ptr<DriverServices> services_;
  std::unique_ptr<CKestrovaDeviceDriver> headset_;
  std::unique_ptr<CKestrovaControllerDriver> leftController_;
  std::unique_ptr<CKestrovaControllerDriver> rightController_;
  PoseForwarder forwarder_;
  std::jthread poseThread_;
  std::atomic<bool> poseThreadRunning_{false};
  double lastRunFramePoseTime_ = -1.0;
  std::uint64_t vibrationCount_ = 0;
};

// The 13 interface versions of the release this driver was written against, null-terminated.
extern const char* const kInterfaceVersions[];

// The factory's logic, for the exported HmdDriverFactory.
void* DriverFactory(CKestrovaServerProvider& provider, const char* interfaceName, int* returnCode);

}  // namespace kestrova::driver
