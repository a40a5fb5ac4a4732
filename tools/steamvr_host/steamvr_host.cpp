/*
 * Implements the host side of the OpenVR driver interfaces. A Context hands a loaded driver the
 * ServerDriverHost, Properties, Settings, DriverLog, DriverManager, Resources and DriverInput
 * objects; each writes what the driver reports into SteamVrHost's shared state under one mutex and
 * prints a line through the printer callback. start runs the provider's Init and then activates
 * every device added so far, runFrame forwards frames, and stop runs Cleanup once. Tests read the
 * recorded state through the const query methods, and can block on poses or queue events that the
 * driver later polls. DriverLibrary loads the driver's shared object and finds its factory.
 */
#include "tools/steamvr_host/steamvr_host.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kestrova::host {

namespace {
// Property container handles are this base plus the device index, so device 0 gets 0x1000 and
// device 3 gets 0x1003; keeping them well above zero means 0 never names a container.
constexpr vr::PropertyContainerHandle_t kContainerBase = 0x1000;

// printf-style formatting into a std::string; output longer than 511 characters is cut off by
// snprintf, which still terminates the buffer.
std::string format(const char* fmt, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

// Decides whether a pose is worth printing again: any change in validity or tracking result, or
// any position or quaternion component moving by more than 1e-4, counts as different.
bool posesDiffer(const vr::DriverPose_t& a, const vr::DriverPose_t& b) {
  if (a.poseIsValid != b.poseIsValid || a.result != b.result) return true;
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(a.vecPosition[i] - b.vecPosition[i]) > 1e-4) return true;
  }
  return std::fabs(a.qRotation.w - b.qRotation.w) > 1e-4 ||
         std::fabs(a.qRotation.x - b.qRotation.x) > 1e-4 ||
         std::fabs(a.qRotation.y - b.qRotation.y) > 1e-4 ||
         std::fabs(a.qRotation.z - b.qRotation.z) > 1e-4;
}
}  // namespace

