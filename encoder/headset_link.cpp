#include "encoder/headset_link.h"

#include <cmath>
#include <cstring>

#include "encoder/log.h"
#include "encoder/utf8.h"
#include "shared/stage_trace.h"

namespace kestrova::encoder {
namespace {

constexpr std::string_view kHello = "HELLO_VR";
constexpr std::string_view kRequestKeyFrame = "REQUEST_KEYFRAME";
constexpr std::string_view kClientStats = "CLIENT_STATS ";
constexpr std::uint32_t kPoseMagicSwapped = 0x504F5345;
constexpr std::size_t kStatisticsTextLimit = 1200;
constexpr double kClientDiagnosticsSpacing = 4.0;
// The statistics line as written. Each broken byte of the text becomes a three-byte replacement
// character, so the text alone could make a line three times the datagram; cut, two such lines
// (the spacing allows two between Pipeline lines) stay a small part of the log's end the
// application reads.
constexpr std::size_t kClientDiagnosticsLineLimit = 512;
constexpr double kKeyFrameDeadline = 0.75, kFrameDeadline = 0.25;
constexpr double kMaxPacingSleep = 0.01;

bool equals(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}
bool startsWith(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// The sender's address without its port: one machine is one source however many ports it uses.
std::string sourceOf(const Endpoint& endpoint) {
  std::string text = endpoint.text();
  text.erase(std::min(text.rfind(':'), text.size()));
  return text;
}

void logLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) logLine(line);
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

// `text` cut to at most `limit` bytes, at the end of a character.
std::string cutUtf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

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

std::shared_ptr<Connection> HeadsetLink::connectionFor(const Endpoint& from, double now) {
  if (auto it = connections_.find(from); it != connections_.end()) {
    Flow& flow = it->second;
    const bool ended = now - flow.lastSeen >= kEndpointIdleSeconds && [&] {
      std::lock_guard lock(parts_.peer.peerLock);
      return parts_.peer.videoPeer != flow.connection;
    }();
    flow.lastSeen = now;
    if (!ended) return flow.connection;
    connections_.erase(it);
  }
  if (connections_.size() >= kMaxEndpoints) dropOneEndpoint(now);
  auto connection = std::make_shared<Connection>(from);
  connections_.emplace(from, Flow{connection, now});
  // Every new source prints this, and a flood of spoofed sources would fill the log with it.
  logLines(flowLines_.admit(sourceOf(from), from.text(),
                            "Vision Pro flow ready: " + from.text() + ", path=Optional(satisfied)",
                            now));
  return connection;
}

// Idle entries go first, then the longest silent of those still sending, retired connections
// last so that they stay ignored while they keep sending; never the video peer.
void HeadsetLink::dropOneEndpoint(double now) {
  std::lock_guard lock(parts_.peer.peerLock);
  auto victim = connections_.end();
  int victimRank = 0;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Flow& flow = it->second;
    if (flow.connection == parts_.peer.videoPeer) continue;
    const int rank = now - flow.lastSeen >= kEndpointIdleSeconds ? 0
                     : flow.connection->retired                  ? 2
                                                                 : 1;
    if (victim == connections_.end() || rank < victimRank ||
        (rank == victimRank && flow.lastSeen < victim->second.lastSeen)) {
      victim = it;
      victimRank = rank;
    }
  }
  if (victim != connections_.end()) connections_.erase(victim);
}

void HeadsetLink::receiveFailed(const std::string& error) {
  ++receiveErrors_;
  if (firstOrEvery(receiveErrors_, 100)) logLine("Vision Pro receive failed: " + error);
}

void HeadsetLink::receive(const Endpoint& from, std::span<const std::uint8_t> datagram) {
  const double now = parts_.uptime();
  const std::shared_ptr<Connection> connection = connectionFor(from, now);
  {
    std::lock_guard lock(parts_.peer.peerLock);
    if (connection->retired) return;
  }
  if (startsWith(datagram, kClientStats)) {
    receiveStatistics(connection, datagram, now);
  } else if (equals(datagram, kHello) || equals(datagram, kRequestKeyFrame)) {
    registerVideoPeer(connection, true);
  } else if (datagram.size() >= kPoseDatagramBytes) {
    receivePose(connection, datagram, now);
  }
}

void HeadsetLink::receiveStatistics(const std::shared_ptr<Connection>& connection,
                                    std::span<const std::uint8_t> datagram, double now) {
  // Whoever sends may make itself the peer first, so the spacing holds across peers: one line
  // per spacing, whichever connection is the peer.
  bool print = false;
  {
    std::lock_guard lock(parts_.peer.peerLock);
    if (parts_.peer.videoPeer == connection &&
        now - parts_.peer.lastClientDiagnosticsAt >= kClientDiagnosticsSpacing) {
      parts_.peer.lastClientDiagnosticsAt = now;
      print = true;
    }
  }
  const std::string text =
      statisticsText(datagram.first(std::min(datagram.size(), kStatisticsTextLimit)));
  if (print) {
    logLine(cutUtf8(format("Headset diagnostics uptime=%.3f %s", now, text.c_str()),
                    kClientDiagnosticsLineLimit));
  }
  if (parts_.onHeadsetStatistics) parts_.onHeadsetStatistics(text);
}

void HeadsetLink::receivePose(const std::shared_ptr<Connection>& connection,
                              std::span<const std::uint8_t> datagram, double now) {
  const std::uint32_t magic = readU32(datagram, 0);
  if (magic != posePacketMagic && magic != kPoseMagicSwapped) return;
  const std::int64_t n = parts_.diagnostics.update([&](PipelineCounters& c) {
    c.lastPoseReceivedAt = now;
    return ++c.posePacketCount;
  });
  // A sender decides how often it sends, so the line goes by sender and time; the Pipeline line
  // still counts every packet. The process's first pose packet always meets a fresh budget.
  const Endpoint& from = connection->endpoint();
  logLines(poseLines_.admit(sourceOf(from), from.text(),
                            format("Received Vision Pro pose packet #%lld (%zu bytes)",
                                   static_cast<long long>(n), datagram.size()),
                            now));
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
  {
    PeerState& peer = parts_.peer;
    std::lock_guard lock(peer.peerLock);
    if (connection->retired) return;
    if (peer.videoPeer == connection) {
      if (!handshake) return;
    } else {
      // The replaced connection stays in the table, retired: what it still sends is ignored
      // until its flow ends.
      if (peer.videoPeer) peer.videoPeer->retired = true;
      peer.videoPeer = connection;
    }
    ++peer.peerGeneration;
    peer.peerNeedsKeyFrame = true;
    peer.keyFrameRequested = true;
  }
  // A headset that asks again and again, or a flood of greetings, would fill the log.
  const Endpoint& from = connection->endpoint();
  logLines(peerLines_.admit(
      sourceOf(from), from.text(),
      "Vision Pro endpoint " + from.text() + "; keyframe requested, path=Optional(satisfied)",
      parts_.uptime()));
}

void HeadsetLink::processSampleBuffer(const EncodedFrame& frame, const FrameContext& context) {
  traceStage("handed stream=%u ts_us=%lld", context.sequence,
             static_cast<long long>(std::llround(context.visionTimestamp * 1e6)));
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

  unit_.clear();
  if (frame.keyFrame) {
    for (const auto* set : {&cachedVPS_, &cachedSPS_, &cachedPPS_}) {
      if (set->empty()) continue;
      unit_.insert(unit_.end(), kStartCode, kStartCode + 4);
      unit_.insert(unit_.end(), set->begin(), set->end());
    }
  }
  if (const auto badLength = appendAnnexB(frame.data, unit_)) {
    ++invalidNalFrames_;
    if (firstOrEvery(invalidNalFrames_, 90)) {
      logLine(format("Discarding invalid HEVC NAL length %u in %zu-byte frame", *badLength,
                     frame.data.size()));
    }
    parts_.peer.requestKeyFrame();
    return;
  }

  if (compressed < 4 || needsKeyFrame) {
    const std::string line =
        format("Encoded HEVC frame seq=%u, bytes=%zu, keyFrame=%s", context.sequence, unit_.size(),
               frame.keyFrame ? "true" : "false");
    // A key frame is owed whenever a sender asks for one or takes the peer, so past the process's
    // first frames the line goes by the peer and time.
    const Endpoint& to = peer->endpoint();
    if (compressed < 4) {
      logLine(line);
    } else {
      logLines(frameLines_.admit(sourceOf(to), to.text(), line, parts_.uptime()));
    }
  }

  const double deadline = parts_.uptime() + (frame.keyFrame ? kKeyFrameDeadline : kFrameDeadline);
  const bool success = sendAccessUnit(*peer, context, deadline);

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

// Datagram i may leave once the pacing clock, which advances by each datagram's bytes at the
// pacing rate, has reached it; all that are due go to the socket in one call. No datagram
// leaves earlier than it would one by one, and the socket is called far less often. The socket
// finishes each send before it returns, so outcomes are known here: the frame is delivered when
// its last datagram left before the deadline, and no call starts after it.
bool HeadsetLink::sendAccessUnit(const Connection& to, const FrameContext& context,
                                 double deadline) {
  const std::size_t total = (unit_.size() + kVideoChunkPayload - 1) / kVideoChunkPayload;
  std::uint8_t header[kVideoHeaderBytes];
  putU32(header + 0, videoChunkMagic);
  putU32(header + 4, context.sequence);
  putU32(header + 12, static_cast<std::uint32_t>(total));
  putF64(header + 24, context.visionTimestamp);
  for (int k = 0; k < 16; ++k) putF32(header + 32 + 4 * k, context.transform[k]);

  std::uint8_t headers[kVideoBatchDatagrams][kVideoHeaderBytes];
  DatagramParts batch[kVideoBatchDatagrams];
  const double rate = parts_.sendPacingBytesPerSecond;
  double due = parts_.uptime();  // when the next datagram may leave
  std::size_t next = 0;
  while (next < total) {
    const double now = parts_.uptime();
    if (!(now < deadline)) return false;
    // The first of a batch has waited its turn, or the longest pause one datagram may cost.
    std::size_t count = 0;
    while (next + count < total && count < kVideoBatchDatagrams && (count == 0 || due <= now)) {
      const std::size_t i = next + count;
      const std::size_t offset = i * kVideoChunkPayload;
      const std::size_t size = std::min(unit_.size() - offset, kVideoChunkPayload);
      std::uint8_t* h = headers[count];
      std::memcpy(h, header, kVideoHeaderBytes);
      putU32(h + 8, static_cast<std::uint32_t>(i));
      putU32(h + 16, static_cast<std::uint32_t>(offset));
      putU32(h + 20, static_cast<std::uint32_t>(size));
      batch[count] = {std::span<const std::uint8_t>(h, kVideoHeaderBytes),
                      std::span<const std::uint8_t>(unit_.data() + offset, size)};
      due += static_cast<double>(kVideoHeaderBytes + size) / rate;
      ++count;
    }
    int error = 0;
    // Stamped before the call: the headset may have the frame before the call returns.
    const std::int64_t handedAt = stageTraceOn() ? monotonicMicros() : 0;
    const std::size_t sent =
        udp_->sendBatch(to.endpoint(), std::span<const DatagramParts>(batch, count), error);
    std::int64_t bytes = 0;
    for (std::size_t i = 0; i < sent; ++i) {
      bytes += static_cast<std::int64_t>(batch[i].head.size() + batch[i].body.size());
    }
    const std::int64_t errors = parts_.diagnostics.update([&](PipelineCounters& c) {
      c.sentVideoPacketCount += static_cast<std::int64_t>(sent);
      c.videoBytesSent += bytes;
      return error == 0 ? std::int64_t{0} : ++c.videoPacketSendErrorCount;
    });
    if (error != 0) {
      if (errors < 4 || errors % 100 == 0) {
        logLine(format("UDP video send failed: %s", std::strerror(error)));
      }
      return false;
    }
    next += sent;
    const double after = parts_.uptime();
    // The frame counts as delivered only when its last datagram left before the deadline.
    if (next == total) {
      if (!(after < deadline)) return false;
      traceStageAt(handedAt, "sent stream=%u", context.sequence);
    }
    const double ahead = due - after;
    if (ahead > 0) parts_.sleep(std::min(ahead, kMaxPacingSleep));
  }
  return true;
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
