#include "encoder/headset_link.h"

#include <cmath>
#include <cstring>

#include "encoder/log.h"
#include "encoder/utf8.h"

namespace kestrova::encoder {
namespace {

constexpr std::string_view kHello = "HELLO_VR";
constexpr std::string_view kRequestKeyFrame = "REQUEST_KEYFRAME";
constexpr std::string_view kClientStats = "CLIENT_STATS ";
constexpr std::uint32_t kPoseMagicSwapped = 0x504F5345;
constexpr std::size_t kStatisticsTextLimit = 1200;
constexpr double kClientDiagnosticsSpacing = 4.0;
constexpr double kKeyFrameDeadline = 0.75, kFrameDeadline = 0.25;
constexpr double kMaxPacingSleep = 0.01;

bool equals(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}
bool startsWith(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Little-endian writers into a datagram being built.
void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void putF32(std::uint8_t* at, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  putU32(at, bits);
}
void putF64(std::uint8_t* at, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Where each field of a pose datagram goes in SharedHands: (datagram offset, record offset,
// bytes), in the order they are copied.
struct PoseField {
  std::size_t from, to, bytes;
};
constexpr PoseField kPoseFields[] = {
    {8, 244, 8},    {16, 0, 64},   {80, 64, 64},  {144, 128, 64}, {208, 192, 1},
    {209, 193, 1},  {210, 194, 1}, {211, 195, 1}, {212, 196, 4},  {216, 200, 4},
    {220, 204, 4},  {224, 208, 4}, {228, 212, 4}, {232, 216, 4},  {236, 252, 16},
    {252, 268, 16}, {268, 284, 1}, {269, 285, 1}, {270, 286, 1},
};
constexpr PoseField kVelocityFields[] = {
    {271, 232, 12}, {283, 220, 12}, {295, 287, 12}, {307, 299, 12}};
constexpr std::size_t kExtendedValidOffset = 311;
static_assert(offsetof(SharedHands, extendedValid) == kExtendedValidOffset);

// The headset's text as UTF-8 with broken sequences replaced, each control character a blank.
std::string statisticsText(std::span<const std::uint8_t> bytes) {
  std::u32string text =
      decodeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  for (char32_t& c : text) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  return encodeUtf8(text);
}

}  // namespace

HeadsetLink::HeadsetLink(HeadsetLinkParts parts) : parts_(std::move(parts)) {}

std::optional<Endpoint> HeadsetLink::peerEndpoint() {
  std::lock_guard lock(parts_.peer.peerLock);
  if (!parts_.peer.videoPeer) return std::nullopt;
  return parts_.peer.videoPeer->endpoint();
}

std::shared_ptr<Connection> HeadsetLink::connectionFor(const Endpoint& from) {
  auto it = connections_.find(from);
  if (it != connections_.end()) return it->second;
  auto connection = std::make_shared<Connection>(from);
  connections_.emplace(from, connection);
  logLine("Vision Pro flow ready: " + from.text() + ", path=Optional(satisfied)");
  return connection;
}

void HeadsetLink::receiveFailed(const std::string& error) {
  ++receiveErrors_;
  if (firstOrEvery(receiveErrors_, 100)) logLine("Vision Pro receive failed: " + error);
}

void HeadsetLink::receive(const Endpoint& from, std::span<const std::uint8_t> datagram) {
  const std::shared_ptr<Connection> connection = connectionFor(from);
  {
    std::lock_guard lock(parts_.peer.peerLock);
    if (connection->retired) return;
  }
  if (startsWith(datagram, kClientStats)) {
    receiveStatistics(connection, datagram);
  } else if (equals(datagram, kHello) || equals(datagram, kRequestKeyFrame)) {
    registerVideoPeer(connection, true);
  } else if (datagram.size() >= kPoseDatagramBytes) {
    receivePose(connection, datagram);
  }
}

void HeadsetLink::receiveStatistics(const std::shared_ptr<Connection>& connection,
                                    std::span<const std::uint8_t> datagram) {
  const double now = parts_.uptime();
  bool fromPeer = false, print = false;
  {
    std::lock_guard lock(parts_.peer.peerLock);
    fromPeer = parts_.peer.videoPeer == connection;
    if (fromPeer && now - parts_.peer.lastClientDiagnosticsAt >= kClientDiagnosticsSpacing) {
      parts_.peer.lastClientDiagnosticsAt = now;
      print = true;
    }
  }
  const std::string text =
      statisticsText(datagram.first(std::min(datagram.size(), kStatisticsTextLimit)));
  if (print) logLine(format("Headset diagnostics uptime=%.3f %s", now, text.c_str()));
  // Only the headset being streamed to may steer the bitrate.
  if (fromPeer && parts_.onHeadsetStatistics) parts_.onHeadsetStatistics(text);
}

void HeadsetLink::receivePose(const std::shared_ptr<Connection>& connection,
                              std::span<const std::uint8_t> datagram) {
  const std::uint32_t magic = readU32(datagram, 0);
  if (magic != posePacketMagic && magic != kPoseMagicSwapped) return;
  const double now = parts_.uptime();
  const std::int64_t n = parts_.diagnostics.update([&](PipelineCounters& c) {
    c.lastPoseReceivedAt = now;
    return ++c.posePacketCount;
  });
  if (n == 1 || n % 900 == 0) {
    logLine(format("Received Vision Pro pose packet #%lld (%zu bytes)", static_cast<long long>(n),
                   datagram.size()));
  }
  const bool extended = datagram.size() >= kPoseWithVelocityBytes;
  parts_.hands.write([&](SharedHands& hands) {
    auto* record = reinterpret_cast<std::uint8_t*>(&hands);
    for (const PoseField& f : kPoseFields) {
      std::memcpy(record + f.to, datagram.data() + f.from, f.bytes);
    }
    if (extended) {
      for (const PoseField& f : kVelocityFields) {
        std::memcpy(record + f.to, datagram.data() + f.from, f.bytes);
      }
    }
    hands.extendedValid = extended ? 1 : 0;
    parts_.hands.mergeButtons(hands, ButtonSource::headset);
  });
  registerVideoPeer(connection, false);
}

void HeadsetLink::registerVideoPeer(const std::shared_ptr<Connection>& connection, bool handshake) {
  std::shared_ptr<Connection> replaced;
  {
    PeerState& peer = parts_.peer;
    std::lock_guard lock(peer.peerLock);
    if (connection->retired) return;
    if (peer.videoPeer == connection) {
      if (!handshake) return;
    } else {
      if (peer.videoPeer) {
        peer.videoPeer->retired = true;
        replaced = peer.videoPeer;
      }
      peer.lastClientDiagnosticsAt = kNever;
      peer.videoPeer = connection;
    }
    ++peer.peerGeneration;
    peer.peerNeedsKeyFrame = true;
    peer.keyFrameRequested = true;
  }
  // Cancelling forgets the old endpoint: what it sends next opens a new connection.
  if (replaced) connections_.erase(replaced->endpoint());
  logLine("Vision Pro endpoint " + connection->endpoint().text() +
          "; keyframe requested, path=Optional(satisfied)");
}

void HeadsetLink::processSampleBuffer(const EncodedFrame& frame, const FrameContext& context) {
  std::lock_guard output(outputLock_);
  if (parts_.bridgeSend) parts_.bridgeSend(frame, context);
  const std::int64_t compressed =
      parts_.diagnostics.update([](PipelineCounters& c) { return ++c.compressedFrameCount; });

  std::shared_ptr<Connection> peer;
  bool needsKeyFrame = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(parts_.peer.peerLock);
    peer = parts_.peer.videoPeer;
    needsKeyFrame = parts_.peer.peerNeedsKeyFrame;
    generation = parts_.peer.peerGeneration;
  }
  if (!peer || (needsKeyFrame && !frame.keyFrame) || udp_ == nullptr) return;

  if (!frame.vps.empty()) cachedVPS_ = frame.vps;
  if (!frame.sps.empty()) cachedSPS_ = frame.sps;
  if (!frame.pps.empty()) cachedPPS_ = frame.pps;

  std::vector<std::uint8_t> unit;
  unit.reserve(frame.data.size() + cachedVPS_.size() + cachedSPS_.size() + cachedPPS_.size() + 16);
  if (frame.keyFrame) {
    for (const auto* set : {&cachedVPS_, &cachedSPS_, &cachedPPS_}) {
      if (set->empty()) continue;
      unit.insert(unit.end(), kStartCode, kStartCode + 4);
      unit.insert(unit.end(), set->begin(), set->end());
    }
  }
  if (const auto badLength = appendAnnexB(frame.data, unit)) {
    ++invalidNalFrames_;
    if (firstOrEvery(invalidNalFrames_, 90)) {
      logLine(format("Discarding invalid HEVC NAL length %u in %zu-byte frame", *badLength,
                     frame.data.size()));
    }
    parts_.peer.requestKeyFrame();
    return;
  }

  const std::size_t total = (unit.size() + kVideoChunkPayload - 1) / kVideoChunkPayload;
  if (compressed < 4 || needsKeyFrame) {
    logLine(format("Encoded HEVC frame seq=%u, bytes=%zu, keyFrame=%s", context.sequence,
                   unit.size(), frame.keyFrame ? "true" : "false"));
  }

  const double start = parts_.uptime();
  const double deadline = start + (frame.keyFrame ? kKeyFrameDeadline : kFrameDeadline);
  double pacing = start;
  bool failed = false;
  std::uint8_t datagram[kVideoHeaderBytes + kVideoChunkPayload];
  for (std::size_t i = 0; i < total; ++i) {
    if (!(parts_.uptime() < deadline) || failed) {
      failed = true;
      break;
    }
    const std::size_t offset = i * kVideoChunkPayload;
    const std::size_t size = std::min(unit.size() - offset, kVideoChunkPayload);
    putU32(datagram + 0, videoChunkMagic);
    putU32(datagram + 4, context.sequence);
    putU32(datagram + 8, static_cast<std::uint32_t>(i));
    putU32(datagram + 12, static_cast<std::uint32_t>(total));
    putU32(datagram + 16, static_cast<std::uint32_t>(offset));
    putU32(datagram + 20, static_cast<std::uint32_t>(size));
    putF64(datagram + 24, context.visionTimestamp);
    for (int k = 0; k < 16; ++k) putF32(datagram + 32 + 4 * k, context.transform[k]);
    std::memcpy(datagram + kVideoHeaderBytes, unit.data() + offset, size);
    const std::size_t length = kVideoHeaderBytes + size;
    if (!sendVideoPacket(std::span(datagram, length), *peer, failed)) break;
    pacing += static_cast<double>(length) / parts_.sendPacingBytesPerSecond;
    const double ahead = pacing - parts_.uptime();
    if (ahead > 0) parts_.sleep(std::min(ahead, kMaxPacingSleep));
  }
  const bool success = !failed;

  {
    std::lock_guard lock(parts_.peer.peerLock);
    if (parts_.peer.videoPeer == peer && parts_.peer.peerGeneration == generation) {
      if (!success) {
        parts_.peer.peerNeedsKeyFrame = true;
        parts_.peer.keyFrameRequested = true;
      } else if (frame.keyFrame) {
        parts_.peer.peerNeedsKeyFrame = false;
      }
    }
  }
  parts_.diagnostics.update([&](PipelineCounters& c) {
    if (success) {
      ++c.transmittedFrameCount;
    } else {
      ++c.droppedTransportFrames;
    }
  });
}

// The socket's send completes before it returns, so a datagram's outcome is known here; the
// per-frame deadline still bounds the whole frame.
bool HeadsetLink::sendVideoPacket(std::span<const std::uint8_t> datagram, const Connection& to,
                                  bool& failed) {
  const int error = udp_->send(to.endpoint(), datagram);
  const std::int64_t errors = parts_.diagnostics.update([&](PipelineCounters& c) {
    if (error == 0) {
      ++c.sentVideoPacketCount;
      c.videoBytesSent += static_cast<std::int64_t>(datagram.size());
      return std::int64_t{0};
    }
    return ++c.videoPacketSendErrorCount;
  });
  if (error == 0) return true;
  if (errors < 4 || errors % 100 == 0)
    logLine(format("UDP video send failed: %s", std::strerror(error)));
  failed = true;
  return false;
}

void HeadsetLink::sendSourceProjectionIfDue(double now, const SharedFrameMemory& memory) {
  if (now - lastSourceProjectionSentAt_ < 1.0) return;
  lastSourceProjectionSentAt_ = now;
  const auto projection = readSourceProjection(memory);
  if (!projection || !tangentsValid(projection->left) || !tangentsValid(projection->right)) return;
  const std::optional<Endpoint> peer = peerEndpoint();
  if (!peer || udp_ == nullptr) return;
  std::vector<float> values(projection->left, projection->left + 4);
  values.insert(values.end(), projection->right, projection->right + 4);
  if (values != lastSourceProjection_) {
    lastSourceProjection_ = values;
    std::string line = "SteamVR eye frustum sent to Vision Pro:";
    for (float v : values) line += format(" %.3f", v);
    logLine(line);
  }
  std::uint8_t packet[kSourceProjectionBytes];
  putU32(packet, sourceProjectionMagic);
  for (int i = 0; i < 8; ++i) putF32(packet + 4 + 4 * i, values[i]);
  udp_->send(*peer, packet);
}

void HeadsetLink::sendStreamStatsIfDue(double now) {
  const double elapsed = now - lastStreamStatsAt_;
  if (elapsed < 1.0) return;
  const PipelineCounters counters = parts_.diagnostics.snapshot();
  const std::int64_t counts[4] = {counters.capturedFrameCount, counters.compressedFrameCount,
                                  counters.transmittedFrameCount,
                                  parts_.audioPacketsSent ? parts_.audioPacketsSent() : 0};
  const std::optional<Endpoint> peer = peerEndpoint();
  if (std::isfinite(lastStreamStatsAt_) && peer && udp_) {
    std::uint8_t packet[kStreamStatsBytes];
    putU32(packet, streamStatsMagic);
    for (int i = 0; i < 3; ++i) {
      putF32(
          packet + 4 + 4 * i,
          static_cast<float>(static_cast<double>(counts[i] - lastStreamStatsCounts_[i]) / elapsed));
    }
    const double bitrate = parts_.currentBitrate ? parts_.currentBitrate() : 0;
    putF32(packet + 16, static_cast<float>(bitrate / 1'000'000));
    putF32(packet + 20, static_cast<float>(
                            static_cast<double>(counts[3] - lastStreamStatsCounts_[3]) / elapsed));
    udp_->send(*peer, packet);
  }
  std::copy(counts, counts + 4, lastStreamStatsCounts_);
  lastStreamStatsAt_ = now;
}

}  // namespace kestrova::encoder
