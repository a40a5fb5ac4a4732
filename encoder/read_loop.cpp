/*
 * Moves captured frames from the double-buffered shared memory written by another process into the
 * encoder. Each step reads the newest ready slot, skips slots already handled or never written,
 * converts the pixels into a pooled YUV buffer, checks that the slot and capture source did not
 * change during the copy, and submits the frame with a strictly increasing presentation time and,
 * at most every 0.1 s, a forced key frame. The inFlight semaphore bounds how many frames the
 * encoder holds: a token is taken before conversion and given back on every path that does not
 * submit. CountingFrameEncoder records submissions and frees the token at once.
 */
#include "encoder/read_loop.h"

#include <atomic>
#include <cstring>

#include "encoder/log.h"
#include "shared/stage_trace.h"

namespace kestrova::encoder {
namespace {

// The Windows side writes these words from another process; reads must not be torn or cached.
std::uint32_t loadShared(const std::uint32_t& field) {
  // The default order is sequentially consistent.
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(field)).load();
}

// Used after reading the ready index, so the slot is read after it, and after the copy, so the
// recheck sees writes made during it.
void fullBarrier() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Presentation times rise by at least one microsecond per frame.
constexpr double kPresentationStep = 0.000001;
// Within this time of the last forced key frame, the peer's request is not consumed and waits for
// a later frame.
constexpr double kForcedKeyFrameSpacing = 0.1;

}  // namespace

void CountingFrameEncoder::setup(int w, int h) {
  session_ = true;
  width = w;
  height = h;
}

Submission CountingFrameEncoder::submit(FrameContext context, double, bool forceKeyFrame) {
  ++frames;
  if (forceKeyFrame) ++keyFrames;
  streamSequences.push_back(context.sequence);
  // The buffer is dropped and the token returned at once, as if encoding had finished immediately,
  // so the loop never runs out of tokens.
  context.pixelBuffer.reset();
  inFlight_.release();
  return {};
}

ReadLoop::ReadLoop(ReadLoopParts parts) : parts_(std::move(parts)) {
  const SharedFrameMemory& mem = parts_.memory;
  const std::uint32_t first = loadShared(mem.slots[0].header.sequenceNumber);
  const std::uint32_t second = loadShared(mem.slots[1].header.sequenceNumber);
  // Continue from the newer of the two slots in serial-number order.
  streamSequence_ = static_cast<std::int32_t>(first - second) > 0 ? first : second;
  // Taken here so the first step does not report a source change.
  lastCaptureSourceMode_ = loadShared(mem.header.captureSourceMode);
  presentationEpoch_ = parts_.uptime();
}

