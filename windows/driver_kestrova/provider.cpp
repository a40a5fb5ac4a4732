// The server provider: device announcement, the pose thread, vibration requests.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/win32/win32.h"
#include "windows/driver_kestrova/driver_kestrova.h"

namespace kestrova::driver {

// Handed to the runtime by GetInterfaceVersions, which returns this array itself; the trailing
// nullptr is the end marker a reader stops at, so any new version string goes before it.
const char* const kInterfaceVersions[] = {"IVRSettings_003",
                                          "ITrackedDeviceServerDriver_005",
                                          "IVRDisplayComponent_003",
                                          "IVRDriverDirectModeComponent_009",
                                          "IVRCameraComponent_003",
                                          "IServerTrackedDeviceProvider_004",
                                          "IVRWatchdogProvider_001",
                                          "IVRVirtualDisplay_002",
                                          "IVRDriverManager_001",
                                          "IVRResources_001",
                                          "IVRCompositorPluginProvider_001",
                                          "IVRIPCResourceManagerClient_003",
                                          nullptr};

// Logs every requested name, with a null pointer logged as "(null)", and hands out the provider
// only on an exact match with the server provider version. The static_cast yields the pointer to
// that base class within the provider. Every other name gets nullptr and, when returnCode is
// given, the interface-not-found code.
void* DriverFactory(CKestrovaServerProvider& provider, const char* interfaceName, int* returnCode) {
  DriverLog(interfaceName ? interfaceName : "(null)");
  if (interfaceName && std::strcmp(interfaceName, vr::IServerTrackedDeviceProvider_Version) == 0) {
    return static_cast<vr::IServerTrackedDeviceProvider*>(&provider);
  }
  if (returnCode) *returnCode = vr::VRInitError_Init_InterfaceNotFound;
  return nullptr;
}

// Resolves the driver input interface from the context on first use and caches it in input_. A
// lookup that reports an error is cached as nullptr, so a later call tries again while context is
// set.
vr::IVRDriverInput* HostInterfaces::input() {
  vr::IVRDriverInput* found = input_.load();
  if (!found && context) {
    vr::EVRInitError error = vr::VRInitError_None;
    found = static_cast<vr::IVRDriverInput*>(
        context->GetGenericInterface(vr::IVRDriverInput_Version, &error));
    if (error != vr::VRInitError_None) found = nullptr;
    input_.store(found);
  }
  return found;
}

// Members are initialised in declaration order, so frustum, built from shared, needs shared
// declared before it. nowMs defaults to the system tick count in milliseconds; Init may replace it
// with options_.nowMs.
DriverServices::DriverServices(DriverConfig cfg, std::filesystem::path sharedPath)
    : config(cfg),
      shared(std::move(sharedPath)),
      frustum(shared),
      keepHeight(cfg.keepHeight),
      nowMs([] { return win32::GetTickCount64(); }) {}

// Fails without touching keepHeight when the mapping cannot be opened or the read fails; after a
// good read keepHeight.apply adjusts out using the current nowMs() time.
bool DriverServices::ReadSharedHands(SharedHands& out) {
  SharedFrameMemory* mem = shared.open();
  if (!mem || !readSharedHands(*mem, out)) return false;
  keepHeight.apply(out, nowMs());
  return true;
}

// Render and display sizes come from the same frustum choice and differ only by their configured
// scale.
EyeSize DriverServices::RenderEyeSize() {
  return ComputeEyeSize(config.renderScale, frustum.choose());
}

EyeSize DriverServices::DisplayEyeSize() {
  return ComputeEyeSize(config.displayScale, frustum.choose());
}

// Writes one property as a one-entry Set batch. Init does not require the properties interface, so
// without it every write helper here does nothing.
void DriverServices::writeProperty(vr::PropertyContainerHandle_t container,
                                   vr::ETrackedDeviceProperty prop, vr::PropertyTypeTag_t tag,
                                   const void* value, std::uint32_t size) {
  if (!host.properties) return;
  vr::PropertyWrite_t write{};
  write.prop = prop;
  write.writeType = vr::PropertyWrite_Set;
  write.pvBuffer = const_cast<void*>(value);
  write.unBufferSize = size;
  write.unTag = tag;
  host.properties->WritePropertyBatch(container, &write, 1);
}

void DriverServices::writeString(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p,
                                 const std::string& v) {
  // The size counts the terminating NUL: "abc" is written as 4 bytes.
  writeProperty(c, p, vr::k_unStringPropertyTag, v.c_str(),
                static_cast<std::uint32_t>(v.size() + 1));
}
void DriverServices::writeBool(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p,
                               bool v) {
  // The bool, int, uint64 and float writers pass the address of their by-value parameter, its
  // sizeof and the matching type tag.
  writeProperty(c, p, vr::k_unBoolPropertyTag, &v, sizeof v);
}
void DriverServices::writeInt32(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p,
                                std::int32_t v) {
  writeProperty(c, p, vr::k_unInt32PropertyTag, &v, sizeof v);
}
void DriverServices::writeUint64(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p,
                                 std::uint64_t v) {
  writeProperty(c, p, vr::k_unUint64PropertyTag, &v, sizeof v);
}
void DriverServices::writeFloat(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty p,
                                float v) {
  writeProperty(c, p, vr::k_unFloatPropertyTag, &v, sizeof v);
}

// forwarder_ keeps a reference to this provider and calls back into services(), UpdatePoses and
// headset() from the pose thread.
CKestrovaServerProvider::CKestrovaServerProvider(ProviderOptions options)
    : options_(std::move(options)), forwarder_(*this) {}

CKestrovaServerProvider::~CKestrovaServerProvider() {
  Cleanup();
}

const char* const* CKestrovaServerProvider::GetInterfaceVersions() {
  return kInterfaceVersions;
}

// Returns interface-not-found for a null context. services_ is created on the first call only and
// kept across later calls, with options_.nowMs, when set, replacing its clock.
vr::EVRInitError CKestrovaServerProvider::Init(vr::IVRDriverContext* driverContext) {
  if (!driverContext) return vr::VRInitError_Init_InterfaceNotFound;
  if (!services_) {
    services_ =
        std::make_unique<DriverServices>(DriverConfig::fromEnvironment(), options_.sharedPath);
    if (options_.nowMs) services_->nowMs = options_.nowMs;
  }
  HostInterfaces& host = services_->host;
  host.context = driverContext;
  auto resolve = [driverContext](const char* version) -> void* {
    vr::EVRInitError error = vr::VRInitError_None;
    void* found = driverContext->GetGenericInterface(version, &error);
    return error == vr::VRInitError_None ? found : nullptr;
  };
  host.serverHost = static_cast<vr::IVRServerDriverHost*>(resolve(vr::IVRServerDriverHost_Version));
  host.settings = static_cast<vr::IVRSettings*>(resolve(vr::IVRSettings_Version));
  host.properties = static_cast<vr::IVRProperties*>(resolve(vr::IVRProperties_Version));
  host.log = static_cast<vr::IVRDriverLog*>(resolve(vr::IVRDriverLog_Version));
  host.driverManager = static_cast<vr::IVRDriverManager*>(resolve(vr::IVRDriverManager_Version));
  host.resources = static_cast<vr::IVRResources*>(resolve(vr::IVRResources_Version));
  // Server host, settings, log, driver manager and resources are required; properties may be
  // missing, in which case property writes are skipped.
  if (!host.serverHost || !host.settings || !host.log || !host.driverManager || !host.resources) {
    return vr::VRInitError_Init_InterfaceNotFound;
  }
  DriverLog("[Kestrova] ServerProvider Init called!");

  headset_ = std::make_unique<CKestrovaDeviceDriver>(*services_);
  // Devices are announced as headset, left controller, right controller; the provider owns each
  // driver object through its unique_ptr until Cleanup.
  host.serverHost->TrackedDeviceAdded("kestrova_hmd", vr::TrackedDeviceClass_HMD,
                                      static_cast<vr::ITrackedDeviceServerDriver*>(headset_.get()));
  leftController_ = std::make_unique<CKestrovaControllerDriver>(*services_, true);
  host.serverHost->TrackedDeviceAdded("kestrova_ctrl_l", vr::TrackedDeviceClass_Controller,
                                      leftController_.get());
  rightController_ = std::make_unique<CKestrovaControllerDriver>(*services_, false);
  host.serverHost->TrackedDeviceAdded("kestrova_ctrl_r", vr::TrackedDeviceClass_Controller,
                                      rightController_.get());

  // RunFrame reads poses itself whenever this flag is false, so it is cleared first and set only
  // once the thread object exists. If thread creation throws system_error, Init still succeeds and
  // RunFrame takes over pose updates.
  poseThreadRunning_.store(false);
  if (options_.startPoseThread) {
    try {
      poseThread_ = std::jthread([this](std::stop_token stop) { poseThreadMain(stop); });
      poseThreadRunning_.store(true);
      DriverLog("[Kestrova] Pose thread started; poses are forwarded as soon as they arrive");
    } catch (const std::system_error&) {
      DriverLog("[Kestrova] Could not start the pose thread; updating poses from RunFrame");
    }
  }
  return vr::VRInitError_None;
}

// The thread is stopped and joined before the devices are reset, since it calls UpdatePoses on
// them. A second call finds the thread not joinable and the pointers already empty.
void CKestrovaServerProvider::Cleanup() {
  if (poseThread_.joinable()) {
    poseThread_.request_stop();
    poseThread_.join();
  }
  poseThreadRunning_.store(false);
  headset_.reset();
  leftController_.reset();
  rightController_.reset();
}

// Drains every pending event each frame, acting only on haptic vibrations. When the pose thread
// runs, poses are left to it; otherwise this reads a snapshot and pushes poses, treating
// controllers as always fresh.
void CKestrovaServerProvider::RunFrame() {
  if (!services_ || !services_->host.serverHost) return;
  vr::VREvent_t event{};
  while (services_->host.serverHost->PollNextEvent(&event, sizeof event)) {
    if (event.eventType == vr::VREvent_Input_HapticVibration) handleVibration(event);
  }
  if (poseThreadRunning_.load()) return;
  SharedHands snapshot{};
  if (!services_->shared.open() || !services_->ReadSharedHands(snapshot)) return;
  // Freshness compares with the previous RunFrame's timestamp: two frames both reading 12.5 send
  // the head pose twice, but only the first is fresh and adds a pose history entry.
  const bool headFresh =
      std::isfinite(snapshot.poseTimestamp) && snapshot.poseTimestamp != lastRunFramePoseTime_;
  lastRunFramePoseTime_ = snapshot.poseTimestamp;
  const std::uint64_t now = services_->nowMs();
  UpdatePoses(snapshot, headFresh, true, now);
  if (headset_ && headset_->activated()) headset_->UpdateProximity(&snapshot, now);
}

void CKestrovaServerProvider::handleVibration(const vr::VREvent_t& event) {
  // Uses current(), not open(), so a vibration only reaches the shared memory when the mapping
  // already exists.
  SharedFrameMemory* mem = services_->shared.current();
  if (!mem) return;
  const vr::VRInputComponentHandle_t component = event.data.hapticVibration.componentHandle;
  // The event's component is matched against each controller's haptic handle; a handle of 0 never
  // matches, and any other component is ignored. Side 0 is the left hand, 1 the right.
  int side = -1;
  if (leftController_ && leftController_->hapticHandle() != 0 &&
      component == leftController_->hapticHandle()) {
    side = 0;
  } else if (rightController_ && rightController_->hapticHandle() != 0 &&
             component == rightController_->hapticHandle()) {
    side = 1;
  }
  if (side < 0) return;
  const auto& v = event.data.hapticVibration;
  writeHapticPulse(*mem, side, v.fDurationSeconds, v.fFrequency, v.fAmplitude);
  ++vibrationCount_;
  // Logs vibrations 1 to 5, then every 500th, such as 500 and 1000.
  if (vibrationCount_ <= 5 || vibrationCount_ % 500 == 0) {
    DriverLogf("[Kestrova] Vibration #%llu, %s hand: %.3f s, %.0f Hz, amplitude %.2f",
               static_cast<unsigned long long>(vibrationCount_), side == 0 ? "left" : "right",
               v.fDurationSeconds, v.fFrequency, v.fAmplitude);
  }
}

void CKestrovaServerProvider::UpdatePoses(const SharedHands& snapshot, bool headFresh,
                                          bool controllersFresh, std::uint64_t nowMs) {
  // host is not checked here: RunFrame returns early without it, and the pose thread starts only
  // after Init has required it.
  vr::IVRServerDriverHost* host = services_->host.serverHost;
  if (headset_ && headset_->activated()) {
    // A pose is sent on every call while the headset is activated; only a valid head with finite
    // matrix values makes it valid and Running_OK.
    vr::DriverPose_t pose = DefaultPose();
    if (snapshot.headValid && MatrixFinite(snapshot.headTransform)) {
      pose.poseIsValid = true;
      pose.result = vr::TrackingResult_Running_OK;
      pose.qRotation = QuaternionFromMatrix(snapshot.headTransform);
      // The transform is 16 floats with the translation in elements 12 to 14, read as x, y and z.
      for (int i = 0; i < 3; ++i) pose.vecPosition[i] = snapshot.headTransform[12 + i];
      // History entries are appended only for fresh head poses, so each head timestamp is recorded
      // once; rotation is stored in w, x, y, z order.
      if (headFresh) {
        if (SharedFrameMemory* mem = services_->shared.current()) {
          PoseHistoryEntry entry{};
          entry.visionTimestamp = snapshot.poseTimestamp;
          for (int i = 0; i < 3; ++i) entry.position[i] = snapshot.headTransform[12 + i];
          entry.rotation[0] = static_cast<float>(pose.qRotation.w);
          entry.rotation[1] = static_cast<float>(pose.qRotation.x);
          entry.rotation[2] = static_cast<float>(pose.qRotation.y);
          entry.rotation[3] = static_cast<float>(pose.qRotation.z);
          appendPoseHistory(*mem, entry);
        }
      }
    }
    host->TrackedDevicePoseUpdated(headset_->objectId(), pose, sizeof pose);
  }
  for (CKestrovaControllerDriver* controller : {leftController_.get(), rightController_.get()}) {
    if (!controller || !controller->activated()) continue;
    const vr::DriverPose_t pose =
        controller->BuildControllerPose(snapshot, controllersFresh, headFresh, true);
    host->TrackedDevicePoseUpdated(controller->objectId(), pose, sizeof pose);
    controller->UpdateInput(snapshot, controllersFresh, nowMs);
  }
}

void CKestrovaServerProvider::poseThreadMain(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "kestrova-pose");
  if (services_->config.bench) {
    DriverLog(
        "[Kestrova] KESTROVA_BENCH=1: synthetic poses will be published while no headset sends "
        "any");
  }
  // Polls every 1 ms while the shared mapping is open and every 100 ms while it is not, until
  // Cleanup requests a stop.
  while (!stop.stop_requested()) {
    const bool mapped = forwarder_.pass(services_->nowMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(mapped ? 1 : 100));
  }
}

