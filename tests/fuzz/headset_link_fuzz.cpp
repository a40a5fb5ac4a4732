// libFuzzer target for the headset app's link in the encoder: datagrams from any number of
// source addresses and ports (IPv4 and IPv6), the clock stepping between them, and now and
// then an encoded frame sent to whoever is the peer. A pose datagram from the sender that is
// the peer afterwards must be in the shared pose record as it came.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <memory>

#include "encoder/headset_link.h"
#include "encoder/log.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace kestrova::encoder;
using kestrova::fuzz::check;
using kestrova::fuzz::FuzzInput;

class DropUdp final : public UdpService {
 public:
  int send(const Endpoint&, std::span<const std::uint8_t>) override { return 0; }
  std::uint16_t port() const override { return 9999; }
};

// The shared frame file, made once: 256 MiB that stay sparse, in the temporary folder.
kestrova::SharedFrameMemory& memory() {
  static kestrova::SharedMapResult* opened = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kestrova-fuzz-link-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto* made = new kestrova::SharedMapResult(
        kestrova::createSharedFrameMemory(dir / "vr_shared_frame.dat"));
    // The mapping stays; the file need not.
    std::filesystem::remove_all(dir);
    if (!made->mapping.valid()) kestrova::fuzz::fail("cannot map the shared frame file");
    setLogSink([](const std::string&) {});
    return made;
  }();
  return *opened->mapping.memory();
}

Endpoint endpoint(std::uint8_t who, std::uint16_t port) {
  Endpoint e;
  if (who & 0x80) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr.s6_addr[15] = who;
    e.length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK + who);
    e.length = sizeof(sockaddr_in);
  }
  return e;
}

// A key frame of one small NAL unit, with parameter sets, as the HEVC session hands it over.
EncodedFrame small_frame(std::size_t payload) {
  EncodedFrame frame;
  frame.keyFrame = true;
  frame.vps = {0x40, 0x01, 0x0C};
  frame.sps = {0x42, 0x01, 0x01};
  frame.pps = {0x44, 0x01, 0xC1};
  const auto n = static_cast<std::uint32_t>(payload);
  frame.data = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  frame.data.resize(4 + payload, 0x26);
  frame.data[4] = 0x26;
  frame.data[5] = 0x01;
  return frame;
}

bool is_pose(std::span<const std::uint8_t> d) {
  if (d.size() < kPoseDatagramBytes) return false;
  std::uint32_t magic;
  std::memcpy(&magic, d.data(), 4);
  return magic == posePacketMagic || magic == __builtin_bswap32(posePacketMagic);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& shared = memory();
  PeerState peer;
  Diagnostics diagnostics;
  SharedHandsWriter hands(shared);
  DropUdp udp;
  double now = 100.0;
  HeadsetLink link(HeadsetLinkParts{.peer = peer,
                                    .diagnostics = diagnostics,
                                    .hands = hands,
                                    .sendPacingBytesPerSecond = 1e12,
                                    .uptime = [&now] { return now; },
                                    .sleep = [](double) {},
                                    .onHeadsetStatistics = [](const std::string&) {},
                                    .currentBitrate = [] { return 20e6; },
                                    .audioPacketsSent = [] { return std::int64_t{0}; },
                                    .bridgeSend = {}});
  link.attach(udp);

  FuzzInput in(data, size);
  while (!in.empty()) {
    const std::uint8_t who = in.byte();
    const std::uint16_t port = in.u16();
    now += in.byte() / 16.0;
    if (who == 0x7F) {
      FrameContext context;
      context.sequence = port;
      link.processSampleBuffer(small_frame(port % 4000 + 2), context);
      continue;
    }
    const Endpoint from = endpoint(who, port);
    const auto datagram = in.piece();
    link.receive(from, datagram);
    if (is_pose(datagram) && link.peerEndpoint() == from) {
      check(std::memcmp(shared.hands.headTransform, datagram.data() + 16, 64) == 0,
            "the peer's pose datagram did not reach the shared pose record");
    }
  }
  link.sendStreamStatsIfDue(now + 1);
  return 0;
}
