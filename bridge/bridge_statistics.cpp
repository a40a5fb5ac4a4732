/*
 * Collects the bridge's stream statistics in four blocks, each under its own mutex: a sliding
 * window of client latencies, the report's counters, the link counters and the frame-stamp timing.
 * Client records and key-frame requests go into both counter blocks, so the periodic report and
 * `link_trouble` each drain their own copy without disturbing the other. The report runs only from
 * `account_frame`, on the first frame after more than five seconds; no frames means no report. It
 * takes `frame_mutex_` while `timing_mutex_` is held, which sets the lock order.
 */
#include "bridge/bridge_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "bridge/motion.h"
#include "quor/common/log_records.h"
#include "quor/common/logging.h"

namespace kestrova::bridge {

namespace {

// Compared strictly (`>`) and checked only when a frame arrives.
constexpr std::chrono::seconds kReportPeriod{5};
// A second of video at the slowest frame rate the encoder runs.
constexpr std::uint64_t kFramesPerSecondOfVideo = 30;
// Mean network time per client record above which `link_trouble` treats the link as slow.
constexpr double kSlowNetworkS = 0.08;

}  // namespace

// For example, 40.0 with 1 place gives "40.0"; `%.*f` does the rounding.
std::string fixed_decimals(double value, int places) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
  return buffer;
}

void log_bridge_info(const std::string& text) {
  if (quor::common::level_enabled(quor::common::LogLevel::Info)) {
    quor::common::log(quor::common::LogLevel::Info, kBridgeLogTarget, text);
  }
}

// Each pass copies the text before the next marker, then the replacement, and drops the marker
// from `text`. For example, "a Kestrova: b" becomes "a Kestrova - b".
std::string without_headset_marker(std::string_view text) {
  // The replacement holds no colon, so no new marker can form across it.
  static constexpr std::string_view kBroken = "Kestrova - ";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = text.find(kHeadsetLineMarker); at != std::string_view::npos;
       at = text.find(kHeadsetLineMarker)) {
    out.append(text.substr(0, at)).append(kBroken);
    text.remove_prefix(at + kHeadsetLineMarker.size());
  }
  return out.append(text);
}

// Only `detail` is escaped and has its markers broken up; `what` is logged as given.
void log_bridge_error(std::string_view what, std::string_view detail) {
  quor::common::log(
      quor::common::LogLevel::Error, kBridgeLogTarget,
      std::string(what) + without_headset_marker(quor::common::escape_log_text(detail)));
}

// For example, 1.5 s gives 1'500'000'000. `!(ns > 0)` also catches NaN, because every comparison
// with NaN is false.
std::uint64_t seconds_to_nanos(double seconds) {
  const double ns = std::round(seconds * 1e9);
  if (!(ns > 0)) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (ns >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);
}

void StreamCounters::add(const quor::events::GraphStatistics& r) {
  samples += 1;
  total_s_sum += r.total_pipeline_latency_s;
  mac_s_sum += r.game_time_s + r.server_compositor_s + r.encoder_s;
  network_s_sum += r.network_s;
  decode_s_sum += r.decoder_s;
  headset_s_sum += r.decoder_queue_s + r.client_compositor_s + r.vsync_queue_s;
  seen = true;
}

// Keeping `seen` lets a later report say "0.0 fps shown" instead of "no statistics from the client
// yet".
void StreamCounters::reset() {
  const bool was_seen = seen;
  *this = StreamCounters{};
  seen = was_seen;
}

// The sample is pushed before trimming, so a window of 0 still keeps the newest one. With the
// default of 256, the 257th push drops the oldest.
void BridgeStatistics::account_graph_statistics(const quor::events::GraphStatistics& record) {
  {
    std::lock_guard lock(latency_mutex_);
    latency_samples_.push_back(record.total_pipeline_latency_s);
    const std::uint64_t keep = std::max<std::uint64_t>(latency_window_size_, 1);
    while (latency_samples_.size() > keep) latency_samples_.pop_front();
  }
  {
    std::lock_guard lock(frame_mutex_);
    frame_stats_.add(record);
  }
  std::lock_guard lock(link_mutex_);
  link_stats_.add(record);
}

