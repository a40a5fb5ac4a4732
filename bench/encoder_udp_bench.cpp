// The video send path on loopback: an encoded frame cut into 1100-byte chunks behind the
// 96-byte header and sent to the headset peer, against a plain sendmmsg loop of the same
// datagrams, both measured in this run. Pacing is lifted so the path's own cost shows; a
// last row keeps the default 60 Mbit/s pacing. Every wait is bounded: sends never block for
// long on loopback, and the receiver stops with the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "encoder/headset_link.h"
#include "encoder/log.h"
#include "shared/shared_frame_memory.h"

using namespace kestrova::encoder;

namespace {

// Steady-clock seconds as a double; it serves both as the link's uptime and for timing intervals,
// so only differences between readings matter.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A loopback receiver that drains everything sent to it.
struct Receiver {
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A 16 MiB receive buffer is requested so a whole frame's burst of datagrams can queue while
    // the drain thread sits in poll; the kernel may grant less.
    int size = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
    // back into address for the senders to aim at.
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
        // The 50 ms poll timeout bounds how long the destructor's stop can wait; once woken, the
        // nonblocking recv loop empties everything queued, counting datagrams, not bytes.
        if (::poll(&p, 1, 50) > 0) {
          while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++received;
        }
      }
    });
  }
  ~Receiver() {
    // The thread is stopped and joined before the descriptor closes, so it never polls a closed
    // fd.
    drain.request_stop();
    drain.join();
    ::close(fd);
  }
  int fd;
  sockaddr_in address{};
  std::atomic<long> received{0};
  std::jthread drain;
};

// Binds a throwaway socket to port 0, reads the kernel's choice and closes it, leaving that port
// number for openUdpService.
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
  // bytes must be at least 4, or this unsigned subtraction wraps.
  const auto n = static_cast<std::uint32_t>(bytes - 4);
  // A 4-byte big-endian length of what follows, then filler up to bytes in all: 100,000 gives a
  // prefix of 99,996 and 99,996 filler bytes.
  frame.data = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  frame.data.resize(bytes, 0x26);
  return frame;
}

constexpr std::size_t kFrameBytes = 100'000;  // a 20 Mbit/s frame at 24 frames a second
constexpr int kFrames = 300;
constexpr int kRounds = 5;

struct Rate {
  double seconds = 0;
  long datagrams = 0;
  std::int64_t bytes = 0;
  std::int64_t framesWhole = 0;
  // Both rates return 0 when no time was measured, never dividing by zero.
  double perSecond() const { return seconds > 0 ? datagrams / seconds : 0; }
  double mbits() const { return seconds > 0 ? bytes * 8 / seconds / 1e6 : 0; }
};

// The same datagrams, prebuilt, through sendmmsg in batches of 64.
Rate sendmmsgOfTheSame() {
  Receiver receiver;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<std::vector<std::uint8_t>> frameDatagrams;
  // The frame plus its 4-byte prefix, cut at the chunk payload: 100,004 bytes in 1,100-byte chunks
  // gives 90 full chunks and a last one of 1,004, each behind the header.
  for (std::size_t offset = 0; offset < kFrameBytes + 4; offset += kVideoChunkPayload) {
    frameDatagrams.emplace_back(
        kVideoHeaderBytes + std::min(kVideoChunkPayload, kFrameBytes + 4 - offset), 0x26);
  }
  std::vector<iovec> iov(frameDatagrams.size());
  std::vector<mmsghdr> messages(frameDatagrams.size());
  for (std::size_t i = 0; i < frameDatagrams.size(); ++i) {
    iov[i] = {frameDatagrams[i].data(), frameDatagrams[i].size()};
    // Zeroed first so the control and flag fields are empty and only name and iov are set.
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &receiver.address;
    messages[i].msg_hdr.msg_namelen = sizeof receiver.address;
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  Rate rate;
  const double start = now();
  for (int f = 0; f < kFrames; ++f) {
    for (std::size_t i = 0; i < messages.size(); i += 64) {
      // With 91 messages the batches are 64 and then 27.
      const unsigned batch = static_cast<unsigned>(std::min<std::size_t>(64, messages.size() - i));
      ::sendmmsg(fd, messages.data() + i, batch, 0);
    }
    // Totals come from the prebuilt sizes, not from what sendmmsg reports.
    for (const auto& d : frameDatagrams) rate.bytes += static_cast<std::int64_t>(d.size());
    rate.datagrams += static_cast<long>(frameDatagrams.size());
  }
  rate.seconds = now() - start;
  // This loop has no notion of a partial frame, so every frame counts as whole.
  rate.framesWhole = kFrames;
  ::close(fd);
  return rate;
}

// The headset link's video path to a peer on loopback, `frames` frames at `pacing` bytes/s.
std::optional<Rate> videoPath(SharedHandsWriter& hands, double pacing, int frames) {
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
    return std::nullopt;
  }
  link.attach(*udp);
  // The headset endpoint is the receiver's own address, so everything the link sends lands in the
  // drain thread.
  Endpoint headset;
  std::memcpy(&headset.address, &receiver.address, sizeof receiver.address);
  headset.length = sizeof receiver.address;
  // Fed to the link as a datagram from the receiver's address before any frame, so the frames
  // below have a peer to go to.
  link.receive(headset, std::span(reinterpret_cast<const std::uint8_t*>("HELLO_VR"), 8));
  const EncodedFrame frame = frameOf(kFrameBytes);
  const double start = now();
  for (int f = 0; f < frames; ++f) link.processSampleBuffer(frame, FrameContext{});
  // Datagram and byte counts come from the link's diagnostics, not from what the receiver drained.
  const PipelineCounters c = diagnostics.snapshot();
  return Rate{now() - start, static_cast<long>(c.sentVideoPacketCount), c.videoBytesSent,
              c.transmittedFrameCount};
}

