/*
 * Exercises BridgeStatistics through its public calls: seconds_to_nanos, the link trouble score,
 * the latency sample window, and the periodic report lines it writes to the session log. Each test
 * feeds frames through account_frame with a byte count, a stamp and a time point. It adds client
 * records built by graph() through account_graph_statistics and counts key frame requests with
 * count_idr_request. It then reads the counters back or scans the logged text. A report is written
 * by the account_frame call whose time lies more than 5 s after the current period began, and that
 * call starts the next period, so the time points passed decide which lines appear.
 */
#include "bridge/bridge_statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "bridge/motion.h"
#include "tests/bridge_services/session_log_fixture.h"
#include "tests/support/test_support.h"

namespace kestrova::bridge {
namespace {

using kestrova::testing::PrintTo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Builds one client record with fixed stage times, so only the total and the network time vary.
// The headset line in HeadsetLineCarriesTheClientsFigures shows how they are summed: game 4 +
// server compositor 2 + encoder 6 = 12 ms for the Mac, decoder 3 ms, and decoder queue 1 + client
// compositor 2 + vsync queue 5 = 8 ms for the headset.
quor::events::GraphStatistics graph(float total_s, float network_s = 0.01f) {
  quor::events::GraphStatistics g;
  g.total_pipeline_latency_s = total_s;
  g.game_time_s = 0.004f;
  g.server_compositor_s = 0.002f;
  g.encoder_s = 0.006f;
  g.network_s = network_s;
  g.decoder_s = 0.003f;
  g.decoder_queue_s = 0.001f;
  g.client_compositor_s = 0.002f;
  g.vsync_queue_s = 0.005f;
  return g;
}

// 2.5e-9 s is 2.5 ns and rounds up to 3. Negative and NaN input give 0, and values past the uint64
// range, infinity included, saturate to UINT64_MAX.
TEST(SecondsToNanosTest, RoundsHalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(seconds_to_nanos(1.5), 1'500'000'000u);
  EXPECT_EQ(seconds_to_nanos(2.5e-9), 3u);
  EXPECT_EQ(seconds_to_nanos(-1.0), 0u);
  EXPECT_EQ(seconds_to_nanos(NAN), 0u);
  EXPECT_EQ(seconds_to_nanos(1e30), UINT64_MAX);
  EXPECT_EQ(seconds_to_nanos(INFINITY), UINT64_MAX);
}

// One scenario: frames sent, key frame requests, the network time of each client record fed in,
// and the score link_trouble must return for them.
struct TroubleCase {
  const char* name;
  int frames;
  int idr_requests;
  std::vector<float> network_s;  // one statistics record each
  std::uint32_t score;
};

class LinkTroubleTest : public ::testing::TestWithParam<TroubleCase> {};

// The cases fit one point per key frame request, plus two when 30 frames went out with no client
// record, where 29 frames add nothing. A 70 ms network time adds nothing, while in the slow case
// the two requests leave two more points for the 120 ms record.
TEST_P(LinkTroubleTest, ScoresAndResets) {
  const auto& c = GetParam();
  BridgeStatistics stats;
  const auto now = Clock::now();
  // Every frame carries the same time point, so no report period can end and the frame counters
  // checked below stay untouched.
  for (int i = 0; i < c.frames; ++i) stats.account_frame(1000, 0, now);
  for (int i = 0; i < c.idr_requests; ++i) stats.count_idr_request();
  for (float n : c.network_s) stats.account_graph_statistics(graph(0.05f, n));
  EXPECT_EQ(stats.link_trouble(), c.score);
  EXPECT_EQ(stats.link_trouble(), 0u) << "reading resets the counters";
  // Any client record sets this flag, and reading the score does not clear it.
  EXPECT_EQ(stats.link_stats().seen, !c.network_s.empty()) << "the seen flag survives";
  EXPECT_EQ(stats.frame_stats().frames_sent, static_cast<std::uint64_t>(c.frames))
      << "the report's counters are separate";
}

INSTANTIATE_TEST_SUITE_P(
    Scores, LinkTroubleTest,
    ::testing::Values(TroubleCase{"Quiet", 0, 0, {}, 0}, TroubleCase{"KeyFramesOnly", 10, 3, {}, 3},
                      TroubleCase{"TwentyNineFramesNoStatistics", 29, 1, {}, 1},
                      TroubleCase{"ThirtyFramesNoStatistics", 30, 1, {}, 3},
                      TroubleCase{"ThirtyFramesFastNetwork", 30, 0, {0.05f, 0.07f}, 0},
                      TroubleCase{"ThirtyFramesSlowNetwork", 30, 2, {0.05f, 0.12f}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatencySamplesTest, KeepTheWindowAndAreClearedWhenAHeadsetConnects) {
  BridgeStatistics stats;
  // With no samples the mean reads 0.
  EXPECT_EQ(stats.mean_latency_s(), 0.0f);
  stats.on_client_connected(3);
  // The connection set a window of 3, so of the four totals the oldest, 0.5, falls out and the
  // mean of 0.1, 0.2 and 0.3 is 0.2.
  for (float s : {0.5f, 0.1f, 0.2f, 0.3f}) stats.account_graph_statistics(graph(s));
  EXPECT_THAT(stats.latency_samples(), ElementsAre(0.1f, 0.2f, 0.3f));
  EXPECT_NEAR(stats.mean_latency_s(), 0.2f, 1e-6f);
  // A client record also sets the report's seen flag.
  EXPECT_TRUE(stats.frame_stats().seen);

  stats.on_client_connected(0);  // counts as 1
  // A new connection clears the samples and both seen flags.
  EXPECT_TRUE(stats.latency_samples().empty());
  EXPECT_FALSE(stats.frame_stats().seen);
  EXPECT_FALSE(stats.link_stats().seen);
  stats.account_graph_statistics(graph(0.4f));
  stats.account_graph_statistics(graph(0.6f));
  // With a window of one, only the newest total, 0.6, is kept.
  EXPECT_THAT(stats.latency_samples(), ElementsAre(0.6f));
}

// SetUp calls take_velocity_report before anything is tracked. The controllers line draws on
// motion recorded by controller_velocities, which is never given this BridgeStatistics object.
class PeriodicReportTest : public ::testing::Test {
 protected:
  void SetUp() override { take_velocity_report(); }

  // One report period of `frames` frames (at least 2) beginning at `begin`: the first there,
  // the last 5.2 s later, the others at 5 s, which is not yet past the period.
  void fill_period(int frames, Clock::time_point begin) {
    // 120 frames of 12,500 bytes make 12,000,000 bits, which over 5.2 s is about 2.3 Mbps. Only
    // the last frame lies more than 5 s after the first, so it alone writes the report.
    stats_.account_frame(12'500, 0, begin);
    for (int i = 2; i < frames; ++i) stats_.account_frame(12'500, 0, begin + 5s);
    stats_.account_frame(12'500, 0, begin + 5200ms);
  }
  // Returns, in log order, every session log text that contains needle, prefix included.
  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& t : log_.session_texts()) {
      if (t.find(needle) != std::string::npos) out.push_back(t);
    }
    return out;
  }

  BridgeStatistics stats_;
  // Declared after stats_ so that the object it is built with already exists.
  testing::ScopedSessionLog log_{stats_};
  const Clock::time_point start_ = Clock::now();
};

// The 19.2 fps is the 100 client records over the 5.2 s period (100 / 5.2 = 19.23), not the 120
// frames sent. The single request shows as 1 video loss, and the 50 ms total shows as the latency.
TEST_F(PeriodicReportTest, HeadsetLineCarriesTheClientsFigures) {
  for (int i = 0; i < 100; ++i) stats_.account_graph_statistics(graph(0.05f));
  stats_.count_idr_request();
  fill_period(120, start_);
  EXPECT_THAT(lines_with("headset:"),
              ElementsAre("[INFO] Kestrova: headset: 19.2 fps shown, latency 50 ms (Mac 12 ms, "
                          "network 10 ms, decode 3 ms, headset 8 ms), 1 video losses (IDRs asked "
                          "for), 2.3 Mbps sent"));
  EXPECT_THAT(lines_with("frames in"),
              ElementsAre(StartsWith("[INFO] Kestrova: 120 frames in 5.2 s, 0 stamped")));
  EXPECT_TRUE(lines_with("controllers:").empty()) << "no controller tracked this period";
  EXPECT_TRUE(lines_with("GRAPH").empty());
  // The report zeroes the frame counters it printed, while the link keeps all 100 records.
  EXPECT_EQ(stats_.frame_stats().samples, 0u) << "the report resets its counters";
  EXPECT_EQ(stats_.link_stats().samples, 100u) << "but not the link's";
}

// A frame exactly 5 s after the period start writes nothing; one 1 ns later reports.
TEST_F(PeriodicReportTest, ReportsOnlyAfterMoreThanFiveSeconds) {
  stats_.account_frame(1, 0, start_);
  stats_.account_frame(1, 0, start_ + 5s);
  EXPECT_TRUE(lines_with("headset:").empty());
  stats_.account_frame(1, 0, start_ + 5s + 1ns);
  EXPECT_EQ(lines_with("headset:").size(), 1u);
  // The next period starts at that report.
  stats_.account_frame(1, 0, start_ + 10s);
  EXPECT_EQ(lines_with("headset:").size(), 1u);
  // The new period began at 5 s + 1 ns, so 10 s is 1 ns short of its end and 10 s + 2 ns is 1 ns
  // past it.
  stats_.account_frame(1, 0, start_ + 10s + 2ns);
  EXPECT_EQ(lines_with("headset:").size(), 2u);
}

// Whether a client record arrived in an earlier period of the connection, the frames in the period
// under test, and the text expected right after "headset: ".
struct NoStatisticsCase {
  const char* name;
  bool statistics_earlier;
  int frames;
  const char* begins;
};

class NoClientStatisticsTest : public PeriodicReportTest,
                               public ::testing::WithParamInterface<NoStatisticsCase> {};

TEST_P(NoClientStatisticsTest, SaysWhyThereIsNoRate) {
  const auto& c = GetParam();
  // Connecting first clears the seen flags, so only the records fed below count.
  stats_.on_client_connected(256);
  if (c.statistics_earlier) {
    stats_.account_frame(1, 0, start_);
    stats_.account_graph_statistics(graph(0.05f));
    stats_.account_frame(1, 0, start_ + 5500ms);  // reports and starts the next period
    ASSERT_EQ(lines_with("headset:").size(), 1u);
    // The second period starts where the 5.5 s frame reported.
    fill_period(c.frames, start_ + 5500ms);
  } else {
    fill_period(c.frames, start_);
  }
  auto lines = lines_with("headset:");
  ASSERT_FALSE(lines.empty());
  // The last headset line is the one for the period fill_period filled.
  EXPECT_THAT(lines.back(), StartsWith(std::string("[INFO] Kestrova: headset: ") + c.begins));
  EXPECT_THAT(lines.back(), HasSubstr(", 0 video losses (IDRs asked for), "));
}

INSTANTIATE_TEST_SUITE_P(
    Periods, NoClientStatisticsTest,
    ::testing::Values(
        NoStatisticsCase{"FewFrames", false, 29, "no statistics from the client yet, 0 video"},
        NoStatisticsCase{"SecondOfVideo", false, 30, "0.0 fps shown, 0 video"},
        NoStatisticsCase{"StatisticsEarlierInTheConnection", true, 5, "0.0 fps shown, 0 video"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ages are taken from the newest sample, 1.022 s, giving 22, 11, 7 and 0 ms. That makes a mean of
// 40 / 4 = 10.0 ms and a max of 22.0 ms. Only 1.000 and 1.011 match a sample exactly, and the
// frame at 6 s writes the report.
TEST_F(PeriodicReportTest, StampsAreMatchedAgainstTheSampleTimes) {
  for (std::uint64_t ns : {1'000'000'000ull, 1'011'000'000ull, 1'022'000'000ull}) {
    stats_.push_sample_time(ns);
  }
  stats_.account_frame(1, 1.000, start_);       // exact, 22 ms old
  stats_.account_frame(1, 1.011, start_);       // exact, 11 ms old
  stats_.account_frame(1, 1.015, start_);       // not a sample's time, 7 ms old
  stats_.account_frame(1, 2.000, start_ + 6s);  // newer than every sample: age 0
  EXPECT_THAT(lines_with("frames in"),
              ElementsAre("[INFO] Kestrova: 4 frames in 6.0 s, 2 stamped with a sample's exact "
                          "time; stamp age (newest sample minus the stamp) mean 10.0 ms, max "
                          "22.0 ms"));
}

// The motion's second member, (0, 0, 1.5), gives the 1.5 m/s, and 0.0767 s prints as 77 ms. The
// use_poses flag of a period's track call picks the ending: poses' for true, headset's for false.
// The reports at 6 s and 12 s each cover one call, and the 18 s period tracked nothing, so it adds
// no line.
TEST_F(PeriodicReportTest, ControllersLineNamesTheVelocitySource) {
  std::array<VelocityEstimator, 2> estimators;
  auto track = [&](bool use_poses, double t) {
    ControllerMotion m{{}, {0, 0, 1.5f}, {}, MotionKind::Motion};
    controller_velocities({m, std::nullopt}, estimators, 0.0767f, use_poses, t);
  };
  stats_.account_frame(1, 0, start_);
  track(true, 1.0);
  stats_.account_frame(1, 0, start_ + 6s);
  track(false, 2.0);
  stats_.account_frame(1, 0, start_ + 12s);
  stats_.account_frame(1, 0, start_ + 18s);  // nothing tracked in this period
  EXPECT_THAT(lines_with("controllers:"),
              ElementsAre("[INFO] Kestrova: controllers: fastest 1.5 m/s as the headset sent it, "
                          "0.0 m/s from the poses moved back 77 ms (the game gets the poses')",
                          "[INFO] Kestrova: controllers: fastest 1.5 m/s as the headset sent it, "
                          "0.0 m/s from the poses moved back 77 ms (the game gets the "
                          "headset's)"));
}

}  // namespace
}  // namespace kestrova::bridge
