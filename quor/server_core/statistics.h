// Statistics and frame timing of one stream: each video frame followed from its tracking sample
// to the client's report, the end-to-end latency split into its parts, packet, byte and loss
// counters, the dashboard's summary (twice a second) and graph (per client report) events, and
// the server's vsync grid.
//
// Lives behind the context's `statistics` lock; every member is called with it held for
// writing. Nothing here reads the clock: callers pass `now`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "quor/common/motion.h"
#include "quor/common/packets.h"
#include "quor/events/events.h"
#include "quor/server_core/timing.h"

namespace quor::server_core {

struct HistoryFrame {
  Duration target_timestamp;
  Instant tracking_received;
  Instant frame_present;
  Instant frame_composed;
  Instant frame_encoded;
  std::uint64_t frame_size = 0;
  Duration total_pipeline_latency;
};

// What a client report gives back to the statistics thread: the network latency goes to the
// bitrate controller, the game time out as `GameRenderLatency`.
struct ClientReportLatencies {
  Nanos network_latency{0};
  Nanos game_time{0};
};

class StatisticsManager {
 public:
  // Battery readings come from the network keyed by any device id the client names; past this
  // many devices new ids are ignored, except the headset's.
  static constexpr std::size_t kMaxBatteryDevices = 64;

  StatisticsManager(std::size_t max_history_size, Nanos nominal_server_frame_interval,
                    float steamvr_pipeline_frames, Instant now);

  void report_tracking_received(const Duration& target_timestamp, Instant now);
  // Whether the frame was found; either way the caller then tells the bitrate controller that a
  // frame was presented.
  bool report_present(const Duration& target_timestamp, Nanos offset, Instant now);
  void report_composed(const Duration& target_timestamp, Nanos offset, Instant now);

  // How long until the next vsync on the grid of whole frame intervals; between 0 and one
  // interval.
  Nanos duration_until_next_vsync(Instant now);

  // Counts one encoded frame and stamps its history entry; returns its encoder latency (zero
  // when the frame is not in the history).
  Nanos report_frame_encoded(const Duration& target_timestamp, std::uint64_t bytes, Instant now);
  void report_packet_lost();
  void report_battery(std::uint64_t device_id, float gauge, bool plugged);
  void set_bitrate_directives(const events::BitrateDirectives& directives);

  // Enters the client's report, emits `GraphStatistics` (and `StatisticsSummary` when its half
  // second is due) through the event log.
  ClientReportLatencies update_client_statistics(const common::ClientStatistics& report,
                                                 Instant now);

  // Mean of the client-reported total latencies: the dashboard's average video latency.
  Duration average_total_latency() const;
  Nanos steamvr_pipeline_latency() const { return steamvr_pipeline_latency_; }
  Nanos nominal_server_frame_interval() const { return nominal_server_frame_interval_; }
  const std::deque<HistoryFrame>& history() const { return history_buffer_; }

 private:
  HistoryFrame* find_frame(const Duration& target_timestamp);
  events::StatisticsSummary make_summary(float total_s, float network_s, float encoder_s,
                                         float decode_s, float client_fps, float server_fps);

  std::deque<HistoryFrame> history_buffer_;  // newest at the front
  std::size_t max_history_size_;
  common::SlidingAverage<Duration> latency_window_;
  Instant last_summary_time_;
  Instant last_frame_present_time_;
  Nanos last_frame_present_interval_{0};
  Nanos steamvr_pipeline_latency_;
  Instant last_vsync_time_;
  Nanos nominal_server_frame_interval_;
  std::map<std::uint64_t, std::pair<float, bool>> battery_;
  std::uint64_t video_packets_total_ = 0, video_packets_partial_sum_ = 0;
  std::uint64_t video_bytes_total_ = 0, video_bytes_partial_sum_ = 0;
  std::uint64_t packets_lost_total_ = 0, packets_lost_partial_sum_ = 0;
  events::BitrateDirectives bitrate_directives_;
};

}  // namespace quor::server_core
