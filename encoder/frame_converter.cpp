#include "encoder/frame_converter.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "libyuv/scale_argb.h"
#include "shared/shared_frame_memory.h"

namespace kestrova::encoder {
namespace {

constexpr std::int64_t kMinSide = 2;
constexpr std::int64_t kMaxSide = 4096;

std::int64_t evenDownWithin(std::int64_t value) {
  return std::clamp<std::int64_t>(value & ~std::int64_t{1}, kMinSide, kMaxSide);
}

std::int64_t fit(double value) {
  double rounded = std::round(value);
  if (!(rounded < 1e15)) rounded = 1e15;  // past the limit anyway; keeps the cast defined
  std::int64_t n = static_cast<std::int64_t>(rounded);
  if (n % 2 != 0) ++n;
  return std::clamp<std::int64_t>(n, kMinSide, kMaxSide);
}

bool isRgbaOrder(std::uint32_t format) {
  return format == kFormatR8G8B8A8Unorm || format == kFormatR8G8B8A8UnormSrgb;
}

// Runs one job over a number of row bands with `threads` threads, the caller among them. Bands
// are claimed one at a time by whoever is free, so a worker the scheduler keeps waiting costs
// at most the band it holds: on a busy machine the caller may end up doing all of them. Used by
// one caller at a time (the read loop).
class RowBands {
 public:
  explicit RowBands(int threads) : threads_(std::max(1, threads)) {
    for (int i = 1; i < threads_; ++i) {
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  ~RowBands() {
    for (auto& worker : workers_) worker.request_stop();
    wake_.notify_all();
    workers_.clear();  // joins
  }

  int threads() const { return threads_; }

  void run(const std::function<void(int band)>& job, int bands) {
    if (workers_.empty() || bands <= 1) {
      for (int band = 0; band < bands; ++band) job(band);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      bands_ = bands;
      next_ = 0;
      finished_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    const int mine = claimAll(job, bands);
    std::unique_lock lock(mutex_);
    finished_ += mine;
    // Done when every band is and no worker still holds the job.
    done_.wait(lock, [&] { return finished_ == bands_ && active_ == 0; });
    job_ = nullptr;
  }

 private:
  int claimAll(const std::function<void(int)>& job, int bands) {
    int count = 0;
    for (int band = next_.fetch_add(1); band < bands; band = next_.fetch_add(1)) {
      job(band);
      ++count;
    }
    return count;
  }

  void work(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "torvenc-convert");
    std::uint64_t seen = 0;
    while (true) {
      const std::function<void(int)>* job = nullptr;
      int bands = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, stop, [&] { return generation_ != seen; });
        if (stop.stop_requested()) return;
        seen = generation_;
        // A run that ended before this worker woke has nothing left for it.
        if (job_ == nullptr) continue;
        job = job_;
        bands = bands_;
        ++active_;
      }
      const int mine = claimAll(*job, bands);
      std::lock_guard lock(mutex_);
      finished_ += mine;
      --active_;
      done_.notify_one();
    }
  }

  int threads_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;                   // guarded by mutex_
  const std::function<void(int)>* job_ = nullptr;  // guarded by mutex_
  int bands_ = 0;                                  // guarded by mutex_
  int finished_ = 0;                               // guarded by mutex_
  int active_ = 0;                                 // workers inside the job; guarded by mutex_
  std::atomic<int> next_{0};                       // the next band to claim
  std::vector<std::jthread> workers_;
};

class CpuFrameConverter final : public FrameConverter {
 public:
  CpuFrameConverter(int threads, std::int64_t bandPixels)
      : bands_(threads), bandPixels_(bandPixels) {}

  bool convert(const std::uint8_t* source, std::uint32_t format, int width, int height,
               YuvFrame& out) override {
    if (width < 1 || width > static_cast<int>(kMaxFrameWidth) || height < 1 ||
        height > static_cast<int>(kMaxFrameHeight) || !isSharedFrameFormat(format)) {
      return false;
    }
    const PixelOrder order = isRgbaOrder(format) ? PixelOrder::rgba : PixelOrder::bgra;
    const bool sameSize = width == out.width && height == out.height;
    const int sourceStride = width * 4;
    if (!sameSize && (scratch_.width != out.width || scratch_.height != out.height)) {
      scratch_ = makeBgraFrame(out.width, out.height);
    }
    // The work follows the larger of the pictures read and written.
    const std::int64_t pixels = std::max(static_cast<std::int64_t>(width) * height,
                                         static_cast<std::int64_t>(out.width) * out.height);
    // Several bands a thread, so that a late thread leaves little for the others to wait on.
    const int bandCount = pixels >= bandPixels_ ? bands_.threads() * kBandsPerThread : 1;
    std::atomic<bool> ok{true};
    auto band = [&](int index) {
      // Bands start on even rows: a chroma row needs both of its luma rows.
      const int pairs = (out.height + 1) / 2;
      const int first = 2 * static_cast<int>(static_cast<std::int64_t>(pairs) * index / bandCount);
      const int last = std::min(out.height, 2 * static_cast<int>(static_cast<std::int64_t>(pairs) *
                                                                 (index + 1) / bandCount));
      if (first >= last) return;
      if (sameSize) {
        convertRowsToYuv(source, sourceStride, order, first, last, out);
        return;
      }
      // Scaled a few rows at a time into the scratch picture and converted while those rows are
      // still in cache. The filter works on the stored 8-bit values and does not care about the
      // channel order, so RGBA rows scale unchanged.
      for (int chunk = first; chunk < last; chunk += kScaleChunkRows) {
        const int end = std::min(last, chunk + kScaleChunkRows);
        if (libyuv::ARGBScaleClip(source, sourceStride, width, height, scratch_.pixels.data(),
                                  scratch_.stride, out.width, out.height, 0, chunk, out.width,
                                  end - chunk, libyuv::kFilterBilinear) != 0) {
          ok = false;
          return;
        }
        convertRowsToYuv(scratch_.pixels.data(), scratch_.stride, order, chunk, end, out);
      }
    };
    bands_.run(band, bandCount);
    return ok;
  }

