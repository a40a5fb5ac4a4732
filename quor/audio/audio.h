#pragma once

// Audio of the streaming core: which devices game audio and the microphone use, channel-count
// conversion of 16-bit frames, the capture of game audio onto a client's audio stream and the
// playback of a client's microphone into a device. The
// devices come from an `AudioHost` (PulseAudio in the product, a fake in tests); every search
// enumerates afresh.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quor/common/result.h"
#include "quor/session/settings_audio.h"
#include "quor/sockets/sockets.h"

namespace quor::audio {

// ---------------------------------------------------------------------------------------------
// Errors and results

struct AudioError {
  std::string message;
};

template <class T>
using Result = common::Result<T, AudioError>;
using Status = Result<void>;

// ---------------------------------------------------------------------------------------------
// The platform's audio devices

// Only the two formats the capture converts; a host offers one of them for every device.
enum class SampleFormat { I16, F32 };

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// The host's own name for a device; stable while the device exists.
struct DeviceHandle {
  std::string id;
  friend bool operator==(const DeviceHandle&, const DeviceHandle&) = default;
};

// An open capture; closing it (dropping it) guarantees that no callback runs afterwards.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
};

// An endless source of interleaved f32 samples at its own channel count and rate, pulled one
// sample at a time on the host's audio thread; the host converts it to what the device plays.
struct PlaybackSource {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::function<float()> next_sample;
};

// An open playback; closing it (dropping it) guarantees that the source is pulled no more.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Status play(PlaybackSource source) = 0;
};

// Called on the host's audio thread: one buffer of interleaved samples in the stream's format.
using DataCallback = std::function<void(std::span<const std::uint8_t> buffer)>;
// Called on the host's audio thread when the stream fails.
using ErrorCallback = std::function<void(AudioError error)>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual Result<std::vector<DeviceHandle>> devices() = 0;
  virtual Result<std::string> device_name(const DeviceHandle& device) = 0;
  // Supported configurations; a device with none in a direction is not capable of it.
  virtual Result<std::vector<StreamConfig>> input_configs(const DeviceHandle& device) = 0;
  virtual Result<std::vector<StreamConfig>> output_configs(const DeviceHandle& device) = 0;
  virtual std::optional<DeviceHandle> default_output_device() = 0;
  virtual Result<StreamConfig> default_input_config(const DeviceHandle& device) = 0;
  virtual Result<StreamConfig> default_output_config(const DeviceHandle& device) = 0;
  // The host's default buffer size; `on_data` and `on_error` run on its audio thread.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device,
                                                                  const StreamConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) = 0;
  virtual Result<std::unique_ptr<OutputStream>> open_output_stream(const DeviceHandle& device) = 0;
};

// PulseAudio at `server` (a PULSE_SERVER address), or where the environment points when empty.
// The connection is made on first use and made again after it broke.
std::unique_ptr<AudioHost> pulse_audio_host(std::string server = {});

// ---------------------------------------------------------------------------------------------
// Device choice

enum class AudioDeviceKind { Output, Input };
enum class Direction { Output, Input };

struct AudioDevice {
  DeviceHandle handle;
  AudioDeviceKind kind = AudioDeviceKind::Output;
};

struct MicrophoneDevices {
  AudioDevice sink;    // output: the microphone is played into it
  AudioDevice source;  // input: what the game records from
};

// Sink name -> source name of each virtual cable that pairs a playback and a recording end.
const std::vector<std::pair<std::string, std::string>>& virtual_cable_pairs();

Result<AudioDevice> select_output_device(
    AudioHost& host, const std::optional<session::CustomAudioDeviceConfig>& config);
Result<MicrophoneDevices> select_microphone_devices(AudioHost& host,
                                                    const session::MicrophoneDevicesConfig& config);
Result<DeviceHandle> find_audio_device(AudioHost& host,
                                       const session::CustomAudioDeviceConfig& config,
                                       Direction direction);
