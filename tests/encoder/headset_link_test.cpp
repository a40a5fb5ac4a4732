// The headset link in-process, with a recording socket and a fake clock.
#include "encoder/headset_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "encoder/log.h"
#include "tests/support/test_support.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::PrintTo;
using kestrova::testing::TempDir;

// Stands in for the socket: send copies every datagram into sent instead of sending it, while
// sendBatch only records the batch size and start time before deferring to the base
// UdpService::sendBatch. sent and sentAt are filled only in send, so datagrams of a batch appear
// there only as far as the base sendBatch passes them to send.
class RecordingUdp final : public UdpService {
 public:
  // The datagram is recorded and time-stamped before onSend runs, so a hook that advances the
  // clock moves the stamp of the next datagram, not this one.
  int send(const Endpoint& to, std::span<const std::uint8_t> datagram) override {
    sent.push_back({to, std::vector<std::uint8_t>(datagram.begin(), datagram.end())});
    if (clock) sentAt.push_back(*clock);
    if (onSend) onSend();
    // Zero reports success; a test stores an errno value such as ENOBUFS to make this and every
    // later send fail, and the failed attempt still stays in sent.
    return failWith;
  }
  std::size_t sendBatch(const Endpoint& to, std::span<const DatagramParts> datagrams,
                        int& error) override {
    batches.push_back(datagrams.size());
    if (clock) batchStartedAt.push_back(*clock);
    return UdpService::sendBatch(to, datagrams, error);
  }
  std::uint16_t port() const override { return 9999; }
  std::vector<std::pair<Endpoint, std::vector<std::uint8_t>>> sent;
  std::vector<std::size_t> batches;  // datagrams per sendBatch call
  // When set, the time each datagram was sent and each batch started.
  const double* clock = nullptr;
  std::vector<double> sentAt, batchStartedAt;
  // Returned by every send until a test changes it.
  int failWith = 0;
  std::function<void()> onSend;
};

// Builds an IPv4 loopback endpoint with port and address in network byte order and length set to
// sizeof(sockaddr_in); port 0 lets bind pick a free port, as the real-socket test does.
Endpoint endpoint(std::uint16_t port) {
  Endpoint e;
  auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  e.length = sizeof(sockaddr_in);
  return e;
}