// Renders a recorded property value for the printed "property" lines: strings in double quotes,
// bools as true or false, integers in decimal and floats with %g, so 1.5f prints as 1.5.
std::string formatPropertyValue(const PropertyValue& value) {
  struct Visitor {
    std::string operator()(const std::string& v) const { return "\"" + v + "\""; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int32_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(float v) const { return format("%g", static_cast<double>(v)); }
  };
  return std::visit(Visitor{}, value);
}

// ---------------------------------------------------------------------------------------------
// Host interfaces.

class SteamVrHost::ServerDriverHost : public vr::IVRServerDriverHost {
 public:
  explicit ServerDriverHost(SteamVrHost& host) : host_(host) {}
  // Registers a device the driver announces; a null serial or driver, or a serial already present,
  // is refused with false. The index is the device's position in devices_, so devices get 0, 1, 2
  // in the order they are added and never move, which keeps index and container lookups valid.
  bool TrackedDeviceAdded(const char* serial, vr::ETrackedDeviceClass deviceClass,
                          vr::ITrackedDeviceServerDriver* driver) override {
    if (!serial || !driver) return false;
    DeviceRecord record;
    {
      std::lock_guard lock(host_.mutex_);
      if (host_.findDevice(serial)) return false;
      record.serial = serial;
      record.deviceClass = deviceClass;
      record.driver = driver;
      record.index = static_cast<vr::TrackedDeviceIndex_t>(host_.devices_.size());
      record.container = kContainerBase + record.index;
      host_.devices_.push_back(record);
    }
    // Printing happens after the lock is released, so a printer that calls the host's query
    // methods, which take the same non-recursive mutex, does not deadlock.
    host_.print(format("device %u %s class=%d", record.index, serial, deviceClass));
    return true;
  }

  // Stores the latest pose per serial with its arrival time and a running count, wakes waitForPose
  // callers, calls the pose observer, and prints only when the pose moved beyond posesDiffer's
  // tolerance.
  void TrackedDevicePoseUpdated(vr::TrackedDeviceIndex_t index, const vr::DriverPose_t& pose,
                                std::uint32_t poseSize) override {
    // A size that differs from this build's DriverPose_t means a different struct layout, so the
    // pose is dropped instead of copied.
    if (poseSize != sizeof(vr::DriverPose_t)) return;
    std::string serial;
    bool printIt = false;
    {
      std::lock_guard lock(host_.mutex_);
      // An index never handed out by TrackedDeviceAdded is ignored.
      if (index >= host_.devices_.size()) return;
      serial = host_.devices_[index].serial;
      PoseRecord& record = host_.poses_[serial];
      record.pose = pose;
      record.at = std::chrono::steady_clock::now();
      ++record.count;
      auto printed = host_.printedPoses_.find(serial);
      // The comparison is against the last printed pose, not the last received one, so slow drift
      // still prints once it adds up: with x moving 0.00004 per update, the third update prints,
      // when x is 0.00012 from the printed value.
      if (printed == host_.printedPoses_.end() || posesDiffer(printed->second, pose)) {
        host_.printedPoses_[serial] = pose;
        printIt = true;
      }
    }
    // Notified after the lock is dropped; waiters in waitForPose reacquire it and re-run their
    // predicate against poses_.
    host_.poseChanged_.notify_all();
    // poseObserver_ is not guarded by mutex_, so it is meant to be set before the driver starts
    // sending poses; it sees every pose, including ones that do not print.
    if (host_.poseObserver_) host_.poseObserver_(serial, pose);
    if (printIt) {
      host_.print(
          format("pose %s valid=%d result=%d pos=(%.4f,%.4f,%.4f) rot=(%.4f,%.4f,%.4f,%.4f)",
                 serial.c_str(), pose.poseIsValid ? 1 : 0, pose.result, pose.vecPosition[0],
                 pose.vecPosition[1], pose.vecPosition[2], pose.qRotation.w, pose.qRotation.x,
                 pose.qRotation.y, pose.qRotation.z));
    }
  }

  // Hands queued events to the driver first-in first-out, one per call; false when the buffer is
  // null, the size does not match this build's VREvent_t, or nothing is queued.
  bool PollNextEvent(vr::VREvent_t* event, std::uint32_t eventSize) override {
    if (!event || eventSize != sizeof(vr::VREvent_t)) return false;
    std::lock_guard lock(host_.mutex_);
    if (host_.events_.empty()) return false;
    *event = host_.events_.front();
    host_.events_.pop_front();
    return true;
  }

  // The host never signals shutdown through this flag.
  bool IsExiting() override { return false; }

 private:
  SteamVrHost& host_;
};

// Records property writes per device serial; reads are not supported, and every batch read fails
// with InvalidOperation.
class SteamVrHost::Properties : public vr::IVRProperties {
 public:
  explicit Properties(SteamVrHost& host) : host_(host) {}

  vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyRead_t*,
                                              std::uint32_t) override {
    return vr::TrackedProp_InvalidOperation;
  }

  // Decodes each write in the batch and stores the valid ones in order under the device's serial.
  // Each entry's eError is set separately, and a bad entry does not stop later ones: in a batch of
  // a good string, a wrongly sized bool and a good float, both good values are stored and the call
  // returns WrongDataType.
  vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t container,
                                               vr::PropertyWrite_t* batch,
                                               std::uint32_t count) override {
    std::vector<std::string> lines;
    vr::ETrackedPropertyError result = vr::TrackedProp_Success;
    {
      std::lock_guard lock(host_.mutex_);
      const DeviceRecord* device = host_.deviceForContainer(container);
      // An unknown container, including 0, fails the whole batch before any entry is touched,
      // leaving every eError as the driver set it.
      if (!device) return vr::TrackedProp_InvalidDevice;
      for (std::uint32_t i = 0; i < count; ++i) {
        vr::PropertyWrite_t& w = batch[i];
        std::optional<PropertyValue> value = decode(w);
        w.eError = value ? vr::TrackedProp_Success : vr::TrackedProp_WrongDataType;
        if (!value) {
          result = w.eError;
          continue;
        }
        host_.propertyWrites_[device->serial].emplace_back(w.prop, *value);
        lines.push_back(format("property %s %d %s", device->serial.c_str(), w.prop,
                               formatPropertyValue(*value).c_str()));
      }
    }
    for (const auto& line : lines) host_.print(line);
    return result;
  }

  // Every error code gets the same name.
  const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override { return "error"; }

  // Maps a device index to the handle its property and input calls must pass; unknown indices get
  // 0, which deviceForContainer rejects.
  vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
      vr::TrackedDeviceIndex_t index) override {
    std::lock_guard lock(host_.mutex_);
    return index < host_.devices_.size() ? host_.devices_[index].container : 0;
  }

 private:
  // Turns one write into a typed value, accepting only Set writes whose buffer size matches the
  // tag's type exactly; another write type, a null buffer, an unknown tag or a wrong size yields
  // nullopt, which the batch reports as WrongDataType.
  static std::optional<PropertyValue> decode(const vr::PropertyWrite_t& w) {
    if (w.writeType != vr::PropertyWrite_Set || !w.pvBuffer) return std::nullopt;
    auto fits = [&w](std::size_t size) { return w.unBufferSize == size; };
    switch (w.unTag) {
      case vr::k_unStringPropertyTag: {
        const auto* text = static_cast<const char*>(w.pvBuffer);
        // A string must end with its terminator inside the stated size, so "abc" needs
        // unBufferSize 4; any text after an earlier terminator is dropped by the std::string
        // constructor.
        if (w.unBufferSize == 0 || text[w.unBufferSize - 1] != '\0') return std::nullopt;
        return PropertyValue(std::string(text));
      }
      case vr::k_unBoolPropertyTag:
        if (!fits(sizeof(bool))) return std::nullopt;
        return PropertyValue(*static_cast<const bool*>(w.pvBuffer));
      case vr::k_unInt32PropertyTag: {
        if (!fits(sizeof(std::int32_t))) return std::nullopt;
        std::int32_t v;
        // memcpy avoids reading through a pointer that may not be aligned for the type.
        std::memcpy(&v, w.pvBuffer, sizeof v);
        return PropertyValue(v);
      }
      case vr::k_unUint64PropertyTag: {
        if (!fits(sizeof(std::uint64_t))) return std::nullopt;
        std::uint64_t v;
        std::memcpy(&v, w.pvBuffer, sizeof v);
        return PropertyValue(v);
      }
      case vr::k_unFloatPropertyTag: {
        if (!fits(sizeof(float))) return std::nullopt;
        float v;
        std::memcpy(&v, w.pvBuffer, sizeof v);
        return PropertyValue(v);
      }
      default:
        return std::nullopt;
    }
  }

  SteamVrHost& host_;
};

