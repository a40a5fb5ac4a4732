// What the video and client-thread tests share: a core context on a session store of their
// own with a clock they step, a plain UDP peer on loopback that sees each datagram as sent, a
// stream socket aimed at it, and a real HEVC encoder and decoder.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quor/server_core/server_core.h"

namespace quor::server_core::testing {

using Bytes = std::vector<std::uint8_t>;

// The core's state for one test: default settings, fresh managers, events kept for reading.
struct TestContext {
  TestContext();
  void edit_settings(const std::function<void(session::Settings&)>& change);
  // Installs a video queue of `capacity` and returns its receiving end.
  BoundedReceiver<VideoPacket> install_video_queue(std::size_t capacity);
  // RequestIdr events received so far (drains the channel, keeping the rest countable).
  int request_idr_count();
  std::vector<CoreEvent> drain_events();

  server_io::SharedSessionStore store;
  std::atomic<Instant> now{Instant(std::chrono::hours(1))};
  CoreEventReceiver events;
  std::shared_ptr<ConnectionContext> context;
  std::vector<CoreEvent> seen;
};

// A UDP socket on 127.0.0.1 that reads whole datagrams.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  std::uint16_t port() const { return port_; }
  // The next datagram, or nothing within `timeout_ms`.
  std::optional<Bytes> recv(int timeout_ms = 5000);
  void send_to(std::uint16_t port, const Bytes& bytes);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A stream socket that sends to `peer_port` on loopback from a port of its own.
struct LoopbackStream {
  LoopbackStream(std::uint16_t peer_port, std::int32_t packet_size);
  std::uint16_t local_port() const;
  sockets::Fd bound;
  std::optional<sockets::StreamSocket> socket;
};

// A stream socket over TCP, opened as the core opens a client's, to a peer on loopback that takes
// the connection and reads nothing: a client that stopped reading its stream.
struct UnreadStream {
  explicit UnreadStream(std::int32_t packet_size);
  // Whether, within `bound`, bytes wait in the core's side that the peer does not take, so that
  // a send that has more to write waits.
  bool stalled(std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Hangs up: a waiting send fails.
  void hang_up() { peer.reset(); }

  std::optional<sockets::StreamSocket> socket;
  std::optional<sockets::Halves> peer;

 private:
  int fd_ = -1;  // the core's side
};

// Real HEVC frames of a small moving picture.
class HevcEncoder {
 public:
  HevcEncoder();
  ~HevcEncoder();
  // VPS, SPS and PPS.
  Bytes parameter_sets();
  // One frame's NAL units and whether it is an IDR frame.
  std::pair<Bytes, bool> encode(bool force_idr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Number of pictures libavcodec decodes from an HEVC byte stream; -1 on a decoding error.
int decode_hevc_frames(const Bytes& stream);

}  // namespace quor::server_core::testing
