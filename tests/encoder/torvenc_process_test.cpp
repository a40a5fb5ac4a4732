// Runs the real Torvenc with a temporary HOME and prefix against the frame writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shared/shared_frame_memory.h"
#include "tests/support/test_support.h"

namespace kestrova::encoder {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;

// Holds a temporary HOME with an empty Wine prefix inside it. The `dir` member is built before the
// constructor body runs, so `drive_c` can be created there. `env()` uses emplace, so any HOME,
// WINEPREFIX or port the caller passes in `extra` is kept. It asks `freeUdpPort` for a new port on
// each call.
struct Prefix {
  Prefix() { std::filesystem::create_directories(dir / "prefix/drive_c"); }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("HOME", dir.path().string());
    extra.emplace("WINEPREFIX", (dir / "prefix").string());
    extra.emplace("KESTROVA_VISION_PORT", std::to_string(kestrova::testing::freeUdpPort()));
    return extra;
  }
  std::filesystem::path file() const { return dir / "prefix/drive_c/vr_shared_frame.dat"; }
  TempDir dir;
};

TEST(Torvenc, WaitsOnceForAShortFileThenTakesPublishedFrames) {
  Prefix prefix;
  // A one-byte file is shorter than the shared frame file has to be, so torvenc has to wait
  // instead of mapping it.
  std::ofstream(prefix.file()).put('x');
  ChildProcess torvenc({TORVENC}, prefix.env({{"KESTROVA_STREAM_FIXED_SIZE", "1"},
                                              {"KESTROVA_STREAM_WIDTH", "256"},
                                              {"KESTROVA_STREAM_HEIGHT", "128"}}));
  ASSERT_TRUE(torvenc.waitForLine("Waiting for vr_shared_frame.dat...", 10s));
  // A status within 1.5 s means torvenc exited; no status means it is still waiting.
  EXPECT_FALSE(torvenc.wait(1500ms)) << "gave up waiting";

  // The writer brings the file to its working size and publishes frames at 30 per second, which
  // should end torvenc's wait.
  ChildProcess writer(
      {FRAME_WRITER, "--file", prefix.file().string(), "--count", "0", "--rate", "30"});
  ASSERT_TRUE(torvenc.waitForLine("Starting native read loop and UDP transmission on port", 20s))
      << torvenc.output();
  ASSERT_TRUE(torvenc.waitForLine("Initializing fixed-size x265 encoder for 256x128...", 20s));
  ASSERT_TRUE(torvenc.waitForLine("Queued capture frame seq=", 20s));
  std::string out = torvenc.output();
  // Counts every "Waiting for" in the whole output. Exactly one shows the short file gave a single
  // wait message, not a repeated one.
  std::size_t waits = 0;
  for (auto at = out.find("Waiting for"); at != std::string::npos;
       at = out.find("Waiting for", at + 1)) {
    ++waits;
  }
  EXPECT_EQ(waits, 1u);
}

TEST(Torvenc, ExitsWithStatusOneWhenTheFileCannotBeOpened) {
  // Dropping capabilities with setpriv only proves something when the test starts with them, so it
  // needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop the override capability";
  Prefix prefix;
  {
    std::ofstream(prefix.file()).put('x');
    // At full size the file passes the size wait, so only the open for writing can fail.
    std::filesystem::resize_file(prefix.file(), kSharedFrameFileSize);
    ::chmod(prefix.file().c_str(), 0444);
  }
  // Without the override capability even root cannot open a read-only file for writing.
  ChildProcess torvenc({"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--inh-caps",
                        "-dac_override,-dac_read_search", TORVENC},
                       prefix.env());
  // An empty result means no exit within 20 s.
  const auto status = torvenc.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(torvenc.output().find("Waiting for vr_shared_frame.dat...\nFailed to open file\n"),
            std::string::npos)
      << torvenc.output() << torvenc.errorOutput();
}

TEST(Torvenc, ExitsWithStatusOneWhenNoHevcSessionCanBeMade) {
  Prefix prefix;
  // The writer makes the file valid, so the 16x16 session is the only thing that can fail.
  ChildProcess writer(
      {FRAME_WRITER, "--file", prefix.file().string(), "--count", "0", "--rate", "30"});
  // x265 needs a picture of at least one coding unit (32 x 32).
  ChildProcess torvenc({TORVENC}, prefix.env({{"KESTROVA_STREAM_FIXED_SIZE", "1"},
                                              {"KESTROVA_STREAM_WIDTH", "16"},
                                              {"KESTROVA_STREAM_HEIGHT", "16"}}));
  const auto status = torvenc.wait(60s);
  ASSERT_TRUE(status) << torvenc.output();
  EXPECT_EQ(*status, 1);
  // Both lines must appear next to each other, which shows the failure came from creating this
  // encoder.
  EXPECT_NE(torvenc.output().find("Initializing fixed-size x265 encoder for 16x16...\n"
                                  "Failed to create x265 compression session: -1\n"),
            std::string::npos)
      << torvenc.output();
}

}  // namespace
}  // namespace kestrova::encoder
