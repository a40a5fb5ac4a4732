// Which test pattern picture an eye half of a decoded picture holds. The test game draws
// picture 2k into the left eye and 2k+1 into the right, so the two halves of one picture say
// whether both eyes arrived side by side. Shared by the headset clients.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "tools/headset_app_client/hevc_decoder.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::testing {

// The best match over every picture number the pattern can show (it repeats after 256).
class EyeMatcher {
 public:
  struct Match {
    std::uint32_t picture = 0;
    double psnr = 0;
  };
  Match match(const std::vector<std::uint8_t>& luma, int width, int height, int x0, int eyeWidth,
              std::optional<std::uint32_t> expected) {
    if (eyeWidth != eyeWidth_ || height != height_) prepare(eyeWidth, height);
    std::vector<std::uint8_t> half(static_cast<std::size_t>(eyeWidth) * height);
    for (int y = 0; y < height; ++y) {
      std::memcpy(half.data() + static_cast<std::size_t>(y) * eyeWidth,
                  luma.data() + static_cast<std::size_t>(y) * width + x0, eyeWidth);
    }
    // Pictures come in order: look near the expected one first, everywhere only when that
    // finds no close match (a full search per picture would make the client the bottleneck).
    Match best;
    if (expected) {
      for (std::uint32_t d = 0; d < 16; ++d) {
        const std::uint32_t n = (*expected + 252 + d) % 256;
        const double p = psnr(half, candidates_[n]);
        if (p > best.psnr) best = {n, p};
      }
      if (best.psnr >= kCloseMatch) return best;
    }
    for (std::uint32_t n = 0; n < candidates_.size(); ++n) {
      const double p = psnr(half, candidates_[n]);
      if (p > best.psnr) best = {n, p};
    }
    return best;
  }
  static constexpr double kCloseMatch = 35;

 private:
  void prepare(int eyeWidth, int height) {
    eyeWidth_ = eyeWidth;
    height_ = height;
    candidates_.clear();
    for (std::uint32_t n = 0; n < 256; ++n) {
      candidates_.push_back(expectedLuma(
          testPattern(n, static_cast<std::uint32_t>(eyeWidth), static_cast<std::uint32_t>(height)),
          eyeWidth, height));
    }
  }
  int eyeWidth_ = 0, height_ = 0;
  std::vector<std::vector<std::uint8_t>> candidates_;
};

// Matches the eye halves of decoded pictures on its own thread, so the client keeps draining
// its socket: a slow match there would delay the next decodes or overflow the receive buffer
// and lose video. When matching falls behind, the oldest waiting pictures are skipped
// (counted), never the video. The decode time travels with each picture, taken before any
// matching.
class EyeChecker {
 public:
  // Called on the checker's thread for each picture matched, in order.
  using Report = std::function<void(std::uint64_t id, const EyeMatcher::Match& left,
                                    const EyeMatcher::Match& right, long long decodedUs)>;
  // Called once at the end with the number of pictures skipped, when there were any.
  using SkippedReport = std::function<void(std::uint64_t skipped)>;
  EyeChecker(Report report, SkippedReport skipped)
      : report_(std::move(report)),
        skippedReport_(std::move(skipped)),
        thread_([this](std::stop_token stop) { run(stop); }) {}
  // Pictures still waiting are matched before the thread ends.
  ~EyeChecker() { finish(); }

  void add(std::uint64_t id, const DecodedPicture& picture, long long decodedUs) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= kMaxWaiting) {
        waiting_.pop_front();
        ++skipped_;
      }
      waiting_.push_back({id, picture, decodedUs});
    }
    wake_.notify_one();
  }

  // Matches what is waiting, stops and reports the skipped count; later calls do nothing.
  void finish() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    if (skipped_ > 0 && skippedReport_) skippedReport_(skipped_);
  }

 private:
  struct Waiting {
    std::uint64_t id;
    DecodedPicture picture;
    long long decodedUs;
  };
  static constexpr std::size_t kMaxWaiting = 8;

  void run(std::stop_token stop) {
    EyeMatcher eyes;
    std::optional<std::uint32_t> lastLeft;
    while (true) {
      Waiting item;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, stop, [&] { return !waiting_.empty(); });
        if (waiting_.empty()) return;
        item = std::move(waiting_.front());
        waiting_.pop_front();
      }
      const DecodedPicture& p = item.picture;
      if (p.width < 2) continue;
      const int eyeWidth = p.width / 2;
      const auto left =
          eyes.match(p.luma, p.width, p.height, 0, eyeWidth,
                     lastLeft ? std::optional<std::uint32_t>(*lastLeft + 2) : std::nullopt);
      lastLeft = left.picture;
      const auto right =
          eyes.match(p.luma, p.width, p.height, eyeWidth, eyeWidth, left.picture + 1);
      report_(item.id, left, right, item.decodedUs);
    }
  }

  Report report_;
  SkippedReport skippedReport_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Waiting> waiting_;  // guarded by mutex_
  std::uint64_t skipped_ = 0;    // guarded by mutex_
  std::jthread thread_;          // last: starts after the rest exists
};

}  // namespace kestrova::testing
