#include "bridge/haptics.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "bridge/bridge_statistics.h"
#include "quor/common/logging.h"
#include "quor/common/version.h"

namespace kestrova::bridge {

namespace {

// Longer buzzes are a stuck request rather than feedback.
constexpr float kMaxVibrationS = 5.0f;
// One drop line per hundred drops keeps standard error readable while the core is stuck.
constexpr std::uint64_t kDropReportEvery = 100;

void write_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The first few and then every 500th: enough to see that vibrations flow.
bool worth_logging(std::uint64_t n) {
  return n < 4 || n % 500 == 0;
}

}  // namespace

quor::common::Duration vibration_duration(float duration_s) {
  const float s =
      std::isnan(duration_s) ? 0.0f : std::fmin(std::fmax(duration_s, 0.0f), kMaxVibrationS);
  const auto ns = static_cast<std::uint64_t>(std::llround(static_cast<double>(s) * 1e9));
  return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

Vibrations::Vibrations(std::size_t capacity, DropReport report)
    : capacity_(capacity), report_(report ? std::move(report) : DropReport(write_stderr)) {}

Vibrations::~Vibrations() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Vibrations::set_core_sink(CoreVibrationSink sink) {
  auto shared = std::make_shared<const CoreVibrationSink>(std::move(sink));
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(shared);
}

void Vibrations::enqueue(const HapticsRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (!worker_.joinable() && !closed_) start_worker();
    if (!closed_ && queue_.size() < capacity_) {
      queue_.push_back(request);
      ready_.notify_one();
      return;
    }
  }
  const std::uint64_t n = dropped_.fetch_add(1) + 1;
  if ((n - 1) % kDropReportEvery == 0) {
    report_("QUOR: " + std::to_string(n) +
            " vibrations dropped: QUOR's core is not taking them (a headset's handshake may "
            "hang)\n");
  }
}

void Vibrations::start_worker() {
  // A thread that cannot start throws std::system_error: the same fatal end as any other
  // thread the bridge cannot create.
  worker_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "bridge-haptics");
    run_worker();
  });
}

void Vibrations::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    HapticsRequest request = queue_.front();
    queue_.pop_front();
    lock.unlock();
    send_to_core(request);
    lock.lock();
  }
}

bool Vibrations::send_to_core(const HapticsRequest& request) {
  std::shared_ptr<const CoreVibrationSink> sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
  }
  if (!sink || !*sink) return false;
  static const std::uint64_t left = quor::common::hash_path_id("/user/hand/left");
  static const std::uint64_t right = quor::common::hash_path_id("/user/hand/right");
  CoreVibration vibration{request.hand == 0 ? left : right, vibration_duration(request.duration_s),
                          request.frequency_hz, request.amplitude};
  if (!(*sink)(vibration)) return false;

  const std::uint64_t n = sent_.fetch_add(1) + 1;
  if (worth_logging(n)) {
    log_bridge_info("Kestrova: vibration #" + std::to_string(n) + " to the " +
                    (request.hand == 0 ? "left" : "right") +
                    " hand: " + fixed_decimals(request.duration_s, 3) + " s, " +
                    fixed_decimals(request.frequency_hz, 0) + " Hz, amplitude " +
                    fixed_decimals(request.amplitude, 2));
  }
  return true;
}

Vibrations& vibrations() {
  // Never destroyed: the worker may still be waiting inside the core when the process ends.
  static Vibrations* const process_queue = new Vibrations();
  return *process_queue;
}

}  // namespace kestrova::bridge