// Answers every setting as unset with no default, returning false or 0.
class SteamVrHost::Settings : public vr::IVRSettings {
 public:
  const char* GetSettingsErrorNameFromEnum(vr::EVRSettingsError) override { return "error"; }
  bool GetBool(const char*, const char*, vr::EVRSettingsError* error) override {
    if (error) *error = vr::VRSettingsError_UnsetSettingHasNoDefault;
    return false;
  }
  std::int32_t GetInt32(const char*, const char*, vr::EVRSettingsError* error) override {
    if (error) *error = vr::VRSettingsError_UnsetSettingHasNoDefault;
    return 0;
  }
  float GetFloat(const char*, const char*, vr::EVRSettingsError* error) override {
    if (error) *error = vr::VRSettingsError_UnsetSettingHasNoDefault;
    return 0;
  }
};

class SteamVrHost::DriverLog : public vr::IVRDriverLog {
 public:
  explicit DriverLog(SteamVrHost& host) : host_(host) {}
  // Keeps each driver log line in order for driverLog() and echoes it with a "driverlog " prefix;
  // a null text is ignored.
  void Log(const char* text) override {
    if (!text) return;
    {
      std::lock_guard lock(host_.mutex_);
      host_.driverLog_.emplace_back(text);
    }
    host_.print(std::string("driverlog ") + text);
  }

