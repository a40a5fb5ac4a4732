/*
 * Exercises the path from captured pixels to encoder input. OutputSize picks an even output size
 * from a pixel budget and the source's aspect ratio, unless the size is fixed. The row kernels
 * convert BGRA or RGBA to limited-range BT.709 planes with 2×2 chroma. Every vector kernel is
 * checked byte for byte against the portable one, and the result against a floating-point matrix.
 * FrameConverter, run with one and four threads, adds format selection, scaling and banding on top
 * of the kernels. PixelBufferPool hands out reusable plane buffers.
 */
#include "encoder/frame_converter.h"

#include <gtest/gtest.h>

#include <tuple>

#include "shared/shared_frame_memory.h"
#include "tests/support/test_support.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::PrintTo;

// A configured budget, a source size, and the size expected after resolve.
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

// The output keeps roughly the budget's pixel count at the source aspect, in even numbers. For
// 2880×1600, an aspect of 1.8 within 1920×1080 = 2,073,600 pixels, that gives 1932×1074. A 4:1
// source comes out at about 2.5:1 and a 1:10 source at 1:2. A zero budget gives 2×2. Negative and
// overflowing budgets give the same size as 1920×1080.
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

// resolve returns true only when the size changes. A 0.35 % aspect change keeps 1932, a 2:1 source
// changes the size, and a zero width is refused with false.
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

// A fixed size never follows the source, so resolve returns false. The configured width is made
// even and bounded: 1921 becomes 1920, −5 becomes 2 and 5000 becomes 4096.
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

// ---------------------------------------------------------------------------------------------
// The BT.709 conversion.

std::vector<std::uint8_t> noise(std::size_t bytes, std::uint32_t seed) {
  std::vector<std::uint8_t> out(bytes);
  // Xorshift steps give repeatable noise. The +1 keeps seed 0 from starting in the zero state,
  // where xorshift yields only zeros.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Each byte is taken from the middle bits of the state.
    byte = static_cast<std::uint8_t>(state >> 7);
  }
  return out;
}

YuvFrame convertWith(ConversionKernel kernel, const std::vector<std::uint8_t>& pixels,
                     PixelOrder order, int width, int height) {
  // Converts every row, 0 to height, in one call, with a tightly packed stride of four bytes per
  // pixel.
  YuvFrame out = makeYuvFrame(width, height);
  convertRowsToYuv(pixels.data(), width * 4, order, 0, height, out, kernel);
  return out;
}

// BT.709 in floating point, limited range: what the fixed-point kernels stand for.
struct Bt709 {
  double y, cb, cr;
};
Bt709 bt709(double r, double g, double b) {
  // Luma uses the BT.709 weights. Limited range then maps luma onto 219 levels from 16 and chroma
  // onto 224 levels around 128. Example: white gives Y 235 with Cb and Cr at 128. Pure red gives
  // luma 54.213, and (255 − 54.213) / 1.5748 = 127.5, scaled by 224/255 to 112, so Cr is 240.
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + luma * 219 / 255, 128 + (b - luma) / 1.8556 * 224 / 255,
          128 + (r - luma) / 1.5748 * 224 / 255};
}

struct KernelCase {
  const char* name;
  int width, height;
};

class KernelsAgree : public ::testing::TestWithParam<KernelCase> {};

// Every kernel must give the portable kernel's bytes: across whole blocks, the repeated block
// at the right edge, odd widths and heights, and both byte orders.
TEST_P(KernelsAgree, ByteForByteWithThePortableKernel) {
  const KernelCase& c = GetParam();
  // The seed is the pixel count, so each size gets different noise.
  const auto pixels = noise(static_cast<std::size_t>(c.width) * c.height * 4, c.width * c.height);
  int checked = 0;
  for (auto [kernel, name] : {std::pair{ConversionKernel::avx2, "AVX2"},
                              std::pair{ConversionKernel::avx512, "AVX-512"}}) {
    if (!kernelAvailable(kernel)) continue;
    ++checked;
    for (PixelOrder order : {PixelOrder::bgra, PixelOrder::rgba}) {
      const YuvFrame portable =
          convertWith(ConversionKernel::portable, pixels, order, c.width, c.height);
      const YuvFrame fast = convertWith(kernel, pixels, order, c.width, c.height);
      ASSERT_EQ(fast.pixels, portable.pixels)
          << name << (order == PixelOrder::bgra ? " BGRA" : " RGBA");
    }
  }
  // Skips rather than passes when no vector kernel ran, so a processor without them reports that
  // nothing was compared.
  if (checked == 0) GTEST_SKIP() << "no vector kernel on this processor";
}

