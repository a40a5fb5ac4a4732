// Where the core keeps its files. Built once at start-up and then only read; no operation here
// touches the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quor::common {

struct Layout {
  std::filesystem::path executables_dir;
  std::filesystem::path libraries_dir;
  std::filesystem::path static_resources_dir;
  std::filesystem::path config_dir;
  std::filesystem::path log_dir;
  std::filesystem::path openvr_driver_root_dir;
  std::filesystem::path vrcompositor_wrapper_dir;
  std::filesystem::path firewall_script_dir;
  std::filesystem::path firewalld_config_dir;
  std::filesystem::path ufw_config_dir;
  std::filesystem::path vulkan_layer_manifest_dir;
  std::optional<std::filesystem::path> launcher_root;
};

// The program name with this platform's executable suffix, which is empty here.
inline std::string exe_file_name(const std::string& name) {
  return name;
}

// An empty directory yields the bare name, a path relative to the working folder.
inline std::filesystem::path session_log_path(const Layout& l) {
  return l.log_dir / "session_log.txt";
}
inline std::filesystem::path crash_log_path(const Layout& l) {
  return l.log_dir / "crash_log.txt";
}
inline std::filesystem::path session_file_path(const Layout& l) {
  return l.config_dir / "session.json";
}
inline std::filesystem::path on_connect_script_path(const Layout& l) {
  return l.config_dir / "on_connect.sh";
}
inline std::filesystem::path on_disconnect_script_path(const Layout& l) {
  return l.config_dir / "on_disconnect.sh";
}
inline std::filesystem::path local_adb_exe_path(const Layout& l) {
  return l.executables_dir / "platform-tools" / exe_file_name("adb");
}

}  // namespace quor::common