// One pass of the pose thread; returns false only when the shared mapping cannot be opened.
bool PoseForwarder::pass(std::uint64_t now) {
  DriverServices& services = provider_.services();
  SharedFrameMemory* mem = services.shared.open();
  if (!mem) return false;
  const std::uint32_t sequence = std::atomic_ref(mem->header.poseSequence).load();

  bool readOk = false;
  // The sequence, read atomically in place, must be even and differ from the last one read before
  // a snapshot is taken; otherwise working_, the last good snapshot, is reused.
  if (!(hasRead_ && sequence == lastSequence_) && (sequence & 1u) == 0) {
    SharedHands fresh;
    if (services.ReadSharedHands(fresh)) {
      lastSequence_ = sequence;
      hasRead_ = true;
      working_ = fresh;
      readOk = true;
    }
  }

  const double timestamp = working_.poseTimestamp;
  // New only when this pass read it and its timestamp is finite, positive and not the one last
  // forwarded.
  const bool newPose =
      readOk && std::isfinite(timestamp) && timestamp > 0 && timestamp != lastForwarded_;
  // Controllers stay fresh for 499 ms after a forward: forwarded at 10000 ms, a pass at 10400 ms
  // is fresh and one at 10600 ms is not. A tick of 0 means nothing was forwarded yet.
  const bool controllersFresh = lastForwardTick_ != 0 && now - lastForwardTick_ <= 499;
  bool synthetic = false;

  auto countForward = [this] {
    ++forwardCount_;
    if (forwardCount_ == 1 || forwardCount_ % 5400 == 0) {
      DriverLogf("[Kestrova] Forwarded Vision Pro pose #%llu to SteamVR",
                 static_cast<unsigned long long>(forwardCount_));
    }
  };

  // In order: forward a new pose; in bench mode publish a synthetic one; resend a snapshot read
  // this pass but not new, head not fresh; or, with nothing read, resend working_ once more than
  // 19 ms passed since the last update, so the runtime keeps receiving poses.
  if (newPose) {
    provider_.UpdatePoses(working_, true, true, now);
    lastForwarded_ = timestamp;
    lastForwardTick_ = now;
    lastUpdateTick_ = now;
    if (services.config.bench && syntheticActive_) {
      syntheticActive_ = false;
      DriverLog("[Kestrova] Bench mode: headset poses arrived; synthetic poses stopped");
    }
    countForward();
    saveFrustum();
  } else if (services.config.bench &&
             (lastForwardTick_ == 0 || now - lastForwardTick_ > 999 || syntheticActive_) &&
             now - lastSyntheticTick_ > 10) {
    publishSynthetic(now);
    synthetic = true;
    countForward();
  } else if (readOk) {
    provider_.UpdatePoses(working_, false, controllersFresh, now);
    lastUpdateTick_ = now;
  } else if (now - lastUpdateTick_ > 19) {
    provider_.UpdatePoses(working_, false, controllersFresh, now);
    lastUpdateTick_ = now;
  }

  CKestrovaDeviceDriver* headset = provider_.headset();
  if (headset && headset->activated()) {
    // Proximity sees working_ only when this pass read or synthesized a snapshot, otherwise
    // nullptr.
    headset->UpdateProximity(readOk || synthetic ? &working_ : nullptr, now);
    // The headset's IPD is read at most every 500 ms and applied only strictly between 40 and 90
    // mm and when it differs by at least 0.5 mm: with 63.0 mm current, 63.3 mm is ignored and 64.0
    // mm is written. lastIpdCheck_ advances even when nothing is applied.
    if (lastIpdCheck_ == 0 || now - lastIpdCheck_ > 499) {
      if (auto ipd = readHeadsetIpd(*mem); ipd && *ipd > 0.04f && *ipd < 0.09f &&
                                           std::fabs(*ipd - headset->currentIpd()) >= 0.0005f) {
        headset->setCurrentIpd(*ipd);
        services.writeFloat(headset->propertyContainer(), vr::Prop_UserIpdMeters_Float, *ipd);
        DriverLogf("[Kestrova] IPD %.1f mm (the headset's)", *ipd * 1000.0);
      }
      lastIpdCheck_ = now;
    }
  }
  services.frustum.publishSourceProjection();
  return true;
}

