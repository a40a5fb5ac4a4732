// Which test pattern picture an eye half of a decoded picture holds. The test game draws
// picture 2k into the left eye and 2k+1 into the right, so the two halves of one picture say
// whether both eyes arrived side by side. Shared by the headset clients.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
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

}  // namespace kestrova::testing
