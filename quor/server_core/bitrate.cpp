/*
 * Turns reports about presented frames, encoded frame sizes and latencies into encoder bitrate and
 * frame-rate decisions. Each report lands in a sliding window trimmed to `history_size_` values.
 * An encoded frame's size waits in `packet_sizes_` until the client reports the network latency
 * for the same target timestamp. `report_frame_present` and the decoder-latency limiter can raise
 * `update_needed_`. `get_dynamic_encoder_params` recomputes when that flag is set, when the
 * settings change, or once a second in adaptive mode, and otherwise returns nothing.
 */
#include "quor/server_core/bitrate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quor::server_core {

namespace {

// In adaptive mode the decision is recomputed at least this often even without a new report.
constexpr Nanos kAdaptiveUpdatePeriod = std::chrono::seconds(1);
// The frame-rate figure is kept for the most recent intervals after a jump in frame rate.
constexpr std::size_t kIntervalsKeptOnReset = 5;

// Mean of the window's durations, in seconds as a float.
float mean_seconds(const common::SlidingAverage<Duration>& window) {
  return seconds_f32(common::sliding_average_duration(window));
}

// Milliseconds past what `Nanos` can hold in nanoseconds clamp to `Nanos::max()` instead of
// overflowing the multiplication.
Nanos millis_saturating(std::uint64_t ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(Nanos::max().count() / 1'000'000);
  return ms > kMaxMs ? Nanos::max() : Nanos(static_cast<std::int64_t>(ms) * 1'000'000);
}

// Null when the bitrate mode is constant, which is how the rest of this file tells the two modes
// apart.
const session::BitrateModeAdaptive* adaptive_mode(const session::BitrateConfig& config) {
  return std::get_if<session::BitrateModeAdaptive>(&config.mode.value);
}

}  // namespace

