// The Pipeline line and its bitrate decision with a stepped clock, and the snapshot files.
#include "encoder/pipeline_report.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "encoder/log.h"
#include "tests/encoder/png_reader.h"
#include "tests/support/test_support.h"
#include "tools/fake_quor_bridge/fake_quor_bridge.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::TempDir;

// An environment lookup that finds nothing, so AdaptiveBitrate keeps the 20,000,000 it is given;
// the idle line shows it as 20.0Mbps.
EnvLookup noEnvironment() {
  return [](const char*) { return std::optional<std::string>(); };
}

class PipelineReportTest : public ::testing::Test {
 protected:
  // dir is declared before opened, so the temp folder exists before the shared frame file is
  // created in it; the log sink is swapped after everything is built, and the destructor puts the
  // previous sink back.
  PipelineReportTest()
      : opened(createSharedFrameMemory(dir / "vr_shared_frame.dat")),
        bitrate(20'000'000, noEnvironment()) {
    previous = setLogSink([this](const std::string& line) { lines.push_back(line); });
  }
  ~PipelineReportTest() override { setLogSink(previous); }

  // Built on first use, so a test can set bridge, peer or shared-memory fields first. The lambdas
  // read peer and encoderDrops at report time, and the collectors keep what the report pushes to
  // the session and as expected frame rate. Its clock starts at 100.0, so the first line is due at
  // 105.
  PipelineReport& report() {
    if (!report_) {
      report_.emplace(PipelineReportParts{
                          .memory = *opened.mapping.memory(),
                          .diagnostics = diagnostics,
                          .bitrate = bitrate,
                          .peerText = [this] { return peer; },
                          .droppedEncoderFrames = [this] { return encoderDrops; },
                          .bridge = bridge ? &*bridge : nullptr,
                          .sessionBitrate = [this]() -> std::function<void(std::int32_t)> {
                            return [this](std::int32_t rate) { sessionRates.push_back(rate); };
                          },
                          .expectedFrameRate = [this](double rate) { frameRates.push_back(rate); }},
                      100.0);
    }
    return *report_;
  }

  TempDir dir;
  SharedMapResult opened;
  Diagnostics diagnostics;
  AdaptiveBitrate bitrate;
  std::optional<std::string> peer;
  std::int64_t encoderDrops = 0;
  std::optional<QUORBridge> bridge;
  std::vector<std::int32_t> sessionRates;
  std::vector<double> frameRates;
  LogSink previous;
  std::vector<std::string> lines;

 private:
  std::optional<PipelineReport> report_;
};

// 104.9 is only 4.9 s after the start at 100, so it is not yet due; at 105 one line comes with
// every rate zero; 109 is only 4 s after that, so nothing more.
TEST_F(PipelineReportTest, IdleLineEveryFiveSecondsWithZeroRates) {
  report().reportIfDue(104.9);
  EXPECT_TRUE(lines.empty());
  report().reportIfDue(105);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Pipeline 5.0s source=0 capture=0.0fps submit=0.0fps encoded=0.0fps "
                       "sent=0.0fps UDP=0.00Mbps bitrate=20.0Mbps packets=0 sendErrors=0 "
                       "networkDrops=0 encoderDrops=0 pose=0.0Hz poseAge=-1.00s peer=none"}));
  report().reportIfDue(109);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(PipelineReportTest, RatesAreIncreasesOverTheIntervalAndLossesSteerTheBitrate) {
  // Written straight into the shared header, the mode comes out as source=2.
  opened.mapping.memory()->header.captureSourceMode = 2;
  peer = "127.0.0.1:50000";
  encoderDrops = 7;
  diagnostics.update([](PipelineCounters& c) {
    c.capturedFrameCount = 900;
    c.submittedFrameCount = 880;
    c.compressedFrameCount = 870;
    c.transmittedFrameCount = 860;
    c.droppedTransportFrames = 2;
    c.sentVideoPacketCount = 5000;
    c.videoBytesSent = 12'500'000;
    c.videoPacketSendErrorCount = 1;
    c.posePacketCount = 900;
    c.lastPoseReceivedAt = 109.75;
  });
  // The first report at 110 covers 100 to 110: 900 captured frames give 90.0fps, 12,500,000 bytes
  // give 12,500,000 × 8 / 10 s = 10.00Mbps, and poseAge is 110 − 109.75 = 0.25 s.
  report().reportIfDue(110);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Pipeline 10.0s source=2 capture=90.0fps submit=88.0fps encoded=87.0fps sent=86.0fps "
            "UDP=10.00Mbps bitrate=20.0Mbps packets=5000 sendErrors=1 networkDrops=2 "
            "encoderDrops=7 pose=90.0Hz poseAge=0.25s peer=127.0.0.1:50000");
  // The three loss events equal the two network drops plus the one send error; the bitrate falls
  // from 20 to 16 Mbps and the new rate reaches the session callback in bits per second.
  EXPECT_EQ(lines[1], "HEVC bitrate lowered to 16.0 Mbps (3 loss events in the last 10 s)");
  EXPECT_EQ(sessionRates, std::vector<std::int32_t>{16'000'000});

  // Nothing changed since 110, so every rate over these 5 s is zero. The bitrate keeps the lowered
  // 16.0, encoderDrops shows the current total rather than an increase, and poseAge grows to 115 −
  // 109.75 = 5.25 s.
  report().reportIfDue(115);
  EXPECT_EQ(lines.back(),
            "Pipeline 5.0s source=2 capture=0.0fps submit=0.0fps encoded=0.0fps sent=0.0fps "
            "UDP=0.00Mbps bitrate=16.0Mbps packets=0 sendErrors=0 networkDrops=0 "
            "encoderDrops=7 pose=0.0Hz poseAge=5.25s peer=127.0.0.1:50000");
}

