/*
 * Tests the vibration path from a headset request to the core. Vibrations keeps a bounded queue
 * that a worker drains into a core sink, and counts and reports requests it has to drop while the
 * sink is blocked. send_to_core turns one HapticsRequest into a CoreVibration with the hand's
 * device id and a clamped duration, logging a line for some of the requests. GatedCore stands in
 * for a stuck core: its take blocks until open() is called, so a test can fill the queue at a
 * known moment and then release it.
 */
#include "bridge/haptics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "bridge/bridge_statistics.h"
#include "quor/common/version.h"
#include "tests/bridge_services/session_log_fixture.h"
#include "tests/support/test_support.h"

namespace kestrova::bridge {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A core that takes vibrations only while open, as one blocked by a hung handshake would.
class GatedCore {
 public:
  // Runs on the queue's worker and parks it until open(). waiting_ is raised and announced first,
  // so the test can see that the worker is holding one vibration inside the core. Items are
  // appended to taken_ in the order they are delivered.
  bool take(const CoreVibration& v) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    // The predicate form copes with spurious wakeups. open_ is never cleared, so once open, every
    // later take passes straight through.
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    taken_.push_back(v);
    changed_.notify_all();
    return true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Generous: these are waits for another thread to get scheduled, not timings.
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    // Returns the predicate's last value, so it is false if 30 s pass without done becoming true.
    // done runs with mutex_ held, so it may read waiting_ and taken_ directly.
    return changed_.wait_for(lock, 30s, done);
  }
  // waiting() and taken() read without locking; here they are called inside wait_until's
  // predicate, where the lock is held, or after the queue is gone.
  int waiting() const { return waiting_; }
  const std::vector<CoreVibration>& taken() const { return taken_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
  std::vector<CoreVibration> taken_;
};

// One vibration is parked in the core, 64 more fill the queue without a drop, and each of the next
// 101 is dropped. Those 101 drops produce exactly two report lines, for drop 1 and drop 101. After
// the core opens, all 65 kept vibrations arrive in order.
TEST(VibrationQueueTest, HoldsSixtyFourWhileTheCoreIsStuckAndCountsTheDrops) {
  GatedCore core;
  std::vector<std::string> drop_lines;
  std::mutex drop_mutex;
  {
    // drop_lines is guarded by drop_mutex, and the test reads it under that same mutex.
    Vibrations vibrations(Vibrations::kCapacity, [&](std::string_view line) {
      std::lock_guard lock(drop_mutex);
      drop_lines.emplace_back(line);
    });
    vibrations.set_core_sink([&](const CoreVibration& v) { return core.take(v); });
    // Whatever fails below, the worker is let go before the queue waits for it.
    struct OpenOnExit {
      GatedCore& core;
      ~OpenOnExit() { core.open(); }
    } open_on_exit{core};

    // Frequency 0 goes first. Waiting until it sits inside take guarantees the queue is empty
    // before the 64 that follow.
    vibrations.enqueue({0, 0.0f, 0, 0});
    ASSERT_TRUE(core.wait_until([&] { return core.waiting() == 1; }));
    // Frequencies 1..64 make each delivered item's frequency equal its position, which the loop at
    // the end checks.
    for (int i = 1; i <= 64; ++i) vibrations.enqueue({1, 0.0f, static_cast<float>(i), 0});
    EXPECT_EQ(vibrations.dropped(), 0u);
    // Every dropped request carries 999, so any of them reaching the core would break the ordering
    // check.
    for (int i = 0; i < 101; ++i) vibrations.enqueue({1, 0.0f, 999, 0});
    EXPECT_EQ(vibrations.dropped(), 101u);
    {
      std::lock_guard lock(drop_mutex);
      const std::string tail =
          " vibrations dropped: QUOR's core is not taking them (a headset's handshake may "
          "hang)\n";
      EXPECT_THAT(drop_lines, ElementsAre("QUOR: 1" + tail, "QUOR: 101" + tail));
    }
    // Releases the worker: it delivers the parked vibration and then the 64 queued ones, 65 in
    // all.
    core.open();
    ASSERT_TRUE(core.wait_until([&] { return core.taken().size() == 65; }));
  }
  // In order, and none of the dropped ones.
  for (std::size_t i = 0; i < core.taken().size(); ++i) {
    EXPECT_EQ(core.taken()[i].frequency_hz, static_cast<float>(i));
  }
}

// With no sink set, and with a sink that refuses, send_to_core returns false; sent() counts
// neither attempt.
TEST(VibrationQueueTest, RequestsBeforeStartOrWithoutACoreAreDropped) {
  Vibrations vibrations;
  EXPECT_FALSE(vibrations.send_to_core({0, 0.1f, 100, 1}));
  vibrations.set_core_sink([](const CoreVibration&) { return false; });  // no core yet
  EXPECT_FALSE(vibrations.send_to_core({0, 0.1f, 100, 1}));
  EXPECT_EQ(vibrations.sent(), 0u);
}

// The cases give request as {hand, duration in s, frequency in Hz, amplitude} and duration as
// {seconds, nanoseconds}, judging by the logged lines they pair with.
struct VibrationCase {
  const char* name;
  HapticsRequest request;
  const char* device;
  quor::common::Duration duration;
  const char* logged;
};

class SendToCoreTest : public ::testing::TestWithParam<VibrationCase> {};

// Each case sends one request to a sink that accepts it. It checks the hashed device path, the
// converted duration, the frequency passed through unchanged, and the single INFO line.
TEST_P(SendToCoreTest, NamesTheHandAndBoundsTheDuration) {
  const auto& c = GetParam();
  BridgeStatistics stats;
  testing::ScopedSessionLog log(stats);
  Vibrations vibrations;
  std::vector<CoreVibration> taken;
  vibrations.set_core_sink([&](const CoreVibration& v) {
    taken.push_back(v);
    return true;
  });
  ASSERT_TRUE(vibrations.send_to_core(c.request));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].device_id, quor::common::hash_path_id(c.device));
  EXPECT_EQ(taken[0].duration, c.duration);
  EXPECT_EQ(taken[0].frequency_hz, c.request.frequency_hz);
  EXPECT_THAT(log.session_texts(), ElementsAre(std::string("[INFO] ") + c.logged));
}

