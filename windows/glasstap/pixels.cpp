/*
 * Bit-packing helpers with no state, for pixel conversion and texture handle values.
 */
#include "windows/glasstap/glasstap.h"

namespace glasstap {

std::uint32_t tenBitToBgra8(std::uint32_t p) {
  // Rounds to nearest: 1023 maps to 255, and 512 maps to (130560 + 511) / 1023 = 128.
  const auto c = [](std::uint32_t x) { return ((x & 0x3FF) * 255 + 511) / 1023; };
  const std::uint32_t b = c(p >> 20), g = c(p >> 10), r = c(p);
  const std::uint32_t a = ((p >> 30) * 255 + 1) / 3;
  return b | (g << 8) | (r << 16) | (a << 24);
}

std::uint64_t substituteSharedHandle(std::uint32_t counter, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t format,
                                     std::uint32_t samples) {
  // Bits 0-17 hold the counter, 18-21 samples, 22-29 format, 30-42 height - 1, 43-55 width - 1 and
  // 56-63 the 0xBE marker, so each side may be up to 8192.
  return (static_cast<std::uint64_t>(counter) & 0x3FFFF) |
         (static_cast<std::uint64_t>(samples & 0xF) << 18) |
         (static_cast<std::uint64_t>(format & 0xFF) << 22) |
         (static_cast<std::uint64_t>((height - 1) & 0x1FFF) << 30) |
         (static_cast<std::uint64_t>((width - 1) & 0x1FFF) << 43) |
         (static_cast<std::uint64_t>(0xBE) << 56);
}

}  // namespace glasstap