// A source on any loopback address, as a sender forging its address could claim.
Endpoint spoofed(std::uint32_t address, std::uint16_t port) {
  Endpoint e = endpoint(port);
  reinterpret_cast<sockaddr_in*>(&e.address)->sin_addr.s_addr = htonl(address);
  return e;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Reads a little-endian 32-bit field at byte offset at; the top byte is widened to uint32 first so
// shifting a value of 128 or more by 24 stays defined instead of overflowing int.
std::uint32_t u32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

// A frame whose single NAL unit is `payload` bytes long.
EncodedFrame frameOf(std::size_t payload, bool key) {
  // The single NAL unit carries a 4-byte big-endian length prefix followed by the body, so
  // frameOf(10, ...) is 14 bytes long, the size quoted in the broken-frame log line.
  EncodedFrame frame;
  frame.keyFrame = key;
  const auto n = static_cast<std::uint32_t>(payload);
  frame.data = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  frame.data.resize(4 + payload, 0x26);
  return frame;
}

// Each test gets a fresh link over shared frame memory in a temporary directory, with a pacing
// rate of 1e12 bytes per second and a sleep that returns at once, so pacing never holds a datagram
// back, and with uptime read from the fake clock now. Members are initialised in declaration
// order, so dir, opened, hands, peer, diagnostics, now and the recorders must stay declared above
// link, which reads them while it is built and later through its callbacks.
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
    // Every log line goes into lines; the earlier sink is kept so the destructor can put it back
    // for later tests.
    previous = setLogSink([this](const std::string& line) { lines.push_back(line); });
    // The link gets the recording socket only after construction; every datagram it sends in these
    // tests goes to udp.
    link.attach(udp);
  }
  ~HeadsetLinkTest() override { setLogSink(previous); }

  void receive(std::uint16_t from, const std::vector<std::uint8_t>& datagram) {
    link.receive(endpoint(from), datagram);
  }
  // Byte i is i*7+3; because 7 is odd the values differ across any 256 consecutive positions, so a
  // field copied from a wrong offset fails the memcmp checks. The first four bytes are the pose
  // magic.
  std::vector<std::uint8_t> pose(std::size_t size) {
    std::vector<std::uint8_t> d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::memcpy(d.data(), "POSE", 4);
    return d;
  }
  std::uint64_t generation() {
    // peerGeneration is read under peerLock, the same lock the link is expected to hold while
    // changing the peer.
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

// One datagram from port 5000 on a fresh link, with no earlier peer.
TEST_P(IncomingDatagram, OnlyExactGreetingsAndFullPosesMakeAPeer) {
  receive(5000, GetParam().datagram);
  EXPECT_EQ(link.peerEndpoint().has_value(), GetParam().becomesPeer);
}

std::vector<std::uint8_t> poseBytes(std::size_t size, const char* magic) {
  // Bodies are filled with 1s; only the magic and the length vary between cases.
  std::vector<std::uint8_t> d(size, 1);
  std::memcpy(d.data(), magic, 4);
  return d;
}

// Greetings must match byte for byte, with no trailing newline, no change of case and no shortened
// text. Poses need at least 271 bytes and either the magic or its reversed form. A statistics text
// or an empty datagram never makes a peer.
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

// Each size is written and read back through the shared memory, and byte ranges of the datagram
// are compared with ranges of the SharedHands record. Datagram bytes 4 to 7 are not checked. A
// 400-byte datagram must behave exactly like a 319-byte one.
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
    // Datagram bytes 8 to 15 land at record offset 244.
    expect(8, 244, 8);
    expect(16, 0, 192);    // the three matrices
    expect(208, 192, 28);  // hand states, triggers, buttons, sticks
    expect(236, 252, 32);  // eye tangents
    expect(268, 284, 3);   // grips, head valid
    // Only datagrams of 319 bytes or more carry the four extended 12-byte fields, and only they
    // set extendedValid.
    if (size >= 319) {
      expect(271, 232, 12);
      expect(283, 220, 12);
      expect(295, 287, 12);
      expect(307, 299, 12);
    }
    EXPECT_EQ(read.extendedValid, size >= 319 ? 1 : 0);
  }
  // Every pose is counted, whatever its size.
  EXPECT_EQ(diagnostics.snapshot().posePacketCount, 3);
}

TEST_F(HeadsetLinkTest, PeerLifecycle) {
  receive(5000, pose(271));
  const std::uint64_t first = generation();
  // A second pose from the same sender must leave the generation unchanged.
  receive(5000, pose(271));
  EXPECT_EQ(generation(), first) << "a pose from the peer changes nothing";
  {
    std::lock_guard lock(peer.peerLock);
    peer.peerNeedsKeyFrame = false;
    peer.keyFrameRequested = false;
  }
  // A greeting from the current peer advances the generation by one and asks for a key frame.
  receive(5000, bytes("HELLO_VR"));
  EXPECT_EQ(generation(), first + 1);
  {
    std::lock_guard lock(peer.peerLock);
    EXPECT_TRUE(peer.peerNeedsKeyFrame);
    EXPECT_TRUE(peer.keyFrameRequested);
  }
  // Non-key frames wait for the key frame, uncounted except as compressed.
  link.processSampleBuffer(frameOf(500, false), FrameContext{});
  // The first non-key frame is held back until a key frame arrives, and it is not counted as a
  // transport drop.
  EXPECT_TRUE(udp.sent.empty());
  // 504 bytes fit in one chunk, so each frame that goes out is one datagram.
  link.processSampleBuffer(frameOf(500, true), FrameContext{});
  EXPECT_EQ(udp.sent.size(), 1u);
  link.processSampleBuffer(frameOf(500, false), FrameContext{});
  EXPECT_EQ(udp.sent.size(), 2u);
  const PipelineCounters c = diagnostics.snapshot();
  EXPECT_EQ(c.compressedFrameCount, 3);
  EXPECT_EQ(c.transmittedFrameCount, 2);
  EXPECT_EQ(c.droppedTransportFrames, 0);

  // A new connection takes over; the old one is retired: what it still sends is ignored.
  receive(6000, bytes("HELLO_VR"));
  // A greeting from another port replaces the peer.
  EXPECT_EQ(link.peerEndpoint()->text(), "127.0.0.1:6000");
  const std::uint64_t taken = generation();
  // The replaced sender's pose and greeting must neither take the stream back nor advance the
  // generation.
  receive(5000, pose(271));
  receive(5000, bytes("HELLO_VR"));
  EXPECT_EQ(link.peerEndpoint()->text(), "127.0.0.1:6000");
  EXPECT_EQ(generation(), taken);
}

