/*
 * Turns the tap's deliveries into fixed-size 16-bit PCM datagrams. start opens the tap, reads its
 * format, fixes the outgoing rate and a channel count of at most two, and gives the tap a callback
 * into handle. On the tap's thread, handle decodes each delivery (interleaved or planar, float or
 * 16-bit) into pending_ and calls flush. flush cuts whole packets of kAudioFramesPerPacket frames,
 * writes the little-endian header and samples, and sends them to the current video peer, or drops
 * them while there is none. Only the sent counter is shared with other threads, under
 * countersLock_.
 */
#include "encoder/game_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/log.h"

namespace kestrova::encoder {
namespace {

// Seconds between two summary lines.
constexpr double kSummarySpacing = 30.0;

// Writes little-endian whatever the host's byte order: byte i holds bits 8i..8i+7, so 0x01020304
// goes out as 04 03 02 01.
void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// `index` counts samples, not bytes; memcpy means the buffer needs no alignment. Floats go through
// pcmSample, and 16-bit samples pass unchanged.
std::int16_t sampleAt(const AudioBuffer& buffer, std::size_t index, bool isFloat) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.data);
  if (isFloat) {
    float x;
    std::memcpy(&x, bytes + index * sizeof x, sizeof x);
    return pcmSample(x);
  }
  std::int16_t s;
  std::memcpy(&s, bytes + index * sizeof s, sizeof s);
  return s;
}

// Every TapStep has a case; the return after the switch is reached only by a value outside the
// enumeration.
const char* tapStepFailure(TapStep step) {
  switch (step) {
    case TapStep::device:
      return "could not create the tap device";
    case TapStep::attach:
      return "could not attach to the tap device";
    case TapStep::start:
      return "could not start the tap device";
  }
  return "could not start the tap device";
}

}  // namespace

std::int16_t pcmSample(float x) {
  // Not-a-number goes out as positive full scale: that is what the packet format has always
  // carried, and the headset app's player is the judge of what to do with it.
  if (std::isnan(x)) return 32767;
  // Worked values: 1.0 gives 32767, -1.0 gives -32767 (never -32768 from in-range input), and 1.5
  // gives 49150.5, which rounds to 49151 and is clamped to 32767; infinities clamp the same way.
  const double scaled = std::round(static_cast<double>(x) * 32767.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

GameAudioStreamer::GameAudioStreamer(GameAudioStreamerParts parts) : parts_(std::move(parts)) {}

// Resetting here stops deliveries while every other member still exists, before the member order
// would destroy the tap anyway.
GameAudioStreamer::~GameAudioStreamer() {
  tap_.reset();
}

// Locked because flush increments the count on the tap's thread while other threads read it.
std::int64_t GameAudioStreamer::packetsSent() {
  std::lock_guard lock(countersLock_);
  return sentPackets_;
}

void GameAudioStreamer::start(const EnvLookup& env, const OpenGameAudioTap& openTap) {
  // Only the exact value "0" disables audio; unset or any other value leaves it on.
  if (env("KESTROVA_AUDIO") == std::optional<std::string>("0")) {
    logLine("Game audio streaming disabled (KESTROVA_AUDIO=0)");
    return;
  }
  std::int32_t status = 0;
  std::unique_ptr<GameAudioTap> tap = openTap(status);
  if (!tap) {
    logLine(
        format("Game audio: could not create the system audio tap (%d). Start a PulseAudio "
               "server for this user, then relaunch.",
               status));
    return;
  }
  status = 0;
  const std::optional<GameAudioFormat> tapFormat = tap->format(status);
  // The rate must be positive and fit the 32-bit header field, and the negated form also rejects
  // NaN, since comparisons with NaN are false. The logged status is 0 when a format came back but
  // failed these checks.
  if (!tapFormat || !(tapFormat->sampleRate > 0 && tapFormat->sampleRate <= 4294967295.0) ||
      tapFormat->channels == 0) {
    logLine(format("Game audio: could not read the tap format (%d)", tapFormat ? 0 : status));
    return;
  }
  sampleRate_ = static_cast<std::uint32_t>(tapFormat->sampleRate);
  // Three or more source channels are cut to the first two; mono stays mono.
  channels_ = std::min<std::uint32_t>(tapFormat->channels, 2);
  const bool isFloat = tapFormat->isFloat, interleaved = tapFormat->interleaved;
  const std::int64_t sourceChannels = tapFormat->channels;
  // The callback decodes with the source's own channel count, captured by value, not with the
  // clamped channels_.
  const std::optional<TapFailure> failure =
      tap->start([this, isFloat, interleaved, sourceChannels](std::span<const AudioBuffer> b) {
        handle(b, isFloat, interleaved, sourceChannels);
      });
  if (failure) {
    logLine(format("Game audio: %s (%d)", tapStepFailure(failure->step), failure->status));
    return;
  }
  logLine(format("Game audio: streaming %u Hz %uch PCM to the headset; Mac speakers %s",
                 sampleRate_, channels_,
                 tap->mutesSpeakers() ? "muted while streaming" : "stay on"));
  // Kept only after a successful start; on each earlier return the local tap is destroyed instead.
  tap_ = std::move(tap);
}

void GameAudioStreamer::handle(std::span<const AudioBuffer> buffers, bool isFloat, bool interleaved,
                               std::int64_t sourceChannels) {
  // Rejecting a non-positive channel count keeps `source - 1` below from wrapping.
  if (buffers.empty() || buffers[0].data == nullptr || sourceChannels <= 0) return;
  const std::size_t outChannels = channels_;
  const auto source = static_cast<std::size_t>(sourceChannels);
  const std::size_t bytesPerSample = isFloat ? 4 : 2;
  if (interleaved) {
    // Whole frames only, so a trailing partial frame is dropped: stereo float with 3840 bytes
    // gives 3840 / 8 = 480 frames. Output channels beyond the source's repeat its last channel.
    const std::size_t frames = buffers[0].byteSize / (source * bytesPerSample);
    pending_.reserve(pending_.size() + frames * outChannels);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 0; c < outChannels; ++c) {
        pending_.push_back(sampleAt(buffers[0], f * source + std::min(c, source - 1), isFloat));
      }
    }
  } else {
    // Channel c reads buffer c, or the last buffer when there are fewer buffers than output
    // channels.
    auto bufferFor = [&](std::size_t c) -> const AudioBuffer& {
      return buffers[std::min(c, buffers.size() - 1)];
    };
    // Every channel read bounds the frame count, so a shorter buffer is never read past its
    // end.
    std::size_t frames = buffers[0].byteSize / bytesPerSample;
    for (std::size_t c = 0; c < outChannels; ++c) {
      if (bufferFor(c).data) frames = std::min(frames, bufferFor(c).byteSize / bytesPerSample);
    }
    pending_.reserve(pending_.size() + frames * outChannels);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 0; c < outChannels; ++c) {
        // A channel without data is silence: leaving it out would shift every later sample
        // into the wrong channel.
        const AudioBuffer& buffer = bufferFor(c);
        pending_.push_back(buffer.data ? sampleAt(buffer, f, isFloat) : std::int16_t{0});
      }
    }
  }
  flush();
}

