// Bitrate control of one stream: the bitrate and frame rate the encoder should use, learnt from
// presented-frame intervals, encoded frame sizes, network and encoder latencies, and limited by
// the `video.bitrate` settings (constant, or adaptive with its limiters).
//
// Lives behind the context's `bitrate` lock. Callers pass the bitrate settings they read under
// the session store's read lock beforehand, and `now`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "quor/common/motion.h"
#include "quor/events/events.h"
#include "quor/server_core/timing.h"
#include "quor/session/settings_video.h"

namespace quor::server_core {

struct DynamicEncoderParams {
  float bitrate_bps = 0;
  float framerate = 0;
  friend bool operator==(const DynamicEncoderParams&, const DynamicEncoderParams&) = default;
};

// New parameters for the encoder and the directives that explain them (for the statistics).
struct BitrateDecision {
  DynamicEncoderParams params;
  events::BitrateDirectives directives;
};

class BitrateManager {
 public:
  // A frame rate that is not a positive finite number (a client that negotiated none) is taken
  // as 60 Hz; a history size of 0 as 1.
  BitrateManager(std::size_t history_size, float initial_framerate, Instant now);

  void report_frame_present(const session::BitrateConfig& config, Instant now);
  void report_frame_encoded(const Duration& target_timestamp, Nanos encoder_latency,
                            std::uint64_t bytes);
  void report_frame_latencies(const session::BitrateConfig& config,
                              const Duration& target_timestamp, Nanos network_latency,
                              Nanos decoder_latency);

  // Absent when the encoder should keep its current parameters.
  std::optional<BitrateDecision> get_dynamic_encoder_params(const session::BitrateConfig& config,
                                                            Instant now);

  std::size_t pending_frame_sizes() const { return packet_sizes_.size(); }
  float dynamic_max_bitrate() const { return dynamic_max_bitrate_; }

 private:
  Nanos frame_interval(const session::BitrateConfig& config) const;
  template <class T>
  void push(common::SlidingAverage<T>& window, const T& value) const;

  std::size_t history_size_;
  std::optional<session::BitrateConfig> config_;
  Nanos nominal_frame_interval_;
  common::SlidingAverage<Duration> frame_interval_window_;
  // Encoded frames waiting for their network latency. The encoder fills it and client reports
  // drain it; a client that stops reporting must not make it grow, so it keeps at most
  // `history_size_` frames, dropping the oldest.
  std::deque<std::pair<Duration, std::uint64_t>> packet_sizes_;
  common::SlidingAverage<float> frame_size_window_;
  common::SlidingAverage<Duration> network_latency_window_;
  common::SlidingAverage<Duration> encoder_latency_window_;
  Instant last_frame_time_;
  Instant last_update_time_;
  std::uint64_t decoder_latency_overstep_count_ = 0;
  float dynamic_max_bitrate_;
  bool update_needed_ = true;
};

}  // namespace quor::server_core
