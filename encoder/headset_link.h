// The headset app's link: which connection is the video peer, every datagram in both
// directions, the paced video send path run for each encoded frame, and the once-a-second
// eye-frustum and statistics datagrams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/hevc_session.h"
#include "encoder/log.h"
#include "encoder/read_loop.h"
#include "encoder/shared_hands_writer.h"
#include "encoder/udp_service.h"
#include "shared/shared_frame_memory.h"

namespace kestrova::encoder {

inline constexpr std::uint32_t videoChunkMagic = 0x4B535452;   // "RTSK" on the wire
inline constexpr std::uint32_t posePacketMagic = 0x45534F50;   // "POSE"
inline constexpr std::uint32_t streamStatsMagic = 0x54415453;  // "STAT"
inline constexpr std::size_t kVideoHeaderBytes = 96;
inline constexpr std::size_t kVideoChunkPayload = 1100;
inline constexpr std::size_t kPoseDatagramBytes = 271;
inline constexpr std::size_t kPoseWithVelocityBytes = 319;
inline constexpr std::size_t kSourceProjectionBytes = 36;
inline constexpr std::size_t kStreamStatsBytes = 24;

// Remote endpoints the link keeps at once. Anyone on the network can send from as many
// addresses and ports as they like, so the table is bounded; a headset app uses one or two.
inline constexpr std::size_t kMaxEndpoints = 64;
// An endpoint silent this long has ended its flow: its entry goes first when room is needed,
// and its next datagram opens a new connection (as a listener would deliver one), unless it is
// the video peer, which is never dropped.
inline constexpr double kEndpointIdleSeconds = 10;
// Datagrams of one frame handed to the socket in one call when the pacing lets them go.
inline constexpr std::size_t kVideoBatchDatagrams = 64;

// One remote endpoint as the link sees it, from its first datagram until it is replaced.
class Connection {
 public:
  explicit Connection(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  const Endpoint& endpoint() const { return endpoint_; }
  bool retired = false;  // guarded by PeerState::peerLock

 private:
  Endpoint endpoint_;
};

struct HeadsetLinkParts {
  PeerState& peer;
  Diagnostics& diagnostics;
  SharedHandsWriter& hands;
  double sendPacingBytesPerSecond;
  std::function<double()> uptime;             // seconds, monotonic
  std::function<void(double seconds)> sleep;  // pacing pauses
  // Headset statistics text ("CLIENT_STATS " included) from every connection that is not
  // retired, the peer or not.
  std::function<void(const std::string& text)> onHeadsetStatistics;
  // The adaptive bitrate's current value in bits per second, for the statistics datagram.
  std::function<double()> currentBitrate;
  // Game-audio packets sent so far, for the statistics datagram.
  std::function<std::int64_t()> audioPacketsSent;
  // Hands every encoded frame to the streaming bridge first, when one is bound.
  std::function<void(const EncodedFrame&, const FrameContext&)> bridgeSend;
};

class HeadsetLink {
 public:
  explicit HeadsetLink(HeadsetLinkParts parts);

  // The socket to send on; set once before the first datagram arrives.
  void attach(UdpService& udp) { udp_ = &udp; }

  // Receive thread: one datagram from `from`.
  void receive(const Endpoint& from, std::span<const std::uint8_t> datagram);
  void receiveFailed(const std::string& error);

  // Encode thread: sends one encoded frame to the peer, paced and within its deadline.
  void processSampleBuffer(const EncodedFrame& frame, const FrameContext& context);

  // Main thread, at the start of each read-loop step.
  void sendSourceProjectionIfDue(double now, const SharedFrameMemory& memory);
  void sendStreamStatsIfDue(double now);

  // The current peer's endpoint, or none.
  std::optional<Endpoint> peerEndpoint();

  // Remote endpoints known now (receive thread).
  std::size_t endpointCount() const { return connections_.size(); }

 private:
  // One remote endpoint's connection and when it last sent anything.
  struct Flow {
    std::shared_ptr<Connection> connection;
    double lastSeen;
  };

  std::shared_ptr<Connection> connectionFor(const Endpoint& from, double now);
  void dropOneEndpoint(double now);
  void registerVideoPeer(const std::shared_ptr<Connection>& connection, bool handshake);
  void receivePose(const std::shared_ptr<Connection>& connection,
                   std::span<const std::uint8_t> datagram, double now);
  void receiveStatistics(const std::shared_ptr<Connection>& connection,
                         std::span<const std::uint8_t> datagram, double now);
  // Sends the access unit in unit_ to `to`, paced, until `deadline`; false when a datagram
  // failed or the deadline passed first.
  bool sendAccessUnit(const Connection& to, const FrameContext& context, double deadline);

  HeadsetLinkParts parts_;
  UdpService* udp_ = nullptr;

  // Receive thread only.
  std::unordered_map<Endpoint, Flow, EndpointHash> connections_;
  std::int64_t receiveErrors_ = 0;
  // Anyone can send from any address and port: the lines new flows, greetings and poses print are
  // thinned by sender, each kind within a budget of its own.
  SourceLineThinner flowLines_{"\"flow ready\""};
  SourceLineThinner peerLines_{"\"keyframe requested\""};
  SourceLineThinner poseLines_{"\"pose packet\""};

  // Encode thread, under outputLock_.
  std::mutex outputLock_;
  std::vector<std::uint8_t> cachedVPS_, cachedSPS_, cachedPPS_;
  std::vector<std::uint8_t> unit_;  // the frame being sent, reused
  std::int64_t invalidNalFrames_ = 0;
  SourceLineThinner frameLines_{"\"Encoded HEVC frame\""};

  // Main thread only.
  double lastSourceProjectionSentAt_ = kNever;
  std::vector<float> lastSourceProjection_;
  double lastStreamStatsAt_ = kNever;
  std::int64_t lastStreamStatsCounts_[4] = {0, 0, 0, 0};
};

}  // namespace kestrova::encoder
