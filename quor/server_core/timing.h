// Time as the core counts it: instants from the monotonic clock, wire durations (seconds and
// nanoseconds) and the conversions between them. Every calculation that depends on time takes
// `now` as a parameter; only the outer loops and the `ServerCore` operations read the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include "quor/common/wire.h"

namespace quor::server_core {

using common::Duration;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Nanos = std::chrono::nanoseconds;
// The clock the core reads; tests hand in a stepped one.
using ClockFn = std::function<Instant()>;

// Client-reported durations are not bounded: anything past what a signed 64-bit count of
// nanoseconds holds (about 292 years) saturates there.
inline Nanos to_nanos(const Duration& d) {
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) - 1;
  if (d.secs > kMaxSecs) return Nanos::max();
  return Nanos(static_cast<std::int64_t>(d.secs) * 1'000'000'000 +
               static_cast<std::int64_t>(d.nanos % 1'000'000'000u));
}

// Negative values become zero.
inline Duration to_duration(Nanos n) {
  if (n.count() <= 0) return {};
  return {static_cast<std::uint64_t>(n.count() / 1'000'000'000),
          static_cast<std::uint32_t>(n.count() % 1'000'000'000)};
}

inline Nanos saturating_add(Nanos a, Nanos b) {
  if (b.count() > 0 && a > Nanos::max() - b) return Nanos::max();
  return a + b;
}

inline Nanos saturating_sub(Instant later, Instant earlier) {
  return later > earlier ? std::chrono::duration_cast<Nanos>(later - earlier) : Nanos::zero();
}

inline float seconds_f32(const Duration& d) {
  return static_cast<float>(d.secs) + static_cast<float>(d.nanos) / 1e9f;
}
inline float seconds_f32(Nanos n) {
  return seconds_f32(to_duration(n));
}

// Longer than a microsecond: shorter intervals are treated as "no measurement" rather than as
// a rate of a million per second worth dividing by.
inline bool is_positive_interval(Nanos n) {
  return n.count() > 1000;
}

// A float from the network or a division as a whole number of the target type: NaN and
// negatives give 0, values past the type's range its maximum.
template <class U>
U saturating_whole(float v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(v);
}

}  // namespace quor::server_core
