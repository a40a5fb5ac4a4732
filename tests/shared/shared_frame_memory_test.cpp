/*
 * Tests the file-backed exchange through which a driver, a shim and an encoder share frames, hand
 * and pose data, IPD, haptics and projections. createSharedFrameMemory sizes the file and resets
 * its metadata, attachSharedFrameMemory grows a short file without clearing it, and
 * openExistingSharedFrameMemory neither creates nor grows. Frames alternate between two slots, and
 * readLatestFrame takes only a sequence above the last one the caller saw. Pose records carry a
 * sequence that is odd while a write runs. Threads stand in for processes sharing one mapping, and
 * the last test runs the writer and reader tools as real processes.
 */
#include "shared/shared_frame_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/test_support.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using testing::TempDir;

std::uint64_t fileSize(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

// Makes a zero-filled file of the given size without going through the code under test.
void makeFile(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream(p, std::ios::binary).close();
  std::filesystem::resize_file(p, size);
}

struct SizeCase {
  const char* name;
  std::uint64_t before;
  std::uint64_t after;
};

class SharedFileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SharedFileSize, DriverSizesTheFile) {
  TempDir dir;
  const auto path = dir / "vr_shared_frame.dat";
  // UINT64_MAX marks the Absent case: no file is made beforehand.
  if (GetParam().before != UINT64_MAX) makeFile(path, GetParam().before);
  auto opened = createSharedFrameMemory(path);
  ASSERT_TRUE(opened.mapping.valid());
  EXPECT_EQ(opened.error, SharedMapError::none);
  EXPECT_EQ(fileSize(path), GetParam().after);
}

// An absent or short file ends at kSharedFrameFileSize, and a longer one keeps its size rather
// than being shrunk.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SharedFileSize,
    ::testing::Values(SizeCase{"Absent", UINT64_MAX, kSharedFrameFileSize},
                      SizeCase{"Empty", 0, 268437032},
                      SizeCase{"OneShort", kSharedFrameFileSize - 1, kSharedFrameFileSize},
                      SizeCase{"Exact", kSharedFrameFileSize, kSharedFrameFileSize},
                      SizeCase{"Larger", kSharedFrameFileSize + 4096, kSharedFrameFileSize + 4096}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SharedFile, CreatedOwnerOnly) {
  TempDir dir;
  const auto path = dir / "vr_shared_frame.dat";
  ASSERT_TRUE(createSharedFrameMemory(path).mapping.valid());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SharedFile, ShimAttachGrowsAShortFileAndClearsNothing) {
  TempDir dir;
  const auto path = dir / "vr_shared_frame.dat";
  {
    // The driver's mapping closes at the end of this block, so the shim attaches to what the file
    // alone holds.
    auto driver = createSharedFrameMemory(path);
    ASSERT_TRUE(driver.mapping.valid());
    driver.mapping->header.captureSourceMode = 2;
    driver.mapping->hands.leftTrigger = 77;
  }
  auto shim = attachSharedFrameMemory(path);
  ASSERT_TRUE(shim.mapping.valid());
  EXPECT_EQ(shim.mapping->hands.leftTrigger, 77);

  // A 1000-byte file is far too short for the layout; attach grows it to full size rather than
  // failing.
  const auto shortPath = dir / "short.dat";
  makeFile(shortPath, 1000);
  ASSERT_TRUE(attachSharedFrameMemory(shortPath).mapping.valid());
  EXPECT_EQ(fileSize(shortPath), kSharedFrameFileSize);
}

TEST(SharedFile, EncoderNeedsAnExistingFullSizeFile) {
  TempDir dir;
  // An absent file reports open and a short one reports size, so callers can tell the two apart.
  EXPECT_EQ(openExistingSharedFrameMemory(dir / "absent.dat").error, SharedMapError::open);
  makeFile(dir / "short.dat", kSharedFrameFileSize - 1);
  EXPECT_EQ(openExistingSharedFrameMemory(dir / "short.dat").error, SharedMapError::size);
  // Opening must not grow it: the encoder is never the one that creates the layout.
  EXPECT_EQ(fileSize(dir / "short.dat"), kSharedFrameFileSize - 1);
}

