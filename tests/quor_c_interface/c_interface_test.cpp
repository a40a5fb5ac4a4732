/*
 * Tests the C interface layer in three parts. First its helpers: lossy UTF-8 conversion, haptics
 * durations, nanosecond conversions, PeriodicLog rate limiting and ButtonQueue. Then the exported
 * quor_* functions against a live core, which the CoreTest fixture creates and shuts down around
 * each test. Last, the calls that need no core. Output records are pre-filled with kFill by
 * filled<T>() and checked with untouched(), so any write by a call that should leave its output
 * alone shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "quor/c_interface/c_interface.h"
#include "quor/common/logging.h"
#include "quor/common/version.h"
#include "quor/session/session.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/support/test_support.h"

namespace quor::c_interface {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
namespace ev = server_core::core_event;

// Any output that still holds this byte everywhere was not written.
constexpr unsigned char kFill = 0xA5;

// memset instead of value-initialising, so every byte, padding included, starts as kFill.
template <class T>
T filled() {
  T value;
  std::memset(&value, kFill, sizeof value);
  return value;
}

// Compares the whole object representation byte by byte, so a write to any single byte is
// detected.
template <class T>
bool untouched(const T& value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  return std::all_of(bytes, bytes + sizeof value, [](unsigned char b) { return b == kFill; });
}

// ---- conversions ----------------------------------------------------------------------------

struct Utf8Case {
  const char* name;
  std::string in;
  std::string want;
};

class LossyUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(LossyUtf8Test, ReplacesEachMaximalInvalidSubpartOnce) {
  EXPECT_EQ(lossy_utf8(GetParam().in.c_str()), GetParam().want);
}

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

INSTANTIATE_TEST_SUITE_P(
    Texts, LossyUtf8Test,
    ::testing::Values(Utf8Case{"Ascii", "frame 12 late", "frame 12 late"},
                      Utf8Case{"ValidMultibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE",
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE"},
                      Utf8Case{"LoneContinuation", "a\x80z", "a" + kR + "z"},
                      Utf8Case{"TruncatedAtEnd", "a\xE2\x82", "a" + kR},
                      Utf8Case{"TruncatedBeforeAscii",
                               "\xE2\x82"
                               "A",
                               kR + "A"},
                      Utf8Case{"Overlong", "\xC0\x80", kR + kR},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", kR + kR + kR},
                      Utf8Case{"PastMaxCodePoint", "\xF4\x90\x80\x80", kR + kR + kR + kR},
                      Utf8Case{"InvalidLead",
                               "\xFF"
                               "b",
                               kR + "b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LossyUtf8, NullIsEmpty) {
  EXPECT_EQ(lossy_utf8(nullptr), "");
}

struct HapticsCase {
  const char* name;
  float seconds;
  // nullopt means the pulse must not be sent at all.
  std::optional<Duration> want;
};

class HapticsDurationTest : public ::testing::TestWithParam<HapticsCase> {};

// Negative, NaN, infinite and too-large values give nullopt. Others split into whole seconds and
// nanoseconds, e.g. 2.5 becomes {2, 500000000}.
TEST_P(HapticsDurationTest, OnlyFiniteNonNegativeDurationsThatFitAreSent) {
  EXPECT_EQ(haptics_duration(GetParam().seconds), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, HapticsDurationTest,
    ::testing::Values(HapticsCase{"MinusOne", -1.0f, std::nullopt},
                      HapticsCase{"NotANumber", std::numeric_limits<float>::quiet_NaN(),
                                  std::nullopt},
                      HapticsCase{"Infinite", std::numeric_limits<float>::infinity(), std::nullopt},
                      HapticsCase{"PastU64Seconds", 1e20f, std::nullopt},
                      HapticsCase{"Zero", 0.0f, Duration{0, 0}},
                      HapticsCase{"Fraction", 0.25f, Duration{0, 250'000'000}},
                      HapticsCase{"SecondsAndFraction", 2.5f, Duration{2, 500'000'000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Conversions, NanosecondCountsSaturateAtTheCoresRange) {
  // 3'000'000'007 ns splits into 3 s and 7 ns.
  EXPECT_EQ(duration_from_ns(3'000'000'007), (Duration{3, 7}));
  // A count larger than Nanos can hold clamps to Nanos::max() rather than wrapping.
  EXPECT_EQ(nanos_from_ns(std::numeric_limits<std::uint64_t>::max()), Nanos::max());
  EXPECT_EQ(nanos_from_ns(12), Nanos(12));
}

// ---- periodic logging -----------------------------------------------------------------------

struct PeriodicCase {
  const char* name;
  std::vector<std::pair<double, bool>> calls;  // seconds since the first call, whether it logs
};

class PeriodicLogTest : public ::testing::TestWithParam<PeriodicCase> {};

TEST_P(PeriodicLogTest, AtMostOneLineASecondPerTag) {
  PeriodicLog periodic;
  const Instant start{std::chrono::hours(1)};
  for (const auto& [at, want] : GetParam().calls) {
    // Converts the case's fractional seconds to Nanos, e.g. 1.001 becomes 1'001'000'000 ns past
    // start.
    const Instant now =
        start + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(at));
    EXPECT_EQ(periodic.due("tag", now), want) << "call at " << at << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PeriodicLogTest,
    ::testing::Values(
        PeriodicCase{"FirstCallIsSilent", {{0, false}, {0.5, false}}},
        PeriodicCase{"SecondAndAHalfThenTwoTenths", {{0, false}, {1.5, true}, {1.7, false}}},
        PeriodicCase{"ExactlyOneSecondIsNotYetDue", {{0, false}, {1.0, false}, {1.001, true}}},
        PeriodicCase{"KeepsTheWholeSecondGrid",
                     {{0, false}, {1.5, true}, {2.2, true}, {2.9, false}}},
        PeriodicCase{"LongPauseLogsOnce",
                     {{0, false}, {60.5, true}, {60.6, false}, {60.9, false}, {61.2, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeriodicLog, TagsKeepTheirOwnClocks) {
  PeriodicLog periodic;
  const Instant start{std::chrono::hours(1)};
  // The first call for each tag starts that tag's clock, so "b" at 2 s is silent and at 2.5 s is
  // only half a second into its own clock.
  EXPECT_FALSE(periodic.due("a", start));
  EXPECT_FALSE(periodic.due("b", start + 2s));
  EXPECT_TRUE(periodic.due("a", start + 2s));
  EXPECT_FALSE(periodic.due("b", start + 2500ms));
}

// ---- buttons --------------------------------------------------------------------------------

std::vector<common::ButtonEntry> batch(std::uint64_t first_id, std::size_t n) {
  // Ids run consecutively from first_id; even positions hold true and odd ones the scalar 0.25 *
  // i. So batch(100, 3) gives 100:true, 101:0.25, 102:true.
  std::vector<common::ButtonEntry> entries;
  for (std::size_t i = 0; i < n; ++i) {
    entries.push_back({first_id + i, i % 2 == 0 ? common::ButtonValue(true)
                                                : common::ButtonValue(0.25f * float(i))});
  }
  return entries;
}

TEST(ButtonQueue, TakesOnlyWhatFitsAndDropsTheOldestPastItsBound) {
  ButtonQueue queue;
  EXPECT_EQ(queue.take(nullptr, 0), 0u);
  queue.push(batch(100, 3));
  queue.push(batch(200, 1));

  std::array<QuorButtonEntry, 4> out = filled<std::array<QuorButtonEntry, 4>>();
  // With no buffer, take reports the size of the oldest batch without removing it, so a second
  // call returns the same 3.
  EXPECT_EQ(queue.take(nullptr, 0), 3u);
  EXPECT_EQ(queue.take(nullptr, 0), 3u);
  EXPECT_EQ(queue.take(out.data(), 2), 3u);  // too small: nothing written, still queued
  EXPECT_TRUE(untouched(out));
  EXPECT_EQ(queue.take(out.data(), 3), 3u);
  EXPECT_EQ(out[0].path_id, 100u);
  std::array<unsigned char, 4> value_bytes;
  std::memcpy(value_bytes.data(), &out[0].value, value_bytes.size());
  // A boolean true shows as byte 1 followed by zeros in the first four bytes of the value.
  EXPECT_EQ(value_bytes, (std::array<unsigned char, 4>{1, 0, 0, 0}));
  EXPECT_EQ(out[1].path_id, 101u);
  EXPECT_EQ(out[1].value.scalar, 0.25f);
  EXPECT_EQ(out[2].path_id, 102u);
  // Only three entries were written, so the fourth slot keeps the fill.
  EXPECT_TRUE(untouched(out[3]));
  EXPECT_EQ(queue.take(out.data(), 4), 1u);
  EXPECT_EQ(out[0].path_id, 200u);
  EXPECT_EQ(queue.take(out.data(), 4), 0u);

  // Pushing kMaxBatches + 5 single-entry batches drops the oldest five, leaving batch(50, 1) at
  // the front.
  for (std::size_t i = 0; i < ButtonQueue::kMaxBatches + 5; ++i) queue.push(batch(i * 10, 1));
  EXPECT_EQ(queue.dropped(), 5u);
  EXPECT_EQ(queue.take(out.data(), 4), 1u);
  EXPECT_EQ(out[0].path_id, 50u);
}

TEST(ButtonQueue, ConcurrentTakersNeverWritePastTheirCapacity) {
  ButtonQueue queue;
  constexpr std::size_t kBatches = 600, kCapacity = 6;
  std::size_t total = 0;
  for (std::size_t i = 0; i < kBatches; ++i) {
    // Batch sizes cycle from 1 to 6, so every batch fits in kCapacity and take only returns 0 once
    // the queue is empty.
    const std::size_t n = 1 + i % kCapacity;
    queue.push(batch(i * 100, n));
    total += n;
  }
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> overrun{false};
  std::mutex seen_mutex;
  std::vector<std::uint64_t> seen;
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      for (;;) {
        // Two guard slots past the capacity passed to take reveal any write beyond it.
        std::array<QuorButtonEntry, kCapacity + 2> out = filled<decltype(out)>();
        const std::uint64_t n = queue.take(out.data(), kCapacity);
        if (n == 0) return;
        if (!untouched(out[kCapacity]) || !untouched(out[kCapacity + 1])) overrun = true;
        std::lock_guard lock(seen_mutex);
        for (std::uint64_t i = 0; i < n; ++i) seen.push_back(out[i].path_id);
        taken += n;
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_FALSE(overrun);
  EXPECT_EQ(taken, total);
  std::sort(seen.begin(), seen.end());
  // Every pushed id is distinct, so after sorting, any adjacent pair of equal ids means one entry
  // was handed to two takers.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "an entry taken twice";
}

// ---- the exported functions on a live core --------------------------------------------------

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every core serves the dashboard: on a port no other test holds.
    {
      auto store = server_io::session_store().write();
      store->session.session_settings.connection.web_server_port = kestrova::testing::freeTcpPort();
      store->settings = session::session_to_settings(store->session);
    }
    quor_initialize();
  }
  void TearDown() override {
    quor_shutdown();
    // Drains entries a test left queued, so they cannot leak into the next test's quor_get_buttons
    // counts.
    while (quor_get_buttons(nullptr, 0) > 0) {
      std::array<QuorButtonEntry, 64> sink;
      quor_get_buttons(sink.data(), sink.size());
    }
  }
  static void send(server_core::CoreEvent event) {
    // Fails the test if with_core does not report reaching a core.
    ASSERT_TRUE(with_core(
        [&](server_core::ServerCore& core) { core.context()->events.send(std::move(event)); }));
  }
};

struct EventCase {
  const char* name;
  server_core::CoreEvent event;
  std::function<void(const QuorEvent&)> check;
};

class EventRecordTest : public CoreTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventRecordTest, PollWritesTheTagAndPayload) {
  send(GetParam().event);
  QuorEvent out = filled<QuorEvent>();
  // The timeout is given in nanoseconds; 10 s here.
  ASSERT_TRUE(quor_poll_event(&out, std::chrono::nanoseconds(10s).count()));
  GetParam().check(out);
}

common::Pose pose(float x) {
  return common::Pose{common::Quat{0.1f, 0.2f, 0.3f, 0.9f}, common::Vec3{x, 1.5f, -2.0f}};
}

void expect_pose(const QuorPose& p, float x) {
  EXPECT_EQ(std::vector<float>(p.orientation, p.orientation + 4),
            (std::vector<float>{0.1f, 0.2f, 0.3f, 0.9f}));
  EXPECT_EQ(std::vector<float>(p.position, p.position + 3), (std::vector<float>{x, 1.5f, -2.0f}));
}

// The event's bytes start with the tag, so everything from bytes[1] onward must keep the fill.
auto tag_only(std::uint8_t tag) {
  return [tag](const QuorEvent& e) {
    EXPECT_EQ(e.tag, tag);
    // Nothing past the tag is written for an event without payload.
    EXPECT_TRUE(
        std::all_of(e.bytes + 1, e.bytes + sizeof e.bytes, [](auto b) { return b == kFill; }));
  };
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventRecordTest,
    ::testing::Values(EventCase{"ClientConnected", ev::ClientConnected{}, tag_only(0)},
                      EventCase{"ClientDisconnected", ev::ClientDisconnected{}, tag_only(1)},
                      EventCase{"Battery", ev::Battery{0x1122334455667788ULL, 0.75f, true},
                                [](const QuorEvent& e) {
                                  EXPECT_EQ(e.tag, 2);
                                  EXPECT_EQ(e.battery.device_id, 0x1122334455667788ULL);
                                  EXPECT_EQ(e.battery.gauge_value, 0.75f);
                                  // The boolean plug state is written as the integer 1.
                                  EXPECT_EQ(e.battery.is_plugged, 1);
                                }},
                      EventCase{"PlayspaceSync", ev::PlayspaceSync{3.5f, 2.25f},
                                [](const QuorEvent& e) {
                                  EXPECT_EQ(e.tag, 3);
                                  EXPECT_EQ(e.playspace_sync.width, 3.5f);
                                  EXPECT_EQ(e.playspace_sync.height, 2.25f);
                                }},
                      EventCase{"ViewParams",
                                ev::ViewParams{{pose(-0.032f), pose(0.032f)},
                                               {common::Fov{-0.9f, 0.8f, 0.85f, -0.95f},
                                                common::Fov{-0.8f, 0.9f, 0.86f, -0.96f}}},
                                [](const QuorEvent& e) {
                                  EXPECT_EQ(e.tag, 4);
                                  expect_pose(e.view_params.view_poses[0], -0.032f);
                                  expect_pose(e.view_params.view_poses[1], 0.032f);
                                  EXPECT_EQ(e.view_params.fovs[0].left, -0.9f);
                                  EXPECT_EQ(e.view_params.fovs[0].down, -0.95f);
                                  EXPECT_EQ(e.view_params.fovs[1].right, 0.9f);
                                  EXPECT_EQ(e.view_params.fovs[1].up, 0.86f);
                                }},
                      EventCase{"TrackingUpdated", ev::TrackingUpdated{Duration{12, 345}},
                                [](const QuorEvent& e) {
                                  EXPECT_EQ(e.tag, 5);
                                  // Duration{12, 345} flattens to 12 * 1'000'000'000 + 345 ns.
                                  EXPECT_EQ(e.tracking_updated.sample_timestamp_ns,
                                            12'000'000'345u);
                                }},
                      EventCase{"Buttons", ev::Buttons{batch(7, 2)}, tag_only(6)},
                      EventCase{"RequestIdr", ev::RequestIdr{}, tag_only(7)},
                      EventCase{"CaptureFrame", ev::CaptureFrame{}, tag_only(8)},
                      EventCase{"RestartSteamvr", ev::RestartSteamvr{}, tag_only(9)},
                      EventCase{"ShutdownSteamvr", ev::ShutdownSteamvr{}, tag_only(10)}),
    [](const auto& info) { return std::string(info.param.name); });

// The poll consumes this event without returning it and keeps waiting until its 20 ms timeout,
// leaving out untouched.
TEST_F(CoreTest, GameRenderLatencyIsNotPassedOnAndDoesNotEndThePoll) {
  send(ev::GameRenderLatency{Duration{0, 5'000'000}});
  QuorEvent out = filled<QuorEvent>();
  EXPECT_FALSE(quor_poll_event(&out, std::chrono::nanoseconds(20ms).count()));
  EXPECT_TRUE(untouched(out));

  send(ev::GameRenderLatency{Duration{0, 5'000'000}});
  send(ev::RequestIdr{});
  // A latency event ahead of RequestIdr is skipped, and the poll returns the RequestIdr.
  ASSERT_TRUE(quor_poll_event(&out, std::chrono::nanoseconds(10s).count()));
  EXPECT_EQ(out.tag, QUOR_EVENT_REQUEST_IDR);
}

TEST_F(CoreTest, ButtonEventsQueueTheirEntriesForGetButtons) {
  send(ev::Buttons{batch(10, 3)});
  send(ev::Buttons{batch(20, 1)});
  QuorEvent out;
  ASSERT_TRUE(quor_poll_event(&out, std::chrono::nanoseconds(10s).count()));
  ASSERT_TRUE(quor_poll_event(&out, std::chrono::nanoseconds(10s).count()));

  // Counting does not remove the entries, so asking twice gives the same answer.
  EXPECT_EQ(quor_get_buttons(nullptr, 0), 3u);
  EXPECT_EQ(quor_get_buttons(nullptr, 0), 3u);
  std::array<QuorButtonEntry, 3> entries{};
  EXPECT_EQ(quor_get_buttons(entries.data(), entries.size()), 3u);
  // The third entry of batch(10, 3) has id 12.
  EXPECT_EQ(entries[2].path_id, 12u);
  EXPECT_EQ(quor_get_buttons(nullptr, 0), 1u);
  EXPECT_EQ(quor_get_buttons(entries.data(), entries.size()), 1u);
  EXPECT_EQ(entries[0].path_id, 20u);
  EXPECT_EQ(quor_get_buttons(nullptr, 0), 0u);
}

TEST_F(CoreTest, ShutdownEndsAWaitingPollAfterTheQueuedEvents) {
  auto poll = [] {
    QuorEvent out = filled<QuorEvent>();
    const bool got = quor_poll_event(&out, std::chrono::nanoseconds(1h).count());
    // Returns -1 when the poll reports no event, so a timeout and a tag are easy to tell apart.
    return got ? int(out.tag) : -1;
  };
  auto waiting = std::async(std::launch::async, poll);
  // Gives the async poll time to start waiting before the event is sent.
  std::this_thread::sleep_for(20ms);
  send(ev::CaptureFrame{});
  EXPECT_EQ(waiting.get(), QUOR_EVENT_CAPTURE_FRAME);

  send(ev::ClientDisconnected{});
  quor_shutdown();
  EXPECT_EQ(poll(), QUOR_EVENT_CLIENT_DISCONNECTED);  // queued before the shutdown
  // Then nothing more, at once rather than after the hour.
  waiting = std::async(std::launch::async, poll);
  // A poll that waited out its hour-long timeout would fail this bounded wait.
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), -1);
}

TEST_F(CoreTest, InitializeReplacesTheCoreAWaitingPollReads) {
  auto waiting = std::async(std::launch::async, [] {
    QuorEvent out;
    return quor_poll_event(&out, std::chrono::nanoseconds(1h).count());
  });
  std::this_thread::sleep_for(20ms);
  // Re-initialising while a poll waits makes that poll return false; the later poll then reads
  // from the new core.
  quor_initialize();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  send(ev::RequestIdr{});
  QuorEvent out;
  ASSERT_TRUE(quor_poll_event(&out, std::chrono::nanoseconds(10s).count()));
  EXPECT_EQ(out.tag, QUOR_EVENT_REQUEST_IDR);
}

TEST_F(CoreTest, TrackingLookupsWriteTheStoredRecords) {
  const std::uint64_t head = common::hash_path_id("/user/head");
  const common::DeviceMotion motion{pose(0.5f), common::Vec3{1, 2, 3}, common::Vec3{4, 5, 6}};
  common::HandSkeleton joints;
  // Each joint i gets pose(i), so a joint's index shows in its position x.
  for (std::size_t i = 0; i < joints.size(); ++i) joints[i] = pose(float(i));
  with_core([&](server_core::ServerCore& core) {
    auto tracking = core.context()->tracking.write();
    // Stored at 5 s, which is 5'000'000'000 ns in the lookups below.
    tracking->store_device_motion(head, Duration{5, 0}, motion);
    tracking->store_hand_skeleton(1, Duration{5, 0}, joints);
  });

  QuorDeviceMotion m = filled<QuorDeviceMotion>();
  ASSERT_TRUE(quor_get_device_motion(head, 5'000'000'000, &m));
  expect_pose(m.pose, 0.5f);
  EXPECT_EQ(m.linear_velocity[2], 3.0f);
  EXPECT_EQ(m.angular_velocity[0], 4.0f);

  std::array<QuorPose, QUOR_HAND_JOINT_COUNT> out = filled<decltype(out)>();
  EXPECT_FALSE(quor_get_hand_skeleton(1, 5'000'000'001, out.data()));  // the match is exact
  // Neither hand 0 nor hand 2 has a skeleton stored at that time, so both lookups fail and leave
  // out filled.
  EXPECT_FALSE(quor_get_hand_skeleton(0, 5'000'000'000, out.data()));
  EXPECT_FALSE(quor_get_hand_skeleton(2, 5'000'000'000, out.data()));
  EXPECT_TRUE(untouched(out));
  ASSERT_TRUE(quor_get_hand_skeleton(1, 5'000'000'000, out.data()));
  expect_pose(out[0], 0.0f);
  expect_pose(out[25], 25.0f);
}

TEST_F(CoreTest, TimingCallsReachTheStatistics) {
  std::uint64_t vsync_ns = 0;
  ASSERT_TRUE(quor_duration_until_next_vsync(&vsync_ns));
  // The wait until the next vsync is at most the default server frame interval.
  EXPECT_LE(vsync_ns, std::uint64_t(server_core::kDefaultServerFrameInterval.count()));
  QuorDynamicEncoderParams params{};
  ASSERT_TRUE(quor_get_dynamic_encoder_params(&params));  // a new core's first poll computes
  EXPECT_GT(params.bitrate_bps, 0.0f);
  EXPECT_GT(params.framerate, 0.0f);
}

TEST_F(CoreTest, VideoCallsHandTheCoreACopyOfTheBytes) {
  // A capacity-4 channel registered under "headset", so the video calls below deliver into
  // receiver.
  auto [sender, receiver] = server_core::make_bounded_channel<server_core::VideoPacket>(4);
  with_core([&](server_core::ServerCore& core) {
    core.context()->video_sender.lock()->add("headset", sender);
  });

  const std::vector<std::uint8_t> config{0, 0, 0, 1, 0x40, 0x01, 0x0C};
  quor_set_video_config_nals(1, config.data(), std::int32_t(config.size()));
  std::vector<std::uint8_t> frame{0, 0, 0, 1, 0x26, 0x01, 0xAF};
  const std::vector<std::uint8_t> sent = frame;
  // A negative length and a null buffer with a positive length must both be rejected; the check
  // after the first packet confirms neither reached the queue.
  quor_send_video_nal(7'000'000'123, frame.data(), -1, true);
  quor_send_video_nal(7'000'000'123, nullptr, 3, true);
  quor_send_video_nal(7'000'000'123, frame.data(), std::int32_t(frame.size()), true);
  // Zeroing the caller's buffer after the send shows the packet holds its own copy.
  frame.assign(frame.size(), 0);

  const auto packet = receiver.try_recv();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->payload, sent);
  // 7'000'000'123 ns becomes {7, 123}.
  EXPECT_EQ(packet->timestamp, (Duration{7, 123}));
  EXPECT_TRUE(packet->is_idr);
  EXPECT_FALSE(receiver.try_recv()) << "an invalid buffer reached the queue";
  with_core([&](server_core::ServerCore& core) {
    const auto stored = core.context()->decoder_config.lock();
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->config_nals, config);
    EXPECT_EQ((*stored)->codec, 1);
  });
}

TEST_F(CoreTest, HapticsWithAnInvalidDurationSendNothing) {
  auto capture = testing::CaptureLog::install();
  // With haptics logging on, each pulse that is actually sent appears as a HapticsEvent in the
  // capture.
  server_io::session_store().write()->settings.extra.logging.log_haptics = true;
  quor_send_haptics(0xAB, -1.0f, 160, 0.5f);
  quor_send_haptics(0xAB, std::numeric_limits<float>::quiet_NaN(), 160, 0.5f);
  quor_send_haptics(0xAB, 0.25f, 160, 0.5f);
  server_io::session_store().write()->settings.extra.logging.log_haptics = false;
  testing::CaptureLog::uninstall();

  const auto pulses = capture->events_of<events::HapticsEvent>();
  // Only the 0.25 s pulse is sent; the negative and NaN durations are dropped.
  ASSERT_EQ(pulses.size(), 1u);
  EXPECT_EQ(pulses[0].duration, (Duration{0, 250'000'000}));
  EXPECT_EQ(pulses[0].frequency, 160.0f);
  EXPECT_EQ(pulses[0].amplitude, 0.5f);
}

// ---- without a core -------------------------------------------------------------------------

TEST(SettingsJson, IsTheRuntimeFormOfTheStoresSettings) {
  // The reported length includes the terminating NUL.
  const std::uint64_t length = quor_get_settings_json(nullptr, 0);
  // Pre-filled with 0x01, so a missing terminator would show at the end.
  std::string text(length, '\x01');
  ASSERT_EQ(quor_get_settings_json(text.data(), length), length);
  ASSERT_EQ(text.back(), '\0');
  text.pop_back();
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  // Parsing the text back must give exactly the settings held in the store.
  const session::Settings read = session::read<session::Settings>(session::Json::parse(text));
  EXPECT_EQ(read, server_io::session_store().read()->settings);
}

TEST(PathToId, IsTheCoresPathHash) {
  // The paths include an empty one and a non-ASCII one, and each must hash the same way the core
  // does.
  for (const char* path : {"/user/head", "/user/hand/left/input/trigger/value", "", "/ü"}) {
    EXPECT_EQ(quor_path_to_id(path), common::hash_path_id(path)) << path;
  }
}

TEST(GetTimeNs, IsNowOnTheCoresClock) {
  const auto before = server_core::Clock::now().time_since_epoch();
  const std::uint64_t t = quor_get_time_ns();
  const auto after = server_core::Clock::now().time_since_epoch();
  // The returned time must lie between two reads of the core's clock taken around the call.
  EXPECT_GE(t, std::uint64_t(std::chrono::duration_cast<Nanos>(before).count()));
  EXPECT_LE(t, std::uint64_t(std::chrono::duration_cast<Nanos>(after).count()));
}

TEST(LogFunctions, WriteTheirLevelAndTargetWithInvalidUtf8Replaced) {
  auto capture = testing::CaptureLog::install();
  // Replaces the error dialog handler with one that does nothing, since quor_error is called
  // below.
  server_core::set_error_dialog([](const std::string&, const std::string&) {});
  quor_info("fps \xFF");
  quor_warn("queue \xC0");
  quor_error("encoder \xE2\x82");
  // Raising the threshold to Warn filters the info call that follows, which keeps the captured
  // line count at three.
  common::set_max_level(int(common::LogLevel::Warn));
  quor_info("not shown");
  testing::CaptureLog::uninstall();

  const auto lines = capture->log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, common::LogLevel::Info);
  EXPECT_EQ(lines[0].target, kLogTarget);
  EXPECT_EQ(lines[0].message, "fps " + kR);
  EXPECT_EQ(lines[1].level, common::LogLevel::Warn);
  EXPECT_EQ(lines[1].message, "queue " + kR);
  EXPECT_EQ(lines[2].level, common::LogLevel::Error);
  EXPECT_EQ(lines[2].message, "encoder " + kR);
}

}  // namespace
}  // namespace quor::c_interface
