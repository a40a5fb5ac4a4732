/*
 * Implements the stream socket: the 18-byte big-endian shard header, the splitting of one packet
 * into shards on the sending side, and their reassembly into whole packets on the receiving side.
 * A sender builds a packet in a pooled buffer whose first 18 bytes are reserved, then sends it
 * shard by shard through the shared send half, writing each shard header over payload bytes
 * already sent. One receive thread calls `stream_recv_shard` again and again; it walks the states
 * NeedHeader, Receiving and Discarding, keeping a partly read shard across calls. Each shard is
 * copied straight to its final place in a buffer taken from the stream's pool. A completed packet
 * goes through a channel to `stream_receive`, and its buffer comes back to the pool when the
 * `ReceivedPacket` is dropped.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "quor/sockets/internal.h"
#include "quor/sockets/sockets.h"

namespace quor::sockets {

namespace {

constexpr std::string_view kStreamTarget = "quor_sockets::stream_socket";
// (p - c) mod 2^32 at or above this means packet p is not newer than packet c.
constexpr std::uint32_t kOlderThreshold = 0x7FFFFFFF;

// Big-endian, as every multi-byte field of the shard header.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool valid_packet_size(std::int32_t packet_size) {
  return packet_size >= kMinPacketSize && packet_size <= kMaxPacketSize;
}

}  // namespace

// Wire layout: bytes 0-3 length minus 4, 4-5 stream id, 6-9 packet index, 10-13 shard count, 14-17
// shard index. A 1400-byte shard carries 1396 in its first field.
void ShardHeader::write(std::span<std::uint8_t, kShardHeaderSize> out) const {
  put_u32(out.data(), shard_length - 4);
  out[4] = static_cast<std::uint8_t>(stream_id >> 8);
  out[5] = static_cast<std::uint8_t>(stream_id);
  put_u32(out.data() + 6, packet_index);
  put_u32(out.data() + 10, shard_count);
  put_u32(out.data() + 14, shard_index);
}

// Undoes `write`; the +4 saturates at the u32 maximum, which every size check later rejects.
ShardHeader ShardHeader::read(std::span<const std::uint8_t, kShardHeaderSize> in) {
  ShardHeader h;
  std::uint32_t rest = get_u32(in.data());
  // A length field this close to the top cannot be a real shard; it stays out of range.
  h.shard_length = rest > std::numeric_limits<std::uint32_t>::max() - 4
                       ? std::numeric_limits<std::uint32_t>::max()
                       : rest + 4;
  h.stream_id = static_cast<std::uint16_t>(in[4] << 8 | in[5]);
  h.packet_index = get_u32(in.data() + 6);
  h.shard_count = get_u32(in.data() + 10);
  h.shard_index = get_u32(in.data() + 14);
  return h;
}

// With packet_size 1400 each shard carries 1382 payload bytes, so 3000 bytes need 2 + 1 = 3
// shards. A payload of 0 gives 0. A packet_size of 18 or less would make `per_shard` zero or wrap;
// callers pass sizes already checked against kMinPacketSize.
std::uint64_t shard_count_for(std::uint64_t payload_length, std::size_t packet_size) {
  const std::uint64_t per_shard = packet_size - kShardHeaderSize;
  return payload_length / per_shard + (payload_length % per_shard != 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Receiving side

ReceivedPacket::ReceivedPacket(CompletePacket packet, bool had_loss,
                               ChannelSender<std::vector<std::uint8_t>> pool)
    : packet_(std::move(packet)), had_loss_(had_loss), pool_(std::move(pool)) {}

// Returns the buffer to the subscription's pool with its capacity, so the next packet of the
// stream reuses it without allocating.
ReceivedPacket::~ReceivedPacket() {
  pool_.send(std::move(packet_.buffer));
}

// Bytes [0, 18) are the first shard header, so the payload begins at 18; a used length under 18
// yields an empty span.
std::span<const std::uint8_t> ReceivedPacket::payload() const {
  if (packet_.used_length < kShardHeaderSize) return {};
  return std::span(packet_.buffer)
      .subspan(kShardHeaderSize, packet_.used_length - kShardHeaderSize);
}

// The send half goes into a `SharedSendHalf` so that every `StreamSender` made from this socket
// sends through the same mutex.
StreamSocket::StreamSocket(Halves halves, std::int32_t packet_size)
    : recv_half_(std::move(halves.recv)),
      packet_size_(static_cast<std::size_t>(packet_size)),
      send_half_(std::make_shared<SharedSendHalf>()) {
  // Checked after the members are built; an out-of-range size throws instead of returning an
  // error.
  if (!valid_packet_size(packet_size)) throw std::invalid_argument("packet_size out of range");
  send_half_->half = std::move(halves.send);
}

// Counts the pool by draining it and sending every buffer back, so the count holds only while no
// other thread uses the pool.
std::optional<std::size_t> StreamSocket::free_buffers(std::uint16_t stream_id) {
  auto it = subscriptions_.find(stream_id);
  if (it == subscriptions_.end()) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> buffers;
  while (auto b = it->second.pool_rx.try_recv()) buffers.push_back(std::move(*b));
  for (auto& b : buffers) it->second.pool_tx.send(std::move(b));
  return buffers.size();
}

std::size_t StreamSocket::packets_in_progress(std::uint16_t stream_id) const {
  auto it = subscriptions_.find(stream_id);
  return it == subscriptions_.end() ? 0 : it->second.in_progress.size();
}

// Consumes the datagram at the head of the queue so it cannot block the streams behind it.
Status StreamSocket::drop_datagram(std::string_view why) {
  if (drops_logged_.insert(std::string(why)).second) {
    log(LogLevel::Warn, kStreamTarget, "Dropped " + std::string(why));
  }
  // A receive on a datagram socket takes the whole datagram even into one byte, so this removes
  // the entire bad datagram.
  std::uint8_t sink[1];
  auto n = recv_half_->recv(sink);
  if (!n) return n.error();
  return {};
}

// The shard under way is read and thrown away.
void StreamSocket::discard(std::string_view why) {
  // An empty reason discards without a log line; each distinct reason is logged once.
  if (!why.empty() && drops_logged_.insert(std::string(why)).second) {
    log(LogLevel::Warn, kStreamTarget, "Dropped " + std::string(why));
  }
  // In Discarding the shard is still read in full, into `scratch_`, so the byte stream stays
  // aligned on shard boundaries.
  state_ = State::Discarding;
}

void StreamSocket::complete(Subscription& sub, std::uint32_t index) {
  // Extracted rather than looked up, so the completed entry is gone before the scan for older ones
  // below.
  auto node = sub.in_progress.extract(index);
  InProgressPacket& done = node.mapped();
  // A subscriber that is gone frees the buffer with the packet.
  sub.packets_tx.send(CompletePacket{std::move(done.buffer), done.used_length, index});
  // Packets older than the completed one will not complete any more: their shards were lost.
  for (auto it = sub.in_progress.begin(); it != sub.in_progress.end();) {
    // Wrap-around comparison: with index 10 completed, an entry 8 gives 0xFFFFFFFE and is dropped,
    // while an entry 12 gives 2 and is kept.
    if (static_cast<std::uint32_t>(it->first - index) >= kOlderThreshold) {
      sub.pool_tx.send(std::move(it->second.buffer));
      it = sub.in_progress.erase(it);
    } else {
      ++it;
    }
  }
}

// Reads at most one shard. On an error the state, cursor and saved bytes stay as they are, so the
// next call resumes the same shard.
Status stream_recv_shard(StreamSocket& s) {
  using State = StreamSocket::State;
  const std::size_t max_shard = s.packet_size_;
  const std::size_t per_shard = max_shard - kShardHeaderSize;
  const bool datagram = s.recv_half_->is_datagram();
  ShardHeader& h = s.header_;

  if (s.state_ == State::NeedHeader) {
    if (datagram) {
      // The peek leaves the datagram queued; the whole datagram, header included, is read below
      // together with the payload.
      std::array<std::uint8_t, kShardHeaderSize> raw;
      auto n = s.recv_half_->peek(raw);
      if (!n) return n.error();
      // One datagram is one whole shard, never joined with the next.
      if (*n < kShardHeaderSize) return s.drop_datagram("a datagram shorter than a shard header");
      h = ShardHeader::read(raw);
      // `peek` reports the whole datagram size, which must equal the length its header announces
      // and fit `packet_size`.
      if (h.shard_length != *n || *n > max_shard) {
        return s.drop_datagram("a datagram whose size is not its shard length");
      }
      // Zero because the header is still in the queue and lands in the buffer with the payload.
      s.cursor_ = 0;
    } else {
      // `header_got_` may already be nonzero: the previous shard's `recv_two` can have taken the
      // start of this header.
      while (s.header_got_ < kShardHeaderSize) {
        auto n = s.recv_half_->recv(std::span(s.header_bytes_).subspan(s.header_got_));
        if (!n) return n.error();
        if (*n == 0) return SocketError::failed("Connection closed by peer");
        s.header_got_ += *n;
      }
      s.header_got_ = 0;
      h = ShardHeader::read(s.header_bytes_);
      // On a byte stream a wrong length loses the shard boundaries for good.
      if (h.shard_length < kShardHeaderSize || h.shard_length > max_shard) {
        return SocketError::failed("Invalid shard length " + std::to_string(h.shard_length));
      }
      s.cursor_ = kShardHeaderSize;  // the header is consumed; the payload follows
    }
    s.saved_ = false;
    s.state_ = State::Receiving;
    // With packet_size 1400 no packet may announce more than 12140 shards, the count that 16 MiB
    // needs.
    const std::uint64_t max_count = shard_count_for(kMaxStreamPacketBytes, max_shard);
    if (h.shard_count == 0 || h.shard_index >= h.shard_count || h.shard_count > max_count) {
      s.discard("a shard with an invalid shard count or index");
    } else if (!s.subscriptions_.contains(h.stream_id)) {
      if (s.unsubscribed_logged_.insert(h.stream_id).second) {
        log(LogLevel::Debug, kStreamTarget,
            "Received packet from stream " + std::to_string(h.stream_id) + " before subscribing!");
      }
      s.discard({});
    }
  }

  // Discarded shards are read into `scratch_` at offset 0, so it never grows past one shard.
  StreamSocket::Subscription* sub = nullptr;
  StreamSocket::InProgressPacket* target = &s.scratch_;
  // Also runs on a call that resumes a shard after an error; the packet's entry then already
  // exists and is found below, so the rest of the payload lands in the same buffer.
  if (s.state_ == State::Receiving) {
    auto found = s.subscriptions_.find(h.stream_id);
    if (found == s.subscriptions_.end()) {
      s.discard({});
    } else if (const std::size_t limit = found->second.max_packet_bytes;
               h.shard_count > shard_count_for(limit, max_shard) ||
               std::size_t{h.shard_index} * per_shard + h.shard_length > kShardHeaderSize + limit) {
      // A shard of a packet of L bytes ends at or before byte 18 + L of its buffer.
      s.discard("a shard of a packet longer than its stream carries");
    } else {
      // For a 64 KiB limit and packet_size 1400, shard 47 of 48 may be at most 600 bytes long: 47
      // × 1382 + 600 = 18 + 65536.
      sub = &found->second;
      auto& table = sub->in_progress;
      if (auto it = table.find(h.packet_index); it != table.end()) {
        // A differing count would not match the `received` bitmap sized for the first shard seen.
        if (it->second.shard_count == h.shard_count) {
          target = &it->second;
        } else {
          s.discard("a shard whose count differs from its packet's");
        }
      } else {
        // A pooled buffer keeps its old size and contents; only bytes up to `used_length` are ever
        // handed on.
        std::optional<std::vector<std::uint8_t>> buffer = sub->pool_rx.try_recv();
        if (!buffer && !table.empty()) {
          // The subscriber holds every free buffer: sacrifice a packet under reassembly.
          auto victim = table.begin();
          buffer = std::move(victim->second.buffer);
          table.erase(victim);
        }
        if (buffer) {
          StreamSocket::InProgressPacket fresh;
          fresh.buffer = std::move(*buffer);
          fresh.received.assign(h.shard_count, false);
          fresh.shard_count = h.shard_count;
          target = &table.emplace(h.packet_index, std::move(fresh)).first->second;
        } else {
          // No pooled buffer and nothing to evict: the shard is read and dropped.
          s.discard({});
        }
      }
    }
  }

  const std::size_t length = h.shard_length;
  const std::size_t offset =
      s.state_ == State::Discarding ? 0 : std::size_t{h.shard_index} * per_shard;
  if (s.state_ == State::Receiving) {
    // The last shard sets the packet's length: 3000 payload bytes at packet_size 1400 end with
    // shard 2 at 2764 + 254 = 3018, so the payload is 3018 - 18 = 3000 bytes.
    target->used_length = std::max(target->used_length, offset + length);
  }
  if (target->buffer.size() < offset + length) target->buffer.resize(offset + length);
  std::uint8_t* at = target->buffer.data() + offset;
  // A datagram lands whole, its header over the tail of the previous shard's payload.
  if (datagram && !s.saved_) {
    std::memcpy(s.saved_bytes_.data(), at, kShardHeaderSize);
    s.saved_ = true;
  }
  while (s.cursor_ < length) {
    // On a byte stream the next shard's header is taken in the same receive when it is there.
    const std::size_t want = length - s.cursor_;
    // On TCP the cursor starts at 18, past the header slot, so the previous shard's tail is never
    // overwritten and needs no saving.
    auto n = s.recv_half_->recv_two(std::span(at + s.cursor_, want),
                                    datagram ? std::span<std::uint8_t>() : s.header_bytes_);
    if (!n) return n.error();
    if (*n == 0) return SocketError::failed("Connection closed by peer");
    // Extra bytes are the start of the next header, already in `header_bytes_`; `header_got_` lets
    // the next NeedHeader loop continue from there.
    if (!datagram && *n > want) {
      s.header_got_ = *n - want;
      *n = want;
    }
    // The receive consumed the datagram, so starting over at NeedHeader reads the next one.
    if (datagram && *n != length) {
      // The peeked datagram changed under us; nothing of it is kept.
      std::memcpy(at, s.saved_bytes_.data(), kShardHeaderSize);
      s.saved_ = false;
      s.state_ = State::NeedHeader;
      return {};
    }
    s.cursor_ += *n;
  }
  if (datagram) {
    std::memcpy(at, s.saved_bytes_.data(), kShardHeaderSize);
    s.saved_ = false;
  }

  if (s.state_ == State::Discarding) {
    s.state_ = State::NeedHeader;
    return {};
  }
  // A duplicated shard is copied again but counted once.
  if (!target->received[h.shard_index]) {
    target->received[h.shard_index] = true;
    ++target->received_count;
  }
  if (target->received_count == target->shard_count) s.complete(*sub, h.packet_index);
  s.state_ = State::NeedHeader;
  return {};
}

// The size is checked before connecting, so a bad size costs no connection and is returned as an
// error instead of the constructor's exception.
Result<StreamSocket> open_stream_socket(std::chrono::nanoseconds timeout, const IpAddress& peer,
                                        std::uint16_t port, bool use_tcp,
                                        std::optional<DscpTos> dscp, SocketBufferSize send_size,
                                        SocketBufferSize recv_size, std::int32_t packet_size) {
  if (!valid_packet_size(packet_size)) {
    return SocketError::failed("packet_size must be between " + std::to_string(kMinPacketSize) +
                               " and " + std::to_string(kMaxPacketSize) + ", not " +
                               std::to_string(packet_size));
  }
  if (use_tcp) {
    auto halves = tcp_connect(std::span(&peer, 1), port, timeout, send_size, recv_size);
    if (!halves) return halves.error();
    return StreamSocket(std::move(*halves), packet_size);
  }
  auto bound = udp_bind(port, dscp, send_size, recv_size);
  if (!bound) return bound.error();
  auto halves = udp_connect(*bound, peer, port, timeout);
  if (!halves) return halves.error();
  return StreamSocket(std::move(*halves), packet_size);
}

// The pool starts with `pool_size` empty vectors that grow on first use. The socket keeps a copy
// of the pool sender to recycle buffers of dropped packets; the receiver gets the other for
// `ReceivedPacket`. Replacing a subscription drops the old one's channel ends.
StreamReceiver stream_subscribe(StreamSocket& socket, std::uint16_t stream_id,
                                std::size_t pool_size, std::size_t max_packet_bytes) {
  auto [pool_tx, pool_rx] = make_channel<std::vector<std::uint8_t>>();
  auto [packets_tx, packets_rx] = make_channel<CompletePacket>();
  for (std::size_t i = 0; i < pool_size; ++i) pool_tx.send({});
  StreamSocket::Subscription sub{pool_tx,
                                 std::move(pool_rx),
                                 std::move(packets_tx),
                                 {},
                                 std::min(max_packet_bytes, kMaxStreamPacketBytes)};
  socket.subscriptions_.insert_or_assign(stream_id, std::move(sub));
  return StreamReceiver(std::move(packets_rx), std::move(pool_tx));
}

Result<ReceivedPacket> stream_receive(StreamReceiver& r, std::chrono::nanoseconds timeout) {
  std::optional<CompletePacket> packet;
  switch (r.packets_.recv_for(timeout, packet)) {
    case ChannelStatus::Empty:
      return SocketError::try_again();
    case ChannelStatus::Closed:
      return SocketError::failed("The stream socket is closed");
    case ChannelStatus::Value:
      break;
  }
  bool loss = false;
  if (r.received_any_) {
    // After index 5, packet 7 gives gap 1 (loss flagged), packet 6 gives 0, and packets 5 or 4
    // give 0xFFFFFFFF or 0xFFFFFFFE, so they are returned to the pool unread.
    std::uint32_t gap = packet->packet_index - r.last_index_ - 1;
    if (gap >= kOlderThreshold) {
      if (!r.pool_.send(std::move(packet->buffer))) {
        return SocketError::failed("The stream socket is closed");
      }
      return SocketError::try_again();
    }
    loss = gap != 0;
  }
  r.received_any_ = true;
  r.last_index_ = packet->packet_index;
  return ReceivedPacket(std::move(*packet), loss, r.pool_);
}

// ---------------------------------------------------------------------------------------------
// Sending side

StreamBuffer stream_buffer_for_header(StreamSender& sender, std::span<const std::uint8_t> header) {
  // The pool is last in, first out, so the most recently used, already grown buffer is reused.
  std::vector<std::uint8_t> bytes;
  if (!sender.pool_.empty()) {
    bytes = std::move(sender.pool_.back());
    sender.pool_.pop_back();
  }
  const std::size_t hidden = kShardHeaderSize + header.size();
  if (bytes.size() < hidden) bytes.resize(hidden);
  std::copy(header.begin(), header.end(), bytes.begin() + kShardHeaderSize);
  return StreamBuffer{std::move(bytes), hidden, 0};
}

// `offset` counts from the end of the hidden part; with an 8-byte packet header, offset 0 and size
// 100 grow the buffer to 126 bytes and set the length to 100.
std::span<std::uint8_t> stream_get_buffer(StreamBuffer& buffer, std::size_t offset,
                                          std::size_t size) {
  const std::size_t end = buffer.hidden_offset + offset + size;
  if (buffer.bytes.size() < end) buffer.bytes.resize(end);
  buffer.length = std::max(buffer.length, offset + size);
  return std::span(buffer.bytes).subspan(buffer.hidden_offset + offset, size);
}

Status stream_send_packet(StreamSender& sender, StreamBuffer buffer,
                          std::chrono::nanoseconds deadline) {
  // The count covers everything after the first shard header, the packet header included; an empty
  // packet gives count 0 and sends no shard.
  const std::size_t total = buffer.hidden_offset + buffer.length;
  if (buffer.hidden_offset < kShardHeaderSize || total > buffer.bytes.size()) {
    return SocketError::failed("The stream buffer is shorter than its packet");
  }
  const std::size_t max_shard = sender.packet_size_;
  const std::size_t per_shard = max_shard - kShardHeaderSize;
  const std::uint64_t count = shard_count_for(total - kShardHeaderSize, max_shard);
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return SocketError::failed("The packet is too large to be sharded");
  }
  // One deadline for the whole packet: a peer that takes each shard slowly cannot stretch it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (std::uint64_t i = 0; i < count; ++i) {
    // At packet_size 1400, shard i starts at i × 1382, so its header covers the last 18 bytes of
    // shard i - 1.
    const std::size_t start = i * per_shard;
    const std::size_t length = std::min(total - start, max_shard);
    // Over the last 18 payload bytes of the previous shard, which are already sent.
    ShardHeader{static_cast<std::uint32_t>(length), sender.stream_id_, sender.next_index_,
                static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(i)}
        .write(std::span(buffer.bytes).subspan(start).first<kShardHeaderSize>());
    SharedSendHalf& shared = *sender.send_half_;
    Status sent;
    {
      // The lock covers one shard only, so shards of other streams can interleave between the
      // shards of this packet.
      std::lock_guard lock(shared.mutex);
      sent = shared.half->send_before(std::span(buffer.bytes).subspan(start, length), until);
    }
    if (!sent) {
      // On failure the index does not advance and the buffer is not returned to the sender's pool.
      if (shared.on_failure) shared.on_failure(sent.error());
      return sent.error();
    }
  }
  ++sender.next_index_;
  // The buffer returns with its size kept, ready for `stream_buffer_for_header`.
  sender.pool_.push_back(std::move(buffer.bytes));
  return {};
}

Status stream_send_header(StreamSender& sender, std::span<const std::uint8_t> header) {
  return stream_send_packet(sender, stream_buffer_for_header(sender, header));
}

}  // namespace quor::sockets
