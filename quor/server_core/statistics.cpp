/*
 * Follows each video frame by its target timestamp through a bounded history deque. The tracking
 * report adds the entry, and the present, composed and encoded reports stamp it. The client's
 * report then splits the end-to-end latency into parts, with the network share taken as the
 * remainder. Packet, byte and loss counters gather partial sums that `make_summary` doubles into
 * per-second rates and then zeroes. Summaries and graph events are emitted only from
 * `update_client_statistics`, and the vsync grid is advanced lazily from whatever `now` the caller
 * passes.
 */
#include "quor/server_core/statistics.h"

#include <algorithm>
#include <cmath>

#include "quor/common/version.h"
#include "quor/events/session_log.h"

namespace quor::server_core {

namespace {

// `make_summary` doubles the partial sums gathered over this period into per-second rates, so the
// factor 2 there holds only while this stays at half a second.
constexpr Nanos kSummaryPeriod = std::chrono::milliseconds(500);

// Intervals of a microsecond or less report 1,000,000 instead of dividing by a near-zero time; an
// 11.1 ms interval gives about 90 fps.
float fps_of(Nanos interval) {
  return is_positive_interval(interval) ? 1.0f / seconds_f32(interval) : 1'000'000.0f;
}

// Bits per second of `bytes` sent over `interval`; no figure (0) for an interval too short to
// have been measured, rather than one inflated a million times.
float bits_per_second(std::uint64_t bytes, Nanos interval) {
  if (!is_positive_interval(interval)) return 0.0f;
  // For example, 100,000 bytes over 10 ms gives 80,000,000 bits per second.
  return 8.0f * static_cast<float>(bytes) / seconds_f32(interval);
}

std::uint64_t headset_path_id() {
  // Hashed once on first use and shared by the battery cap and the summary's headset lookup.
  static const std::uint64_t id = common::hash_path_id("/user/head");
  return id;
}

}  // namespace

StatisticsManager::StatisticsManager(std::size_t max_history_size,
                                     Nanos nominal_server_frame_interval,
                                     float steamvr_pipeline_frames, Instant now)
    : max_history_size_(std::max<std::size_t>(max_history_size, 1)),
      last_summary_time_(now),
      last_frame_present_time_(now),
      last_vsync_time_(now),
      nominal_server_frame_interval_(std::max(nominal_server_frame_interval, Nanos(1))) {
  // The window starts with one zero entry; `update_client_statistics` pops the front once the
  // window reaches the history size.
  latency_window_.push_back(Duration{});
  // Non-finite or non-positive frame counts count as zero; for example, an 11.111 ms interval
  // times 1.5 frames gives about 16.67 ms.
  const double frames = std::isfinite(steamvr_pipeline_frames) && steamvr_pipeline_frames > 0
                            ? static_cast<double>(steamvr_pipeline_frames)
                            : 0.0;
  const double ns = static_cast<double>(nominal_server_frame_interval_.count()) * frames;
  // A product at or past the largest count saturates instead of overflowing the conversion to an
  // integer.
  steamvr_pipeline_latency_ =
      ns >= static_cast<double>(Nanos::max().count()) ? Nanos::max() : Nanos(std::int64_t(ns));
}

// Linear scan from newest to oldest; `report_tracking_received` never adds a second entry for a
// timestamp already in the history.
HistoryFrame* StatisticsManager::find_frame(const Duration& target_timestamp) {
  for (auto& frame : history_buffer_) {
    if (frame.target_timestamp == target_timestamp) return &frame;
  }
  return nullptr;
}

void StatisticsManager::report_tracking_received(const Duration& target_timestamp, Instant now) {
  // Every stamp starts at the receive time, so a stage that is never reported yields zero from the
  // saturating subtractions that use it.
  if (!find_frame(target_timestamp)) {
    history_buffer_.push_front(HistoryFrame{target_timestamp, now, now, now, now, 0, {}});
  }
  // Each call adds at most one entry, so a single pop of the oldest entry keeps the bound.
  if (history_buffer_.size() > max_history_size_) history_buffer_.pop_back();
}

bool StatisticsManager::report_present(const Duration& target_timestamp, Nanos offset,
                                       Instant now) {
  HistoryFrame* frame = find_frame(target_timestamp);
  if (!frame) return false;
  // The present is dated `offset` before the call; out-of-order presents give a zero interval, not
  // a negative one.
  const Instant present = now - offset;
  last_frame_present_interval_ = saturating_sub(present, last_frame_present_time_);
  last_frame_present_time_ = present;
  frame->frame_present = present;
  return true;
}

void StatisticsManager::report_composed(const Duration& target_timestamp, Nanos offset,
                                        Instant now) {
  // Timestamps that are not in the history are ignored.
  if (HistoryFrame* frame = find_frame(target_timestamp)) frame->frame_composed = now - offset;
}

Nanos StatisticsManager::duration_until_next_vsync(Instant now) {
  const Nanos interval = nominal_server_frame_interval_;
  const Nanos behind = saturating_sub(now, last_vsync_time_);
  // Advance by every whole interval whose end is already past, in one step rather than a loop
  // that a long pause would make run for millions of turns.
  if (behind > interval) last_vsync_time_ += interval * ((behind.count() - 1) / interval.count());
  return saturating_sub(last_vsync_time_ + interval, now);
}

Nanos StatisticsManager::report_frame_encoded(const Duration& target_timestamp, std::uint64_t bytes,
                                              Instant now) {
  // The counters advance even when the frame has fallen out of the history.
  video_packets_total_ += 1;
  video_packets_partial_sum_ += 1;
  video_bytes_total_ += bytes;
  video_bytes_partial_sum_ += bytes;
  HistoryFrame* frame = find_frame(target_timestamp);
  if (!frame) return Nanos(0);
  frame->frame_size = bytes;
  frame->frame_encoded = now;
  // If `report_composed` never found this frame, `frame_composed` still holds the tracking receive
  // time.
  return saturating_sub(frame->frame_encoded, frame->frame_composed);
}

void StatisticsManager::report_packet_lost() {
  packets_lost_total_ += 1;
  packets_lost_partial_sum_ += 1;
}

void StatisticsManager::report_battery(std::uint64_t device_id, float gauge, bool plugged) {
  auto it = battery_.find(device_id);
  // Known ids are always updated; new ids are admitted only below the cap, except the headset's,
  // so the map never exceeds 65 entries.
  if (it != battery_.end()) {
    it->second = {gauge, plugged};
  } else if (battery_.size() < kMaxBatteryDevices || device_id == headset_path_id()) {
    battery_.emplace(device_id, std::pair{gauge, plugged});
  }
}

void StatisticsManager::set_bitrate_directives(const events::BitrateDirectives& directives) {
  bitrate_directives_ = directives;
}

Duration StatisticsManager::average_total_latency() const {
  return common::sliding_average_duration(latency_window_);
}

events::StatisticsSummary StatisticsManager::make_summary(float total_s, float network_s,
                                                          float encoder_s, float decode_s,
                                                          float client_fps, float server_fps) {
  events::StatisticsSummary s;
  s.video_packets_total = video_packets_total_;
  // For example, 45 packets in the half second report as 90 per second.
  s.video_packets_per_sec = 2 * video_packets_partial_sum_;
  // Integer division truncates to whole megabytes.
  s.video_mbytes_total = video_bytes_total_ / 1'000'000;
  // 1,250,000 bytes in the half second gives 20 Mbit/s.
  s.video_mbits_per_sec = 2.0f * static_cast<float>(video_bytes_partial_sum_) * 8.0f / 1e6f;
  s.total_latency_ms = 1000.0f * total_s;
  s.network_latency_ms = 1000.0f * network_s;
  s.encode_latency_ms = 1000.0f * encoder_s;
  s.decode_latency_ms = 1000.0f * decode_s;
  s.packets_lost_total = packets_lost_total_;
  s.packets_lost_per_sec = 2 * packets_lost_partial_sum_;
  s.client_fps = saturating_whole<std::uint32_t>(client_fps);
  s.server_fps = saturating_whole<std::uint32_t>(server_fps);
  // The battery fields keep their defaults until the headset has reported.
  if (auto it = battery_.find(headset_path_id()); it != battery_.end()) {
    // A gauge of 0.85 gives 85; NaN or negative gauges give 0.
    s.battery_hmd = saturating_whole<std::uint32_t>(100.0f * it->second.first);
    s.hmd_plugged = it->second.second;
  }
  // Zeroed so that the next summary counts only what comes after this one.
  video_packets_partial_sum_ = 0;
  video_bytes_partial_sum_ = 0;
  packets_lost_partial_sum_ = 0;
  return s;
}

ClientReportLatencies StatisticsManager::update_client_statistics(
    const common::ClientStatistics& report, Instant now) {
  // Every report enters the average, even when its frame is not in the history.
  if (latency_window_.size() >= max_history_size_) latency_window_.pop_front();
  latency_window_.push_back(report.total_pipeline_latency);

  HistoryFrame* frame = find_frame(report.target_timestamp);
  // An unknown frame yields zero latencies and emits no events.
  if (!frame) return {};
  frame->total_pipeline_latency = report.total_pipeline_latency;

  const Nanos total = to_nanos(report.total_pipeline_latency);
  const Nanos game_time = saturating_sub(frame->frame_present, frame->tracking_received);
  const Nanos server_compositor = saturating_sub(frame->frame_composed, frame->frame_present);
  const Nanos encoder = saturating_sub(frame->frame_encoded, frame->frame_composed);
  const Nanos decode = to_nanos(report.video_decode);
  const Nanos decoder_queue = to_nanos(report.video_decoder_queue);
  const Nanos rendering = to_nanos(report.rendering);
  const Nanos vsync_queue = to_nanos(report.vsync_queue);
  Nanos known = game_time;
  for (Nanos part : {server_compositor, encoder, decode, decoder_queue, rendering, vsync_queue}) {
    known = saturating_add(known, part);
  }
  // The network share is what is left of the total after the known parts; for example, 50 ms total
  // minus 42 ms known gives 8 ms, and parts that exceed the total give 0.
  const Nanos network = total >= known ? total - known : Nanos(0);

  const float client_fps = fps_of(to_nanos(report.frame_interval));
  const float server_fps = fps_of(last_frame_present_interval_);

  if (last_summary_time_ + kSummaryPeriod < now) {
    // The due time steps by a fixed half second rather than jumping to `now`, so after a long gap
    // each following report emits a summary until the schedule catches up.
    last_summary_time_ += kSummaryPeriod;
    events::emit_event(make_summary(seconds_f32(total), seconds_f32(network), seconds_f32(encoder),
                                    seconds_f32(decode), client_fps, server_fps));
  }

  events::GraphStatistics graph;
  graph.total_pipeline_latency_s = seconds_f32(total);
  graph.game_time_s = seconds_f32(game_time);
  graph.server_compositor_s = seconds_f32(server_compositor);
  graph.encoder_s = seconds_f32(encoder);
  graph.network_s = seconds_f32(network);
  graph.decoder_s = seconds_f32(decode);
  graph.decoder_queue_s = seconds_f32(decoder_queue);
  graph.client_compositor_s = seconds_f32(rendering);
  graph.vsync_queue_s = seconds_f32(vsync_queue);
  graph.client_fps = client_fps;
  graph.server_fps = server_fps;
  graph.bitrate_directives = bitrate_directives_;
  // Throughput is the frame's bits over its network time, and bitrate is the same bits over the
  // last present interval; for example, 50,000 bytes over 5 ms gives 80 Mbit/s.
  graph.throughput_bps = bits_per_second(frame->frame_size, network);
  graph.bitrate_bps = bits_per_second(frame->frame_size, last_frame_present_interval_);
  events::emit_event(graph);

  return {network, game_time};
}

}  // namespace quor::server_core