// Statistics from a bystander that never became the peer still reach onHeadsetStatistics, which
// steers the bitrate. Statistics from a retired connection are dropped. The diagnostics log line
// is written only for the peer, with tabs turned into spaces and uptime shown to three decimals.
TEST_F(HeadsetLinkTest, StatisticsOfEveryLiveConnectionSteerTheBitrateOnlyThePeersArePrinted) {
  receive(5000, bytes("HELLO_VR"));
  receive(6000, bytes("HELLO_VR"));  // 5000 is retired
  receive(5000, bytes("CLIENT_STATS from the retired one incomplete=9"));
  EXPECT_TRUE(statistics.empty()) << "a retired connection is ignored";
  receive(7000, bytes("CLIENT_STATS from a bystander incomplete=4"));
  receive(6000, bytes("CLIENT_STATS fps=90\tlatency=20"));
  EXPECT_EQ(statistics, (std::vector<std::string>{"CLIENT_STATS from a bystander incomplete=4",
                                                  "CLIENT_STATS fps=90 latency=20"}));
  std::vector<std::string> printed;
  for (const auto& l : lines) {
    if (l.starts_with("Headset diagnostics ")) printed.push_back(l);
  }
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "Headset diagnostics uptime=100.000 CLIENT_STATS fps=90 latency=20"}));
}

// accessUnit counts the 4-byte start code that replaces the length prefix, so frameOf(accessUnit -
// 4) gives an access unit of exactly accessUnit bytes.
struct ChunkCase {
  const char* name;
  std::size_t accessUnit;  // bytes after start codes
  std::vector<std::uint32_t> payloads;
};

class Chunking : public HeadsetLinkTest, public ::testing::WithParamInterface<ChunkCase> {};

// Each chunk is a 96-byte header followed by at most 1100 payload bytes. The header holds the
// magic, the sequence, the chunk index, the chunk count, the offset index*1100, the payload
// length, the timestamp at byte 24 and the transform from byte 32. For 2300 bytes the offsets are
// 0, 1100 and 2200 and the payloads are 1100, 1100 and 100.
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

// After the header, a key frame carries VPS, SPS and PPS, each behind a 0,0,0,1 start code, and
// then the frame's own start code. Three 6-byte sets plus 4 make the 22 expected bytes.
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
  // The prefix now claims 200 bytes, but only 10 follow it in the 14-byte frame.
  broken.data[3] = 200;  // longer than the frame
  link.processSampleBuffer(broken, FrameContext{});
  // The broken frame sends nothing, is logged with its claimed length and total size, and leads to
  // a key frame request.
  EXPECT_EQ(udp.sent.size(), 1u);
  EXPECT_EQ(lines.back(), "Discarding invalid HEVC NAL length 200 in 14-byte frame");
  std::lock_guard lock(peer.peerLock);
  EXPECT_TRUE(peer.keyFrameRequested);
}

// A key frame with parameter sets but no frame data is discarded as a NAL of length 0; no datagram
// goes out and nothing counts as transmitted.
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

// 3004 bytes would take three datagrams. The first of them fails, so sent holds the earlier key
// frame plus that one attempt. The frame counts as dropped with one send error, and the peer then
// needs a key frame.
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

