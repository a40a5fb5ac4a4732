/*
 * Implements the cross-process protocol over the mapped shared frame file. There are three ways to
 * open it; only the driver's path clears stale metadata. Frames go through two slots, each guarded
 * by a sequence number that is 0 while the slot is being written, plus an index that names the
 * newest slot. Hand poses use an odd/even sequence lock, IPD and source projection use a tag
 * written after the data, and haptics and the pose ring use counters. Every cross-process word
 * goes through shared(), with sequentially consistent fences between data and the word that
 * publishes it.
 */
#include "shared/shared_frame_memory.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace kestrova {
namespace {

// Every cross-process field is a naturally aligned u32 inside a MAP_SHARED mapping, so
// lock-free atomic_ref operations order it between processes exactly as between threads.
std::atomic_ref<std::uint32_t> shared(const std::uint32_t& field) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(field));
}
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

void fullFence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

SharedMapResult failed(SharedMapError error) { return {SharedFrameMapping{}, error}; }

// keepFile is true only on the shim's attach path. Otherwise the File is not stored in the mapping
// and goes away when this function returns.
SharedMapResult mapWhole(win32::File file, bool keepFile) {
  win32::MappedView view = win32::MappedView::map(file, kSharedFrameFileSize);
  if (!view.valid()) return failed(SharedMapError::view);
  return {SharedFrameMapping(std::move(view), keepFile ? std::move(file) : win32::File{}),
          SharedMapError::none};
}

// Bounds the pixel copy. The largest frame allowed, 8192 x 4096 x 4 bytes, fills kFramePixelBytes
// exactly, and a zero width or height is rejected.
bool frameFits(const SharedFrame& h) {
  return h.width >= 1 && h.width <= kMaxFrameWidth && h.height >= 1 &&
         h.height <= kMaxFrameHeight && isSharedFrameFormat(h.format);
}

}  // namespace

bool isSharedFrameFormat(std::uint32_t format) {
  return format == kFormatB8G8R8A8Unorm || format == kFormatB8G8R8A8UnormSrgb ||
         format == kFormatR8G8B8A8Unorm || format == kFormatR8G8B8A8UnormSrgb;
}

SharedMapResult createSharedFrameMemory(const std::filesystem::path& path) {
  win32::File file = win32::File::openAlways(path);
  if (!file.valid()) return failed(SharedMapError::open);
  // A negative size is reported as a size failure, the same as a failed resize.
  const std::int64_t size = file.size();
  // A larger file keeps its size; anything shorter becomes exactly the full size.
  if (size < 0 || (static_cast<std::uint64_t>(size) < kSharedFrameFileSize &&
                   !file.setSize(kSharedFrameFileSize))) {
    return failed(SharedMapError::size);
  }
  SharedMapResult result = mapWhole(std::move(file), false);
  // Clearing runs only after a successful map, so a failed driver start leaves the file's contents
  // alone.
  if (result.mapping.valid()) clearStaleMetadata(*result.mapping.memory());
  return result;
}

SharedMapResult attachSharedFrameMemory(const std::filesystem::path& path) {
  win32::File file = win32::File::openAlways(path);
  if (!file.valid()) return failed(SharedMapError::open);
  const std::int64_t size = file.size();
  // Growing first: a mapping past the end of the file would fault on first touch.
  if (size < 0 || (static_cast<std::uint64_t>(size) < kSharedFrameFileSize &&
                   !file.setSize(kSharedFrameFileSize))) {
    return failed(SharedMapError::mapping);
  }
  return mapWhole(std::move(file), true);
}

// Unlike the other two paths, this one never grows the file and never clears anything.
SharedMapResult openExistingSharedFrameMemory(const std::filesystem::path& path) {
  win32::File file = win32::File::openExisting(path);
  if (!file.valid()) return failed(SharedMapError::open);
  const std::int64_t size = file.size();
  if (size < 0 || static_cast<std::uint64_t>(size) < kSharedFrameFileSize) {
    return failed(SharedMapError::size);
  }
  return mapWhole(std::move(file), false);
}

