// The encoder's spine on the main thread: take the newest complete frame slot, convert it into
// an input picture and hand it to the encoder, dropping rather than queueing when busy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/frame_converter.h"
#include "shared/shared_frame_memory.h"

namespace kestrova::encoder {

// Travels with one frame through the encoder to its output.
struct FrameContext {
  std::uint32_t sequence = 0;  // stream sequence
  double visionTimestamp = 0;  // headset-clock time of the render pose
  float transform[16] = {};    // render head transform, column-major
  std::shared_ptr<YuvFrame> pixelBuffer;
};

// What became of a frame handed to the encoder.
struct Submission {
  int status = 0;  // 0: accepted; otherwise the frame was dropped and no permit comes back
  // An earlier frame that was still waiting for the encoder was dropped for this one (its
  // permit is back); this frame took over its stream sequence and its key-frame request.
  bool replacedWaiting = false;
  int framesInEncoder = 0;  // frames the encoder held when it dropped the earlier one
};

// The encode stage as the read loop drives it. Main thread only, except that the stage gives
// back one InFlightFrames permit per submitted frame from wherever its output runs.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  virtual bool hasSession() const = 0;
  // Creates the session at this size (and prints its ready line). Ends the process when no
  // session can be made.
  virtual void setup(int width, int height) = 0;
  // Drops the session. The caller holds every in-flight permit, so no frame is inside.
  virtual void release() = 0;
  // Takes ownership of the frame. Once accepted, one permit comes back for it: after its
  // output, or when a newer frame replaces it before it was encoded.
  virtual Submission submit(FrameContext context, double presentationSeconds,
                            bool forceKeyFrame) = 0;
};

// Counts the frames it is given and lets each go at once.
class CountingFrameEncoder final : public FrameEncoder {
 public:
  explicit CountingFrameEncoder(InFlightFrames& inFlight) : inFlight_(inFlight) {}
  bool hasSession() const override { return session_; }
  void setup(int width, int height) override;
  void release() override { session_ = false; }
  Submission submit(FrameContext context, double presentationSeconds, bool forceKeyFrame) override;

  std::int64_t frames = 0;
  std::int64_t keyFrames = 0;
  int width = 0, height = 0;
  std::vector<std::uint32_t> streamSequences;

 private:
  InFlightFrames& inFlight_;
  bool session_ = false;
};

struct ReadLoopParts {
  SharedFrameMemory& memory;
  FrameConverter& converter;
  FrameEncoder& encoder;
  PeerState& peer;
  Diagnostics& diagnostics;
  InFlightFrames& inFlight;
  OutputSize& outputSize;
  std::function<double()> uptime;             // seconds, monotonic
  std::function<void(double seconds)> sleep;  // the loop's polling pauses
  // Run at the start of every step with the uptime (periodic senders and reports).
  std::function<void(double now)> beforeStep;
  // Run on each converted frame before it is encoded (drawing into the picture).
  std::function<void(YuvFrame& frame, double now)> decorate;
};

class ReadLoop {
 public:
  // Takes the sequence and capture-source state from the mapped memory as it is now.
  explicit ReadLoop(ReadLoopParts parts);

  void step();

  std::uint32_t lastSeq() const { return lastSeq_; }
  std::uint32_t streamSequence() const { return streamSequence_; }
  std::int64_t framesEncoded() const { return framesEncoded_; }
  std::int64_t droppedEncoderFrames() const { return droppedEncoderFrames_; }

 private:
  void ensureSession(std::uint32_t width, std::uint32_t height);
  // One frame dropped before the encoder: counted, and said on the first and every 90th.
  void countDrop(int framesInEncoder);
  double nextPresentationSeconds(double now);

  ReadLoopParts parts_;
  std::unique_ptr<PixelBufferPool> pool_;
  std::uint32_t lastSeq_ = 0;
  std::uint32_t streamSequence_ = 0;
  std::int64_t framesEncoded_ = 0;
  std::int64_t droppedEncoderFrames_ = 0;
  std::uint32_t lastCaptureSourceMode_ = 0;
  double presentationEpoch_ = 0;
  double lastPresentationSeconds_ = -1.0;
  double lastForcedKeyFrameAt_ = kNever;
};

}  // namespace kestrova::encoder