// Each send advances the clock by 0.3 s after its stamp, so the four datagrams of 4004 bytes are
// stamped at 100.0, 100.3, 100.6 and 100.9. Every batch starts before the deadline of 100.75, but
// the last datagram leaves after it, so the frame is dropped and a key frame is requested.
TEST_F(HeadsetLinkTest, KeyFrameNotHandedOverWithin750msIsDropped) {
  receive(5000, bytes("HELLO_VR"));
  udp.onSend = [this] { now += 0.3; };
  udp.clock = &now;
  const double deadline = now + 0.75;
  link.processSampleBuffer(frameOf(4000, true), FrameContext{});  // four datagrams
  // Each datagram takes 0.3 s: the last ones are still being sent when the deadline passes.
  for (double started : udp.batchStartedAt) EXPECT_LT(started, deadline);
  EXPECT_GE(udp.sentAt.back(), deadline);
  EXPECT_EQ(diagnostics.snapshot().droppedTransportFrames, 1);
  {
    std::lock_guard lock(peer.peerLock);
    EXPECT_TRUE(peer.peerNeedsKeyFrame);
    EXPECT_TRUE(peer.keyFrameRequested);
  }
  udp.sent.clear();
  // The next key frame starts at 101.2. Its two datagrams are stamped 101.2 and 101.5, well inside
  // 0.75 s, so it counts as transmitted.
  link.processSampleBuffer(frameOf(2000, true), FrameContext{});  // two: done in 0.6 s
  EXPECT_EQ(udp.sent.size(), 2u);
  EXPECT_EQ(diagnostics.snapshot().transmittedFrameCount, 1);
}

TEST_F(HeadsetLinkTest, FrustumAndStatisticsOnceASecondToThePeer) {
  EyeTangentPair tangents{{-1.2f, 1.1f, -1.3f, 1.0f}, {-1.1f, 1.2f, -1.3f, 1.0f}};
  ASSERT_TRUE(writeSourceProjection(hands.memory(), tangents));
  // Before a peer exists neither message is sent.
  link.sendSourceProjectionIfDue(now, hands.memory());
  link.sendStreamStatsIfDue(now);
  EXPECT_TRUE(udp.sent.empty()) << "no peer yet";

  receive(5000, bytes("HELLO_VR"));
  udp.sent.clear();
  // After one second both are due; half a second later neither is, so exactly two datagrams go
  // out.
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
  // Projection message: a 4-byte magic followed by eight floats, four tangents per eye, left eye
  // first.
  ASSERT_EQ(vtan.size(), 36u);
  EXPECT_EQ(u32(vtan, 0), sourceProjectionMagic);
  float left0;
  std::memcpy(&left0, vtan.data() + 4, 4);
  EXPECT_EQ(left0, -1.2f);
  const auto& stat = udp.sent[1].second;
  // Statistics message: a 4-byte magic, then the captured, compressed and transmitted counts as
  // floats, then the bitrate in megabits, so the 20e6 from currentBitrate reads as 20.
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

// Counts the lines that begin with prefix.
int countStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const auto& l) { return l.starts_with(prefix); }));
}

