// Game audio: a tap delivers the machine's sound as buffers of samples; the streamer turns them
// into 16-bit "AUDI" datagrams of 480 frames for the headset app. In bridge mode a named
// capture source is made instead, which the bridge opens and reads itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/config.h"
#include "encoder/udp_service.h"

namespace kestrova::encoder {

inline constexpr std::uint32_t audioPacketMagic = 0x49445541;  // "AUDI" on the wire
inline constexpr std::size_t kAudioHeaderBytes = 20;
inline constexpr std::int64_t kAudioFramesPerPacket = 480;

// The capture source the bridge opens by this name (its description; its PulseAudio name is
// `quorAudioSourceName`), exported to it in KESTROVA_QUOR_AUDIO_DEVICE.
inline constexpr const char* quorAudioDeviceName = "Kestrova QUOR game audio";
inline constexpr const char* quorAudioSourceName = "com.kestrova.quor.game-audio";

// One buffer of a delivery: an interleaved delivery has one, a planar one a buffer per channel.
// `data` may be null for a channel the source left out.
struct AudioBuffer {
  const void* data = nullptr;
  std::size_t byteSize = 0;
};

// Samples are 32-bit floats when `isFloat`, else signed 16-bit integers.
struct GameAudioFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  bool isFloat = true;
  bool interleaved = true;
};

// Where a tap's start-up stopped, and the status it reported (a PulseAudio error code).
enum class TapStep { device, attach, start };
struct TapFailure {
  TapStep step;
  std::int32_t status;
};

// A tap on everything the machine plays. Once started it calls `deliver` from its own thread
// for every buffer captured, until it is destroyed.
class GameAudioTap {
 public:
  using Deliver = std::function<void(std::span<const AudioBuffer> buffers)>;
  virtual ~GameAudioTap() = default;
  // The tap's stream format, or none with `status` set.
  virtual std::optional<GameAudioFormat> format(std::int32_t& status) = 0;
  virtual std::optional<TapFailure> start(Deliver deliver) = 0;
  // Whether the speakers fall silent while the tap listens.
  virtual bool mutesSpeakers() const = 0;
};

// Makes a tap, or none with `status` set.
using OpenGameAudioTap = std::function<std::unique_ptr<GameAudioTap>(std::int32_t& status)>;

// The monitor source of the PulseAudio server's default sink, read as float samples.
// `server` empty means the client library's default (PULSE_SERVER, then the user's server);
// no server is ever spawned.
OpenGameAudioTap pulseAudioMonitorTap(std::string server = {});

// A float sample as 16-bit PCM: scaled by 32767, rounded half away from zero, clamped.
std::int16_t pcmSample(float x);

struct GameAudioStreamerParts {
  // The headset app's current video peer (read under peerLock), or none.
  std::function<std::optional<Endpoint>()> videoPeer;
  // Sends one datagram whole; returns 0 or an errno value.
  std::function<int(const Endpoint& to, std::span<const std::uint8_t> datagram)> send;
  std::function<double()> uptime;  // seconds, monotonic
};

class GameAudioStreamer {
 public:
  explicit GameAudioStreamer(GameAudioStreamerParts parts);
  ~GameAudioStreamer();
  GameAudioStreamer(const GameAudioStreamer&) = delete;
  GameAudioStreamer& operator=(const GameAudioStreamer&) = delete;

  // Opens and starts the tap unless KESTROVA_AUDIO is "0"; every failure is one line and the
  // encoder carries on without game audio. Main thread, once.
  void start(const EnvLookup& env, const OpenGameAudioTap& openTap);

  // The tap's thread (never two at once): converts one delivery into `pending_`, then flushes.
  void handle(std::span<const AudioBuffer> buffers, bool isFloat, bool interleaved,
              std::int64_t sourceChannels);
  // Sends every complete packet pending, or drops them while there is no peer.
  void flush();

  // Any thread.
  std::int64_t packetsSent();

  std::uint32_t sampleRate() const { return sampleRate_; }
  std::uint32_t channels() const { return channels_; }
  std::size_t pendingSamples() const { return pending_.size(); }

 private:
  void logSummaryIfDue();

  GameAudioStreamerParts parts_;
  std::uint32_t sequence_ = 0;
  std::vector<std::int16_t> pending_;
  std::uint32_t sampleRate_ = 48000;
  std::uint32_t channels_ = 2;
  std::int64_t sentPacketsAtLastLog_ = 0;
  double lastLogAt_ = 0;
  std::int64_t peakSinceLog_ = 0;
  std::vector<std::uint8_t> packet_;

  std::mutex countersLock_;
  std::int64_t sentPackets_ = 0;  // guarded by countersLock_

  // Last member: destroyed first, so no delivery reaches a half-destroyed streamer.
  std::unique_ptr<GameAudioTap> tap_;
};

// Bridge mode: makes the capture source `quorAudioDeviceName` over the default sink's monitor,
// replacing one left by an earlier run. False, silently, when KESTROVA_QUOR_AUDIO is "0";
// false with one line on any failure. The source stays in the server after the process ends.
bool makeQUORAudioDevice(const EnvLookup& env = processEnvironment, const std::string& server = {});

}  // namespace kestrova::encoder
