#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "quor/common/version.h"

namespace {

struct Closer {
  void operator()(void* handle) const { dlclose(handle); }
};

// The bridge library as a host loads it: every function of the C interface can be found by
// name, and calls through it reach the core linked inside.
TEST(BridgeLibrary, ExportsTheCoreInterface) {
  std::unique_ptr<void, Closer> library(dlopen(KESTROVA_QUOR_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL));
  ASSERT_TRUE(library) << dlerror();
  for (const char* name : {"quor_initialize_environment",
                           "quor_initialize_logging",
                           "quor_initialize",
                           "quor_start_connection",
                           "quor_send_video_nal",
                           "quor_set_video_config_nals",
                           "quor_send_haptics",
                           "quor_poll_event",
                           "quor_get_buttons",
                           "quor_get_device_motion",
                           "quor_get_hand_skeleton",
                           "quor_get_dynamic_encoder_params",
                           "quor_report_composed",
                           "quor_report_present",
                           "quor_duration_until_next_vsync",
                           "quor_get_settings_json",
                           "quor_path_to_id",
                           "quor_get_time_ns",
                           "quor_info",
                           "quor_warn",
                           "quor_error",
                           "quor_log_periodically",
                           "quor_shutdown",
                           "quor_restart",
                           "quor_dbg_server_impl",
                           "quor_dbg_encoder"}) {
    EXPECT_NE(dlsym(library.get(), name), nullptr) << name;
  }
  EXPECT_EQ(dlsym(library.get(), "quor_testing_set_clock"), nullptr) << "a test hook is exported";

  using PathToId = std::uint64_t (*)(const char*);
  auto path_to_id = reinterpret_cast<PathToId>(dlsym(library.get(), "quor_path_to_id"));
  ASSERT_NE(path_to_id, nullptr);
  EXPECT_EQ(path_to_id("/user/head"), quor::common::hash_path_id("/user/head"));
}

// Whether a file of that path is mapped into this process.
bool mapped(const std::filesystem::path& file) {
  const std::string wanted = std::filesystem::canonical(file).string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= wanted.size() &&
        line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
      return true;
    }
  }
  return false;
}

// A host that closes the library while the core's threads may still run in it must not unmap
// their code or the process-wide objects they use: once loaded, the library stays.
TEST(BridgeLibrary, StaysMappedAfterAHostClosesIt) {
  void* library = dlopen(KESTROVA_QUOR_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  ASSERT_TRUE(mapped(KESTROVA_QUOR_BRIDGE_PATH));
  ASSERT_EQ(dlclose(library), 0) << dlerror();
  EXPECT_TRUE(mapped(KESTROVA_QUOR_BRIDGE_PATH));
  EXPECT_NE(dlopen(KESTROVA_QUOR_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD), nullptr)
      << "the library is no longer loaded";
}

}  // namespace