TEST_F(HeadsetLinkTest, SpoofedSourcesGrowNeitherTheTableNorTheLogAndNeverTakeTheStream) {
  receive(5000, bytes("HELLO_VR"));
  receive(6000, bytes("HELLO_VR"));  // 5000 is retired, 6000 streams
  const std::uint64_t streaming = generation();
  lines.clear();
  // Datagrams that claim no peer: junk, statistics, a bad pose magic, a wrong-case greeting.
  const std::vector<std::vector<std::uint8_t>> junk = {
      bytes("x"), bytes("CLIENT_STATS incomplete=1"), poseBytes(271, "POSX"), bytes("hello_vr")};
  constexpr std::uint32_t kSources = 50'000;
  std::size_t mostEndpoints = 0;
  for (std::uint32_t i = 0; i < kSources; ++i) {
    link.receive(spoofed(0x7F000002 + i, static_cast<std::uint16_t>(1024 + i % 50'000)),
                 junk[i % junk.size()]);
    // The replaced headset keeps sending while the flood goes on.
    if (i % 100 == 0) receive(5000, pose(271));
    mostEndpoints = std::max(mostEndpoints, link.endpointCount());
  }
  EXPECT_LE(mostEndpoints, kMaxEndpoints);
  EXPECT_EQ(link.peerEndpoint()->text(), "127.0.0.1:6000");
  EXPECT_EQ(generation(), streaming) << "the retired headset stayed ignored";
  // Within the window only the budget's lines (the two headset flows above took two of them).
  EXPECT_LE(countStartingWith(lines, "Vision Pro flow ready: "),
            static_cast<int>(SourceLineThinner::kLinesPerWindow));
  // The lower bound allows for the two lines already used by the 5000 and 6000 flows before lines
  // was cleared.
  EXPECT_GE(countStartingWith(lines, "Vision Pro flow ready: "),
            static_cast<int>(SourceLineThinner::kLinesPerWindow) - 2);

  // After the flood, video still goes only to the peer.
  link.processSampleBuffer(frameOf(500, true), FrameContext{});
  ASSERT_FALSE(udp.sent.empty());
  EXPECT_EQ(udp.sent.back().first.text(), "127.0.0.1:6000");

  // Another kind of line has its own budget: a headset's greeting from a new address during the
  // flood is written at once, though its flow line waits for the next window.
  lines.clear();
  // The greeting line is written at once even though the flow ready budget is spent.
  link.receive(spoofed(0x0A000005, 7000), bytes("HELLO_VR"));
  EXPECT_EQ(lines, std::vector<std::string>{"Vision Pro endpoint 10.0.0.5:7000; keyframe "
                                            "requested, path=Optional(satisfied)"});
  // The next window names what the budget left out, and writes new flows again.
  now += SourceLineThinner::kWindowSeconds;
  lines.clear();
  link.receive(spoofed(0x7F000002, 10), bytes("x"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("\"flow ready\" lines were left out in the last 10 s"))
      << lines[0];
  EXPECT_EQ(lines[1], "Vision Pro flow ready: 127.0.0.2:10, path=Optional(satisfied)");
}

// Senders that keep their lines for a window's last moment and the next one's first: the two
// together stay within one window's budget.
TEST_F(HeadsetLinkTest, LinesAroundAWindowsEndStayWithinOneBudget) {
  // The first line at 100 starts the window. Two bursts of 50 senders come 0.05 s before and 0.05
  // s after the window's end, and together they still write only kLinesPerWindow lines. A full
  // window later the budget is whole again.
  const auto burst = [&](std::uint32_t first) {
    for (std::uint32_t i = 0; i < 50; ++i) link.receive(spoofed(first + i, 7000), bytes("x"));
  };
  link.receive(spoofed(0x0A000000, 7000), bytes("x"));  // the window's first line
  now += SourceLineThinner::kWindowSeconds - 0.05;
  lines.clear();
  burst(0x0A010000);
  now += 0.1;
  burst(0x0A020000);
  EXPECT_EQ(countStartingWith(lines, "Vision Pro flow ready: "),
            static_cast<int>(SourceLineThinner::kLinesPerWindow));
  // Once the lines of the last moment are a window old, new ones are written again.
  now += SourceLineThinner::kWindowSeconds;
  lines.clear();
  burst(0x0A030000);
  EXPECT_EQ(countStartingWith(lines, "Vision Pro flow ready: "),
            static_cast<int>(SourceLineThinner::kLinesPerWindow));
}

// Once a full idle period has passed, the peer that speaks again keeps its flow and writes no
// second flow ready line. The retired 5000 has been silent and may greet again to become the peer,
// which starts a new flow and writes a new line.
TEST_F(HeadsetLinkTest, SilentEndpointsEndTheirFlowButThePeerIsKept) {
  receive(5000, bytes("HELLO_VR"));
  receive(6000, bytes("HELLO_VR"));  // 5000 is retired
  now += kEndpointIdleSeconds;
  receive(6000, bytes("CLIENT_STATS fps=90"));
  EXPECT_EQ(countStartingWith(lines, "Vision Pro flow ready: 127.0.0.1:6000"), 1)
      << "the silent peer keeps its connection";
  // The retired headset was silent long enough for its flow to end: it may come back.
  receive(5000, bytes("HELLO_VR"));
  EXPECT_EQ(link.peerEndpoint()->text(), "127.0.0.1:5000");
  EXPECT_EQ(countStartingWith(lines, "Vision Pro flow ready: 127.0.0.1:5000"), 2);
}

TEST_F(HeadsetLinkTest, RepeatedKeyFrameRequestsAreAllHonouredButThinnedInTheLog) {
  constexpr int kRequests = 20'000;
  // Spread over 5 s: the thinning goes by time, not by count, so a faster flood writes no more.
  for (int i = 0; i < kRequests; ++i) {
    receive(5000, bytes("REQUEST_KEYFRAME"));
    now += 5.0 / kRequests;
  }
  EXPECT_EQ(generation(), static_cast<std::uint64_t>(kRequests));
  EXPECT_EQ(countStartingWith(lines, "Vision Pro endpoint 127.0.0.1:5000; keyframe requested"), 1);
  now += SourceLineThinner::kWindowSeconds;
  lines.clear();
  receive(5000, bytes("REQUEST_KEYFRAME"));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Vision Pro endpoint 127.0.0.1:5000; keyframe requested, "
                       "path=Optional(satisfied) (19999 more like this in the last 15 s)"});
}

// 100,000 poses from one sender over ten seconds are all counted but write one line, numbered by
// the global pose count. A new sender's first pose is written at once as #100001. Its two repeats
// are reported by its next line, #100004, after the window.
TEST_F(HeadsetLinkTest, PoseLinesGoBySenderAndTimeWhileEveryPoseIsCounted) {
  const auto poseLines = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with("Received Vision Pro pose packet ")) out.push_back(l);
    }
    return out;
  };
  // Ten seconds of one sender at 10 kHz.
  constexpr int kPoses = 100'000;
  const auto datagram = pose(271);
  for (int i = 0; i < kPoses; ++i) {
    receive(5000, datagram);
    now += 10.0 / kPoses;
  }
  EXPECT_EQ(diagnostics.snapshot().posePacketCount, kPoses);
  EXPECT_EQ(poseLines(),
            std::vector<std::string>{"Received Vision Pro pose packet #1 (271 bytes)"});

  // Another sender's first pose is written at once; its repeats are named by its next line.
  lines.clear();
  for (int i = 0; i < 3; ++i) link.receive(spoofed(0x0A000005, 7000), datagram);
  EXPECT_EQ(poseLines(),
            std::vector<std::string>{"Received Vision Pro pose packet #100001 (271 bytes)"});
  now += SourceLineThinner::kWindowSeconds;
  lines.clear();
  link.receive(spoofed(0x0A000005, 7000), datagram);
  EXPECT_EQ(poseLines(), std::vector<std::string>{"Received Vision Pro pose packet #100004 (271 "
                                                  "bytes) (2 more like this in the last 10 s)"});
  EXPECT_EQ(diagnostics.snapshot().posePacketCount, kPoses + 4);
}