TEST(SharedFile, DriverStartClearsMetadataButKeepsPixelsIpdAndHaptics) {
  TempDir dir;
  const auto path = dir / "vr_shared_frame.dat";
  {
    // The first session fills in a frame, IPD, a haptic pulse, hands and pose history; a second
    // createSharedFrameMemory on the same file must reset only some of them.
    auto first = createSharedFrameMemory(path);
    SharedFrameMemory& mem = *first.mapping.memory();
    std::uint32_t counter = 0;
    FrameMeta meta;
    meta.width = 4;
    meta.height = 2;
    const auto pixels = testing::testPattern(1, 4, 2);
    ASSERT_EQ(publishFrame(mem, counter, meta, pixels.data(), 16), 1u);
    writeHeadsetIpd(mem, 0.064f);
    writeHapticPulse(mem, 1, 0.1f, 160.f, 0.5f);
    mem.hands.rightTrigger = 9;
    appendPoseHistory(mem, PoseHistoryEntry{1.0, {1, 2, 3}, {1, 0, 0, 0}, 0});
  }
  auto second = createSharedFrameMemory(path);
  const SharedFrameMemory& mem = *second.mapping.memory();
  // Sequence numbers, the ready index, hands and the pose history count are reset, while the pose
  // history tag is set to its magic value.
  EXPECT_EQ(mem.slots[0].header.sequenceNumber, 0u);
  EXPECT_EQ(mem.slots[1].header.sequenceNumber, 0u);
  EXPECT_EQ(mem.header.latestReadyIndex, 0u);
  EXPECT_EQ(mem.hands.rightTrigger, 0);
  EXPECT_EQ(mem.poseHistory.writeCount, 0u);
  EXPECT_EQ(mem.poseHistory.tag, poseHistoryMagic);
  // With every sequence back at zero, a reader that has seen nothing finds no frame to take.
  EXPECT_FALSE(readLatestFrame(mem, 0).has_value());
  // Frame 1 went to slot 1, and its 32 bytes (4 by 2 pixels at 4 bytes each) are still there, as
  // are the IPD and the haptic count.
  EXPECT_EQ(std::memcmp(mem.slots[1].pixels, testing::testPattern(1, 4, 2).data(), 32), 0);
  EXPECT_EQ(readHeadsetIpd(mem), 0.064f);
  EXPECT_EQ(hapticSequence(mem, 1), 1u);
}

// One mapping per test, shared by writer and reader threads as two processes would share it.
class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opened_ = createSharedFrameMemory(dir_ / "vr_shared_frame.dat");
    ASSERT_TRUE(opened_.mapping.valid());
  }
  SharedFrameMemory& mem() { return *opened_.mapping.memory(); }

  TempDir dir_;
  SharedMapResult opened_;
};

TEST_F(SharedMemoryTest, PublishAlternatesSlotsAndReaderTakesOnlyNewFrames) {
  std::uint32_t counter = 0;
  FrameMeta meta;
  meta.width = 8;
  meta.height = 4;
  meta.visionTimestamp = 12.5;
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    const auto pixels = testing::testPattern(seq, 8, 4);
    ASSERT_EQ(publishFrame(mem(), counter, meta, pixels.data(), 32), seq);
    // Sequence 1 lands in slot 1, 2 in slot 0 and 3 in slot 1 again, so the ready index is the
    // sequence modulo 2.
    EXPECT_EQ(latestReadyIndex(mem()), seq % 2);
    // Passing seq - 1 as the last sequence seen makes the new frame eligible; passing seq right
    // after must return nothing.
    auto frame = readLatestFrame(mem(), seq - 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.sequenceNumber, seq);
    EXPECT_EQ(frame->header.visionTimestamp, 12.5);
    EXPECT_EQ(frame->pixels, pixels);
    EXPECT_FALSE(readLatestFrame(mem(), seq)) << "the same frame twice";
  }
}

TEST_F(SharedMemoryTest, RowsAreCopiedFromAPaddedSource) {
  std::uint32_t counter = 0;
  FrameMeta meta;
  meta.width = 3;
  meta.height = 2;
  // Two source rows of 20 bytes each: the first 12 bytes of a row are 3 pixels of 4 bytes, and the
  // rest is 0xEE padding.
  std::vector<std::uint8_t> padded(2 * 20, 0xEE);
  for (int i = 0; i < 12; ++i) padded[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 12; ++i) padded[20 + i] = static_cast<std::uint8_t>(100 + i);
  ASSERT_EQ(publishFrame(mem(), counter, meta, padded.data(), 20), 1u);
  auto frame = readLatestFrame(mem(), 0);
  ASSERT_TRUE(frame);
  // The slot holds rows packed: 2 rows of 12 bytes make 24 with the padding dropped, so byte 11
  // ends row 0 and byte 12 starts row 1.
  ASSERT_EQ(frame->pixels.size(), 24u);
  EXPECT_EQ(frame->pixels[11], 11);
  EXPECT_EQ(frame->pixels[12], 100);
}

