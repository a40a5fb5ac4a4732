// The video send path on loopback: an encoded frame cut into 1100-byte chunks behind the
// 96-byte header and sent to the headset peer, against a plain sendmmsg loop of the same
// datagrams, both measured in this run. Pacing is lifted so the path's own cost shows; a
// last row keeps the default 60 Mbit/s pacing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "encoder/headset_link.h"
#include "encoder/log.h"
#include "shared/shared_frame_memory.h"

using namespace kestrova::encoder;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A loopback receiver that drains everything sent to it.
struct Receiver {
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    drain = std::jthread([this](std::stop_token stop) {
      std::vector<std::uint8_t> buffer(65536);
      while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++received;
        }
      }
    });
  }
  ~Receiver() {
    drain.request_stop();
    drain.join();
    ::close(fd);
  }
  int fd;
  sockaddr_in address{};
  std::atomic<long> received{0};
  std::jthread drain;
};

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

EncodedFrame frameOf(std::size_t bytes) {
  EncodedFrame frame;
  frame.keyFrame = true;
  const auto n = static_cast<std::uint32_t>(bytes - 4);
  frame.data = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  frame.data.resize(bytes, 0x26);
  return frame;
}

}  // namespace

int main() {
  setLogSink([](const std::string&) {});
  constexpr std::size_t kFrameBytes = 100'000;  // a 20 Mbit/s frame at 24 frames a second
  constexpr int kFrames = 300;
  const std::size_t chunks = (kFrameBytes + 4 - 1) / kVideoChunkPayload + 1;

  auto memory = std::make_unique_for_overwrite<kestrova::SharedFrameMemory>();
  SharedHandsWriter hands(*memory);
  std::printf("%-28s %10s %12s %8s\n", "path", "Mbit/s", "datagrams/s", "ratio");

  // Baseline: the same datagrams, prebuilt, through sendmmsg in batches of 64.
  double baselineSeconds = 0;
  long datagrams = 0;
  std::size_t bytes = 0;
  {
    Receiver receiver;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<std::vector<std::uint8_t>> frameDatagrams;
    for (std::size_t offset = 0; offset < kFrameBytes + 4; offset += kVideoChunkPayload) {
      frameDatagrams.emplace_back(
          kVideoHeaderBytes + std::min(kVideoChunkPayload, kFrameBytes + 4 - offset), 0x26);
    }
    std::vector<iovec> iov(frameDatagrams.size());
    std::vector<mmsghdr> messages(frameDatagrams.size());
    for (std::size_t i = 0; i < frameDatagrams.size(); ++i) {
      iov[i] = {frameDatagrams[i].data(), frameDatagrams[i].size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &receiver.address;
      messages[i].msg_hdr.msg_namelen = sizeof receiver.address;
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const double start = now();
    for (int f = 0; f < kFrames; ++f) {
      for (std::size_t i = 0; i < messages.size(); i += 64) {
        const unsigned batch =
            static_cast<unsigned>(std::min<std::size_t>(64, messages.size() - i));
        ::sendmmsg(fd, messages.data() + i, batch, 0);
      }
      for (const auto& d : frameDatagrams) bytes += d.size();
      datagrams += static_cast<long>(frameDatagrams.size());
    }
    baselineSeconds = now() - start;
    ::close(fd);
  }
  std::printf("%-28s %10.0f %12.0f %7.2fx\n", "sendmmsg of the same",
              bytes * 8 / baselineSeconds / 1e6, datagrams / baselineSeconds, 1.0);

  for (double pacing : {1e12, 60e6 / 8}) {
    Receiver receiver;
    PeerState peer;
    Diagnostics diagnostics;
    HeadsetLink link(HeadsetLinkParts{
        .peer = peer,
        .diagnostics = diagnostics,
        .hands = hands,
        .sendPacingBytesPerSecond = pacing,
        .uptime = now,
        .sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); },
        .onHeadsetStatistics = {},
        .currentBitrate = {},
        .audioPacketsSent = {},
        .bridgeSend = {}});
    std::string error;
    auto udp = openUdpService(
        freePort(), [&link](const Endpoint& from, auto d) { link.receive(from, d); }, {}, error);
    if (!udp) {
      std::printf("no socket: %s\n", error.c_str());
      return 1;
    }
    link.attach(*udp);
    Endpoint headset;
    std::memcpy(&headset.address, &receiver.address, sizeof receiver.address);
    headset.length = sizeof receiver.address;
    link.receive(headset, std::span(reinterpret_cast<const std::uint8_t*>("HELLO_VR"), 8));
    const EncodedFrame frame = frameOf(kFrameBytes);
    const int frames = pacing > 1e9 ? kFrames : 30;
    const double start = now();
    for (int f = 0; f < frames; ++f) link.processSampleBuffer(frame, FrameContext{});
    const double seconds = now() - start;
    const PipelineCounters c = diagnostics.snapshot();
    const bool lifted = pacing > 1e9;
    char ratio[16] = "paced";
    if (lifted) {
      std::snprintf(ratio, sizeof ratio, "%.2fx",
                    (c.sentVideoPacketCount / seconds) / (datagrams / baselineSeconds));
    }
    std::printf("%-28s %10.0f %12.0f %8s  (%lld of %d frames sent whole)\n",
                lifted ? "video path, pacing lifted" : "video path, 60 Mbit/s pacing",
                c.videoBytesSent * 8 / seconds / 1e6, c.sentVideoPacketCount / seconds, ratio,
                static_cast<long long>(c.transmittedFrameCount), frames);
  }
  std::printf("%zu datagrams per %zu-byte frame\n", chunks, kFrameBytes);
  return 0;
}
