/*
 * Tests the PulseAudio host against a private test server: choosing the default and a named
 * output, finding its monitor input, reading the default config, failing on an unreachable
 * address, capturing a played tone and ending capture when the server disappears. In the capture
 * tests, record_audio_loop runs on an async task and feeds an AudioLink whose payloads the test
 * reads, while SinePlayer writes a stereo 16-bit sine into the same server from its own thread.
 * Each test skips when the server reports a problem starting.
 */
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <future>
#include <numbers>

#include "audio_link.h"
#include "quor/audio/audio.h"
#include "tests/support/test_support.h"

namespace {

using namespace quor::audio;
using namespace std::chrono_literals;
using kestrova::testing::PulseAudioServer;
using quor::audio::testing::AudioLink;

// Plays a sine into the server's default sink until stopped; pa_simple paces the writes.
class SinePlayer {
 public:
  SinePlayer(const std::string& server, double frequency, std::uint32_t rate) {
    // With [=], the thread holds its own copy of the server string, so it does not depend on the
    // caller's argument staying alive.
    thread_ = std::jthread([=, this](std::stop_token stop) {
      const pa_sample_spec sample_spec{PA_SAMPLE_S16LE, rate, 2};
      int error = 0;
      pa_simple* out = pa_simple_new(server.c_str(), "kestrova-test", PA_STREAM_PLAYBACK, nullptr,
                                     "sine", &sample_spec, nullptr, nullptr, &error);
      if (!out) {
        problem_ = pa_strerror(error);
        return;
      }
      // Two interleaved channels times rate/50 frames; at 48000 Hz that is 1920 values, or 960
      // frames.
      std::vector<std::int16_t> chunk(2 * rate / 50);  // 20 ms
      // Counts frames across all chunks, so the phase carries on from one chunk to the next
      // without a jump.
      std::uint64_t n = 0;
      while (!stop.stop_requested()) {
        for (std::size_t i = 0; i < chunk.size(); i += 2, ++n) {
          const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
          // Both channels get the same value; the peak of 16384 is well above the 8000 the capture
          // test uses to detect the tone.
          chunk[i] = chunk[i + 1] = static_cast<std::int16_t>(16384 * std::sin(phase));
        }
        // The byte count is twice the element count because each sample is two bytes. The blocking
        // write paces the loop; a failed write ends it but leaves problem_ empty.
        if (pa_simple_write(out, chunk.data(), chunk.size() * 2, &error) < 0) break;
      }
      pa_simple_free(out);
    });
  }
  // Stops the tone; why it could not play, if it could not.
  std::string stop() {
    // The stop token is checked once per chunk, so join waits for at most one more write.
    thread_.request_stop();
    thread_.join();
    return problem_;
  }

 private:
  // Written only by the thread before it returns, and read in stop() only after join.
  std::string problem_;
  // Declared after problem_ and so destroyed first: the jthread destructor stops and joins the
  // thread before problem_ goes away.
  std::jthread thread_;
};

TEST(PulseAudioHost, TheNullSinkIsTheDefaultOutputAndFoundByName) {
  PulseAudioServer server;
  if (!server.problem().empty()) GTEST_SKIP() << server.problem();
  auto host = pulse_audio_host(server.address());
  auto fallback = select_output_device(*host, std::nullopt);
  ASSERT_TRUE(fallback.ok()) << fallback.error().message;
  EXPECT_EQ(fallback->handle.id, "sink:kestrova_null");
  // The test expects this configured name to resolve to the same device as the default.
  auto named = select_output_device(*host, quor::session::CustomAudioDeviceConfig{"null OUTPUT"});
  ASSERT_TRUE(named.ok()) << named.error().message;
  EXPECT_EQ(named->handle, fallback->handle);
  auto monitor = find_audio_device(*host, {"monitor of null"}, Direction::Input);
  ASSERT_TRUE(monitor.ok()) << monitor.error().message;
  // The sink's monitor is an input, so it must not count as the same device as the output.
  EXPECT_FALSE(same_audio_device(*host, *named, {*monitor, AudioDeviceKind::Input}));
  auto config = device_default_config(*host, named->handle);
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->channels, 2);

