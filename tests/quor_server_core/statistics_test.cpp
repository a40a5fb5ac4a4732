/*
 * Tests for StatisticsManager, driven by hand-made timestamps from a fixed start instant and
 * checked through the StatisticsSummary and GraphStatistics events it logs into CaptureLog. A
 * frame is followed by its target timestamp: tracking, present, composed and encoded reports mark
 * server-side stages, and update_client_statistics joins the client's report to that history. The
 * cases cover how summaries catch up after a gap, how the network share is derived from the known
 * parts, frames evicted from the history, the present interval, the vsync grid, and the headset
 * battery.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quor/common/version.h"
#include "quor/server_core/server_core.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using events::GraphStatistics;
using events::StatisticsSummary;
using testing::CaptureLog;

const Instant t0 = Instant(std::chrono::hours(1));
constexpr Nanos kInterval = 10ms;

Duration d(Nanos n) {
  return to_duration(n);
}

// The 20 ms frame interval is what yields a client_fps of 50 in the summaries.
common::ClientStatistics report_for(Duration target, Nanos total) {
  common::ClientStatistics r;
  r.target_timestamp = target;
  r.frame_interval = d(20ms);
  r.total_pipeline_latency = d(total);
  return r;
}

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { log = CaptureLog::install(); }
  void TearDown() override { CaptureLog::uninstall(); }
  std::shared_ptr<CaptureLog> log;
  // A 256-entry history on a 10 ms interval, started at t0, so offsets from t0 are offsets from
  // the manager's start.
  StatisticsManager stats{256, kInterval, 0.0f, t0};
};

// Ten 3000-byte frames are 30000 bytes in the first half-second window, hence 20 packets per
// second and 2 × 30000 × 8 / 1e6 Mbit/s; the later catch-up summaries see no new frames and report
// zero rates.
TEST_F(StatisticsTest, SummaryCatchesUpHalfASecondPerReport) {
  const Duration ts{7, 0};
  stats.report_tracking_received(ts, t0);
  for (int i = 0; i < 10; ++i)
    stats.report_frame_encoded(Duration{100, std::uint32_t(i)}, 3000, t0);

  // Two seconds without a report: the next four reports each catch up 500 ms.
  for (int i = 0; i < 5; ++i) stats.update_client_statistics(report_for(ts, 30ms), t0 + 2001ms);

  // Reports at 2001 ms give four summaries, one per 500 ms caught up, while every report logs a
  // graph event, five in all.
  auto summaries = log->events_of<StatisticsSummary>();
  ASSERT_EQ(summaries.size(), 4u);
  EXPECT_EQ(summaries[0].video_packets_total, 10u);
  EXPECT_EQ(summaries[0].video_packets_per_sec, 20u);
  EXPECT_FLOAT_EQ(summaries[0].video_mbits_per_sec, 2.0f * 30000 * 8 / 1e6f);
  EXPECT_FLOAT_EQ(summaries[0].total_latency_ms, 30.0f);
  EXPECT_EQ(summaries[0].client_fps, 50u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(summaries[i].video_packets_total, 10u);
    EXPECT_EQ(summaries[i].video_packets_per_sec, 0u);
    EXPECT_EQ(summaries[i].video_mbits_per_sec, 0.0f);
  }
  EXPECT_EQ(log->events_of<GraphStatistics>().size(), 5u);
}

struct SplitCase {
  const char* name;
  Duration decode, decoder_queue, rendering, vsync, total;
  Nanos want_network;
  float want_throughput_bps;
};

class LatencySplit : public StatisticsTest, public ::testing::WithParamInterface<SplitCase> {};

// Tracking at 0, present at 4 ms, composed at 6 ms, encoded at 9 ms: 9 ms measured on the
// server, the client's parts are added to it.
TEST_P(LatencySplit, NetworkIsWhatTheKnownPartsLeave) {
  const SplitCase& c = GetParam();
  const Duration ts{3, 500};
  stats.report_tracking_received(ts, t0);
  stats.report_present(ts, 0ms, t0 + 4ms);
  stats.report_composed(ts, 1ms, t0 + 7ms);
  // The encoder share is 3 ms, encoded at 9 ms after the 6 ms composition.
  EXPECT_EQ(stats.report_frame_encoded(ts, 12'500, t0 + 9ms), 3ms);

  common::ClientStatistics r = report_for(ts, 0ms);
  r.video_decode = c.decode;
  r.video_decoder_queue = c.decoder_queue;
  r.rendering = c.rendering;
  r.vsync_queue = c.vsync;
  r.total_pipeline_latency = c.total;
  auto got = stats.update_client_statistics(r, t0 + 50ms);
  EXPECT_EQ(got.network_latency, c.want_network);
  EXPECT_EQ(got.game_time, 4ms);

  auto graphs = log->events_of<GraphStatistics>();
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_FLOAT_EQ(graphs[0].game_time_s, 0.004f);
  EXPECT_FLOAT_EQ(graphs[0].server_compositor_s, 0.002f);
  EXPECT_FLOAT_EQ(graphs[0].encoder_s, 0.003f);
  EXPECT_FLOAT_EQ(graphs[0].network_s, seconds_f32(c.want_network));
  EXPECT_NEAR(graphs[0].throughput_bps, c.want_throughput_bps, 1.0f);
  // 250 fps is one frame in the 4 ms between the start and the present.
  EXPECT_FLOAT_EQ(graphs[0].server_fps, 250.0f);  // presented 4 ms after the manager started
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatencySplit,
    ::testing::Values(
        SplitCase{"parts_fit", d(2ms), d(1ms), d(3ms), d(1ms), d(30ms), 14ms,
                  8.0f * 12'500 / 0.014f},
        // No network latency left: no throughput figure rather than one divided by 1 µs.
        SplitCase{"total_below_parts", d(2ms), d(1ms), d(3ms), d(1ms), d(10ms), 0ms, 0.0f},
        SplitCase{"client_durations_overflow",
                  {std::numeric_limits<std::uint64_t>::max(), 999'999'999},
                  {std::numeric_limits<std::uint64_t>::max(), 0},
                  d(3ms),
                  d(1ms),
                  {std::numeric_limits<std::uint64_t>::max(), 0},
                  0ms,
                  0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatisticsTest, ReportForAFrameNoLongerInTheHistoryOnlyEntersTheLatencyWindow) {
  StatisticsManager small{2, kInterval, 0.0f, t0};
  // With a two-entry history, tracking for seconds 1, 2 and 3 drops the frame at second 1.
  for (std::uint64_t s = 1; s <= 3; ++s) small.report_tracking_received(Duration{s, 0}, t0);
  ASSERT_EQ(small.history().size(), 2u);

  // The report names the dropped frame, so no split and no graph event, only the 20 ms total in
  // the latency window.
  auto got = small.update_client_statistics(report_for(Duration{1, 0}, 20ms), t0 + 1s);
  EXPECT_EQ(got.network_latency, 0ms);
  EXPECT_EQ(got.game_time, 0ms);
  EXPECT_TRUE(log->events().empty());
  // The window started with one zero value.
  EXPECT_EQ(to_nanos(small.average_total_latency()), 10ms);
}

TEST_F(StatisticsTest, PresentOfAnUnknownFrameKeepsTheLastInterval) {
  const Duration ts{1, 0};
  stats.report_tracking_received(ts, t0);
  stats.report_frame_encoded(ts, 1000, t0 + 1ms);
  EXPECT_TRUE(stats.report_present(ts, 0ms, t0 + 20ms));
  // A present for an unknown frame returns false and leaves the 20 ms interval, hence 50 fps and a
  // bitrate of 8 × 1000 bits over 0.020 s.
  EXPECT_FALSE(stats.report_present(Duration{9, 0}, 0ms, t0 + 30ms));
  stats.update_client_statistics(report_for(ts, 40ms), t0 + 40ms);
  auto graphs = log->events_of<GraphStatistics>();
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_FLOAT_EQ(graphs[0].server_fps, 50.0f);
  EXPECT_FLOAT_EQ(graphs[0].bitrate_bps, 8.0f * 1000 / 0.020f);
}

TEST_F(StatisticsTest, VsyncStaysOnTheGridOfWholeIntervals) {
  struct Step {
    Nanos at, want;
  } steps[] = {{0ms, 10ms}, {35ms, 5ms}, {35ms, 5ms},
               {40ms, 0ms}, {41ms, 9ms}, {std::chrono::hours(2) + 3ms, 7ms}};
  for (const auto& s : steps) {
    EXPECT_EQ(stats.duration_until_next_vsync(t0 + s.at), s.want) << s.at.count();
  }
}

TEST_F(StatisticsTest, HeadsetBatteryIsKeptWhateverTheClientSendsFirst) {
  // A hundred other devices report first; the head path's 0.5 still shows as 50 percent, plugged
  // in.
  for (std::uint64_t id = 1; id <= 100; ++id) stats.report_battery(id, 0.1f, false);
  stats.report_battery(common::hash_path_id("/user/head"), 0.5f, true);
  const Duration ts{1, 0};
  stats.report_tracking_received(ts, t0);
  stats.update_client_statistics(report_for(ts, 5ms), t0 + 600ms);
  auto summaries = log->events_of<StatisticsSummary>();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].battery_hmd, 50u);
  EXPECT_TRUE(summaries[0].hmd_plugged);
}

}  // namespace
}  // namespace quor::server_core
