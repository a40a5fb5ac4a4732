// Adaptive bitrate: starts at the configured rate, lowers it by a fifth when frames are lost on
// the way to the headset and raises it by a tenth after 30 clean seconds, between a minimum and
// the configured maximum.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "encoder/config.h"

namespace kestrova::encoder {

class AdaptiveBitrate {
 public:
  // Reads KESTROVA_ADAPTIVE_BITRATE ("0" turns it off) and KESTROVA_BITRATE_MIN_MBPS.
  explicit AdaptiveBitrate(std::int32_t maximum, const EnvLookup& env = processEnvironment);

  std::int32_t maximum() const { return maximum_; }
  std::int32_t minimum() const { return minimum_; }
  bool enabled() const { return enabled_; }
  // The rate in force, bits per second. Any thread.
  std::int32_t current() const { return current_; }

  // Transport thread: one statistics text of the headset app. Its "incomplete=" count is the
  // headset's cumulative lost-frame total; a text without a readable count is ignored.
  void noteHeadsetStatistics(std::string_view text);

  // Main thread, once per Pipeline line: decides on the evidence of the last `elapsed` seconds
  // and hands a changed rate to `setSessionBitrate`. Empty `setSessionBitrate` (no session
  // yet) decides nothing.
  void update(std::int64_t localLossEvents, double elapsed,
              const std::function<void(std::int32_t)>& setSessionBitrate);

 private:
  std::int32_t maximum_;
  std::int32_t minimum_;
  bool enabled_;
  std::atomic<std::int32_t> current_;

  std::mutex lock_;
  std::int64_t headsetLossTotal_ = 0;        // guarded by lock_
  std::int64_t headsetLossAtLastCheck_ = 0;  // guarded by lock_
  double cleanSeconds_ = 0;                  // main thread only
};

}  // namespace kestrova::encoder
