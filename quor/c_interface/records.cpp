/*
 * Turns core values into the C records, cleans caller text, and runs the button queue, the event
 * writer and the per-tag periodic log. The conversions keep no state. One ButtonQueue links
 * write_event, which pushes each `Buttons` event's entries, to the caller of `take`, which reads
 * the oldest batch under the same mutex. PeriodicLog keeps one time mark per tag behind its own
 * mutex, so any thread may ask whether a line is due.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "quor/c_interface/c_interface.h"
#include "quor/common/logging.h"
#include "quor/session/session.h"

namespace quor::c_interface {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Appends U+FFFD, the replacement character, as its three UTF-8 bytes.
void append_replacement(std::string& out) {
  out += "\xEF\xBF\xBD";
}

}  // namespace

Nanos nanos_from_ns(std::uint64_t ns) {
  // The core's count is signed, so its maximum as a u64 is the clamp; for example, an input of
  // 2^64 - 1 becomes that maximum instead of wrapping negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max());
  return Nanos(static_cast<Nanos::rep>(std::min(ns, kMax)));
}

std::optional<Duration> haptics_duration(float seconds) {
  // 2^64: the first value whose whole seconds no longer fit the duration's u64.
  constexpr double kLimit = 18446744073709551616.0;
  if (!std::isfinite(seconds) || seconds < 0.0f) return std::nullopt;
  const double s = seconds;
  // Casting a double at or past 2^64 to u64 is undefined, so such values are rejected before the
  // cast.
  if (s >= kLimit) return std::nullopt;
  std::uint64_t secs = static_cast<std::uint64_t>(s);
  // The fraction of a second, rounded to whole nanoseconds; for example, 0.25 s gives secs 0 and
  // nanos 250000000.
  auto nanos = static_cast<std::uint64_t>(std::llround((s - static_cast<double>(secs)) * 1e9));
  // Keeps the nanosecond part below one second if rounding ever reaches 1e9.
  if (nanos >= kNanosPerSecond) {
    ++secs;
    nanos -= kNanosPerSecond;
  }
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::string lossy_utf8(const char* text) {
  std::string out;
  if (!text) return out;
  // The text ends at its first zero byte, as a C string.
  const std::string_view in(text);
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Continuation bytes after the lead, and the range the first of them must fall in (which
    // excludes overlong forms, surrogates and values past U+10FFFF).
    std::size_t continuations = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
      continuations = 1;
    } else if (lead == 0xE0) {
      continuations = 2, lo = 0xA0;
    } else if (in_range(lead, 0xE1, 0xEC) || lead == 0xEE || lead == 0xEF) {
      continuations = 2;
    } else if (lead == 0xED) {
      continuations = 2, hi = 0x9F;
    } else if (lead == 0xF0) {
      continuations = 3, lo = 0x90;
    } else if (in_range(lead, 0xF1, 0xF3)) {
      continuations = 3;
    } else if (lead == 0xF4) {
      continuations = 3, hi = 0x8F;
    } else {
      append_replacement(out);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    // Stops at the end of the input or at the first byte outside its allowed range; `taken` counts
    // the lead plus the accepted continuations.
    while (taken <= continuations && i + taken < in.size()) {
      const auto c = static_cast<unsigned char>(in[i + taken]);
      if (!(taken == 1 ? in_range(c, lo, hi) : in_range(c, 0x80, 0xBF))) break;
      ++taken;
    }
    if (taken == continuations + 1) {
      out.append(in.substr(i, taken));
    } else {
      // The lead and the continuations that fit so far are one ill-formed subpart.
      append_replacement(out);
    }
    // The byte that broke the sequence is not consumed, so it is read again as the next lead.
    // Example: E2 82 41 gives one U+FFFD for E2 82, then "A". ED A0 80 gives three, because A0 is
    // outside ED's 80 to 9F and then A0 and 80 are stray bytes.
    i += taken;
  }
  return out;
}

QuorPose to_c(const common::Pose& pose) {
  QuorPose out{};
  const auto& q = pose.orientation;
  const auto& p = pose.position;
  // The C record's order: quaternion x, y, z, w, then position x, y, z.
  const float orientation[4] = {q.x, q.y, q.z, q.w};
  const float position[3] = {p.x, p.y, p.z};
  std::memcpy(out.orientation, orientation, sizeof orientation);
  std::memcpy(out.position, position, sizeof position);
  return out;
}

QuorDeviceMotion to_c(const common::DeviceMotion& motion) {
  QuorDeviceMotion out{};
  out.pose = to_c(motion.pose);
  const auto& v = motion.linear_velocity;
  const auto& w = motion.angular_velocity;
  const float linear[3] = {v.x, v.y, v.z};
  const float angular[3] = {w.x, w.y, w.z};
  std::memcpy(out.linear_velocity, linear, sizeof linear);
  std::memcpy(out.angular_velocity, angular, sizeof angular);
  return out;
}

QuorButtonEntry to_c(const common::ButtonEntry& entry) {
  QuorButtonEntry out{};  // a binary value leaves the other value bytes zero
  out.path_id = entry.path_id;
  // A binary value fills one byte of the union; any other value is read as the float alternative.
  if (const bool* binary = std::get_if<bool>(&entry.value)) {
    out.value.binary = *binary ? 1 : 0;
  } else {
    out.value.scalar = std::get<float>(entry.value);
  }
  return out;
}

std::string settings_json(server_io::SharedSessionStore& store) {
  // The store's runtime settings are always the conversion of its session's stored ones, so
  // converting those gives the runtime form without a second writer.
  session::Json stored;
  {
    // The read lock is held only while the stored settings are serialized; the schema build and
    // the conversion run after it is released.
    auto guard = store.read();
    stored = session::write(guard->session.session_settings);
  }
  const session::SchemaNode schema =
      session::build_settings_schema(session::build_default_settings());
  // An indent of -1 gives compact output, false leaves non-ASCII unescaped, and `replace` writes
  // invalid UTF-8 in strings as U+FFFD instead of throwing.
  return session::session_settings_to_runtime_json(stored, schema)
      .dump(-1, ' ', false, session::Json::error_handler_t::replace);
}

// ---- buttons --------------------------------------------------------------------------------

void ButtonQueue::push(std::vector<common::ButtonEntry> batch) {
  // Stays 0 unless this push dropped a batch, and 0 % 1000 is 0, so no warning is logged then;
  // drops 1, 1001, 2001 and so on are logged.
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    // At the cap the oldest batch goes, so the newest input is always kept.
    if (batches_.size() >= kMaxBatches) {
      batches_.pop_front();
      dropped = ++dropped_;
    }
    batches_.push_back(std::move(batch));
  }
  // First, then every 1000th.
  if (dropped % 1000 == 1) {
    // Logged after the lock is released, so logging never holds up pushes or takes.
    common::log(common::LogLevel::Warn, kLogTarget,
                "Button batch dropped: the caller is not taking buttons (" +
                    std::to_string(dropped) + " dropped)");
  }
}

std::uint64_t ButtonQueue::take(QuorButtonEntry* entries, std::uint64_t capacity) {
  std::lock_guard lock(mutex_);
  if (batches_.empty()) return 0;
  const std::vector<common::ButtonEntry>& oldest = batches_.front();
  const std::uint64_t count = oldest.size();
  // A sizing call, with null entries or too small a capacity, returns the count and leaves the
  // batch queued for a second call.
  if (!entries || count > capacity) return count;
  // Trusts `capacity` as the array's length; at least `count` slots are written.
  for (std::size_t i = 0; i < oldest.size(); ++i) entries[i] = to_c(oldest[i]);
  // A batch with no entries is removed here yet returns 0, the same as an empty queue.
  batches_.pop_front();
  return count;
}

std::uint64_t ButtonQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool write_event(server_core::CoreEvent event, QuorEvent& out, ButtonQueue& buttons) {
  namespace ev = server_core::core_event;
  return std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::ClientConnected>) {
          out.tag = QUOR_EVENT_CLIENT_CONNECTED;
        } else if constexpr (std::is_same_v<E, ev::ClientDisconnected>) {
          out.tag = QUOR_EVENT_CLIENT_DISCONNECTED;
        } else if constexpr (std::is_same_v<E, ev::Battery>) {
          out.battery.tag = QUOR_EVENT_BATTERY;
          out.battery.device_id = e.device_id;
          out.battery.gauge_value = e.gauge_value;
          out.battery.is_plugged = e.is_plugged ? 1 : 0;
        } else if constexpr (std::is_same_v<E, ev::PlayspaceSync>) {
          out.playspace_sync.tag = QUOR_EVENT_PLAYSPACE_SYNC;
          out.playspace_sync.width = e.width;
          out.playspace_sync.height = e.height;
        } else if constexpr (std::is_same_v<E, ev::ViewParams>) {
          out.view_params.tag = QUOR_EVENT_VIEW_PARAMS;
          for (std::size_t i = 0; i < 2; ++i) {
            out.view_params.view_poses[i] = to_c(e.view_poses[i]);
            const auto& f = e.fovs[i];
            out.view_params.fovs[i] = QuorFov{f.left, f.right, f.up, f.down};
          }
        } else if constexpr (std::is_same_v<E, ev::TrackingUpdated>) {
          out.tracking_updated.tag = QUOR_EVENT_TRACKING_UPDATED;
          out.tracking_updated.sample_timestamp_ns =
              static_cast<std::uint64_t>(server_core::to_nanos(e.sample_timestamp).count());
        } else if constexpr (std::is_same_v<E, ev::Buttons>) {
          // The entries are moved into the queue; the C record carries only the tag, and the
          // caller fetches the entries separately.
          buttons.push(std::move(e.entries));
          out.tag = QUOR_EVENT_BUTTONS;
        } else if constexpr (std::is_same_v<E, ev::RequestIdr>) {
          out.tag = QUOR_EVENT_REQUEST_IDR;
        } else if constexpr (std::is_same_v<E, ev::CaptureFrame>) {
          out.tag = QUOR_EVENT_CAPTURE_FRAME;
        } else if constexpr (std::is_same_v<E, ev::GameRenderLatency>) {
          // Returning before the shared `return true` leaves `out` untouched.
          return false;
        } else if constexpr (std::is_same_v<E, ev::ShutdownSteamvr>) {
          out.tag = QUOR_EVENT_SHUTDOWN_STEAMVR;
        } else {
          // Any variant alternative not handled above fails this assertion at compile time rather
          // than being reported as a restart.
          static_assert(std::is_same_v<E, ev::RestartSteamvr>);
          out.tag = QUOR_EVENT_RESTART_STEAMVR;
        }
        return true;
      },
      event);
}

// ---- periodic logging -----------------------------------------------------------------------

bool PeriodicLog::due(const std::string& tag, Instant now) {
  constexpr Nanos kPeriod = std::chrono::seconds(1);
  std::lock_guard lock(mutex_);
  // The first call for a tag stores `now` as its mark and reports nothing.
  auto [it, inserted] = marks_.try_emplace(tag, now);
  if (inserted) return false;
  Instant& mark = it->second;
  // Due only when strictly more than one period has passed; at exactly 1 s after the mark it is
  // not due.
  if (!(mark + kPeriod < now)) return false;
  // Moves the mark by whole periods only. Example: mark 0 and now 3.5 s give 3 periods, so the
  // mark becomes 3 s and the next line is due after 4 s.
  mark += kPeriod * ((now - mark) / kPeriod);
  return true;
}

}  // namespace quor::c_interface
