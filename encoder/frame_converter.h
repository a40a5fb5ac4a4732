// From a frame slot to the encoder's input: the output size rule, the pool of input pictures and
// the converter that scales a slot and turns it into the 4:2:0 planes x265 encodes, in one pass.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrova::encoder {

// The encoder's size, following the source's aspect within a fixed pixel budget.
class OutputSize {
 public:
  OutputSize(std::int64_t configuredWidth, std::int64_t configuredHeight, bool explicitSize);

  // Recomputes the size for a source; true when it changed. Aspect changes under 1 % are
  // ignored so that a jittering source does not rebuild the encoder.
  bool resolve(std::int64_t sourceWidth, std::int64_t sourceHeight);

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }

 private:
  std::int64_t configuredWidth_, configuredHeight_;
  bool explicitSize_;
  std::int64_t width_, height_;
  std::optional<double> sourceAspect_;
};

// A picture of 4-byte pixels in B, G, R, A memory order, `stride` bytes per row: what the
// prompt self-test draws into and what snapshots are written from.
struct BgraFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;
};

// A zeroed frame with tightly packed rows.
BgraFrame makeBgraFrame(int width, int height);

// One encoder input picture: 8-bit Y, Cb and Cr planes, the chroma planes at half width and
// height (rounded up), BT.709 matrix, limited range (16..235 luma, 16..240 chroma).
struct YuvFrame {
  int width = 0;
  int height = 0;
  int lumaStride = 0;
  int chromaStride = 0;
  std::vector<std::uint8_t> pixels;  // the Y plane, then Cb, then Cr

  int chromaWidth() const { return (width + 1) / 2; }
  int chromaHeight() const { return (height + 1) / 2; }
  std::uint8_t* y() { return pixels.data(); }
  std::uint8_t* u() { return y() + static_cast<std::size_t>(lumaStride) * height; }
  std::uint8_t* v() { return u() + static_cast<std::size_t>(chromaStride) * chromaHeight(); }
  const std::uint8_t* y() const { return pixels.data(); }
  const std::uint8_t* u() const { return y() + static_cast<std::size_t>(lumaStride) * height; }
  const std::uint8_t* v() const {
    return u() + static_cast<std::size_t>(chromaStride) * chromaHeight();
  }
};

// Planes of black (16, 128, 128) with tightly packed rows.
YuvFrame makeYuvFrame(int width, int height);

// The memory order of a source's four bytes per pixel.
enum class PixelOrder { bgra, rgba };

// The conversion's inner loops. Every kernel gives the same bytes; `portable` runs anywhere,
// the others only where the processor has them (AVX-512 meaning its F and BW parts).
enum class ConversionKernel { portable, avx2, avx512 };
bool kernelAvailable(ConversionKernel kernel);
// The fastest kernel this processor runs.
ConversionKernel bestKernel();

// Converts rows [firstRow, lastRow) of a `width` x `height` picture of 4-byte pixels into the
// matching rows of `out` (same size). `firstRow` is even; each pair of rows gives one chroma
// row, and an odd last row pairs with itself. Chroma is the rounded average of each 2 x 2 block.
void convertRowsToYuv(const std::uint8_t* source, int sourceStride, PixelOrder order, int firstRow,
                      int lastRow, YuvFrame& out, ConversionKernel kernel = bestKernel());

// Back from the planes to B, G, R, A (alpha 255) with the same matrix, for snapshots of what
// the encoder receives. `out` must have the picture's size. Not fast.
void yuvToBgra(const YuvFrame& picture, BgraFrame& out);

// Encoder input pictures of one size, handed out as shared pointers that come back to the pool
// when the last holder lets go (the encoder may still hold one after the pool is dropped).
class PixelBufferPool {
 public:
  PixelBufferPool(int width, int height, int minimumBuffers = 3);
  std::shared_ptr<YuvFrame> acquire();
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Shelf {
    std::mutex mutex;
    std::vector<std::unique_ptr<YuvFrame>> free;
  };
  int width_, height_;
  std::shared_ptr<Shelf> shelf_;
};

class FrameConverter {
 public:
  virtual ~FrameConverter() = default;
  // Converts a slot of `width` x `height` tightly packed pixels of DXGI format `dxgiFormat`
  // into `destination`, scaling to the destination's size when it differs. False, with the
  // destination left undefined, for a source outside 1..8192 x 1..4096 or a format other than
  // R8G8B8A8 (28, 29) and B8G8R8A8 (87, 91).
  virtual bool convert(const std::uint8_t* source, std::uint32_t dxgiFormat, int width, int height,
                       YuvFrame& destination) = 0;
};

// On the CPU. A frame of at least `bandPixels` pixels (read or written, whichever is more) is
// split into row bands over `threads` workers (1: always on the caller). Smaller frames stay on
// the caller: up to about 1080p one core converts a frame in a fraction of a millisecond, less
// than waking workers on a busy machine costs (bench/encoder_convert_bench).
inline constexpr std::int64_t kDefaultBandPixels = 2'500'000;
std::unique_ptr<FrameConverter> makeCpuFrameConverter(int threads,
                                                      std::int64_t bandPixels = kDefaultBandPixels);

}  // namespace kestrova::encoder
