/*
 * Checks how readEncoderConfig, readSessionOptions and environmentInteger turn environment text
 * into encoder and session settings. Every case goes through an EnvLookup built from a map, so
 * only the listed variables exist. The tables cover defaults, accepted ranges, and malformed or
 * out-of-range text. Some settings fall back to their default on bad text, some clamp, and one
 * becomes nullopt. Separate tests cover ten-bit selection, the shared frame path and the remaining
 * defaults.
 */
#include "encoder/config.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrova::encoder {
namespace {

using kestrova::testing::PrintTo;

// Same map-backed lookup as in the bitrate tests: absent names give nullopt.
EnvLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

struct DoubleCase {
  const char* name;
  const char* text;  // nullptr: unset
  double expected;
};

class BitrateVariable : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(BitrateVariable, OutOfRangeOrUnparsableGivesTheDefault) {
  std::map<std::string, std::string> env;
  if (GetParam().text) env["KESTROVA_BITRATE_MBPS"] = GetParam().text;
  // videoBitrate is in bits per second while the variable is in Mbps, so "2.5" gives 2.5e6.
  EXPECT_EQ(readEncoderConfig(environment(env)).videoBitrate, GetParam().expected);
}

// Values from 2 to 300 Mbps are accepted. Outside that range nothing is clamped: 500 and 1.99 both
// give the 20 Mbps default. The whole text must be a number, so trailing letters, a leading blank,
// an empty value and "nan" also give the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitrateVariable,
    ::testing::Values(DoubleCase{"Unset", nullptr, 20e6}, DoubleCase{"Fraction", "2.5", 2.5e6},
                      DoubleCase{"Low", "2", 2e6}, DoubleCase{"High", "300", 300e6},
                      DoubleCase{"AboveRangeNotClamped", "500", 20e6},
                      DoubleCase{"BelowRange", "1.99", 20e6}, DoubleCase{"Text", "abc", 20e6},
                      DoubleCase{"TrailingText", "30mbps", 20e6},
                      DoubleCase{"LeadingBlank", " 30", 20e6}, DoubleCase{"Empty", "", 20e6},
                      DoubleCase{"NotANumber", "nan", 20e6}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntegerCase {
  const char* name;
  const char* text;
  std::int64_t expected;
};

class IntegerVariable : public ::testing::TestWithParam<IntegerCase> {};

// The text must be an optional single sign followed by digits, and it must fit in int64. Anything
// else returns the supplied fallback of 1920. The most negative int64 is read exactly, while one
// above the largest int64 falls back.
TEST_P(IntegerVariable, SignAndDigitsOnly) {
  EXPECT_EQ(environmentInteger(environment({{"N", GetParam().text}}), "N", 1920),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerVariable,
    ::testing::Values(IntegerCase{"Plain", "1921", 1921}, IntegerCase{"Plus", "+64", 64},
                      IntegerCase{"Minus", "-5", -5}, IntegerCase{"Text", "abc", 1920},
                      IntegerCase{"Decimal", "12.5", 1920}, IntegerCase{"SignOnly", "-", 1920},
                      IntegerCase{"TwoSigns", "+-5", 1920}, IntegerCase{"Blank", " 5", 1920},
                      IntegerCase{"Lowest", "-9223372036854775808", INT64_MIN},
                      IntegerCase{"Overflow", "9223372036854775808", 1920}),
    [](const auto& info) { return std::string(info.param.name); });

struct QualityCase {
  const char* name;
  const char* text;  // nullptr: unset
  // nullopt is the expected result for texts that disable the quality setting, and differs from
  // the 0.9 default.
  std::optional<double> quality;
};

class QualityVariable : public ::testing::TestWithParam<QualityCase> {};

TEST_P(QualityVariable, ReadAtEachSessionWithItsEdges) {
  std::map<std::string, std::string> env;
  if (GetParam().text) env["KESTROVA_HEVC_QUALITY"] = GetParam().text;
  EXPECT_EQ(readSessionOptions(environment(env)).quality, GetParam().quality);
}

// Unset or unreadable text gives 0.9. Values above 1 clamp to 1, while zero and negative values
// give nullopt rather than a default.
INSTANTIATE_TEST_SUITE_P(
    Cases, QualityVariable,
    ::testing::Values(QualityCase{"Unset", nullptr, 0.9}, QualityCase{"Text", "abc", 0.9},
                      QualityCase{"TrailingText", "0.5x", 0.9}, QualityCase{"Empty", "", 0.9},
                      QualityCase{"NotANumber", "nan", 0.9}, QualityCase{"Half", "0.5", 0.5},
                      QualityCase{"One", "1", 1.0}, QualityCase{"AboveOne", "1.5", 1.0},
                      QualityCase{"Zero", "0", std::nullopt},
                      QualityCase{"Negative", "-1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten-bit is on by default, and KESTROVA_QUOR "1" turns it off. "true" does not enable quorMode,
// so only "1" is shown to do that. An explicit KESTROVA_HEVC_10BIT wins in both directions: "yes"
// keeps ten-bit on with quor set, and "0" turns it off.
TEST(EncoderConfig, TenBitFollowsTheLinkUnlessSet) {
  EXPECT_TRUE(readEncoderConfig(environment({})).hevcTenBit);
  EXPECT_FALSE(readEncoderConfig(environment({{"KESTROVA_QUOR", "1"}})).hevcTenBit);
  EXPECT_FALSE(readEncoderConfig(environment({{"KESTROVA_QUOR", "true"}})).quorMode);
  EXPECT_TRUE(
      readEncoderConfig(environment({{"KESTROVA_QUOR", "1"}, {"KESTROVA_HEVC_10BIT", "yes"}}))
          .hevcTenBit);
  EXPECT_FALSE(readEncoderConfig(environment({{"KESTROVA_HEVC_10BIT", "0"}})).hevcTenBit);
}

// With only HOME, the path sits under a prefix inside the home directory. WINEPREFIX takes
// precedence over HOME. An empty KESTROVA_SHARED_FRAME is treated as unset, and a non-empty one is
// used exactly as given.
TEST(EncoderConfig, SharedFilePathRules) {
  EXPECT_EQ(readEncoderConfig(environment({{"HOME", "/h"}})).sharedFramePath,
            "/h/Kestrova_VR_Drive/SteamVR_Prefix/drive_c/vr_shared_frame.dat");
  EXPECT_EQ(readEncoderConfig(environment({{"HOME", "/h"}, {"WINEPREFIX", "/p"}})).sharedFramePath,
            "/p/drive_c/vr_shared_frame.dat");
  EXPECT_EQ(readEncoderConfig(environment({{"WINEPREFIX", "/p"}, {"KESTROVA_SHARED_FRAME", ""}}))
                .sharedFramePath,
            "/p/drive_c/vr_shared_frame.dat");
  EXPECT_EQ(readEncoderConfig(environment({{"WINEPREFIX", "/p"}, {"KESTROVA_SHARED_FRAME", "/f"}}))
                .sharedFramePath,
            "/f");
}

TEST(EncoderConfig, OtherDefaultsAndRanges) {
  const EncoderConfig defaults = readEncoderConfig(environment({}));
  EXPECT_EQ(defaults.keyFrameIntervalSeconds, 3.0);
  EXPECT_EQ(defaults.sendPacingBytesPerSecond, 7.5e6);
  EXPECT_EQ(defaults.configuredOutputWidth, 1920);
  EXPECT_EQ(defaults.configuredOutputHeight, 1080);
  EXPECT_FALSE(defaults.hasExplicitOutputSize);
  EXPECT_EQ(defaults.visionPort, 9999);
  // A key-frame interval of 0.4 is rejected, and the 3 s default stays. Pacing is given in
  // megabits and stored in bytes per second, so 400 / 8 = 50e6. By the same rule, the 7.5e6
  // default is 60 Mbps. Port 70000 does not fit a port number and gives the 9999 default.
  const EncoderConfig set = readEncoderConfig(environment({{"KESTROVA_KEYFRAME_INTERVAL", "0.4"},
                                                           {"KESTROVA_SEND_PACING_MBPS", "400"},
                                                           {"KESTROVA_STREAM_FIXED_SIZE", "1"},
                                                           {"KESTROVA_VISION_PORT", "70000"}}));
  EXPECT_EQ(set.keyFrameIntervalSeconds, 3.0);
  EXPECT_EQ(set.sendPacingBytesPerSecond, 50e6);
  EXPECT_TRUE(set.hasExplicitOutputSize);
  EXPECT_EQ(set.visionPort, 9999);
}

}  // namespace
}  // namespace kestrova::encoder
