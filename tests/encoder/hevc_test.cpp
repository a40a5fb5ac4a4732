// The encoder's HEVC output, from the shared frame file to the bitstream, checked by decoding it
// with libavcodec.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <tuple>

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

// The frame path from a shared frame file to encoded frames: read loop, converter and x265
// stage with a stepped clock. Each frame is published, taken and encoded before the next.
struct SlotToStream {
  explicit SlotToStream(EncodeStageSettings settings)
      : previous(setLogSink([](const std::string&) {})),
        opened(createSharedFrameMemory(dir / "vr_shared_frame.dat")),
        mem(*opened.mapping.memory()),
        stage(settings, peer, inFlight,
              [this](const EncodedFrame& f, const FrameContext& c) { collector.add(f, c); }),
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
  ~SlotToStream() { setLogSink(previous); }

  void encode(const FrameMeta& meta, const std::vector<std::uint8_t>& pixels) {
    publishFrame(mem, counter, meta, pixels.data(), meta.width * 4);
    loop.step();
    waitIdle(inFlight);
    now += kFramePeriod;
  }

  LogSink previous;
  TempDir dir;
  SharedMapResult opened;
  SharedFrameMemory& mem;
  std::uint32_t counter = 0;
  PeerState peer;
  Diagnostics diagnostics;
  InFlightFrames inFlight{kEncoderInFlightFrames};
  OutputSize outputSize{kWidth, kHeight, true};
  std::unique_ptr<FrameConverter> converter = makeCpuFrameConverter(1);
  Collector collector;
  double now = 500.0;
  HevcEncodeStage stage;
  ReadLoop loop;
};

class HevcStream : public ::testing::TestWithParam<bool> {};

TEST_P(HevcStream, DecodesCleanlyWithKeyFramesOnTimeAndOnRequest) {
  const bool tenBit = GetParam();
  SlotToStream path(EncodeStageSettings{.keyFrameIntervalSeconds = 0.5, .tenBit = tenBit});
  constexpr int kFrames = 40;
  std::vector<double> frameTimes;
  for (int n = 0; n < kFrames; ++n) {
    FrameMeta meta;
    meta.width = kWidth;
    meta.height = kHeight;
    meta.visionTimestamp = path.counter + 1;  // tells which pattern the frame carries
    if (n == 7 || n == 8) path.peer.requestKeyFrame();
    frameTimes.push_back(path.now);
    path.encode(meta, testing::testPattern(path.counter + 1, kWidth, kHeight));
  }

  const std::vector<Output> outputs = path.collector.take();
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
    EXPECT_EQ(picture.colorMatrix, "bt709");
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
std::shared_ptr<YuvFrame> noiseFrame(int width, int height, std::uint32_t seed) {
  auto frame = std::make_shared<YuvFrame>(makeYuvFrame(width, height));
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : frame->pixels) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(16 + (state >> 8) % 220);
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
    ASSERT_EQ(stage.submit(std::move(context), n * kFramePeriod, n == 0).status, 0);
    // A source slower than the encoder: every frame is encoded, none replaced.
    waitIdle(inFlight);
  }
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

// ---------------------------------------------------------------------------------------------
// Colour.

struct FlatColour {
  const char* name;
  friend void PrintTo(const FlatColour& c, std::ostream* os) { *os << c.name; }
  std::uint8_t r, g, b;
};

class FlatColourThroughTheDecoder : public ::testing::TestWithParam<FlatColour> {};

