// kestrova-frame-writer: publishes test-pattern frames into the shared frame file the way the
// Windows side does.
//   --file PATH     default: C:\vr_shared_frame.dat under the runtime prefix
//   --rate HZ       frames per second (default 30)
//   --width N --height N   (default 256 x 128)
//   --count N       frames to publish, 0 for no end (default 90)
//   --attach        join an existing file like the capture shim (no clearing) instead of
//                   creating and clearing it like the driver
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "shared/shared_frame_memory.h"
#include "tools/shared_frame/test_pattern.h"

int main(int argc, char** argv) {
  std::string file = win32::hostPath(kestrova::kSharedFrameWindowsPath);
  double rate = 30;
  std::uint32_t width = 256, height = 128, count = 90;
  bool attach = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kestrova-frame-writer: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--file") file = value();
    else if (arg == "--rate") rate = std::atof(value());
    else if (arg == "--width") width = static_cast<std::uint32_t>(std::atoi(value()));
    else if (arg == "--height") height = static_cast<std::uint32_t>(std::atoi(value()));
    else if (arg == "--count") count = static_cast<std::uint32_t>(std::atoi(value()));
    else if (arg == "--attach") attach = true;
    else {
      std::fprintf(stderr, "usage: kestrova-frame-writer [--file PATH] [--rate HZ] [--width N] "
                           "[--height N] [--count N] [--attach]\n");
      return 2;
    }
  }
  if (rate <= 0) rate = 30;

  auto opened = attach ? kestrova::attachSharedFrameMemory(file)
                       : kestrova::createSharedFrameMemory(file);
  if (!opened.mapping.valid()) {
    std::fprintf(stderr, "kestrova-frame-writer: cannot map %s\n", file.c_str());
    return 1;
  }
  kestrova::SharedFrameMemory& mem = *opened.mapping.memory();
  std::uint32_t counter = attach ? kestrova::counterAfterAttach(mem, 0) : 0;

  const auto period = std::chrono::duration<double>(1.0 / rate);
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0; count == 0 || n < count; ++n) {
    kestrova::FrameMeta meta;
    meta.width = width;
    meta.height = height;
    meta.visionTimestamp = n * period.count();
    const std::uint32_t sequence = kestrova::nextFrameSequence(counter);
    const auto pixels = kestrova::testing::testPattern(sequence, width, height);
    if (kestrova::publishFrame(mem, counter, meta, pixels.data(), width * 4) == 0) {
      std::fprintf(stderr, "kestrova-frame-writer: %ux%u does not fit a frame slot\n", width,
                   height);
      return 1;
    }
    std::printf("published sequence=%u\n", counter);
    std::fflush(stdout);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(next);
  }
  return 0;
}
