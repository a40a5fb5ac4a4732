// HEVC encoding at the sizes a headset asks for, as the encoder runs it (x265 threads sized to
// the picture, KESTROVA_HEVC_QUALITY at its default 0.9) against x265 on every core at its
// fastest preset, the way the encoder ran before, measured in the same run: latency of one frame
// from input picture to encoded output (p50/p99), CPU time per frame of the whole process
// (x265's workers included) and the bitrate reached against the 20 Mbps asked for.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoder/hevc_session.h"
#include "tools/shared_frame/test_pattern.h"

using namespace kestrova::encoder;

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Result {
  double p50 = 0, p99 = 0, cpuMs = 0, mbps = 0;
};

constexpr int kFrames = 90;
constexpr double kRate = 72;  // frames a second the frames' times step by
constexpr std::int32_t kBitrate = 20'000'000;

std::optional<Result> run(const std::vector<YuvFrame>& pictures, HevcSettings settings) {
  int status = 0;
  auto session = createX265Session(settings, status, [](const auto&, const auto&) {});
  if (!session) return std::nullopt;
  EncodedFrame out;
  std::vector<double> ms;
  double bytes = 0;
  const double cpuStart = cpuSeconds();
  for (int n = 0; n < kFrames; ++n) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto micros = static_cast<std::int64_t>(n * 1e6 / kRate);
    session->encode(pictures[n % pictures.size()], micros, n == 0, out);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bytes += static_cast<double>(out.data.size());
  }
  Result r;
  r.cpuMs = (cpuSeconds() - cpuStart) * 1000 / kFrames;
  std::sort(ms.begin(), ms.end());
  r.p50 = ms[ms.size() / 2];
  r.p99 = ms[ms.size() * 99 / 100];
  r.mbps = bytes * 8 / (kFrames / kRate) / 1e6;
  return r;
}

}  // namespace

int main() {
  const unsigned cores = std::thread::hardware_concurrency();
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) std::printf("load average %.1f on %u cores\n", load[0], cores);
  std::printf(
      "%d frames per row at %.0f frames a second, %.0f Mbps asked; ratios against the "
      "baseline of the same size and depth\n",
      kFrames, kRate, kBitrate / 1e6);
  std::printf("%-10s %-7s %-30s %8s %8s %8s %9s %7s %7s\n", "size", "depth", "case", "p50 ms",
              "p99 ms", "CPU ms", "Mbps", "p50 x", "CPU x");
  struct Size {
    int width, height;
  };
  for (Size size : {Size{512, 256}, Size{1920, 1080}, Size{2880, 1584}, Size{3664, 1920}}) {
    // A picture that moves every frame, like a game view turning.
    std::vector<YuvFrame> pictures;
    for (int i = 0; i < 8; ++i) {
      const auto bgra = kestrova::testing::testPattern(static_cast<std::uint32_t>(i * 3),
                                                       static_cast<std::uint32_t>(size.width),
                                                       static_cast<std::uint32_t>(size.height));
      YuvFrame frame = makeYuvFrame(size.width, size.height);
      convertRowsToYuv(bgra.data(), size.width * 4, PixelOrder::bgra, 0, size.height, frame);
      pictures.push_back(std::move(frame));
    }
    const X265Threads sized = x265ThreadsFor(size.height, cores);
    for (bool tenBit : {false, true}) {
      HevcSettings base{.width = size.width, .height = size.height, .bitrate = kBitrate};
      base.tenBit = tenBit;
      base.expectedFrameRate = kRate;
      struct Case {
        std::string name;
        std::optional<double> quality;
        std::optional<X265Threads> threads;
      };
      const std::vector<Case> cases = {
          {"baseline: ultrafast, all cores", std::nullopt, X265Threads{int(cores), true}},
          {"quality 0.9, " + std::to_string(sized.poolThreads) + " thread(s)", 0.9, std::nullopt},
          {"quality 1.0, " + std::to_string(sized.poolThreads) + " thread(s)", 1.0, std::nullopt},
      };
      std::optional<Result> baseline;
      for (const Case& c : cases) {
        if (tenBit && c.quality == 1.0) continue;
        HevcSettings settings = base;
        settings.quality = c.quality;
        settings.threads = c.threads;
        const std::optional<Result> r = run(pictures, settings);
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", size.width, size.height);
        if (!r) {
          std::printf("%-10s %-7s %-30s no session\n", label, tenBit ? "Main10" : "Main",
                      c.name.c_str());
          continue;
        }
        if (!baseline) baseline = r;
        std::printf("%-10s %-7s %-30s %8.2f %8.2f %8.2f %9.1f %6.2fx %6.2fx\n", label,
                    tenBit ? "Main10" : "Main", c.name.c_str(), r->p50, r->p99, r->cpuMs, r->mbps,
                    r->p50 / baseline->p50, r->cpuMs / baseline->cpuMs);
      }
    }
  }
  return 0;
}