Result<std::pair<DeviceHandle, DeviceHandle>> find_virtual_cable_pair(AudioHost& host,
                                                                      std::string_view sink_name);
// The default input configuration, else the default output one.
Result<StreamConfig> device_default_config(AudioHost& host, const DeviceHandle& device);
bool same_audio_device(AudioHost& host, const AudioDevice& a, const AudioDevice& b);

// ---------------------------------------------------------------------------------------------
// Channel layouts

// Speaker position of each input channel for the counts the mix knows (2, 3, 4, 6, 8).
std::optional<std::span<const std::uint8_t>> channel_layout(std::uint16_t channels);
// One frame of 16-bit samples mixed to 1 or 2 samples (stereo when `to_channels` is not 1).
std::vector<std::uint8_t> downmix_frame(std::span<const std::uint8_t> positions,
                                        std::span<const std::uint8_t> frame,
                                        std::uint16_t to_channels);
// Interleaved 16-bit frames from one channel count to another; a partial frame at the end is
// dropped. Counts without a layout (5, 7, more than 8) must be refused before.
std::vector<std::uint8_t> convert_channel_count(std::span<const std::uint8_t> data,
                                                std::uint16_t from_channels,
                                                std::uint16_t to_channels);
// Little-endian f32 samples to 16-bit: x * 32768 truncated and clamped.
std::vector<std::uint8_t> f32_to_pcm16(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------------------------
// Game audio

// Captures `device` and sends each buffer, as `target_channels` 16-bit channels, on `sender`
// while `is_running()` holds. Returns success when the client stopped streaming, else the error
// that prevented or ended the capture (a stream error ends it at once). The sender is used by
// the host's audio thread until this returns; it is borrowed, not copied, so the stream's packet
// numbers go on rising across captures and the client never takes a new capture for old packets.
Status record_audio_loop(AudioHost& host, std::function<bool()> is_running,
                         sockets::StreamSender& sender, const AudioDevice& device,
                         std::uint16_t target_channels);

// How the game-audio thread waits; tests step `now` and record the sleeps.
struct LoopClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static LoopClock system();
};

// The body of a client's game-audio thread: while `is_streaming()`, choose the device, capture
// it, and start again after a failure. A capture that fails soon after it started is retried
// after a back-off that doubles up to a few seconds, so a broken device costs a log line every
// few seconds rather than a busy loop.
void run_game_audio(AudioHost& host, const std::optional<session::CustomAudioDeviceConfig>& device,
                    sockets::StreamSender sender, const std::function<bool()>& is_streaming,
                    const LoopClock& clock = LoopClock::system());

// ---------------------------------------------------------------------------------------------
// Microphone playback

// One packet of a client's microphone stream: interleaved 16-bit little-endian samples, and
// whether packets were lost before it.
struct MicrophonePacket {
  std::vector<std::uint8_t> payload;
  bool had_loss = false;
};
// Waits up to the time-out for the next packet; a time-out is a `TryAgain` error.
using MicrophoneReceive =
    std::function<sockets::Result<MicrophonePacket>(std::chrono::milliseconds timeout)>;

// Plays the received audio into `device` through a small buffer that absorbs jitter, fades
// back in after a loss or after running dry, and drops audio with a crossfade when it grew too
// long. Blocks; returns success once `is_streaming()` fails, the error when the output cannot be
// opened or a receive fails. Playback stops when it returns.
Status play_microphone_packets(AudioHost& host, const std::function<bool()>& is_streaming,
                               const AudioDevice& device, std::uint16_t channels,
                               std::uint32_t sample_rate,
                               const session::AudioBufferingConfig& buffering,
                               const MicrophoneReceive& receive);

// The same, fed by the client's microphone stream.
Status play_received_audio(AudioHost& host, const std::function<bool()>& is_streaming,
                           const AudioDevice& device, std::uint16_t channels,
                           std::uint32_t sample_rate,
                           const session::AudioBufferingConfig& buffering,
                           sockets::StreamReceiver& receiver);

}  // namespace quor::audio
