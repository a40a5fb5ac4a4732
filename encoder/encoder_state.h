// State shared between the encoder's threads: key-frame requests and the headset peer behind
// `peerLock`, the pipeline counters behind `encoderDiagnosticLock`. The two locks are never
// held together.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>

namespace kestrova::encoder {

// "Never happened" for times kept as seconds of uptime: any time is after it.
inline constexpr double kNever = -std::numeric_limits<double>::infinity();

// Frames handed to the encoder and not yet back through its output: the read loop drops a frame
// rather than wait when all permits are out.
inline constexpr int kEncoderInFlightFrames = 3;
using InFlightFrames = std::counting_semaphore<kEncoderInFlightFrames>;

class Connection;

class PeerState {
 public:
  void requestKeyFrame() {
    std::lock_guard lock(peerLock);
    keyFrameRequested = true;
  }
  // Takes and clears the request.
  bool consumeKeyFrameRequest() {
    std::lock_guard lock(peerLock);
    const bool wanted = keyFrameRequested;
    keyFrameRequested = false;
    return wanted;
  }

  std::mutex peerLock;
  // Everything below is guarded by peerLock.
  bool keyFrameRequested = true;
  bool peerNeedsKeyFrame = true;
  std::uint64_t peerGeneration = 0;
  std::shared_ptr<Connection> videoPeer;
  double lastClientDiagnosticsAt = kNever;
};

struct PipelineCounters {
  std::int64_t capturedFrameCount = 0;
  std::int64_t submittedFrameCount = 0;
  std::int64_t compressedFrameCount = 0;
  std::int64_t transmittedFrameCount = 0;
  std::int64_t droppedTransportFrames = 0;
  std::int64_t sentVideoPacketCount = 0;
  std::int64_t videoPacketSendErrorCount = 0;
  std::int64_t videoBytesSent = 0;
  std::int64_t posePacketCount = 0;
  double lastPoseReceivedAt = 0;
};

class Diagnostics {
 public:
  // Runs `change` on the counters under encoderDiagnosticLock and returns what it returns.
  template <typename Change>
  auto update(Change&& change) {
    std::lock_guard lock(encoderDiagnosticLock_);
    return change(counters_);
  }
  PipelineCounters snapshot() {
    std::lock_guard lock(encoderDiagnosticLock_);
    return counters_;
  }

 private:
  std::mutex encoderDiagnosticLock_;
  PipelineCounters counters_;
};

}  // namespace kestrova::encoder
