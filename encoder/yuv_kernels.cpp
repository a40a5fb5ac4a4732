// The conversion from 4-byte pixels to BT.709 limited-range 4:2:0 planes. Debian's libyuv
// converts to planes only with the BT.601 matrix, so the inner loops are our own: a portable one,
// an AVX2 one and an AVX-512 one, chosen at run time, all computing the very same integers.
//
// Fixed point, coefficients x 256 (luma scaled by 219/255, chroma by 224/255):
//   Y  = (47 R + 157 G + 16 B + 16 x 256 + 128) >> 8
//   Cb = (-26 R - 86 G + 112 B + 128 x 256 + 128) >> 8
//   Cr = (112 R - 102 G - 10 B + 128 x 256 + 128) >> 8
// The luma weights sum to 220 so that white lands on 235, and each chroma row sums to 0 so that
// every grey lands on 128 exactly. Chroma takes the 2 x 2 block averaged as (rows, then columns)
// with rounding up at each step, the way the processors' byte average works.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/frame_converter.h"

namespace kestrova::encoder {
namespace {

constexpr int kLumaBias = 16 * 256 + 128;
constexpr int kChromaBias = 128 * 256 + 128;

// Weights in the source's byte order: B, G, R, A for bgra.
struct Weights {
  std::int8_t y[4];  // read as unsigned by the vector kernels (157 does not fit a signed byte)
  std::int8_t u[4];
  std::int8_t v[4];
};

constexpr Weights kBgraWeights = {
    {16, static_cast<std::int8_t>(157), 47, 0}, {112, -86, -26, 0}, {-10, -102, 112, 0}};
constexpr Weights kRgbaWeights = {
    {47, static_cast<std::int8_t>(157), 16, 0}, {-26, -86, 112, 0}, {112, -102, -10, 0}};

const Weights& weightsFor(PixelOrder order) {
  return order == PixelOrder::bgra ? kBgraWeights : kRgbaWeights;
}

inline int unsignedWeight(std::int8_t w) {
  return static_cast<std::uint8_t>(w);
}

inline std::uint8_t lumaOf(const std::uint8_t* p, const Weights& w) {
  return static_cast<std::uint8_t>((unsignedWeight(w.y[0]) * p[0] + unsignedWeight(w.y[1]) * p[1] +
                                    unsignedWeight(w.y[2]) * p[2] + kLumaBias) >>
                                   8);
}

// Converts pixel columns [first, last) of a pair of rows; `last` may be odd only at the
// picture's right edge, where the lone column pairs with itself.
void rowPairPortable(const std::uint8_t* row0, const std::uint8_t* row1, int first, int last,
                     int width, const Weights& w, std::uint8_t* y0, std::uint8_t* y1,
                     std::uint8_t* u, std::uint8_t* v) {
  for (int x = first; x < last; ++x) {
    y0[x] = lumaOf(row0 + x * 4, w);
    y1[x] = lumaOf(row1 + x * 4, w);
  }
  for (int x = first; x < last; x += 2) {
    const int right = std::min(x + 1, width - 1);
    int m[3];
    for (int c = 0; c < 3; ++c) {
      const int a = (row0[x * 4 + c] + row1[x * 4 + c] + 1) >> 1;
      const int b = (row0[right * 4 + c] + row1[right * 4 + c] + 1) >> 1;
      m[c] = (a + b + 1) >> 1;
    }
    u[x / 2] = static_cast<std::uint8_t>(
        (w.u[0] * m[0] + w.u[1] * m[1] + w.u[2] * m[2] + kChromaBias) >> 8);
    v[x / 2] = static_cast<std::uint8_t>(
        (w.v[0] * m[0] + w.v[1] * m[1] + w.v[2] * m[2] + kChromaBias) >> 8);
  }
}

std::int32_t packed(const std::int8_t (&bytes)[4]) {
  std::int32_t word;
  std::memcpy(&word, bytes, 4);
  return word;
}

// 32 pixels (four loads of eight) to 32 luma bytes. The weights are the unsigned operand of
// the multiply-add and the pixels, shifted by -128, the signed one; the bias puts the 128s back.
__attribute__((target("avx2"))) inline __m256i luma32(__m256i p0, __m256i p1, __m256i p2,
                                                      __m256i p3, __m256i weights) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(kLumaBias + 128 * 220));
  const __m256i m0 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p0, flip));
  const __m256i m1 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p1, flip));
  const __m256i m2 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p2, flip));
  const __m256i m3 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p3, flip));
  // Sums wrap through 16 bits on purpose: the true value is within 0..65535 and the logical
  // shift reads it back unsigned.
  const __m256i s01 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m0, m1), bias), 8);
  const __m256i s23 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m2, m3), bias), 8);
  // hadd and pack work within 128-bit lanes: groups of four pixels come out as 0 2 4 6 1 3 5 7.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(s01, s23),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Averages horizontally adjacent pixels of eight-pixel vectors a and b: the eight results in
