// The Quor protocol's compact binary record encoding: fixed-width little-endian numbers, u32
// variant indexes, u64 lengths and counts, one-byte bool and optional tags, no names, no padding.
// Every packet body goes through WireReader / WireWriter so that the bounds checks live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quor::common {

// A decode or encode failure; what() is the text the caller logs.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whole seconds plus nanoseconds below one second, as the protocol carries time spans.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// Reads from the front of a byte slice; every read past the end throws and leaves the record
// unbuilt. Bytes left after a record are the caller's to ignore.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  float f32();
  bool boolean();
  Duration duration();
  // The variant index of an enum with `variants` variants.
  std::uint32_t variant(std::uint32_t variants);
  // Tag byte of an optional value: true when a value follows.
  bool option();
  std::string text();
  std::vector<std::uint8_t> bytes();
  // An element count whose elements take at least `min_element_bytes` each. A count that the
  // remaining bytes cannot hold fails here, before anything is reserved for it.
  std::size_t count(std::size_t min_element_bytes);
  std::span<const std::uint8_t> take(std::size_t n);

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Writes into a slice of fixed size, or, built without one, only counts the bytes, so one encode
// function serves both the size question and the write.
class WireWriter {
 public:
  WireWriter() = default;
  explicit WireWriter(std::span<std::uint8_t> out) : out_(out), counting_(false) {}

  std::size_t size() const { return pos_; }

  void u8(std::uint8_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void f32(float v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void duration(const Duration& d);
  void variant(std::uint32_t index) { u32(index); }
  void option(bool present) { u8(present ? 1 : 0); }
  void text(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  void raw(const void* data, std::size_t n);

 private:
  std::span<std::uint8_t> out_;
  bool counting_ = true;
  std::size_t pos_ = 0;
};

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Encodes `value` with `put(WireWriter&, const T&)` into a vector of exactly its encoded size.
template <class T, class Put>
std::vector<std::uint8_t> encode_exact(const T& value, Put put) {
  WireWriter sizer;
  put(sizer, value);
  std::vector<std::uint8_t> out(sizer.size());
  WireWriter writer(out);
  put(writer, value);
  return out;
}

}  // namespace quor::common
