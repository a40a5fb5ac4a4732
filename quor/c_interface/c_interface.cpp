// The exported C functions. Each converts its arguments, forwards to the core in the slot (or to
// the interface's own state) and catches everything: no exception reaches a C caller.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <shared_mutex>

#include "quor/c_interface/c_interface.h"
#include "quor/c_interface/c_interface_testing.h"
#include "quor/common/logging.h"
#include "quor/common/version.h"
#include "quor/events/session_log.h"
#include "quor/web_server/web_server.h"

namespace quor::c_interface {

namespace {

using server_core::ServerCore;

// A waiting poll looks this often whether its core was shut down, so it never outwaits the
// core it was reading (and never holds the receiver slot against the next initialize).
constexpr Nanos kPollSlice = std::chrono::milliseconds(50);
// Longer timeouts wait this long at most: a deadline past it would overflow the clock.
constexpr Nanos kLongestPoll = std::chrono::hours(24 * 365 * 100);

// Exported calls share the lock while they use the core; initialize and shutdown take it
// exclusively, so the core is never replaced while a call into it is running.
struct CoreSlot {
  std::shared_mutex mutex;
  std::unique_ptr<ServerCore> core;  // guarded by `mutex`
};

// Held by one poll for its whole wait and by initialize while it swaps in a new receiver.
struct ReceiverSlot {
  std::mutex mutex;
  std::optional<server_core::CoreEventReceiver> receiver;  // guarded by `mutex`
  std::uint64_t generation = 0;                            // of the core that sends to it
};

// Process-wide state behind every exported function.
struct InterfaceState {
  CoreSlot core;
  ReceiverSlot events;
  // Each core gets a fresh number; `live_generation` is the one in the slot, 0 while empty.
  std::atomic<std::uint64_t> last_generation{0};
  std::atomic<std::uint64_t> live_generation{0};
  // Passed to write_event by each poll and drained by quor_get_buttons.
  ButtonQueue buttons;
  PeriodicLog periodic;
  std::mutex clock_mutex;
  server_core::ClockFn clock = server_core::Clock::now;  // guarded by `clock_mutex`
};

InterfaceState& state() {
  // Never destroyed: a host may call in from its own threads while the process exits.
  static auto* s = new InterfaceState;
  return *s;
}

// The clock is copied under its mutex and called outside it, so a slow clock function never holds
// clock_mutex.
Instant interface_now() {
  InterfaceState& s = state();
  server_core::ClockFn clock;
  {
    std::lock_guard lock(s.clock_mutex);
    clock = s.clock;
  }
  return clock();
}

// Holds the slot's write lock.
void shut_down_core(CoreSlot& slot) {
  // An empty slot is a no-op. live_generation is zeroed before the shutdown, so a poll that finds
  // its receiver empty sees the mismatch and returns rather than waiting out its timeout.
  if (!slot.core) return;
  state().live_generation.store(0);
  slot.core->shutdown();
  slot.core.reset();
}

// Runs `body`; an exception is logged and the call returns `fallback`.
template <class R, class F>
R guarded(const char* name, R fallback, F&& body) noexcept {
  // Whatever body throws is logged under name and replaced by fallback, so the noexcept promise
  // holds for C callers.
  try {
    return body();
  } catch (const std::exception& e) {
    common::log(common::LogLevel::Error, kLogTarget, std::string(name) + " failed: " + e.what());
  } catch (...) {
    common::log(common::LogLevel::Error, kLogTarget, std::string(name) + " failed");
  }
  return fallback;
}

// For bodies without a result: wraps them in one returning 0 and discards that value.
template <class F>
void guarded(const char* name, F&& body) noexcept {
  guarded(name, 0, [&] {
    body();
    return 0;
  });
}

// Only one poll runs at a time, and initialize's receiver swap waits for it. Each wait is at most
// 50 ms so a finished core is noticed; e.g. a 120 ms timeout with nothing arriving waits 50, 50
// and 20 ms, then returns false.
bool poll_event(QuorEvent& out, std::uint64_t timeout_ns) {
  InterfaceState& s = state();
  std::lock_guard lock(s.events.mutex);
  if (!s.events.receiver) return false;
  // The timeout is capped at about 100 years; e.g. UINT64_MAX nanoseconds, about 584 years,
  // becomes kLongestPoll.
  const Instant deadline =
      server_core::Clock::now() + std::min(nanos_from_ns(timeout_ns), kLongestPoll);
  for (;;) {
    const Nanos remaining = server_core::saturating_sub(deadline, server_core::Clock::now());
    if (auto event = s.events.receiver->recv_for(std::min(remaining, kPollSlice))) {
      // An event that write_event does not turn into output is consumed, and the wait goes on
      // toward the same deadline.
      if (write_event(std::move(*event), out, s.buttons)) return true;
      continue;
    }
    // Nothing queued: a receiver whose core is gone gets nothing more.
    if (s.live_generation.load() != s.events.generation) return false;
    // A zero timeout makes one non-blocking receive and ends here.
    if (server_core::Clock::now() >= deadline) return false;
  }
}

}  // namespace

// Runs fn under the shared lock; false means no core exists. An exception from fn reaches the
// caller, whose guarded() logs it.
bool with_core(const std::function<void(ServerCore&)>& fn) {
  CoreSlot& slot = state().core;
  std::shared_lock lock(slot.mutex);
  if (!slot.core) return false;
  fn(*slot.core);
  return true;
}

// A null clock restores the real clock.
void set_clock(server_core::ClockFn clock) {
  InterfaceState& s = state();
  std::lock_guard lock(s.clock_mutex);
  s.clock = clock ? std::move(clock) : server_core::ClockFn(server_core::Clock::now);
}

}  // namespace quor::c_interface

