// libFuzzer target for the stream socket's reassembly, fed the way a peer's bytes reach it:
// whole datagrams (UDP) or one byte stream read in arbitrary cuts (TCP).
//
// Datagrams: the input's datagrams go to every stream but one, then a packet made by the real
// sender goes to that one and must arrive whole, so nothing sent on one stream can stop another.
// Byte stream: the same bytes read in the input's cuts and read whole must give the same packets
// and end the same way. Either way a stream never holds more packets under reassembly than its
// pool has buffers.
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quor/sockets/sockets.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace quor::sockets;
using kestrova::fuzz::check;
using kestrova::fuzz::FuzzInput;

constexpr std::int32_t kPacketSizes[] = {kMinPacketSize, 64, 1400, kMaxPacketSize};
constexpr std::uint16_t kStreams[] = {kTrackingStream, kHapticsStream, kAudioStream, kVideoStream,
                                      kStatisticsStream};
constexpr std::uint16_t kProbeStream = kVideoStream;
constexpr std::size_t kMaxProbeShards = 64;

class RecordingSendHalf final : public SendHalf {
 public:
  explicit RecordingSendHalf(std::vector<std::vector<std::uint8_t>>* sent) : sent_(sent) {}
  Status send_before(std::span<const std::uint8_t> bytes,
                     std::chrono::steady_clock::time_point) override {
    if (sent_) sent_->emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  int fd() const override { return -1; }

 private:
  std::vector<std::vector<std::uint8_t>>* sent_;
};

// Datagrams as a connected UDP socket gives them: a peek tells the whole size, a receive takes
// one datagram cut to the buffer. Empty means nothing arrived within the time-out.
class DatagramFeed final : public RecvHalf {
 public:
  std::deque<std::vector<std::uint8_t>> queue;

  Result<std::size_t> recv(std::span<std::uint8_t> buffer) override {
    if (queue.empty()) return SocketError::try_again();
    const std::size_t n = copy_front(buffer);
    queue.pop_front();
    return n;
  }
  Result<std::size_t> peek(std::span<std::uint8_t> buffer) override {
    if (queue.empty()) return SocketError::try_again();
    copy_front(buffer);
    return queue.front().size();
  }
  Result<std::size_t> recv_two(std::span<std::uint8_t> first, std::span<std::uint8_t>) override {
    return recv(first);
  }
  bool is_datagram() const override { return true; }
  int fd() const override { return -1; }

 private:
  std::size_t copy_front(std::span<std::uint8_t> buffer) const {
    const auto& d = queue.front();
    const std::size_t n = std::min(buffer.size(), d.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return n;
  }
};

// A byte stream whose every receive returns at most the next cut's length (0: no limit); the
// end of the bytes is the peer closing the connection.
class ByteStreamFeed final : public RecvHalf {
 public:
  ByteStreamFeed(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> cuts)
      : bytes_(bytes), cuts_(cuts) {}

  Result<std::size_t> recv(std::span<std::uint8_t> buffer) override { return recv_two(buffer, {}); }
  Result<std::size_t> peek(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), bytes_.size(), cut()});
    std::copy_n(bytes_.begin(), n, buffer.begin());
    return n;
  }
  Result<std::size_t> recv_two(std::span<std::uint8_t> first,
                               std::span<std::uint8_t> then) override {
    std::size_t n = std::min({first.size() + then.size(), bytes_.size(), cut()});
    ++next_cut_;
    const std::size_t into_first = std::min(n, first.size());
    std::copy_n(bytes_.begin(), into_first, first.begin());
    std::copy_n(bytes_.begin() + into_first, n - into_first, then.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }
  bool is_datagram() const override { return false; }
  int fd() const override { return -1; }

 private:
  std::size_t cut() const {
    if (cuts_.empty()) return SIZE_MAX;
    const std::uint8_t c = cuts_[next_cut_ % cuts_.size()];
    return c == 0 ? SIZE_MAX : c;
  }
  std::span<const std::uint8_t> bytes_;
  std::span<const std::uint8_t> cuts_;
  std::size_t next_cut_ = 0;
};

struct Arrived {
  std::uint16_t stream = 0;
  std::uint32_t index = 0;
  bool loss = false;
  std::vector<std::uint8_t> payload;
  bool operator==(const Arrived&) const = default;
};

struct Outcome {
  std::vector<Arrived> packets;
  std::string end;  // the error that ended the receiving, or empty
  bool operator==(const Outcome&) const = default;
};

struct Setup {
  std::int32_t packet_size = kMinPacketSize;
  std::size_t pool_size = 1;
  std::vector<std::uint16_t> subscribed;
};