// the lane order 0 1 4 5 | 2 3 6 7 (pixel pairs counted across a then b).
__attribute__((target("avx2"))) inline __m256i pairAverage(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0x88));
  const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0xDD));
  return _mm256_avg_epu8(even, odd);
}

// 32 pixels of each of two rows from column x on: 2 x 32 luma and 16 + 16 chroma samples.
__attribute__((target("avx2"))) inline void blockAvx2(const std::uint8_t* row0,
                                                      const std::uint8_t* row1, int x,
                                                      const Weights& w, std::uint8_t* y0,
                                                      std::uint8_t* y1, std::uint8_t* u,
                                                      std::uint8_t* v) {
  const __m256i wy = _mm256_set1_epi32(packed(w.y));
  const __m256i wu = _mm256_set1_epi32(packed(w.u));
  const __m256i wv = _mm256_set1_epi32(packed(w.v));
  const __m256i chromaBias = _mm256_set1_epi16(static_cast<short>(kChromaBias));
  const auto* s0 = reinterpret_cast<const __m256i*>(row0 + x * 4);
  const auto* s1 = reinterpret_cast<const __m256i*>(row1 + x * 4);
  const __m256i a0 = _mm256_loadu_si256(s0), a1 = _mm256_loadu_si256(s0 + 1),
                a2 = _mm256_loadu_si256(s0 + 2), a3 = _mm256_loadu_si256(s0 + 3);
  const __m256i b0 = _mm256_loadu_si256(s1), b1 = _mm256_loadu_si256(s1 + 1),
                b2 = _mm256_loadu_si256(s1 + 2), b3 = _mm256_loadu_si256(s1 + 3);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(a0, a1, a2, a3, wy));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(b0, b1, b2, b3, wy));

  const __m256i h01 = pairAverage(_mm256_avg_epu8(a0, b0), _mm256_avg_epu8(a1, b1));
  const __m256i h23 = pairAverage(_mm256_avg_epu8(a2, b2), _mm256_avg_epu8(a3, b3));
  // Per lane: chroma samples 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15.
  const __m256i cb = _mm256_srli_epi16(
      _mm256_add_epi16(
          _mm256_hadd_epi16(_mm256_maddubs_epi16(h01, wu), _mm256_maddubs_epi16(h23, wu)),
          chromaBias),
      8);
  const __m256i cr = _mm256_srli_epi16(
      _mm256_add_epi16(
          _mm256_hadd_epi16(_mm256_maddubs_epi16(h01, wv), _mm256_maddubs_epi16(h23, wv)),
          chromaBias),
      8);
  const __m256i both = _mm256_packus_epi16(cb, cr);
  // Interleaving the lanes' sample pairs puts 0..15 in order.
  const __m128i low = _mm256_castsi256_si128(both), high = _mm256_extracti128_si256(both, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm_unpacklo_epi16(low, high));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi16(low, high));
}

// Columns [from, width) of a pair of rows; `from` is even.
__attribute__((target("avx2"))) void rowPairAvx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                 int from, int width, const Weights& w,
                                                 std::uint8_t* y0, std::uint8_t* y1,
                                                 std::uint8_t* u, std::uint8_t* v) {
  constexpr int kBlock = 32;
  int x = from;
  for (; x + kBlock <= width; x += kBlock) blockAvx2(row0, row1, x, w, y0, y1, u, v);
  if (x == width) return;
  if (width >= kBlock && width % 2 == 0) {
    // One more block ending at the right edge; the columns it repeats get the same bytes.
    blockAvx2(row0, row1, width - kBlock, w, y0, y1, u, v);
  } else {
    rowPairPortable(row0, row1, x, width, width, w, y0, y1, u, v);
  }
}

// The same with 512-bit vectors, 64 pixels of each row at a time. AVX-512 has no horizontal
// add, so each pixel's two pair sums are added by a multiply-add with ones, into 32 bits.
#define KESTROVA_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))
// GCC 12's own AVX-512 headers start some results from a deliberately undefined vector, which
// its uninitialized-use warning reports at every caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// Each pixel's weighted sum plus `bias`, in 32 bits.
KESTROVA_AVX512 inline __m512i weightedSums(__m512i unsignedBytes, __m512i signedBytes,
                                            __m512i bias) {
  return _mm512_add_epi32(
      _mm512_madd_epi16(_mm512_maddubs_epi16(unsignedBytes, signedBytes), _mm512_set1_epi16(1)),
      bias);
}

