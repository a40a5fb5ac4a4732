/*
 * Drives ReadLoop one step at a time against shared frame memory created in a temp folder, with a
 * fake clock and sleep and test encoders, and checks which published slots are taken, dropped or
 * refused. The fixture publishes test patterns through publishFrame and builds each loop with
 * makeLoop. Its uptime and sleep hooks read `now` and add to `slept`. CountingFrameEncoder is read
 * for frames, key frames, sizes and stream sequences. HoldingFrameEncoder keeps frames, and with
 * them their in-flight permits, to reach the permit limit, and InterruptedConverter runs a hook in
 * the middle of a read to change the slot or the source.
 */
#include "encoder/read_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "encoder/log.h"
#include "tests/support/test_support.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::TempDir;

// Captures log lines for the life of the fixture.
class LogCapture {
 public:
  // Installs itself as the log sink; the destructor restores the previous one.
  LogCapture() {
    previous_ = setLogSink([this](const std::string& line) { lines.push_back(line); });
  }
  ~LogCapture() { setLogSink(previous_); }
  // Counts the lines that contain the needle, each line at most once.
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& line : lines) n += line.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;

 private:
  LogSink previous_;
};

// Holds on to every frame it is given (and so to its permit) until told to let them go.
class HoldingFrameEncoder final : public FrameEncoder {
 public:
  // Shares the loop's in-flight permits so that letGo can return them.
  explicit HoldingFrameEncoder(InFlightFrames& inFlight) : inFlight_(inFlight) {}
  bool hasSession() const override { return session_; }
  void setup(int, int) override { session_ = true; }
  void release() override { session_ = false; }
  // Keeps the context, which holds the frame's permit, and records the presentation time; nothing
  // is encoded.
  Submission submit(FrameContext context, double presentationSeconds, bool) override {
    presentations.push_back(presentationSeconds);
    held.push_back(std::move(context));
    return {};
  }
  // One release per held frame puts the permits back, as finished encodes would.
  void letGo() {
    for (std::size_t i = 0; i < held.size(); ++i) inFlight_.release();
    held.clear();
  }
  std::vector<FrameContext> held;
  std::vector<double> presentations;

 private:
  InFlightFrames& inFlight_;
  bool session_ = false;
};

// The real conversion, with a hook run while the slot is being read: the place where the Windows
// side may overwrite the slot or another source may take over.
class InterruptedConverter final : public FrameConverter {
 public:
  // The hook runs before the real conversion reads the slot, so any change it makes lands while
  // the frame is being taken.
  bool convert(const std::uint8_t* source, std::uint32_t format, int width, int height,
               YuvFrame& out) override {
    if (duringCopy) duringCopy();
    return real->convert(source, format, width, height, out);
  }
  std::unique_ptr<FrameConverter> real = makeCpuFrameConverter(1);
  std::function<void()> duringCopy;
};

class ReadLoopTest : public ::testing::Test {
 protected:
  // Output is fixed at 64x32 unless a test passes its own size to makeLoop.
  ReadLoopTest()
      : opened(createSharedFrameMemory(dir / "vr_shared_frame.dat")),
        mem(*opened.mapping.memory()),
        counting(inFlight),
        outputSize(64, 32, true) {}

  // uptime reads the fixture's now, and sleep only adds to slept, so a step never waits in real
  // time.
  ReadLoop makeLoop(FrameEncoder& encoder, OutputSize* size = nullptr) {
    return ReadLoop(ReadLoopParts{.memory = mem,
                                  .converter = converter,
                                  .encoder = encoder,
                                  .peer = peer,
                                  .diagnostics = diagnostics,
                                  .inFlight = inFlight,
                                  .outputSize = size ? *size : outputSize,
                                  .uptime = [this] { return now; },
                                  .sleep = [this](double s) { slept += s; },
                                  .beforeStep = {},
                                  .decorate = {}});
  }

