#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quor/audio/audio.h"
#include "quor/common/log_records.h"
#include "quor/common/logging.h"

namespace quor::audio {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "quor_server_core::connection";
// How often the capture loop asks whether the client still streams when nothing else happens.
constexpr auto kRunningPoll = 500ms;
// Waits of the game-audio thread are cut into slices this long so it notices the client leave.
constexpr auto kWaitSlice = 500ms;
constexpr auto kDeviceRetry = 1s;
// A capture that ends in an error sooner than this after it started failed "at once" (a device
// that cannot be opened): retrying it at once would spin and fill the log.
constexpr auto kQuickFailure = 1s;
constexpr auto kFirstBackoff = 250ms;
constexpr auto kMaxBackoff = 4s;

struct RecordState {
  enum class Kind { Recording, ShouldStop, Error };
  std::mutex mutex;
  std::condition_variable changed;
  Kind kind = Kind::Recording;      // guarded by mutex
  std::optional<AudioError> error;  // guarded by mutex; set with Kind::Error
};

// Runs on the host's audio thread; the only user of the sender while the stream is open.
struct CaptureCallback {
  sockets::StreamSender* sender;
  std::function<bool()> is_running;
  std::shared_ptr<RecordState> state;
  std::uint16_t channels;
  SampleFormat format;
  std::uint16_t target_channels;

  void operator()(std::span<const std::uint8_t> buffer) const {
    std::vector<std::uint8_t> pcm = format == SampleFormat::F32
                                        ? f32_to_pcm16(buffer)
                                        : std::vector<std::uint8_t>(buffer.begin(), buffer.end());
    // Whole frames only, so every packet holds whole frames of the sent channels.
    pcm.resize(pcm.size() - pcm.size() % (2 * std::size_t{channels}));
    const auto data = convert_channel_count(pcm, channels, target_channels);
    if (is_running()) {
      if (data.empty()) return;
      auto packet = sockets::stream_buffer_for_header(*sender, {});
      auto payload = sockets::stream_get_buffer(packet, 0, data.size());
      std::copy(data.begin(), data.end(), payload.begin());
      // A lost packet is a short gap; the next buffer goes out as usual.
      (void)sockets::stream_send_packet(*sender, std::move(packet));
    } else {
      std::lock_guard lock(state->mutex);
      state->kind = RecordState::Kind::ShouldStop;
      state->error.reset();
      state->changed.notify_all();
    }
  }
};

// The error may quote a device name from the settings.
std::string with_cause(std::string_view text, const AudioError& error) {
  return std::string(text) + common::escape_log_text(error.message);
}

}  // namespace

Status record_audio_loop(AudioHost& host, std::function<bool()> is_running,
                         sockets::StreamSender& sender, const AudioDevice& device,
                         std::uint16_t target_channels) {
  auto config = device_default_config(host, device.handle);
  if (!config) return config.error();
  const std::uint16_t channels = config->channels;
  if (channels > 8) {
    return AudioError{
        "Audio devices with more than 8 channels are not supported. Please turn off surround "
        "audio."};
  }
  // Five and seven channels have no layout to mix from; no channels cannot be sent at all.
  if (channels == 5 || channels == 7 || channels == 0) {
    return AudioError{"Audio devices with " + std::to_string(channels) +
                      " channels are not supported."};
  }

  auto state = std::make_shared<RecordState>();
  auto stream = host.build_input_stream(
      device.handle, *config,
      CaptureCallback{&sender, is_running, state, channels, config->format, target_channels},
      [state](AudioError error) {
        std::lock_guard lock(state->mutex);
        state->kind = RecordState::Kind::Error;
        state->error = std::move(error);
        state->changed.notify_all();
      });
  if (!stream) return stream.error();
  if (auto started = (*stream)->play(); !started) return started.error();

  std::optional<AudioError> error;
  {
    std::unique_lock lock(state->mutex);
    while (state->kind == RecordState::Kind::Recording) {
      lock.unlock();
      const bool running = is_running();
      lock.lock();
      if (!running) break;
      // Woken at once by a stream error or the callback's stop, else polls again.
      state->changed.wait_for(lock, kRunningPoll,
                              [&] { return state->kind != RecordState::Kind::Recording; });
    }
    error = std::move(state->error);
  }
  stream->reset();
  if (error) return std::move(*error);
  return {};
}

LoopClock LoopClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

void run_game_audio(AudioHost& host, const std::optional<session::CustomAudioDeviceConfig>& device,
                    sockets::StreamSender sender, const std::function<bool()>& is_streaming,
                    const LoopClock& clock) {
  auto wait = [&](std::chrono::milliseconds total) {
    while (total > 0ms && is_streaming()) {
      const auto slice = std::min<std::chrono::milliseconds>(total, kWaitSlice);
      clock.sleep(slice);
      total -= slice;
    }
  };
  std::chrono::milliseconds backoff = kFirstBackoff;
  while (is_streaming()) {
    auto chosen = select_output_device(host, device);
    if (!chosen) {
      common::log(common::LogLevel::Warn, kLogTarget,
                  with_cause("New audio device failed: ", chosen.error()));
      wait(kDeviceRetry);
      continue;
    }
    const auto started = clock.now();
    auto result = record_audio_loop(host, is_streaming, sender, *chosen, 2);
    if (result) continue;
    common::log(common::LogLevel::Error, kLogTarget,
                with_cause("Audio record error: ", result.error()));
    if (clock.now() - started < kQuickFailure) {
      wait(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(kMaxBackoff));
    } else {
      backoff = kFirstBackoff;
    }
  }
}

}  // namespace quor::audio
