/*
 * Builds the per-frame test picture and the FNV-1a checksum that the frame writer, frame reader
 * and host compositor share, so a printed checksum ties each received frame to its sequence.
 */
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::testing {

std::vector<std::uint8_t> testPattern(std::uint32_t sequence, std::uint32_t width,
                                      std::uint32_t height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* p = pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      *p++ = static_cast<std::uint8_t>(x + sequence);
      *p++ = static_cast<std::uint8_t>(y + 2 * sequence);
      *p++ = static_cast<std::uint8_t>(x ^ y);
      *p++ = 255;
    }
  }
  return pixels;
}

std::uint64_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace kestrova::testing
