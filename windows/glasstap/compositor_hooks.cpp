// IVRCompositor: WaitGetPoses, Submit and PostPresentHandoff are replaced in the game's table;
// the replaced entries are kept per table and called on.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "platform/win32/win32.h"
#include "windows/glasstap/shim_state.h"

namespace glasstap::detail {
namespace {

using namespace vr::compositor;

// Replaces the WaitGetPoses, Submit and PostPresentHandoff entries in each IVRCompositor function
// table it is given, and keeps the replaced pointers in a fixed array of rows keyed by table
// address. WaitGetPoses either calls SteamVR or, when KESTROVA_DECOUPLED_POSES is on and enough
// real waits have succeeded, paces frames itself and answers with stored driver poses overlaid
// with shared hand data. After each accepted wait it stores poses, takes a render snapshot for
// captures and publishes eye pairs. Rows are written under hookTableLock and become visible to
// lock-free readers only when rowCount is raised.
constexpr std::uint32_t kMaxCompositorRows = 8;
// Poses past this index are neither kept in the pose table nor copied or zeroed from it.
constexpr std::uint32_t kMaxStoredPoses = 64;
// A fresh snapshot per frame is wanted, but a Submit shortly after WaitGetPoses should see the
// pose that frame was rendered with rather than a newer one.
constexpr auto kSnapshotFreshness = std::chrono::milliseconds(250);
// Decoupled pacing only starts once SteamVR has proven it hands out poses (about 1.5 s at 60 Hz).
constexpr std::uint64_t kCallsBeforeDecoupling = 89;
// Caps the 1 ms drain rounds in a decoupled wait, so draining adds at most about 50 ms before
// pacing.
constexpr int kDecoupledPublishRounds = 50;
// Submit strips these only when all three bits are set together.
constexpr vr::EVRSubmitFlags kExtendedTextureBits =
    vr::Submit_TextureWithPose | vr::Submit_TextureWithDepth | vr::Submit_TextureWithArrayData;

// The table pointer is the key findRow matches on; the three function pointers are the entries
// that were replaced and are called on.
struct CompositorRow {
  void* const* table;
  std::uint64_t submitIndex;
  std::uint64_t postPresentHandoffIndex;
  WaitGetPoses_t waitGetPoses;
  Submit_t submit;
  PostPresentHandoff_t postPresentHandoff;
};

// Only indices below rowCount are read without the lock, and each of those rows is fully written
// before rowCount is raised.
std::array<CompositorRow, kMaxCompositorRows> rows;
std::atomic<std::uint32_t> rowCount{0};

// Holds the poses from the last real successful WaitGetPoses, plus the controller indices matched
// to the hands.
struct PoseTable {
  std::shared_mutex lock;
  std::array<vr::TrackedDevicePose_t, kMaxStoredPoses> poses{};
  std::uint32_t count = 0;
  ControllerIndices controllers;
} poseTable;

// The head pose the game rendered with, served by ReadSharedHandsCached while still fresh.
struct RenderSnapshot {
  std::shared_mutex lock;
  kestrova::SharedHands hands{};
  Clock::time_point taken{};
  bool present = false;
} renderSnapshot;

// Set by WaitGetPoses and never cleared here; once true, Submit and PostPresentHandoff stop
// calling SteamVR.
std::atomic<bool> decoupled{false};
std::atomic<std::uint64_t> successfulWaits{0};
// Holds Clock ticks since the epoch, so a time point can be rebuilt from it.
std::atomic<Clock::rep> lastReturn{0};  // 0: never returned
Clock::time_point nextDeadline{};       // render thread only (decoupled pacing)

std::atomic<long> waitCalls{0}, noFocusCalls{0}, submitForwardCalls{0}, handoffCalls{0};
std::atomic<bool> decoupledLogged{false};

// The switch is read on the first call and cached for the life of the process.
bool decoupledPosesAllowed() {
  static const bool on = switchChar("KESTROVA_DECOUPLED_POSES") == '1';
  return on;
}

bool glForward() {
  static const bool on = switchChar("KESTROVA_GL_FORWARD") == '1';
  return on;
}

// Returns null for a null object or a table that was never hooked; the count is clamped to the
// array size.
const CompositorRow* findRow(void* self) {
  if (!self) return nullptr;
  void* const* table = vr::functionTable(self);
  const std::uint32_t count =
      std::min(rowCount.load(std::memory_order_acquire), kMaxCompositorRows);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (rows[i].table == table) return &rows[i];
  }
  return nullptr;
}

// Sleeps in 1 ms steps until less than 1 ms remains, then yields until the deadline for finer
// timing.
void sleepUntil(Clock::time_point deadline) {
  while (deadline - Clock::now() > std::chrono::milliseconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (Clock::now() < deadline) sched_yield();
}

// Copies up to min(count, 64) stored poses and zeroes the rest of that range. With count 10 and 5
// stored, 5 are copied and 5 zeroed. Hands are then written over the full count, or left out when
// not fresh.
void fillPosesFromSharedHands(vr::TrackedDevicePose_t* poses, std::uint32_t count) {
  if (!poses || count == 0) return;
  const std::uint32_t limit = std::min(count, kMaxStoredPoses);
  ControllerIndices controllers;
  {
    std::shared_lock lock(poseTable.lock);
    const std::uint32_t copied = std::min(limit, poseTable.count);
    std::copy_n(poseTable.poses.begin(), copied, poses);
    std::fill(poses + copied, poses + limit, vr::TrackedDevicePose_t{});
    controllers = poseTable.controllers;
  }
  kestrova::SharedHands hands;
  const bool fresh = readSharedHandsFresh(hands);
  writeHandsIntoPoses({poses, count}, fresh ? &hands : nullptr, controllers);
}

// Finds which of the driver's recent head poses the game rendered with, so the captured frame
// carries the headset-clock time of exactly that pose.
void takeRenderSnapshot(const vr::TrackedDevicePose_t* renderPoses, std::uint32_t count) {
  kestrova::SharedFrameMemory* mem = sharedMemory();
  kestrova::SharedHands snapshot;
  if (!mem || !readSharedHandsFresh(snapshot)) return;
  // The history is reversed and then trimmed to kPoseHistoryLength, so the entries kept are the
  // last ones in readPoseHistory's order.
  std::vector<kestrova::PoseHistoryEntry> history = kestrova::readPoseHistory(*mem);
  if (!history.empty()) {
    std::reverse(history.begin(), history.end());
    if (history.size() > kestrova::kPoseHistoryLength) history.resize(kestrova::kPoseHistoryLength);
    // With no render poses, a zeroed pose is matched, which still yields an index.
    const vr::TrackedDevicePose_t first =
        count > 0 && renderPoses ? renderPoses[0] : vr::TrackedDevicePose_t{};
    const RenderPoseMatch match = matchRenderPose(first, history);
    (match.exact ? metrics().renderPoseExact : metrics().renderPoseNearest)++;
    float matrix[16];
    poseEntryToMatrix(history[match.index], matrix);
    // Only the head transform and pose timestamp are replaced; the hand data read above is kept.
    std::memcpy(reinterpret_cast<unsigned char*>(&snapshot) +
                    offsetof(kestrova::SharedHands, headTransform),
                matrix, sizeof matrix);
    snapshot.poseTimestamp = history[match.index].visionTimestamp;
  }
  // Stored even when the history is empty, and then it holds the hands as read.
  storeRenderSnapshot(snapshot);
}

// Never blocks: if another caller holds the busy flag, only contention is counted.
void publishOnRenderThread() {
  if (!isRenderThread()) return;
  if (tryTakeBusy()) {
    PublishEyePair();
    releaseBusy();
  } else {
    countContention();
  }
}

bool submitIsHooked(void* const* table, std::uint64_t index);
vr::EVRCompositorError HookedSubmit(void* self, vr::EVREye eye, const vr::Texture_t* texture,
                                    const vr::VRTextureBounds_t* bounds, vr::EVRSubmitFlags flags);

vr::EVRCompositorError HookedWaitGetPoses(void* self, vr::TrackedDevicePose_t* renderPoses,
                                          std::uint32_t renderCount,
                                          vr::TrackedDevicePose_t* gamePoses,
                                          std::uint32_t gameCount) {
  const long call = ++waitCalls;
  const CompositorRow* row = findRow(self);
  vr::EVRCompositorError result = vr::VRCompositorError_None;
  bool realSuccess = false;
  bool noFocus = false;
  const Clock::time_point started = Clock::now();
  auto logCall = [&] {
    if (!shouldLog(call, 24, 600)) return;
    void* const* table = self ? vr::functionTable(self) : nullptr;
    // 5 is used only for this log line when no row was found.
    const std::uint64_t submitIndex = row ? row->submitIndex : 5;
    proxyLogf(
        "IVRCompositor::WaitGetPoses #%ld returned error=%d self=%p vtable=%p submitIndex=%llu "
        "submitSlot=%p submitHook=%p hooked=%d",
        call, static_cast<int>(result), self, static_cast<const void*>(table),
        static_cast<unsigned long long>(submitIndex), table ? table[submitIndex] : nullptr,
        reinterpret_cast<void*>(&HookedSubmit), table && submitIsHooked(table, submitIndex));
  };

  bool poseTableFilled;
  {
    std::shared_lock lock(poseTable.lock);
    poseTableFilled = poseTable.count > 0;
  }
  // All four conditions are checked on every call, so losing shared memory or an empty pose table
  // sends the call back to SteamVR.
  if (decoupledPosesAllowed() && successfulWaits.load() > kCallsBeforeDecoupling &&
      sharedMemory() && poseTableFilled) {
    decoupled.store(true);
    if (!decoupledLogged.exchange(true)) {
      ProxyLog("WaitGetPoses: decoupled from SteamVR's compositor (KESTROVA_DECOUPLED_POSES=1)");
    }
    // Publishes until PublishEyePair returns false and repeats each millisecond while two or more
    // pairs are pending.
    for (int round = 0; round < kDecoupledPublishRounds; ++round) {
      if (isRenderThread()) {
        if (tryTakeBusy()) {
          while (PublishEyePair()) {
          }
          releaseBusy();
        } else {
          countContention();
        }
      }
      if (pendingPairCount() < 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Clock::duration period = frameInterval();
    const Clock::time_point now = Clock::now();
    // Resetting a deadline more than a period behind stops a catch-up burst. With an 11 ms period
    // and a deadline 30 ms late, pacing restarts from now.
    if (nextDeadline == Clock::time_point{} || nextDeadline + period < now) nextDeadline = now;
    sleepUntil(nextDeadline);
    nextDeadline += period;
    fillPosesFromSharedHands(renderPoses, renderCount);
    fillPosesFromSharedHands(gamePoses, gameCount);
  } else {
    // A missing row yields RequestFailed, which takes the early-return branch below.
    result = row && row->waitGetPoses
                 ? row->waitGetPoses(self, renderPoses, renderCount, gamePoses, gameCount)
                 : vr::VRCompositorError_RequestFailed;
    if (result == vr::VRCompositorError_None) {
      ++successfulWaits;
      realSuccess = true;
    } else if (result == vr::VRCompositorError_DoNotHaveFocus && sharedMemory()) {
      // Keep the game's pace near the display's while SteamVR withholds the frame clock.
      const Clock::rep last = lastReturn.load();
      // Sleeps what is left of one frame interval minus 1 ms since the last return. With 16.7 ms
      // and a return 5 ms ago, it sleeps 10 ms, since the cast truncates 10.7.
      if (last != 0) {
        const auto since = Clock::now() - Clock::time_point(Clock::duration(last));
        const auto wanted = frameInterval() - std::chrono::milliseconds(1);
        if (since < wanted) {
          std::this_thread::sleep_for(
              std::chrono::duration_cast<std::chrono::milliseconds>(wanted - since));
        }
      }
      fillPosesFromSharedHands(renderPoses, renderCount);
      fillPosesFromSharedHands(gamePoses, gameCount);
      const long n = ++noFocusCalls;
      if (shouldLog(n, 8, 600)) {
        proxyLogf(
            "WaitGetPoses: SteamVR reports no scene focus (#%ld); answering with headset poses "
            "so the game keeps rendering",
            n);
      }
      result = vr::VRCompositorError_None;
      noFocus = true;
    } else {
      // Other errors reach the game unchanged and skip storing, snapshots, publishing and the
      // seated offset.
      logCall();
      return result;
    }
  }

  // Recentering and wait metrics are skipped on the no-focus path.
  if (!noFocus) {
    seatedRecenter(renderCount > 0 ? renderPoses : nullptr, renderCount, self, Clock::now());
    const auto waited =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    metrics().waitPosesNs += static_cast<std::uint64_t>(waited.count());
    ++metrics().waitPosesCalls;
  }

  // Only poses SteamVR really returned are stored, so the table never holds poses this file filled
  // in. Controllers are re-matched only with fresh hands and more than one pose.
  if (realSuccess && renderPoses) {
    const std::uint32_t stored = std::min(renderCount, kMaxStoredPoses);
    kestrova::SharedHands hands;
    const bool fresh = readSharedHandsFresh(hands);
    std::unique_lock lock(poseTable.lock);
    std::copy_n(renderPoses, stored, poseTable.poses.begin());
    poseTable.count = stored;
    if (fresh && renderCount > 1) {
      poseTable.controllers = findControllers({renderPoses, stored}, hands, poseTable.controllers);
    }
  }
  lastReturn.store(Clock::now().time_since_epoch().count());
  try {
    takeRenderSnapshot(renderPoses, renderCount);  // allocates; must not unwind into the game
  } catch (...) {
  }
  publishOnRenderThread();

  logCall();
  // Applied after the pose table was filled, so stored poses never carry the seated offset.
  ApplySeatedOffset(renderPoses, renderCount);
  ApplySeatedOffset(gamePoses, gameCount);
  return vr::VRCompositorError_None;
}

vr::EVRCompositorError HookedSubmit(void* self, vr::EVREye eye, const vr::Texture_t* texture,
                                    const vr::VRTextureBounds_t* bounds, vr::EVRSubmitFlags flags) {
  // Every submit is captured first, including decoupled ones and those not sent on.
  captureOnSubmit(self, eye, texture, bounds, flags);
  if (decoupled.load()) return vr::VRCompositorError_None;
  // DirectX textures reach installSharedHandleHooks on every submit. OpenGL submits end here with
  // success unless KESTROVA_GL_FORWARD is 1.
  if (texture && texture->eType == vr::TextureType_DirectX) {
    installSharedHandleHooks(texture);
  } else if (texture && texture->eType == vr::TextureType_OpenGL && !glForward()) {
    return vr::VRCompositorError_None;
  }
  const CompositorRow* row = findRow(self);
  if (!row || !row->submit) return vr::VRCompositorError_RequestFailed;

  // SteamVR inside the runtime cannot use the pose, depth or array parts of a longer texture
  // structure; the leading handle, type and colour space are all it needs.
  vr::Texture_t plain;
  const vr::Texture_t* passed = texture;
  vr::EVRSubmitFlags passedFlags = flags;
  // With all three bits set, only the leading Texture_t is copied and those bits are cleared. With
  // one or two set, the texture and flags pass through unchanged.
  if (texture && (flags & kExtendedTextureBits) == kExtendedTextureBits) {
    std::memcpy(&plain, texture, sizeof plain);
    passed = &plain;
    passedFlags = flags & ~kExtendedTextureBits;
  }
  const vr::EVRCompositorError result = row->submit(self, eye, passed, bounds, passedFlags);
  const long n = ++submitForwardCalls;
  if (shouldLog(n, 16, 300)) {
    proxyLogf("Forwarded Submit #%ld flags=%u->%u result=%d textureHandle=%p", n, flags,
              passedFlags, static_cast<int>(result), texture ? texture->handle : nullptr);
  }
  return result;
}

// Counts and logs every call, even decoupled ones that go no further.
void HookedPostPresentHandoff(void* self) {
  const long n = ++handoffCalls;
  if (shouldLog(n, 12, 600)) proxyLogf("IVRCompositor::PostPresentHandoff called #%ld", n);
  if (decoupled.load()) return;
  const CompositorRow* row = findRow(self);
  if (row && row->postPresentHandoff) row->postPresentHandoff(self);
}

// Compares the slot's current entry with this file's replacement.
bool submitIsHooked(void* const* table, std::uint64_t index) {
  return table[index] == reinterpret_cast<void*>(&HookedSubmit);
}

}  // namespace

// Prefers a render snapshot taken less than 250 ms ago; otherwise reads live shared hands.
bool ReadSharedHandsCached(kestrova::SharedHands& out) {
  {
    std::shared_lock lock(renderSnapshot.lock);
    if (renderSnapshot.present && Clock::now() - renderSnapshot.taken < kSnapshotFreshness) {
      out = renderSnapshot.hands;
      return true;
    }
  }
  return readSharedHandsFresh(out);
}

void storeRenderSnapshot(const kestrova::SharedHands& snapshot) {
  std::unique_lock lock(renderSnapshot.lock);
  renderSnapshot.hands = snapshot;
  renderSnapshot.taken = Clock::now();
  renderSnapshot.present = true;
}

// A function-local static, so it exists before any installer uses it.
std::mutex& hookTableLock() {
  static std::mutex lock;
  return lock;
}

// A table already in rows is skipped, so a repeated install never stores a replacement as the
// original.
void installCompositorHooks(const char* version, void* object) {
  std::lock_guard lock(hookTableLock());
  void** table = const_cast<void**>(vr::functionTable(object));
  const std::uint32_t count = rowCount.load();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (rows[i].table == table) return;
  }
  if (count >= kMaxCompositorRows) {
    ProxyLog("ERROR: compositor hook table is full");
    return;
  }
  const CompositorSlots slots = compositorSlotsFor(version);
  void* first = &table[slots.firstWritable];
  // Unprotects the span from firstWritable through lastWritable. With slots 5 to 7 on a 64-bit
  // build, that is 3 × 8 = 24 bytes.
  const std::size_t span = (slots.lastWritable - slots.firstWritable + 1) * sizeof(void*);
  win32::DWORD oldProtect = 0;
  if (!win32::VirtualProtect(first, span, win32::PAGE_READWRITE, &oldProtect)) {
    ProxyLog("ERROR: VirtualProtect failed for IVRCompositor capture vtable entries");
    return;
  }
  CompositorRow& row = rows[count];
  row.table = table;
  row.submitIndex = slots.submit;
  row.postPresentHandoffIndex = slots.postPresentHandoff;
  row.waitGetPoses = reinterpret_cast<WaitGetPoses_t>(table[slots.waitGetPoses]);
  row.submit = reinterpret_cast<Submit_t>(table[slots.submit]);
  row.postPresentHandoff = reinterpret_cast<PostPresentHandoff_t>(table[slots.postPresentHandoff]);
  table[slots.waitGetPoses] = reinterpret_cast<void*>(&HookedWaitGetPoses);
  table[slots.submit] = reinterpret_cast<void*>(&HookedSubmit);
  table[slots.postPresentHandoff] = reinterpret_cast<void*>(&HookedPostPresentHandoff);
  win32::DWORD ignored = 0;
  // The old protection is restored, and a failure here is ignored.
  win32::VirtualProtect(first, span, oldProtect, &ignored);
  // The fence and exchange publish the finished row; findRow's acquire load then sees its fields.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  rowCount.exchange(count + 1);
  proxyLogf(
      "Installed IVRCompositor hooks for %s object=%p vtable=%p submitIndex=%llu "
      "originalSubmit=%p replacementSubmit=%p verified=%d",
      version, object, static_cast<void*>(table), static_cast<unsigned long long>(slots.submit),
      reinterpret_cast<void*>(row.submit), reinterpret_cast<void*>(&HookedSubmit),
      submitIsHooked(table, slots.submit));
}

}  // namespace glasstap::detail
