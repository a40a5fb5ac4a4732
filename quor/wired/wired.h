// The wired (USB) link to an Android headset through adb: finding a usable adb (downloading
// Google's platform tools when there is none), the adb commands the core runs with their output
// parsed, and the wired-client check the connection listener runs once per pass. Every call
// blocks until adb (or the download) ends; only the listener's thread calls them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quor/common/layout.h"
#include "quor/server_io/context_error.h"
#include "quor/session/settings_connection.h"

namespace quor::wired {

using server_io::ContextError;
template <class T>
using Result = server_io::ServiceResult<T>;

// An adb path is "adb" (the program on the search path) or the local copy's full path.
using AdbPath = std::string;

struct AdbDevice {
  std::optional<std::string> serial;
  friend bool operator==(const AdbDevice&, const AdbDevice&) = default;
};

struct ForwardedPort {
  std::string serial;
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
  friend bool operator==(const ForwardedPort&, const ForwardedPort&) = default;
};

// ---- locating and installing adb ------------------------------------------------------------

// "adb" when it starts from the search path, else the local copy when it exists, else nothing.
std::optional<AdbPath> adb_exe_path(const common::Layout& layout);

// The platform-tools archive's address; KESTROVA_PLATFORM_TOOLS_URL replaces the default.
std::string platform_tools_url();

struct DownloadOptions {
  std::string url = platform_tools_url();
  // Covers the whole request, from connecting to the end of the body.
  std::chrono::milliseconds timeout{5000};
  // The fraction received after each chunk, when the size was announced; empty: `Adb` events.
  std::function<void(float)> progress;
};

// A usable adb, downloading and unpacking the platform tools into the executables folder when
// none is found.
Result<AdbPath> download_and_install_adb(const common::Layout& layout,
                                         const DownloadOptions& options = {});

// Unpacks the entries below the zip archive's top folder `top` into `folder`/`top`, keeping
// their inner paths and permissions (set-id bits dropped); entries elsewhere in the archive are
// skipped, since `folder` holds other files of its own. An entry that would land outside
// `folder` (an absolute path, "..") or a link below the top folder that points out of it
// refuses the whole archive before anything is written; a link that leads out only through another
// link of the archive is refused and removed once written. An archive that unpacks to more than 256
// MiB stops there with an error.
Result<void> unpack_zip(std::string_view archive, const std::filesystem::path& folder,
                        std::string_view top = "platform-tools");

// Kills the adb server; a failure is logged (target "quor_adb").
void stop_adb_server(const AdbPath& adb);

// ---- adb commands ---------------------------------------------------------------------------
// Only a failure to start adb is an error of a command; its exit status and error output are
// not examined, and its standard output is parsed as it is.

Result<void> kill_server(const AdbPath& adb);
Result<std::vector<AdbDevice>> list_devices(const AdbPath& adb);
Result<void> forward_port(const AdbPath& adb, const std::string& serial, std::uint16_t port);
Result<std::vector<ForwardedPort>> list_forwarded_ports(const AdbPath& adb,
                                                        const std::string& serial);
Result<std::set<std::string>> list_installed_packages(const AdbPath& adb,
                                                      const std::string& serial);
Result<bool> is_package_installed(const AdbPath& adb, const std::string& serial,
                                  const std::string& package);
Result<std::optional<std::uint64_t>> get_process_id(const AdbPath& adb, const std::string& serial,
                                                    const std::string& name);
Result<void> start_application(const AdbPath& adb, const std::string& serial,
                               const std::string& package);
Result<bool> is_activity_resumed(const AdbPath& adb, const std::string& serial,
                                 const std::string& package);

// The parsers of the commands' standard output.
std::vector<AdbDevice> parse_devices(std::string_view output);
std::vector<ForwardedPort> parse_forwarded_ports(std::string_view output);
std::set<std::string> parse_installed_packages(std::string_view output);
Result<std::optional<std::uint64_t>> parse_process_id(std::string_view output);
Result<bool> parse_activity_resumed(std::string_view output);

// ---- the wired client -----------------------------------------------------------------------

// Ready, or not ready with the reason ("No wired devices found", "Starting QUOR client", ...).
struct WiredConnectionStatus {
  std::optional<std::string> not_ready;
  bool ready() const { return !not_ready; }
};

// The client packages to look for, in order, for a flavour and a stable or development core.
std::vector<std::string> client_package_candidates(const session::ClientFlavor& flavor,
                                                   bool stable_version);

// Android's package-name grammar: "."-separated segments of letters, digits and "_", each
// beginning with a letter.
bool is_android_package_name(std::string_view name);

// The first candidate installed on the headset; a failed check, or a name outside Android's
// grammar, counts as not installed.
std::optional<std::string> installed_client_package(const AdbPath& adb, const std::string& serial,
                                                    const session::ClientFlavor& flavor);

// Finds the headset, forwards both ports, finds the client app and makes sure it runs in the
// foreground (starting it when `start_app`).
Result<WiredConnectionStatus> check_wired_client(const AdbPath& adb, std::uint16_t control_port,
                                                 std::uint16_t stream_port,
                                                 const session::ClientFlavor& flavor,
                                                 bool start_app);

}  // namespace quor::wired