void BridgeStatistics::count_idr_request() {
  {
    std::lock_guard lock(frame_mutex_);
    frame_stats_.idr_requests += 1;
  }
  std::lock_guard lock(link_mutex_);
  link_stats_.idr_requests += 1;
}

// Assigning fresh counters also clears `seen`, unlike `reset`.
void BridgeStatistics::on_client_connected(std::uint64_t statistics_history_size) {
  {
    std::lock_guard lock(frame_mutex_);
    frame_stats_ = StreamCounters{};
  }
  {
    std::lock_guard lock(link_mutex_);
    link_stats_ = StreamCounters{};
  }
  std::lock_guard lock(latency_mutex_);
  latency_window_size_ = statistics_history_size;
  latency_samples_.clear();
}

// Bounded at 2000 entries by dropping the oldest. `newest_sample_ns` takes the maximum, so a late,
// older sample never lowers it.
void BridgeStatistics::push_sample_time(std::uint64_t ns) {
  std::lock_guard lock(timing_mutex_);
  if (timing_.sample_times.size() >= FrameTiming::kMaxSampleTimes) {
    timing_.sample_times.pop_front();
  }
  timing_.sample_times.push_back(ns);
  timing_.newest_sample_ns = std::max(timing_.newest_sample_ns, ns);
}

// A negative count adds 0 bytes but still counts as a frame.
void BridgeStatistics::account_frame(std::int64_t byte_count, double timestamp_s,
                                     Clock::time_point now) {
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(byte_count, 0));
  {
    std::lock_guard lock(frame_mutex_);
    frame_stats_.bytes_sent += bytes;
    frame_stats_.frames_sent += 1;
  }
  {
    std::lock_guard lock(link_mutex_);
    link_stats_.bytes_sent += bytes;
    link_stats_.frames_sent += 1;
  }
  std::lock_guard lock(timing_mutex_);
  FrameTiming& t = timing_;
  const std::uint64_t stamp = seconds_to_nanos(timestamp_s);
  t.frames += 1;
  // The search runs from the newest sample back, where a current stamp is most likely to be found.
  if (std::find(t.sample_times.rbegin(), t.sample_times.rend(), stamp) != t.sample_times.rend()) {
    t.exact_stamps += 1;
  }
  // For example, newest sample 10'000'000 ns and stamp 8'000'000 ns give an age of 2 ms. A stamp
  // newer than every sample counts as age 0.
  const std::uint64_t age = t.newest_sample_ns >= stamp ? t.newest_sample_ns - stamp : 0;
  t.age_sum_ns += age;
  t.age_max_ns = std::max(t.age_max_ns, age);
  if (!t.period_start) t.period_start = now;
  // `frames` was just incremented, so the report can never divide by zero frames.
  if (now - *t.period_start > kReportPeriod && t.frames != 0) report(t, now);
}

