// kestrova-frame-reader: waits for new frames in the shared frame file as the encoder does and
// prints one line per frame: sequence, size, format and an FNV-1a checksum of the pixels.
//   --file PATH        default: C:\vr_shared_frame.dat under the runtime prefix
//   --count N          frames to read before exiting 0 (default 3)
//   --timeout-ms N     exit 1 when no new frame came for this long (default 5000)
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shared/shared_frame_memory.h"
#include "tools/shared_frame/test_pattern.h"

int main(int argc, char** argv) {
  std::string file = win32::hostPath(kestrova::kSharedFrameWindowsPath);
  long count = 3, timeoutMs = 5000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 < argc && arg == "--file") file = argv[++i];
    else if (i + 1 < argc && arg == "--count") count = std::atol(argv[++i]);
    else if (i + 1 < argc && arg == "--timeout-ms") timeoutMs = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "usage: kestrova-frame-reader [--file PATH] [--count N] "
                           "[--timeout-ms N]\n");
      return 2;
    }
  }

  auto opened = kestrova::openExistingSharedFrameMemory(file);
  if (!opened.mapping.valid()) {
    std::fprintf(stderr, "kestrova-frame-reader: cannot map %s\n", file.c_str());
    return 1;
  }
  const kestrova::SharedFrameMemory& mem = *opened.mapping.memory();
  std::printf("reader ready\n");
  std::fflush(stdout);

  std::uint32_t last = 0;
  auto lastFrame = std::chrono::steady_clock::now();
  for (long read = 0; read < count;) {
    if (auto frame = kestrova::readLatestFrame(mem, last)) {
      last = frame->header.sequenceNumber;
      lastFrame = std::chrono::steady_clock::now();
      ++read;
      std::printf("frame sequence=%u width=%u height=%u format=%u checksum=%016" PRIx64 "\n",
                  frame->header.sequenceNumber, frame->header.width, frame->header.height,
                  frame->header.format,
                  kestrova::testing::checksum(frame->pixels.data(), frame->pixels.size()));
      std::fflush(stdout);
      continue;
    }
    if (std::chrono::steady_clock::now() - lastFrame > std::chrono::milliseconds(timeoutMs)) {
      std::fprintf(stderr, "kestrova-frame-reader: no new frame for %ld ms\n", timeoutMs);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
