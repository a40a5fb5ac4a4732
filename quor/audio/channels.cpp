/*
 * Converts 16-bit little-endian PCM between channel counts, and turns 32-bit float samples into
 * such PCM. convert_channel_count copies the data when the counts match and doubles each sample
 * for mono to stereo. Otherwise it looks up the source's layout with channel_layout and mixes each
 * frame through downmix_frame, which weights every channel by the left and right gain of its
 * position. Samples are scaled to about -1 to 1 while mixing and turned back with saturation by
 * to_i16.
 */
#include <array>
#include <cmath>
#include <cstring>

#include "quor/audio/audio.h"

namespace quor::audio {

namespace {

// How much of one speaker position goes into the left and into the right output channel.
struct Gains {
  float left;
  float right;
};

// Left and right gain of each speaker position; the decimals are the mix's own values, not
// 1/sqrt(2) or 1/sqrt(3). Position 13 is the low-frequency channel, left out of the mix.
constexpr std::array<Gains, 14> kSpeakerGains{{
    {1.0f, 0.0f},
    {0.0f, 1.0f},
    {0.707f, 0.707f},
    {0.707f, 0.0f},
    {0.0f, 0.707f},
    {0.707f, 0.0f},
    {0.0f, 0.707f},
    {0.577f, 0.577f},
    {0.707f, 0.0f},
    {0.0f, 0.707f},
    {0.5f, 0.5f},
    {0.5f, 0.0f},
    {0.0f, 0.5f},
    {0.0f, 0.0f},
}};

// Each layout gives, for each input channel in frame order, its index into kSpeakerGains; in
// kFivePointOne the fourth channel uses position 13 and so adds nothing to either side.
constexpr std::array<std::uint8_t, 2> kStereo{0, 1};
constexpr std::array<std::uint8_t, 3> kTwoPointOne{0, 1, 13};
constexpr std::array<std::uint8_t, 4> kQuad{0, 1, 5, 6};
constexpr std::array<std::uint8_t, 6> kFivePointOne{0, 1, 2, 13, 3, 4};
constexpr std::array<std::uint8_t, 8> kSevenPointOne{0, 1, 2, 13, 5, 6, 3, 4};

// The uint16 step keeps the bit pattern, so the bytes 0xFF, 0xFF read as -1.
std::int16_t read_i16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

void append_i16(std::vector<std::uint8_t>& out, std::int16_t value) {
  const auto bits = static_cast<std::uint16_t>(value);
  out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// Truncates toward zero and saturates, as a float-to-integer cast that cannot overflow.
std::int16_t to_i16(float value) {
  // A cast of NaN to an integer is undefined, so NaN becomes silence.
  if (std::isnan(value)) return 0;
  if (value >= 32767.0f) return 32767;
  if (value <= -32768.0f) return -32768;
  // In range the cast truncates: -0.9 gives 0 and 1.7 gives 1.
  return static_cast<std::int16_t>(value);
}

}  // namespace

// Only 2, 3, 4, 6 and 8 channels have a layout; any other count, 1 included, gives nothing, and
// convert_channel_count then returns an empty result.
std::optional<std::span<const std::uint8_t>> channel_layout(std::uint16_t channels) {
  switch (channels) {
    case 2:
      return std::span<const std::uint8_t>(kStereo);
    case 3:
      return std::span<const std::uint8_t>(kTwoPointOne);
    case 4:
      return std::span<const std::uint8_t>(kQuad);
    case 6:
      return std::span<const std::uint8_t>(kFivePointOne);
    case 8:
      return std::span<const std::uint8_t>(kSevenPointOne);
    default:
      return std::nullopt;
  }
}

std::vector<std::uint8_t> downmix_frame(std::span<const std::uint8_t> positions,
                                        std::span<const std::uint8_t> frame,
                                        std::uint16_t to_channels) {
  float left = 0.0f;
  float right = 0.0f;
  // A frame shorter than the layout mixes only the channels it holds, and channels past the
  // layout's length are ignored.
  const std::size_t count = std::min(positions.size(), frame.size() / 2);
  for (std::size_t i = 0; i < count; ++i) {
    // 0x1p-15f is 1/32768, so -32768 becomes -1.0 and 32767 just under 1.0.
    const float x = static_cast<float>(read_i16(&frame[2 * i])) * 0x1p-15f;
    const Gains& gains = kSpeakerGains.at(positions[i]);
    left += gains.left * x;
    right += gains.right * x;
  }
  std::vector<std::uint8_t> out;
  if (to_channels == 1) {
    // Mono averages the two sums: a stereo frame of 16384 and 0 gives left 0.5, right 0, and (0.5
    // + 0) * 0.5 * 32768 = 8192.
    append_i16(out, to_i16((left + right) * 0.5f * 32768.0f));
  } else {
    // Sums can pass 1.0 when several channels feed one side; to_i16 then saturates at 32767.
    append_i16(out, to_i16(left * 32768.0f));
    append_i16(out, to_i16(right * 32768.0f));
  }
  return out;
}

std::vector<std::uint8_t> convert_channel_count(std::span<const std::uint8_t> data,
                                                std::uint16_t from_channels,
                                                std::uint16_t to_channels) {
  // Equal counts copy the bytes unchanged, a trailing odd byte included.
  if (from_channels == to_channels) return {data.begin(), data.end()};
  std::vector<std::uint8_t> out;
  if (from_channels == 1 && to_channels == 2) {
    out.reserve(data.size() / 2 * 4);
    // Each 2-byte sample is written twice, left then right; a trailing odd byte is dropped.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
      out.insert(out.end(), {data[i], data[i + 1], data[i], data[i + 1]});
    }
    return out;
  }
  const auto positions = channel_layout(from_channels);
  if (!positions) return out;
  const std::size_t frame_bytes = 2 * std::size_t{from_channels};
  // Bytes after the last whole frame are dropped.
  const std::size_t frames = data.size() / frame_bytes;
  // Any target other than 1 is written as stereo, 4 bytes per frame.
  out.reserve(frames * (to_channels == 1 ? 2 : 4));
  for (std::size_t f = 0; f < frames; ++f) {
    const auto mixed =
        downmix_frame(*positions, data.subspan(f * frame_bytes, frame_bytes), to_channels);
    out.insert(out.end(), mixed.begin(), mixed.end());
  }
  return out;
}

// Each 4-byte group is read as a little-endian float; 1.0 saturates to 32767, -1.0 gives -32768,
// and a trailing partial group is ignored.
std::vector<std::uint8_t> f32_to_pcm16(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
    const std::uint32_t bits = std::uint32_t{data[i]} | (std::uint32_t{data[i + 1]} << 8) |
                               (std::uint32_t{data[i + 2]} << 16) |
                               (std::uint32_t{data[i + 3]} << 24);
    float x;
    std::memcpy(&x, &bits, sizeof x);
    append_i16(out, to_i16(x * 32768.0f));
  }
  return out;
}

}  // namespace quor::audio
