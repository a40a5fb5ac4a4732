// HEVC encoding speed at the sizes a headset asks for: frames a second and the latency of one
// frame from input picture to encoded output (p50/p99), next to the frame interval at 72 and
// 90 Hz. The session is the one the encoder runs (x265, ultrafast, zerolatency, one frame in
// and one out, all cores).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "encoder/hevc_session.h"
#include "tools/shared_frame/test_pattern.h"

using namespace kestrova::encoder;

int main() {
  struct Size {
    int width, height;
  };
  constexpr int kFrames = 90;
  std::printf("preset ultrafast, tune zerolatency, %d frames per row, 20 Mbps\n", kFrames);
  // Other work on the machine slows every row alike; the load says how much to trust them.
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) {
    std::printf("load average %.1f on %u cores\n", load[0], std::thread::hardware_concurrency());
  }
  std::printf("%-10s %-7s %8s %9s %9s %12s %12s\n", "size", "depth", "fps", "p50 ms", "p99 ms",
              "72Hz 13.9ms", "90Hz 11.1ms");
  for (Size size : {Size{1920, 1080}, Size{2880, 1584}, Size{3664, 1920}}) {
    // A picture that moves every frame, like a game view turning.
    std::vector<BgraFrame> pictures;
    for (int i = 0; i < 8; ++i) {
      BgraFrame frame = makeBgraFrame(size.width, size.height);
      frame.pixels = kestrova::testing::testPattern(static_cast<std::uint32_t>(i * 3),
                                                    static_cast<std::uint32_t>(size.width),
                                                    static_cast<std::uint32_t>(size.height));
      pictures.push_back(std::move(frame));
    }
    for (bool tenBit : {false, true}) {
      HevcSettings settings;
      settings.width = size.width;
      settings.height = size.height;
      settings.tenBit = tenBit;
      int status = 0;
      auto session = createX265Session(settings, status, [](const auto&, const auto&) {});
      if (!session) {
        std::printf("%dx%d: no session (%d)\n", size.width, size.height, status);
        continue;
      }
      EncodedFrame out;
      std::vector<double> ms;
      const auto start = std::chrono::steady_clock::now();
      for (int n = 0; n < kFrames; ++n) {
        const auto t0 = std::chrono::steady_clock::now();
        session->encode(pictures[n % pictures.size()], n * 11111, false, out);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::sort(ms.begin(), ms.end());
      const double p50 = ms[ms.size() / 2], p99 = ms[ms.size() * 99 / 100];
      const double fps = kFrames / seconds;
      char label[32];
      std::snprintf(label, sizeof label, "%dx%d", size.width, size.height);
      std::printf("%-10s %-7s %8.1f %9.2f %9.2f %12s %12s\n", label, tenBit ? "Main10" : "Main",
                  fps, p50, p99, fps >= 72 ? "real-time" : "too slow",
                  fps >= 90 ? "real-time" : "too slow");
    }
  }
  return 0;
}
