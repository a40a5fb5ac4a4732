#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quor/audio/audio.h"
#include "quor/common/audio_samples.h"
#include "quor/common/logging.h"

namespace quor::audio {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "quor_audio";
// How often the loop asks whether the client still streams while no packet arrives.
constexpr auto kReceiveTimeout = 500ms;
// Buffering settings beyond this many samples per size (minutes of audio) are refused rather
// than allocated.
constexpr unsigned __int128 kMaxBufferSamples = std::uint64_t{1} << 24;

void log_info(const std::string& message) {
  common::log(common::LogLevel::Info, kLogTarget, message);
}

// The buffer between the network and the output. The queue is shared with the output's
// `StreamingSource`, which takes whole batches from its front; the recovery list is ours alone.
class MicrophoneBuffer {
 public:
  MicrophoneBuffer(std::shared_ptr<common::AudioSampleQueue> queue, std::size_t channels,
                   std::size_t batch_frames, std::size_t average_frames)
      : queue_(std::move(queue)),
        channels_(channels),
        batch_frames_(batch_frames),
        average_frames_(average_frames) {}

  void push(std::vector<float> samples, bool had_loss) {
    // A partial frame would shift every later frame onto the wrong channels.
    samples.resize(samples.size() - samples.size() % channels_);
    std::vector<std::string> logs;  // written once the output may take from the queue again
    queue_->locked([&](std::deque<float>& buffer) {
      if (had_loss) {
        logs.emplace_back("Audio packet loss!");
        // The batch next in line keeps playing while the new audio collects; anything behind it
        // belongs before the gap and is dropped.
        buffer.resize(frames(buffer) >= batch_frames_ ? batch_frames_ * channels_ : 0);
        recovery_.clear();
      }
      if (frames(buffer) < batch_frames_) {
        recovery_.insert(recovery_.end(), buffer.begin(), buffer.end());
        buffer.clear();
      }
      // While a recovery is under way the buffer holds at most the batch kept over a loss; new
      // audio goes on collecting behind the earlier packets, so it is played in order.
      if (buffer.empty() || had_loss || !recovery_.empty()) {
        recovery_.insert(recovery_.end(), samples.begin(), samples.end());
        if (frames(recovery_) > batch_frames_ + average_frames_) {
          release_recovery(buffer);
          logs.emplace_back("Audio recovered");
        }
      } else {
        buffer.insert(buffer.end(), samples.begin(), samples.end());
      }
      if (const std::size_t held = frames(buffer); held > batch_frames_ + 2 * average_frames_) {
        logs.push_back("Audio buffer overflow! size: " + std::to_string(held));
        trim(buffer, held);
      }
    });
    for (const auto& line : logs) log_info(line);
  }

 private:
  template <class C>
  std::size_t frames(const C& samples) const {
    return samples.size() / channels_;
  }

  float gain(std::size_t frame, std::size_t length) const {
    return static_cast<float>(frame) / static_cast<float>(length);
  }

  // Fades the collected audio in; a batch kept over a loss and still unplayed fades out into it.
  void release_recovery(std::deque<float>& buffer) {
    if (batch_frames_ > 0) {
      const bool kept = frames(buffer) == batch_frames_;
      for (std::size_t i = 0; i < batch_frames_; ++i) {
        for (std::size_t c = 0; c < channels_; ++c) {
          const std::size_t at = i * channels_ + c;
          recovery_[at] *= gain(i, batch_frames_);
          if (kept) recovery_[at] += (1.0f - gain(i, batch_frames_)) * buffer[at];
        }
      }
    }
    buffer.clear();
    buffer.insert(buffer.end(), recovery_.begin(), recovery_.end());
    recovery_.clear();
  }

  // Drops the oldest audio down to the average and crossfades from the audio that would have
  // played next. With less average than a batch the fade is as long as what remains.
  void trim(std::deque<float>& buffer, std::size_t held) {
    const std::vector<float> removed =
        common::drain_audio_samples(buffer, (held - average_frames_) * channels_);
    const std::size_t fade = std::min(batch_frames_, average_frames_);
    for (std::size_t i = 0; i < fade; ++i) {
      for (std::size_t c = 0; c < channels_; ++c) {
        const std::size_t at = i * channels_ + c;
        buffer[at] = buffer[at] * gain(i, fade) + removed[at] * (1.0f - gain(i, fade));
      }
    }
  }

  std::shared_ptr<common::AudioSampleQueue> queue_;
  std::size_t channels_;
  std::size_t batch_frames_;
  std::size_t average_frames_;
  std::vector<float> recovery_;
};

struct BufferSizes {
  std::size_t batch_frames = 0;
  std::size_t average_frames = 0;
};

Result<BufferSizes> buffer_sizes(std::uint16_t channels, std::uint32_t sample_rate,
                                 const session::AudioBufferingConfig& buffering) {
  const auto frames_of = [&](std::uint64_t ms) {
    return static_cast<unsigned __int128>(ms) * sample_rate / 1000;
  };
  const auto batch = frames_of(buffering.batch_ms);
  const auto average = frames_of(buffering.average_buffering_ms);
  if ((batch + 2 * average) * channels > kMaxBufferSamples) {
    return AudioError{"The microphone buffering of " +
                      std::to_string(buffering.average_buffering_ms) + " ms (batches of " +
                      std::to_string(buffering.batch_ms) + " ms) is too long"};
  }
  return BufferSizes{static_cast<std::size_t>(batch), static_cast<std::size_t>(average)};
}

}  // namespace

Status play_microphone_packets(AudioHost& host, const std::function<bool()>& is_streaming,
                               const AudioDevice& device, std::uint16_t channels,
                               std::uint32_t sample_rate,
                               const session::AudioBufferingConfig& buffering,
                               const MicrophoneReceive& receive) {
  if (channels == 0) return AudioError{"The microphone stream has no channels"};
  auto sizes = buffer_sizes(channels, sample_rate, buffering);
  if (!sizes) return sizes.error();

  auto queue = std::make_shared<common::AudioSampleQueue>();
  auto output = host.open_output_stream(device.handle);
  if (!output) return output.error();
  // The source cannot play batches of no frames; below one frame per batch it plays frame by
  // frame, while the buffer itself skips its fades.
  auto source = std::make_shared<common::StreamingSource>(
      queue, channels, std::max<std::size_t>(sizes->batch_frames, 1));
  if (auto started =
          (*output)->play({channels, sample_rate, [source] { return source->next_sample(); }});
      !started) {
    return started.error();
  }

  MicrophoneBuffer buffer(queue, channels, sizes->batch_frames, sizes->average_frames);
  while (is_streaming()) {
    auto packet = receive(kReceiveTimeout);
    if (!packet) {
      if (packet.error().is_try_again()) continue;
      return AudioError{packet.error().message};
    }
    buffer.push(common::pcm16_bytes_to_f32(packet->payload), packet->had_loss);
  }
  return {};
}

Status play_received_audio(AudioHost& host, const std::function<bool()>& is_streaming,
                           const AudioDevice& device, std::uint16_t channels,
                           std::uint32_t sample_rate,
                           const session::AudioBufferingConfig& buffering,
                           sockets::StreamReceiver& receiver) {
  return play_microphone_packets(
      host, is_streaming, device, channels, sample_rate, buffering,
      [&receiver](std::chrono::milliseconds timeout) -> sockets::Result<MicrophonePacket> {
        auto packet = sockets::stream_receive(receiver, timeout);
        if (!packet) return packet.error();
        const auto payload = packet->payload();
        return MicrophonePacket{{payload.begin(), payload.end()}, packet->had_packet_loss()};
      });
}

}  // namespace quor::audio