// Builds poses from the tick alone: a head swaying in yaw by up to 0.35 rad and in pitch by up to
// 0.08 rad, and two hands at z = -0.38, then forwards them as fresh.
void PoseForwarder::publishSynthetic(std::uint64_t now) {
  // Time and every sine argument stay in double: a float has steps of a quarter of a second
  // after a month of uptime, which would repeat poses and their timestamps. Only results, the
  // small head angles a and b among them, become f32.
  const double t = static_cast<double>(now) / 1000.0;
  const auto f = [](double v) { return static_cast<float>(v); };
  const float a = f(0.35 * std::sin(0.4 * t));
  const float b = f(0.08 * std::sin(0.9 * t));
  SharedHands s{};
  // Column-major rotation Ry(a)·Rx(b): the first three groups of four are its columns, the last
  // holds the translation, x swaying by 0.02 m around 0 and y fixed at 1.65 m.
  const float head[16] = {std::cos(a),
                          0,
                          -std::sin(a),
                          0,
                          std::sin(a) * std::sin(b),
                          std::cos(b),
                          std::cos(a) * std::sin(b),
                          0,
                          std::sin(a) * std::cos(b),
                          -std::sin(b),
                          std::cos(a) * std::cos(b),
                          0,
                          f(0.02 * std::sin(0.7 * t)),
                          1.65f,
                          0,
                          1};
  std::memcpy(s.headTransform, head, sizeof head);
  const float height = f(1.25 + 0.02 * std::cos(1.1 * t));
  // Both hands start as identity transforms at the same height and z, then differ in x: left near
  // -0.22 m, right near +0.22 m, each swaying by 0.03 m.
  for (float* m : {s.leftHandTransform, s.rightHandTransform}) {
    std::memset(m, 0, 16 * sizeof(float));
    m[0] = m[5] = m[10] = m[15] = 1;
    m[13] = height;
    m[14] = -0.38f;
  }
  s.leftHandTransform[12] = f(0.03 * std::sin(1.3 * t) - 0.22);
  s.rightHandTransform[12] = f(0.22 + 0.03 * std::sin(1.3 * t + 1));
  s.leftHandState = s.rightHandState = 1;
  s.headValid = 1;
  s.poseTimestamp = t;
  if (!syntheticActive_) {
    DriverLog("[Kestrova] Bench mode: no headset poses; publishing synthetic head and hand poses");
    syntheticActive_ = true;
  }
  // Forwarded as fresh; working_ and all three ticks are then set as after a real forward, so
  // later passes measure their timeouts from this pose.
  provider_.UpdatePoses(s, true, true, now);
  working_ = s;
  lastSyntheticTick_ = now;
  lastForwardTick_ = now;
  lastUpdateTick_ = now;
}

void PoseForwarder::saveFrustum() {
  if (!IsValidEyeTangents(working_.leftEyeTangents) ||
      !IsValidEyeTangents(working_.rightEyeTangents)) {
    return;
  }
  EyeTangentPair pair;
  std::memcpy(pair.left, working_.leftEyeTangents, sizeof pair.left);
  std::memcpy(pair.right, working_.rightEyeTangents, sizeof pair.right);
  // The in-memory copy is checked first, then the file, so the file is written only when the
  // tangents differ from both. savedFrustum_ is updated before the write, so a failed write is not
  // retried until the tangents change.
  if (std::memcmp(&savedFrustum_, &pair, sizeof pair) == 0) return;
  savedFrustum_ = pair;
  if (auto onFile = ReadTangentsFile(); onFile && std::memcmp(&*onFile, &pair, sizeof pair) == 0) {
    return;
  }
  if (writeEyeTangentsFile(win32::hostPath(kEyeTangentsWindowsPath), pair)) {
    DriverLog("[Kestrova] Saved the Vision Pro eye frustum; SteamVR uses it from its next start");
  }
}

}  // namespace kestrova::driver
