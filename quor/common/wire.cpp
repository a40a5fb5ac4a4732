/*
 * Implements WireReader, WireWriter and the UTF-8 check. Every reader method reaches the bytes
 * through take, which checks the length before moving the position, so a failed read leaves the
 * position where it was. Every writer method ends in raw. A writer built without a slice only
 * advances its count there, which lets encode_exact size a vector on its first pass and fill it
 * exactly on the second.
 */
#include "quor/common/wire.h"

#include <bit>
#include <cstring>
#include <limits>

namespace quor::common {

namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

// Builds the value from little-endian bytes whatever the host's byte order. b is always a span of
// exactly sizeof(T) bytes from take.
template <class T>
T load_le(std::span<const std::uint8_t> b) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[i]) << (8 * i);
  return v;
}

}  // namespace

std::span<const std::uint8_t> WireReader::take(std::size_t n) {
  // Comparing n with remaining(), rather than adding n to pos_, cannot overflow for huge n.
  if (n > remaining()) throw WireError("failed to fill whole buffer");
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t WireReader::u8() {
  return take(1)[0];
}
std::uint32_t WireReader::u32() {
  return load_le<std::uint32_t>(take(4));
}
std::uint64_t WireReader::u64() {
  return load_le<std::uint64_t>(take(8));
}
float WireReader::f32() {
  // bit_cast keeps the exact bit pattern, so -0.0 and NaN payloads round-trip with
  // WireWriter::f32.
  return std::bit_cast<float>(u32());
}

bool WireReader::boolean() {
  std::uint8_t b = u8();
  if (b > 1) {
    throw WireError("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
  }
  return b == 1;
}

// Nanoseconds of one second or more are carried into seconds: secs 5 with nanos 2,500,000,000
// gives carry 2 and {7, 500000000}. A u32 can carry at most 4, so only secs within 4 of the u64
// maximum can overflow.
Duration WireReader::duration() {
  std::uint64_t secs = u64();
  std::uint32_t nanos = u32();
  if (nanos >= kNanosPerSec) {
    std::uint64_t carry = nanos / kNanosPerSec;
    if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
      throw WireError("overflow deserializing Duration");
    }
    secs += carry;
    nanos %= kNanosPerSec;
  }
  return {secs, nanos};
}

std::uint32_t WireReader::variant(std::uint32_t variants) {
  std::uint32_t index = u32();
  if (index >= variants) {
    throw WireError("invalid value: integer `" + std::to_string(index) +
                    "`, expected variant index 0 <= i < " + std::to_string(variants));
  }
  return index;
}

bool WireReader::option() {
  std::uint8_t tag = u8();
  if (tag > 1) throw WireError("tag for enum is not valid, found " + std::to_string(tag));
  return tag == 1;
}

std::size_t WireReader::count(std::size_t min_element_bytes) {
  std::uint64_t n = u64();
  // Zero-sized elements still cost nothing to hold, but no protocol list has them.
  std::size_t per = min_element_bytes == 0 ? 1 : min_element_bytes;
  // Division avoids multiplying n. With 10 bytes left and 4 per element, n = 2 passes and n = 3
  // throws. A passing n is at most remaining(), so it fits in size_t.
  if (n > remaining() / per) throw WireError("failed to fill whole buffer");
  return static_cast<std::size_t>(n);
}

std::string WireReader::text() {
  // count(1) caps the length at the bytes left, so take never sees a length beyond the buffer.
  auto b = take(count(1));
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!valid_utf8(s)) throw WireError("string is not valid utf8");
  return s;
}

std::vector<std::uint8_t> WireReader::bytes() {
  auto b = take(count(1));
  return {b.begin(), b.end()};
}

void WireWriter::raw(const void* data, std::size_t n) {
  // A counting writer has an empty out_ and copies nothing. In write mode pos_ never passes
  // out_.size(), so the space left cannot underflow.
  if (!counting_) {
    if (n > out_.size() - pos_) throw WireError("failed to write whole buffer");
    if (n) std::memcpy(out_.data() + pos_, data, n);
  }
  pos_ += n;
}

void WireWriter::u8(std::uint8_t v) {
  raw(&v, 1);
}

void WireWriter::u32(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  raw(b, 4);
}

void WireWriter::u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  raw(b, 8);
}

void WireWriter::f32(float v) {
  u32(std::bit_cast<std::uint32_t>(v));
}

void WireWriter::duration(const Duration& d) {
  u64(d.secs);
  u32(d.nanos);
}

void WireWriter::text(std::string_view s) {
  u64(s.size());
  raw(s.data(), s.size());
}

void WireWriter::bytes(std::span<const std::uint8_t> b) {
  u64(b.size());
  raw(b.data(), b.size());
}

// Lead bytes 0x80–0xC1 and 0xF5 and up are rejected at once. Overlong 3- and 4-byte forms and
// surrogates are caught after the code point is assembled. For example, E0 80 80 assembles 0
// (below 0x800) and ED A0 80 assembles 0xD800; both give false.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace quor::common
