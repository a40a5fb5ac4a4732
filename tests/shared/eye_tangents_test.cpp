/*
 * Tests the one-line eye tangent file: writing it as eight six-decimal numbers and reading it
 * back, the file's owner-only mode and lack of leftovers, and which lines parseEyeTangents
 * refuses. Each rejected line differs from the valid line -1 1 -1 1 -1 1 -1 1 by one change, so
 * each case fails only on the rule its name gives.
 */
#include "shared/eye_tangents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;

TEST(EyeTangentsFile, RoundTripsWithSixDecimals) {
  testing::TempDir dir;
  const auto path = dir / kEyeTangentsFileName;
  // Every value is a multiple of 1/8 and so exact in binary, which lets both the six-decimal text
  // and EXPECT_FLOAT_EQ on the read-back match with no rounding.
  EyeTangentPair t{{-1.25f, 0.875f, -1.0f, 1.125f}, {-0.875f, 1.25f, -1.0f, 1.125f}};
  ASSERT_TRUE(writeEyeTangentsFile(path, t));
  EXPECT_EQ(testing::readFile(path),
            "-1.250000 0.875000 -1.000000 1.125000 -0.875000 1.250000 -1.000000 1.125000\n");
  auto back = readEyeTangentsFile(path);
  ASSERT_TRUE(back);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(back->left[i], t.left[i]);
    EXPECT_FLOAT_EQ(back->right[i], t.right[i]);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "no temporary file left behind";
}

struct BadLine {
  const char* name;
  const char* text;
};

class EyeTangentsRejects : public ::testing::TestWithParam<BadLine> {};

TEST_P(EyeTangentsRejects, Line) { EXPECT_FALSE(parseEyeTangents(GetParam().text)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, EyeTangentsRejects,
    ::testing::Values(BadLine{"SevenNumbers", "-1 1 -1 1 -1 1 -1"},
                      BadLine{"NineNumbers", "-1 1 -1 1 -1 1 -1 1 5"},
                      BadLine{"Empty", ""},
                      BadLine{"NotANumber", "-1 1 -1 1 -1 1 -1 x"},
                      BadLine{"NaN", "-1 1 -1 1 -1 nan -1 1"},
                      BadLine{"Infinite", "-inf 1 -1 1 -1 1 -1 1"},
                      BadLine{"TopBottomSwapped", "-1 1 1 -1 -1 1 -1 1"},
                      BadLine{"LeftPositive", "-1 1 -1 1 0.1 1 -1 1"},
                      BadLine{"ZeroRight", "-1 0 -1 1 -1 1 -1 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EyeTangentsFile, AcceptsEightValidNumbersWithoutNewline) {
  auto t = parseEyeTangents("-1 1 -1 1 -0.5 2 -3 4");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->right[3], 4.0f);
  // A path inside a directory that does not exist gives an empty result, not a thrown error.
  EXPECT_FALSE(readEyeTangentsFile("/nonexistent/vr_kestrova_tangents.txt"));
}

}  // namespace
}  // namespace kestrova
