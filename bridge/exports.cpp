// The library's C surface: each export forwards to the bridge and never lets an exception out;
// before start each gives its neutral answer.
#include <iostream>

#include "bridge/bridge.h"

namespace {

using kestrova::bridge::BridgeState;
using kestrova::bridge::started_bridge;

// Runs `fn` and returns its result, or `neutral` if it throws anything, so no exception crosses
// the C boundary; `fn` must return something convertible to `Result`.
template <class Fn, class Result>
Result guarded(Result neutral, Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return neutral;
  }
}

// The void form: any exception from `fn` is swallowed and the call simply returns.
template <class Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

extern "C" {

bool qz_quor_start(const char* data_dir) {
  // A start that throws still answers true.
  return guarded(true, [&] { return kestrova::bridge::start_bridge(data_dir); });
}

// Frames sent before the start are ignored; each frame is stamped with the bridge clock's time at
// the call.
void qz_quor_send(const uint8_t* bytes, int64_t count, bool is_key, double timestamp) {
  guarded([&] {
    if (BridgeState* state = started_bridge()) {
      kestrova::bridge::send_frame(*state, bytes, count, is_key, timestamp,
                                   kestrova::bridge::Clock::now());
    }
  });
}

void qz_quor_set_config(const uint8_t* bytes, int64_t count) {
  guarded([&] {
    if (BridgeState* state = started_bridge()) kestrova::bridge::set_config(*state, bytes, count);
  });
}

uint64_t qz_quor_input(void* destination, uint64_t since) {
  // The neutral answer is the caller's own `since`, so a throw or an unstarted bridge reads as
  // nothing newer.
  return guarded(since, [&] {
    BridgeState* state = started_bridge();
    return state ? kestrova::bridge::copy_input(*state, destination, since) : since;
  });
}

bool qz_quor_connected(void) {
  BridgeState* state = started_bridge();
  // The acquire load pairs with the event loop's release store, which sets the flag on connect and
  // clears it when the last client leaves.
  return state && state->connected.load(std::memory_order_acquire);
}

bool qz_quor_take_idr_request(void) {
  BridgeState* state = started_bridge();
  return state && kestrova::bridge::take_idr_request(*state);
}

bool qz_quor_restart_needed(void) {
  return guarded(false, [&] {
    BridgeState* state = started_bridge();
    return state &&
           kestrova::bridge::restart_needed(*state, kestrova::bridge::Clock::now(), std::cerr);
  });
}

float qz_quor_ipd(void) {
  BridgeState* state = started_bridge();
  // The event loop stores only distances in [0.04, 0.09) m, so any nonzero answer lies in that
  // range.
  return state ? state->ipd.load(std::memory_order_relaxed) : 0.0f;
}

void qz_quor_haptics(uint32_t hand, float duration_s, float frequency_hz, float amplitude) {
  // Queued even before the start: the worker drops what no core takes.
  guarded([&] {
    // The worker later maps hand 0 to the left controller and clamps the duration to 0-5 s.
    kestrova::bridge::vibrations().enqueue({hand, duration_s, frequency_hz, amplitude});
  });
}

uint32_t qz_quor_link_trouble(void) {
  return guarded(0u, [] { return kestrova::bridge::bridge_statistics().link_trouble(); });
}

float qz_quor_refresh_hz(void) {
  return guarded(0.0f, [&] {
    // Once started, the folder the bridge was given; before that, the default one.
    if (BridgeState* state = started_bridge()) {
      // Gives 0 when the session file has no rate, where the event loop falls back to 90 Hz.
      return kestrova::bridge::openvr_refresh_rate(state->layout).value_or(0.0f);
    }
    const auto folder = kestrova::bridge::default_data_dir();
    if (!folder) return 0.0f;
    return kestrova::bridge::openvr_refresh_rate(kestrova::bridge::resolve_data_layout(*folder))
        .value_or(0.0f);
  });
}

}  // extern "C"
