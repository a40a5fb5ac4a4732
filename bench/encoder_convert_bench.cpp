// Frame conversion against a plain memcpy of the same frame, both measured in this run.
// Targets: same-size conversion within 1.5x memcpy; scale + conversion within 2x.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "encoder/frame_converter.h"

using kestrova::encoder::BgraFrame;
using kestrova::encoder::makeBgraFrame;

namespace {

template <typename Work>
double medianMs(Work&& work, int runs = 30) {
  std::vector<double> ms;
  work();  // warm caches and page tables
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  struct Source {
    int width, height;
  };
  std::printf("%-10s %-30s %8s %10s %8s %8s\n", "source", "case", "threads", "ms/frame", "memcpy",
              "ratio");
  for (Source src : {Source{3664, 1920}, Source{2880, 1584}}) {
    std::vector<std::uint8_t> source(static_cast<std::size_t>(src.width) * src.height * 4);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
    BgraFrame same = makeBgraFrame(src.width, src.height);
    const double memcpyMs =
        medianMs([&] { std::memcpy(same.pixels.data(), source.data(), source.size()); });

    // The default 1920x1080 budget at the source's aspect.
    kestrova::encoder::OutputSize size(1920, 1080, false);
    size.resolve(src.width, src.height);
    BgraFrame scaled =
        makeBgraFrame(static_cast<int>(size.width()), static_cast<int>(size.height()));

    struct Case {
      const char* name;
      std::uint32_t format;
      BgraFrame* out;
    };
    for (int threads : {1, 4}) {
      auto converter = kestrova::encoder::makeCpuFrameConverter(threads);
      for (Case c : {Case{"copy BGRA", 87, &same}, Case{"swap RGBA", 28, &same},
                     Case{"scale BGRA", 87, &scaled}, Case{"scale+swap RGBA", 28, &scaled}}) {
        const double ms = medianMs(
            [&] { converter->convert(source.data(), c.format, src.width, src.height, *c.out); });
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", src.width, src.height);
        char name[64];
        std::snprintf(name, sizeof name, "%s%s", c.name,
                      c.out == &scaled ? (" -> " + std::to_string(scaled.width) + "x" +
                                          std::to_string(scaled.height))
                                             .c_str()
                                       : "");
        std::printf("%-10s %-30s %8d %10.3f %8.3f %7.2fx\n", label, name, threads, ms, memcpyMs,
                    ms / memcpyMs);
      }
    }
  }
  std::printf("targets: same size within 1.5x memcpy, scale+convert (threads) within 2x\n");
  return 0;
}
