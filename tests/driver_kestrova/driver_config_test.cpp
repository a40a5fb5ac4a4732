/*
 * Tests the driver's configuration helpers: environment readers with defaults and accepted ranges,
 * eye sizes from a render scale and frustum aspect, the per-session choice of eye frustum, and log
 * writing with rotation. The parameterized suites set or unset one variable per case and compare
 * the reader's result with the expected one. The frustum and log tests use PrefixFixture, which
 * clears the driver's variables and points WINEPREFIX at a temporary directory. Its drive_c holds
 * the tangents file, the shared frame file and the logs. Variables set here outlive the test, so
 * each test sets every variable it reads.
 */
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "tests/driver_kestrova/driver_fixture.h"
#include "tests/support/test_support.h"

namespace kestrova::driver::test {
namespace {

using kestrova::testing::PrintTo;

// ---------------------------------------------------------------------------------------------
// Environment settings.

struct EnvCase {
  const char* name;
  const char* value;  // null: unset
  double expected;
};

class DisplayHz : public ::testing::TestWithParam<EnvCase> {};

TEST_P(DisplayHz, OutOfRangeOrMalformedGivesTheDefault) {
  if (GetParam().value) {
    ::setenv("KESTROVA_DISPLAY_HZ", GetParam().value, 1);
  } else {
    ::unsetenv("KESTROVA_DISPLAY_HZ");
  }
  // Default 60 within [30, 144]. Out-of-range, non-numeric, empty and infinite values give the
  // default, while a number followed by text still counts ("90hz" gives 90). The expectations also
  // tie the result to length: 31 characters still parse, 40 do not.
  EXPECT_DOUBLE_EQ(ReadEnvDouble("KESTROVA_DISPLAY_HZ", 60, 30, 144), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DisplayHz,
    ::testing::Values(EnvCase{"Unset", nullptr, 60}, EnvCase{"Ninety", "90", 90},
                      EnvCase{"TrailingText", "90hz", 90}, EnvCase{"BelowRange", "29.9", 60},
                      EnvCase{"AboveRange", "145", 60}, EnvCase{"Letters", "fast", 60},
                      EnvCase{"Empty", "", 60}, EnvCase{"Infinite", "inf", 60},
                      EnvCase{"FortyCharacters", "90xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 60},
                      EnvCase{"ThirtyOneCharacters", "90xxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 90},
                      EnvCase{"LowEdge", "30", 30}, EnvCase{"HighEdge", "144", 144}),
    [](const auto& info) { return std::string(info.param.name); });

// An unset display scale takes the render scale (1.5), and an explicit display scale (2) overrides
// it.
TEST(DriverConfig, DisplayScaleFollowsRenderScaleWhenUnset) {
  ::unsetenv("KESTROVA_DISPLAY_SCALE");
  ::setenv("KESTROVA_RENDER_SCALE", "1.5", 1);
  EXPECT_DOUBLE_EQ(DriverConfig::fromEnvironment().displayScale, 1.5);
  ::setenv("KESTROVA_DISPLAY_SCALE", "2", 1);
  EXPECT_DOUBLE_EQ(DriverConfig::fromEnvironment().displayScale, 2);
  ::unsetenv("KESTROVA_DISPLAY_SCALE");
  ::unsetenv("KESTROVA_RENDER_SCALE");
}

struct TextCase {
  const char* name;
  const char* value;
  bool keepHeight;
};

class KeepHeightSetting : public ::testing::TestWithParam<TextCase> {};

// Only a leading '0' disables keep-height, so "0ff" disables it and "off" does not. The 7- and
// 8-character cases show that a value of 8 or more characters is ignored and the default stays on.
TEST_P(KeepHeightSetting, OnlyALeadingZeroTurnsItOff) {
  if (GetParam().value) {
    ::setenv("KESTROVA_KEEP_HEIGHT", GetParam().value, 1);
  } else {
    ::unsetenv("KESTROVA_KEEP_HEIGHT");
  }
  EXPECT_EQ(ReadKeepHeightEnabled(), GetParam().keepHeight);
}

INSTANTIATE_TEST_SUITE_P(Values, KeepHeightSetting,
                         ::testing::Values(TextCase{"Unset", nullptr, true},
                                           TextCase{"Zero", "0", false},
                                           TextCase{"ZeroWord", "0ff", false},
                                           TextCase{"One", "1", true}, TextCase{"Off", "off", true},
                                           TextCase{"SevenCharacters", "0000000", false},
                                           TextCase{"EightCharacters", "00000000", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The default is "Oculus". A 63-character value is accepted and a 64-character one falls back to
// the default.
TEST(DriverConfig, ManufacturerIsUsedOnlyWhenOneTo63Characters) {
  ::unsetenv("KESTROVA_HMD_MANUFACTURER");
  EXPECT_EQ(ReadHmdManufacturer(), "Oculus");
  ::setenv("KESTROVA_HMD_MANUFACTURER", std::string(63, 'M').c_str(), 1);
  EXPECT_EQ(ReadHmdManufacturer(), std::string(63, 'M'));
  ::setenv("KESTROVA_HMD_MANUFACTURER", std::string(64, 'M').c_str(), 1);
  EXPECT_EQ(ReadHmdManufacturer(), "Oculus");
  ::setenv("KESTROVA_HMD_MANUFACTURER", "Valve", 1);
  EXPECT_EQ(ReadHmdManufacturer(), "Valve");
}

// ---------------------------------------------------------------------------------------------
// Eye sizes.

struct SizeCase {
  const char* name;
  double scale;
  EyeTangentPair frustum;
  EyeSize expected;
};

class EyeSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(EyeSizes, FromScaleAndLeftEyeAspect) {
  EXPECT_EQ(ComputeEyeSize(GetParam().scale, GetParam().frustum), GetParam().expected);
}

// The aspect is the left eye's tangent width over its height, clamped to [0.5, 2]. For example,
// (-0.2, 0.2, -1, 1) gives 0.4/2 = 0.2, clamped to 0.5, so 600x1200. A NaN aspect takes the low
// clamp. The scale-1 cases all come out near 720,000 pixels, and scale 2 doubles each side.
INSTANTIATE_TEST_SUITE_P(
    Values, EyeSizes,
    ::testing::Values(
        SizeCase{"Fallback", 1, kFallbackFrustum, {800, 900}},
        SizeCase{"Square", 1, {{-1, 1, -1, 1}, {-1, 1, -1, 1}}, {850, 850}},
        SizeCase{"NarrowClampsToHalf", 1, {{-0.2f, 0.2f, -1, 1}, {-1, 1, -1, 1}}, {600, 1200}},
        SizeCase{"WideClampsToTwo", 1, {{-3, 3, -1, 1}, {-1, 1, -1, 1}}, {1200, 600}},
        SizeCase{"DoubleScale", 2, kFallbackFrustum, {1600, 1800}},
        SizeCase{"NaNAspect", 1, {{NAN, 1, -1, 1}, {-1, 1, -1, 1}}, {600, 1200}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Session frustum.

class SessionFrustumTest : public PrefixFixture {
 protected:
  // Writes the tangents file that SessionFrustum reads from drive_c; the temporary stream
  // truncates any earlier content.
  void writeTangentsFile(const std::string& text) {
    std::ofstream(driveC() / "vr_kestrova_tangents.txt") << text;
  }
};

TEST_F(SessionFrustumTest, FallbackWithoutLiveOrSavedFrustumAndPublishedOnce) {
  // A saved frustum needs eight numbers, four per eye, so this file is rejected.
  writeTangentsFile("-1 1 -1 1 -1 1 -1\n");  // seven numbers
  SharedMemoryLink link(driveC() / "vr_shared_frame.dat");
  SessionFrustum frustum(link);
  const EyeTangentPair chosen = frustum.choose();
  // Bytewise comparison, so the fallback must match exactly.
  EXPECT_EQ(std::memcmp(&chosen, &kFallbackFrustum, sizeof chosen), 0);
  // The 8:9 fallback keeps vertical tangents at ±1 and horizontal at ±8/9 ≈ 0.889.
  EXPECT_EQ(logCount("Eye frustum for this SteamVR session: 8:9 fallback (no saved Vision Pro "
                     "frustum yet); left=(-0.889 0.889 -1.000 1.000)"),
            1);
  // choose() also publishes the chosen frustum into the shared file, where it reads back as a
  // source projection.
  auto published = readSourceProjection(*link.current());
  ASSERT_TRUE(published);
  EXPECT_FLOAT_EQ(published->right[1], 8.0f / 9.0f);
  // A second choose() on the same object does not log again.
  frustum.choose();
  EXPECT_EQ(logCount("Eye frustum for this SteamVR session"), 1);
}

TEST_F(SessionFrustumTest, SavedFileIsUsedAndAnInvalidOneIsNot) {
  // The first four numbers are the left eye and the last four the right, so right[0] is -1.1.
  writeTangentsFile(
      "-1.000000 1.000000 -0.900000 1.100000 -1.100000 0.900000 -0.900000 1.100000\n");
  SharedMemoryLink link(driveC() / "vr_shared_frame.dat");
  SessionFrustum saved(link);
  EXPECT_FLOAT_EQ(saved.choose().right[0], -1.1f);
  EXPECT_EQ(logCount("Vision Pro frustum saved by a previous session"), 1);

  writeTangentsFile("-1 1 1 -1 -1 1 -1 1\n");  // top and bottom swapped
  SessionFrustum invalid(link);
  // The rejected file falls back to the 8:9 frustum, giving left[0] = -8/9.
  EXPECT_FLOAT_EQ(invalid.choose().left[0], -8.0f / 9.0f);
}

TEST_F(SessionFrustumTest, LiveFrustumWinsOverTheFile) {
  writeTangentsFile("-1 1 -1 1 -1 1 -1 1\n");
  SharedMemoryLink link(driveC() / "vr_shared_frame.dat");
  // Tangents written into the shared memory take precedence over the file's ±1 values.
  writeSharedHands(*link.open(), [](SharedHands& h) {
    const float live[4] = {-0.7f, 0.8f, -0.9f, 1.0f};
    std::memcpy(h.leftEyeTangents, live, sizeof live);
    std::memcpy(h.rightEyeTangents, live, sizeof live);
  });
  SessionFrustum frustum(link);
  EXPECT_FLOAT_EQ(frustum.choose().left[0], -0.7f);
  EXPECT_EQ(logCount("live Vision Pro frustum"), 1);
}

// ---------------------------------------------------------------------------------------------
// Log.

TEST_F(PrefixFixture, LogLinesArePrivateAndTheFileIsRotatedPastItsLimit) {
  const auto path = driveC() / "test.log";
  // The third argument is the size limit. Each line gets an "hh:mm:ss.mmm " prefix, and the file
  // is created with mode 0600.
  appendLogLine(path, "[Kestrova] first", 64);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = kestrova::testing::readFile(path);
  EXPECT_EQ(first.size(), std::string("hh:mm:ss.mmm [Kestrova] first\n").size());
  EXPECT_EQ(first[2], ':');
  EXPECT_EQ(first[8], '.');

  // Each line is about 29 bytes, so ten lines pass 64 and move the old file to test.log.1. Both
  // files stay within the limit plus 40 bytes of slack for the line that crossed it.
  for (int i = 0; i < 10; ++i) appendLogLine(path, "[Kestrova] more", 64);
  EXPECT_LE(std::filesystem::file_size(path), 64u + 40u);
  EXPECT_TRUE(std::filesystem::exists(driveC() / "test.log.1"));
  EXPECT_LE(std::filesystem::file_size(driveC() / "test.log.1"), 64u + 40u);
}

}  // namespace
}  // namespace kestrova::driver::test