 private:
  // Even, so that chunks keep chroma row pairs together; small enough to stay in cache.
  static constexpr int kScaleChunkRows = 32;
  static constexpr int kBandsPerThread = 4;
  RowBands bands_;
  std::int64_t bandPixels_;
  BgraFrame scratch_;  // the scaled picture, used chunk by chunk
};

}  // namespace

OutputSize::OutputSize(std::int64_t configuredWidth, std::int64_t configuredHeight,
                       bool explicitSize)
    : configuredWidth_(configuredWidth),
      configuredHeight_(configuredHeight),
      explicitSize_(explicitSize),
      width_(evenDownWithin(configuredWidth)),
      height_(evenDownWithin(configuredHeight)) {}

bool OutputSize::resolve(std::int64_t sourceWidth, std::int64_t sourceHeight) {
  if (explicitSize_ || sourceWidth <= 0 || sourceHeight <= 0) return false;
  const double aspect =
      std::clamp(static_cast<double>(sourceWidth) / static_cast<double>(sourceHeight), 0.5, 2.5);
  if (sourceAspect_ && std::abs(aspect - *sourceAspect_) / *sourceAspect_ < 0.01) return false;
  sourceAspect_ = aspect;
  std::int64_t budget = 0;
  // A negative or overflowing budget has no square root; it falls back to the default size's.
  if (__builtin_mul_overflow(configuredWidth_, configuredHeight_, &budget) || budget < 0) {
    budget = 1920 * 1080;
  }
  const double pixels = static_cast<double>(budget);
  const std::int64_t width = fit(std::sqrt(aspect * pixels));
  const std::int64_t height = fit(std::sqrt(pixels / aspect));
  const bool changed = width != width_ || height != height_;
  width_ = width;
  height_ = height;
  return changed;
}

BgraFrame makeBgraFrame(int width, int height) {
  BgraFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels.assign(static_cast<std::size_t>(frame.stride) * height, 0);
  return frame;
}

YuvFrame makeYuvFrame(int width, int height) {
  YuvFrame frame;
  frame.width = width;
  frame.height = height;
  frame.lumaStride = width;
  frame.chromaStride = frame.chromaWidth();
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  const std::size_t chroma = static_cast<std::size_t>(frame.chromaStride) * frame.chromaHeight();
  frame.pixels.assign(luma + 2 * chroma, 128);
  std::fill_n(frame.pixels.begin(), luma, std::uint8_t{16});
  return frame;
}

PixelBufferPool::PixelBufferPool(int width, int height, int minimumBuffers)
    : width_(width), height_(height), shelf_(std::make_shared<Shelf>()) {
  for (int i = 0; i < minimumBuffers; ++i) {
    shelf_->free.push_back(std::make_unique<YuvFrame>(makeYuvFrame(width, height)));
  }
}

std::shared_ptr<YuvFrame> PixelBufferPool::acquire() {
  std::unique_ptr<YuvFrame> frame;
  {
    std::lock_guard lock(shelf_->mutex);
    if (!shelf_->free.empty()) {
      frame = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    }
  }
  if (!frame) frame = std::make_unique<YuvFrame>(makeYuvFrame(width_, height_));
  std::weak_ptr<Shelf> home = shelf_;
  return std::shared_ptr<YuvFrame>(frame.release(), [home](YuvFrame* returned) {
    std::unique_ptr<YuvFrame> owned(returned);
    if (auto shelf = home.lock()) {
      std::lock_guard lock(shelf->mutex);
      shelf->free.push_back(std::move(owned));
    }
  });
}

std::unique_ptr<FrameConverter> makeCpuFrameConverter(int threads, std::int64_t bandPixels) {
  return std::make_unique<CpuFrameConverter>(threads, bandPixels);
}

}  // namespace kestrova::encoder
