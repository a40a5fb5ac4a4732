// The pieces behind the exported C functions of quor_core.h: conversions between the C records
// and the core's types, the button queue the event poll fills, the per-tag periodic log, and
// access to the interface's core slot. The exports are thin wrappers over these.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quor/server_core/server_core.h"
#include "quor_core.h"

namespace quor::c_interface {

using server_core::Duration;
using server_core::Instant;
using server_core::Nanos;

inline constexpr std::string_view kLogTarget = "quor_server_core::c_api";

// ---- conversions ----------------------------------------------------------------------------

// Counts past what the core's signed nanosecond count holds (about 292 years) saturate there.
Nanos nanos_from_ns(std::uint64_t ns);
inline Duration duration_from_ns(std::uint64_t ns) {
  return server_core::to_duration(nanos_from_ns(ns));
}
// Nothing for a negative or non-finite duration, or one whose seconds do not fit a u64.
std::optional<Duration> haptics_duration(float seconds);

// The text with every ill-formed UTF-8 sequence (each maximal invalid subpart) replaced by
// U+FFFD; a null pointer gives the empty text.
std::string lossy_utf8(const char* text);

QuorPose to_c(const common::Pose& pose);
QuorDeviceMotion to_c(const common::DeviceMotion& motion);
QuorButtonEntry to_c(const common::ButtonEntry& entry);

// The session's current settings as compact runtime-form JSON.
std::string settings_json(server_io::SharedSessionStore& store);

// ---- buttons --------------------------------------------------------------------------------

// Batches of button entries that `Buttons` events carried, oldest first, waiting for the caller
// to take them.
class ButtonQueue {
 public:
  // Buttons follow the client's input, so a caller that polls events but never takes buttons
  // must not make the queue grow without end: past this many batches the oldest is dropped.
  static constexpr std::size_t kMaxBatches = 1024;

  void push(std::vector<common::ButtonEntry> batch);
  // The oldest batch's entry count (0 when none waits). Writes and removes that batch only when
  // `entries` is not null and `capacity` holds it, all under one lock hold.
  std::uint64_t take(QuorButtonEntry* entries, std::uint64_t capacity);
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<common::ButtonEntry>> batches_;
  std::uint64_t dropped_ = 0;
};

// Writes `event` as its C record. `Buttons` queues its entries and writes only its tag. False
// (and `out` untouched) for an event that is not passed on to C callers.
bool write_event(server_core::CoreEvent event, QuorEvent& out, ButtonQueue& buttons);

// ---- periodic logging -----------------------------------------------------------------------

// Lets one line per tag through at most once a second. The first call for a tag only starts
// its clock. A due line moves the tag's mark forward by whole seconds up to `now`, so a caller
// that paused for a minute gets one line, not sixty in a row.
class PeriodicLog {
 public:
  bool due(const std::string& tag, Instant now);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Instant> marks_;
};

// ---- the interface's process-wide state -----------------------------------------------------

// Runs `fn` on the core in the slot under the slot's read lock; false when the slot is empty.
bool with_core(const std::function<void(server_core::ServerCore&)>& fn);

// The clock periodic logging reads; the monotonic clock unless a test replaced it (an empty
// function restores it).
void set_clock(server_core::ClockFn clock);

}  // namespace quor::c_interface