// Senders that each make themselves the peer and then send statistics of broken bytes, ten
// seconds of them: the line keeps its spacing whoever the peer is, each line is cut, and the
// bitrate still hears every text.
TEST_F(HeadsetLinkTest, DiagnosticsLineKeepsItsSpacingAcrossPeersAndIsCut) {
  std::vector<std::uint8_t> broken = bytes("CLIENT_STATS ");
  broken.resize(1200, 0xFF);
  const auto datagram = pose(271);
  constexpr int kSenders = 250, kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    for (std::uint32_t i = 0; i < kSenders; ++i) {
      // A new port each round: no sender is one that an earlier one replaced.
      const Endpoint from = spoofed(0x7F030001 + i, static_cast<std::uint16_t>(40000 + round));
      link.receive(from, datagram);
      link.receive(from, broken);
    }
    now += 10.0 / kRounds;
  }
  std::vector<std::string> printed;
  for (const auto& l : lines) {
    if (l.starts_with("Headset diagnostics ")) printed.push_back(l);
  }
  // At 100, about 104 and about 108.
  ASSERT_EQ(printed.size(), 3u);
  const std::string head = "Headset diagnostics uptime=100.000 CLIENT_STATS ";
  EXPECT_TRUE(printed[0].starts_with(head + "\xEF\xBF\xBD")) << printed[0];
  for (const auto& l : printed) {
    EXPECT_LE(l.size(), 512u);
    EXPECT_GE(l.size(), 500u);
    EXPECT_TRUE(l.ends_with("\xEF\xBF\xBD")) << "cut at the end of a character";
  }
  // All 25,000 texts reach the callback uncut. Each of the 1187 invalid bytes becomes three bytes,
  // which gives 13 + 3*1187 = 3574.
  ASSERT_EQ(statistics.size(), static_cast<std::size_t>(kSenders * kRounds));
  EXPECT_EQ(statistics.back().size(), 13 + 3 * (1200 - 13u)) << "the bitrate gets the whole text";
}