using namespace quor;
using c_interface::guarded;
using c_interface::with_core;

extern "C" {

void quor_initialize_environment(const char* config_dir, const char* log_dir) {
  // Null directories are ignored before anything else runs, and nothing is logged for them.
  if (!config_dir || !log_dir) return;
  guarded(__func__, [&] {
    common::Layout layout;
    layout.config_dir = config_dir;
    layout.log_dir = log_dir;
    server_core::init_environment(layout);
  });
}

void quor_initialize_logging(const char* session_log_path, const char* crash_log_path) {
  guarded(__func__, [&] {
    // A null path is passed on as no path at all.
    auto path = [](const char* p) -> std::optional<std::filesystem::path> {
      if (!p) return std::nullopt;
      return std::filesystem::path(p);
    };
    server_core::init_logging(path(session_log_path), path(crash_log_path));
  });
}

QuorInitializationResult quor_initialize(void) {
  // A failure logs and returns a value-initialized result, all resolutions zero.
  return guarded(__func__, QuorInitializationResult{}, [] {
    c_interface::InterfaceState& s = c_interface::state();
    std::unique_lock lock(s.core.mutex);
    // One core per process: the old one is fully shut down before the new one resets the
    // client list and starts its threads.
    c_interface::shut_down_core(s.core);
    // The same dashboard as a core the bridge starts: web server, firewall and driver requests.
    server_core::CoreOptions options;
    web_server::WebServerOptions web;
    web.services = web_server::system_dashboard_services();
    options.start_web_server = web_server::web_server_starter(std::move(web));
    auto [core, receiver] = server_core::ServerCore::create(std::move(options));
    // fetch_add plus one makes the first core's generation 1, so 0 never names a live core.
    const std::uint64_t generation = s.last_generation.fetch_add(1) + 1;
    s.core.core = std::move(core);
    // live_generation changes before the receiver swap; a poll still holding the old receiver sees
    // the mismatch within one slice, returns and frees events.mutex for the swap below.
    s.live_generation.store(generation);
    {
      std::lock_guard events(s.events.mutex);
      s.events.receiver = std::move(receiver);
      s.events.generation = generation;
    }
    // The resolutions reported back come from the new core's session settings.
    auto store = s.core.core->context()->session_store.read();
    const session::OpenvrConfig& config = store->session.openvr_config;
    return QuorInitializationResult{config.target_eye_resolution_width,
                                    config.target_eye_resolution_height,
                                    config.eye_resolution_width, config.eye_resolution_height};
  });
}

void quor_start_connection(void) {
  // Without a core this does nothing.
  guarded(__func__,
          [] { with_core([](server_core::ServerCore& core) { core.start_connection(); }); });
}

void quor_send_video_nal(uint64_t timestamp_ns, const uint8_t* buffer, int32_t length,
                         bool is_idr) {
  // Negative lengths and a null buffer with a positive length are dropped before copying; a null
  // buffer with length 0 yields an empty payload.
  if (length < 0 || (!buffer && length > 0)) return;
  guarded(__func__, [&] {
    with_core([&](server_core::ServerCore& core) {
      core.send_video_nal(c_interface::duration_from_ns(timestamp_ns),
                          std::vector<std::uint8_t>(buffer, buffer + length), is_idr);
    });
  });
}

void quor_set_video_config_nals(int32_t codec, const uint8_t* buffer, int32_t length) {
  if (length < 0 || (!buffer && length > 0)) return;
  guarded(__func__, [&] {
    with_core([&](server_core::ServerCore& core) {
      core.set_video_config_nals(std::vector<std::uint8_t>(buffer, buffer + length), codec);
    });
  });
}

void quor_send_haptics(uint64_t device_id, float duration_s, float frequency, float amplitude) {
  // When haptics_duration gives no value, the request is dropped without reaching the core.
  const std::optional<common::Duration> duration = c_interface::haptics_duration(duration_s);
  if (!duration) return;
  guarded(__func__, [&] {
    with_core([&](server_core::ServerCore& core) {
      core.send_haptics(server_core::HapticsRequest{device_id, *duration, frequency, amplitude});
    });
  });
}

bool quor_poll_event(QuorEvent* out, uint64_t timeout_ns) {
  if (!out) return false;
  // The wait happens in poll_event; an exception there returns false.
  return guarded(__func__, false, [&] { return c_interface::poll_event(*out, timeout_ns); });
}

uint64_t quor_get_buttons(QuorButtonEntry* entries, uint64_t capacity) {
  // Returns the number of entries take() reports; an exception gives 0.
  return guarded(__func__, std::uint64_t{0},
                 [&] { return c_interface::state().buttons.take(entries, capacity); });
}

bool quor_get_device_motion(uint64_t device_id, uint64_t sample_timestamp_ns,
                            QuorDeviceMotion* out) {
  if (!out) return false;
  return guarded(__func__, false, [&] {
    std::optional<common::DeviceMotion> motion;
    with_core([&](server_core::ServerCore& core) {
      motion =
          core.get_device_motion(device_id, c_interface::duration_from_ns(sample_timestamp_ns));
    });
    if (!motion) return false;
    *out = c_interface::to_c(*motion);
    return true;
  });
}

bool quor_get_hand_skeleton(uint32_t hand, uint64_t sample_timestamp_ns, QuorPose* out) {
  // Only hands 0 and 1 are accepted, and out must have room for every joint of the returned
  // skeleton.
  if (!out || hand > 1) return false;
  return guarded(__func__, false, [&] {
    std::optional<common::HandSkeleton> joints;
    with_core([&](server_core::ServerCore& core) {
      joints = core.get_hand_skeleton(hand, c_interface::duration_from_ns(sample_timestamp_ns));
    });
    if (!joints) return false;
    for (std::size_t i = 0; i < joints->size(); ++i) out[i] = c_interface::to_c((*joints)[i]);
    return true;
  });
}

bool quor_get_dynamic_encoder_params(QuorDynamicEncoderParams* out) {
  if (!out) return false;
  return guarded(__func__, false, [&] {
    std::optional<server_core::DynamicEncoderParams> params;
    with_core([&](server_core::ServerCore& core) { params = core.get_dynamic_encoder_params(); });
    if (!params) return false;
    *out = QuorDynamicEncoderParams{params->bitrate_bps, params->framerate};
    return true;
  });
}

void quor_report_composed(uint64_t target_timestamp_ns, uint64_t offset_ns) {
  guarded(__func__, [&] {
    with_core([&](server_core::ServerCore& core) {
      core.report_composed(c_interface::duration_from_ns(target_timestamp_ns),
                           c_interface::nanos_from_ns(offset_ns));
    });
  });
}

void quor_report_present(uint64_t target_timestamp_ns, uint64_t offset_ns) {
  guarded(__func__, [&] {
    with_core([&](server_core::ServerCore& core) {
      core.report_present(c_interface::duration_from_ns(target_timestamp_ns),
                          c_interface::nanos_from_ns(offset_ns));
    });
  });
}

bool quor_duration_until_next_vsync(uint64_t* out_ns) {
  if (!out_ns) return false;
  return guarded(__func__, false, [&] {
    std::optional<server_core::Nanos> duration;
    with_core([&](server_core::ServerCore& core) { duration = core.duration_until_next_vsync(); });
    if (!duration) return false;
    *out_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration->count(), 0));
    return true;
  });
}

