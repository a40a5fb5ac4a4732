/*
 * Converts between UTF-8 bytes and UTF-32 code points, decoding leniently with U+FFFD replacements
 * and encoding each code point in its shortest one-to-four-byte form.
 */
#include "encoder/utf8.h"

#include <cstdint>

namespace kestrova::encoder {

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      out += c;
      ++i;
      continue;
    }
    // Lead bytes 0xC0, 0xC1 and 0xF5 upward, and stray continuation bytes, get length 0 and so
    // count as invalid.
    const int length = c >= 0xF0 && c <= 0xF4  ? 4
                       : c >= 0xE0 && c < 0xF0 ? 3
                       : c >= 0xC2 && c < 0xE0 ? 2
                                               : 0;
    // Keeps the lead byte's payload bits: for length 2, 0xFF >> 3 = 0x1F keeps five.
    std::uint32_t code = length ? c & (0xFF >> (length + 1)) : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    constexpr std::uint32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and
    // surrogates.
    if (!valid || code < kLowest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out += U'\uFFFD';
      // Skips only the lead byte, so a valid sequence starting in the following bytes is still
      // decoded.
      ++i;
      continue;
    }
    out += static_cast<char32_t>(code);
    i += length;
  }
  return out;
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace kestrova::encoder
