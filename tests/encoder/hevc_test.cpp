// The encoder's HEVC output, from the shared frame file to the bitstream, checked by decoding it
// with libavcodec.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "encoder/encode_stage.h"
#include "encoder/log.h"
#include "encoder/read_loop.h"
#include "tests/support/test_support.h"
#include "tools/headset_app_client/hevc_decoder.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::encoder {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::TempDir;

constexpr int kWidth = 256, kHeight = 128;
constexpr double kFramePeriod = 1.0 / 30;

struct Output {
  EncodedFrame frame;
  std::uint32_t sequence;
  double visionTimestamp;
};

// Collects the stage's output across threads.
class Collector {
 public:
  void add(const EncodedFrame& frame, const FrameContext& context) {
    std::lock_guard lock(mutex_);
    outputs_.push_back({frame, context.sequence, context.visionTimestamp});
  }
  std::vector<Output> take() {
    std::lock_guard lock(mutex_);
    return std::move(outputs_);
  }

 private:
  std::mutex mutex_;
  std::vector<Output> outputs_;
};

// Waits until every in-flight permit is back, i.e. the encoder has finished all it was given.
void waitIdle(InFlightFrames& inFlight) {
  for (int i = 0; i < kEncoderInFlightFrames; ++i) {
    ASSERT_TRUE(inFlight.try_acquire_for(20s));
  }
  inFlight.release(kEncoderInFlightFrames);
}

std::vector<std::uint8_t> accessUnit(const EncodedFrame& frame) {
  std::vector<std::uint8_t> au;
  if (frame.keyFrame) {
    for (const auto* set : {&frame.vps, &frame.sps, &frame.pps}) {
      au.insert(au.end(), kStartCode, kStartCode + 4);
      au.insert(au.end(), set->begin(), set->end());
    }
  }
  EXPECT_FALSE(appendAnnexB(frame.data, au).has_value());
  return au;
}

class HevcStream : public ::testing::TestWithParam<bool> {};

TEST_P(HevcStream, DecodesCleanlyWithKeyFramesOnTimeAndOnRequest) {
  const bool tenBit = GetParam();
  LogSink previous = setLogSink([](const std::string&) {});
  TempDir dir;
  SharedMapResult opened = createSharedFrameMemory(dir / "vr_shared_frame.dat");
  SharedFrameMemory& mem = *opened.mapping.memory();
  PeerState peer;
  Diagnostics diagnostics;
  InFlightFrames inFlight(kEncoderInFlightFrames);
  OutputSize outputSize(kWidth, kHeight, true);
  auto converter = makeCpuFrameConverter(1);
  Collector collector;
  HevcEncodeStage stage(EncodeStageSettings{.keyFrameIntervalSeconds = 0.5, .tenBit = tenBit}, peer,
                        inFlight,
                        [&](const EncodedFrame& f, const FrameContext& c) { collector.add(f, c); });
  double now = 500.0;
  ReadLoop loop(ReadLoopParts{.memory = mem,
                              .converter = *converter,
                              .encoder = stage,
                              .peer = peer,
                              .diagnostics = diagnostics,
                              .inFlight = inFlight,
                              .outputSize = outputSize,
                              .uptime = [&] { return now; },
                              .sleep = [](double) {},
                              .beforeStep = {},
                              .decorate = {}});

  constexpr int kFrames = 40;
  std::uint32_t counter = 0;
  std::vector<double> frameTimes;
  for (int n = 0; n < kFrames; ++n) {
    FrameMeta meta;
    meta.width = kWidth;
    meta.height = kHeight;
    meta.visionTimestamp = counter + 1;  // tells which pattern the frame carries
    const auto pixels = testing::testPattern(counter + 1, kWidth, kHeight);
    publishFrame(mem, counter, meta, pixels.data(), kWidth * 4);
    if (n == 7 || n == 8) peer.requestKeyFrame();
    frameTimes.push_back(now);
    loop.step();
    waitIdle(inFlight);
    now += kFramePeriod;
  }
  setLogSink(previous);

  const std::vector<Output> outputs = collector.take();
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kFrames));
  testing::HevcDecoder decoder;
  std::vector<int> keyFrames;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Output& o = outputs[i];
    const auto au = accessUnit(o.frame);
    if (i == 0) {
      ASSERT_TRUE(o.frame.keyFrame);
      const auto types = testing::nalTypes(au);
      ASSERT_GE(types.size(), 4u);
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}));
    }
    std::vector<testing::DecodedPicture> pictures;
    ASSERT_TRUE(decoder.decode(au, static_cast<std::int64_t>(i), pictures)) << "frame " << i;
    // One picture per access unit, at once and in order: nothing waits for a later frame.
    ASSERT_EQ(pictures.size(), 1u) << "frame " << i;
    const auto& picture = pictures[0];
    EXPECT_FALSE(picture.bidirectional);
    EXPECT_EQ(picture.keyFrame, o.frame.keyFrame) << "frame " << i;
    EXPECT_EQ(picture.bitDepth, tenBit ? 10 : 8);
    const auto expected = testing::expectedLuma(
        testing::testPattern(static_cast<std::uint32_t>(o.visionTimestamp), kWidth, kHeight),
        kWidth, kHeight);
    EXPECT_GT(testing::psnr(picture.luma, expected), 30.0) << "frame " << i;
    if (o.frame.keyFrame) keyFrames.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(decoder.profile(), tenBit ? "Main 10" : "Main");

  // The request at frame 7 is honoured at once; the one at frame 8 waits for the first frame
  // at least 0.1 s after it.
  int deferred = 9;
  while (frameTimes[deferred] - frameTimes[7] < 0.1) ++deferred;
  EXPECT_NE(std::find(keyFrames.begin(), keyFrames.end(), 7), keyFrames.end());
  EXPECT_NE(std::find(keyFrames.begin(), keyFrames.end(), deferred), keyFrames.end());
  EXPECT_EQ(std::find(keyFrames.begin(), keyFrames.end(), 8), keyFrames.end());
  for (std::size_t k = 1; k < keyFrames.size(); ++k) {
    EXPECT_LE(frameTimes[keyFrames[k]] - frameTimes[keyFrames[k - 1]], 0.5 + 1e-6);
  }
  EXPECT_LE(frameTimes.back() - frameTimes[keyFrames.back()], 0.5 + 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Depth, HevcStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Main10" : "Main"; });

// Noise that no motion search can predict, so every frame costs what the bitrate allows.
std::shared_ptr<BgraFrame> noiseFrame(int width, int height, std::uint32_t seed) {
  auto frame = std::make_shared<BgraFrame>(makeBgraFrame(width, height));
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : frame->pixels) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return frame;
}