void clearStaleMetadata(SharedFrameMemory& mem) {
  std::memset(&mem.header, 0, sizeof mem.header);
  std::memset(&mem.slots[0].header, 0, sizeof(SharedFrame));
  std::memset(&mem.slots[1].header, 0, sizeof(SharedFrame));
  std::memset(&mem.hands, 0, sizeof mem.hands);
  std::memset(&mem.poseHistory, 0, sizeof mem.poseHistory);
  // The tag is set after zeroing, so readPoseHistory sees an empty ring (writeCount 0) rather than
  // an untagged one. The zeroed header also sets captureSourceMode to 0 and clears
  // sourceProjectionTag, so the next writeSourceProjection succeeds.
  mem.poseHistory.tag = poseHistoryMagic;
  fullFence();
}

std::uint32_t nextFrameSequence(std::uint32_t current) {
  return current == 0xFFFFFFFFu ? 1u : current + 1u;
}

std::uint32_t latestReadyIndex(const SharedFrameMemory& mem) {
  // Masking with 1 keeps the index at 0 or 1 even if the word holds garbage.
  return shared(mem.header.latestReadyIndex).load() & 1u;
}

std::uint8_t* beginFramePublish(SharedFrameMemory& mem, const FrameMeta& meta) {
  SharedFrame header{};
  header.width = meta.width;
  header.height = meta.height;
  header.format = meta.format;
  if (!frameFits(header)) return nullptr;

  FrameSlot& slot = mem.slots[latestReadyIndex(mem) ^ 1u];
  // Mark the slot as being written before touching its pixels: a reader still copying the
  // frame this slot held sees the change and drops its copy instead of returning it torn.
  shared(slot.header.sequenceNumber).exchange(0);
  fullFence();
  return slot.pixels;
}

std::uint32_t endFramePublish(SharedFrameMemory& mem, std::uint32_t& counter,
                              const FrameMeta& meta) {
  // This recomputes the same slot that beginFramePublish chose, which holds only if no other
  // publish runs in between.
  const std::uint32_t target = latestReadyIndex(mem) ^ 1u;
  FrameSlot& slot = mem.slots[target];
  slot.header.width = meta.width;
  slot.header.height = meta.height;
  slot.header.format = meta.format;
  std::memcpy(slot.header.renderHeadTransform, meta.renderHeadTransform,
              sizeof meta.renderHeadTransform);
  slot.header.visionTimestamp = meta.visionTimestamp;

  counter = nextFrameSequence(counter);
  fullFence();
  // The header is complete before this store. A reader that picked this slot early still sees
  // sequence 0 and returns nothing, and the index moves only after the sequence is set.
  shared(slot.header.sequenceNumber).store(counter);
  fullFence();
  shared(mem.header.latestReadyIndex).exchange(target);
  return counter;
}

std::uint32_t publishFrame(SharedFrameMemory& mem, std::uint32_t& counter, const FrameMeta& meta,
                           const std::uint8_t* rows, std::size_t sourcePitch) {
  if (rows == nullptr) return 0;
  std::uint8_t* pixels = beginFramePublish(mem, meta);
  if (!pixels) return 0;
  // The destination rows are tightly packed. For example, width 1920 gives 7680 bytes per row,
  // while sourcePitch may be larger because of row padding.
  const std::size_t rowBytes = static_cast<std::size_t>(meta.width) * 4;
  for (std::uint32_t y = 0; y < meta.height; ++y) {
    std::memcpy(pixels + y * rowBytes, rows + y * sourcePitch, rowBytes);
  }
  return endFramePublish(mem, counter, meta);
}

