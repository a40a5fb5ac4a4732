// Where a test binary's recordings go.
#pragma once

#include <filesystem>

#include "quor/server_io/server_io.h"
#include "tests/support/test_support.h"

namespace quor::testing {

// A folder of the test binary's own: the layout is stored once per process, so every test
// records into the same folder.
inline const std::filesystem::path& recording_folder() {
  static kestrova::testing::TempDir dir;
  static const bool stored = [] {
    common::Layout layout;
    layout.log_dir = dir.path();
    return server_io::set_filesystem_layout(layout);
  }();
  (void)stored;
  return dir.path();
}

}  // namespace quor::testing