 private:
  SteamVrHost& host_;
};

// Presents exactly one driver, index 0, named "kestrova" with handle 1.
class SteamVrHost::DriverManager : public vr::IVRDriverManager {
 public:
  std::uint32_t GetDriverCount() const override { return 1; }
  // Returns the name's size including its terminator, 9, whether or not it was copied; the name is
  // copied only when the buffer holds all 9 bytes, so a caller can ask with a null buffer first to
  // learn the size.
  std::uint32_t GetDriverName(std::uint32_t driver, char* value,
                              std::uint32_t bufferSize) override {
    const char name[] = "kestrova";
    if (driver != 0) return 0;
    if (value && bufferSize >= sizeof name) std::memcpy(value, name, sizeof name);
    return sizeof name;
  }
  // Unknown or null names get handle 0.
  vr::DriverHandle_t GetDriverHandle(const char* name) override {
    return name && std::strcmp(name, "kestrova") == 0 ? 1 : 0;
  }
  bool IsEnabled(std::uint32_t driver) const override { return driver == 0; }
};

// Has no resources: every load or path query reports 0 bytes.
class SteamVrHost::Resources : public vr::IVRResources {
 public:
  std::uint32_t LoadSharedResource(const char*, char*, std::uint32_t) override { return 0; }
  std::uint32_t GetResourceFullPath(const char*, const char*, char*, std::uint32_t) override {
    return 0;
  }
};

// Records the input components a driver creates and the values it sets on them, checking each
// update against the component's kind.
class SteamVrHost::DriverInput : public vr::IVRDriverInput {
 public:
  explicit DriverInput(SteamVrHost& host) : host_(host) {}

  vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t container,
                                           const char* name,
                                           vr::VRInputComponentHandle_t* handle) override {
    return create(container, name, handle, ComponentKind::boolean);
  }
  vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t component, bool value,
                                           double) override {
    return update(component, value ? 1.0 : 0.0, true);
  }
  vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t container, const char* name,
                                          vr::VRInputComponentHandle_t* handle, vr::EVRScalarType,
                                          vr::EVRScalarUnits units) override {
    // Only NormalizedTwoSided scalars are two-sided; every other unit is treated as one-sided, and
    // the scalar type argument is ignored.
    return create(container, name, handle,
                  units == vr::VRScalarUnits_NormalizedTwoSided ? ComponentKind::scalarTwoSided
                                                                : ComponentKind::scalarOneSided);
  }
  vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t component, float value,
                                          double) override {
    return update(component, value, false);
  }
  vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t container, const char* name,
                                          vr::VRInputComponentHandle_t* handle) override {
    return create(container, name, handle, ComponentKind::haptic);
  }

 private:
  // Validates the request, then appends a ComponentRecord and returns its handle. Handles are the
  // component's 1-based position in components_ across all devices, so the first component gets 1,
  // the fifth gets 5, and 0 never names one. Names in HostOptions::failingComponents fail with
  // NameNotFound before any device lookup.
  vr::EVRInputError create(vr::PropertyContainerHandle_t container, const char* name,
                           vr::VRInputComponentHandle_t* handle, ComponentKind kind) {
    if (!name || !handle) return vr::VRInputError_InvalidParam;
    if (host_.options_.failingComponents.contains(name)) return vr::VRInputError_NameNotFound;
    std::string line;
    {
      std::lock_guard lock(host_.mutex_);
      const DeviceRecord* device = host_.deviceForContainer(container);
      if (!device) return vr::VRInputError_InvalidHandle;
      ComponentRecord record;
      record.handle = host_.components_.size() + 1;
      record.serial = device->serial;
      record.path = name;
      record.kind = kind;
      host_.components_.push_back(record);
      *handle = record.handle;
      // Indexed by ComponentKind, so this order must match the enum's order.
      static const char* kinds[] = {"boolean", "scalar-one-sided", "scalar-two-sided", "haptic"};
      line = format("component %s %s %s handle=%llu", device->serial.c_str(), name,
                    kinds[static_cast<int>(kind)], static_cast<unsigned long long>(*handle));
    }
    host_.print(line);
    return vr::VRInputError_None;
  }

  // Stores a new value on a component; boolean says whether the caller is the boolean API, which
  // must match the component's kind, and haptic components accept updates from neither.
  vr::EVRInputError update(vr::VRInputComponentHandle_t component, double value, bool boolean) {
    std::string line;
    {
      std::lock_guard lock(host_.mutex_);
      if (component == 0 || component > host_.components_.size()) {
        return vr::VRInputError_InvalidHandle;
      }
      ComponentRecord& record = host_.components_[component - 1];
      const bool isBoolean = record.kind == ComponentKind::boolean;
      if (record.kind == ComponentKind::haptic || isBoolean != boolean) {
        return vr::VRInputError_WrongType;
      }
      // Prints the first update and later ones that change the value, so repeated updates
      // reporting 1.0 print once; the update count still grows on every call.
      if (record.updates == 0 || record.value != value) {
        line = format("input %s %s %.3f", record.serial.c_str(), record.path.c_str(), value);
      }
      record.value = value;
      ++record.updates;
    }
    if (!line.empty()) host_.print(line);
    return vr::VRInputError_None;
  }

  SteamVrHost& host_;
};

// Hands the driver the host's interface objects by exact version string; versions listed in
// HostOptions::missingInterfaces, unknown versions and a null version all give null and
// InterfaceNotFound.
class SteamVrHost::Context : public vr::IVRDriverContext {
 public:
  explicit Context(SteamVrHost& host) : host_(host) {}
  void* GetGenericInterface(const char* version, vr::EVRInitError* error) override {
    void* found = nullptr;
    if (version && !host_.options_.missingInterfaces.contains(version)) {
      const std::string v = version;
      if (v == vr::IVRServerDriverHost_Version) {
        // Casting to the interface type before converting to void* makes the pointer address that
        // interface's base subobject, which is what a caller casting the void* back to the
        // interface needs.
        found = static_cast<vr::IVRServerDriverHost*>(host_.serverHost_.get());
      } else if (v == vr::IVRProperties_Version) {
        found = static_cast<vr::IVRProperties*>(host_.properties_.get());
      } else if (v == vr::IVRSettings_Version) {
        found = static_cast<vr::IVRSettings*>(host_.settings_.get());
      } else if (v == vr::IVRDriverLog_Version) {
        found = static_cast<vr::IVRDriverLog*>(host_.log_.get());
      } else if (v == vr::IVRDriverManager_Version) {
        found = static_cast<vr::IVRDriverManager*>(host_.driverManager_.get());
      } else if (v == vr::IVRResources_Version) {
        found = static_cast<vr::IVRResources*>(host_.resources_.get());
      } else if (v == vr::IVRDriverInput_Version) {
        found = static_cast<vr::IVRDriverInput*>(host_.input_.get());
      }
    }
    if (error) *error = found ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
    return found;
  }
  // Matches the handle DriverManager gives "kestrova".
  vr::DriverHandle_t GetDriverHandle() override { return 1; }

 private:
  SteamVrHost& host_;
};

// ---------------------------------------------------------------------------------------------