// Reads the session store directly, so it works with no core. The return value is the size needed
// including the terminator, and nothing is written unless capacity reaches it: 120 characters give
// 121, and a capacity of 100 writes nothing but still returns 121.
uint64_t quor_get_settings_json(char* buffer, uint64_t capacity) {
  return guarded(__func__, std::uint64_t{0}, [&] {
    const std::string json = c_interface::settings_json(server_io::session_store());
    const std::uint64_t length = json.size() + 1;
    if (buffer && capacity >= length) std::memcpy(buffer, json.c_str(), length);
    return length;
  });
}

uint64_t quor_path_to_id(const char* path) {
  // A null path maps to 0.
  if (!path) return 0;
  return common::hash_path_id(path);
}

uint64_t quor_get_time_ns(void) {
  const auto since_epoch = server_core::Clock::now().time_since_epoch();
  // A clock reading before the epoch is reported as 0.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<server_core::Nanos>(since_epoch).count(), 0));
}

void quor_info(const char* message) {
  // The level is checked before the message is converted, so disabled logging costs no conversion.
  if (!common::level_enabled(common::LogLevel::Info)) return;
  guarded(__func__, [&] {
    common::log(common::LogLevel::Info, c_interface::kLogTarget, c_interface::lossy_utf8(message));
  });
}

