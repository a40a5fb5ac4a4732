// The capture shim's logic: loading and forwarding to the real OpenVR client library, the hooks
// it writes into the game's IVRCompositor and IVRSystem tables, and the copying of the game's
// eye images into the shared frame memory. The plug-in's exports forward here; the pure pieces
// below are tested without loading the plug-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/openvr/openvr_client.h"
#include "shared/shared_frame_memory.h"

namespace glasstap {

inline constexpr const char* kLogPath = "C:\\vr_openvr_capture_proxy.log";
inline constexpr const char* kRealLibraryName = "openvr_api_valve.so";

// ---------------------------------------------------------------------------------------------
// Log.

// Appends one line; opens and closes the file for every line so no line is lost on a crash.
void ProxyLog(const char* text);
void proxyLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Thinning of recurring lines: occurrences 1..first, then every `every`th (n counts from 1).
bool shouldLog(long n, long first, long every);

// ---------------------------------------------------------------------------------------------
// The real client library.

// Where the real library may be, in order: beside the game's executable, then beside the shim.
// Only absolute folders count; the search path and the working folder never do.
std::vector<std::filesystem::path> realLibraryCandidates(const std::filesystem::path& executable,
                                                         const std::filesystem::path& shim);
// Loads the real library (logging the outcome) and keeps it for the life of the process.
void* LoadRealOpenVR();
// The real library's export `name`, looked up on every call; null without library or name.
void* realExport(const char* name);

// ---------------------------------------------------------------------------------------------
// What the exports do besides forwarding.

// Before VR_InitInternal(2): attach the shared frame memory and give capture back to the driver.
void prepareInit();
// After VR_GetGenericInterface: log and install hooks on the returned object.
void afterGenericInterface(const char* version, void* object, const vr::EVRInitError* error);

// ---------------------------------------------------------------------------------------------
// Pure pieces.

// The number after the last underscore of an interface version, or -1.
int interfaceVersionNumber(const char* version);

struct CompositorSlots {
  std::uint64_t waitGetPoses;
  std::uint64_t submit;
  std::uint64_t postPresentHandoff;
  std::uint64_t firstWritable;
  std::uint64_t lastWritable;
};
CompositorSlots compositorSlotsFor(const char* version);

// Column-major 4 x 4 from a ring entry's position and quaternion (w, x, y, z).
void poseEntryToMatrix(const kestrova::PoseHistoryEntry& entry, float out[16]);

struct RenderPoseMatch {
  std::size_t index;  // into the entries handed in
  bool exact;         // within the match tolerance; otherwise the newest entry was taken
};
// `newestFirst` must not be empty. An invalid render pose takes the newest entry.
RenderPoseMatch matchRenderPose(const vr::TrackedDevicePose_t& render,
                                std::span<const kestrova::PoseHistoryEntry> newestFirst);

struct ControllerIndices {
  int left = -1;
  int right = -1;
};
// Devices from index 1 whose position lies within 1 cm of a tracked hand's translation.
ControllerIndices findControllers(std::span<const vr::TrackedDevicePose_t> poses,
                                  const kestrova::SharedHands& hands, ControllerIndices known);

// Writes the head and both hands from `hands` into `poses` (which already holds the stored pose
// table or cleared entries); `hands` may be null when the shared record could not be read.
void writeHandsIntoPoses(std::span<vr::TrackedDevicePose_t> poses,
                         const kestrova::SharedHands* hands, ControllerIndices controllers);

// Focus events SteamVR sends when another application would take the headset; a game that sees
// them pauses, so they are held back.
bool isFocusLossEvent(std::uint32_t eventType);

// Whether the headset is worn, judged from the head pose a seated game receives: present once
// its pose is valid, off once the pose has not moved for more than a second. `update` answers
// `recenter` once per presence, 2 s after the head appeared.
class SeatedPresence {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { none, headsetOff, recenter };
  Step update(const vr::TrackedDevicePose_t* head, Clock::time_point now);
  bool recentered() const { return recentered_; }

 private:
  vr::HmdMatrix34_t lastPose_{};
  Clock::time_point lastChange_{};
  bool havePose_ = false;
  std::optional<Clock::time_point> presentSince_;
  bool recentered_ = false;
};

// R10G10B10A2 to B8G8R8A8, rounding each channel to the nearest 8-bit value.
std::uint32_t tenBitToBgra8(std::uint32_t pixel);

// A stand-in shared handle for a texture the graphics layer could not share: recognisable by
// its top byte 0xBE, carrying the texture's size, format and sample count.
std::uint64_t substituteSharedHandle(std::uint32_t counter, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t format,
                                     std::uint32_t samples);

}  // namespace glasstap
