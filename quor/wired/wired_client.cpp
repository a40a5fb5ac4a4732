/*
 * Decides whether the wired client can be used, and builds the package names to look for.
 * check_wired_client runs in a fixed order: pick the first cable device, make sure each wanted
 * port is forwarded, find the first installed candidate package, then check whether its process
 * runs and its activity is resumed, starting it only when allowed. A failure to run adb comes back
 * as an error; every other shortfall is a not-ready status carrying its reason.
 */
#include <algorithm>

#include "quor/common/version.h"
#include "quor/wired/wired.h"

namespace quor::wired {

namespace {

constexpr std::string_view kStorePackage = "quor.client";
constexpr std::string_view kGithubPackage = "quor.client.stable";
constexpr std::string_view kDevPackage = "quor.client.dev";

WiredConnectionStatus not_ready(std::string reason) {
  return WiredConnectionStatus{std::move(reason)};
}

}  // namespace

std::vector<std::string> client_package_candidates(const session::ClientFlavor& flavor,
                                                   bool stable_version) {
  std::vector<std::string> candidates;
  // Index 2 of the flavour's variant carries a custom package name, which is always tried before
  // the built-in names.
  if (const auto* custom = std::get_if<2>(&flavor.value)) candidates.push_back(*custom);
  // A development core looks only for kDevPackage after any custom name; a stable core tries
  // kGithubPackage first for the flavour at index 1, and kStorePackage first for every other
  // flavour.
  if (!stable_version) {
    candidates.emplace_back(kDevPackage);
  } else if (flavor.value.index() == 1) {
    candidates.emplace_back(kGithubPackage);
    candidates.emplace_back(kStorePackage);
  } else {
    candidates.emplace_back(kStorePackage);
    candidates.emplace_back(kGithubPackage);
  }
  return candidates;
}

bool is_android_package_name(std::string_view name) {
  if (name.empty()) return false;
  bool segment_start = true;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      // A "." that opens a segment means an empty segment, so both ".a" and "a..b" are refused
      // here.
      if (segment_start) return false;
      segment_start = true;
    } else if (segment_start) {
      // Each segment must open with a letter, so "quor.1client" is refused at the "1".
      if (!letter) return false;
      segment_start = false;
    } else if (!letter && !digit && c != '_') {
      return false;
    }
  }
  // A trailing "." leaves segment_start set, so "quor.client." is refused.
  return !segment_start;
}

std::optional<std::string> installed_client_package(const AdbPath& adb, const std::string& serial,
                                                    const session::ClientFlavor& flavor) {
  for (auto& candidate : client_package_candidates(flavor, common::version_is_stable())) {
    // The name goes to the headset's shell as bare words; one Android could not have installed
    // (a custom name from the settings, which the dashboard can change) counts as not installed.
    if (!is_android_package_name(candidate)) continue;
    auto installed = is_package_installed(adb, serial, candidate);
    // An adb error is passed over like a "no" answer, and the next candidate is tried.
    if (installed && *installed) return candidate;
  }
  return std::nullopt;
}

Result<WiredConnectionStatus> check_wired_client(const AdbPath& adb, std::uint16_t control_port,
                                                 std::uint16_t stream_port,
                                                 const session::ClientFlavor& flavor,
                                                 bool start_app) {
  auto devices = list_devices(adb);
  if (!devices) return devices.error();
  // A serial that is an address with a port is adb's own network link, not the cable.
  const auto device = std::find_if(devices->begin(), devices->end(), [](const AdbDevice& d) {
    // Devices without a serial are skipped, and only the first remaining device is used.
    return d.serial && !d.serial->starts_with("127.0.0.1");
  });
  if (device == devices->end()) return not_ready("No wired devices found");
  const std::string serial = *device->serial;

  std::vector<std::uint16_t> wanted{control_port};
  // Equal ports are forwarded only once.
  if (stream_port != control_port) wanted.push_back(stream_port);

  auto forwards = list_forwarded_ports(adb, serial);
  if (!forwards) return forwards.error();
  for (const auto port : wanted) {
    const bool forwarded = std::any_of(forwards->begin(), forwards->end(),
                                       [&](const ForwardedPort& f) { return f.local == port; });
    if (forwarded) continue;
    if (auto done = forward_port(adb, serial, port); !done) return done.error();
  }

  const auto package = installed_client_package(adb, serial, flavor);
  if (!package) return not_ready("No suitable QUOR client is installed");

  auto pid = get_process_id(adb, serial, *package);
  if (!pid) return pid.error();
  // A present process id means the app runs; only then is the foreground checked.
  if (*pid) {
    auto resumed = is_activity_resumed(adb, serial, *package);
    if (!resumed) return resumed.error();
    if (*resumed) return WiredConnectionStatus{};
    return not_ready("QUOR client is paused");
  }
  if (!start_app) return not_ready("QUOR client is not running");
  if (auto started = start_application(adb, serial, *package); !started) return started.error();
  // Even after a successful start the status stays not ready; a later pass finds the running app.
  return not_ready("Starting QUOR client");
}

}  // namespace quor::wired