SteamVrHost::SteamVrHost(HostOptions options)
    : options_(std::move(options)),
      context_(std::make_unique<Context>(*this)),
      serverHost_(std::make_unique<ServerDriverHost>(*this)),
      properties_(std::make_unique<Properties>(*this)),
      settings_(std::make_unique<Settings>()),
      log_(std::make_unique<DriverLog>(*this)),
      driverManager_(std::make_unique<DriverManager>()),
      resources_(std::make_unique<Resources>()),
      input_(std::make_unique<DriverInput>(*this)) {}

// Runs stop so the provider gets its Cleanup even when the owner never called it; stop does
// nothing if it already ran or start failed.
SteamVrHost::~SteamVrHost() {
  stop();
}

vr::IVRDriverContext* SteamVrHost::context() {
  return context_.get();
}

void SteamVrHost::setPrinter(std::function<void(const std::string&)> printer) {
  printer_ = std::move(printer);
}

void SteamVrHost::setPoseObserver(
    std::function<void(const std::string&, const vr::DriverPose_t&)> observer) {
  poseObserver_ = std::move(observer);
}

void SteamVrHost::print(const std::string& line) {
  if (printer_) printer_(line);
}

// Calls Init with this host's context and prints its result. On failure the provider is not kept,
// so runFrame and stop leave it alone; on success every device added so far is activated in index
// order.
vr::EVRInitError SteamVrHost::start(vr::IServerTrackedDeviceProvider* provider) {
  const vr::EVRInitError rc = provider->Init(context_.get());
  print(format("init rc=%d", rc));
  if (rc != vr::VRInitError_None) return rc;
  provider_ = provider;
  // SteamVR activates each added device once the provider's Init has returned.
  for (std::size_t i = 0;; ++i) {
    vr::ITrackedDeviceServerDriver* driver;
    vr::TrackedDeviceIndex_t index;
    {
      std::lock_guard lock(mutex_);
      if (i >= devices_.size()) break;
      driver = devices_[i].driver;
      index = devices_[i].index;
    }
    driver->Activate(index);
    std::lock_guard lock(mutex_);
    devices_[i].activated = true;
  }
  return rc;
}

// Does nothing before a successful start or after stop.
void SteamVrHost::runFrame() {
  if (provider_) provider_->RunFrame();
}

// Clearing provider_ makes a second stop, including the destructor's, a no-op.
void SteamVrHost::stop() {
  if (provider_) {
    provider_->Cleanup();
    provider_ = nullptr;
  }
}

// Linear search by serial; callers must hold mutex_.
DeviceRecord* SteamVrHost::findDevice(const std::string& serial) {
  for (auto& d : devices_) {
    if (d.serial == serial) return &d;
  }
  return nullptr;
}

const DeviceRecord* SteamVrHost::findDevice(const std::string& serial) const {
  for (const auto& d : devices_) {
    if (d.serial == serial) return &d;
  }
  return nullptr;
}

// Turns a container handle back into its device. Checking c < base first keeps the unsigned
// subtraction from wrapping: with three devices, 0x1002 finds index 2 while 0x0FFF and 0x1003 find
// nothing. Callers must hold mutex_.
const DeviceRecord* SteamVrHost::deviceForContainer(vr::PropertyContainerHandle_t c) const {
  if (c < kContainerBase || c - kContainerBase >= devices_.size()) return nullptr;
  return &devices_[c - kContainerBase];
}

// Returns a copy so callers can use it after the lock is released.
std::vector<DeviceRecord> SteamVrHost::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::optional<DeviceRecord> SteamVrHost::device(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  const DeviceRecord* d = findDevice(serial);
  return d ? std::optional(*d) : std::nullopt;
}

// Gives the most recent value written for the property, since later matches replace earlier ones
// in the scan; nullopt when the device wrote nothing for it.
std::optional<PropertyValue> SteamVrHost::property(const std::string& serial,
                                                   vr::ETrackedDeviceProperty prop) const {
  std::lock_guard lock(mutex_);
  auto found = propertyWrites_.find(serial);
  if (found == propertyWrites_.end()) return std::nullopt;
  std::optional<PropertyValue> latest;
  for (const auto& [p, v] : found->second) {
    if (p == prop) latest = v;
  }
  return latest;
}