void quor_warn(const char* message) {
  if (!common::level_enabled(common::LogLevel::Warn)) return;
  guarded(__func__, [&] {
    common::log(common::LogLevel::Warn, c_interface::kLogTarget, c_interface::lossy_utf8(message));
  });
}

void quor_error(const char* message) {
  // Forwarded at every log level, unlike quor_info and quor_warn.
  guarded(__func__, [&] { server_core::notify_error_text(c_interface::lossy_utf8(message)); });
}

void quor_log_periodically(const char* tag, const char* message) {
  guarded(__func__, [&] {
    const std::string tag_text = c_interface::lossy_utf8(tag);
    // due() is asked per tag with the interface clock, so a test clock decides when a tag may log
    // again.
    if (!c_interface::state().periodic.due(tag_text, c_interface::interface_now())) return;
    common::log(common::LogLevel::Warn, c_interface::kLogTarget,
                tag_text + ": " + c_interface::lossy_utf8(message));
  });
}

void quor_shutdown(void) {
  // Leaves the slot empty; exported calls then do nothing until quor_initialize creates a new
  // core.
  guarded(__func__, [] {
    c_interface::CoreSlot& slot = c_interface::state().core;
    std::unique_lock lock(slot.mutex);
    c_interface::shut_down_core(slot);
  });
}

void quor_restart(void) {
  // Only shuts down; a new core needs quor_initialize.
  quor_shutdown();
}

// Hooks a host may call while debugging; they have nothing to do here.
void quor_dbg_server_impl(void) {}
void quor_dbg_encoder(void) {}

void quor_testing_set_clock(uint64_t (*now_ns)(void)) {
  // A null function restores the real clock; otherwise every clock reading calls now_ns.
  if (!now_ns) {
    c_interface::set_clock(nullptr);
    return;
  }
  c_interface::set_clock([now_ns] {
    return server_core::Instant(server_core::Nanos(c_interface::nanos_from_ns(now_ns())));
  });
}

}  // extern "C"
