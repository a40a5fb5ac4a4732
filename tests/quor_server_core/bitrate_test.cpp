/*
 * Exercises BitrateManager through its public calls. Helpers build BitrateConfig values in
 * adaptive or constant mode. The manager is fed frame reports (encoded sizes, latencies, presents)
 * on a clock counted from t0, and get_dynamic_encoder_params is read back; it answers with
 * parameters only when an update is due. The cases cover the throughput the starting windows give,
 * how often each mode answers, a frame-rate jump forcing an answer, bounds on the frame rate and
 * on pending frame sizes, measured frames displacing the starting windows, and the decoder limiter
 * lowering the ceiling.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quor/server_core/server_core.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using session::BitrateConfig;

// Every test times its calls as offsets from this one instant, an hour past the clock's zero.
const Instant t0 = Instant(std::chrono::hours(1));

// Builds a decoder limiter from its three settings: the latency in ms that counts as an overstep,
// how many oversteps in a row lower the ceiling, and the factor the ceiling is scaled by.
session::DecoderLatencyLimiter decoder_limiter(std::uint64_t max_ms, std::uint64_t frames,
                                               float multiplier) {
  session::DecoderLatencyLimiter l;
  l.max_decoder_latency_ms = max_ms;
  l.latency_overstep_frames = session::Usize{frames};
  l.latency_overstep_multiplier = multiplier;
  return l;
}

// The adaptive mode as a new session has it, with the given saturation multiplier.
BitrateConfig adaptive(float saturation) {
  session::BitrateModeAdaptive a;
  a.saturation_multiplier = saturation;
  a.encoder_latency_limiter = session::Switch<session::EncoderLatencyLimiter>::enabled({0.9f});
  a.decoder_latency_limiter =
      session::Switch<session::DecoderLatencyLimiter>::enabled(decoder_limiter(30, 90, 0.99f));
  BitrateConfig c;
  c.mode.value = a;
  c.history_size = session::Usize{256};
  return c;
}

BitrateConfig constant(std::uint64_t mbps) {
  BitrateConfig c;
  c.mode.value = mbps;
  c.history_size = session::Usize{256};
  return c;
}

// Takes the config by value and returns it with framerate adaptation switched on at the given
// multiplier, leaving the caller's config as it was.
BitrateConfig with_framerate_reset(BitrateConfig c, float multiplier) {
  c.adapt_to_framerate =
      session::Switch<session::BitrateAdaptiveFramerateConfig>::enabled({multiplier});
  return c;
}

// One starting-window case: a test name, the saturation multiplier, and the bitrate expected for
// it.
struct StartCase {
  const char* name;
  float saturation;
  float want_bps;
};

class StartingWindows : public ::testing::TestWithParam<StartCase> {};

// One 50,000-byte frame over 5 ms is 80 Mbps; the default limiters do not bite.
TEST_P(StartingWindows, GiveTheirThroughputTimesTheSaturation) {
  BitrateManager m(256, 60.0f, t0);
  auto got = m.get_dynamic_encoder_params(adaptive(GetParam().saturation), t0);
  ASSERT_TRUE(got);
  // With saturation 1 the answer is the window's own 50,000 × 8 bits / 0.005 s = 80 Mbps; at 0.95
  // it is 76 Mbps, and the scaled throughput directive reports the same figure.
  EXPECT_NEAR(got->params.bitrate_bps, GetParam().want_bps, 10.0f);
  EXPECT_NEAR(got->params.framerate, 60.0f, 0.01f);
  EXPECT_NEAR(*got->directives.scaled_calculated_throughput_bps, GetParam().want_bps, 10.0f);
  // No latency has been reported, so the decoder limiter leaves its ceiling at the float maximum,
  // and no manual cap is set.
  EXPECT_EQ(got->directives.decoder_latency_limiter_bps, std::numeric_limits<float>::max());
  EXPECT_FALSE(got->directives.manual_max_throughput_bps);
  EXPECT_EQ(got->directives.requested_bitrate_bps, got->params.bitrate_bps);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartingWindows,
                         ::testing::Values(StartCase{"saturation_1", 1.0f, 80'000'000.0f},
                                           StartCase{"default_0_95", 0.95f, 76'000'000.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BitrateManager, ConstantModeAnswersOnceUntilTheSettingsChange) {
  BitrateManager m(256, 90.0f, t0);
  auto first = m.get_dynamic_encoder_params(constant(30), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->params.bitrate_bps, 30'000'000.0f);
  EXPECT_FALSE(first->directives.scaled_calculated_throughput_bps);
  // An unchanged constant mode gives no answer at any later time, even a minute on; only a
  // different rate makes the next call answer.
  for (Nanos later : {Nanos(1ms), Nanos(2s), Nanos(60s)}) {
    EXPECT_FALSE(m.get_dynamic_encoder_params(constant(30), t0 + later));
  }
  auto changed = m.get_dynamic_encoder_params(constant(40), t0 + 61s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->params.bitrate_bps, 40'000'000.0f);
}

TEST(BitrateManager, AdaptiveModeRecomputesEverySecond) {
  BitrateManager m(256, 90.0f, t0);
  const auto config = adaptive(1.0f);
  EXPECT_TRUE(m.get_dynamic_encoder_params(config, t0));
  // Adaptive mode answers again once a full second has passed; 999 ms after the last answer is too
  // soon.
  EXPECT_FALSE(m.get_dynamic_encoder_params(config, t0 + 999ms));
  EXPECT_TRUE(m.get_dynamic_encoder_params(config, t0 + 1s));
}

TEST(BitrateManager, AFrameRateJumpForcesAnUpdate) {
  BitrateManager m(256, 90.0f, t0);
  // Constant mode on its own would not answer again, so framerate adaptation at 2.0 is what can
  // force the update here.
  const auto config = with_framerate_reset(constant(30), 2.0f);
  ASSERT_TRUE(m.get_dynamic_encoder_params(config, t0));
  Instant now = t0;
  // Twenty presents 11 ms apart set a steady mean interval without changing the config.
  for (int i = 0; i < 20; ++i) {
    now += 11ms;
    m.report_frame_present(config, now);
  }
  EXPECT_FALSE(m.get_dynamic_encoder_params(config, now));
  now += 100ms;  // a hitch of more than twice the mean
  m.report_frame_present(config, now);
  // The 100 ms interval is over 2 × 11 ms, so this call answers; the frame rate is taken from the
  // window's mean, (4 × 11 + 100) / 5 = 28.8 ms, about 34.7 fps.
  auto got = m.get_dynamic_encoder_params(config, now);
  ASSERT_TRUE(got);
  // The window kept its five newest intervals: four of 11 ms and the hitch.
  EXPECT_NEAR(got->params.framerate, 1.0f / 0.0288f, 0.1f);
}

TEST(BitrateManager, FrameRateOfSlowOrMissingFramesIsBounded) {
  struct Case {
    float initial_fps;
    float want;
  } cases[] = {{0.5f, 1.0f},
               {0.0f, 60.0f},
               {-5.0f, 60.0f},
               {std::numeric_limits<float>::quiet_NaN(), 60.0f}};
  // A starting rate below 1 fps is raised to 1, and zero, negative and NaN rates fall back to 60
  // fps, as the cases show.
  for (const auto& c : cases) {
    BitrateManager m(256, c.initial_fps, t0);
    auto got = m.get_dynamic_encoder_params(constant(10), t0);
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->params.framerate, c.want, 0.01f) << c.initial_fps;
  }
}

TEST(BitrateManager, MeasuredFramesReplaceTheStartingWindows) {
  // The first argument, 2, is the window length here, so each window keeps only its two newest
  // entries.
  BitrateManager m(2, 90.0f, t0);
  const auto config = adaptive(1.0f);
  for (std::uint32_t i = 0; i < 5; ++i)
    m.report_frame_encoded(Duration{1, i}, 1ms, 10'000 * (i + 1));
  // A report for the fourth frame discards the three before it and takes its size.
  m.report_frame_latencies(config, Duration{1, 3}, 10ms, 1ms);
  // Only the fifth frame's 50,000 bytes are left waiting for a latency report.
  EXPECT_EQ(m.pending_frame_sizes(), 1u);
  // The throughput is the mean size over the mean latency: 45,000 × 8 bits / 7.5 ms = 48 Mbps.
  auto got = m.get_dynamic_encoder_params(config, t0);
  ASSERT_TRUE(got);
  // Windows of two: sizes {50,000, 40,000}, latencies {5 ms, 10 ms}.
  EXPECT_NEAR(*got->directives.scaled_calculated_throughput_bps, 45'000 * 8 / 0.0075f, 1000.0f);
}

TEST(BitrateManager, FrameSizesWaitingForTheirLatencyAreBounded) {
  BitrateManager m(8, 90.0f, t0);
  // A thousand frames with no latency reports would grow the pending sizes without bound; they
  // stop at 8, the size passed to the constructor.
  for (std::uint32_t i = 0; i < 1000; ++i) m.report_frame_encoded(Duration{0, i}, 1ms, 1000);
  EXPECT_EQ(m.pending_frame_sizes(), 8u);
}

// A decoder limiter case: the network latency, the decoder latencies reported in turn for one
// frame time, and whether the ceiling ends lowered.
struct DecoderCase {
  const char* name;
  Nanos network;
  std::vector<Nanos> decoder_latencies;
  bool lowered;
};

class DecoderLimiter : public ::testing::TestWithParam<DecoderCase> {};

// Limit 30 ms after two oversteps in a row, multiplier 0.5.
TEST_P(DecoderLimiter, LowersTheCeilingAfterOverstepsInARow) {
  auto config = adaptive(1.0f);
  // Replaces the default decoder limiter so that two oversteps lower the ceiling, keeping the
  // cases short.
  std::get<session::BitrateModeAdaptive>(config.mode.value).decoder_latency_limiter =
      session::Switch<session::DecoderLatencyLimiter>::enabled(decoder_limiter(30, 2, 0.5f));
  BitrateManager m(256, 60.0f, t0);
  for (Nanos latency : GetParam().decoder_latencies) {
    m.report_frame_latencies(config, Duration{5, 0}, GetParam().network, latency);
  }
  if (!GetParam().lowered) {
    // When not lowered, the ceiling stays at the float maximum.
    EXPECT_EQ(m.dynamic_max_bitrate(), std::numeric_limits<float>::max());
    return;
  }
  // Like with like: a 50,000-byte frame every 1/60 s is 24 Mbps, halved.
  EXPECT_NEAR(m.dynamic_max_bitrate(), 12'000'000.0f, 10.0f);
  // The lowered ceiling also caps the bitrate the adaptive mode answers with, which would
  // otherwise be the starting window's 80 Mbps.
  auto got = m.get_dynamic_encoder_params(config, t0);
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->params.bitrate_bps, 12'000'000.0f, 10.0f);
}

// Only two latencies above 30 ms in a row lower it: 30 ms is not above the limit, a 10 ms report
// between them resets the run, and reports with zero network latency are not counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderLimiter,
    ::testing::Values(DecoderCase{"two_oversteps", 5ms, {31ms, 31ms}, true},
                      DecoderCase{"equal_is_no_overstep", 5ms, {30ms, 30ms, 30ms}, false},
                      DecoderCase{"interrupted", 5ms, {31ms, 10ms, 31ms}, false},
                      DecoderCase{"zero_network_latency_ignored", 0ms, {31ms, 31ms, 31ms}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::server_core
