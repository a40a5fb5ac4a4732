/*
 * Exercises the stream layer above the transports: StreamSender cuts each packet into shards of at
 * most packet_size bytes, each led by an 18-byte header, and the receiving StreamSocket
 * reassembles them. Each stream_recv_shard call consumes one datagram, or one shard read from TCP,
 * and files it under its stream's subscription; stream_receive then hands over completed packets
 * from that subscription's buffer pool. The tests check the wire layout, reordering, duplicates,
 * loss flags, index wrap, pool exhaustion, size limits, malformed input, partial TCP reads, send
 * deadlines and concurrent senders.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "tests/quor_sockets/socket_test_support.h"
#include "tests/support/test_support.h"

namespace quor::sockets::testing {
namespace {

using kestrova::testing::PrintTo;

// A failed ASSERT here ends only this helper; the test goes on and its later checks report the
// consequence.
void recv_shards(StreamSocket& socket, int count) {
  for (int i = 0; i < count; ++i) {
    auto status = stream_recv_shard(socket);
    ASSERT_TRUE(status.ok()) << "shard " << i << ": " << status.error().message;
  }
}

// Copies the payload span out of the packet so gtest can compare it with a Bytes value.
Bytes payload_of(Result<ReceivedPacket>& packet) {
  auto p = packet->payload();
  return Bytes(p.begin(), p.end());
}

// With packet_size 1400 a shard carries 1382 payload bytes, header included in the 1400.
TEST(StreamShards, ThreeThousandBytesGoOutAsTheyShouldAndComeBackInAnyOrder) {
  UdpStreamPeer sender, receiver;
  StreamSender out(*sender.socket, kVideoStream);
  const Bytes data = pattern(3000);
  // An empty header leaves only the 18-byte shard header ahead of the data.
  auto buffer = stream_buffer_for_header(out, {});
  auto dst = stream_get_buffer(buffer, 0, data.size());
  std::copy(data.begin(), data.end(), dst.begin());
  ASSERT_TRUE(stream_send_packet(out, std::move(buffer)).ok());
  EXPECT_EQ(out.next_packet_index(), 1u);

  std::vector<Bytes> wire;
  for (int i = 0; i < 3; ++i) wire.push_back(sender.peer.recv());
  // 3000 bytes split as 1382 + 1382 + 236; each datagram adds 18 header bytes, so the last is 254.
  const std::vector<std::size_t> sizes{1400, 1400, 254};
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(wire[i].size(), sizes[i]);
    // The wire length field leaves out its own four bytes: 1400 gives 1396 and 254 gives 250.
    const std::uint32_t field = static_cast<std::uint32_t>(sizes[i] - 4);
    // Expected header: big-endian length field, a 2-byte stream id, then packet index, shard count
    // and shard index of 4 bytes each.
    const Bytes header{static_cast<std::uint8_t>(field >> 24),
                       static_cast<std::uint8_t>(field >> 16),
                       static_cast<std::uint8_t>(field >> 8),
                       static_cast<std::uint8_t>(field),
                       0,
                       3,  // stream id
                       0,
                       0,
                       0,
                       0,  // packet index
                       0,
                       0,
                       0,
                       3,  // shard count
                       0,
                       0,
                       0,
                       static_cast<std::uint8_t>(i)};
    EXPECT_EQ(slice(wire[i], 0, 18), header) << "shard " << i;
    // Shard i carries bytes i*1382 up to (i+1)*1382 of the packet, clamped at 3000 for the last.
    EXPECT_EQ(slice(wire[i], 18, sizes[i]), slice(data, i * 1382, (i + 1) * 1382));
  }

  auto rx = stream_subscribe(*receiver.socket, kVideoStream, 2);
  // Shards arrive in the order 2, 0, 1; reassembly places each by its shard index.
  for (int order : {2, 0, 1}) receiver.send(wire[order]);
  recv_shards(*receiver.socket, 3);
  auto packet = stream_receive(rx, 1s);
  ASSERT_TRUE(packet.ok());
  // Used length counts one shard header plus the 3000 payload bytes.
  EXPECT_EQ(packet->used_length(), 3018u);
  EXPECT_EQ(packet->packet_index(), 0u);
  EXPECT_FALSE(packet->had_packet_loss());
  EXPECT_EQ(payload_of(packet), data);
}

struct VideoCase {
  std::size_t frame_bytes;
  std::vector<std::size_t> shard_sizes;
  friend void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.frame_bytes << " bytes"; }
};

class VideoShards : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoShards, FrameWithItsThirteenByteHeader) {
  UdpStreamPeer sender;
  StreamSender video(*sender.socket, kVideoStream);
  Bytes header(13, 0);
  header[0] = 0x2A;  // timestamp seconds, little-endian
  header[12] = 1;    // IDR
  const Bytes frame = pattern(GetParam().frame_bytes, 9);
  auto buffer = stream_buffer_for_header(video, header);
  // The room ahead of the caller's data: the 18-byte shard header plus the 13-byte frame header.
  EXPECT_EQ(buffer.hidden_offset, 31u);
  auto dst = stream_get_buffer(buffer, 0, frame.size());
  std::copy(frame.begin(), frame.end(), dst.begin());
  ASSERT_TRUE(stream_send_packet(video, std::move(buffer)).ok());

  Bytes payload;
  for (std::size_t i = 0; i < GetParam().shard_sizes.size(); ++i) {
    Bytes d = sender.peer.recv();
    ASSERT_EQ(d.size(), GetParam().shard_sizes[i]);
    const auto h = ShardHeader::read(std::span(d).first<kShardHeaderSize>());
    EXPECT_EQ(h.shard_length, d.size());
    EXPECT_EQ(h.shard_count, GetParam().shard_sizes.size());
    EXPECT_EQ(h.shard_index, i);
    payload.insert(payload.end(), d.begin() + 18, d.end());
  }
  Bytes expected = header;
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(payload, expected);
}

// 2751 + 13 = 2764 = 2 * 1382 fills exactly two shards; one byte more spills a 1-byte payload into
// a third, 19-byte datagram.
INSTANTIATE_TEST_SUITE_P(Examples, VideoShards,
                         ::testing::Values(VideoCase{2751, {1400, 1400}},
                                           VideoCase{2752, {1400, 1400, 19}}));

TEST(StreamSender, HapticsIsOneShardAndAnEmptyPacketUsesUpAnIndex) {
  UdpStreamPeer sender;
  StreamSender haptics(*sender.socket, kHapticsStream);
  // The first datagram read below carries index 1, so this empty packet put nothing on the wire
  // yet used up index 0.
  ASSERT_TRUE(stream_send_packet(haptics, stream_buffer_for_header(haptics, {})).ok());
  EXPECT_EQ(haptics.next_packet_index(), 1u);
  ASSERT_TRUE(stream_send_header(haptics, pattern(28)).ok());
  Bytes d = sender.peer.recv();
  // 46 = 18 header bytes + 28 payload bytes, and the length field's low byte holds 46 - 4 = 42.
  ASSERT_EQ(d.size(), 46u);
  const auto h = ShardHeader::read(std::span(d).first<kShardHeaderSize>());
  EXPECT_EQ(d[3], 42);
  EXPECT_EQ(h.stream_id, kHapticsStream);
  EXPECT_EQ(h.packet_index, 1u);
  EXPECT_EQ(h.shard_count, 1u);
}

TEST(StreamReassembly, ARepeatedShardCompletesNothingExtra) {
  UdpStreamPeer link;
  auto rx = stream_subscribe(*link.socket, kTrackingStream, 4);
  const Bytes data = pattern(2000);
  // 2000 bytes as 1382 + 618; shard 0 is sent twice.
  link.send(shard(0, 0, 2, 0, slice(data, 0, 1382)));
  link.send(shard(0, 0, 2, 0, slice(data, 0, 1382)));
  link.send(shard(0, 0, 2, 1, slice(data, 1382, 2000)));
  // Three calls for three datagrams: the duplicate is consumed without an error.
  recv_shards(*link.socket, 3);
  auto packet = stream_receive(rx, 1s);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(payload_of(packet), data);
  // The duplicate must not yield a second copy of packet 0.
  auto nothing = stream_receive(rx, 10ms);
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(nothing.error().is_try_again());
}

// The subscriber has packet 4; 5, 6 and 8 are under way when 7 completes.
TEST(StreamReassembly, ACompletedPacketDropsOlderOnesAndTheSubscriberSeesTheGap) {
  UdpStreamPeer link;
  auto rx = stream_subscribe(*link.socket, kTrackingStream, 4);
  link.send(shard(0, 4, 1, 0, pattern(10)));
  recv_shards(*link.socket, 1);
  {
    auto four = stream_receive(rx, 1s);
    ASSERT_TRUE(four.ok());
    EXPECT_EQ(four->packet_index(), 4u);
  }
  // Each of 5, 6 and 8 gets only the first of its two shards.
  for (std::uint32_t index : {5u, 6u, 8u}) link.send(shard(0, index, 2, 0, pattern(1382)));
  // Packet 7's second shard comes first; the shard 0 after it completes the packet.
  link.send(shard(0, 7, 2, 1, pattern(5)));
  link.send(shard(0, 7, 2, 0, pattern(1382)));
  // Five datagrams: three first shards and both shards of 7.
  recv_shards(*link.socket, 5);

  EXPECT_EQ(link.socket->packets_in_progress(kTrackingStream), 1u);  // packet 8
  EXPECT_EQ(link.socket->free_buffers(kTrackingStream), 2u);         // 5 and 6 came back
  {
    auto seven = stream_receive(rx, 1s);
    ASSERT_TRUE(seven.ok());
    EXPECT_EQ(seven->packet_index(), 7u);
    // Loss because 5 and 6, between 4 and 7, never completed.
    EXPECT_TRUE(seven->had_packet_loss());
    EXPECT_EQ(seven->used_length(), 18u + 1382 + 5);
  }
  // Releasing seven at the end of the block returned its buffer: 3 of 4 are free, with 8 still in
  // progress.
  EXPECT_EQ(link.socket->free_buffers(kTrackingStream), 3u);

  link.send(shard(0, 8, 2, 1, pattern(3)));
  recv_shards(*link.socket, 1);
  auto eight = stream_receive(rx, 1s);
  ASSERT_TRUE(eight.ok());
  // 8 directly follows 7, so there is no loss.
  EXPECT_FALSE(eight->had_packet_loss());
}

TEST(StreamReassembly, PacketIndexWrapsAround) {
  UdpStreamPeer link;
  auto rx = stream_subscribe(*link.socket, kTrackingStream, 4);
  // 0xFFFFFFFE completes in one shard, 0xFFFFFFFF gets one of two, and 0 completes and counts as
  // newer than both.
  link.send(shard(0, 0xFFFFFFFE, 1, 0, pattern(4)));
  link.send(shard(0, 0xFFFFFFFF, 2, 0, pattern(1382)));
  link.send(shard(0, 0, 1, 0, pattern(4)));
  recv_shards(*link.socket, 3);
  // Completing 0 dropped the unfinished 0xFFFFFFFF, so nothing stays in progress.
  EXPECT_EQ(link.socket->packets_in_progress(kTrackingStream), 0u);
  auto first = stream_receive(rx, 1s);
  ASSERT_TRUE(first.ok());
  auto wrapped = stream_receive(rx, 1s);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->packet_index(), 0u);
  EXPECT_TRUE(wrapped->had_packet_loss());  // 0xFFFFFFFF was lost
}

TEST(StreamReassembly, ShardsAreDroppedWhileTheSubscriberHoldsEveryBuffer) {
  UdpStreamPeer link;
  // One buffer: packet 0 completes into it and waits for the subscriber, so packet 1 finds no
  // buffer and is dropped.
  auto rx = stream_subscribe(*link.socket, kTrackingStream, 1);
  link.send(shard(0, 0, 1, 0, pattern(8)));
  link.send(shard(0, 1, 1, 0, pattern(8)));
  recv_shards(*link.socket, 2);
  {
    auto held = stream_receive(rx, 1s);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(held->packet_index(), 0u);
  }
  // Seed 3 makes this payload differ from packets 0 and 1, so the check proves it is packet 2's.
  link.send(shard(0, 2, 1, 0, pattern(8, 3)));
  recv_shards(*link.socket, 1);
  auto next = stream_receive(rx, 1s);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->packet_index(), 2u);
  EXPECT_EQ(payload_of(next), pattern(8, 3));
  // Loss because packet 1 was dropped.
  EXPECT_TRUE(next->had_packet_loss());
}

// A pool of 2 bounds the packets under reassembly: a third new packet takes the buffer of one
// of them instead of a new one.
TEST(StreamReassembly, APacketUnderWayIsSacrificedWhenThePoolIsEmpty) {
  UdpStreamPeer link;
  auto rx = stream_subscribe(*link.socket, kTrackingStream, 2);
  // Three packets with one of two shards each; the third finds both buffers taken.
  for (std::uint32_t index : {10u, 11u, 12u}) link.send(shard(0, index, 2, 0, pattern(1382)));
  recv_shards(*link.socket, 3);
  EXPECT_EQ(link.socket->packets_in_progress(kTrackingStream), 2u);
  EXPECT_EQ(link.socket->free_buffers(kTrackingStream), 0u);
  // Completing 12 shows its first shard was kept, so its buffer came from 10 or 11; the other is
  // dropped as older once 12 completes, leaving nothing in progress.
  link.send(shard(0, 12, 2, 1, pattern(7)));
  recv_shards(*link.socket, 1);
  auto packet = stream_receive(rx, 1s);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(packet->packet_index(), 12u);
  EXPECT_EQ(link.socket->packets_in_progress(kTrackingStream), 0u);
}

// Tiny datagrams that each name the last shard of a packet of about 16 MiB (shard 256 of 257 at
// the largest packet_size) must not grow the stream's buffers, which are never shrunk, beyond
// the largest packet the stream carries.
TEST(StreamReassembly, NamedHugePacketsGrowNoBufferPastTheStreamsLargestPacket) {
  UdpStreamPeer link(kMaxPacketSize);
  constexpr std::uint32_t kPool = 10;
  // The fourth argument sets the stream's largest packet, which bounds the buffer check at the
  // end.
  auto rx = stream_subscribe(*link.socket, kTrackingStream, kPool, kMaxTrackingPacketBytes);
  for (std::uint32_t index = 0; index < kPool; ++index) {
    // Each datagram has one payload byte but names shard 256 of 257, so none of these packets ever
    // completes.
    link.send(shard(0, index, 257, 256, pattern(1)));
  }
  recv_shards(*link.socket, kPool);
  // Real packets then go through every buffer of the pool.
  std::size_t largest = 0;
  for (std::uint32_t index = kPool; index < 3 * kPool; ++index) {
    link.send(shard(0, index, 1, 0, pattern(100)));
    recv_shards(*link.socket, 1);
    auto packet = stream_receive(rx, 1s);
    ASSERT_TRUE(packet.ok()) << index;
    EXPECT_EQ(payload_of(packet), pattern(100));
    // Takes the buffer size, not the payload size, since the 100-byte payload alone would say
    // nothing about how far a buffer grew.
    largest = std::max(largest, packet->buffer().size());
  }
  EXPECT_LE(largest, kShardHeaderSize + kMaxTrackingPacketBytes);
}

struct LimitCase {
  std::string name;
  std::size_t payload_bytes;
  std::uint32_t shard_count;  // as the header says
  bool delivered;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamLimit : public ::testing::TestWithParam<LimitCase> {};

// With packet_size 1400 and a limit of 3000 bytes: a packet of the limit arrives whole; one
// byte more, or a header counting more shards than the limit needs, is dropped and the stream
// goes on.
TEST_P(StreamLimit, ThePacketAtTheLimitArrivesAndLargerOnesAreDropped) {
  const LimitCase& c = GetParam();
  UdpStreamPeer link;
  auto rx = stream_subscribe(*link.socket, kStatisticsStream, 4, 3000);
  const Bytes data = pattern(c.payload_bytes);
  std::uint32_t shards = 0;
  // Counts shards as they are cut: 3000 and 3001 bytes give 3 (the last with 236 or 237 bytes),
  // while 2000 gives 2 under a header claiming 4, one more than 3000 bytes need.
  for (std::size_t from = 0; from < data.size(); from += 1382, ++shards) {
    link.send(shard(kStatisticsStream, 0, c.shard_count, shards, slice(data, from, from + 1382)));
  }
  // Packet 1 follows in one shard to show the stream survives the dropped packet.
  link.send(shard(kStatisticsStream, 1, 1, 0, pattern(84)));
  recv_shards(*link.socket, static_cast<int>(shards) + 1);
  if (c.delivered) {
    auto whole = stream_receive(rx, 1s);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->packet_index(), 0u);
    EXPECT_EQ(payload_of(whole), data);
  }
  auto next = stream_receive(rx, 1s);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->packet_index(), 1u);
  EXPECT_EQ(payload_of(next), pattern(84));
  // A dropped packet leaves no partial reassembly behind.
  EXPECT_EQ(link.socket->packets_in_progress(kStatisticsStream), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamLimit,
                         ::testing::Values(LimitCase{"AtTheLimit", 3000, 3, true},
                                           LimitCase{"OneByteOver", 3001, 3, false},
                                           LimitCase{"MoreShardsThanTheLimitNeeds", 2000, 4,
                                                     false}),
                         [](const auto& info) { return info.param.name; });

// next is the index sent after 5; delivered and loss are what the second receive should show.
struct OrderCase {
  std::string name;
  std::uint32_t next;
  bool delivered;
  bool loss;
};

class ReceiveOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ReceiveOrder, AfterIndexFive) {
  UdpStreamPeer link;
  auto rx = stream_subscribe(*link.socket, kStatisticsStream, 4);
  link.send(shard(4, 5, 1, 0, pattern(4)));
  link.send(shard(4, GetParam().next, 1, 0, pattern(4)));
  recv_shards(*link.socket, 2);
  // The first packet is a temporary released at the end of this statement, so its buffer is back
  // in the pool before the checks below.
  ASSERT_TRUE(stream_receive(rx, 1s).ok());
  auto second = stream_receive(rx, 1s);
  ASSERT_EQ(second.ok(), GetParam().delivered);
  if (second.ok()) {
    EXPECT_EQ(second->had_packet_loss(), GetParam().loss);
  } else {
    EXPECT_EQ(second.error().message, "Try again");
    EXPECT_EQ(link.socket->free_buffers(kStatisticsStream), 4u);  // its buffer went back
  }
}

// An index equal to or older than the last delivered one is discarded; 8 after 5 skips 6 and 7,
// hence the loss.
INSTANTIATE_TEST_SUITE_P(Table, ReceiveOrder,
                         ::testing::Values(OrderCase{"Same", 5, false, false},
                                           OrderCase{"Older", 3, false, false},
                                           OrderCase{"Next", 6, true, false},
                                           OrderCase{"Gap", 8, true, true}),
                         [](const auto& info) { return info.param.name; });

struct BadDatagram {
  std::string name;
  Bytes datagram;
};

// Overwrites the four big-endian bytes of the length field and leaves the rest of the datagram as
// it is.
Bytes with_length_field(Bytes d, std::uint32_t field) {
  d[0] = static_cast<std::uint8_t>(field >> 24);
  d[1] = static_cast<std::uint8_t>(field >> 16);
  d[2] = static_cast<std::uint8_t>(field >> 8);
  d[3] = static_cast<std::uint8_t>(field);
  return d;
}

class DroppedDatagram : public ::testing::TestWithParam<BadDatagram> {};

// Whatever arrives, it is consumed in one call and the stream goes on with the next shard.
TEST_P(DroppedDatagram, IsConsumedAndTheStreamGoesOn) {
  LogCapture log;
  UdpStreamPeer link;
  auto rx = stream_subscribe(*link.socket, kTrackingStream, 4);
  // Sent twice so that the log check below also covers a repeat.
  link.send(GetParam().datagram);
  link.send(GetParam().datagram);
  link.send(shard(0, 0, 1, 0, pattern(20)));
  // All three calls succeed: a bad datagram is consumed and skipped, not returned as an error.
  recv_shards(*link.socket, 3);
  auto packet = stream_receive(rx, 1s);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(payload_of(packet), pattern(20));
  EXPECT_EQ(packet->packet_index(), 0u);
  EXPECT_EQ(link.socket->packets_in_progress(kTrackingStream), 0u);
  EXPECT_EQ(log.count("quor_sockets::stream_socket: "), 1) << "logged once";
}

// With 40 payload bytes a shard is 58 bytes and its field should read 54, so 30 and 100 make it
// claim less or more than arrived; 1383 payload bytes make a 1401-byte datagram, one over
// packet_size; a count of 0x7FFFFFFF exceeds the stream's size cap; stream 7 has no subscriber.
INSTANTIATE_TEST_SUITE_P(
    Table, DroppedDatagram,
    ::testing::Values(
        BadDatagram{"Empty", {}}, BadDatagram{"ShorterThanAHeader", pattern(10)},
        BadDatagram{"LongerThanItsLength", with_length_field(shard(0, 0, 1, 0, pattern(40)), 30)},
        BadDatagram{"ShorterThanItsLength", with_length_field(shard(0, 0, 1, 0, pattern(40)), 100)},
        BadDatagram{"LargerThanAShard", shard(0, 0, 1, 0, pattern(1383))},
        BadDatagram{"CountZero", shard(0, 0, 0, 0, pattern(5))},
        BadDatagram{"IndexNotBelowCount", shard(0, 0, 2, 2, pattern(5))},
        BadDatagram{"CountBeyondTheSizeCap", shard(0, 0, 0x7FFFFFFF, 0, pattern(5))},
        BadDatagram{"UnsubscribedStream", shard(7, 0, 1, 0, pattern(5))}),
    [](const auto& info) { return info.param.name; });

TEST(StreamReassembly, UnsubscribedStreamIsLoggedAsTheCoreExpects) {
  LogCapture log;
  UdpStreamPeer link;
  // Stream 7 has no subscription in this test.
  link.send(shard(7, 0, 1, 0, pattern(5)));
  recv_shards(*link.socket, 1);
  EXPECT_EQ(log.count("Received packet from stream 7 before subscribing!"), 1);
}

// A stream socket over TCP: the server side connects to a listener played by the test. With
// `buffer_bytes` the server's send buffer and the peer's receive buffer hold about that much.
struct TcpStreamPeer {
  std::optional<StreamSocket> socket;
  Fd peer;
  explicit TcpStreamPeer(std::chrono::nanoseconds timeout = 300ms, std::uint32_t buffer_bytes = 0) {
    auto listener = tcp_listen(IpAddress::loopback(), 0);
    EXPECT_TRUE(listener.ok());
    const auto buffers = buffer_bytes == 0 ? SocketBufferSize::default_size()
                                           : SocketBufferSize::custom(buffer_bytes);
    // The accepted connection takes the listener's.
    EXPECT_TRUE(set_socket_buffers(listener->fd(), SocketBufferSize::default_size(), buffers).ok());
    // true selects TCP, where the UDP test below passes false; the connection waits in the
    // listener's backlog until the accept that follows.
    auto opened = open_stream_socket(timeout, IpAddress::loopback(), listener->port(), true,
                                     DscpTos::expedited_forwarding(), buffers,
                                     SocketBufferSize::default_size(), 1400);
    EXPECT_TRUE(opened.ok());
    socket.emplace(std::move(*opened));
    // The listener closes when the constructor returns; the accepted descriptor stays open as
    // peer.
    peer = Fd(::accept(listener->fd(), nullptr, nullptr));
  }
  void write(const Bytes& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
};

TEST(StreamOverTcp, AShardInterruptedByATimeOutResumesWhereItStopped) {
  TcpStreamPeer link;
  auto rx = stream_subscribe(*link.socket, kTrackingStream, 2);
  const Bytes data = pattern(1500);
  // 1500 bytes as 1382 + 118, in shards of 1400 and 136 bytes.
  const Bytes first = shard(0, 0, 2, 0, slice(data, 0, 1382));
  const Bytes second = shard(0, 0, 2, 1, slice(data, 1382, 1500));
  link.write(slice(first, 0, 10));  // part of a header
  auto start = std::chrono::steady_clock::now();
  // Ten bytes do not finish a header; the call waits out the 300 ms timeout and returns try again.
  auto waited = stream_recv_shard(*link.socket);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().is_try_again());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "waited, did not spin";

  // Completes the header and part of the body; the call again times out and keeps what it has
  // read.
  link.write(slice(first, 10, 700));
  auto cut = stream_recv_shard(*link.socket);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().is_try_again());
  link.write(slice(first, 700, first.size()));
  link.write(second);
  // Two calls finish the first shard from where it stopped, then read the second.
  recv_shards(*link.socket, 2);
  auto packet = stream_receive(rx, 1s);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(payload_of(packet), data);
}

TEST(StreamOverTcp, AClosedPeerOrABrokenLengthFails) {
  {
    TcpStreamPeer link;
    stream_subscribe(*link.socket, kTrackingStream, 2);
    // 60 of the 118 bytes, then the peer closes: a half-read shard at end of stream is a failure,
    // not try again.
    link.write(slice(shard(0, 0, 1, 0, pattern(100)), 0, 60));
    link.peer = Fd();
    auto closed = stream_recv_shard(*link.socket);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().kind, SocketError::Kind::Failed);
  }
  {
    TcpStreamPeer link;
    // A length field of 2^30 fails the connection, where a UDP datagram with a bad length was
    // dropped and skipped.
    link.write(with_length_field(shard(0, 0, 1, 0, pattern(10)), 1u << 30));
    auto broken = stream_recv_shard(*link.socket);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, SocketError::Kind::Failed);
  }
}

// One deadline holds for the whole packet, however many shards it takes and however little the
// peer reads at a time; the failure is told to the send half's listener, and the connection
// takes no shard more.
TEST(StreamOverTcp, APacketToAPeerTakingATrickleFailsAtItsDeadline) {
  // 4096-byte buffers on both sides, so the sender fills them within a few shards.
  TcpStreamPeer link(300ms, 4096);
  std::atomic<int> told{0};
  link.socket->send_half()->on_failure = [&](const SocketError&) { ++told; };
  // Declared after link so it stops and joins before the peer descriptor it reads from closes.
  std::jthread trickle([&](std::stop_token stop) {
    std::uint8_t sip[100];
    while (!stop.stop_requested()) {
      (void)::recv(link.peer.get(), sip, sizeof sip, MSG_DONTWAIT);
      std::this_thread::sleep_for(10ms);
    }
  });
  StreamSender video(*link.socket, kVideoStream);
  // About 10 kB a second: the 190 shards would take the peer some 25 s.
  auto buffer = stream_buffer_for_header(video, {});
  // Only sizes the packet to 256 KiB; its contents are whatever the buffer holds.
  stream_get_buffer(buffer, 0, 256 << 10);
  const auto start = std::chrono::steady_clock::now();
  auto cut = stream_send_packet(video, std::move(buffer), 500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cut.ok());
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(told, 1);
  // A failed packet takes no index, unlike the empty haptics packet above.
  EXPECT_EQ(video.next_packet_index(), 0u);

  const auto again = std::chrono::steady_clock::now();
  // The connection refuses any further shard at once and reports each failure to the listener
  // again.
  EXPECT_FALSE(stream_send_header(video, pattern(10)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
  EXPECT_EQ(told, 2);
}

TEST(StreamOverTcp, SendersOnSeveralThreadsReachTheirSubscribers) {
  auto listener = tcp_listen(IpAddress::loopback(), 0);
  ASSERT_TRUE(listener.ok());
  auto ip = IpAddress::loopback();
  auto server =
      open_stream_socket(300ms, ip, listener->port(), true, std::nullopt,
                         SocketBufferSize::default_size(), SocketBufferSize::default_size(), 1400);
  ASSERT_TRUE(server.ok());
  // The client side accepts only a peer from the loopback address.
  auto client_halves = tcp_accept(*listener, std::span(&ip, 1), 300ms);
  ASSERT_TRUE(client_halves.ok());
  StreamSocket client(std::move(*client_halves), 1400);
  auto video_rx = stream_subscribe(client, kVideoStream, 10);
  auto audio_rx = stream_subscribe(client, kAudioStream, 10);

  // No more than the pool holds, so a subscriber thread that starts late loses nothing.
  constexpr int kPackets = 10;
  // Packet i carries pattern seed i, so the consumer can tell packets apart and check their order.
  auto send_all = [&](std::uint16_t stream, std::size_t size) {
    StreamSender sender(*server, stream);
    for (int i = 0; i < kPackets; ++i) {
      auto buffer = stream_buffer_for_header(sender, {});
      auto dst = stream_get_buffer(buffer, 0, size);
      Bytes data = pattern(size, static_cast<std::uint8_t>(i));
      std::copy(data.begin(), data.end(), dst.begin());
      ASSERT_TRUE(stream_send_packet(sender, std::move(buffer)).ok());
    }
  };
  // Torn down in reverse: the senders finish while the receiver still reads, then it stops.
  std::atomic<bool> done{false};
  // Drains shards of both streams on one thread; only a failure other than try again ends it
  // early.
  std::jthread receive([&] {
    while (!done) {
      auto s = stream_recv_shard(client);
      if (!s.ok() && !s.error().is_try_again()) return;
    }
  });
  // Declared after receive, so its destructor sets done before receive is joined; otherwise that
  // join would wait on a loop that only sees try again.
  struct StopReceiving {
    std::atomic<bool>& done;
    ~StopReceiving() { done = true; }
  } stop{done};
  // Video packets of 50000 bytes take 37 shards each and audio packets of 3000 take 3, both
  // threads writing to the one connection.
  std::jthread video([&] { send_all(kVideoStream, 50000); });
  std::jthread audio([&] { send_all(kAudioStream, 3000); });
  auto consume = [](StreamReceiver& rx, std::size_t size) {
    std::vector<std::string> faults;
    for (int i = 0; i < kPackets; ++i) {
      auto packet = stream_receive(rx, 10s);
      // The comma expression records the fault and returns the list at once.
      if (!packet.ok()) return faults.push_back("no packet " + std::to_string(i)), faults;
      if (packet->packet_index() != static_cast<std::uint32_t>(i) || packet->had_packet_loss() ||
          payload_of(packet) != pattern(size, static_cast<std::uint8_t>(i))) {
        faults.push_back("packet " + std::to_string(i) + " differs");
      }
    }
    return faults;
  };
  std::vector<std::string> audio_faults;
  std::jthread audio_consumer([&] { audio_faults = consume(audio_rx, 3000); });
  EXPECT_THAT(consume(video_rx, 50000), ::testing::IsEmpty());
  // Joined before audio_faults is read, since the thread writes it.
  audio_consumer.join();
  EXPECT_THAT(audio_faults, ::testing::IsEmpty());
}

TEST(OpenStreamSocket, UdpBindsTheStreamPortAndRefusesAShardSizeWithoutRoom) {
  const auto port = kestrova::testing::freeUdpPort();
  // Bound to the stream port and connected to the same port on loopback: it talks to itself.
  auto socket =
      open_stream_socket(300ms, IpAddress::loopback(), port, false, DscpTos::class_selector(5),
                         SocketBufferSize::default_size(), SocketBufferSize::default_size(), 1400);
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  int tos = 0;
  socklen_t len = sizeof tos;
  ::getsockopt(socket->send_half()->half->fd(), IPPROTO_IP, IP_TOS, &tos, &len);
  // class_selector(5) is DSCP 40, which sits in the top six bits of the TOS byte: 40 << 2 = 160.
  EXPECT_EQ(tos, 160);
  auto rx = stream_subscribe(*socket, kAudioStream, 2);
  StreamSender audio(*socket, kAudioStream);
  // 3000 bytes go out as three shards to the socket's own port, and three calls read them back.
  ASSERT_TRUE(stream_send_header(audio, pattern(3000)).ok());
  recv_shards(*socket, 3);
  auto packet = stream_receive(rx, 1s);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(payload_of(packet), pattern(3000));

  // 0 leaves no room, 18 is the header alone, and 65508 is one over the largest IPv4 UDP payload
  // of 65507.
  for (std::int32_t size : {0, 18, 65508}) {
    auto refused = open_stream_socket(300ms, IpAddress::loopback(), port, false, std::nullopt,
                                      SocketBufferSize::default_size(),
                                      SocketBufferSize::default_size(), size);
    EXPECT_FALSE(refused.ok()) << size;
  }
}

}  // namespace
}  // namespace quor::sockets::testing
