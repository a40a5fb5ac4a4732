// The shared frame file that the SteamVR driver, the capture shim and the encoder all map whole.
// Frames travel Windows -> encoder through a double buffer; poses and input travel encoder ->
// driver under a sequence lock; haptics and forwarded head poses travel driver -> encoder/shim
// with counters. The byte layout is a contract between processes built separately: every
// offset below is checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/win32/win32.h"

namespace kestrova {

inline constexpr std::uint64_t kSharedFrameFileSize = 0x10000628;  // 268,437,032 bytes
inline constexpr std::size_t kFramePixelBytes = 0x8000000;         // 8192 x 4096 x 4
inline constexpr std::uint32_t kMaxFrameWidth = 8192;
inline constexpr std::uint32_t kMaxFrameHeight = 4096;
inline constexpr const char* kSharedFrameFileName = "vr_shared_frame.dat";
inline constexpr const char* kSharedFrameWindowsPath = "C:\\vr_shared_frame.dat";

inline constexpr std::uint32_t sourceProjectionMagic = 0x4E415456;  // "VTAN"
inline constexpr std::uint32_t ipdMagic = 0x44504956;               // "VIPD"
inline constexpr std::uint32_t poseHistoryMagic = 0x53485056;       // "VPHS"

// DXGI format numbers a frame slot may carry.
inline constexpr std::uint32_t kFormatB8G8R8A8Unorm = 87;
inline constexpr std::uint32_t kFormatB8G8R8A8UnormSrgb = 91;
inline constexpr std::uint32_t kFormatR8G8B8A8Unorm = 28;
inline constexpr std::uint32_t kFormatR8G8B8A8UnormSrgb = 29;
bool isSharedFrameFormat(std::uint32_t format);

// Readers give up on the pose record after this many torn or odd reads and keep what they had.
inline constexpr int kPoseReadAttempts = 8;
// The shim's game frames win while its heartbeat is at most this old (or 0).
inline constexpr std::uint32_t kCaptureHeartbeatLimitMs = 1499;

struct DoubleBufferHeader {
  std::uint32_t latestReadyIndex;
  std::uint32_t pendingTextureHandle;
  std::uint32_t captureRequestSequence;
  std::uint32_t captureAckSequence;
  std::uint32_t captureSourceMode;  // 0 driver's compositor capture, 2 shim's game eyes
  std::uint32_t poseSequence;       // odd while the encoder writes SharedHands
  float sourceProjection[8];        // left l r t b, right l r t b
  std::uint32_t sourceProjectionTag;
  std::uint32_t captureHeartbeat;  // GetTickCount of the shim's latest game submission
};

struct SharedFrame {
  std::uint32_t sequenceNumber;  // never 0 for a published frame
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t format;
  float renderHeadTransform[16];  // column-major
  double visionTimestamp;
};

struct FrameSlot {
  SharedFrame header;
  std::uint8_t pixels[kFramePixelBytes];
};

#pragma pack(push, 1)
struct SharedHands {
  float headTransform[16];
  float leftHandTransform[16];
  float rightHandTransform[16];
  std::uint8_t leftHandState;  // 0 untracked, 1 tracked (estimate velocity), other: tracked
  std::uint8_t rightHandState;
  std::uint8_t leftTrigger;
  std::uint8_t rightTrigger;
  std::uint32_t rightButtons;  // bits 0-4: A, B, stick click, stick touch, system
  std::uint32_t leftButtons;   // bits 8-12: X, Y, stick click, stick touch, system
  float rightStickX;
  float rightStickY;
  float leftStickX;
  float leftStickY;
  float rightVelocity[3];
  float leftVelocity[3];
  double poseTimestamp;  // headset clock; a change means a new pose
  float leftEyeTangents[4];
  float rightEyeTangents[4];
  std::uint8_t leftGrip;
  std::uint8_t rightGrip;
  std::uint8_t headValid;
  float leftAngularVelocity[3];
  float rightAngularVelocity[3];
  std::uint8_t extendedValid;
};
#pragma pack(pop)

struct HeadsetIpd {
  std::uint32_t tag;
  float ipdMeters;
};

struct HapticPulse {
  std::uint32_t sequence;
  float durationSeconds;
  float frequencyHz;
  float amplitude;
};

struct PoseHistoryEntry {
  double visionTimestamp;
  float position[3];
  float rotation[4];  // w, x, y, z
  std::uint32_t unused;
};

inline constexpr std::uint32_t kPoseHistoryLength = 16;

struct PoseHistoryRing {
  std::uint32_t writeCount;
  std::uint32_t tag;
  std::uint8_t reserved[8];
  PoseHistoryEntry entries[kPoseHistoryLength];
};

struct SharedFrameMemory {
  DoubleBufferHeader header;
  FrameSlot slots[2];
  SharedHands hands;
  std::uint8_t unused0[8];
  HeadsetIpd ipd;
  std::uint8_t unused1[8];
  HapticPulse haptics[2];  // left, right
  std::uint8_t unused2[144];
  PoseHistoryRing poseHistory;
  std::uint8_t unused3[168];
};

static_assert(sizeof(DoubleBufferHeader) == 64);
static_assert(offsetof(DoubleBufferHeader, poseSequence) == 20);
static_assert(offsetof(DoubleBufferHeader, sourceProjection) == 24);
static_assert(offsetof(DoubleBufferHeader, sourceProjectionTag) == 56);
static_assert(offsetof(DoubleBufferHeader, captureHeartbeat) == 60);
static_assert(sizeof(SharedFrame) == 88);
static_assert(offsetof(SharedFrame, renderHeadTransform) == 16);
static_assert(offsetof(SharedFrame, visionTimestamp) == 80);
static_assert(sizeof(FrameSlot) == 134217816);
static_assert(sizeof(SharedHands) == 312);
static_assert(offsetof(SharedHands, leftHandState) == 192);
static_assert(offsetof(SharedHands, rightButtons) == 196);
static_assert(offsetof(SharedHands, leftButtons) == 200);
static_assert(offsetof(SharedHands, rightStickX) == 204);
static_assert(offsetof(SharedHands, rightVelocity) == 220);
static_assert(offsetof(SharedHands, leftVelocity) == 232);
static_assert(offsetof(SharedHands, poseTimestamp) == 244);
static_assert(offsetof(SharedHands, leftEyeTangents) == 252);
static_assert(offsetof(SharedHands, rightEyeTangents) == 268);
static_assert(offsetof(SharedHands, leftGrip) == 284);
static_assert(offsetof(SharedHands, headValid) == 286);
static_assert(offsetof(SharedHands, leftAngularVelocity) == 287);
static_assert(offsetof(SharedHands, rightAngularVelocity) == 299);
static_assert(offsetof(SharedHands, extendedValid) == 311);
static_assert(sizeof(PoseHistoryEntry) == 40);
static_assert(offsetof(PoseHistoryEntry, position) == 8);
static_assert(offsetof(PoseHistoryEntry, rotation) == 20);
static_assert(sizeof(PoseHistoryRing) == 656);
static_assert(offsetof(SharedFrameMemory, slots) == 0x40);
static_assert(offsetof(SharedFrameMemory, slots) + sizeof(FrameSlot) + sizeof(SharedFrame) ==
              0x080000F0);
static_assert(offsetof(SharedFrameMemory, hands) == 0x100000F0);
static_assert(offsetof(SharedFrameMemory, ipd) == 0x10000230);
static_assert(offsetof(SharedFrameMemory, haptics) == 0x10000240);
static_assert(offsetof(SharedFrameMemory, haptics) + sizeof(HapticPulse) == 0x10000250);
static_assert(offsetof(SharedFrameMemory, poseHistory) == 0x100002F0);
static_assert(sizeof(SharedFrameMemory) == kSharedFrameFileSize);

// ---------------------------------------------------------------------------------------------
// Opening the file. Each party has its own rule; each reports which step failed so that the
// caller can log its own text and try again later.

enum class SharedMapError { none, open, size, mapping, view };

class SharedFrameMapping {
 public:
  SharedFrameMapping() = default;
  SharedFrameMapping(win32::MappedView view, win32::File file)
      : view_(std::move(view)), file_(std::move(file)) {}

