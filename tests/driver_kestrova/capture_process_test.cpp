// The real driver in the host stand-in with its compositor, read back by the encoder's side: the
// frame reader tool (pixels) and Torvenc itself.
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

#include "tests/driver_kestrova/driver_fixture.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::driver::test {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::ChildProcess;

class CaptureProcess : public PrefixFixture {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"WINEPREFIX", dir_.path().string()},
            {"HOME", dir_.path().string()},
            {"KESTROVA_DISPLAY_HZ", "90"}};
  }
  // The host runs the driver with its compositor for at most 120 s. The test waits up to 30 s for
  // the compositor's 1600x900 line, and because this is EXPECT, it still returns the process when
  // that line never came.
  std::unique_ptr<ChildProcess> startHost() {
    auto host = std::make_unique<ChildProcess>(
        std::vector<std::string>{KESTROVA_STEAMVR_HOST, "--driver", DRIVER_KESTROVA_SO, "--seconds",
                                 "120", "--compositor", "1"},
        env());
    EXPECT_TRUE(host->waitForLine("compositor 1600x900", 30s)) << host->errorOutput();
    return host;
  }
};

TEST_F(CaptureProcess, PresentedFramesReachTheSharedFileWithTheirPixels) {
  auto host = startHost();
  ChildProcess reader({FRAME_READER, "--file", (driveC() / "vr_shared_frame.dat").string(),
                       "--count", "5", "--timeout-ms", "20000"},
                      env());
  ASSERT_EQ(reader.wait(60s), 0) << reader.errorOutput();
  std::istringstream lines(reader.output());
  int frames = 0;
  // Lines not matching all five fields are skipped. %16s caps the checksum at 16 characters, which
  // the 17-byte buffer holds with its terminator.
  for (std::string line; std::getline(lines, line);) {
    unsigned sequence = 0, width = 0, height = 0, format = 0;
    char checksum[17] = {};
    if (std::sscanf(line.c_str(), "frame sequence=%u width=%u height=%u format=%u checksum=%16s",
                    &sequence, &width, &height, &format, checksum) != 5) {
      continue;
    }
    ++frames;
    EXPECT_EQ(std::tie(width, height, format), std::make_tuple(1600u, 900u, 87u)) << line;
    // Nothing is dropped on the way, so frame n holds the picture of the nth present.
    const auto drawn = kestrova::testing::testPattern(sequence, 1600, 900);
    char expected[17];
    // The expected checksum is printed as 16 zero-padded lowercase hex digits, so it compares as
    // text with the reader's.
    std::snprintf(expected, sizeof expected, "%016" PRIx64,
                  kestrova::testing::checksum(drawn.data(), drawn.size()));
    EXPECT_STREQ(checksum, expected) << line;
  }
  EXPECT_EQ(frames, 5);
  // SIGTERM must end the host with status 0 within 30 s, and its output must show it presented
  // frames.
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(30s), 0);
  EXPECT_NE(host->output().find("compositor presented "), std::string::npos);
}

#ifdef TORVENC
TEST_F(CaptureProcess, TorvencTakesTheCompositorsFrames) {
  auto host = startHost();
  auto torvencEnv = env();
  // Torvenc gets a free UDP port and a fixed 256x128 stream. The test only waits for it to report
  // the compositor's 1600x900 source in format 87.
  torvencEnv["KESTROVA_VISION_PORT"] = std::to_string(kestrova::testing::freeUdpPort());
  torvencEnv["KESTROVA_STREAM_FIXED_SIZE"] = "1";
  torvencEnv["KESTROVA_STREAM_WIDTH"] = "256";
  torvencEnv["KESTROVA_STREAM_HEIGHT"] = "128";
  ChildProcess torvenc({TORVENC}, torvencEnv);
  EXPECT_TRUE(torvenc.waitForLine("source=1600x900 format=87", 60s))
      << torvenc.output() << torvenc.errorOutput();
}
#endif

}  // namespace
}  // namespace kestrova::driver::test
