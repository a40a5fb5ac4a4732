/*
 * Runs HEVC encoding on one worker thread that holds at most one waiting job. submit stores or
 * replaces that job under mutex_ and wakes the worker. The worker takes the job together with a
 * shared reference to the current session, encodes outside the lock, and then finish hands the
 * result on and returns the job's permit. setup and release swap session_ under mutex_, so an
 * encode already running keeps the session it started with. Bitrate and frame-rate changes travel
 * through atomics that the worker takes before each frame.
 */
#include "encoder/encode_stage.h"

#include <pthread.h>

#include <cmath>
#include <cstdlib>

#include "encoder/config.h"
#include "encoder/log.h"
#include "shared/stage_trace.h"

namespace kestrova::encoder {

HevcEncodeStage::HevcEncodeStage(EncodeStageSettings settings, PeerState& peer,
                                 InFlightFrames& inFlight, EncodedFrameOutput output,
                                 HevcSessionFactory factory)
    : settings_(settings),
      peer_(peer),
      inFlight_(inFlight),
      output_(std::move(output)),
      factory_(std::move(factory)),
      sessionBitrate_(settings.startBitrate),
      worker_([this](std::stop_token stop) { run(stop); }) {}

HevcEncodeStage::~HevcEncodeStage() {
  // The worker is joined before waiting_ is checked, so it cannot take the waiting job while its
  // permit is returned.
  worker_.request_stop();
  worker_.join();
  // A frame still waiting never reaches the output; its permit goes back with it.
  if (waiting_) inFlight_.release();
}

bool HevcEncodeStage::hasSession() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

void HevcEncodeStage::setup(int width, int height) {
  const SessionOptions options = readSessionOptions();
  HevcSettings hevc;
  hevc.width = width;
  hevc.height = height;
  // Each new session starts at the latest rates given to setBitrate and setExpectedFrameRate.
  hevc.bitrate = sessionBitrate_;
  hevc.keyFrameIntervalSeconds = settings_.keyFrameIntervalSeconds;
  hevc.tenBit = settings_.tenBit;
  hevc.lowLatency = options.lowLatency;
  hevc.quality = options.quality;
  hevc.expectedFrameRate = sessionFrameRate_;
  const IgnoredSetting ignored = [](const std::string& label, const std::string& status) {
    logLine("HEVC encoder ignored " + label + ": " + status);
  };
  int status = 0;
  std::unique_ptr<HevcSession> session = factory_(hevc, status, ignored);
  // A refused low-latency session is retried once with the standard rate control.
  if (!session && hevc.lowLatency) {
    logLine(
        format("Low-latency HEVC rate control is unavailable (%d); using the standard "
               "real-time encoder",
               status));
    hevc.lowLatency = false;
    session = factory_(hevc, status, ignored);
  }
  if (!session) {
    logLine(format("Failed to create x265 compression session: %d", status));
    // With no session, nothing can be streamed, so the process ends.
    std::exit(1);
  }
  {
    std::lock_guard lock(mutex_);
    // Replacing the pointer leaves a worker still holding the previous session free to finish with
    // it.
    session_ = std::move(session);
  }
  logLine(
      format("HEVC encoder ready: %dx%d %s %.1f Mbps keyframe=%.1fs pacing=%.0f Mbps "
             "lowLatency=%s",
             width, height, settings_.tenBit ? "Main10" : "Main",
             settings_.videoBitrate / 1'000'000.0, settings_.keyFrameIntervalSeconds,
             settings_.sendPacingBytesPerSecond * 8 / 1'000'000, hevc.lowLatency ? "yes" : "no"));
  // The first frame of every session is a key frame.
  peer_.requestKeyFrame();
}

void HevcEncodeStage::release() {
  std::lock_guard lock(mutex_);
  // An encode in progress holds its own reference, so the session closes when that encode ends, at
  // the reset after encoding.
  session_.reset();
}

Submission HevcEncodeStage::submit(FrameContext context, double presentationSeconds,
                                   bool forceKeyFrame) {
  Submission result;
  std::shared_ptr<YuvFrame> replacedPicture;  // let go after the lock
  {
    std::lock_guard lock(mutex_);
    if (!session_) {
      result.status = -1;
      return result;
    }
    // Seconds become rounded microseconds: 1.0166 s gives 1016600.
    Job job{std::move(context), static_cast<std::int64_t>(std::llround(presentationSeconds * 1e6)),
            forceKeyFrame};
    if (waiting_) {
      job.context.sequence = waiting_->context.sequence;
      job.forceKeyFrame = job.forceKeyFrame || waiting_->forceKeyFrame;
      replacedPicture = std::move(waiting_->context.pixelBuffer);
      result.replacedWaiting = true;
      // Counts the frame being encoded, if any, plus the new waiting frame.
      result.framesInEncoder = encoding_ ? 2 : 1;
      inFlight_.release();
    }
    waiting_ = std::move(job);
  }
  // The worker is woken after the lock is released.
  wake_.notify_one();
  return result;
}

void HevcEncodeStage::setBitrate(std::int32_t bitsPerSecond) {
  // sessionBitrate_ serves later sessions, and pendingBitrate_ serves the current session from its
  // next frame.
  sessionBitrate_ = bitsPerSecond;
  pendingBitrate_ = bitsPerSecond;
}

void HevcEncodeStage::setExpectedFrameRate(double framesPerSecond) {
  sessionFrameRate_ = framesPerSecond;
  pendingFrameRate_ = framesPerSecond;
}

void HevcEncodeStage::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "torvenc-encode");
  EncodedFrame frame;
  while (true) {
    Job job;
    std::shared_ptr<HevcSession> session;
    {
      std::unique_lock lock(mutex_);
      // A frame still waiting when the stage stops is not encoded (the destructor returns its
      // permit).
      if (!wake_.wait(lock, stop, [&] { return waiting_.has_value(); }) || stop.stop_requested()) {
        return;
      }
      job = std::move(*waiting_);
      waiting_.reset();
      encoding_ = true;
      session = session_;
    }
    // exchange(0) takes each request once; when the rate is set twice between frames, only the
    // last value applies.
    if (const std::int32_t bitrate = pendingBitrate_.exchange(0); bitrate > 0 && session) {
      if (const int status = session->setBitrate(bitrate); status != 0) {
        logLine(format("HEVC encoder ignored average bitrate: %d", status));
      }
    }
    if (const double rate = pendingFrameRate_.exchange(0); rate > 0 && session) {
      session->setExpectedFrameRate(rate);
    }
    traceStage("x265 stream=%u", job.context.sequence);
    // A session released after submit leaves null here, which counts as error -1, so a key frame
    // is requested.
    const int status = session ? session->encode(*job.context.pixelBuffer, job.presentationMicros,
                                                 job.forceKeyFrame, frame)
                               : -1;
    session.reset();  // a released session closes here, not on the next frame
    finish(job, status, frame);
  }
}

void HevcEncodeStage::finish(Job& job, int status, const EncodedFrame& frame) {
  // A negative status is an error, a positive one is a drop, and zero is a usable frame.
  if (status < 0) {
    logLine(format("Encoding error: %d", status));
    peer_.requestKeyFrame();
  } else if (status > 0) {
    peer_.requestKeyFrame();  // dropped by the encoder: no message
  } else if (output_) {
    traceStage("encoded stream=%u", job.context.sequence);
    output_(frame, job.context);
  }
  // The stage lets go of the picture before its permit returns.
  job.context.pixelBuffer.reset();
  {
    std::lock_guard lock(mutex_);
    // encoding_ is cleared before the permit returns, which keeps framesInEncoder in submit
    // accurate.
    encoding_ = false;
  }
  inFlight_.release();
}

}  // namespace kestrova::encoder
