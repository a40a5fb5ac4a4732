// A picture that differs per frame and per pixel, so a reader can tell which frame it got and
// whether every row of it arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::testing {

// BGRA pixels, tightly packed.
std::vector<std::uint8_t> testPattern(std::uint32_t sequence, std::uint32_t width,
                                      std::uint32_t height);

// FNV-1a, 64 bits.
std::uint64_t checksum(const std::uint8_t* data, std::size_t size);

}  // namespace kestrova::testing