// The nominal interval is the reciprocal of the frame rate: 90 Hz gives about 11.11 ms, and 0,
// negative, infinite or NaN rates give 1/60 s.
BitrateManager::BitrateManager(std::size_t history_size, float initial_framerate, Instant now)
    : history_size_(std::max<std::size_t>(history_size, 1)),
      nominal_frame_interval_(std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(
          1.0 / (std::isfinite(initial_framerate) && initial_framerate > 0
                     ? static_cast<double>(initial_framerate)
                     : 60.0)))),
      last_frame_time_(now),
      last_update_time_(now),
      dynamic_max_bitrate_(std::numeric_limits<float>::max()) {
  // `duration_cast` truncates, so a huge frame rate can give an interval of 0 ns; the 1 ns floor
  // keeps later divisions by it away from zero.
  nominal_frame_interval_ = std::max(nominal_frame_interval_, Nanos(1));
  // Each window starts with one seed value, so a decision before any report still has numbers to
  // average. The seeds give 50 000 bytes × 8 / 5 ms = 80 Mbps before the saturation multiplier.
  frame_interval_window_.push_back(to_duration(std::chrono::milliseconds(16)));
  frame_size_window_.push_back(50'000.0f);
  network_latency_window_.push_back(to_duration(std::chrono::milliseconds(5)));
  encoder_latency_window_.push_back(to_duration(std::chrono::milliseconds(5)));
}

// Appends the value and drops the oldest values until at most `history_size_` remain.
template <class T>
void BitrateManager::push(common::SlidingAverage<T>& window, const T& value) const {
  window.push_back(value);
  while (window.size() > history_size_) window.pop_front();
}

void BitrateManager::report_frame_present(const session::BitrateConfig& config, Instant now) {
  // The time of this frame is recorded even when frame-rate adaptation is off, so the first
  // interval after it is switched on is measured from the latest frame.
  const Nanos interval = saturating_sub(now, last_frame_time_);
  last_frame_time_ = now;
  const auto* adapt = config.adapt_to_framerate.content();
  if (!adapt) return;
  // The mean is taken before the new interval is pushed, so the interval is compared against
  // history alone.
  const float mean = mean_seconds(frame_interval_window_);
  push(frame_interval_window_, to_duration(interval));
  const float ratio = seconds_f32(interval) / mean;
  const float m = adapt->framerate_reset_threshold_multiplier;
  // For example, a mean of 16 ms and a new interval of 33 ms give a ratio of about 2.06, which
  // resets the window when the multiplier is 2. A zero mean gives infinity or, with a zero
  // interval, NaN; both also reset the window.
  if (ratio > m || ratio < 1.0f / m || std::isnan(ratio)) {
    while (frame_interval_window_.size() > kIntervalsKeptOnReset)
      frame_interval_window_.pop_front();
    update_needed_ = true;
  }
}

// Records the encoder latency at once. The frame size waits, keyed by target timestamp, until
// `report_frame_latencies` brings the matching network latency.
void BitrateManager::report_frame_encoded(const Duration& target_timestamp, Nanos encoder_latency,
                                          std::uint64_t bytes) {
  push(encoder_latency_window_, to_duration(encoder_latency));
  packet_sizes_.emplace_back(target_timestamp, bytes);
  while (packet_sizes_.size() > history_size_) packet_sizes_.pop_front();
}

Nanos BitrateManager::frame_interval(const session::BitrateConfig& config) const {
  if (!config.adapt_to_framerate.is_enabled()) return nominal_frame_interval_;
  const Nanos mean = to_nanos(common::sliding_average_duration(frame_interval_window_));
  // Frames presented in the same instant give a mean of zero, which is no frame rate at all.
  return mean.count() > 0 ? mean : nominal_frame_interval_;
}

void BitrateManager::report_frame_latencies(const session::BitrateConfig& config,
                                            const Duration& target_timestamp, Nanos network_latency,
                                            Nanos decoder_latency) {
  // A report with zero network latency changes nothing: no frame size is matched and the
  // decoder-latency count is left as it was.
  if (network_latency.count() == 0) return;

  // Entries older than the reported timestamp are discarded on the way. A timestamp with no queued
  // entry empties the whole queue.
  while (!packet_sizes_.empty()) {
    auto [timestamp, bytes] = packet_sizes_.front();
    packet_sizes_.pop_front();
    if (timestamp == target_timestamp) {
      push(frame_size_window_, static_cast<float>(bytes));
      push(network_latency_window_, to_duration(network_latency));
      break;
    }
  }

  const auto* adaptive = adaptive_mode(config);
  const auto* limiter = adaptive ? adaptive->decoder_latency_limiter.content() : nullptr;
  if (!limiter) return;
  // Counts consecutive frames over the decoder limit; one frame within the limit starts the count
  // again.
  if (decoder_latency > millis_saturating(limiter->max_decoder_latency_ms)) {
    decoder_latency_overstep_count_ += 1;
  } else {
    decoder_latency_overstep_count_ = 0;
  }
  // A setting of 0 frames is treated as 1.
  const std::uint64_t needed = std::max<std::uint64_t>(limiter->latency_overstep_frames.value, 1);
  if (decoder_latency_overstep_count_ >= needed) {
    // The ceiling is a bitrate, so the measure it is lowered towards is one too: the mean frame
    // size in bits delivered once per frame interval.
    const float measured_bps = common::sliding_average_f32(frame_size_window_) * 8.0f /
                               seconds_f32(frame_interval(config));
    // For example, a 40 000-byte mean frame every 11.11 ms is 28.8 Mbps; with a multiplier of 0.9
    // the ceiling becomes about 25.9 Mbps, unless the previous ceiling was already lower.
    dynamic_max_bitrate_ =
        std::fmin(measured_bps, dynamic_max_bitrate_) * limiter->latency_overstep_multiplier;
    update_needed_ = true;
    decoder_latency_overstep_count_ = 0;
  }
}

std::optional<BitrateDecision> BitrateManager::get_dynamic_encoder_params(
    const session::BitrateConfig& config, Instant now) {
  const auto* adaptive = adaptive_mode(config);
  // A settings change always gives a new decision. With unchanged settings, a decision comes only
  // when flagged, or when in adaptive mode at least a second has passed.
  if (!config_ || !(*config_ == config)) {
    config_ = config;
  } else if (!update_needed_ &&
             !(adaptive && saturating_sub(now, last_update_time_) >= kAdaptiveUpdatePeriod)) {
    return std::nullopt;
  }
  last_update_time_ = now;
  update_needed_ = false;

  const Nanos interval = frame_interval(config);
  BitrateDecision decision;
  events::BitrateDirectives& d = decision.directives;
  float bitrate = 0;
  if (!adaptive) {
    // Constant mode holds megabits per second: 30 becomes 30 000 000 bps.
    bitrate = static_cast<float>(std::get<std::uint64_t>(config.mode.value)) * 1e6f;
  } else {
    const float latency_s = mean_seconds(network_latency_window_);
    // Mean frame size in bits, scaled by the saturation multiplier, per mean network latency.
    const float calculated = common::sliding_average_f32(frame_size_window_) * 8.0f *
                             adaptive->saturation_multiplier / latency_s;
    d.scaled_calculated_throughput_bps = calculated;
    bitrate = calculated;
    if (adaptive->decoder_latency_limiter.is_enabled()) {
      bitrate = std::fmin(bitrate, dynamic_max_bitrate_);
      d.decoder_latency_limiter_bps = dynamic_max_bitrate_;
    }
    if (const auto* max_latency_ms = adaptive->max_network_latency_ms.content()) {
      // Scales the bitrate by the ratio of the allowed latency to the measured latency: a measured
      // 10 ms against a limit of 5 ms halves it.
      const float limit = bitrate * (static_cast<float>(*max_latency_ms) / 1000.0f) / latency_s;
      bitrate = std::fmin(bitrate, limit);
      d.network_latency_limiter_bps = limit;
    }
    if (const auto* encoder = adaptive->encoder_latency_limiter.content()) {
      const float saturation =
          mean_seconds(encoder_latency_window_) / seconds_f32(nominal_frame_interval_);
      // The limit is always reported but applied only when saturation is too high. For example, 8
      // ms of encoding against an 11.11 ms nominal interval is a saturation of 0.72.
      const float limit = bitrate * encoder->max_saturation_multiplier / saturation;
      d.encoder_latency_limiter_bps = limit;
      if (saturation > encoder->max_saturation_multiplier) bitrate = std::fmin(bitrate, limit);
    }
    if (const auto* max_mbps = adaptive->max_throughput_mbps.content()) {
      const float cap = static_cast<float>(*max_mbps) * 1e6f;
      bitrate = std::fmin(bitrate, cap);
      d.manual_max_throughput_bps = cap;
    }
    if (const auto* min_mbps = adaptive->min_throughput_mbps.content()) {
      const float floor = static_cast<float>(*min_mbps) * 1e6f;
      // The floor comes last, so it overrides every cap above, including the manual maximum.
      bitrate = std::fmax(bitrate, floor);
      d.manual_min_throughput_bps = floor;
    }
  }
  d.requested_bitrate_bps = bitrate;
  decision.params.bitrate_bps = bitrate;
  // The interval is capped at one second, so the frame rate never falls below 1 Hz: an interval of
  // 2 s still gives 1.
  decision.params.framerate = 1.0f / std::min(seconds_f32(interval), 1.0f);
  return decision;
}

}  // namespace quor::server_core
