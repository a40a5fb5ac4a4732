// Process-wide state the hooks share. Hooks are plain functions written into the game's
// interface tables, so whatever they need lives here rather than in an object they could be
// handed. Private to the module.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "windows/glasstap/glasstap.h"

namespace glasstap::detail {

using Clock = std::chrono::steady_clock;

// ---- environment (each switch is read once by its caller)

// The first character of a switch, or 0 when it is unset, empty or 8 characters or longer (the
// switches are read into an 8-byte buffer).
char switchChar(const char* name);
// A decimal number from the start of the value; the default when absent, 32 characters or
// longer, unparsable, not finite or outside [min, max].
double readEnvDouble(const char* name, double fallback, double min, double max);
// 1 / KESTROVA_DISPLAY_HZ.
Clock::duration frameInterval();

// ---- shared frame memory

bool AttachSharedFrameMemory();
kestrova::SharedFrameMemory* sharedMemory();  // null until attached
bool readSharedHandsFresh(kestrova::SharedHands& out);
// The snapshot WaitGetPoses stored while it is under 250 ms old, else a fresh read.
bool ReadSharedHandsCached(kestrova::SharedHands& out);
void storeRenderSnapshot(const kestrova::SharedHands& snapshot);

// ---- capture

bool tryTakeBusy();
void releaseBusy();
void countContention();
bool isRenderThread();
bool PublishEyePair();
int pendingPairCount();
// The capture step of Submit; runs before the forwarding.
void captureOnSubmit(void* self, vr::EVREye eye, const vr::Texture_t* texture,
                     const vr::VRTextureBounds_t* bounds, vr::EVRSubmitFlags flags);
void installSharedHandleHooks(const vr::Texture_t* texture);

// ---- seated re-centring

void seatedRecenter(const vr::TrackedDevicePose_t* poses, std::uint32_t count, void* compositor,
                    Clock::time_point now);
void ApplySeatedOffset(vr::TrackedDevicePose_t* poses, std::uint32_t count);

// ---- hooks

// Guards both hook tables while rows are added.
std::mutex& hookTableLock();
void installCompositorHooks(const char* version, void* object);
void installSystemHooks(const char* version, void* object);

// ---- metrics, reset after each report

struct Metrics {
  std::atomic<std::uint64_t> pairsSubmitted{0};
  std::atomic<std::uint64_t> pairsPublished{0};
  std::atomic<std::uint64_t> stagingCopies{0};
  std::atomic<std::uint64_t> stagingNs{0};
  std::atomic<std::uint64_t> mapAttempts{0};
  std::atomic<std::uint64_t> mapNs{0};
  std::atomic<std::uint64_t> copyNs{0};
  std::atomic<std::uint64_t> pairAgeNs{0};
  std::atomic<std::uint64_t> bytesStaged{0};
  std::atomic<std::uint64_t> gpuBusy{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<long> contention{0};
  std::atomic<long> renderPoseExact{0};
  std::atomic<long> renderPoseNearest{0};
  std::atomic<std::uint64_t> waitPosesNs{0};
  std::atomic<std::uint64_t> waitPosesCalls{0};
};
Metrics& metrics();

}  // namespace glasstap::detail