// Greetings that each ask for a key frame, each followed by the key frame: past the process's
// first frames, a line per peer and window, within the budget across peers.
TEST_F(HeadsetLinkTest, KeyFrameLinesGoByPeerAndTime) {
  // The first three key frames are always logged. After that, 1000 greetings from one address on
  // 250 ports write only kLinesPerSource lines, so the thinning goes by address rather than port.
  // Then 1000 greetings from 250 addresses write one summary line plus kLinesPerWindow lines.
  const auto frameLines = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find("Encoded HEVC frame") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  for (int i = 0; i < 3; ++i) {
    receive(5000, bytes("REQUEST_KEYFRAME"));
    link.processSampleBuffer(frameOf(500, true), FrameContext{});
  }
  EXPECT_EQ(frameLines().size(), 3u) << "the process's first frames";

  // Ten seconds of one address from many ports, then ten of many addresses.
  lines.clear();
  for (int i = 0; i < 1000; ++i) {
    link.receive(spoofed(0x7F000001, static_cast<std::uint16_t>(20000 + i % 250)),
                 bytes("HELLO_VR"));
    link.processSampleBuffer(frameOf(500, true), FrameContext{});
    now += 0.01;
  }
  EXPECT_EQ(frameLines().size(), SourceLineThinner::kLinesPerSource);
  now += SourceLineThinner::kWindowSeconds;
  lines.clear();
  for (int i = 0; i < 1000; ++i) {
    link.receive(spoofed(0x7F040001 + i % 250, 30000), bytes("HELLO_VR"));
    link.processSampleBuffer(frameOf(500, true), FrameContext{});
    now += 0.01;
  }
  const std::vector<std::string> written = frameLines();
  ASSERT_EQ(written.size(), 1 + SourceLineThinner::kLinesPerWindow);
  EXPECT_TRUE(written[0].ends_with("\"Encoded HEVC frame\" lines were left out in the last 20 s"))
      << written[0];
  // 3 + 1000 + 1000 key frames are all sent, whatever the log shows.
  EXPECT_EQ(diagnostics.snapshot().transmittedFrameCount, 2003) << "every key frame went out";
}