void ReadLoop::step() {
  if (parts_.beforeStep) parts_.beforeStep(parts_.uptime());
  SharedFrameMemory& mem = parts_.memory;

  const std::uint32_t mode = loadShared(mem.header.captureSourceMode);
  if (mode != lastCaptureSourceMode_) {
    logLine(format("Capture source changed %u->%u; continuing stream sequence %u",
                   lastCaptureSourceMode_, mode, streamSequence_));
    lastCaptureSourceMode_ = mode;
    // Resetting lastSeq_ keeps a frame from the new source from being skipped just because its
    // sequence matches the old source's last one.
    lastSeq_ = 0;
    parts_.peer.requestKeyFrame();
  }

  const std::uint32_t index = loadShared(mem.header.latestReadyIndex);
  fullBarrier();
  // Only 0 and 1 name a slot; any other value means no frame is ready, and the loop waits 1 ms.
  if (index > 1) {
    parts_.sleep(0.001);
    return;
  }
  const FrameSlot& slot = mem.slots[index];
  const std::uint32_t sequence = loadShared(slot.header.sequenceNumber);
  // Sequence 0 is a slot never written; a repeated sequence is a frame already handled.
  if (sequence == 0 || sequence == lastSeq_) {
    parts_.sleep(0.0001);
    return;
  }

  SharedFrame header;
  // Copied once so size, format, timestamp and transform all come from the same moment even if the
  // writer changes the header later.
  std::memcpy(&header, &slot.header, sizeof header);
  const std::uint32_t width = header.width, height = header.height, dxgiFormat = header.format;
  // Counted before validation, so frames rejected below still show in the capture rate.
  parts_.diagnostics.update([](PipelineCounters& c) { ++c.capturedFrameCount; });
  traceStage("read slot=%u", sequence);

  if (width < 1 || width > kMaxFrameWidth || height < 1 || height > kMaxFrameHeight) {
    lastSeq_ = sequence;
    return;
  }

  // Must come before the token is taken: reconfiguring takes every token itself.
  ensureSession(width, height);

  if (!parts_.inFlight.try_acquire()) {
    lastSeq_ = sequence;
    // No free token means the encoder already holds the maximum, so the frame is dropped.
    countDrop(kEncoderInFlightFrames);
    return;
  }
  std::shared_ptr<YuvFrame> buffer = pool_->acquire();

  if (!parts_.converter.convert(slot.pixels, dxgiFormat, static_cast<int>(width),
                                static_cast<int>(height), *buffer)) {
    logLine(
        format("Could not convert SteamVR DXGI frame %ux%u, format %u", width, height, dxgiFormat));
    parts_.inFlight.release();
    lastSeq_ = sequence;
    return;
  }

  // The writer may have started on this slot, or another source taken over, during the copy.
  fullBarrier();
  if (loadShared(slot.header.sequenceNumber) != sequence ||
      loadShared(mem.header.captureSourceMode) != mode) {
    parts_.inFlight.release();
    lastSeq_ = sequence;
    return;
  }

  // Applied only after validation, so discarded frames are never decorated.
  if (parts_.decorate) parts_.decorate(*buffer, parts_.uptime());

  ++streamSequence_;
  const double now = parts_.uptime();
  const double presentation = nextPresentationSeconds(now);

  FrameContext context;
  context.sequence = streamSequence_;
  context.visionTimestamp = header.visionTimestamp;
  std::memcpy(context.transform, header.renderHeadTransform, sizeof context.transform);
  context.pixelBuffer = std::move(buffer);

  bool forceKeyFrame = false;
  if (now - lastForcedKeyFrameAt_ >= kForcedKeyFrameSpacing &&
      parts_.peer.consumeKeyFrameRequest()) {
    forceKeyFrame = true;
    lastForcedKeyFrameAt_ = now;
  }

  // Stamped before the hand-over (x265 may start on it at once), written once the frame's
  // stream sequence is settled.
  const std::int64_t submittedAt = stageTraceOn() ? monotonicMicros() : 0;
  const Submission submitted =
      parts_.encoder.submit(std::move(context), presentation, forceKeyFrame);
  const int status = submitted.status;
  // Logged for the first three frames and then every 90th.
  if (framesEncoded_ < 3 || framesEncoded_ % 90 == 0) {
    logLine(format("Queued capture frame seq=%u, source=%ux%u format=%u, status=%d", sequence,
                   width, height, dxgiFormat, status));
  }
  if (status == 0) {
    traceStageAt(submittedAt, "submit slot=%u stream=%u", sequence,
                 submitted.replacedWaiting ? streamSequence_ - 1 : streamSequence_);
  }
  // The encoder replaced its waiting frame with this one, so this frame takes over its stream
  // sequence and is not counted as submitted a second time.
  if (status == 0 && submitted.replacedWaiting) {
    // In the dropped frame's place: same stream sequence, and counted as submitted once.
    --streamSequence_;
    countDrop(submitted.framesInEncoder);
  } else if (status == 0) {
    parts_.diagnostics.update([](PipelineCounters& c) { ++c.submittedFrameCount; });
  } else {
    logLine(format("x265 encode submission failed: %d", status));
    // Failure returns the token and asks for a key frame so the stream can recover.
    parts_.inFlight.release();
    parts_.peer.requestKeyFrame();
  }
  ++framesEncoded_;
  lastSeq_ = sequence;
}

void ReadLoop::countDrop(int framesInEncoder) {
  ++droppedEncoderFrames_;
  if (firstOrEvery(droppedEncoderFrames_, 90)) {
    logLine(format("Dropped capture frame: x265 has %d frames in flight (total dropped=%lld)",
                   framesInEncoder, static_cast<long long>(droppedEncoderFrames_)));
  }
}

void ReadLoop::ensureSession(std::uint32_t width, std::uint32_t height) {
  FrameEncoder& encoder = parts_.encoder;
  // Taking every token waits for all submitted frames to come back before the session is released;
  // the pool is dropped so it is rebuilt at the new size.
  if (parts_.outputSize.resolve(width, height) && encoder.hasSession()) {
    // Every submitted frame must have come back before the session goes away.
    for (int i = 0; i < kEncoderInFlightFrames; ++i) parts_.inFlight.acquire();
    encoder.release();
    pool_.reset();
    parts_.inFlight.release(kEncoderInFlightFrames);
    logLine(format("Reconfiguring HEVC encoder for source aspect %.3f",
                   static_cast<double>(width) / static_cast<double>(height)));
  }
  if (!encoder.hasSession()) {
    parts_.outputSize.resolve(width, height);
    const int w = static_cast<int>(parts_.outputSize.width());
    const int h = static_cast<int>(parts_.outputSize.height());
    logLine(format("Initializing fixed-size x265 encoder for %dx%d...", w, h));
    encoder.setup(w, h);
  }
  if (!pool_) {
    pool_ = std::make_unique<PixelBufferPool>(static_cast<int>(parts_.outputSize.width()),
                                              static_cast<int>(parts_.outputSize.height()));
  }
}

double ReadLoop::nextPresentationSeconds(double now) {
  double presentation = now - presentationEpoch_;
  // Written as a negated comparison so that a NaN time also takes the minimum step. Example: last
  // 2.0000005 and elapsed 2.0000008 gives 2.0000015.
  if (!(presentation > lastPresentationSeconds_ + kPresentationStep)) {
    presentation = lastPresentationSeconds_ + kPresentationStep;
  }
  lastPresentationSeconds_ = presentation;
  return presentation;
}

}  // namespace kestrova::encoder
