// From a frame slot to the encoder's BGRA input: the output size rule, the pool of input
// buffers and the converter that scales and reorders channels.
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

// One encoder input picture: BGRA, `stride` bytes per row.
struct BgraFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;
};

// A zeroed frame with tightly packed rows.
BgraFrame makeBgraFrame(int width, int height);

// Input buffers of one size, handed out as shared pointers that come back to the pool when the
// last holder lets go (the encoder may still hold one after the pool is dropped).
class PixelBufferPool {
 public:
  PixelBufferPool(int width, int height, int minimumBuffers = 3);
  std::shared_ptr<BgraFrame> acquire();
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Shelf {
    std::mutex mutex;
    std::vector<std::unique_ptr<BgraFrame>> free;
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
                       BgraFrame& destination) = 0;
};

// libyuv on the CPU, the rows of each frame split over `threads` workers (1: on the caller).
std::unique_ptr<FrameConverter> makeCpuFrameConverter(int threads);

}  // namespace kestrova::encoder
