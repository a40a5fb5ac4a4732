// Frame conversion into x265's planes against raw libyuv on the same frame, both measured in this
// run: libyuv's ARGBToI420 (BT.601, one thread) is the baseline for the same-size conversion, and
// libyuv's ARGBScale followed by ARGBToI420 for the scaled one.
// Target: every row within 1.2x of its baseline.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "encoder/frame_converter.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/scale_argb.h"

using namespace kestrova::encoder;

namespace {

// Median milliseconds of one call: ms for the converter under test, baselineMs for the libyuv path
// on the same frame; row divides the first by the second.
struct Pair {
  double ms, baselineMs;
};

// Medians of the two, run in turn so that both meet the same moments of the machine's load.
template <typename Work, typename Baseline>
Pair medians(Work&& work, Baseline&& baseline, int runs = 60) {
  // Each vector gets one sample per run, so after sorting both hold the same count and index the
  // same middle.
  std::vector<double> ours, theirs;
  auto time = [](auto& what) {
    const auto start = std::chrono::steady_clock::now();
    what();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  work();  // warm caches and page tables
  // The baseline is warmed as well, so neither side's first timed call pays the first-touch cost
  // alone.
  baseline();
  for (int i = 0; i < runs; ++i) {
    // Interleaved with the baseline, never a block of one then the other, so a burst of load lands
    // on both series.
    ours.push_back(time(work));
    theirs.push_back(time(baseline));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  // With the default 60 runs this is index 30, the upper of the two middle samples; a median, so a
  // few stalled runs cannot move it.
  return {ours[ours.size() / 2], theirs[theirs.size() / 2]};
}

// Both chroma planes are written with chromaStride, so U and V must share one stride in YuvFrame.
void libyuvToPlanes(const std::uint8_t* bgra, int stride, YuvFrame& out) {
  libyuv::ARGBToI420(bgra, stride, out.y(), out.lumaStride, out.u(), out.chromaStride, out.v(),
                     out.chromaStride, out.width, out.height);
}

}  // namespace

int main() {
  constexpr int kThreads = 4;  // as the encoder runs it
  double load[1] = {0};
  // getloadavg returns how many samples it filled; the line prints only when that is exactly one.
  if (getloadavg(load, 1) == 1) {
    std::printf("load average %.1f on %u cores\n", load[0], std::thread::hardware_concurrency());
  }
  // Printed so each run's rows can be matched to the SIMD path taken; anything but the two named
  // kernels shows as portable.
  const ConversionKernel kernel = bestKernel();
  std::printf("kernel %s; bands of %d threads from %lld output pixels\n",
              kernel == ConversionKernel::avx512 ? "AVX-512"
              : kernel == ConversionKernel::avx2 ? "AVX2"
                                                 : "portable",
              kThreads, static_cast<long long>(kDefaultBandPixels));
  std::printf("%-10s %-34s %10s %10s %8s\n", "source", "case", "ms/frame", "libyuv", "ratio");
  struct Size {
    int width, height;
  };
  bool allWithin = true;
  auto row = [&](const Size& src, const std::string& name, Pair pair) {
    const double ms = pair.ms, baseline = pair.baselineMs;
    char label[32];
    std::snprintf(label, sizeof label, "%dx%d", src.width, src.height);
    const double ratio = ms / baseline;
    // Sticky across rows: for example 1.10 ms against 1.00 ms gives 1.10 and keeps it true, while
    // 1.25 turns it false for the rest of the run.
    allWithin = allWithin && ratio <= 1.2;
    std::printf("%-10s %-34s %10.3f %10.3f %7.2fx%s\n", label, name.c_str(), ms, baseline, ratio,
                ratio <= 1.2 ? "" : "  over 1.2x");
  };
  auto production = makeCpuFrameConverter(kThreads);
  // A one-thread converter, against the one-thread libyuv baseline, shows the per-core cost apart
  // from the gain of banding.
  auto oneThread = makeCpuFrameConverter(1);
  for (Size src : {Size{512, 256}, Size{1920, 1080}, Size{2880, 1584}, Size{3664, 1920}}) {
    // Four bytes a pixel, tightly packed: 1920x1080 gives 8,294,400 bytes.
    std::vector<std::uint8_t> source(static_cast<std::size_t>(src.width) * src.height * 4);
    for (std::size_t i = 0; i < source.size(); ++i) {
      // Deterministic and non-constant, so every run converts the same varied content rather than
      // a flat image.
      source[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    }
    const int stride = src.width * 4;
    // theirs has the same size as same and is the libyuv path's target.
    YuvFrame same = makeYuvFrame(src.width, src.height), theirs = same;
    const auto raw = [&] { libyuvToPlanes(source.data(), stride, theirs); };
    row(src, "BGRA, as the encoder runs",
        medians([&] { production->convert(source.data(), 87, src.width, src.height, same); }, raw));
    row(src, "RGBA, as the encoder runs",
        medians([&] { production->convert(source.data(), 28, src.width, src.height, same); }, raw));
    row(src, "BGRA, one thread",
        medians([&] { oneThread->convert(source.data(), 87, src.width, src.height, same); }, raw));

    // The default 1920x1080 budget at the source's aspect, unless that is the source's size.
    OutputSize size(1920, 1080, false);
    size.resolve(src.width, src.height);
    const int outW = static_cast<int>(size.width()), outH = static_cast<int>(size.height());
    // A source whose resolved size equals its own has no scaling to measure, so only its three
    // same-size rows print.
    if (outW == src.width && outH == src.height) continue;
    YuvFrame scaled = makeYuvFrame(outW, outH), theirsScaled = scaled;
    // The baseline scales into this BGRA buffer at the output size and then converts it, so it
    // pays two full passes inside one timed call.
    BgraFrame between = makeBgraFrame(outW, outH);
    const auto rawScaled = [&] {
      libyuv::ARGBScale(source.data(), stride, src.width, src.height, between.pixels.data(),
                        between.stride, outW, outH, libyuv::kFilterBilinear);
      libyuvToPlanes(between.pixels.data(), between.stride, theirsScaled);
    };
    const std::string to = " -> " + std::to_string(outW) + "x" + std::to_string(outH);
    row(src, "scale BGRA" + to,
        medians([&] { production->convert(source.data(), 87, src.width, src.height, scaled); },
                rawScaled));
    row(src, "scale RGBA" + to,
        medians([&] { production->convert(source.data(), 28, src.width, src.height, scaled); },
                rawScaled));
  }
  // The result is only printed; the exit status is 0 whether or not the target was met.
  std::printf("target: every row within 1.2x of raw libyuv on the same frame: %s\n",
              allWithin ? "met" : "NOT met");
  return 0;
}
