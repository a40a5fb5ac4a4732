// The encode stage: frames from the read loop go through an HEVC session on the
// "torvenc-encode" thread; each one's outcome goes to the output (the sending side) on that
// thread, after which its in-flight permit is given back.
//
// x265 encodes one frame at a time, so frames must not queue in front of it: at most one frame
// waits while another is encoded, and a newer frame replaces the waiting one. The newer frame
// takes over the replaced one's stream sequence (so the stream has no gap) and its key-frame
// request; the replaced frame's permit goes back at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "encoder/encoder_state.h"
#include "encoder/hevc_session.h"
#include "encoder/read_loop.h"

namespace kestrova::encoder {

// What the stage needs besides the frames.
struct EncodeStageSettings {
  std::int32_t videoBitrate = 20'000'000;  // printed in the ready line
  std::int32_t startBitrate = 20'000'000;  // the session's first average bitrate
  double keyFrameIntervalSeconds = 3.0;
  bool tenBit = false;
  double sendPacingBytesPerSecond = 7.5e6;  // printed in the ready line
};

// Makes a session; the default is x265. Returns null with a status when it cannot.
using HevcSessionFactory = std::function<std::unique_ptr<HevcSession>(
    const HevcSettings&, int& status, const IgnoredSetting& ignored)>;

// Receives each usable encoded frame with the context of its picture (encode thread).
using EncodedFrameOutput = std::function<void(const EncodedFrame&, const FrameContext&)>;

class HevcEncodeStage final : public FrameEncoder {
 public:
  HevcEncodeStage(EncodeStageSettings settings, PeerState& peer, InFlightFrames& inFlight,
                  EncodedFrameOutput output, HevcSessionFactory factory = createX265Session);
  ~HevcEncodeStage() override;

  bool hasSession() const override;
  void setup(int width, int height) override;
  void release() override;
  Submission submit(FrameContext context, double presentationSeconds, bool forceKeyFrame) override;

  // Any thread: the session's average bitrate from its next frame on, and the rate later
  // sessions start at.
  void setBitrate(std::int32_t bitsPerSecond);
  // Any thread: the source's frame rate, which sizes each frame's share of the bitrate, from
  // the next frame on and for later sessions.
  void setExpectedFrameRate(double framesPerSecond);

 private:
  struct Job {
    FrameContext context;
    std::int64_t presentationMicros;
    bool forceKeyFrame;
  };
  void run(std::stop_token stop);
  void finish(Job& job, int status, const EncodedFrame& frame);

  EncodeStageSettings settings_;
  PeerState& peer_;
  InFlightFrames& inFlight_;
  EncodedFrameOutput output_;
  HevcSessionFactory factory_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<Job> waiting_;                   // guarded by mutex_
  bool encoding_ = false;                        // guarded by mutex_
  std::shared_ptr<HevcSession> session_;         // guarded by mutex_
  std::atomic<std::int32_t> pendingBitrate_{0};  // 0: no change asked
  std::atomic<double> pendingFrameRate_{0};      // 0: no change asked
  // Where the next session starts: a lowered rate survives a session rebuild.
  std::atomic<std::int32_t> sessionBitrate_;
  std::atomic<double> sessionFrameRate_{30};
  std::jthread worker_;  // last: stops before the rest goes
};

}  // namespace kestrova::encoder
