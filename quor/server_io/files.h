// Whole-file writes shared by the core's stored files (the session, SteamVR's path file, the
// firewall script), and the reading of outside bytes as text.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quor/server_io/server_io.h"

namespace quor::server_io {

// Writes `bytes` as the whole content of `path`: into a new temporary file beside it (created
// exclusively, never through a symlink), flushed to disk, then renamed over it, so a reader sees
// the old or the new content, never a part. Without `mode` a file that exists keeps its
// permissions (the session file may be private to its user) and a new one gets the platform's
// default; with it the file gets exactly that mode.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             std::optional<mode_t> mode = std::nullopt);

// Removes the temporary files that writes of `path` left behind when their process was killed
// ("<name>.<pid>.<n>.tmp" beside it) once that process no longer runs; those of running
// processes, this one included, may still be renamed into place and are kept. Returns how many
// were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD (one per maximal invalid
// prefix, as the common decoders do).
std::string utf8_lossy(std::string_view bytes);

}  // namespace quor::server_io
