// The hand-off between the read loop and the encode thread, with a session the test holds in
// the middle of a frame: what waits, what is replaced, and what comes out in which order.
#include "encoder/encode_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "encoder/log.h"
#include "encoder/read_loop.h"
#include "tests/encoder/log_capture.h"
#include "tests/support/test_support.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::encoder {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::TempDir;

// Encodes nothing until the test lets frames through, one by one.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;  // encode calls entered
  int allowed = 0;  // encode calls that may finish

  // Raises the number of encode calls that may finish and wakes every blocked GatedSession::encode
  // to re-check it.
  void allow(int count) {
    std::lock_guard lock(mutex);
    allowed += count;
    changed.notify_all();
  }
  // Waits at most 20 s, so a stage that never calls encode fails the assertion instead of hanging
  // the test run.
  bool waitStarted(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return started >= count; });
  }
};

// Each encode takes the next index under the gate's lock and blocks until allowed exceeds that
// index. For example, the third call, index 2, returns only after allow has brought the total to
// 3. The payload is fixed, while the key-frame flag and timestamp echo the inputs, so the test
// sees what the stage forwarded.
class GatedSession final : public HevcSession {
 public:
  explicit GatedSession(Gate& gate) : gate_(gate) {}
  using HevcSession::encode;
  int encode(const YuvFrame&, std::int64_t presentationMicros, bool forceKeyFrame,
             EncodedFrame& out) override {
    std::unique_lock lock(gate_.mutex);
    // Taken under the lock, so calls get distinct indices 0, 1, 2… in the order they enter.
    const int mine = gate_.started++;
    // Wakes waitStarted, which waits on the same condition variable for started to grow.
    gate_.changed.notify_all();
    gate_.changed.wait(lock, [&] { return gate_.allowed > mine; });
    out.data = {0, 0, 0, 1, 0x02};
    out.keyFrame = forceKeyFrame;
    out.presentationMicros = presentationMicros;
    return 0;
  }
  int setBitrate(std::int32_t) override { return 0; }
  void setExpectedFrameRate(double) override {}

 private:
  Gate& gate_;
};

// Counts the captured lines that contain needle; each match adds the bool as 1.
int countLines(const LogCapture& log, const std::string& needle) {
  int n = 0;
  for (const auto& line : log.lines) n += line.find(needle) != std::string::npos;
  return n;
}

struct Output {
  std::uint32_t sequence;
  double visionTimestamp;
  bool keyFrame;
};

class EncodeStageTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not the order written here. opened comes before mem,
  // and gate, outputs and outputMutex come before stage, which comes before loop. Reordering the
  // declarations would hand stage or loop references to members not yet constructed.
  EncodeStageTest()
      : opened(createSharedFrameMemory(dir / "vr_shared_frame.dat")),
        mem(*opened.mapping.memory()),
        stage(
            EncodeStageSettings{}, peer, inFlight,
            [this](const EncodedFrame& frame, const FrameContext& context) {
              // Runs on the encode thread, so outputs is guarded by outputMutex.
              std::lock_guard lock(outputMutex);
              outputs.push_back({context.sequence, context.visionTimestamp, frame.keyFrame});
            },
            [this](const HevcSettings&, int& status, const IgnoredSetting&) {
              status = 0;
              return std::make_unique<GatedSession>(gate);
            }),
        loop(ReadLoopParts{.memory = mem,
                           .converter = *converter,
                           .encoder = stage,
                           .peer = peer,
                           .diagnostics = diagnostics,
                           .inFlight = inFlight,
                           .outputSize = outputSize,
                           .uptime = [this] { return now; },
                           .sleep = [](double) {},
                           .beforeStep = {},
                           .decorate = {}}) {}

  // Runs before any member is destroyed. Lifting the gate lets an encode still blocked return, so
  // the stage is not torn down mid-call.
  ~EncodeStageTest() override { gate.allow(1000); }

  // Publishes a frame whose visionTimestamp names it, and lets the loop take it.
  void frame(double name) {
    FrameMeta meta;
    meta.width = 64;
    meta.height = 32;
    meta.visionTimestamp = name;
    // The pattern seed follows the writer counter, so successive frames carry different pixels.
    const auto pixels = testing::testPattern(writerCounter + 1, 64, 32);
    publishFrame(mem, writerCounter, meta, pixels.data(), 64 * 4);
    // One loop step takes the published frame. The fake clock then advances 0.2 s, and since sleep
    // does nothing, a step never waits for real time.
    loop.step();
    now += 0.2;
  }
  // Takes every free permit while counting them, then gives the same number back, leaving the
  // semaphore as it was. The result is the number of permits not held by frames.
  int freePermits() {
    int free = 0;
    while (inFlight.try_acquire()) ++free;
    inFlight.release(free);
    return free;
  }
  std::vector<Output> waitForOutputs(std::size_t count) {
    // Polls every 1 ms for up to 20 s. On timeout it returns whatever arrived, so callers must
    // check the size themselves.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      std::lock_guard lock(outputMutex);
      if (outputs.size() >= count) return outputs;
    }
    std::lock_guard lock(outputMutex);
    return outputs;
  }

  LogCapture log;
  TempDir dir;
  SharedMapResult opened;
  SharedFrameMemory& mem;
  std::uint32_t writerCounter = 0;
  std::unique_ptr<FrameConverter> converter = makeCpuFrameConverter(1);
  PeerState peer;
  Diagnostics diagnostics;
  InFlightFrames inFlight{kEncoderInFlightFrames};
  // A fixed 64×32 output that matches the published frames, so no scaling happens.
  OutputSize outputSize{64, 32, true};
  double now = 1000;
  Gate gate;
  std::mutex outputMutex;
  std::vector<Output> outputs;
  HevcEncodeStage stage;
  ReadLoop loop;
};