// Widths sit at, just past and between whole blocks, with odd widths, odd heights, narrow frames
// and a single pixel, so edge handling and partial chroma pairs get compared.
INSTANTIATE_TEST_SUITE_P(
    Sizes, KernelsAgree,
    ::testing::Values(KernelCase{"OneBlock", 32, 2}, KernelCase{"Blocks", 1920, 4},
                      KernelCase{"EdgeBlock", 3664, 4}, KernelCase{"ShortEdge", 34, 2},
                      KernelCase{"OneWideBlock", 64, 2}, KernelCase{"WideEdge", 96, 2},
                      KernelCase{"WideOdd", 97, 3}, KernelCase{"OddHeight", 64, 33},
                      KernelCase{"OddWidth", 65, 6}, KernelCase{"Narrow", 30, 3},
                      KernelCase{"OnePixel", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bt709Conversion, MatchesTheMatrixWithinOneLevel) {
  constexpr int kWidth = 64, kHeight = 64;
  const auto pixels = noise(kWidth * kHeight * 4, 7);
  const YuvFrame out = convertWith(bestKernel(), pixels, PixelOrder::bgra, kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      // The noise is in BGRA order, so bytes 2, 1 and 0 are red, green and blue.
      ASSERT_NEAR(out.y()[y * out.lumaStride + x], bt709(p[2], p[1], p[0]).y, 1.0) << x << "," << y;
    }
  }
  // Chroma of flat blocks, where averaging adds nothing.
  for (const auto& [r, g, b] : {std::tuple{255, 0, 0},
                                {0, 255, 0},
                                {0, 0, 255},
                                {255, 255, 255},
                                {0, 0, 0},
                                {18, 200, 97},
                                {128, 128, 128}}) {
    // A 2×2 block is exactly one chroma sample, so its chroma is the pure colour's value.
    std::vector<std::uint8_t> flat(2 * 2 * 4);
    for (std::size_t i = 0; i < flat.size(); i += 4) {
      flat[i] = static_cast<std::uint8_t>(b);
      flat[i + 1] = static_cast<std::uint8_t>(g);
      flat[i + 2] = static_cast<std::uint8_t>(r);
      flat[i + 3] = 255;
    }
    const YuvFrame block = convertWith(bestKernel(), flat, PixelOrder::bgra, 2, 2);
    const Bt709 want = bt709(r, g, b);
    EXPECT_NEAR(block.u()[0], want.cb, 1.0) << r << "," << g << "," << b;
    EXPECT_NEAR(block.v()[0], want.cr, 1.0) << r << "," << g << "," << b;
    // Greys must land exactly on 128, not merely within one level.
    if (r == g && g == b) {
      EXPECT_EQ(block.u()[0], 128);  // greys carry no colour at all
      EXPECT_EQ(block.v()[0], 128);
    }
  }
}

TEST(Bt709Conversion, ChromaIsTheBlockAverage) {
  // Columns alternating black and white average to mid grey; rows likewise.
  std::vector<std::uint8_t> stripes(64 * 2 * 4);
  // A checkerboard: every 2×2 block has two white and two black pixels, which average to grey
  // 127.5 per channel. Every chroma sample must therefore be exactly 128.
  for (int x = 0; x < 64; ++x) {
    for (int y = 0; y < 2; ++y) {
      const std::uint8_t v = (x % 2 == 0) == (y == 0) ? 255 : 0;
      std::uint8_t* p = &stripes[(static_cast<std::size_t>(y) * 64 + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  const YuvFrame out = convertWith(bestKernel(), stripes, PixelOrder::bgra, 64, 2);
  // 64 pixel columns give 32 chroma columns.
  for (int x = 0; x < 32; ++x) {
    EXPECT_EQ(out.u()[x], 128) << x;
    EXPECT_EQ(out.v()[x], 128) << x;
  }
}

TEST(Bt709Conversion, BackToPixelsWithinAFewLevels) {
  // What snapshots show: the colours that went in.
  for (const auto& [r, g, b] :
       {std::tuple{200, 30, 40}, {20, 180, 60}, {30, 60, 220}, {240, 240, 240}, {16, 16, 16}}) {
    // Flat 8×4 pictures go through the planes and back with yuvToBgra. Each channel must come back
    // within 2 levels, and alpha must be 255.
    BgraFrame picture = makeBgraFrame(8, 4);
    for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
      picture.pixels[i] = static_cast<std::uint8_t>(b);
      picture.pixels[i + 1] = static_cast<std::uint8_t>(g);
      picture.pixels[i + 2] = static_cast<std::uint8_t>(r);
      picture.pixels[i + 3] = 255;
    }
    const YuvFrame planes = convertWith(bestKernel(), picture.pixels, PixelOrder::bgra, 8, 4);
    BgraFrame back = makeBgraFrame(8, 4);
    yuvToBgra(planes, back);
    for (std::size_t i = 0; i < back.pixels.size(); i += 4) {
      ASSERT_NEAR(back.pixels[i], b, 2);
      ASSERT_NEAR(back.pixels[i + 1], g, 2);
      ASSERT_NEAR(back.pixels[i + 2], r, 2);
      ASSERT_EQ(back.pixels[i + 3], 255);
    }
  }
}

class Converter : public ::testing::TestWithParam<int> {
 protected:
  // Bands for every frame size when threaded, so that the banded path is the one checked.
  std::unique_ptr<FrameConverter> converter = makeCpuFrameConverter(GetParam(), 0);
};

TEST_P(Converter, SameSizeGivesTheSamePlanesForEveryFormat) {
  constexpr int kWidth = 70, kHeight = 33;
  const auto pattern = testing::testPattern(7, kWidth, kHeight);
  std::vector<std::uint8_t> swapped(pattern.size());
  // Swaps the red and blue bytes to make an RGBA copy of the BGRA pattern.
  for (std::size_t i = 0; i < pattern.size(); i += 4) {
    swapped[i] = pattern[i + 2];
    swapped[i + 1] = pattern[i + 1];
    swapped[i + 2] = pattern[i];
    swapped[i + 3] = pattern[i + 3];
  }
  const YuvFrame expected =
      convertWith(ConversionKernel::portable, pattern, PixelOrder::bgra, kWidth, kHeight);
  // Formats 87 and 91 are fed the pattern unchanged, while 28 and 29 get the swapped copy. All
  // four must match the BGRA planes, so the first two are read in BGRA order and the other two in
  // RGBA order. 70×33 is the same size in and out, so no scaling runs.
  for (std::uint32_t format : {87u, 91u, 28u, 29u}) {
    YuvFrame out = makeYuvFrame(kWidth, kHeight);
    const auto& source = format == 87 || format == 91 ? pattern : swapped;
    ASSERT_TRUE(converter->convert(source.data(), format, kWidth, kHeight, out));
    EXPECT_EQ(out.pixels, expected.pixels) << "format " << format;
  }
}

TEST_P(Converter, ScalesEveryRowOfTheDestination) {
  // A flat colour survives any filter, so every destination sample carries it.
  std::vector<std::uint8_t> source(300 * 170 * 4);
  // Every pixel has bytes 10, 20 and 30 and alpha 255. Format 87 reads these as B, G, R, which is
  // why its reference is bt709(30, 20, 10).
  for (std::size_t i = 0; i < source.size(); i += 4) {
    source[i] = 10, source[i + 1] = 20, source[i + 2] = 30, source[i + 3] = 255;
  }
  for (std::uint32_t format : {87u, 28u}) {
    YuvFrame out = makeYuvFrame(128, 98);
    // Zeroing first means any destination row the scaler skips keeps 0 and fails the comparison.
    std::fill(out.pixels.begin(), out.pixels.end(), 0);
    ASSERT_TRUE(converter->convert(source.data(), format, 300, 170, out));
    const Bt709 want = format == 87 ? bt709(30, 20, 10) : bt709(10, 20, 30);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        ASSERT_NEAR(out.y()[y * out.lumaStride + x], want.y, 1) << x << "," << y;
      }
    }
    for (int y = 0; y < out.chromaHeight(); ++y) {
      for (int x = 0; x < out.chromaWidth(); ++x) {
        ASSERT_NEAR(out.u()[y * out.chromaStride + x], want.cb, 1) << x << "," << y;
        ASSERT_NEAR(out.v()[y * out.chromaStride + x], want.cr, 1) << x << "," << y;
      }
    }
  }
}

TEST_P(Converter, BandsGiveTheSameBytesAsOnePass) {
  auto single = makeCpuFrameConverter(1);
  // One case at the same size and one scaled down, each with odd dimensions, so band edges fall
  // between rows that are hard to split evenly.
  for (auto [w, h, outW, outH] : {std::tuple{97, 51, 97, 51}, {300, 170, 130, 74}}) {
    const auto source = noise(static_cast<std::size_t>(w) * h * 4, static_cast<std::uint32_t>(w));
    YuvFrame banded = makeYuvFrame(outW, outH), whole = makeYuvFrame(outW, outH);
    ASSERT_TRUE(converter->convert(source.data(), 87, w, h, banded));
    ASSERT_TRUE(single->convert(source.data(), 87, w, h, whole));
    EXPECT_EQ(banded.pixels, whole.pixels) << w << "x" << h << " -> " << outW << "x" << outH;
  }
}

TEST_P(Converter, RefusesOtherFormatsAndSizes) {
  std::vector<std::uint8_t> source(16 * 16 * 4, 1);
  YuvFrame out = makeYuvFrame(16, 16);
  // Formats 10 and 0 are refused, as are a zero width, 8193 columns and 4097 rows, all returning
  // false.
  EXPECT_FALSE(converter->convert(source.data(), 10, 16, 16, out));
  EXPECT_FALSE(converter->convert(source.data(), 0, 16, 16, out));
  EXPECT_FALSE(converter->convert(source.data(), 87, 0, 16, out));
  EXPECT_FALSE(converter->convert(source.data(), 87, 8193, 16, out));
  EXPECT_FALSE(converter->convert(source.data(), 87, 16, 4097, out));
}

// Runs every Converter test with one thread and with four.
INSTANTIATE_TEST_SUITE_P(Threads, Converter, ::testing::Values(1, 4));

TEST(PixelBufferPool, BuffersComeBackAndOutliveThePool) {
  // An 8×4 buffer has luma stride 8 and chroma stride 4. It holds 32 luma bytes plus two 4×2
  // chroma planes of 8 bytes each.
  auto pool = std::make_unique<PixelBufferPool>(8, 4);
  YuvFrame* first = nullptr;
  {
    auto buffer = pool->acquire();
    first = buffer.get();
    EXPECT_EQ(buffer->lumaStride, 8);
    EXPECT_EQ(buffer->chromaStride, 4);
    EXPECT_EQ(buffer->pixels.size(), 32u + 2 * 8);
  }
  std::vector<std::shared_ptr<YuvFrame>> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool->acquire());
  // The buffer released when the inner scope ended is handed out again first.
  EXPECT_EQ(held[0].get(), first);  // recycled before anything new is made
  // The pool is destroyed while five buffers are still held. Releasing them afterwards must still
  // work.
  pool.reset();
  held.clear();  // returning to a dropped pool frees the buffers
}

}  // namespace
}  // namespace kestrova::encoder