std::optional<FrameCopy> readLatestFrame(const SharedFrameMemory& mem,
                                         std::uint32_t lastSequence) {
  const FrameSlot& slot = mem.slots[latestReadyIndex(mem)];
  const std::uint32_t before = shared(slot.header.sequenceNumber).load();
  // A sequence of 0 means the slot is being written or has never been published.
  if (before == 0 || before == lastSequence) return std::nullopt;
  fullFence();

  FrameCopy copy;
  std::memcpy(&copy.header, &slot.header, sizeof(SharedFrame));
  // The header was copied without a lock and may be mid-write, so it is checked again to keep the
  // pixel copy inside the slot.
  if (!frameFits(copy.header)) return std::nullopt;
  const std::size_t bytes = static_cast<std::size_t>(copy.header.width) * copy.header.height * 4;
  copy.pixels.resize(bytes);
  std::memcpy(copy.pixels.data(), slot.pixels, bytes);

  fullFence();
  if (shared(slot.header.sequenceNumber).load() != before) return std::nullopt;
  // The copied header's own sequence may be from a moment of change; `before` is the value the
  // pixels were verified against.
  copy.header.sequenceNumber = before;
  return copy;
}

std::uint32_t counterAfterAttach(const SharedFrameMemory& mem, std::uint32_t counter) {
  const std::uint32_t newest =
      shared(mem.slots[latestReadyIndex(mem)].header.sequenceNumber).load();
  // For example, newest 500 with counter 0 gives 500, so the shim's next publish is 501.
  return newest > counter ? newest : counter;
}

void setCaptureSourceMode(SharedFrameMemory& mem, std::uint32_t mode) {
  shared(mem.header.captureSourceMode).exchange(mode);
}

void stampCaptureHeartbeat(SharedFrameMemory& mem, std::uint32_t tick) {
  shared(mem.header.captureHeartbeat).exchange(tick);
}

bool driverShouldCapture(const SharedFrameMemory& mem, std::uint32_t nowTick) {
  if (shared(mem.header.captureSourceMode).load() != 2) return true;
  const std::uint32_t heartbeat = shared(mem.header.captureHeartbeat).load();
  if (heartbeat == 0) return false;
  // Unsigned subtraction survives tick wraparound: a heartbeat of 0xFFFFFF00 at tick 0x100 is 512
  // ms old. A heartbeat 1500 ms old hands capture back to the driver, while a heartbeat of 0 keeps
  // the shim as the source.
  return static_cast<std::uint32_t>(nowTick - heartbeat) > kCaptureHeartbeatLimitMs;
}

std::uint32_t beginPoseWrite(SharedFrameMemory& mem) {
  auto seq = shared(mem.header.poseSequence);
  const std::uint32_t value = seq.load();
  // A writer that died mid-write leaves the value odd; this write still moves it on to the next
  // odd value, so every write is seen as a change of the sequence.
  const std::uint32_t writing = (value & 1u) == 0 ? value + 1 : value + 2;
  seq.exchange(writing);
  fullFence();
  return writing;
}

void endPoseWrite(SharedFrameMemory& mem, std::uint32_t writing) {
  fullFence();
  shared(mem.header.poseSequence).exchange(writing + 1);
}

bool readSharedHands(const SharedFrameMemory& mem, SharedHands& out) {
  auto seq = shared(mem.header.poseSequence);
  for (int attempt = 0; attempt < kPoseReadAttempts; ++attempt) {
    const std::uint32_t before = seq.load();
    // An odd sequence uses up one attempt immediately, without waiting.
    if (before & 1u) continue;
    fullFence();
    SharedHands copy;
    std::memcpy(&copy, &mem.hands, sizeof copy);
    fullFence();
    if (seq.load() == before) {
      // `out` is assigned only after the sequence is confirmed unchanged, so a torn copy never
      // reaches the caller.
      out = copy;
      return true;
    }
  }
  return false;
}

void writeHeadsetIpd(SharedFrameMemory& mem, float meters) {
  mem.ipd.ipdMeters = meters;
  fullFence();
  // The value is stored before the tag. clearStaleMetadata leaves this record alone, so an IPD
  // written earlier survives a driver restart.
  shared(mem.ipd.tag).store(ipdMagic);
}

std::optional<float> readHeadsetIpd(const SharedFrameMemory& mem) {
  if (shared(mem.ipd.tag).load() != ipdMagic) return std::nullopt;
  fullFence();
  return mem.ipd.ipdMeters;
}