void GameAudioStreamer::flush() {
  // One packet holds 480 frames of every channel: 960 samples for stereo, 480 for mono.
  const std::size_t perPacket = channels_ * static_cast<std::size_t>(kAudioFramesPerPacket);
  if (pending_.size() < perPacket) return;
  const std::optional<Endpoint> peer = parts_.videoPeer ? parts_.videoPeer() : std::nullopt;
  if (!peer) {
    // With no peer, whole packets are discarded and only the tail shorter than a packet stays. For
    // example, 2000 stereo samples keep the last 2000 % 960 = 80. sequence_ does not advance.
    pending_.erase(pending_.begin(), pending_.end() - pending_.size() % perPacket);
    return;
  }
  // The buffer is reused for every packet: header, then two bytes per sample.
  packet_.resize(kAudioHeaderBytes + perPacket * 2);
  std::size_t taken = 0;
  while (pending_.size() - taken >= perPacket) {
    std::uint8_t* out = packet_.data();
    // Header fields are 32-bit little-endian at offsets 0, 4, 8, 12 and 16: magic, sequence, rate,
    // channels, frames per packet.
    putU32(out + 0, audioPacketMagic);
    putU32(out + 4, sequence_);
    putU32(out + 8, sampleRate_);
    putU32(out + 12, channels_);
    putU32(out + 16, static_cast<std::uint32_t>(kAudioFramesPerPacket));
    for (std::size_t i = 0; i < perPacket; ++i) {
      const std::int16_t s = pending_[taken + i];
      // Widening to int keeps |-32768| = 32768 representable.
      peakSinceLog_ = std::max<std::int64_t>(peakSinceLog_, std::abs(static_cast<int>(s)));
      // Two's complement, low byte first: -2 goes out as FE FF.
      const auto bits = static_cast<std::uint16_t>(s);
      out[kAudioHeaderBytes + 2 * i] = static_cast<std::uint8_t>(bits);
      out[kAudioHeaderBytes + 2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    taken += perPacket;
    ++sequence_;
    // Counted whether send is unset or returns an error, so this counts packets built for a peer.
    if (parts_.send) parts_.send(*peer, packet_);
    std::lock_guard lock(countersLock_);
    ++sentPackets_;
  }
  // All consumed samples are removed in one erase after the loop, not per packet.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  logSummaryIfDue();
}

void GameAudioStreamer::logSummaryIfDue() {
  const double now = parts_.uptime();
  // The negated test also skips when uptime is NaN. With lastLogAt_ starting at 0, the first
  // summary waits until uptime reaches 30 s.
  if (!(now - lastLogAt_ >= kSummarySpacing)) return;
  // The first summary reports an interval of 0, having no earlier line to measure from.
  const double interval = lastLogAt_ > 0 ? now - lastLogAt_ : 0;
  lastLogAt_ = now;
  const std::int64_t sent = packetsSent();
  const std::int64_t recent = sent - sentPacketsAtLastLog_;
  sentPacketsAtLastLog_ = sent;
  // Against 32768, a peak of 32767 gives about -0.0 dBFS and 16384 about -6.0 dBFS. A peak of 0
  // would need log10(0), so silence gets its own wording.
  const std::string level =
      peakSinceLog_ < 1
          ? std::string(
                "SILENT: nothing on the Mac played sound (check the game's audio device "
                "and volume)")
          : format("peak %.1f dBFS", 20 * std::log10(static_cast<double>(peakSinceLog_) / 32768));
  peakSinceLog_ = 0;
  logLine(format("Game audio: %lld packets sent (%lld in the last %.0f s, %s)",
                 static_cast<long long>(sent), static_cast<long long>(recent), interval,
                 level.c_str()));
}

}  // namespace kestrova::encoder
