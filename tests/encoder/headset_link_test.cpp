// The headset link in-process, with a recording socket and a fake clock.
#include "encoder/headset_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "encoder/log.h"
#include "tests/support/test_support.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::TempDir;

class RecordingUdp final : public UdpService {
 public:
  int send(const Endpoint& to, std::span<const std::uint8_t> datagram) override {
    sent.push_back({to, std::vector<std::uint8_t>(datagram.begin(), datagram.end())});
    if (onSend) onSend();
    return failWith;
  }
  std::uint16_t port() const override { return 9999; }
  std::vector<std::pair<Endpoint, std::vector<std::uint8_t>>> sent;
  int failWith = 0;
  std::function<void()> onSend;
};

Endpoint endpoint(std::uint16_t port) {
  Endpoint e;
  auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  e.length = sizeof(sockaddr_in);
  return e;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::uint32_t u32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

// A frame whose single NAL unit is `payload` bytes long.
EncodedFrame frameOf(std::size_t payload, bool key) {
  EncodedFrame frame;
  frame.keyFrame = key;
  const auto n = static_cast<std::uint32_t>(payload);
  frame.data = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  frame.data.resize(4 + payload, 0x26);
  return frame;
}

class HeadsetLinkTest : public ::testing::Test {
 protected:
  HeadsetLinkTest()
      : opened(createSharedFrameMemory(dir / "vr_shared_frame.dat")),
        hands(*opened.mapping.memory()),
        link(HeadsetLinkParts{
            .peer = peer,
            .diagnostics = diagnostics,
            .hands = hands,
            .sendPacingBytesPerSecond = 1e12,
            .uptime = [this] { return now; },
            .sleep = [](double) {},
            .onHeadsetStatistics = [this](const std::string& text) { statistics.push_back(text); },
            .currentBitrate = [] { return 20e6; },
            .audioPacketsSent = [] { return std::int64_t{0}; },
            .bridgeSend = {}}) {
    previous = setLogSink([this](const std::string& line) { lines.push_back(line); });
    link.attach(udp);
  }
  ~HeadsetLinkTest() override { setLogSink(previous); }

  void receive(std::uint16_t from, const std::vector<std::uint8_t>& datagram) {
    link.receive(endpoint(from), datagram);
  }
  std::vector<std::uint8_t> pose(std::size_t size) {
    std::vector<std::uint8_t> d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::memcpy(d.data(), "POSE", 4);
    return d;
  }
  std::uint64_t generation() {
    std::lock_guard lock(peer.peerLock);
    return peer.peerGeneration;
  }

  TempDir dir;
  SharedMapResult opened;
  SharedHandsWriter hands;
  PeerState peer;
  Diagnostics diagnostics;
  RecordingUdp udp;
  double now = 100.0;
  std::vector<std::string> statistics, lines;
  HeadsetLink link;
  LogSink previous;
};

struct DatagramCase {
  const char* name;
  std::vector<std::uint8_t> datagram;
  bool becomesPeer;
};

class IncomingDatagram : public HeadsetLinkTest,
                         public ::testing::WithParamInterface<DatagramCase> {};

TEST_P(IncomingDatagram, OnlyExactGreetingsAndFullPosesMakeAPeer) {
  receive(5000, GetParam().datagram);
  EXPECT_EQ(link.peerEndpoint().has_value(), GetParam().becomesPeer);
}

std::vector<std::uint8_t> poseBytes(std::size_t size, const char* magic) {
  std::vector<std::uint8_t> d(size, 1);
  std::memcpy(d.data(), magic, 4);
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingDatagram,
    ::testing::Values(DatagramCase{"Hello", bytes("HELLO_VR"), true},
                      DatagramCase{"RequestKeyFrame", bytes("REQUEST_KEYFRAME"), true},
                      DatagramCase{"HelloWithLineFeed", bytes("HELLO_VR\n"), false},
                      DatagramCase{"LowerCase", bytes("hello_vr"), false},
                      DatagramCase{"ShortHello", bytes("HELLO_V"), false},
                      DatagramCase{"Pose", poseBytes(271, "POSE"), true},
                      DatagramCase{"SwappedMagic", poseBytes(271, "ESOP"), true},
                      DatagramCase{"PoseTooShort", poseBytes(270, "POSE"), false},
                      DatagramCase{"WrongMagic", poseBytes(400, "POSX"), false},
                      DatagramCase{"Statistics", bytes("CLIENT_STATS fps=90"), false},
                      DatagramCase{"Empty", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeadsetLinkTest, PoseFieldsLandAtTheirOffsets) {
  for (std::size_t size : {271u, 319u, 400u}) {
    const auto datagram = pose(size);
    receive(5000, datagram);
    SharedHands read{};
    ASSERT_TRUE(readSharedHands(hands.memory(), read));
    const auto* record = reinterpret_cast<const std::uint8_t*>(&read);
    auto expect = [&](std::size_t from, std::size_t to, std::size_t n) {
      EXPECT_EQ(std::memcmp(record + to, datagram.data() + from, n), 0)
          << size << " bytes: field from " << from << " to " << to;
    };
    expect(8, 244, 8);
    expect(16, 0, 192);    // the three matrices
    expect(208, 192, 28);  // hand states, triggers, buttons, sticks
    expect(236, 252, 32);  // eye tangents
    expect(268, 284, 3);   // grips, head valid
    if (size >= 319) {
      expect(271, 232, 12);
      expect(283, 220, 12);
      expect(295, 287, 12);
      expect(307, 299, 12);
    }
    EXPECT_EQ(read.extendedValid, size >= 319 ? 1 : 0);
  }
  EXPECT_EQ(diagnostics.snapshot().posePacketCount, 3);
}

TEST_F(HeadsetLinkTest, PeerLifecycle) {
  receive(5000, pose(271));
  const std::uint64_t first = generation();
  receive(5000, pose(271));
  EXPECT_EQ(generation(), first) << "a pose from the peer changes nothing";
  {
    std::lock_guard lock(peer.peerLock);
    peer.peerNeedsKeyFrame = false;
    peer.keyFrameRequested = false;
  }
  receive(5000, bytes("HELLO_VR"));
  EXPECT_EQ(generation(), first + 1);
  {
    std::lock_guard lock(peer.peerLock);
    EXPECT_TRUE(peer.peerNeedsKeyFrame);
    EXPECT_TRUE(peer.keyFrameRequested);
  }
  // Non-key frames wait for the key frame, uncounted except as compressed.
  link.processSampleBuffer(frameOf(500, false), FrameContext{});
  EXPECT_TRUE(udp.sent.empty());
  link.processSampleBuffer(frameOf(500, true), FrameContext{});
  EXPECT_EQ(udp.sent.size(), 1u);
  link.processSampleBuffer(frameOf(500, false), FrameContext{});
  EXPECT_EQ(udp.sent.size(), 2u);
  const PipelineCounters c = diagnostics.snapshot();
  EXPECT_EQ(c.compressedFrameCount, 3);
  EXPECT_EQ(c.transmittedFrameCount, 2);
  EXPECT_EQ(c.droppedTransportFrames, 0);

  // A new connection takes over; the old endpoint's next datagram is a new connection.
  receive(6000, bytes("HELLO_VR"));
  EXPECT_EQ(link.peerEndpoint()->text(), "127.0.0.1:6000");
  receive(5000, bytes("CLIENT_STATS from the old one"));
  EXPECT_TRUE(statistics.empty()) << "statistics from a connection that is not the peer";
  receive(6000, bytes("CLIENT_STATS fps=90\tlatency=20"));
  ASSERT_EQ(statistics.size(), 1u);
  EXPECT_EQ(statistics[0], "CLIENT_STATS fps=90 latency=20");
  int diagnosticsLines = 0;
  for (const auto& l : lines)
    diagnosticsLines += l.starts_with("Headset diagnostics uptime=100.000");
  EXPECT_EQ(diagnosticsLines, 1);
}

struct ChunkCase {
  const char* name;
  std::size_t accessUnit;  // bytes after start codes
  std::vector<std::uint32_t> payloads;
};

class Chunking : public HeadsetLinkTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(Chunking, PayloadsOfAtMost1100BytesBehindTheHeader) {
  receive(5000, bytes("HELLO_VR"));
  FrameContext context;
  context.sequence = 77;
  context.visionTimestamp = 12.5;
  context.transform[0] = 1.5f;
  // The start code adds 4 bytes to the NAL unit.
  link.processSampleBuffer(frameOf(GetParam().accessUnit - 4, true), context);
  ASSERT_EQ(udp.sent.size(), GetParam().payloads.size());
  for (std::size_t i = 0; i < udp.sent.size(); ++i) {
    const auto& d = udp.sent[i].second;
    EXPECT_EQ(u32(d, 0), videoChunkMagic);
    EXPECT_EQ(u32(d, 4), 77u);
    EXPECT_EQ(u32(d, 8), i);
    EXPECT_EQ(u32(d, 12), udp.sent.size());
    EXPECT_EQ(u32(d, 16), i * 1100);
    EXPECT_EQ(u32(d, 20), GetParam().payloads[i]);
    EXPECT_EQ(d.size(), 96 + GetParam().payloads[i]);
    double timestamp;
    std::memcpy(&timestamp, d.data() + 24, 8);
    EXPECT_EQ(timestamp, 12.5);
    float m0;
    std::memcpy(&m0, d.data() + 32, 4);
    EXPECT_EQ(m0, 1.5f);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Chunking,
                         ::testing::Values(ChunkCase{"Exactly1100", 1100, {1100}},
                                           ChunkCase{"Just1101", 1101, {1100, 1}},
                                           ChunkCase{"ThreeChunks", 2300, {1100, 1100, 100}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeadsetLinkTest, KeyFramesCarryParameterSetsAndBrokenFramesAreDropped) {
  receive(5000, bytes("HELLO_VR"));
  EncodedFrame key = frameOf(10, true);
  key.vps = {0x40, 1};
  key.sps = {0x42, 2};
  key.pps = {0x44, 3};
  link.processSampleBuffer(key, FrameContext{});
  ASSERT_EQ(udp.sent.size(), 1u);
  const std::vector<std::uint8_t> expected = {0, 0, 0, 1, 0x40, 1,    0, 0, 0, 1, 0x42,
                                              2, 0, 0, 0, 1,    0x44, 3, 0, 0, 0, 1};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), udp.sent[0].second.begin() + 96));

  EncodedFrame broken = frameOf(10, false);
  broken.data[3] = 200;  // longer than the frame
  link.processSampleBuffer(broken, FrameContext{});
  EXPECT_EQ(udp.sent.size(), 1u);
  EXPECT_EQ(lines.back(), "Discarding invalid HEVC NAL length 200 in 14-byte frame");
  std::lock_guard lock(peer.peerLock);
  EXPECT_TRUE(peer.keyFrameRequested);
}

TEST_F(HeadsetLinkTest, EmptyAccessUnitIsNotCountedAsTransmitted) {
  receive(5000, bytes("HELLO_VR"));
  EncodedFrame empty;
  empty.keyFrame = true;
  empty.vps = {0x40, 1};
  link.processSampleBuffer(empty, FrameContext{});
  EXPECT_TRUE(udp.sent.empty());
  EXPECT_EQ(diagnostics.snapshot().transmittedFrameCount, 0);
  EXPECT_EQ(lines.back(), "Discarding invalid HEVC NAL length 0 in 0-byte frame");
}

TEST_F(HeadsetLinkTest, FailedSendDropsTheFrameAndAsksForAKeyFrame) {
  receive(5000, bytes("HELLO_VR"));
  link.processSampleBuffer(frameOf(10, true), FrameContext{});
  udp.failWith = ENOBUFS;
  link.processSampleBuffer(frameOf(3000, false), FrameContext{});
  EXPECT_EQ(udp.sent.size(), 2u) << "the frame stops at its first failed datagram";
  const PipelineCounters c = diagnostics.snapshot();
  EXPECT_EQ(c.transmittedFrameCount, 1);
  EXPECT_EQ(c.droppedTransportFrames, 1);
  EXPECT_EQ(c.videoPacketSendErrorCount, 1);
  std::lock_guard lock(peer.peerLock);
  EXPECT_TRUE(peer.peerNeedsKeyFrame);
}

TEST_F(HeadsetLinkTest, KeyFrameNotHandedOverWithin750msIsDropped) {
  receive(5000, bytes("HELLO_VR"));
  udp.onSend = [this] { now += 0.3; };
  link.processSampleBuffer(frameOf(4000, true), FrameContext{});  // four datagrams
  EXPECT_EQ(udp.sent.size(), 3u);
  EXPECT_EQ(diagnostics.snapshot().droppedTransportFrames, 1);
  {
    std::lock_guard lock(peer.peerLock);
    EXPECT_TRUE(peer.peerNeedsKeyFrame);
    EXPECT_TRUE(peer.keyFrameRequested);
  }
  udp.sent.clear();
  link.processSampleBuffer(frameOf(2000, true), FrameContext{});  // two: within the deadline
  EXPECT_EQ(udp.sent.size(), 2u);
  EXPECT_EQ(diagnostics.snapshot().transmittedFrameCount, 1);
}

TEST_F(HeadsetLinkTest, FrustumAndStatisticsOnceASecondToThePeer) {
  EyeTangentPair tangents{{-1.2f, 1.1f, -1.3f, 1.0f}, {-1.1f, 1.2f, -1.3f, 1.0f}};
  ASSERT_TRUE(writeSourceProjection(hands.memory(), tangents));
  link.sendSourceProjectionIfDue(now, hands.memory());
  link.sendStreamStatsIfDue(now);
  EXPECT_TRUE(udp.sent.empty()) << "no peer yet";

  receive(5000, bytes("HELLO_VR"));
  udp.sent.clear();
  now += 1.0;
  diagnostics.update([](PipelineCounters& c) {
    c.capturedFrameCount = 90;
    c.compressedFrameCount = 80;
    c.transmittedFrameCount = 70;
  });
  link.sendSourceProjectionIfDue(now, hands.memory());
  link.sendStreamStatsIfDue(now);
  now += 0.5;
  link.sendSourceProjectionIfDue(now, hands.memory());
  link.sendStreamStatsIfDue(now);
  ASSERT_EQ(udp.sent.size(), 2u);
  const auto& vtan = udp.sent[0].second;
  ASSERT_EQ(vtan.size(), 36u);
  EXPECT_EQ(u32(vtan, 0), sourceProjectionMagic);
  float left0;
  std::memcpy(&left0, vtan.data() + 4, 4);
  EXPECT_EQ(left0, -1.2f);
  const auto& stat = udp.sent[1].second;
  ASSERT_EQ(stat.size(), 24u);
  EXPECT_EQ(u32(stat, 0), streamStatsMagic);
  float capture, encoded, sent, bitrate;
  std::memcpy(&capture, stat.data() + 4, 4);
  std::memcpy(&encoded, stat.data() + 8, 4);
  std::memcpy(&sent, stat.data() + 12, 4);
  std::memcpy(&bitrate, stat.data() + 16, 4);
  EXPECT_EQ(capture, 90.0f);
  EXPECT_EQ(encoded, 80.0f);
  EXPECT_EQ(sent, 70.0f);
  EXPECT_EQ(bitrate, 20.0f);
  EXPECT_EQ(lines.back(),
            "SteamVR eye frustum sent to Vision Pro: -1.200 1.100 -1.300 1.000 -1.100 1.200 "
            "-1.300 1.000");
}

}  // namespace
}  // namespace kestrova::encoder