TEST(HevcBitrate, LiveChangeTakesEffectWithoutKeyFrameOrStall) {
  LogSink previous = setLogSink([](const std::string&) {});
  PeerState peer;
  InFlightFrames inFlight(kEncoderInFlightFrames);
  Collector collector;
  HevcEncodeStage stage(EncodeStageSettings{.keyFrameIntervalSeconds = 30}, peer, inFlight,
                        [&](const EncodedFrame& f, const FrameContext& c) { collector.add(f, c); });
  constexpr int kW = 640, kH = 360, kHalf = 30;
  stage.setup(kW, kH);
  for (int n = 0; n < 2 * kHalf; ++n) {
    if (n == kHalf) stage.setBitrate(2'000'000);
    ASSERT_TRUE(inFlight.try_acquire_for(20s));
    FrameContext context;
    context.sequence = static_cast<std::uint32_t>(n);
    context.pixelBuffer = noiseFrame(kW, kH, static_cast<std::uint32_t>(n));
    ASSERT_EQ(stage.submit(std::move(context), n * kFramePeriod, n == 0), 0);
  }
  waitIdle(inFlight);
  setLogSink(previous);

  const auto outputs = collector.take();
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(2 * kHalf));  // no frame lost
  double before = 0, after = 0;
  for (int n = 0; n < 2 * kHalf; ++n) {
    EXPECT_EQ(outputs[n].frame.keyFrame, n == 0) << "frame " << n;
    // Settled halves: skip the opening key frame and the frames right after the change.
    if (n >= kHalf / 2 && n < kHalf) before += outputs[n].frame.data.size();
    if (n >= kHalf + kHalf / 2) after += outputs[n].frame.data.size();
  }
  // Settled frames take about their share of 20 Mbps at 30 frames a second.
  const double share = 20e6 / 30 / 8;
  EXPECT_GT(before / (kHalf / 2), 0.5 * share);
  EXPECT_LT(before / (kHalf / 2), 1.5 * share);
  EXPECT_LT(after, before * 0.5) << "before " << before << " after " << after;
}

}  // namespace
}  // namespace kestrova::encoder