TEST_F(SharedMemoryTest, FramesOutsideTheSlotAreRefused) {
  std::uint32_t counter = 5;
  FrameMeta meta;
  std::vector<std::uint8_t> row(8193 * 4);
  meta.width = 8193;
  meta.height = 1;
  EXPECT_EQ(publishFrame(mem(), counter, meta, row.data(), row.size()), 0u);
  meta.width = 1;
  meta.format = 10;  // a 16-bit float format is not a slot format
  EXPECT_EQ(publishFrame(mem(), counter, meta, row.data(), 4), 0u);
  // A refused publish leaves the caller's counter untouched, so the next accepted frame gets the
  // number it would have had.
  EXPECT_EQ(counter, 5u);

  // A reader never trusts a header that claims more than a slot holds.
  mem().slots[0].header.sequenceNumber = 9;
  mem().slots[0].header.width = 8192;
  mem().slots[0].header.height = 5000;
  mem().slots[0].header.format = kFormatB8G8R8A8Unorm;
  EXPECT_FALSE(readLatestFrame(mem(), 0));
}

TEST_F(SharedMemoryTest, CounterWrapsToOneNeverZero) {
  // Zero is skipped on wrap; a frame numbered 0 would look like the empty slots of a freshly reset
  // file, which a reader starting from 0 never takes.
  EXPECT_EQ(nextFrameSequence(0xFFFFFFFFu), 1u);
  std::uint32_t counter = 0xFFFFFFFFu;
  FrameMeta meta;
  meta.width = meta.height = 1;
  const std::uint8_t px[4] = {1, 2, 3, 4};
  EXPECT_EQ(publishFrame(mem(), counter, meta, px, 4), 1u);
}

TEST_F(SharedMemoryTest, ShimAttachContinuesAboveTheDriversNumbering) {
  // The driver's counter at 499 makes its frame 500; counterAfterAttach reads the mapping, so the
  // shim's first frame is 501 rather than 1 and a reader that saw 500 still takes it.
  std::uint32_t driverCounter = 499;
  FrameMeta meta;
  meta.width = meta.height = 1;
  const std::uint8_t px[4] = {};
  ASSERT_EQ(publishFrame(mem(), driverCounter, meta, px, 4), 500u);
  auto shim = attachSharedFrameMemory(dir_ / "vr_shared_frame.dat");
  std::uint32_t shimCounter = counterAfterAttach(*shim.mapping.memory(), 0);
  EXPECT_EQ(publishFrame(*shim.mapping.memory(), shimCounter, meta, px, 4), 501u);
}

