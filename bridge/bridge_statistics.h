// The bridge's own small statistics of the stream, fed by the encoder's frames, the core's
// statistics records (intercepted by the session logger) and the event loop's tracking updates
// and key-frame requests. From them come the adaptive bitrate's link-trouble score, the client's
// mean latency for the controllers' lead, and every five seconds three session-log lines, one of
// which ("Kestrova: headset: ...") the application reads back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quor/events/events.h"

namespace kestrova::bridge {

using Clock = std::chrono::steady_clock;

// The bridge's log target: its lines carry the tag INFO in the session log.
inline constexpr std::string_view kBridgeLogTarget = "kestrova_quor_bridge";

// Seconds to whole nanoseconds, halves away from zero; negative or NaN gives 0, too large
// saturates.
std::uint64_t seconds_to_nanos(double seconds);

// Fixed-point text with `places` decimals, rounded to the nearest.
std::string fixed_decimals(double value, int places);
// One Info record of the bridge's target; nothing while Info is switched off.
void log_bridge_info(const std::string& text);

// What the application takes, anywhere in the session log, for the bridge's own line about a
// connected headset.
inline constexpr std::string_view kHeadsetLineMarker = "Kestrova: ";
// `text` with every "Kestrova: " in it broken up, so outside words quoted in a line can never
// pass for a connected headset.
std::string without_headset_marker(std::string_view text);
// One error record of the bridge's target about something other than a connected headset:
// `what`, then the quoted detail with its control characters escaped and its markers broken up.
void log_bridge_error(std::string_view what, std::string_view detail);

struct StreamCounters {
  std::uint64_t samples = 0;  // client statistics records
  double total_s_sum = 0;
  double mac_s_sum = 0;  // game, compositor and encoder
  double network_s_sum = 0;
  double decode_s_sum = 0;
  double headset_s_sum = 0;  // decoder queue, client compositor and vsync queue
  std::uint64_t idr_requests = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t frames_sent = 0;
  bool seen = false;  // client statistics arrived since the headset connected

  void add(const quor::events::GraphStatistics& record);
  // After a report: the counters restart, `seen` stays.
  void reset();
};

// Frame stamps against the tracking sample times they should carry.
struct FrameTiming {
  static constexpr std::size_t kMaxSampleTimes = 2000;
  std::deque<std::uint64_t> sample_times;  // ns, oldest first
  std::uint64_t newest_sample_ns = 0;      // kept across reports
  std::optional<Clock::time_point> period_start;
  std::uint64_t frames = 0;
  std::uint64_t exact_stamps = 0;
  std::uint64_t age_sum_ns = 0;
  std::uint64_t age_max_ns = 0;
};

// One instance serves the process (`bridge_statistics()`); tests make their own.
class BridgeStatistics {
 public:
  // A client statistics record: latency window, then the report's counters, then the link's.
  void account_graph_statistics(const quor::events::GraphStatistics& record);
  void count_idr_request();
  // A headset connected: both counter blocks cleared (with `seen`), the latency samples
  // cleared, and the latency window sized from the session (0 counts as 1).
  void on_client_connected(std::uint64_t statistics_history_size);
  // Each tracking update's sample time.
  void push_sample_time(std::uint64_t ns);
  // Each frame handed to the bridge, before it goes to the core; logs the periodic report when
  // more than 5 s passed since the period began.
  void account_frame(std::int64_t byte_count, double timestamp_s, Clock::time_point now);
  // The adaptive bitrate's score: key-frame requests since the last call, plus 2 when a second
  // of video went by without client statistics or with a mean network time over 80 ms. Resets
  // the link counters.
  std::uint32_t link_trouble();
  // Seconds; 0 without samples.
  float mean_latency_s();

  StreamCounters frame_stats();
  StreamCounters link_stats();
  std::vector<float> latency_samples();

 private:
  void report(FrameTiming& timing, Clock::time_point now);  // `timing_mutex_` held

  std::mutex latency_mutex_;
  std::deque<float> latency_samples_;        // guarded by `latency_mutex_`
  std::uint64_t latency_window_size_ = 256;  // guarded by `latency_mutex_`
  std::mutex frame_mutex_;
  StreamCounters frame_stats_;  // guarded by `frame_mutex_`
  std::mutex link_mutex_;
  StreamCounters link_stats_;  // guarded by `link_mutex_`
  // Lock order: `timing_mutex_`, then `frame_mutex_`, then (after releasing it) the velocity
  // report's lock. Nothing takes `timing_mutex_` while holding another of these.
  std::mutex timing_mutex_;
  FrameTiming timing_;  // guarded by `timing_mutex_`
};

BridgeStatistics& bridge_statistics();

}  // namespace kestrova::bridge
