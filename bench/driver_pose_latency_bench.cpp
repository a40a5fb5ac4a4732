// Latency from a SharedHands write to the host's pose callback through the driver's pose
// thread, against a plain shared-memory ping between two threads measured in the same run.
// Every wait is bounded: a sample not seen within kSampleWait is counted as missed and said.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tools/steamvr_host/steamvr_host.h"
#include "windows/driver_kestrova/driver_kestrova.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 2000;
// Far above any latency worth measuring; a sample not seen by then is lost, not slow.
constexpr auto kSampleWait = std::chrono::seconds(1);

struct Percentiles {
  double p50, p99;
};

// Takes a copy to sort. With 2000 values the p50 is the value at index 1000 and the p99 the value
// at index 1980. No values gives zeros.
Percentiles percentiles(std::vector<double> us) {
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Spins until `seen` holds, or kSampleWait has passed; false then.
template <typename Seen>
bool spinUntil(Seen seen) {
  const auto deadline = Clock::now() + kSampleWait;
  while (!seen()) {
    if (Clock::now() > deadline) return false;
  }
  return true;
}

// Spreads the writes over the pose thread's 1 ms passes.
void pause() {
  // 1300 µs is not a whole number of 1 ms passes, so successive writes land at shifting points
  // within a pass.
  std::this_thread::sleep_for(std::chrono::microseconds(1300));
}

// The reader stamps seenAt before it releases `seen`, so once the acquire load sees i, the stamp
// read afterwards is the one for i. A missed sample adds no value. The jthread is asked to stop
// and joined when it goes out of scope.
std::vector<double> pingLatencies() {
  std::atomic<std::uint32_t> sent{0}, seen{0};
  std::atomic<std::int64_t> seenAt{0};
  std::jthread reader([&](std::stop_token stop) {
    std::uint32_t last = 0;
    while (!stop.stop_requested()) {
      const std::uint32_t now = sent.load(std::memory_order_acquire);
      // `sent` only grows, so each new value is stamped once.
      if (now != last) {
        seenAt.store(Clock::now().time_since_epoch().count());
        seen.store(now, std::memory_order_release);
        last = now;
      }
    }
  });
  std::vector<double> us;
  for (std::uint32_t i = 1; i <= kSamples; ++i) {
    const auto start = Clock::now();
    sent.store(i, std::memory_order_release);
    if (!spinUntil([&] { return seen.load(std::memory_order_acquire) == i; })) continue;
    const Clock::time_point at{Clock::duration(seenAt.load())};
    us.push_back(std::chrono::duration<double, std::micro>(at - start).count());
    pause();
  }
  return us;
}

std::vector<double> driverLatencies(kestrova::SharedFrameMemory& mem,
                                    std::atomic<float>& seenHeight,
                                    std::atomic<std::int64_t>& seenAt) {
  std::vector<double> us;
  for (int i = 1; i <= kSamples; ++i) {
    // Each sample gets its own height (1.0001 up to 1.2 in steps of 1e-4), and the observer's
    // exact float equal to it identifies the sample.
    const float height = 1.0f + static_cast<float>(i) * 1e-4f;
    const auto start = Clock::now();
    kestrova::writeSharedHands(mem, [&](kestrova::SharedHands& h) {
      // k % 5 == 0 puts ones on indices 0, 5, 10 and 15, the diagonal of the 4x4 matrix. Index 13
      // is then overwritten with the height that the pose observer reads back as vecPosition[1].
      for (int k = 0; k < 16; ++k) h.headTransform[k] = k % 5 == 0 ? 1.0f : 0.0f;
      h.headTransform[13] = height;
      h.headValid = 1;
      h.poseTimestamp = i;
    });
    if (!spinUntil([&] { return seenHeight.load() == height; })) continue;
    const Clock::time_point at{Clock::duration(seenAt.load())};
    us.push_back(std::chrono::duration<double, std::micro>(at - start).count());
    pause();
  }
  return us;
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so `folder` then holds the real directory used as
  // WINEPREFIX.
  char folder[] = "/tmp/kestrova-pose-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  std::filesystem::create_directories(std::filesystem::path(folder) / "drive_c");
  ::setenv("WINEPREFIX", folder, 1);
  ::setenv("KESTROVA_KEEP_HEIGHT", "0", 1);

  std::atomic<float> seenHeight{0};
  std::atomic<std::int64_t> seenAt{0};
  kestrova::host::SteamVrHost host;
  // The observer stamps seenAt before storing the height, so the main thread, spinning on the
  // height, reads the stamp of that same pose.
  host.setPoseObserver([&](const std::string& serial, const vr::DriverPose_t& pose) {
    if (serial != "kestrova_hmd" || !pose.poseIsValid) return;
    seenAt.store(Clock::now().time_since_epoch().count());
    seenHeight.store(static_cast<float>(pose.vecPosition[1]));
  });
  kestrova::driver::CKestrovaServerProvider provider;
  if (host.start(&provider) != vr::VRInitError_None) return 1;
  kestrova::SharedFrameMemory* mem = provider.services().shared.open();
  if (!mem) return 1;

  const std::vector<double> driverSeen = driverLatencies(*mem, seenHeight, seenAt);
  const Percentiles driver = percentiles(driverSeen);
  // The ping runs after the driver samples, with the host still started.
  const Percentiles ping = percentiles(pingLatencies());
  host.stop();
  std::filesystem::remove_all(folder);

  std::printf("SharedHands write -> TrackedDevicePoseUpdated: p50 %.1f us, p99 %.1f us\n",
              driver.p50, driver.p99);
  // driverSeen.size() counts only the samples seen in time, so the difference from kSamples is the
  // number missed.
  if (driverSeen.size() < kSamples) {
    std::printf("  the host did not see %zu of %d poses within %lld s\n",
                kSamples - driverSeen.size(), kSamples,
                static_cast<long long>(kSampleWait.count()));
  }
  std::printf("shared-memory ping between two threads:     p50 %.1f us, p99 %.1f us\n", ping.p50,
              ping.p99);
  std::printf("ratio driver/ping: p50 %.1fx, p99 %.1fx\n", driver.p50 / ping.p50,
              driver.p99 / ping.p99);
  return 0;
}