// The receive thread's loop: one shard at a time, every complete packet taken at once (a shard
// completes at most one packet, so one receive per stream keeps each queue empty).
Outcome receive_all(std::unique_ptr<RecvHalf> feed, const Setup& setup, std::size_t max_calls,
                    const std::function<void(RecvHalf&)>& top_up = {}) {
  RecvHalf* raw = feed.get();
  StreamSocket socket(Halves{std::make_unique<RecordingSendHalf>(nullptr), std::move(feed)},
                      setup.packet_size);
  std::vector<std::pair<std::uint16_t, StreamReceiver>> receivers;
  for (auto id : setup.subscribed) {
    receivers.emplace_back(id, stream_subscribe(socket, id, setup.pool_size));
  }
  Outcome out;
  bool topped_up = false;
  for (std::size_t calls = 0;; ++calls) {
    check(calls <= max_calls, "a shard call took in no input");
    auto status = stream_recv_shard(socket);
    for (auto& [id, receiver] : receivers) {
      auto packet = stream_receive(receiver, std::chrono::nanoseconds(0));
      if (!packet) continue;
      auto payload = packet->payload();
      out.packets.push_back({id, packet->packet_index(), packet->had_packet_loss(),
                             std::vector<std::uint8_t>(payload.begin(), payload.end())});
    }
    for (auto id : setup.subscribed) {
      check(socket.packets_in_progress(id) <= setup.pool_size,
            "more packets under reassembly than pool buffers");
    }
    if (status) continue;
    if (status.error().is_try_again()) {
      if (top_up && !topped_up) {
        top_up(*raw);
        topped_up = true;
        continue;
      }
      break;
    }
    out.end = status.error().message;
    break;
  }
  return out;
}

// The shards the real sender makes of one packet on the probe stream.
std::vector<std::vector<std::uint8_t>> probe_shards(std::int32_t packet_size,
                                                    std::span<const std::uint8_t> header,
                                                    std::span<const std::uint8_t> data) {
  std::vector<std::vector<std::uint8_t>> sent;
  StreamSocket socket(
      Halves{std::make_unique<RecordingSendHalf>(&sent), std::make_unique<DatagramFeed>()},
      packet_size);
  StreamSender sender(socket, kProbeStream);
  StreamBuffer buffer = stream_buffer_for_header(sender, header);
  auto into = stream_get_buffer(buffer, 0, data.size());
  std::copy(data.begin(), data.end(), into.begin());
  check(stream_send_packet(sender, std::move(buffer)).ok(), "the sender refused a packet");
  return sent;
}

void datagrams(FuzzInput& in, Setup setup) {
  if (std::find(setup.subscribed.begin(), setup.subscribed.end(), kProbeStream) ==
      setup.subscribed.end()) {
    setup.subscribed.push_back(kProbeStream);
  }
  const std::size_t per_shard = static_cast<std::size_t>(setup.packet_size) - kShardHeaderSize;
  const auto header = in.take(in.byte() % 8);
  // At least one byte: an empty packet has no shards, so nothing of it reaches the receiver.
  std::vector<std::uint8_t> data(1 + in.u16() % (per_shard * kMaxProbeShards));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);

  auto feed = std::make_unique<DatagramFeed>();
  while (!in.empty()) {
    auto d = in.piece();
    // A datagram naming the probe stream could take its packet index first; those are left out.
    if (d.size() >= 6 && (d[4] << 8 | d[5]) == kProbeStream) continue;
    feed->queue.emplace_back(d.begin(), d.end());
  }
  auto shards = probe_shards(setup.packet_size, header, data);
  const std::size_t calls = feed->queue.size() + shards.size() + 4;
  auto outcome = receive_all(std::move(feed), setup, calls, [&](RecvHalf& half) {
    auto& queue = static_cast<DatagramFeed&>(half).queue;
    for (auto& s : shards) queue.push_back(std::move(s));
  });

  std::vector<std::uint8_t> expected(header.begin(), header.end());
  expected.insert(expected.end(), data.begin(), data.end());
  int probes = 0;
  for (const auto& p : outcome.packets) {
    if (p.stream != kProbeStream) continue;
    ++probes;
    check(p.index == 0 && !p.loss, "the probe packet arrived with another index or a loss");
    check(p.payload == expected, "the probe packet arrived with other bytes");
  }
  check(probes == 1, "the probe packet did not arrive exactly once");
}

void byte_stream(FuzzInput& in, const Setup& setup) {
  const auto cuts = in.take(in.byte() % 16);
  const auto bytes = in.rest();
  const std::size_t calls = bytes.size() + 4;
  const auto cut = receive_all(std::make_unique<ByteStreamFeed>(bytes, cuts), setup, calls);
  const auto whole = receive_all(
      std::make_unique<ByteStreamFeed>(bytes, std::span<const std::uint8_t>()), setup, calls);
  check(cut == whole, "the packets depend on how the byte stream was cut");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const std::uint8_t streams = in.byte();
  Setup setup;
  setup.packet_size = kPacketSizes[(mode >> 1) % std::size(kPacketSizes)];
  setup.pool_size = 1 + (mode >> 3) % 4;
  for (std::size_t i = 0; i < std::size(kStreams); ++i) {
    if (streams & (1u << i)) setup.subscribed.push_back(kStreams[i]);
  }
  if (mode & 1) {
    byte_stream(in, setup);
  } else {
    datagrams(in, setup);
  }
  return 0;
}