// The writer publishes as fast as it can while the reader copies; every frame the reader
// accepts must be whole: all pixels carry the sequence they were published with. After every
// 16th frame the writer waits (a bounded time) until the reader has taken a frame at least that
// new, so a reader slower than the writer (a sanitized build, a busy machine) still meets whole
// frames, while the 15 frames between the waits keep tearing the ones it is copying.
TEST_F(SharedMemoryTest, ReaderNeverAcceptsATornFrame) {
  // 512 by 256 pixels at 4 bytes gives 524288 bytes per frame for the reader to copy while the
  // writer keeps publishing.
  constexpr std::uint32_t kWidth = 512, kHeight = 256;
  constexpr int kFrames = 300;
  std::atomic<std::uint32_t> taken{0};
  // Asked to stop when the test returns, a failed assertion included.
  std::jthread writer([&](std::stop_token stop) {
    std::uint32_t counter = 0;
    FrameMeta meta;
    meta.width = kWidth;
    meta.height = kHeight;
    std::vector<std::uint8_t> pixels(kWidth * kHeight * 4);
    while (!stop.stop_requested()) {
      // Every byte carries the low 8 bits of the sequence this publish will take, so a torn copy
      // shows two different values.
      std::memset(pixels.data(), static_cast<int>(nextFrameSequence(counter) & 0xFF),
                  pixels.size());
      const std::uint32_t published = publishFrame(mem(), counter, meta, pixels.data(), kWidth * 4);
      if (published % 16 != 0) continue;
      const auto limit = std::chrono::steady_clock::now() + 5s;
      while (!stop.stop_requested() && taken.load() < published &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
    }
  });
  int accepted = 0;
  std::uint32_t last = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (accepted < kFrames && std::chrono::steady_clock::now() < deadline) {
    // Passing the last accepted sequence makes each read return a strictly newer frame or nothing.
    auto frame = readLatestFrame(mem(), last);
    if (!frame) continue;
    last = frame->header.sequenceNumber;
    const std::uint8_t expected = static_cast<std::uint8_t>(last & 0xFF);
    // Every 61st byte samples about 8600 bytes of the frame, and since 61 does not divide the
    // 2048-byte row, the sampled columns shift from row to row.
    for (std::size_t i = 0; i < frame->pixels.size(); i += 61) {
      ASSERT_EQ(frame->pixels[i], expected) << "torn frame " << last << " at byte " << i;
    }
    // Storing the accepted sequence releases the writer from its wait once a frame at least as new
    // as its 16th has been checked.
    taken = last;
    ++accepted;
  }
  EXPECT_EQ(accepted, kFrames);
}

TEST_F(SharedMemoryTest, PoseReaderGivesUpOnAnOddSequence) {
  mem().hands.leftTrigger = 200;
  // 7 is odd, which readSharedHands takes as a write in progress; 8 is even and lets the same
  // bytes through.
  mem().header.poseSequence = 7;
  SharedHands out{};
  out.leftTrigger = 1;
  EXPECT_FALSE(readSharedHands(mem(), out));
  EXPECT_EQ(out.leftTrigger, 1) << "a failed read keeps what the caller had";
  mem().header.poseSequence = 8;
  EXPECT_TRUE(readSharedHands(mem(), out));
  EXPECT_EQ(out.leftTrigger, 200);
}

TEST_F(SharedMemoryTest, PoseWritesAreSeenWholeOrNotAtAll) {
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (std::uint8_t k = 0; !stop.load(); ++k) {
      // Each write fills every byte of SharedHands with k, so any mix of two writes shows up as
      // unequal bytes.
      writeSharedHands(mem(), [k](SharedHands& h) { std::memset(&h, k, sizeof h); });
      std::this_thread::yield();
    }
  });
  int whole = 0;
  for (int i = 0; i < 20000; ++i) {
    SharedHands out;
    if (!readSharedHands(mem(), out)) continue;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&out);
    for (std::size_t b = 1; b < sizeof out; ++b) ASSERT_EQ(bytes[b], bytes[0]);
    ++whole;
  }
  stop = true;
  writer.join();
  EXPECT_GT(whole, 0);
  // Once the writer has stopped no write is half done, so the sequence must be even.
  EXPECT_EQ(mem().header.poseSequence % 2, 0u);
}

struct PoseSequenceCase {
  const char* name;
  std::uint32_t before, during, after;
};

class PoseSequence : public SharedMemoryTest,
                     public ::testing::WithParamInterface<PoseSequenceCase> {};

// An odd value is what a writer that died mid-write leaves behind; the next write still moves
// the sequence on, odd while it writes and even after.
TEST_P(PoseSequence, IsOddDuringAWriteAndEvenAfter) {
  mem().header.poseSequence = GetParam().before;
  std::uint32_t during = 0;
  writeSharedHands(mem(), [&](SharedHands&) { during = mem().header.poseSequence; });
  EXPECT_EQ(during, GetParam().during);
  EXPECT_EQ(mem().header.poseSequence, GetParam().after);
}