std::vector<std::pair<vr::ETrackedDeviceProperty, PropertyValue>> SteamVrHost::propertyWrites(
    const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto found = propertyWrites_.find(serial);
  return found == propertyWrites_.end() ? decltype(found->second){} : found->second;
}

std::vector<ComponentRecord> SteamVrHost::components(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  std::vector<ComponentRecord> result;
  for (const auto& c : components_) {
    if (c.serial == serial) result.push_back(c);
  }
  return result;
}

std::optional<ComponentRecord> SteamVrHost::component(const std::string& serial,
                                                      const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : components_) {
    if (c.serial == serial && c.path == path) return c;
  }
  return std::nullopt;
}

std::optional<PoseRecord> SteamVrHost::lastPose(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto found = poses_.find(serial);
  return found == poses_.end() ? std::nullopt : std::optional(found->second);
}

// Returns true as soon as the device's latest pose satisfies accept; the predicate is also checked
// before waiting, so a pose already present can satisfy it at once. Returns false when the timeout
// passes first. accept runs with mutex_ held, so it must not call the host's locking methods.
bool SteamVrHost::waitForPose(const std::string& serial,
                              const std::function<bool(const PoseRecord&)>& accept,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return poseChanged_.wait_for(lock, timeout, [&] {
    auto found = poses_.find(serial);
    return found != poses_.end() && accept(found->second);
  });
}

std::vector<std::string> SteamVrHost::driverLog() const {
  std::lock_guard lock(mutex_);
  return driverLog_;
}

// Queued events wait until the driver calls PollNextEvent.
void SteamVrHost::queueEvent(const vr::VREvent_t& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

// Builds a haptic vibration event addressed by the device's index, container and "/output/haptic"
// component handle, and queues it for the driver's next PollNextEvent.
bool SteamVrHost::queueHaptic(const std::string& serial, float durationSeconds, float frequencyHz,
                              float amplitude) {
  const std::optional<ComponentRecord> haptic = component(serial, "/output/haptic");
  const std::optional<DeviceRecord> d = device(serial);
  if (!haptic || !d) return false;
  vr::VREvent_t event{};
  event.eventType = vr::VREvent_Input_HapticVibration;
  event.trackedDeviceIndex = d->index;
  event.data.hapticVibration.containerHandle = d->container;
  event.data.hapticVibration.componentHandle = haptic->handle;
  event.data.hapticVibration.fDurationSeconds = durationSeconds;
  event.data.hapticVibration.fFrequency = frequencyHz;
  event.data.hapticVibration.fAmplitude = amplitude;
  queueEvent(event);
  return true;
}

// ---------------------------------------------------------------------------------------------

DriverLibrary::DriverLibrary(const std::filesystem::path& path) {
  // RTLD_NOW resolves every symbol at load so unresolved ones fail here, and RTLD_LOCAL keeps the
  // driver's symbols from satisfying other libraries.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = ::dlerror();
    error_ = e ? e : "dlopen failed";
    return;
  }
  // A library that loads but lacks the factory export keeps its handle and reports not loaded,
  // with the reason in error().
  factory_ = reinterpret_cast<vr::HmdDriverFactoryFn>(::dlsym(handle_, vr::HmdDriverFactoryName));
  if (!factory_) error_ = "no HmdDriverFactory export";
}

DriverLibrary::~DriverLibrary() {
  if (handle_) ::dlclose(handle_);
}

// Returns null without calling anything when there is no factory, leaving returnCode untouched.
void* DriverLibrary::create(const char* interfaceName, int* returnCode) const {
  return factory_ ? factory_(interfaceName, returnCode) : nullptr;
}

}  // namespace kestrova::host
