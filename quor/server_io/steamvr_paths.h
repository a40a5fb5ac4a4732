// SteamVR's per-user path registration file, openvrpaths.vrpath: where SteamVR is installed
// ("runtime") and which extra driver folders it loads ("external_drivers"). Reading it, and
// adding or removing driver folders. No lock of its own: callers run updates one at a time.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor/server_io/context_error.h"

namespace quor::server_io {

// <home>/Library/Application Support/openvr/openvrpaths.vrpath; an error when there is no home
// folder ("Unexpected None") or the file is missing ("<path> does not exist").
ServiceResult<std::filesystem::path> vrpath_file_path();

// The file's JSON, decoded by its byte-order mark (UTF-8, UTF-16LE or UTF-16BE; none: UTF-8).
ServiceResult<nlohmann::json> read_vrpath_json();

// Rewrites the existing file as two-space indented JSON with sorted keys.
ServiceResult<void> write_vrpath_json(const nlohmann::json& value);

// The first text of "runtime".
ServiceResult<std::filesystem::path> steamvr_root_dir();

// The texts of "external_drivers" in file order ("external_drivers" must be present; anything
// but an array lists nothing).
ServiceResult<std::vector<std::filesystem::path>> external_drivers_list();

// Adds the folders to the driver list (`register_drivers`) or removes them. The list comes out
// without duplicates, in an order of its own.
ServiceResult<void> update_external_drivers(const std::vector<std::filesystem::path>& paths,
                                            bool register_drivers);

}  // namespace quor::server_io