// Taken by value and sorted; empty gives 0, and with five rounds it returns index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

// Rounds alternate the two paths, so a change in the machine's load meets both alike; the
// ratio is the median of the rounds' ratios.
int main() {
  // An empty sink keeps the link's logging off the console and out of the timed rounds.
  setLogSink([](const std::string&) {});
  // (100,004 - 1) / 1,100 + 1 = 91, the same count the baseline's cutting loop produces.
  const std::size_t chunks = (kFrameBytes + 4 - 1) / kVideoChunkPayload + 1;
  // One shared memory block backs hands for every round and the paced run.
  auto memory = std::make_unique_for_overwrite<kestrova::SharedFrameMemory>();
  SharedHandsWriter hands(*memory);

  std::printf("%-30s %10s %12s %8s\n", "path (median of rounds)", "Mbit/s", "datagrams/s", "ratio");
  std::vector<double> baseRates, baseMbits, ourRates, ourMbits, ratios;
  std::int64_t whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Rate base = sendmmsgOfTheSame();
    // 1e12 bytes a second makes pacing negligible: a 100,000-byte frame is owed a tenth of a
    // microsecond.
    const std::optional<Rate> ours = videoPath(hands, 1e12, kFrames);
    if (!ours) return 1;
    baseRates.push_back(base.perSecond());
    baseMbits.push_back(base.mbits());
    ourRates.push_back(ours->perSecond());
    ourMbits.push_back(ours->mbits());
    // Each round's own ratio, so the median of ratios pairs each measurement with the baseline
    // taken just before it.
    ratios.push_back(ours->perSecond() / base.perSecond());
    whole += ours->framesWhole;
  }
  std::printf("%-30s %10.0f %12.0f %7.2fx\n", "sendmmsg of the same", median(baseMbits),
              median(baseRates), 1.0);
  std::printf("%-30s %10.0f %12.0f %7.2fx  (%lld of %d frames sent whole; rounds:",
              "video path, pacing lifted", median(ourMbits), median(ourRates), median(ratios),
              static_cast<long long>(whole), kFrames * kRounds);
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf(")\n");
  // 60e6 / 8 is 7,500,000 bytes a second, so 30 frames of 100,000 bytes take at least 0.4 s.
  const std::optional<Rate> paced = videoPath(hands, 60e6 / 8, 30);
  if (!paced) return 1;
  std::printf("%-30s %10.0f %12.0f %8s  (%lld of 30 frames sent whole)\n",
              "video path, 60 Mbit/s pacing", paced->mbits(), paced->perSecond(), "paced",
              static_cast<long long>(paced->framesWhole));
  std::printf(
      "%zu datagrams per %zu-byte frame; per datagram the video path costs %.2fx "
      "sendmmsg\n",
      chunks, kFrameBytes, 1.0 / median(ratios));
  return 0;
}
