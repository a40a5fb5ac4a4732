// Controller vibrations from the encoder to the core. The encoder's polling thread must never
// wait, so requests go through a bounded queue to one worker that hands them to the core; when
// the core does not take them (a hung handshake holding its locks) the queue fills and further
// requests are dropped with a counted line on standard error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "quor/common/wire.h"

namespace kestrova::bridge {

// One request as the encoder makes it; `hand` 0 is the left controller, anything else the right.
struct HapticsRequest {
  std::uint32_t hand = 0;
  float duration_s = 0;
  float frequency_hz = 0;
  float amplitude = 0;
};

// One vibration as the core takes it.
struct CoreVibration {
  std::uint64_t device_id = 0;  // path id of "/user/hand/left" or "/user/hand/right"
  quor::common::Duration duration;
  float frequency_hz = 0;
  float amplitude = 0;
};

// Hands a vibration to the core while holding the core slot's read lock (so it never overlaps
// the core's replacement); false when there is no core to take it. The core only queues it for
// the client that holds the picture: it never waits for a client's network.
using CoreVibrationSink = std::function<bool(const CoreVibration&)>;

// The request's duration as the core takes it: 0 to 5 s; not a number gives 0.
quor::common::Duration vibration_duration(float duration_s);

class Vibrations {
 public:
  static constexpr std::size_t kCapacity = 64;
  // Where the drop line goes (standard error for the process's queue).
  using DropReport = std::function<void(std::string_view line)>;

  explicit Vibrations(std::size_t capacity = kCapacity, DropReport report = {});
  // Closes the queue and waits for the worker (the process's queue is never destroyed).
  ~Vibrations();
  Vibrations(const Vibrations&) = delete;
  Vibrations& operator=(const Vibrations&) = delete;

  // Set once the bridge has started; until then every request is consumed and dropped.
  void set_core_sink(CoreVibrationSink sink);
  // Never waits. The first call starts the worker.
  void enqueue(const HapticsRequest& request);
  // One step of the worker: false when the request was dropped (no bridge, no core).
  bool send_to_core(const HapticsRequest& request);

  std::uint64_t dropped() const { return dropped_.load(); }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void start_worker();  // `mutex_` held
  void run_worker();

  const std::size_t capacity_;
  DropReport report_;
  std::mutex sink_mutex_;
  std::shared_ptr<const CoreVibrationSink> sink_;  // guarded by `sink_mutex_`
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<HapticsRequest> queue_;  // guarded by `mutex_`
  bool closed_ = false;               // guarded by `mutex_`
  std::thread worker_;                // started under `mutex_`
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> sent_{0};
};

// The process's queue, created on first use and never destroyed.
Vibrations& vibrations();

}  // namespace kestrova::bridge
