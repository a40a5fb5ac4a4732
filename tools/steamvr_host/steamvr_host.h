// A stand-in for SteamVR's server as a driver sees it: it loads a driver library, asks its
// factory for the provider, calls Init, activates the devices the driver adds and calls RunFrame,
// and records every device, property, input component, pose and log line it is handed. Tests
// and the demo use it in SteamVR's place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/openvr/openvr_driver.h"

namespace kestrova::host {

using PropertyValue = std::variant<std::string, bool, std::int32_t, std::uint64_t, float>;
std::string formatPropertyValue(const PropertyValue& value);

struct HostOptions {
  // Interface versions that GetGenericInterface refuses, to try a driver against an old host.
  std::set<std::string> missingInterfaces;
  // Input component paths whose creation fails.
  std::set<std::string> failingComponents;
};

struct DeviceRecord {
  std::string serial;
  vr::ETrackedDeviceClass deviceClass = vr::TrackedDeviceClass_Invalid;
  vr::ITrackedDeviceServerDriver* driver = nullptr;
  vr::TrackedDeviceIndex_t index = vr::k_unTrackedDeviceIndexInvalid;
  vr::PropertyContainerHandle_t container = 0;
  bool activated = false;
};

enum class ComponentKind { boolean, scalarOneSided, scalarTwoSided, haptic };

struct ComponentRecord {
  vr::VRInputComponentHandle_t handle = 0;
  std::string serial;
  std::string path;
  ComponentKind kind = ComponentKind::boolean;
  double value = 0;
  std::uint64_t updates = 0;
};

struct PoseRecord {
  vr::DriverPose_t pose{};
  std::chrono::steady_clock::time_point at{};
  std::uint64_t count = 0;
};

class SteamVrHost {
 public:
  explicit SteamVrHost(HostOptions options = {});
  ~SteamVrHost();
  SteamVrHost(const SteamVrHost&) = delete;
  SteamVrHost& operator=(const SteamVrHost&) = delete;

  vr::IVRDriverContext* context();

  // Init on the provider, then Activate on every device it added.
  vr::EVRInitError start(vr::IServerTrackedDeviceProvider* provider);
  void runFrame();
  // Cleanup on the provider (once).
  void stop();

  // Called for every line the host would print (devices, properties, components, poses and
  // input that changed, driver log lines). Set before start.
  void setPrinter(std::function<void(const std::string&)> printer);

  std::vector<DeviceRecord> devices() const;
  std::optional<DeviceRecord> device(const std::string& serial) const;
  std::optional<PropertyValue> property(const std::string& serial,
                                        vr::ETrackedDeviceProperty prop) const;
  // Every property write for the device, in order.
  std::vector<std::pair<vr::ETrackedDeviceProperty, PropertyValue>> propertyWrites(
      const std::string& serial) const;
  std::vector<ComponentRecord> components(const std::string& serial) const;
  std::optional<ComponentRecord> component(const std::string& serial,
                                           const std::string& path) const;
  std::optional<PoseRecord> lastPose(const std::string& serial) const;
  // Waits until a pose of the device satisfies `accept` (checked on each new pose).
  bool waitForPose(const std::string& serial, const std::function<bool(const PoseRecord&)>& accept,
                   std::chrono::milliseconds timeout);
  // Runs for every pose update, on the driver's thread, outside the host's lock.
  void setPoseObserver(
      std::function<void(const std::string& serial, const vr::DriverPose_t&)> observer);
  std::vector<std::string> driverLog() const;

  void queueEvent(const vr::VREvent_t& event);
  // A vibration event for the device's "/output/haptic" component; false when it has none.
  bool queueHaptic(const std::string& serial, float durationSeconds, float frequencyHz,
                   float amplitude);

  // Host-side interface objects (public so that a test can hand them to a driver directly).
  class Context;
  class ServerDriverHost;
  class Properties;
  class Settings;
  class DriverLog;
  class DriverManager;
  class Resources;
  class DriverInput;

 private:
  friend class Context;
  friend class ServerDriverHost;
  friend class Properties;
  friend class DriverLog;
  friend class DriverInput;

  void print(const std::string& line);
  DeviceRecord* findDevice(const std::string& serial);
  const DeviceRecord* findDevice(const std::string& serial) const;
  const DeviceRecord* deviceForContainer(vr::PropertyContainerHandle_t container) const;

  HostOptions options_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<ServerDriverHost> serverHost_;
  std::unique_ptr<Properties> properties_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<DriverLog> log_;
  std::unique_ptr<DriverManager> driverManager_;
  std::unique_ptr<Resources> resources_;
  std::unique_ptr<DriverInput> input_;

  vr::IServerTrackedDeviceProvider* provider_ = nullptr;
  std::function<void(const std::string&)> printer_;
  std::function<void(const std::string&, const vr::DriverPose_t&)> poseObserver_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable poseChanged_;
  std::vector<DeviceRecord> devices_;
  std::map<std::string, std::vector<std::pair<vr::ETrackedDeviceProperty, PropertyValue>>>
      propertyWrites_;
  std::vector<ComponentRecord> components_;
  std::map<std::string, PoseRecord> poses_;
  std::map<std::string, vr::DriverPose_t> printedPoses_;
  std::vector<std::string> driverLog_;
  std::deque<vr::VREvent_t> events_;
};

// A driver library loaded like SteamVR loads one: dlopen, then its factory by name.
class DriverLibrary {
 public:
  explicit DriverLibrary(const std::filesystem::path& path);
  ~DriverLibrary();
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;

  bool loaded() const { return factory_ != nullptr; }
  const std::string& error() const { return error_; }
  void* create(const char* interfaceName, int* returnCode) const;

 private:
  void* handle_ = nullptr;
  vr::HmdDriverFactoryFn factory_ = nullptr;
  std::string error_;
};

}  // namespace kestrova::host