void writeHapticPulse(SharedFrameMemory& mem, int side, float durationSeconds, float frequencyHz,
                      float amplitude) {
  // Any side other than 0 means right.
  HapticPulse& pulse = mem.haptics[side == 0 ? 0 : 1];
  pulse.durationSeconds = durationSeconds;
  pulse.frequencyHz = frequencyHz;
  pulse.amplitude = amplitude;
  fullFence();
  // The counter moves after the fields, so a reader that sees a new sequence also sees that
  // pulse's fields.
  shared(pulse.sequence).fetch_add(1);
}

std::uint32_t hapticSequence(const SharedFrameMemory& mem, int side) {
  return shared(mem.haptics[side == 0 ? 0 : 1].sequence).load();
}

void appendPoseHistory(SharedFrameMemory& mem, const PoseHistoryEntry& entry) {
  auto count = shared(mem.poseHistory.writeCount);
  const std::uint32_t n = count.load();
  mem.poseHistory.entries[n % kPoseHistoryLength] = entry;
  fullFence();
  // The load and this exchange are separate steps, so appends must come from one writer at a time.
  // The entry is in its slot before the count moves.
  count.exchange(n + 1);
}

std::vector<PoseHistoryEntry> readPoseHistory(const SharedFrameMemory& mem) {
  std::vector<PoseHistoryEntry> result;
  if (shared(mem.poseHistory.tag).load() != poseHistoryMagic) return result;
  auto count = shared(mem.poseHistory.writeCount);
  const std::uint32_t first = count.load();
  fullFence();
  PoseHistoryEntry entries[kPoseHistoryLength];
  std::memcpy(entries, mem.poseHistory.entries, sizeof entries);
  fullFence();
  const std::uint32_t second = count.load();

  // Entries below `first` were complete when copied; the writer may have been overwriting the
  // slot of entry second - 16 (the slot of `second`), so only entries above that count.
  const std::uint32_t advanced = second - first;
  if (advanced >= kPoseHistoryLength - 1) return result;
  // For example, first 20 and second 22 give usable 13, so entries 7 to 19 are returned. With
  // first 5 and no advance, usable is capped at 5, giving entries 0 to 4. The `!=` loop stays
  // correct when the count wraps around.
  std::uint32_t usable = kPoseHistoryLength - 1 - advanced;
  if (usable > first) usable = first;
  for (std::uint32_t i = first - usable; i != first; ++i) {
    result.push_back(entries[i % kPoseHistoryLength]);
  }
  return result;
}

bool writeSourceProjection(SharedFrameMemory& mem, const EyeTangentPair& tangents) {
  // The first writer wins, until clearStaleMetadata zeroes the tag.
  if (shared(mem.header.sourceProjectionTag).load() == sourceProjectionMagic) return false;
  std::memcpy(mem.header.sourceProjection, tangents.left, sizeof tangents.left);
  std::memcpy(mem.header.sourceProjection + 4, tangents.right, sizeof tangents.right);
  fullFence();
  shared(mem.header.sourceProjectionTag).store(sourceProjectionMagic);
  return true;
}

std::optional<EyeTangentPair> readSourceProjection(const SharedFrameMemory& mem) {
  if (shared(mem.header.sourceProjectionTag).load() != sourceProjectionMagic) return std::nullopt;
  fullFence();
  EyeTangentPair pair;
  std::memcpy(pair.left, mem.header.sourceProjection, sizeof pair.left);
  std::memcpy(pair.right, mem.header.sourceProjection + 4, sizeof pair.right);
  return pair;
}

bool tangentsValid(const float lrtb[4]) {
  for (int i = 0; i < 4; ++i) {
    // The finiteness check is needed because -infinity would pass the comparisons below. NaN would
    // fail them anyway.
    if (!std::isfinite(lrtb[i])) return false;
  }
  return lrtb[0] < 0 && 0 < lrtb[1] && lrtb[2] < 0 && 0 < lrtb[3];
}

}  // namespace kestrova