// Frame 1 blocks inside the encoder while frames 2, 3 and 4 arrive in turn. Each newer frame
// replaces the waiting one, which makes two drops but only one log line. Allowing two encodes then
// yields frames 1 and 4 with consecutive sequence numbers. Frame 4 also inherits frame 2's
// key-frame request. Of five captured frames, three reach the encoder.
TEST_F(EncodeStageTest, ANewerFrameReplacesTheOneWaitingAndTakesItsPlace) {
  frame(1);  // the session's first frame: a key frame, held inside the encoder
  ASSERT_TRUE(gate.waitStarted(1));
  peer.requestKeyFrame();
  frame(2);  // waits, carrying the key-frame request
  frame(3);  // replaces 2
  frame(4);  // replaces 3
  EXPECT_EQ(loop.droppedEncoderFrames(), 2);
  EXPECT_EQ(countLines(log, "Dropped capture frame: x265 has 2 frames in flight (total dropped=1)"),
            1);
  EXPECT_EQ(countLines(log, "Dropped capture frame"), 1) << "the second drop is thinned";
  EXPECT_EQ(freePermits(), 1) << "only the frame inside and the one waiting hold permits";

  gate.allow(2);
  const auto out = waitForOutputs(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].visionTimestamp, 1);
  EXPECT_EQ(out[1].visionTimestamp, 4) << "the newest frame is encoded";
  EXPECT_EQ(out[1].sequence, out[0].sequence + 1) << "no gap in the stream";
  EXPECT_TRUE(out[1].keyFrame) << "the replaced frame's key-frame request was handed on";

  frame(5);
  gate.allow(1);
  const auto all = waitForOutputs(3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].sequence, out[0].sequence + 2);
  EXPECT_FALSE(all[2].keyFrame);
  EXPECT_EQ(diagnostics.snapshot().submittedFrameCount, 3) << "frames that reached x265";
  EXPECT_EQ(diagnostics.snapshot().capturedFrameCount, 5);
  EXPECT_EQ(freePermits(), kEncoderInFlightFrames);
}

// Each frame is let through only after its encode has started, so none ever waits behind another
// and nothing is dropped.
TEST_F(EncodeStageTest, AFrameWaitsOnlyWhileAnotherIsEncoded) {
  frame(1);
  ASSERT_TRUE(gate.waitStarted(1));
  gate.allow(1);
  waitForOutputs(1);
  // Nothing inside now: each later frame goes straight in, none is dropped.
  for (int n = 2; n <= 4; ++n) {
    frame(n);
    ASSERT_TRUE(gate.waitStarted(n));
    gate.allow(1);
    waitForOutputs(static_cast<std::size_t>(n));
  }
  EXPECT_EQ(loop.droppedEncoderFrames(), 0);
  EXPECT_EQ(waitForOutputs(4).size(), 4u);
}

}  // namespace
}  // namespace kestrova::encoder