  bool valid() const { return view_.valid(); }
  SharedFrameMemory* memory() const { return static_cast<SharedFrameMemory*>(view_.data()); }
  SharedFrameMemory* operator->() const { return memory(); }

 private:
  win32::MappedView view_;
  win32::File file_;  // kept open only by the shim
};

struct SharedMapResult {
  SharedFrameMapping mapping;
  SharedMapError error = SharedMapError::none;
};

// The driver: open-always, size to exactly the file size unless already larger, map, clear the
// stale frame metadata (see clearStaleMetadata).
SharedMapResult createSharedFrameMemory(const std::filesystem::path& path);
// The shim: open-always, grow a shorter file (never shrink), map, clear nothing.
SharedMapResult attachSharedFrameMemory(const std::filesystem::path& path);
// The encoder: the file must already exist at full size.
SharedMapResult openExistingSharedFrameMemory(const std::filesystem::path& path);

// Zeroes the header, both frame headers, SharedHands and the pose ring, then tags the ring.
// Pixels, HeadsetIpd and the haptic records keep their contents.
void clearStaleMetadata(SharedFrameMemory& mem);

// ---------------------------------------------------------------------------------------------
// Double buffer.

// After 0xFFFFFFFF comes 1: sequence 0 means "no frame".
std::uint32_t nextFrameSequence(std::uint32_t current);

struct FrameMeta {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = kFormatB8G8R8A8Unorm;
  float renderHeadTransform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double visionTimestamp = 0;
};

// Writes one frame into the slot not named by latestReadyIndex and publishes it. `rows` is the
// first source row, `sourcePitch` the distance between source rows in bytes. `counter` is the
// writer's own frame counter and is advanced. Returns the published sequence, or 0 when the
// frame does not fit a slot. Callers serialise their own publishes.
std::uint32_t publishFrame(SharedFrameMemory& mem, std::uint32_t& counter, const FrameMeta& meta,
                           const std::uint8_t* rows, std::size_t sourcePitch);

// The same in two steps, for a writer that composes rows in place (the shim puts two eyes side
// by side): beginFramePublish returns the target slot's pixels, or null when `meta` does not
// fit a slot; the caller fills height rows of width * 4 bytes, then endFramePublish writes the
// header and publishes.
std::uint8_t* beginFramePublish(SharedFrameMemory& mem, const FrameMeta& meta);
std::uint32_t endFramePublish(SharedFrameMemory& mem, std::uint32_t& counter,
                              const FrameMeta& meta);

// Index (0 or 1) of the newest complete frame slot.
std::uint32_t latestReadyIndex(const SharedFrameMemory& mem);

struct FrameCopy {
  SharedFrame header{};
  std::vector<std::uint8_t> pixels;  // width * height * 4, tightly packed
};

// Copies the newest frame when it is new (sequence non-zero and not `lastSequence`) and intact:
// a frame the writer started overwriting during the copy is dropped, never returned torn.
std::optional<FrameCopy> readLatestFrame(const SharedFrameMemory& mem, std::uint32_t lastSequence);

// Shim: continue numbering above the newest published frame.
std::uint32_t counterAfterAttach(const SharedFrameMemory& mem, std::uint32_t counter);

// Shim: who is the frame source (0 the driver's compositor capture, 2 the shim's game eyes), and
// the tick of the shim's latest game frame. Both are atomic exchanges.
void setCaptureSourceMode(SharedFrameMemory& mem, std::uint32_t mode);
void stampCaptureHeartbeat(SharedFrameMemory& mem, std::uint32_t tick);

// Driver: whether its compositor capture is the frame source now.
bool driverShouldCapture(const SharedFrameMemory& mem, std::uint32_t nowTick);

// ---------------------------------------------------------------------------------------------
// SharedHands under the pose sequence lock.

// Writer side (the encoder; callers hold their own writer lock). beginPoseWrite makes the
// sequence odd and returns that value; endPoseWrite stores the even value after it.
std::uint32_t beginPoseWrite(SharedFrameMemory& mem);
void endPoseWrite(SharedFrameMemory& mem, std::uint32_t writing);

template <typename Fill>
void writeSharedHands(SharedFrameMemory& mem, Fill&& fill) {
  const std::uint32_t writing = beginPoseWrite(mem);
  fill(mem.hands);
  endPoseWrite(mem, writing);
}

// Reader side: at most kPoseReadAttempts attempts; `out` is untouched on failure.
bool readSharedHands(const SharedFrameMemory& mem, SharedHands& out);

// ---------------------------------------------------------------------------------------------
// Tagged and counted records.

void writeHeadsetIpd(SharedFrameMemory& mem, float meters);
std::optional<float> readHeadsetIpd(const SharedFrameMemory& mem);

// side 0 = left, 1 = right.
void writeHapticPulse(SharedFrameMemory& mem, int side, float durationSeconds, float frequencyHz,
                      float amplitude);
std::uint32_t hapticSequence(const SharedFrameMemory& mem, int side);

void appendPoseHistory(SharedFrameMemory& mem, const PoseHistoryEntry& entry);
// Entries that were complete and not overwritten during the read, oldest first.
std::vector<PoseHistoryEntry> readPoseHistory(const SharedFrameMemory& mem);

struct EyeTangentPair {
  float left[4];   // l r t b
  float right[4];  // l r t b
};

// Writes the eight tangents and the tag, only while the tag is not yet set.
bool writeSourceProjection(SharedFrameMemory& mem, const EyeTangentPair& tangents);
std::optional<EyeTangentPair> readSourceProjection(const SharedFrameMemory& mem);

// Finite and l < 0 < r, t < 0 < b.
bool tangentsValid(const float lrtb[4]);

}  // namespace kestrova