KESTROVA_AVX512 inline __m512i luma64(__m512i p0, __m512i p1, __m512i p2, __m512i p3,
                                      __m512i weights) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i bias = _mm512_set1_epi32(kLumaBias + 128 * 220);
  const __m512i d0 = weightedSums(weights, _mm512_xor_si512(p0, flip), bias);
  const __m512i d1 = weightedSums(weights, _mm512_xor_si512(p1, flip), bias);
  const __m512i d2 = weightedSums(weights, _mm512_xor_si512(p2, flip), bias);
  const __m512i d3 = weightedSums(weights, _mm512_xor_si512(p3, flip), bias);
  // Each 32-bit sum is below 65536: the unsigned pack keeps it, and the shift takes its byte.
  const __m512i s01 = _mm512_srli_epi16(_mm512_packus_epi32(d0, d1), 8);
  const __m512i s23 = _mm512_srli_epi16(_mm512_packus_epi32(d2, d3), 8);
  // Per 128-bit lane k the packs leave pixels 4k..4k+3 of p0, p1, p2, p3 in turn.
  return _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
      _mm512_packus_epi16(s01, s23));
}

KESTROVA_AVX512 inline __m512i pairAverage512(__m512i a, __m512i b) {
  const __m512 fa = _mm512_castsi512_ps(a), fb = _mm512_castsi512_ps(b);
  const __m512i even = _mm512_castps_si512(_mm512_shuffle_ps(fa, fb, 0x88));
  const __m512i odd = _mm512_castps_si512(_mm512_shuffle_ps(fa, fb, 0xDD));
  return _mm512_avg_epu8(even, odd);
}

KESTROVA_AVX512 inline __m512i chroma32(__m512i h01, __m512i h23, __m512i weights) {
  const __m512i bias = _mm512_set1_epi32(kChromaBias);
  return _mm512_srli_epi16(
      _mm512_packus_epi32(weightedSums(h01, weights, bias), weightedSums(h23, weights, bias)), 8);
}

KESTROVA_AVX512 inline void blockAvx512(const std::uint8_t* row0, const std::uint8_t* row1, int x,
                                        const Weights& w, std::uint8_t* y0, std::uint8_t* y1,
                                        std::uint8_t* u, std::uint8_t* v) {
  const __m512i wy = _mm512_set1_epi32(packed(w.y));
  const __m512i wu = _mm512_set1_epi32(packed(w.u));
  const __m512i wv = _mm512_set1_epi32(packed(w.v));
  const std::uint8_t* s0 = row0 + x * 4;
  const std::uint8_t* s1 = row1 + x * 4;
  const __m512i a0 = _mm512_loadu_si512(s0), a1 = _mm512_loadu_si512(s0 + 64),
                a2 = _mm512_loadu_si512(s0 + 128), a3 = _mm512_loadu_si512(s0 + 192);
  const __m512i b0 = _mm512_loadu_si512(s1), b1 = _mm512_loadu_si512(s1 + 64),
                b2 = _mm512_loadu_si512(s1 + 128), b3 = _mm512_loadu_si512(s1 + 192);
  _mm512_storeu_si512(y0 + x, luma64(a0, a1, a2, a3, wy));
  _mm512_storeu_si512(y1 + x, luma64(b0, b1, b2, b3, wy));

  // Per lane k: chroma samples 2k, 2k+1, 8+2k, 9+2k of the first half, then of the second.
  const __m512i h01 = pairAverage512(_mm512_avg_epu8(a0, b0), _mm512_avg_epu8(a1, b1));
  const __m512i h23 = pairAverage512(_mm512_avg_epu8(a2, b2), _mm512_avg_epu8(a3, b3));
  const __m512i both = _mm512_packus_epi16(chroma32(h01, h23, wu), chroma32(h01, h23, wv));
  // Per lane k, sample pairs k, 4+k, 8+k, 12+k of Cb, then of Cr: gather the pairs in order.
  const __m512i order = _mm512_set_epi16(31, 23, 15, 7, 30, 22, 14, 6, 29, 21, 13, 5, 28, 20, 12, 4,
                                         27, 19, 11, 3, 26, 18, 10, 2, 25, 17, 9, 1, 24, 16, 8, 0);
  const __m512i ordered = _mm512_permutexvar_epi16(order, both);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(ordered));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_extracti64x4_epi64(ordered, 1));
}