// `fps shown` is client records divided by elapsed time: 450 records in 5.0 s give 90.0.
// 25'000'000 bytes over 5 s give 40.0 Mbps.
void BridgeStatistics::report(FrameTiming& t, Clock::time_point now) {
  const double elapsed_s = std::chrono::duration<double>(now - *t.period_start).count();
  const double frames = static_cast<double>(t.frames);
  log_bridge_info(
      "Kestrova: " + std::to_string(t.frames) + " frames in " +
      fixed_decimals(static_cast<float>(elapsed_s), 1) + " s, " + std::to_string(t.exact_stamps) +
      " stamped with a sample's exact time; stamp age (newest sample minus the stamp) mean " +
      fixed_decimals(static_cast<double>(t.age_sum_ns) / frames / 1e6, 1) + " ms, max " +
      fixed_decimals(static_cast<double>(t.age_max_ns) / 1e6, 1) + " ms");

  std::string headset;
  {
    std::lock_guard lock(frame_mutex_);
    const StreamCounters& s = frame_stats_;
    if (s.samples > 0) {
      const double n = static_cast<double>(s.samples);
      auto ms = [&](double sum) { return fixed_decimals(sum / n * 1000.0, 0); };
      headset = fixed_decimals(n / elapsed_s, 1) + " fps shown, latency " + ms(s.total_s_sum) +
                " ms (Mac " + ms(s.mac_s_sum) + " ms, network " + ms(s.network_s_sum) +
                " ms, decode " + ms(s.decode_s_sum) + " ms, headset " + ms(s.headset_s_sum) +
                " ms)";
    } else if (s.seen || s.frames_sent >= kFramesPerSecondOfVideo) {
      // After client statistics stopped coming, or after 30 frames went out with none, this reads
      // as a stall rather than a start-up.
      headset = "0.0 fps shown";
    } else {
      headset = "no statistics from the client yet";
    }
    headset += ", " + std::to_string(s.idr_requests) + " video losses (IDRs asked for), " +
               fixed_decimals(static_cast<double>(s.bytes_sent) * 8.0 / elapsed_s / 1e6, 1) +
               " Mbps sent";
    frame_stats_.reset();
  }
  log_bridge_info("Kestrova: headset: " + headset);

  const VelocityReport velocities = take_velocity_report();
  // The controllers line is written only when the marker is not `Reported`.
  if (velocities.marker != VelocityMarker::Reported) {
    log_bridge_info(
        "Kestrova: controllers: fastest " + fixed_decimals(velocities.max_reported_speed, 1) +
        " m/s as the headset sent it, " + fixed_decimals(velocities.max_estimated_speed, 1) +
        " m/s from the poses moved back " + fixed_decimals(velocities.lead_s * 1000.0, 0) +
        " ms (the game gets " +
        (velocities.marker == VelocityMarker::Headset ? "the headset's" : "the poses'") + ")");
  }

  // `sample_times` and `newest_sample_ns` carry over into the next period.
  t.period_start = now;
  t.frames = 0;
  t.exact_stamps = 0;
  t.age_sum_ns = 0;
  t.age_max_ns = 0;
}

// Takes a copy and resets under one lock, so no update falls between the two. For example, 3 IDR
// requests and 60 frames with a mean network time of 0.1 s score 3 + 2 = 5.
std::uint32_t BridgeStatistics::link_trouble() {
  StreamCounters s;
  {
    std::lock_guard lock(link_mutex_);
    s = link_stats_;
    link_stats_.reset();
  }
  std::uint64_t score = static_cast<std::uint32_t>(s.idr_requests);
  const bool slow_or_silent =
      s.samples == 0 || s.network_s_sum / static_cast<double>(s.samples) > kSlowNetworkS;
  if (s.frames_sent >= kFramesPerSecondOfVideo && slow_or_silent) score += 2;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(score, std::numeric_limits<std::uint32_t>::max()));
}

// The window is summed in double before dividing.
float BridgeStatistics::mean_latency_s() {
  std::lock_guard lock(latency_mutex_);
  if (latency_samples_.empty()) return 0.0f;
  double sum = 0;
  for (float s : latency_samples_) sum += s;
  return static_cast<float>(sum / static_cast<double>(latency_samples_.size()));
}

StreamCounters BridgeStatistics::frame_stats() {
  std::lock_guard lock(frame_mutex_);
  return frame_stats_;
}

StreamCounters BridgeStatistics::link_stats() {
  std::lock_guard lock(link_mutex_);
  return link_stats_;
}

std::vector<float> BridgeStatistics::latency_samples() {
  std::lock_guard lock(latency_mutex_);
  return {latency_samples_.begin(), latency_samples_.end()};
}

BridgeStatistics& bridge_statistics() {
  // Never destroyed: the core's threads may report while a host ends the process with exit().
  static BridgeStatistics& statistics = *new BridgeStatistics;
  return statistics;
}

}  // namespace kestrova::bridge