// A flat picture from the frame slot, through conversion, x265 and libavcodec, and back to
// colour with the BT.709 matrix the stream signals: the colour the game drew comes back.
TEST_P(FlatColourThroughTheDecoder, ComesBackWithinAFewLevels) {
  const FlatColour& c = GetParam();
  SlotToStream path(EncodeStageSettings{});
  for (std::uint32_t format : {kFormatB8G8R8A8Unorm, kFormatR8G8B8A8UnormSrgb}) {
    const bool rgba = format == kFormatR8G8B8A8UnormSrgb;
    std::vector<std::uint8_t> pixels(kWidth * kHeight * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = rgba ? c.r : c.b;
      pixels[i + 1] = c.g;
      pixels[i + 2] = rgba ? c.b : c.r;
      pixels[i + 3] = 255;
    }
    FrameMeta meta;
    meta.width = kWidth;
    meta.height = kHeight;
    meta.format = format;
    path.encode(meta, pixels);
  }

  const auto outputs = path.collector.take();
  ASSERT_EQ(outputs.size(), 2u);
  testing::HevcDecoder decoder;
  for (const Output& o : outputs) {
    std::vector<testing::DecodedPicture> pictures;
    ASSERT_TRUE(decoder.decode(accessUnit(o.frame), 0, pictures));
    ASSERT_EQ(pictures.size(), 1u);
    const auto& picture = pictures[0];
    EXPECT_EQ(picture.colorMatrix, "bt709");
    ASSERT_FALSE(picture.cb.empty());
    // The middle of the picture, away from any edge effect.
    const double y = picture.luma[(kHeight / 2) * kWidth + kWidth / 2];
    const double cb = picture.cb[(kHeight / 4) * (kWidth / 2) + kWidth / 4];
    const double cr = picture.cr[(kHeight / 4) * (kWidth / 2) + kWidth / 4];
    const double luma = (y - 16) * 255 / 219;
    const double pb = (cb - 128) * 255 / 224, pr = (cr - 128) * 255 / 224;
    const double r = luma + 1.5748 * pr;
    const double b = luma + 1.8556 * pb;
    const double g = (luma - 0.2126 * r - 0.0722 * b) / 0.7152;
    EXPECT_NEAR(r, c.r, 4);
    EXPECT_NEAR(g, c.g, 4);
    EXPECT_NEAR(b, c.b, 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Colours, FlatColourThroughTheDecoder,
                         ::testing::Values(FlatColour{"Red", 200, 30, 40},
                                           FlatColour{"Green", 30, 190, 60},
                                           FlatColour{"Blue", 40, 50, 210},
                                           FlatColour{"Skin", 224, 172, 140},
                                           FlatColour{"Grey", 128, 128, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Rate control over ten seconds of 1080p.

// A turning game view: the test pattern sliding a few pixels a frame, with a little grain, so
// each frame costs about what a game's would and more than the bitrate allows at the finest
// quantiser.
YuvFrame movingPicture(int width, int height, int n) {
  const auto bgra =
      testing::testPattern(static_cast<std::uint32_t>(n * 3), static_cast<std::uint32_t>(width),
                           static_cast<std::uint32_t>(height));
  YuvFrame frame = makeYuvFrame(width, height);
  convertRowsToYuv(bgra.data(), width * 4, PixelOrder::bgra, 0, height, frame);
  std::uint32_t state = static_cast<std::uint32_t>(n) * 2654435761u + 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      std::uint8_t& sample = frame.y()[y * frame.lumaStride + x];
      sample = static_cast<std::uint8_t>(
          std::clamp<int>(sample + static_cast<int>(state % 9) - 4, 16, 235));
    }
  }
  return frame;
}

struct RateCase {
  const char* name;
  friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
  double sourceRate;  // frames a second the game delivers
  int encodedEvery;   // every n-th of them reaches x265 (1: it keeps up)
};

class RateControl : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateControl, StaysUnderTheBitrateAndItsOneSecondLimit) {
  const RateCase& c = GetParam();
  constexpr int kW = 1920, kH = 1080;
  constexpr double kSeconds = 10;
  constexpr double kBitrate = 20e6;
  std::vector<YuvFrame> pictures;
  for (int n = 0; n < 12; ++n) pictures.push_back(movingPicture(kW, kH, n));

  HevcSettings settings{.width = kW, .height = kH, .bitrate = static_cast<std::int32_t>(kBitrate)};
  settings.expectedFrameRate = c.sourceRate;
  int status = 0;
  auto session = createX265Session(settings, status, [](const auto&, const auto&) {});
  ASSERT_TRUE(session) << status;
  struct Sent {
    std::int64_t micros;
    std::size_t bytes;
  };
  std::vector<Sent> sent;
  const int frames = static_cast<int>(kSeconds * c.sourceRate);
  EncodedFrame out;
  for (int n = 0; n < frames; n += c.encodedEvery) {
    const auto micros = static_cast<std::int64_t>(std::llround(n * 1e6 / c.sourceRate));
    ASSERT_EQ(session->encode(pictures[n % pictures.size()], micros, n == 0, out), 0);
    sent.push_back({micros, out.data.size()});
  }

  double total = 0;
  for (const Sent& s : sent) total += static_cast<double>(s.bytes);
  const double average = total * 8 / kSeconds;
  // Each frame takes its share at the source's rate: an encoder that takes only every n-th
  // frame sends an n-th of the bitrate, not bigger frames.
  EXPECT_LE(average, 1.1 * kBitrate / c.encodedEvery) << "average " << average / 1e6 << " Mbps";
  if (c.encodedEvery == 1) {
    EXPECT_GE(average, 0.9 * kBitrate) << "average " << average / 1e6 << " Mbps";
  }
  // No second, wherever it starts, carries more than the data-rate limit of bitrate / 8 bytes.
  std::size_t first = 0;
  double window = 0;
  for (const Sent& s : sent) {
    window += static_cast<double>(s.bytes);
    while (sent[first].micros <= s.micros - 1'000'000) window -= sent[first++].bytes;
    EXPECT_LE(window, kBitrate / 8) << "second ending at " << s.micros / 1e6 << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, RateControl,
                         ::testing::Values(RateCase{"KeepsUpAt30", 30, 1},
                                           RateCase{"FallsBehindAt90", 90, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Effort and threads.

struct QualityCase {
  const char* name;
  friend void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }
  std::optional<double> quality;
  const char* preset;
};
class QualityPreset : public ::testing::TestWithParam<QualityCase> {};

TEST_P(QualityPreset, MapsOntoAnalysisEffortAndStillEncodes) {
  const QualityCase& c = GetParam();
  EXPECT_STREQ(x265PresetFor(c.quality), c.preset);
  // Every preset runs in one process next to the others and decodes.
  HevcSettings settings{.width = kWidth, .height = kHeight};
  settings.quality = c.quality;
  int status = 0;
  auto session = createX265Session(settings, status, [](const auto&, const auto&) {});
  ASSERT_TRUE(session) << status;
  EncodedFrame out;
  ASSERT_EQ(session->encode(movingPicture(kWidth, kHeight, 1), 0, true, out), 0);
  testing::HevcDecoder decoder;
  std::vector<testing::DecodedPicture> pictures;
  EXPECT_TRUE(decoder.decode(accessUnit(out), 0, pictures));
  EXPECT_EQ(pictures.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Values, QualityPreset,
                         ::testing::Values(QualityCase{"NotApplied", std::nullopt, "ultrafast"},
                                           QualityCase{"Low", 0.1, "ultrafast"},
                                           QualityCase{"Default", 0.9, "ultrafast"},
                                           QualityCase{"Higher", 0.95, "superfast"},
                                           QualityCase{"Nearly", 0.99, "veryfast"},
                                           QualityCase{"Best", 1.0, "faster"}),
                         [](const auto& info) { return std::string(info.param.name); });

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(X265Threads, SmallPicturesStayOffMostCores) {
  // Rows of 32-pixel coding units: 8 at 512x256 keep about four workers busy; 34 at 1080p
  // keep every core of a machine of up to 17.
  for (auto [w, h, most] : {std::tuple{512, 256, 4}, {1920, 1080, 17}}) {
    const auto expected = x265ThreadsFor(h, 64);
    EXPECT_LE(expected.poolThreads, most) << w << "x" << h;
    const std::size_t before = threadCount();
    HevcSettings settings{.width = w, .height = h};
    int status = 0;
    auto session = createX265Session(settings, status, [](const auto&, const auto&) {});
    ASSERT_TRUE(session);
    // x265 adds its pool and at most a few threads of its own (the frame encoder, lookahead).
    const auto pool = static_cast<std::size_t>(
        x265ThreadsFor(h, std::thread::hardware_concurrency()).poolThreads);
    EXPECT_LE(threadCount() - before, (expected.wavefront ? pool : 0) + 3) << w << "x" << h;
  }
}

// The session warms x265 up with pictures of its own before the stream starts: the first real
// picture is still a key frame that decodes on its own, asked for or not, and the second refers
// only to it.
TEST(HevcSession, StreamStartsAtTheFirstRealPicture) {
  int status = -1;
  auto session = createX265Session(HevcSettings{.width = kWidth, .height = kHeight}, status,
                                   [](const std::string&, const std::string&) {});
  ASSERT_TRUE(session) << status;
  testing::HevcDecoder decoder;
  for (std::uint32_t n = 1; n <= 2; ++n) {
    BgraFrame picture = makeBgraFrame(kWidth, kHeight);
    const auto pattern = testing::testPattern(n, kWidth, kHeight);
    std::copy(pattern.begin(), pattern.end(), picture.pixels.begin());
    EncodedFrame out;
    ASSERT_EQ(session->encode(picture, n * 33'333, false, out), 0) << n;
    EXPECT_EQ(out.keyFrame, n == 1) << n;
    std::vector<testing::DecodedPicture> pictures;
    ASSERT_TRUE(decoder.decode(accessUnit(out), n, pictures)) << n;
    ASSERT_EQ(pictures.size(), 1u) << n;
    EXPECT_GT(testing::psnr(pictures[0].luma, testing::expectedLuma(pattern, kWidth, kHeight)),
              30.0)
        << n;
  }
}

}  // namespace
}  // namespace kestrova::encoder