// The cases show the rule: an odd start counts as the even value above it, so 41 runs at 43 and
// ends at 44, and 0xFFFFFFFF wraps through 0 to run at 1 and end at 2.
INSTANTIATE_TEST_SUITE_P(Cases, PoseSequence,
                         ::testing::Values(PoseSequenceCase{"Even", 40, 41, 42},
                                           PoseSequenceCase{"LeftOddByADeadWriter", 41, 43, 44},
                                           PoseSequenceCase{"Wraps", 0xFFFFFFFFu, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedMemoryTest, TaggedAndCountedRecords) {
  // No IPD is readable before the first write, so a reader can tell absent from a real value.
  EXPECT_FALSE(readHeadsetIpd(mem()));
  writeHeadsetIpd(mem(), 0.063f);
  EXPECT_EQ(readHeadsetIpd(mem()), 0.063f);

  const std::uint32_t before = hapticSequence(mem(), 0);
  writeHapticPulse(mem(), 0, 0.2f, 320.f, 0.75f);
  EXPECT_EQ(hapticSequence(mem(), 0), before + 1);
  EXPECT_EQ(mem().haptics[0].amplitude, 0.75f);

  EyeTangentPair first{{-1, 1, -1, 1}, {-1.2f, 0.9f, -1, 1}};
  EyeTangentPair second{{-2, 2, -2, 2}, {-2, 2, -2, 2}};
  // The source projection takes only its first write; a second one with other values is refused
  // and the first stays readable.
  EXPECT_FALSE(readSourceProjection(mem()));
  EXPECT_TRUE(writeSourceProjection(mem(), first));
  EXPECT_FALSE(writeSourceProjection(mem(), second)) << "written once per session";
  EXPECT_EQ(readSourceProjection(mem())->right[0], -1.2f);
}

TEST_F(SharedMemoryTest, PoseRingKeepsTheFifteenNewest) {
  EXPECT_TRUE(readPoseHistory(mem()).empty());
  for (int i = 1; i <= 3; ++i) {
    appendPoseHistory(mem(), PoseHistoryEntry{i * 1.0, {0, 0, 0}, {1, 0, 0, 0}, 0});
  }
  auto few = readPoseHistory(mem());
  ASSERT_EQ(few.size(), 3u);
  EXPECT_EQ(few.front().visionTimestamp, 1.0);
  // After 40 entries the ring holds 26 through 40, oldest first: 40 - 15 + 1 = 26.
  for (int i = 4; i <= 40; ++i) {
    appendPoseHistory(mem(), PoseHistoryEntry{i * 1.0, {0, 0, 0}, {1, 0, 0, 0}, 0});
  }
  auto many = readPoseHistory(mem());
  ASSERT_EQ(many.size(), 15u);
  EXPECT_EQ(many.front().visionTimestamp, 26.0);
  EXPECT_EQ(many.back().visionTimestamp, 40.0);
}

struct CaptureCase {
  const char* name;
  std::uint32_t mode;
  std::uint32_t heartbeat;
  std::uint32_t now;
  bool driverCaptures;
};

class CaptureArbitration : public SharedMemoryTest,
                           public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureArbitration, ShimWinsWhileItsHeartbeatIsFresh) {
  mem().header.captureSourceMode = GetParam().mode;
  mem().header.captureHeartbeat = GetParam().heartbeat;
  EXPECT_EQ(driverShouldCapture(mem(), GetParam().now), GetParam().driverCaptures);
}

// The cases show the driver capturing with mode 0 or once the shim's heartbeat is 1500 ticks old
// (11500 - 10000), not with a heartbeat of 0 even at 90000, and measuring age with unsigned wrap:
// 0x100 - 0xFFFFFF00 is 0x200, only 512 ticks.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureArbitration,
    ::testing::Values(CaptureCase{"DriverSource", 0, 1000, 1000, true},
                      CaptureCase{"ShimNoHeartbeatYet", 2, 0, 90000, false},
                      CaptureCase{"ShimFresh", 2, 10000, 11499, false},
                      CaptureCase{"ShimStale", 2, 10000, 11500, true},
                      CaptureCase{"TickWrapped", 2, 0xFFFFFF00u, 0x100, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two real processes: the writer tool plays the Windows side, the reader tool the encoder. The
// writer is slow (2 Hz) so that a reader held up on a loaded machine still sees every frame.
TEST(SharedFrameProcesses, ReaderSeesOneTwoThreeWithTheRightPixels) {
  TempDir dir;
  const std::string file = (dir / "vr_shared_frame.dat").string();
  // The driver's create sizes the file first, since the writer tool is run with --attach.
  ASSERT_TRUE(createSharedFrameMemory(file).mapping.valid());

  testing::ChildProcess reader({FRAME_READER, "--file", file, "--count", "3"});
  // The writer starts only after the reader reports ready, so frame 1 cannot be published before
  // the reader is watching.
  ASSERT_TRUE(reader.waitForLine("reader ready", 10s)) << reader.errorOutput();
  testing::ChildProcess writer(
      {FRAME_WRITER, "--file", file, "--attach", "--count", "3", "--rate", "2"});
  ASSERT_EQ(writer.wait(20s), 0) << writer.errorOutput();
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    auto line = reader.readLine(10s);
    ASSERT_TRUE(line) << reader.errorOutput();
    const auto pixels = testing::testPattern(seq, 256, 128);
    // Each output line gives sequence, size, format and a 64-bit checksum of the test pattern
    // printed as 16 hex digits.
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "frame sequence=%u width=256 height=128 format=87 checksum=%016" PRIx64, seq,
                  testing::checksum(pixels.data(), pixels.size()));
    EXPECT_EQ(*line, expected);
  }
  EXPECT_EQ(reader.wait(10s), 0);
}

}  // namespace
}  // namespace kestrova
