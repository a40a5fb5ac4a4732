/*
 * Tests the microphone playback loop that takes received packets into a buffer and plays them on
 * an output device. Table scenarios interleave packet feeds with pulls from the fake output and
 * check the played samples and the info logs. The receive callback is where each pull happens, so
 * every check sees exactly what was played between two packets. Further tests cover the receive
 * timeout, failures that end playback, and a real PulseAudio server. In the server test, a 1 kHz
 * tone sent through an AudioLink must reach the null sink's monitor; the test is skipped when no
 * server can start.
 */
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>
#include <variant>

#include "audio_link.h"
#include "quor/audio/fake_host.h"
#include "quor/common/logging.h"
#include "tests/support/test_support.h"

namespace {

using kestrova::testing::PrintTo;
using namespace quor::audio;
using namespace std::chrono_literals;
using kestrova::testing::PulseAudioServer;
using quor::audio::testing::AudioLink;
using quor::session::AudioBufferingConfig;

// The sink the loop plays to; its id matches the only device of sink_host.
const AudioDevice kSink{{"mic_sink"}, AudioDeviceKind::Output};

FakeAudioHost sink_host() {
  return FakeAudioHost({FakeDevice::output("mic_sink", "Mic sink", {48000, 2, SampleFormat::F32})});
}

// Records the messages logged at Info level with target "quor_audio"; the mutex guards the list
// between log calls and reads.
class InfoLines : public quor::common::Logger {
 public:
  void log(quor::common::LogLevel level, std::string_view target,
           std::string_view message) override {
    std::lock_guard lock(mutex_);
    if (level == quor::common::LogLevel::Info && target == "quor_audio")
      lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs the recorder for the lifetime of this object and uninstalls it on destruction, so logs
// from other tests are not captured.
struct CapturedLog {
  std::shared_ptr<InfoLines> lines = std::make_shared<InfoLines>();
  CapturedLog() {
    quor::common::set_logger(lines);
    quor::common::set_max_level(3);
  }
  ~CapturedLog() { quor::common::set_logger(nullptr); }
};

// ---------------------------------------------------------------------------------------------
// The buffer, fed packet by packet while the test plays the output in between.
//
// Samples are written in units of 1/128 so that every fade of these small batches stays exact.

struct Feed {
  // Samples in units of 1/128 of full scale; `lost` marks the packet as following a loss.
  std::vector<int> units;
  bool lost = false;
};
// Pulls as many samples as are expected; what the device plays at that point.
struct Play {
  std::vector<double> units;
};
using Step = std::variant<Feed, Play>;

struct Scenario {
  const char* name;
  std::uint16_t channels;
  AudioBufferingConfig buffering;  // at 1000 Hz, so milliseconds are frames
  std::vector<Step> steps;
  std::vector<std::string> logs;
};

// Each unit times 256 is unit/128 of 32768 as int16, written low byte first: unit 1 becomes bytes
// 0x00 0x01 and unit -1 becomes 0x00 0xFF.
MicrophonePacket packet_of(const Feed& feed) {
  std::vector<std::uint8_t> payload;
  for (int unit : feed.units) {
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(unit * 256));
    payload.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return {payload, feed.lost};
}

class MicrophoneBufferTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(MicrophoneBufferTest, PlaysWhatTheScenarioExpects) {
  const Scenario& scenario = GetParam();
  CapturedLog log;
  FakeAudioHost host = sink_host();
  std::size_t next = 0;
  bool streaming = true;
  // The loop asks for the next packet only after it handled the previous one, so pulling here
  // plays exactly what the device would play between the two packets.
  auto receive = [&](std::chrono::milliseconds) -> quor::sockets::Result<MicrophonePacket> {
    // The output opened by the loop; a zero timeout because it must exist before the first packet
    // is asked for.
    auto output = host.wait_for_output(0, 0ms);
    EXPECT_TRUE(output);
    if (!output) return quor::sockets::SocketError::failed("no output");
    // Play steps are checked in order until a Feed is reached, and that Feed becomes the returned
    // packet.
    for (; next < scenario.steps.size(); ++next) {
      SCOPED_TRACE("step " + std::to_string(next));
      if (const auto* feed = std::get_if<Feed>(&scenario.steps[next])) {
        // The loop's own increment is skipped by the return, so the step is consumed here.
        ++next;
        return packet_of(*feed);
      }
      const auto& expected = std::get<Play>(scenario.steps[next]).units;
      const std::vector<float> played = output->pull(expected.size());
      EXPECT_EQ(played.size(), expected.size()) << "the output stopped";
      // If the output stops early, the remaining steps are not checked, and the count check after
      // playback reports them.
      if (played.size() != expected.size()) break;
      for (std::size_t i = 0; i < played.size(); ++i) {
        // Scaling back by 128 gives exact units because every fade value of these batches is a
        // multiple of 1/512.
        EXPECT_EQ(played[i] * 128, expected[i]) << "sample " << i;
      }
    }
    // With every step used, the stream stops and a try-again result ends the loop on its next
    // check.
    streaming = false;
    return quor::sockets::SocketError::try_again();
  };
  auto result = play_microphone_packets(
      host, [&] { return streaming; }, kSink, scenario.channels, 1000, scenario.buffering, receive);
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto output = host.wait_for_output(0, 0ms);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->device_id(), "mic_sink");
  EXPECT_TRUE(output->closed());
  // Every step must have been consumed, and the output closed after the loop returned.
  EXPECT_EQ(next, scenario.steps.size());
  EXPECT_EQ(log.lines->lines(), scenario.logs);
}

const std::string kRecovered = "Audio recovered";
const std::string kLoss = "Audio packet loss!";

// Batches of 4 frames, 4 more on average: the buffer recovers above 8 frames and is trimmed
// back to 4 above 12.
const AudioBufferingConfig kSmall{4, 4};
// Five then four frames reach nine, one above the recovery threshold of eight.
const std::vector<Step> kNineFrames = {Feed{{1, 2, 3, 4, 5}}, Feed{{6, 7, 8, 9}}};

std::vector<Step> after_nine(std::vector<Step> rest) {
  std::vector<Step> steps = kNineFrames;
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// In the first scenario the first batch fades in with weights 0, 1/4, 1/2, 3/4, so 1 2 3 4 plays
// as 0 0.5 1.5 3; the next batch fades out with weights 1, 3/4, 1/2, 1/4, so 5 6 7 8 plays as 5
// 4.5 3.5 2.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, MicrophoneBufferTest,
    ::testing::Values(
        Scenario{"SilenceUntilEnoughArrivedThenAFadeInAndSilenceAgainWhenDry",
                 1,
                 kSmall,
                 {Play{{0, 0, 0, 0}}, Feed{{1, 2, 3, 4, 5}}, Play{{0, 0, 0, 0}}, Feed{{6, 7, 8, 9}},
                  Play{{0, 0.5, 1.5, 3}},
                  // the last whole batch fades out; the frame left over waits
                  Play{{5, 4.5, 3.5, 2}}, Play{{0, 0, 0, 0}},
                  // running short: the leftover frame leads the next recovery
                  Feed{{10, 11, 12}}, Play{{0, 0, 0, 0}}, Feed{{13, 14, 15, 16, 17}},
                  Play{{0, 2.5, 5.5, 9}}, Play{{13, 10.5, 7.5, 4}}},
                 {kRecovered, kRecovered}},
        Scenario{"ALossKeepsTheNextBatchAndCrossfadesItIntoTheAudioThatFollows",
                 1,
                 kSmall,
                 after_nine({Feed{{20, 21, 22}, true}, Feed{{23, 24, 25}}, Feed{{26, 27, 28}},
                             Play{{0, 5.625, 11.75, 18}}, Play{{24, 18.75, 13, 6.75}}}),
                 {kRecovered, kLoss, kRecovered}},
        Scenario{"AKeptBatchThatPlayedBeforeTheRecoveryIsNotFadedInAgain",
                 1,
                 kSmall,
                 after_nine({Feed{{20, 21, 22}, true}, Play{{0, 0.375, 0.75, 0.75}},
                             Feed{{23, 24, 25, 26, 27, 28}}, Play{{0, 5.25, 11, 17.25}}}),
                 {kRecovered, kLoss, kRecovered}},
        Scenario{"ALossWithLessThanABatchBufferedDropsIt",
                 1,
                 kSmall,
                 after_nine({Play{{0, 0.5, 1.5, 3}}, Play{{5, 4.5, 3.5, 2}},
                             Feed{{20, 21, 22, 23, 24, 25, 26, 27, 28}, true},
                             Play{{0, 5.25, 11, 17.25}}}),
                 {kRecovered, kLoss, kRecovered}},
        Scenario{"AnOverflowKeepsTheAverageCrossfadedFromWhatWasNextToPlay",
                 1,
                 kSmall,
                 after_nine({Feed{{30, 31, 32, 33}}, Feed{{34, 35, 36, 37}},
                             Play{{0, 8.125, 16.75, 25.5}}, Play{{34, 26.25, 18, 9.25}}}),
                 {kRecovered, "Audio buffer overflow! size: 13"}},
        Scenario{"WithLessAverageThanABatchTheOverflowFadeIsAsLongAsWhatRemains",
                 1,
                 {2, 4},
                 // what remains is less than a batch, so it leads the next recovery
                 {Feed{{1, 2, 3, 4, 5, 6, 7}}, Feed{{10, 11}}, Play{{0, 0, 0, 0}},
                  Feed{{12, 13, 14, 15, 16, 17}}, Play{{0, 1.4375, 6, 9.75}}},
                 {kRecovered, "Audio buffer overflow! size: 9", kRecovered}},
        Scenario{"BatchesBelowOneFramePlayFrameByFrameWithoutFades",
                 1,
                 {4, 0},
                 {Play{{0}}, Feed{{1, 2, 3}}, Play{{0}}, Feed{{4, 5}}, Play{{1, 2, 3, 4, 5}},
                  Feed{{6, 7, 8, 9, 10, 11, 12, 13, 14}}, Play{{11, 12, 13, 14}}, Play{{0}}},
                 {kRecovered, kRecovered, "Audio buffer overflow! size: 9"}},
        // A stray sample at the end of a packet must not shift the channels of what follows.
        Scenario{"StereoFadesWholeFramesAndDropsAPartialOne",
                 2,
                 {2, 2},
                 {Feed{{1, -1, 2, -2, 3, -3}}, Feed{{4, -4, 5, -5, 7}}, Play{{0, 0, 1, -1}},
                  Feed{{6, -6}}, Play{{3, -3, 4, -4}}, Play{{5, -5, 3, -3}}},
                 {kRecovered}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The loop around the buffer

TEST(MicrophonePlayback, TimeOutsKeepPlayingUntilTheClientStopsStreaming) {
  FakeAudioHost host = sink_host();
  std::vector<std::chrono::milliseconds> waits;
  auto result = play_microphone_packets(
      host, [&] { return waits.size() < 3; }, kSink, 1, 16000, {50, 10},
      [&](std::chrono::milliseconds timeout) -> quor::sockets::Result<MicrophonePacket> {
        // Every receive times out, so playback lasts exactly as long as the stop predicate allows,
        // three receives.
        waits.push_back(timeout);
        return quor::sockets::SocketError::try_again();
      });
  ASSERT_TRUE(result.ok()) << result.error().message;
  // Each receive is given a 500 ms timeout.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, 500ms));
  auto output = host.wait_for_output(0, 0ms);
  ASSERT_TRUE(output);
  // The output opens with the requested rate and channel count in float, not with the device's 48
  // kHz stereo default.
  EXPECT_EQ(output->config(), (StreamConfig{16000, 1, SampleFormat::F32}));
  EXPECT_TRUE(output->closed());
}

// `break_host` changes the fake host before playback and `outputs` is how many outputs must have
// opened when the error comes back.
struct FailureCase {
  const char* name;
  std::function<void(FakeAudioHost&)> break_host;
  std::uint16_t channels;
  AudioBufferingConfig buffering;
  std::string error;
  std::size_t outputs;  // opened before the failure
};

class MicrophonePlaybackFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MicrophonePlaybackFailure, IsReturnedAndStopsThePlayback) {
  const FailureCase& c = GetParam();
  FakeAudioHost host = sink_host();
  c.break_host(host);
  std::size_t receives = 0;
  auto result = play_microphone_packets(
      host, [] { return true; }, kSink, c.channels, 48000, c.buffering,
      [&](std::chrono::milliseconds) -> quor::sockets::Result<MicrophonePacket> {
        // One two-sample packet, then a receive failure on every later call.
        if (++receives == 1) return MicrophonePacket{{0, 1, 0, 2}, false};
        return quor::sockets::SocketError::failed("connection reset");
      });
  ASSERT_FALSE(result.ok());
  // The message only has to contain the case's text.
  EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
  ASSERT_EQ(host.outputs_opened(), c.outputs);
  // An output that played is closed again.
  if (auto output = host.wait_for_output(0, 0ms)) {
    EXPECT_TRUE(output->closed());
  }
}

// Unusable channel counts, impossible buffering and a missing sink all fail before any output
// opens.
INSTANTIATE_TEST_SUITE_P(
    Failures, MicrophonePlaybackFailure,
    ::testing::Values(
        FailureCase{"ReceiveError", [](FakeAudioHost&) {}, 1, {50, 10}, "connection reset", 1},
        FailureCase{"OutputCannotOpen",
                    [](FakeAudioHost& h) { h.output_error = "sink busy"; },
                    1,
                    {50, 10},
                    "sink busy",
                    0},
        FailureCase{"SourceCannotPlay",
                    [](FakeAudioHost& h) { h.play_error = "cannot play"; },
                    1,
                    {50, 10},
                    "cannot play",
                    1},
        FailureCase{"SinkGone",
                    [](FakeAudioHost& h) { h.devices_list.clear(); },
                    1,
                    {50, 10},
                    "no longer available",
                    0},
        FailureCase{"NoChannels", [](FakeAudioHost&) {}, 0, {50, 10}, "no channels", 0},
        FailureCase{"BufferingPastMemory",
                    [](FakeAudioHost&) {},
                    1,
                    {~std::uint64_t{0}, 10},
                    "too long",
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A real sound server

// Goertzel power of `frequency` in the samples.
double power_at(const std::vector<std::int16_t>& samples, double frequency, double rate) {
  // Goertzel recurrence for the bin at `frequency`; the returned value is the unnormalised squared
  // magnitude, comparable only between calls on the same samples.
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double s1 = 0, s2 = 0;
  for (std::int16_t x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

TEST(MicrophonePlayback, AToneReceivedOnTheStreamReachesTheSinksMonitor) {
  PulseAudioServer server;
  // Without a usable server the test is skipped, not failed.
  if (!server.problem().empty()) GTEST_SKIP() << server.problem();
  auto host = pulse_audio_host(server.address());
  auto device = select_output_device(*host, std::nullopt);
  ASSERT_TRUE(device.ok()) << device.error().message;

  AudioLink link;
  auto receiver = link.take_receiver();
  auto sender = link.sender();
  constexpr std::uint32_t kRate = 48000;
  std::atomic<bool> streaming{true};
  // Playback runs on its own thread until `streaming` is cleared, receiving from the link's
  // receiver.
  auto playing = std::async(std::launch::async, [&] {
    return play_received_audio(
        *host, [&] { return streaming.load(); }, *device, 1, kRate, {50, 10}, receiver);
  });

  // 10 ms packets of a 1 kHz tone, kept about 40 ms ahead of the wall clock.
  std::jthread feeder([&](std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (!stop.stop_requested()) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // Samples due by 40 ms past the elapsed time: at start that is 40 × 48 = 1920 samples, four
      // packets.
      const auto due = static_cast<std::uint64_t>((elapsed + 40ms) / 1ms) * kRate / 1000;
      while (sent < due) {
        auto packet = quor::sockets::stream_buffer_for_header(sender, {});
        // 2 × 48000 / 100 = 960 bytes, 480 mono samples or 10 ms per packet.
        auto payload = quor::sockets::stream_get_buffer(packet, 0, 2 * kRate / 100);
        for (std::size_t i = 0; i < payload.size(); i += 2, ++sent) {
          const double phase = 2 * std::numbers::pi * 1000.0 * static_cast<double>(sent) / kRate;
          const auto bits =
              static_cast<std::uint16_t>(static_cast<std::int16_t>(16384 * std::sin(phase)));
          payload[i] = static_cast<std::uint8_t>(bits & 0xFF);
          payload[i + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
        // A failed send ends the feeder thread.
        if (!quor::sockets::stream_send_packet(sender, std::move(packet)).ok()) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  // Half a second of the monitor once the tone is there.
  const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
  int error = 0;
  // Records mono S16LE at the same rate from the null sink's monitor.
  pa_simple* monitor =
      pa_simple_new(server.address().c_str(), "kestrova-test", PA_STREAM_RECORD,
                    "kestrova_null.monitor", "monitor", &format, nullptr, nullptr, &error);
  ASSERT_NE(monitor, nullptr) << pa_strerror(error);
  std::vector<std::int16_t> heard;
  // 960 samples, 20 ms per read; the byte count passed is twice the sample count.
  std::vector<std::int16_t> chunk(kRate / 50);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (heard.size() < kRate / 2 && std::chrono::steady_clock::now() < deadline) {
    if (pa_simple_read(monitor, chunk.data(), chunk.size() * 2, &error) < 0) break;
    for (std::int16_t x : chunk) {
      // Leading silence is skipped until a sample exceeds 8000 in magnitude, about half the tone's
      // 16384 peak; after that every sample is kept.
      if (!heard.empty() || std::abs(x) > 8000) heard.push_back(x);
    }
  }
  pa_simple_free(monitor);
  // The feeder is stopped before streaming is cleared, then the playback thread gets 10 s to
  // return its result.
  feeder.request_stop();
  feeder.join();
  streaming = false;
  ASSERT_EQ(playing.wait_for(10s), std::future_status::ready);
  const auto result = playing.get();
  EXPECT_TRUE(result.ok()) << result.error().message;

  ASSERT_GE(heard.size(), kRate / 2) << "the tone did not reach the sink";
  const double tone = power_at(heard, 1000, kRate);
  // The 1 kHz power must exceed 20 times the power at 700 Hz and at 1400 Hz.
  EXPECT_GT(tone, 20 * power_at(heard, 700, kRate));
  EXPECT_GT(tone, 20 * power_at(heard, 1400, kRate));
}

}  // namespace
