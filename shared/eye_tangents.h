// The eye-tangents file vr_kestrova_tangents.txt: one line "l r t b l r t b" (left eye, then
// right) that the encoder and the driver write and the driver reads at SteamVR start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/shared_frame_memory.h"

namespace kestrova {

inline constexpr const char* kEyeTangentsFileName = "vr_kestrova_tangents.txt";
inline constexpr const char* kEyeTangentsWindowsPath = "C:\\vr_kestrova_tangents.txt";

// Eight numbers with six decimals, single spaces, ending in a newline.
std::string formatEyeTangents(const EyeTangentPair& tangents);

// Exactly eight numbers and both eyes valid (finite, l < 0 < r, t < 0 < b), or nothing.
std::optional<EyeTangentPair> parseEyeTangents(std::string_view text);

// Replaces the file whole (temporary file and rename, mode 0600), so a reader never sees a
// half-written line even when two writers act at once.
bool writeEyeTangentsFile(const std::filesystem::path& path, const EyeTangentPair& tangents);
std::optional<EyeTangentPair> readEyeTangentsFile(const std::filesystem::path& path);

}  // namespace kestrova
