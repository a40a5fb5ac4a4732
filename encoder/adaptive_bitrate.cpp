/*
 * Keeps the session's HEVC bitrate between a floor and the configured maximum. The constructor
 * sets the floor from the environment. noteHeadsetStatistics stores the headset's cumulative loss
 * count under lock_ on the transport thread. update, on the main thread, adds the growth of that
 * count since its previous call to the local losses and moves the rate down or up. Only update
 * changes current_, and it hands each change to the caller's callback and logs it.
 */
#include "encoder/adaptive_bitrate.h"

#include <algorithm>
#include <charconv>

#include "encoder/log.h"

namespace kestrova::encoder {
namespace {

constexpr double kLowerFactor = 0.8, kRaiseFactor = 1.1;
constexpr double kCleanSecondsToRaise = 30;
// One lost frame in an interval is tolerated; two or more mean the link cannot carry the rate.
constexpr std::int64_t kLossEventsToLower = 2;

}  // namespace

AdaptiveBitrate::AdaptiveBitrate(std::int32_t maximum, const EnvLookup& env)
    : maximum_(maximum),
      enabled_(env("KESTROVA_ADAPTIVE_BITRATE") != std::optional<std::string>("0")),
      current_(maximum) {
  // The default floor is 40% of the maximum, but no less than 4 Mbps: a 20 Mbps maximum gives 8
  // Mbps, a 5 Mbps maximum gives 4 Mbps.
  const double fallbackMbps = std::max(4.0, 0.4 * maximum / 1'000'000);
  const double minimumMbps =
      environmentDouble(env, "KESTROVA_BITRATE_MIN_MBPS", fallbackMbps, 1, 80);
  // The floor never exceeds the maximum; a floor of 80 Mbps with a 20 Mbps maximum becomes 20
  // Mbps, and the rate then cannot move.
  minimum_ = std::min(static_cast<std::int32_t>(minimumMbps * 1'000'000), maximum_);
}

void AdaptiveBitrate::noteHeadsetStatistics(std::string_view text) {
  constexpr std::string_view kKey = "incomplete=";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return;
  const std::string_view rest = text.substr(at + kKey.size());
  std::int64_t total = 0;
  // Only the leading digits are read; text after the number is ignored. An empty rest fails here
  // before front() is reached.
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), total);
  // A missing or unreadable count must not replace the total with 0: the next real count would
  // then be taken as that many new losses.
  if (error != std::errc() || end == rest.data() || rest.front() == '-') return;
  std::lock_guard lock(lock_);
  headsetLossTotal_ = total;
}

void AdaptiveBitrate::update(std::int64_t localLossEvents, double elapsed,
                             const std::function<void(std::int32_t)>& setSessionBitrate) {
  if (!enabled_ || !setSessionBitrate) return;
  std::int64_t delta = 0;
  {
    std::lock_guard lock(lock_);
    // A total that falls, for example a restarted headset app, counts as no losses and becomes the
    // new baseline.
    delta = std::max<std::int64_t>(headsetLossTotal_ - headsetLossAtLastCheck_, 0);
    headsetLossAtLastCheck_ = headsetLossTotal_;
  }
  const std::int64_t events = localLossEvents + delta;
  const std::int32_t current = current_;
  std::int32_t next = current;
  // One local loss plus one headset loss is enough to lower.
  if (events >= kLossEventsToLower) {
    cleanSeconds_ = 0;
    next = std::max(static_cast<std::int32_t>(current * kLowerFactor), minimum_);
  } else {
    cleanSeconds_ += elapsed;
    // At the maximum the clean time keeps growing but nothing is raised; the next lowering resets
    // it.
    if (cleanSeconds_ < kCleanSecondsToRaise || current >= maximum_) return;
    cleanSeconds_ = 0;
    next = std::min(static_cast<std::int32_t>(current * kRaiseFactor), maximum_);
  }
  // A rate already at its bound produces no callback and no log line.
  if (next == current) return;
  current_ = next;
  setSessionBitrate(next);
  logLine(format("HEVC bitrate %s to %.1f Mbps (%lld loss events in the last %.0f s)",
                 events < kLossEventsToLower ? "raised" : "lowered", next / 1e6,
                 static_cast<long long>(events), elapsed));
}

}  // namespace kestrova::encoder