  // Each call writes the next test pattern with a stride of width × 4 and a visionTimestamp one
  // past the writer counter, and returns the sequence the frame was published with.
  std::uint32_t publish(std::uint32_t width = 64, std::uint32_t height = 32,
                        std::uint32_t format = kFormatB8G8R8A8Unorm) {
    FrameMeta meta;
    meta.width = width;
    meta.height = height;
    meta.format = format;
    meta.visionTimestamp = writerCounter + 1;
    const auto pixels = testing::testPattern(writerCounter + 1, width, height);
    return publishFrame(mem, writerCounter, meta, pixels.data(), width * 4);
  }

  LogCapture log;
  TempDir dir;
  SharedMapResult opened;
  SharedFrameMemory& mem;
  std::uint32_t writerCounter = 0;
  InterruptedConverter converter;
  PeerState peer;
  Diagnostics diagnostics;
  // Permits for frames in flight inside the encoder; the holding test shows the limit as three.
  InFlightFrames inFlight{kEncoderInFlightFrames};
  CountingFrameEncoder counting;
  OutputSize outputSize;
  double now = 1000.0;
  double slept = 0;
};

// The writer is slower than the reader, so each frame is taken on the first of its two steps.
TEST_F(ReadLoopTest, SlowerWriterEveryFrameTakenOnce) {
  ReadLoop loop = makeLoop(counting);
  for (int i = 0; i < 5; ++i) {
    publish();
    loop.step();
    loop.step();  // nothing new: polls
    now += 0.011;
  }
  EXPECT_EQ(counting.frames, 5);
  EXPECT_EQ(counting.streamSequences, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(loop.lastSeq(), 5u);
  EXPECT_EQ(diagnostics.snapshot().capturedFrameCount, 5);
  EXPECT_EQ(diagnostics.snapshot().submittedFrameCount, 5);
  EXPECT_EQ(log.count("Initializing fixed-size x265 encoder for 64x32..."), 1);
  EXPECT_EQ(log.count("Queued capture frame seq=1, source=64x32 format=87, status=0"), 1);
  // Only three of the five frames get a "Queued" line.
  EXPECT_EQ(log.count("Queued capture frame"), 3);
}

// Three publishes before a step leave only the newest, sequence 3; the next two leave sequence 5.
TEST_F(ReadLoopTest, FasterWriterOnlyNewestTakenNeverTwice) {
  ReadLoop loop = makeLoop(counting);
  publish();
  publish();
  publish();
  loop.step();
  loop.step();
  publish();
  publish();
  loop.step();
  loop.step();
  EXPECT_EQ(counting.frames, 2);
  EXPECT_EQ(loop.lastSeq(), 5u);
}

TEST_F(ReadLoopTest, SkippedSlotsAreConsumedSilently) {
  ReadLoop loop = makeLoop(counting);
  // No frame yet (sequence 0), then an index past the two slots.
  loop.step();
  // Index 2 is past the two slots, so the step reads nothing and sleeps.
  mem.header.latestReadyIndex = 2;
  loop.step();
  // The two idle steps together slept 0.0011 s of fake time.
  EXPECT_NEAR(slept, 0.0011, 1e-9);
  mem.header.latestReadyIndex = 0;

  // A width of 8193, a zero height and a height of 4097 are each refused. The slot's sequence is
  // still consumed, so it is not retried; no session is created and nothing is logged.
  for (auto [width, height] : {std::pair{8193u, 16u}, {16u, 0u}, {16u, 4097u}}) {
    FrameSlot& slot = mem.slots[0];
    slot.header.width = width;
    slot.header.height = height;
    slot.header.format = kFormatB8G8R8A8Unorm;
    slot.header.sequenceNumber += 1;
    loop.step();
    EXPECT_EQ(loop.lastSeq(), slot.header.sequenceNumber);
    loop.step();
  }
  EXPECT_EQ(counting.frames, 0);
  EXPECT_FALSE(counting.hasSession());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ReadLoopTest, UnknownFormatIsRefusedAndAbandoned) {
  ReadLoop loop = makeLoop(counting);
  publish();
  FrameSlot& slot = mem.slots[latestReadyIndex(mem)];
  slot.header.format = 10;  // a 16-bit float format must never be read as BGRA
  loop.step();
  loop.step();
  EXPECT_EQ(counting.frames, 0);
  // Logged once though the loop stepped twice, because the slot's sequence was consumed.
  EXPECT_EQ(log.count("Could not convert SteamVR DXGI frame 64x32, format 10"), 1);
  EXPECT_EQ(loop.lastSeq(), slot.header.sequenceNumber);
  // The permit taken for the frame is returned when the conversion fails.
  EXPECT_TRUE(inFlight.try_acquire());  // the permit came back
  inFlight.release();
}

TEST_F(ReadLoopTest, SlotOverwrittenDuringTheCopyIsDroppedAndTheNextTaken) {
  ReadLoop loop = makeLoop(counting);
  publish();
  loop.step();
  ASSERT_EQ(counting.frames, 1);
  const std::size_t linesBefore = log.lines.size();

  // The writer publishes into the slot being read, as a fast game would.
  const std::uint32_t torn = publish();
  // Moving the sequence on by two in the middle of the copy marks the read as torn.
  converter.duringCopy = [&] { mem.slots[latestReadyIndex(mem)].header.sequenceNumber += 2; };
  loop.step();
  converter.duringCopy = {};
  EXPECT_EQ(counting.frames, 1) << "a torn frame was encoded";
  EXPECT_EQ(loop.lastSeq(), torn);
  EXPECT_EQ(log.lines.size(), linesBefore) << "dropped without a word";
  EXPECT_EQ(loop.streamSequence(), 1u) << "a dropped frame takes no stream sequence";
  // Every permit is free again, so the dropped frame holds none.
  for (int i = 0; i < kEncoderInFlightFrames; ++i) ASSERT_TRUE(inFlight.try_acquire());
  inFlight.release(kEncoderInFlightFrames);

  // The slot now holds a newer complete frame: it is taken.
  loop.step();
  // The next step takes the newer sequence, torn + 2, as stream sequence 2.
  EXPECT_EQ(counting.frames, 2);
  EXPECT_EQ(counting.streamSequences.back(), 2u);
}

TEST_F(ReadLoopTest, SourceSwitchDuringTheCopyDropsTheFrameThenReencodesWithAKeyFrame) {
  ReadLoop loop = makeLoop(counting);
  publish();
  loop.step();
  now += 1;
  const std::uint32_t slot = publish();
  // The source mode changes while the slot is being read, so that read is dropped.
  converter.duringCopy = [&] { mem.header.captureSourceMode = 2; };
  loop.step();
  converter.duringCopy = {};
  EXPECT_EQ(counting.frames, 1);
  EXPECT_EQ(loop.lastSeq(), slot);
  EXPECT_EQ(log.count("Capture source changed"), 0);
  for (int i = 0; i < kEncoderInFlightFrames; ++i) ASSERT_TRUE(inFlight.try_acquire());
  inFlight.release(kEncoderInFlightFrames);

  // The next step sees the switch and takes the same slot again, from the new source.
  loop.step();
  // The next step notices the switch, logs it and encodes the same slot from the new source as a
  // key frame.
  EXPECT_EQ(log.count("Capture source changed 0->2; continuing stream sequence 1"), 1);
  EXPECT_EQ(counting.frames, 2);
  EXPECT_EQ(counting.keyFrames, 2);
}

TEST_F(ReadLoopTest, CaptureSourceChangeReencodesTheSlotWithAKeyFrame) {
  ReadLoop loop = makeLoop(counting);
  publish();
  loop.step();
  EXPECT_EQ(counting.keyFrames, 1);
  now += 1;
  // The source changes with no new frame published, and the loop encodes the slot it already has
  // again.
  mem.header.captureSourceMode = 2;
  loop.step();
  EXPECT_EQ(log.count("Capture source changed 0->2; continuing stream sequence 1"), 1);
  EXPECT_EQ(counting.frames, 2);
  EXPECT_EQ(counting.keyFrames, 2);
  EXPECT_EQ(counting.streamSequences.back(), 2u);
}

TEST_F(ReadLoopTest, StreamSequenceStartsAtNewerSlotAndWraps) {
  // Sequences are compared across the wrap: 3 counts as newer than 0xFFFFFFFE, so the stream
  // continues from 3.
  mem.slots[0].header.sequenceNumber = 0xFFFFFFFE;
  mem.slots[1].header.sequenceNumber = 3;
  EXPECT_EQ(makeLoop(counting).streamSequence(), 3u);
  mem.slots[1].header.sequenceNumber = 0xFFFFFFFF;
  ReadLoop loop = makeLoop(counting);
  EXPECT_EQ(loop.streamSequence(), 0xFFFFFFFFu);
  writerCounter = 5;
  publish();
  loop.step();
  // After 0xFFFFFFFF the next stream sequence wraps to 0.
  EXPECT_EQ(counting.streamSequences, std::vector<std::uint32_t>{0});
}

TEST_F(ReadLoopTest, ForcedKeyFramesAtLeastATenthOfASecondApart) {
  ReadLoop loop = makeLoop(counting);
  publish();
  loop.step();  // the first frame answers the start-up request
  EXPECT_EQ(counting.keyFrames, 1);
  // A request 0.05 s after the first key frame is held back, and so is one at 0.099 s.
  now = 1000.05;
  peer.requestKeyFrame();
  publish();
  loop.step();
  EXPECT_EQ(counting.keyFrames, 1);  // still pending
  now = 1000.099;
  publish();
  loop.step();
  EXPECT_EQ(counting.keyFrames, 1);
  // At 1000.1, 0.1 s after the key frame at 1000, the pending request is honoured.
  now = 1000.1;
  publish();
  loop.step();
  EXPECT_EQ(counting.keyFrames, 2);
}

TEST_F(ReadLoopTest, ThreeFramesInFlightDropTheFourth) {
  HoldingFrameEncoder holding(inFlight);
  ReadLoop loop = makeLoop(holding);
  for (int i = 0; i < 4; ++i) {
    publish();
    loop.step();
  }
  EXPECT_EQ(holding.held.size(), 3u);
  // The fourth frame finds no permit, so it is dropped, counted and logged.
  EXPECT_EQ(loop.droppedEncoderFrames(), 1);
  EXPECT_EQ(log.count("Dropped capture frame: x265 has 3 frames in flight (total dropped=1)"), 1);
  loop.step();  // the dropped slot is not retried
  EXPECT_EQ(loop.droppedEncoderFrames(), 1);
  // Releasing the held permits lets the next frame in.
  holding.letGo();
  publish();
  loop.step();
  EXPECT_EQ(holding.held.size(), 1u);
  EXPECT_EQ(loop.framesEncoded(), 4);
  // The clock stood still: presentation times still move on by one microsecond each.
  ASSERT_EQ(holding.presentations.size(), 4u);
  EXPECT_DOUBLE_EQ(holding.presentations[0], 0.0);
  EXPECT_NEAR(holding.presentations[3] - holding.presentations[2], 1e-6, 1e-12);
}

TEST_F(ReadLoopTest, NewAspectRebuildsTheSession) {
  // Output follows the source's aspect, with 1920x1080 as its base.
  OutputSize following(1920, 1080, false);
  ReadLoop loop = makeLoop(counting, &following);
  publish(180, 100);
  loop.step();
  EXPECT_EQ(counting.width, 1932);
  publish(181, 100);  // under 1 %: same session
  loop.step();
  // An aspect of 1.0 differs by far more than 1 %, so the session is rebuilt at 1440x1440.
  publish(100, 100);
  loop.step();
  EXPECT_EQ(log.count("Reconfiguring HEVC encoder for source aspect 1.000"), 1);
  EXPECT_EQ(counting.width, 1440);
  EXPECT_EQ(counting.height, 1440);
  EXPECT_EQ(counting.frames, 3);
}

}  // namespace
}  // namespace kestrova::encoder