// Pacing of 1196 bytes a millisecond, one full datagram, and a sleep that wakes 2.5 ms late:
// several datagrams are due at each wake and leave in one call, none before its turn.
TEST_F(HeadsetLinkTest, BatchedDatagramsNeverLeaveAheadOfThePacing) {
  // 1,196,000 bytes per second is 1196 bytes a millisecond, which is exactly one 96-byte header
  // plus 1100 payload bytes. Datagram i may therefore leave no earlier than i ms after the start,
  // with 1e-9 allowed for rounding. Each sleep wakes 2.5 ms late, so about three datagrams are due
  // at each wake and leave in one sendBatch call.
  constexpr double kRate = 1'196'000;
  std::vector<double> sleeps;
  HeadsetLink paced(HeadsetLinkParts{.peer = peer,
                                     .diagnostics = diagnostics,
                                     .hands = hands,
                                     .sendPacingBytesPerSecond = kRate,
                                     .uptime = [this] { return now; },
                                     .sleep =
                                         [&](double seconds) {
                                           sleeps.push_back(seconds);
                                           now += seconds + 0.0025;
                                         },
                                     .onHeadsetStatistics = {},
                                     .currentBitrate = {},
                                     .audioPacketsSent = {},
                                     .bridgeSend = {}});
  paced.attach(udp);
  udp.clock = &now;
  paced.receive(endpoint(5000), bytes("HELLO_VR"));
  const double start = now;
  // 32,996 bytes plus the 4-byte start code make exactly 30 full chunks.
  paced.processSampleBuffer(frameOf(30 * 1100 - 4, true), FrameContext{});
  ASSERT_EQ(udp.sentAt.size(), 30u);
  for (std::size_t i = 0; i < udp.sentAt.size(); ++i) {
    EXPECT_GE(udp.sentAt[i], start + static_cast<double>(i) * 1196 / kRate - 1e-9) << i;
  }
  EXPECT_GT(*std::max_element(udp.batches.begin(), udp.batches.end()), 1u);
  EXPECT_LT(udp.batches.size(), 30u);
  // No single sleep exceeds 10 ms, even though the whole frame takes about 30 ms.
  for (double s : sleeps) EXPECT_LE(s, 0.01);
  EXPECT_EQ(diagnostics.snapshot().transmittedFrameCount, 1);
  EXPECT_EQ(diagnostics.snapshot().sentVideoPacketCount, 30);
}

// The real socket: a batch larger than one system call takes arrives whole, in order, each
// datagram its header followed by its body.
TEST(UdpServiceBatch, DatagramsOfABatchArriveWholeAndInOrder) {
  // Uses a real loopback socket pair, with no fake.
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  // A 4 MiB receive buffer holds all 150 datagrams before any are read, so none is dropped before
  // recv.
  int size = 4 << 20;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  Endpoint to = endpoint(0);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&to.address), to.length), 0);
  // The receiver was bound to port 0, so getsockname gives the port the system picked.
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&to.address), &to.length), 0);
  std::string error;
  auto udp = openUdpService(kestrova::testing::freeUdpPort(), {}, {}, error);
  ASSERT_TRUE(udp) << error;

  constexpr std::size_t kDatagrams = 150;
  std::vector<std::vector<std::uint8_t>> heads, bodies;
  std::vector<DatagramParts> batch;
  // Datagram i has a header filled with i and a body of 1 + 7i bytes filled with i+1. Every size
  // and content differs, so a reordered, merged or cut datagram fails the checks.
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    heads.push_back(std::vector<std::uint8_t>(96, static_cast<std::uint8_t>(i)));
    bodies.push_back(std::vector<std::uint8_t>(1 + i * 7, static_cast<std::uint8_t>(i + 1)));
  }
  for (std::size_t i = 0; i < kDatagrams; ++i) batch.push_back({heads[i], bodies[i]});
  // failure starts at -1 so the test can see that sendBatch wrote 0 into it.
  int failure = -1;
  EXPECT_EQ(udp->sendBatch(to, batch, failure), kDatagrams);
  EXPECT_EQ(failure, 0);

  // Five seconds of receive timeout make a lost datagram fail recv instead of hanging the test.
  timeval wait{5, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<std::uint8_t> buffer(65536);
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(96 + bodies[i].size())) << i;
    EXPECT_TRUE(std::equal(heads[i].begin(), heads[i].end(), buffer.begin())) << i;
    EXPECT_TRUE(std::equal(bodies[i].begin(), bodies[i].end(), buffer.begin() + 96)) << i;
  }
  ::close(receiver);
}

}  // namespace
}  // namespace kestrova::encoder
