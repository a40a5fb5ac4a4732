/*
 * Tests the byte-level wire reader and writer, the UTF-8 check, and the number and string writers
 * used for JSON text. A read that would run past the end must leave the reader's position
 * unchanged. A count larger than the remaining bytes must be refused before anything is allocated.
 * The writer must refuse to write beyond its fixed buffer. The float writer must give the shortest
 * text that reads back to the same value, and null for non-finite values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quor/common/common.h"
#include "tests/support/test_support.h"

namespace quor::common {
namespace {

using kestrova::testing::PrintTo;
using Bytes = std::vector<std::uint8_t>;

TEST(WireReader, EveryReadFailsPastTheEndWithoutMovingOn) {
  Bytes b = {1, 2, 3};
  WireReader r(b);
  // The failed 4-byte read from 3 bytes leaves the position at 0, so the next u8 still returns the
  // first byte.
  EXPECT_THROW(r.u32(), WireError);
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_THROW(r.u64(), WireError);
  // After one byte is taken, the failed 8-byte read leaves both remaining bytes unread.
  EXPECT_EQ(r.remaining(), 2u);
}

TEST(WireReader, CountsLargerThanTheRemainingBytesFailBeforeAnyAllocation) {
  // A u64 count of 2^62 text bytes followed by nothing: must fail, not try to reserve.
  Bytes b = {0, 0, 0, 0, 0, 0, 0, 0x40, 'a'};
  WireReader r(b);
  EXPECT_THROW(r.text(), WireError);
  WireReader r2(b);
  EXPECT_THROW(r2.count(60), WireError);
  // The count is little-endian: 2 followed by seven zero bytes, with exactly two bytes behind it.
  Bytes ok = {2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'};
  WireReader r3(ok);
  EXPECT_EQ(r3.text(), "hi");
}

TEST(WireReader, DurationCarriesNanosecondsAndReportsOverflow) {
  // The 12 bytes hold an 8-byte seconds field followed by a 4-byte nanoseconds field.
  Bytes b(12);
  WireWriter w(b);
  w.u64(1);
  w.u32(1'500'000'000);
  WireReader r(b);
  // 1,500,000,000 ns is more than a second, so the reader carries the extra second into secs: 1 s
  // + 1.5 s = 2 s and 500,000,000 ns.
  EXPECT_EQ(r.duration(), (Duration{2, 500'000'000}));

  // A new writer over the same buffer starts again at offset 0 and overwrites the earlier values.
  WireWriter w2(b);
  w2.u64(UINT64_MAX);
  // Carrying one whole second onto UINT64_MAX seconds cannot fit, so reading throws instead of
  // wrapping.
  w2.u32(1'000'000'000);
  WireReader r2(b);
  try {
    r2.duration();
    FAIL();
  } catch (const WireError& e) {
    EXPECT_STREQ(e.what(), "overflow deserializing Duration");
  }
}

TEST(WireWriter, WritingPastTheSliceFails) {
  Bytes b(3);
  WireWriter w(b);
  try {
    // Writing 4 bytes into a 3-byte buffer throws; the writer does not grow the buffer.
    w.u32(7);
    FAIL();
  } catch (const WireError& e) {
    EXPECT_STREQ(e.what(), "failed to write whole buffer");
  }
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  // The last two rejected inputs are multi-byte sequences cut short at the end of the text.
  for (std::string bad : {"\xFF", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xC3", "\xE2\x82"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad.size();
  }
}

struct F32Case {
  const char* name;
  float value;
  const char* text;
};

class F32Text : public ::testing::TestWithParam<F32Case> {};

TEST_P(F32Text, IsTheShortestTextThatReadsBack) {
  std::string out;
  append_f32(out, GetParam().value);
  EXPECT_EQ(out, GetParam().text);
  // Non-finite values skip the read-back check because their text is null.
  if (std::isfinite(GetParam().value)) {
    EXPECT_EQ(std::stof(out), GetParam().value);
  }
}

// Short values use plain decimals, even 0.00001. The extremes use an exponent with no '+' sign or
// padding (1e20, 1.5e-7), and -0.0 keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Numbers, F32Text,
    ::testing::Values(F32Case{"Whole", 160.0f, "160.0"}, F32Case{"Half", 0.5f, "0.5"},
                      F32Case{"Tenth", 0.1f, "0.1"}, F32Case{"NegativeQuarters", -2.25f, "-2.25"},
                      F32Case{"Zero", 0.0f, "0.0"}, F32Case{"NegativeZero", -0.0f, "-0.0"},
                      F32Case{"LargeExponent", 1e20f, "1e20"},
                      F32Case{"SmallExponent", 1.5e-7f, "1.5e-7"},
                      F32Case{"SevenDigits", 123456.7f, "123456.7"},
                      F32Case{"SmallWithoutExponent", 0.00001f, "0.00001"},
                      F32Case{"Largest", 3.4028235e38f, "3.4028235e38"},
                      F32Case{"NaN", NAN, "null"}, F32Case{"NegativeInfinity", -INFINITY, "null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
  std::string out;
  append_json_string(out, "a\"b\\c\n\x01\xC3\xA9");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"");
}

}  // namespace
}  // namespace quor::common