TEST_F(PipelineReportTest, TheCaptureRateBecomesTheExpectedFrameRate) {
  report().reportIfDue(105);
  // With nothing captured, no expected frame rate is pushed at all.
  EXPECT_TRUE(frameRates.empty()) << "no frames, no rate";
  // 900 slots in 10 s, then 1,200 (above the limit of 90), then 22 in 5 s (4.4 rounds to 4).
  for (auto [slots, at] : {std::pair{900, 115.0}, {2100, 125.0}, {2122, 130.0}}) {
    diagnostics.update([slots = slots](PipelineCounters& c) { c.capturedFrameCount = slots; });
    report().reportIfDue(at);
  }
  // One rate per report once frames arrive: 90, then 120 capped to 90, then 4.
  EXPECT_EQ(frameRates, (std::vector<double>{90, 90, 4}));
}

TEST_F(PipelineReportTest, ConnectedBridgeReportsLinkTroubleWhenNoHeadsetAppStreams) {
  // dlopen on the path the bridge is loaded from returns that same library, so the fake's controls
  // reach the bridge under test.
  void* library = ::dlopen(FAKE_QUOR_BRIDGE, RTLD_NOW);
  ASSERT_NE(library, nullptr);
  reinterpret_cast<void (*)()>(::dlsym(library, "fake_quor_reset"))();
  FakeQuorControl& fake =
      *reinterpret_cast<FakeQuorControl* (*)()>(::dlsym(library, "fake_quor_control"))();
  bridge = loadQUORBridge(FAKE_QUOR_BRIDGE);
  ASSERT_TRUE(bridge);
  // Loading writes its own line; clearing it leaves only what the report writes.
  lines.clear();
  fake.linkTrouble = 4;
  report().reportIfDue(105);
  // With no client connected the report does not read the link-trouble count, so the fake still
  // holds 4.
  EXPECT_EQ(fake.linkTrouble.load(), 4u) << "not asked while the bridge has no client";
  fake.connected = true;
  report().reportIfDue(110);
  // Once connected the count is read and the fake's counter drops to zero; the 4 events over the 5
  // s since 105 lower the bitrate as losses do.
  EXPECT_EQ(fake.linkTrouble.load(), 0u);
  EXPECT_EQ(lines.back(), "HEVC bitrate lowered to 16.0 Mbps (4 loss events in the last 5 s)");
}

// File names come from the injected wall clock, while the spacing comes from the second argument.
// 1000 writes, 1004.9 is under 5 s later and skipped, and 1005 writes with the clock now at
// 1,700,000,001.
TEST(SnapshotWriter, AtMostOneFileEveryFiveSecondsNamedByWallClock) {
  TempDir dir;
  std::time_t clock = 1'700'000'000;
  SnapshotWriter snapshots(dir.path().string(), [&clock] { return clock; });
  BgraFrame picture = makeBgraFrame(6, 4);
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
    picture.pixels[i] = 10;       // blue
    picture.pixels[i + 1] = 20;   // green
    picture.pixels[i + 2] = 200;  // red
  }
  snapshots.writeIfDue(picture, 1000);
  ++clock;
  snapshots.writeIfDue(picture, 1004.9);
  snapshots.writeIfDue(picture, 1005);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frame-1700000000.png", "frame-1700000001.png"}));
  const auto image = kestrova::testing::readPng(dir / "frame-1700000000.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 6);
  EXPECT_EQ(image->height, 4);
  // The bottom-right pixel reads back as red 200, green 20, blue 10, so the BGRA bytes come out in
  // RGB order.
  EXPECT_EQ(std::vector<int>(image->at(5, 3), image->at(5, 3) + 3),
            (std::vector<int>{200, 20, 10}));

  // A folder that does not exist gets no file, and the writer does not create it.
  SnapshotWriter missing((dir / "missing").string(), [] { return std::time_t{1}; });
  missing.writeIfDue(picture, 1000);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(SnapshotWriter, ShowsTheEncodersPlanesInTheirColours) {
  TempDir dir;
  SnapshotWriter snapshots(dir.path().string(), [] { return std::time_t{7}; });
  BgraFrame picture = makeBgraFrame(6, 4);
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
    picture.pixels[i] = 10;
    picture.pixels[i + 1] = 20;
    picture.pixels[i + 2] = 200;
  }
  YuvFrame planes = makeYuvFrame(6, 4);
  // Rows 0 to 4 cover the whole 4-row picture; the snapshot then has to turn the planes back into
  // RGB.
  convertRowsToYuv(picture.pixels.data(), picture.stride, PixelOrder::bgra, 0, 4, planes);
  snapshots.writeIfDue(planes, 1000);
  const auto image = kestrova::testing::readPng(dir / "frame-7.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 6);
  EXPECT_EQ(image->height, 4);
  // A tolerance of 2 allows for rounding on the way through YUV and back.
  for (auto [channel, value] : {std::pair{0, 200}, {1, 20}, {2, 10}}) {
    EXPECT_NEAR(image->at(5, 3)[channel], value, 2) << channel;
  }
}

}  // namespace
}  // namespace kestrova::encoder