KESTROVA_AVX512 void rowPairAvx512(const std::uint8_t* row0, const std::uint8_t* row1, int width,
                                   const Weights& w, std::uint8_t* y0, std::uint8_t* y1,
                                   std::uint8_t* u, std::uint8_t* v) {
  constexpr int kBlock = 64;
  int x = 0;
  for (; x + kBlock <= width; x += kBlock) blockAvx512(row0, row1, x, w, y0, y1, u, v);
  if (x == width) return;
  if (width >= kBlock && width % 2 == 0) {
    blockAvx512(row0, row1, width - kBlock, w, y0, y1, u, v);
  } else {
    rowPairAvx2(row0, row1, x, width, w, y0, y1, u, v);
  }
}

#pragma GCC diagnostic pop
#undef KESTROVA_AVX512

}  // namespace

bool kernelAvailable(ConversionKernel kernel) {
  switch (kernel) {
    case ConversionKernel::portable:
      return true;
    case ConversionKernel::avx2:
      return __builtin_cpu_supports("avx2");
    case ConversionKernel::avx512:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
  }
  return false;
}

ConversionKernel bestKernel() {
  static const ConversionKernel best = [] {
    for (ConversionKernel k : {ConversionKernel::avx512, ConversionKernel::avx2}) {
      if (kernelAvailable(k)) return k;
    }
    return ConversionKernel::portable;
  }();
  return best;
}

void convertRowsToYuv(const std::uint8_t* source, int sourceStride, PixelOrder order, int firstRow,
                      int lastRow, YuvFrame& out, ConversionKernel kernel) {
  const Weights& w = weightsFor(order);
  if (!kernelAvailable(kernel)) kernel = ConversionKernel::portable;
  for (int row = firstRow; row < lastRow; row += 2) {
    // An odd last row pairs with itself: its luma is written twice, its chroma is its own.
    const int next = row + 1 < out.height ? row + 1 : row;
    const std::uint8_t* row0 = source + static_cast<std::ptrdiff_t>(row) * sourceStride;
    const std::uint8_t* row1 = source + static_cast<std::ptrdiff_t>(next) * sourceStride;
    std::uint8_t* y0 = out.y() + static_cast<std::ptrdiff_t>(row) * out.lumaStride;
    std::uint8_t* y1 = out.y() + static_cast<std::ptrdiff_t>(next) * out.lumaStride;
    std::uint8_t* u = out.u() + static_cast<std::ptrdiff_t>(row / 2) * out.chromaStride;
    std::uint8_t* v = out.v() + static_cast<std::ptrdiff_t>(row / 2) * out.chromaStride;
    switch (kernel) {
      case ConversionKernel::avx512:
        rowPairAvx512(row0, row1, out.width, w, y0, y1, u, v);
        break;
      case ConversionKernel::avx2:
        rowPairAvx2(row0, row1, 0, out.width, w, y0, y1, u, v);
        break;
      case ConversionKernel::portable:
        rowPairPortable(row0, row1, 0, out.width, out.width, w, y0, y1, u, v);
        break;
    }
  }
}

void yuvToBgra(const YuvFrame& picture, BgraFrame& out) {
  // The exact inverse in 16-bit fixed point (libyuv's BT.709 decoding works in coarser steps and
  // misses flat colours by up to five levels). Only snapshots use it, every few seconds.
  constexpr int kShift = 16;
  auto fixed = [](double v) { return static_cast<int>(std::lround(v * (1 << kShift))); };
  const int luma = fixed(255.0 / 219), crToR = fixed(1.5748 * 255 / 224);
  const int cbToG = fixed(0.0722 * 1.8556 / 0.7152 * 255 / 224);
  const int crToG = fixed(0.2126 * 1.5748 / 0.7152 * 255 / 224);
  const int cbToB = fixed(1.8556 * 255 / 224);
  auto byte = [](int v) {
    return static_cast<std::uint8_t>(std::clamp((v + (1 << (kShift - 1))) >> kShift, 0, 255));
  };
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* ys = picture.y() + static_cast<std::ptrdiff_t>(y) * picture.lumaStride;
    const std::uint8_t* us =
        picture.u() + static_cast<std::ptrdiff_t>(y / 2) * picture.chromaStride;
    const std::uint8_t* vs =
        picture.v() + static_cast<std::ptrdiff_t>(y / 2) * picture.chromaStride;
    std::uint8_t* row = out.pixels.data() + static_cast<std::ptrdiff_t>(y) * out.stride;
    for (int x = 0; x < picture.width; ++x) {
      const int l = (ys[x] - 16) * luma, cb = us[x / 2] - 128, cr = vs[x / 2] - 128;
      row[x * 4] = byte(l + cbToB * cb);
      row[x * 4 + 1] = byte(l - cbToG * cb - crToG * cr);
      row[x * 4 + 2] = byte(l + crToR * cr);
      row[x * 4 + 3] = 255;
    }
  }
}

}  // namespace kestrova::encoder
