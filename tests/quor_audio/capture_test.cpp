/*
 * Tests record_audio_loop and run_game_audio against a FakeAudioHost with one output device
 * "game", sending through an AudioLink. The record_audio_loop tests check that each delivered
 * buffer becomes one packet of 16-bit stereo, that some channel counts are refused before any
 * stream is built, that stream errors are returned promptly, and that the loop stops when its
 * predicate turns false. The run_game_audio tests count log lines with CapturedLog and use
 * SteppedClock so that time only advances when the loop sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "audio_link.h"
#include "quor/audio/fake_host.h"
#include "quor/common/logging.h"
#include "tests/support/test_support.h"

namespace {

using kestrova::testing::PrintTo;
using namespace quor::audio;
using namespace std::chrono_literals;
using quor::audio::testing::AudioLink;
using quor::audio::testing::Bytes;
using quor::audio::testing::floats;
using quor::audio::testing::pcm;

FakeAudioHost host_with(StreamConfig config) {
  return FakeAudioHost({FakeDevice::output("game", "Game Output", config)}, "game");
}

// Matches the single device id built by host_with.
const AudioDevice kGame{{"game"}, AudioDeviceKind::Output};

// record_audio_loop on a thread of its own, as the game-audio thread runs it.
struct Recording {
  std::atomic<bool> running{true};
  std::future<Status> done;
  Recording(FakeAudioHost& host, quor::sockets::StreamSender& sender) {
    done = std::async(std::launch::async, [&] {
      return record_audio_loop(
          host, [this] { return running.load(); }, sender, kGame, 2);
    });
  }
  ~Recording() {
    running = false;
    // done.get() leaves the future invalid, so tests that already took the result skip the wait.
    if (done.valid()) done.wait();
  }
};

struct CaptureCase {
  const char* name;
  StreamConfig config;
  Bytes buffer;
  Bytes expected;
};

// The six-channel buffer mixes to 9687.616 and 4895.872 (see the downmix cases), truncated.
class CaptureSends : public ::testing::TestWithParam<CaptureCase> {};

// Six channels are mixed to two, truncating the fractions. Mono is copied to both channels. Floats
// become 16-bit values as listed: 1.0 gives 32767, -1.0 gives -32768, 0.5 gives 16384 and 1.5 is
// clamped to 32767. Names become the test suffixes.
INSTANTIATE_TEST_SUITE_P(Devices, CaptureSends,
                         ::testing::Values(CaptureCase{"SixChannelsMixedToStereo",
                                                       {48000, 6, SampleFormat::I16},
                                                       pcm({1000, 2000, 8192, 32767, 4096, -4096}),
                                                       pcm({9687, 4895})},
                                           CaptureCase{"MonoDoubled",
                                                       {44100, 1, SampleFormat::I16},
                                                       pcm({100, -200, 300}),
                                                       pcm({100, 100, -200, -200, 300, 300})},
                                           CaptureCase{"StereoFloatsToSixteenBits",
                                                       {48000, 2, SampleFormat::F32},
                                                       floats({1.0f, -1.0f, 0.5f, 1.5f}),
                                                       pcm({32767, -32768, 16384, 32767})},
                                           CaptureCase{"StereoPassesAsItIsWithoutAPartialFrame",
                                                       {48000, 2, SampleFormat::I16},
                                                       [] {
                                                         Bytes b = pcm({1, 2, 3, 4});
                                                         // Two extra bytes are half of a four-byte stereo
                                                         // frame, so the expected output drops them.
                                                         b.insert(b.end(), {9, 9});
                                                         return b;
                                                       }(),
                                                       pcm({1, 2, 3, 4})}),
                         [](const auto& info) { return info.param.name; });

// Each of two buffers must become exactly one packet whose size is a whole number of four-byte
// frames. After the stop, the loop returns success and the stream is closed.
TEST_P(CaptureSends, OnePacketPerBufferOfWholeStereoFrames) {
  const auto& c = GetParam();
  auto host = host_with(c.config);
  AudioLink link;
  auto sender = link.sender();
  Recording recording(host, sender);
  auto stream = host.wait_for_stream(0, 5s);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->config(), c.config);
  ASSERT_TRUE(stream->deliver(c.buffer));
  ASSERT_TRUE(stream->deliver(c.buffer));
  for (int i = 0; i < 2; ++i) {
    auto payload = link.next(5s);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, c.expected);
    // Four bytes are one 16-bit stereo frame.
    EXPECT_EQ(payload->size() % 4, 0u);
  }
  recording.running = false;
  ASSERT_EQ(recording.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(recording.done.get().ok());
  EXPECT_TRUE(stream->closed());
}

struct RefusedCase {
  const char* name;
  std::uint16_t channels;
  const char* error;
};

class CaptureRefuses : public ::testing::TestWithParam<RefusedCase> {};

// Five, seven and zero channels are refused with their count in the message; ten channels gets the
// "more than 8" message.
INSTANTIATE_TEST_SUITE_P(
    ChannelCounts, CaptureRefuses,
    ::testing::Values(
        RefusedCase{"Five", 5, "Audio devices with 5 channels are not supported."},
        RefusedCase{"Seven", 7, "Audio devices with 7 channels are not supported."},
        RefusedCase{"Ten", 10,
                    "Audio devices with more than 8 channels are not supported. Please turn off "
                    "surround audio."},
        RefusedCase{"None", 0, "Audio devices with 0 channels are not supported."}),
    [](const auto& info) { return info.param.name; });

// Called directly on the test thread. The refusal must come back before the host builds any
// stream.
TEST_P(CaptureRefuses, BeforeAnyStreamIsBuilt) {
  auto host = host_with({48000, GetParam().channels, SampleFormat::I16});
  AudioLink link;
  auto sender = link.sender();
  auto result = record_audio_loop(
      host, [] { return true; }, sender, kGame, 2);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, GetParam().error);
  EXPECT_EQ(host.streams_built(), 0u);
}

// A failure injected into the stream must end the loop within 500ms. The loop must return that
// exact message and close the stream.
TEST(RecordAudioLoop, AStreamErrorEndsTheLoopWithThatErrorWithin500Ms) {
  auto host = host_with({48000, 2, SampleFormat::I16});
  AudioLink link;
  auto sender = link.sender();
  Recording recording(host, sender);
  auto stream = host.wait_for_stream(0, 5s);
  ASSERT_TRUE(stream);
  const auto failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream->fail("The device was unplugged"));
  ASSERT_EQ(recording.done.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 500ms);
  auto result = recording.done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "The device was unplugged");
  EXPECT_TRUE(stream->closed());
}

TEST(RecordAudioLoop, EndsWithSuccessWhenTheClientStopsEvenWithoutBuffers) {
  auto host = host_with({48000, 2, SampleFormat::I16});
  AudioLink link;
  auto sender = link.sender();
  {
    // A silent device: only the loop's own poll can see the client leave.
    Recording recording(host, sender);
    ASSERT_TRUE(host.wait_for_stream(0, 5s));
    recording.running = false;
    ASSERT_EQ(recording.done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(recording.done.get().ok());
  }
  {
    // A buffer that arrives after the client left is not sent.
    Recording recording(host, sender);
    // The host counts streams across both recordings, so the second one has index 1.
    auto stream = host.wait_for_stream(1, 5s);
    ASSERT_TRUE(stream);
    recording.running = false;
    stream->deliver(pcm({1, 2}));
    ASSERT_EQ(recording.done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(recording.done.get().ok());
    // The buffer delivered after running went false must not reach the client within 300ms.
    EXPECT_FALSE(link.next(300ms));
  }
}

// With only play_error set, building succeeds and starting fails. Once build_error is also set,
// the second call reports "device busy", so the build is checked first.
TEST(RecordAudioLoop, BuildAndStartFailuresAreReturned) {
  auto host = host_with({48000, 2, SampleFormat::I16});
  AudioLink link;
  auto sender = link.sender();
  host.play_error = "cannot start";
  auto not_started = record_audio_loop(
      host, [] { return true; }, sender, kGame, 2);
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error().message, "cannot start");
  host.build_error = "device busy";
  auto not_built = record_audio_loop(
      host, [] { return true; }, sender, kGame, 2);
  ASSERT_FALSE(not_built.ok());
  EXPECT_EQ(not_built.error().message, "device busy");
}

// ---------------------------------------------------------------------------------------------
// The game-audio thread's body

class LogLines : public quor::common::Logger {
 public:
  // Keeps the level and message and ignores the middle argument. The mutex is needed because the
  // loop may log from another thread while the test counts.
  void log(quor::common::LogLevel level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, message);
  }
  // Counts only exact matches of both level and message.
  std::size_t count(quor::common::LogLevel level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::count(lines_.begin(), lines_.end(), std::pair(level, std::string(message)));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<quor::common::LogLevel, std::string>> lines_;
};

struct CapturedLog {
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
  // Installs this sink as the global logger for the object's lifetime.
  CapturedLog() {
    quor::common::set_logger(lines);
    quor::common::set_max_level(4);
  }
  // Removes the sink so later tests do not log into this test's lines.
  ~CapturedLog() { quor::common::set_logger(nullptr); }
};

// Time moves only when the loop sleeps.
struct SteppedClock {
  std::mutex mutex;
  // Starts at the clock's epoch, so elapsed() equals the total time slept.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  // The sleep function advances now and records the duration instead of waiting, so the loop runs
  // at full speed on stepped time.
  LoopClock clock() {
    return {[this] {
              std::lock_guard lock(mutex);
              return now;
            },
            [this](std::chrono::milliseconds d) {
              std::lock_guard lock(mutex);
              now += d;
              sleeps.push_back(d);
            }};
  }
  std::chrono::steady_clock::duration elapsed() {
    std::lock_guard lock(mutex);
    return now.time_since_epoch();
  }
};

// If the loop never sleeps, the check cap ends it. Otherwise it must reach 60s of stepped time
// with 5 to 25 error lines, and every single wait must be at most 500ms.
TEST(RunGameAudio, ACaptureThatFailsAtOnceBacksOffInsteadOfSpinning) {
  CapturedLog log;
  auto host = host_with({48000, 2, SampleFormat::I16});
  host.build_error = "device busy";
  AudioLink link;
  SteppedClock time;
  int checks = 0;
  // Stops after a minute of the loop's time, or (without any waiting) after many checks.
  auto streaming = [&] { return ++checks < 100000 && time.elapsed() < 60s; };
  // Runs on the test thread and returns once streaming turns false.
  run_game_audio(host, std::nullopt, link.sender(), streaming, time.clock());

  const std::size_t errors =
      log.lines->count(quor::common::LogLevel::Error, "Audio record error: device busy");
  EXPECT_GE(time.elapsed(), 60s) << "the loop retried without waiting";
  EXPECT_GE(errors, 5u) << "it keeps trying";
  EXPECT_LE(errors, 25u) << "a few lines a minute at most";
  for (auto d : time.sleeps) EXPECT_LE(d, 500ms) << "waits stay short enough to stop promptly";
}

// The default host has no devices, so looking up "Headphones" fails. Tries at 0s, 1s and 2s each
// log one warning; at 3s streaming is false, which gives exactly 3 warnings.
TEST(RunGameAudio, AMissingDeviceIsLoggedAndTriedAgainEverySecond) {
  CapturedLog log;
  FakeAudioHost host;
  AudioLink link;
  SteppedClock time;
  auto streaming = [&] { return time.elapsed() < 3s; };
  run_game_audio(host, quor::session::CustomAudioDeviceConfig{std::string("Headphones")},
                 link.sender(), streaming, time.clock());
  EXPECT_EQ(log.lines->count(quor::common::LogLevel::Warn,
                             "New audio device failed: Cannot find audio device which name "
                             "contains \"Headphones\""),
            3u);
}

// Uses the real clock on its own thread. The loop must log the first capture's error once and then
// deliver the second capture's buffer.
TEST(RunGameAudio, AfterACaptureErrorTheNextCaptureReachesTheClient) {
  CapturedLog log;
  auto host = host_with({48000, 2, SampleFormat::I16});
  AudioLink link;
  std::atomic<bool> streaming{true};
  auto thread = std::async(std::launch::async, [&] {
    run_game_audio(host, std::nullopt, link.sender(), [&] { return streaming.load(); });
  });
  // A future from std::async blocks in its destructor. Stop is declared after it, so it is
  // destroyed first, which clears the flag and lets an early ASSERT return end the thread instead
  // of hanging.
  struct Stop {
    std::atomic<bool>& flag;
    ~Stop() { flag = false; }
  } stop{streaming};

  auto first = host.wait_for_stream(0, 5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->deliver(pcm({1, 2})));
  ASSERT_EQ(link.next(5s), pcm({1, 2}));
  ASSERT_TRUE(first->fail("The device was unplugged"));

  // The client drops packets whose index is not newer than the last, so the second capture's
  // packets only arrive when the stream's numbering went on.
  auto second = host.wait_for_stream(1, 5s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->deliver(pcm({3, 4})));
  EXPECT_EQ(link.next(5s), pcm({3, 4}));
  // Exactly one error line for one injected failure.
  EXPECT_EQ(log.lines->count(quor::common::LogLevel::Error,
                             "Audio record error: The device was unplugged"),
            1u);
  streaming = false;
  ASSERT_EQ(thread.wait_for(5s), std::future_status::ready);
}

}  // namespace
