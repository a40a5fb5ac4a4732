#include "encoder/frame_converter.h"

#include <gtest/gtest.h>

#include "shared/shared_frame_memory.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::encoder {
namespace {

struct SizeCase {
  const char* name;
  std::int64_t configuredWidth, configuredHeight;
  std::int64_t sourceWidth, sourceHeight;
  std::int64_t width, height;
};

class OutputSizeTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(OutputSizeTable, FollowsSourceAspectWithinBudget) {
  const SizeCase& c = GetParam();
  OutputSize size(c.configuredWidth, c.configuredHeight, false);
  size.resolve(c.sourceWidth, c.sourceHeight);
  EXPECT_EQ(size.width(), c.width);
  EXPECT_EQ(size.height(), c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputSizeTable,
    ::testing::Values(SizeCase{"Aspect1_8", 1920, 1080, 2880, 1600, 1932, 1074},
                      SizeCase{"ClampedWide", 1920, 1080, 4000, 1000, 2278, 912},
                      SizeCase{"ClampedTall", 1920, 1080, 100, 1000, 1018, 2036},
                      SizeCase{"LargeBudget", 3840, 2160, 2880, 1600, 3864, 2148},
                      SizeCase{"SquareAtLimit", 4096, 4096, 1000, 1000, 4096, 4096},
                      SizeCase{"ZeroBudget", 0, 1080, 2000, 1000, 2, 2},
                      SizeCase{"NegativeBudget", -1920, 1080, 2880, 1600, 1932, 1074},
                      SizeCase{"OverflowingBudget", INT64_MAX, 4, 2880, 1600, 1932, 1074}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputSize, SmallAspectChangesKeepTheSize) {
  OutputSize size(1920, 1080, false);
  EXPECT_TRUE(size.resolve(2880, 1600));
  EXPECT_FALSE(size.resolve(2890, 1600));  // 0.35 % wider
  EXPECT_EQ(size.width(), 1932);
  EXPECT_TRUE(size.resolve(3200, 1600));
  EXPECT_FALSE(size.resolve(0, 1600));
}

struct FixedCase {
  const char* name;
  std::int64_t configured;
  std::int64_t width;
};

class FixedOutputSize : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedOutputSize, EvenAndWithinLimitsAndNeverFollowsTheSource) {
  OutputSize size(GetParam().configured, 1080, true);
  EXPECT_FALSE(size.resolve(2880, 1600));
  EXPECT_EQ(size.width(), GetParam().width);
  EXPECT_EQ(size.height(), 1080);
}

INSTANTIATE_TEST_SUITE_P(Cases, FixedOutputSize,
                         ::testing::Values(FixedCase{"Odd", 1921, 1920},
                                           FixedCase{"Negative", -5, 2},
                                           FixedCase{"TooWide", 5000, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

class Converter : public ::testing::TestWithParam<int> {
 protected:
  std::unique_ptr<FrameConverter> converter = makeCpuFrameConverter(GetParam());
};

TEST_P(Converter, SameSizeCopiesBgraAndSwapsRgba) {
  const auto pattern = testing::testPattern(7, 64, 33);
  BgraFrame out = makeBgraFrame(64, 33);
  for (std::uint32_t format : {87u, 91u}) {
    ASSERT_TRUE(converter->convert(pattern.data(), format, 64, 33, out));
    EXPECT_EQ(out.pixels, pattern);
  }
  for (std::uint32_t format : {28u, 29u}) {
    ASSERT_TRUE(converter->convert(pattern.data(), format, 64, 33, out));
    for (std::size_t i = 0; i < pattern.size(); i += 4) {
      ASSERT_EQ(out.pixels[i], pattern[i + 2]);
      ASSERT_EQ(out.pixels[i + 1], pattern[i + 1]);
      ASSERT_EQ(out.pixels[i + 2], pattern[i]);
      ASSERT_EQ(out.pixels[i + 3], pattern[i + 3]);
    }
  }
}

TEST_P(Converter, ScalesEveryRowOfTheDestination) {
  // A flat colour survives any filter (up to rounding), so every destination pixel carries it.
  std::vector<std::uint8_t> source(300 * 170 * 4);
  for (std::size_t i = 0; i < source.size(); i += 4) {
    source[i] = 10, source[i + 1] = 20, source[i + 2] = 30, source[i + 3] = 255;
  }
  for (std::uint32_t format : {87u, 28u}) {
    BgraFrame out = makeBgraFrame(128, 97);
    ASSERT_TRUE(converter->convert(source.data(), format, 300, 170, out));
    const std::uint8_t blue = format == 87 ? 10 : 30, red = format == 87 ? 30 : 10;
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_NEAR(out.pixels[i], blue, 1) << i;
      ASSERT_NEAR(out.pixels[i + 1], 20, 1) << i;
      ASSERT_NEAR(out.pixels[i + 2], red, 1) << i;
    }
  }
}

TEST_P(Converter, RefusesOtherFormatsAndSizes) {
  std::vector<std::uint8_t> source(16 * 16 * 4, 1);
  BgraFrame out = makeBgraFrame(16, 16);
  EXPECT_FALSE(converter->convert(source.data(), 10, 16, 16, out));
  EXPECT_FALSE(converter->convert(source.data(), 0, 16, 16, out));
  EXPECT_FALSE(converter->convert(source.data(), 87, 0, 16, out));
  EXPECT_FALSE(converter->convert(source.data(), 87, 8193, 16, out));
  EXPECT_FALSE(converter->convert(source.data(), 87, 16, 4097, out));
}

INSTANTIATE_TEST_SUITE_P(Threads, Converter, ::testing::Values(1, 4));

TEST(PixelBufferPool, BuffersComeBackAndOutliveThePool) {
  auto pool = std::make_unique<PixelBufferPool>(8, 4);
  BgraFrame* first = nullptr;
  {
    auto buffer = pool->acquire();
    first = buffer.get();
    EXPECT_EQ(buffer->stride, 32);
    EXPECT_EQ(buffer->pixels.size(), 128u);
  }
  std::vector<std::shared_ptr<BgraFrame>> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool->acquire());
  EXPECT_EQ(held[0].get(), first);  // recycled before anything new is made
  pool.reset();
  held.clear();  // returning to a dropped pool frees the buffers
}

}  // namespace
}  // namespace kestrova::encoder