  // Creating the host does not fail here; the refusal only shows once devices() has to reach the
  // server.
  auto nowhere = pulse_audio_host("unix:/nonexistent/pulse/native");
  auto refused = nowhere->devices();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("PulseAudio"), std::string::npos);
}

TEST(PulseAudioHost, ASinePlayedIntoTheSinkReachesTheClientsAudioStream) {
  PulseAudioServer server;
  if (!server.problem().empty()) GTEST_SKIP() << server.problem();
  auto host = pulse_audio_host(server.address());
  auto device = select_output_device(*host, std::nullopt);
  ASSERT_TRUE(device.ok()) << device.error().message;
  auto config = device_default_config(*host, device->handle);
  ASSERT_TRUE(config.ok());
  const std::uint32_t rate = config->sample_rate;

  AudioLink link;
  auto sender = link.sender();
  std::atomic<bool> running{true};
  auto recording = std::async(std::launch::async, [&] {
    return record_audio_loop(
        *host, [&] { return running.load(); }, sender, *device, 2);
  });
  SinePlayer player(server.address(), 1000.0, rate);

  // Half a second of left-channel samples once the tone is flowing.
  std::vector<std::int16_t> left;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool heard = false;
  // Runs until half a second of samples (rate / 2) has been collected or the 20 s deadline passes.
  while (left.size() < rate / 2 && std::chrono::steady_clock::now() < deadline) {
    // An empty result means a one-second timeout, after which the deadline is checked again.
    auto payload = link.next(1s);
    if (!payload) continue;
    ASSERT_EQ(payload->size() % 4, 0u);
    for (std::size_t i = 0; i + 3 < payload->size(); i += 4) {
      // Each 4-byte frame holds left then right, each as low byte then high byte; only the left
      // sample is assembled.
      const auto sample = static_cast<std::int16_t>((*payload)[i] | ((*payload)[i + 1] << 8));
      // Latches on the first loud sample, so the silence before the tone starts is left out of the
      // count.
      heard = heard || std::abs(sample) > 8000;
      if (heard) left.push_back(sample);
    }
  }
  running = false;
  // Bounded, so a capture loop that ignores the predicate fails the test instead of hanging it.
  ASSERT_EQ(recording.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(recording.get().ok());
  EXPECT_EQ(player.stop(), "");
  ASSERT_GE(left.size(), rate / 2) << "the tone did not arrive";

  std::size_t rising = 0;
  // Counts each crossing from negative to non-negative, which happens once per cycle.
  for (std::size_t i = 1; i < left.size(); ++i) rising += left[i - 1] < 0 && left[i] >= 0;
  // For example, 500 crossings in 24000 samples at 48000 Hz gives 500 * 48000 / 24000 = 1000 Hz.
  const double frequency = static_cast<double>(rising) * rate / static_cast<double>(left.size());
  EXPECT_NEAR(frequency, 1000.0, 50.0);
}

TEST(PulseAudioHost, AServerThatGoesAwayEndsTheCaptureWithAnError) {
  // Held in an optional so the server can be destroyed partway through the test.
  std::optional<PulseAudioServer> server(std::in_place);
  if (!server->problem().empty()) GTEST_SKIP() << server->problem();
  auto host = pulse_audio_host(server->address());
  auto device = select_output_device(*host, std::nullopt);
  ASSERT_TRUE(device.ok()) << device.error().message;
  AudioLink link;
  auto sender = link.sender();
  auto recording = std::async(std::launch::async, [&] {
    return record_audio_loop(
        *host, [] { return true; }, sender, *device, 2);
  });
  // Waits for the first payload so the server is torn down only once capture is known to be
  // running.
  ASSERT_TRUE(link.next(10s)) << "capture did not start";
  server.reset();
  ASSERT_EQ(recording.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(recording.get().ok());
}

}  // namespace