// Examples: 0.25 s becomes {0, 250'000'000}; 7.5 s is capped to {5, 0} but logged as 7.500;
// negative and NaN durations become zero. Hand 0 is left and hand 2 is right. 90.4 Hz is logged as
// 90.
INSTANTIATE_TEST_SUITE_P(
    Requests, SendToCoreTest,
    ::testing::Values(
        VibrationCase{"LeftHand",
                      {0, 0.25f, 160, 0.5f},
                      "/user/hand/left",
                      {0, 250'000'000},
                      "Kestrova: vibration #1 to the left hand: 0.250 s, 160 Hz, amplitude 0.50"},
        VibrationCase{"AnyOtherHandIsTheRight",
                      {2, 0.125f, 90.4f, 1},
                      "/user/hand/right",
                      {0, 125'000'000},
                      "Kestrova: vibration #1 to the right hand: 0.125 s, 90 Hz, amplitude 1.00"},
        VibrationCase{"LongCappedButLoggedAsAsked",
                      {0, 7.5f, 1, 0.333f},
                      "/user/hand/left",
                      {5, 0},
                      "Kestrova: vibration #1 to the left hand: 7.500 s, 1 Hz, amplitude 0.33"},
        VibrationCase{"NegativeIsZero",
                      {1, -1, 1, 0},
                      "/user/hand/right",
                      {0, 0},
                      "Kestrova: vibration #1 to the right hand: -1.000 s, 1 Hz, amplitude 0.00"},
        VibrationCase{"NotANumberIsZero",
                      {1, NAN, 1, 0},
                      "/user/hand/right",
                      {0, 0},
                      "Kestrova: vibration #1 to the right hand: nan s, 1 Hz, amplitude 0.00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Across 1000 accepted sends, only #1, #2, #3, #500 and #1000 are logged, so the counter starts at
// 1 and logs past the first three at multiples of 500.
TEST(SendToCoreTest, LogsTheFirstThreeAndEveryFiveHundredth) {
  BridgeStatistics stats;
  testing::ScopedSessionLog log(stats);
  Vibrations vibrations;
  vibrations.set_core_sink([](const CoreVibration&) { return true; });
  for (int i = 0; i < 1000; ++i) vibrations.send_to_core({0, 0.01f, 1, 1});
  std::vector<std::string> numbers;
  for (const auto& t : log.session_texts()) {
    // Keeps only the "[INFO] Kestrova: vibration #N" part, so only the numbering is compared.
    numbers.push_back(t.substr(0, t.find(" to the")));
  }
  EXPECT_THAT(numbers,
              ElementsAre("[INFO] Kestrova: vibration #1", "[INFO] Kestrova: vibration #2",
                          "[INFO] Kestrova: vibration #3", "[INFO] Kestrova: vibration #500",
                          "[INFO] Kestrova: vibration #1000"));
}

}  // namespace
}  // namespace kestrova::bridge
