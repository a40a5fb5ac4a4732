#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quor/server_core/client_threads.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/quor_server_core_video/video_support.h"

namespace quor::server_core::testing {
namespace {

using namespace std::chrono_literals;
using quor::testing::CaptureLog;

sockets::ShardHeader shard_header(const Bytes& datagram) {
  return sockets::ShardHeader::read(std::span<const std::uint8_t, 18>(datagram.data(), 18));
}

// A thread running one body, stopped by clearing `streaming` and joined at the end of scope.
class BodyThread {
 public:
  template <class F>
  explicit BodyThread(F body) : thread_(std::move(body)) {}
  ~BodyThread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

struct ShardCase {
  std::size_t frame_bytes;
  std::vector<std::size_t> shard_lengths;
};

class VideoSharding : public ::testing::TestWithParam<ShardCase> {};

// A frame goes from `send_video_nal` through the video queue and the send thread to the client
// as shards of at most `packet_size` bytes, each with the stream, packet and shard numbers.
TEST_P(VideoSharding, FramesArriveAsShardsOfThePacketSize) {
  const ShardCase& c = GetParam();
  reset_video_state();
  TestContext t;
  UdpPeer client;
  LoopbackStream stream(client.port(), 1400);
  auto queue = t.install_video_queue(8);
  std::atomic<bool> streaming{true};
  BodyThread sender([&, q = std::move(queue),
                     s = sockets::StreamSender(*stream.socket, sockets::kVideoStream)]() mutable {
    video_send_thread(std::move(q), [&] { return streaming.load(); }, std::move(s));
  });

  Bytes frame(c.frame_bytes);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  for (std::uint32_t packet = 0; packet < 2; ++packet) {
    send_video_nal(*t.context, {12 + packet, 345}, frame, true);
    Bytes payload;
    for (std::size_t i = 0; i < c.shard_lengths.size(); ++i) {
      auto datagram = client.recv();
      ASSERT_TRUE(datagram) << "shard " << i;
      ASSERT_EQ(datagram->size(), c.shard_lengths[i]);
      const auto h = shard_header(*datagram);
      EXPECT_EQ(h.shard_length, c.shard_lengths[i]);
      EXPECT_EQ(h.stream_id, sockets::kVideoStream);
      EXPECT_EQ(h.packet_index, packet);
      EXPECT_EQ(h.shard_count, c.shard_lengths.size());
      EXPECT_EQ(h.shard_index, i);
      payload.insert(payload.end(), datagram->begin() + 18, datagram->end());
    }
    // The 13-byte video header, little-endian: seconds, nanoseconds, key-frame flag.
    ASSERT_EQ(payload.size(), 13 + frame.size());
    common::WireReader r(std::span<const std::uint8_t>(payload).first(13));
    EXPECT_EQ(r.u64(), 12u + packet);
    EXPECT_EQ(r.u32(), 345u);
    EXPECT_EQ(r.u8(), 1u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), payload.begin() + 13));
  }
  EXPECT_FALSE(client.recv(100));
  streaming = false;
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoSharding,
                         ::testing::Values(ShardCase{2751, {1400, 1400}},
                                           ShardCase{2752, {1400, 1400, 19}},
                                           ShardCase{0, {31}}));

TEST(VideoSendThread, EndsWhenTheQueueSenderIsGone) {
  UdpPeer client;
  LoopbackStream stream(client.port(), 1400);
  auto [tx, rx] = make_bounded_channel<VideoPacket>(4);
  std::atomic<bool> done{false};
  BodyThread sender([&, q = std::move(rx),
                     s = sockets::StreamSender(*stream.socket, sockets::kVideoStream)]() mutable {
    video_send_thread(std::move(q), [] { return true; }, std::move(s), {.receive_timeout = 50ms});
    done = true;
  });
  ASSERT_EQ(tx.try_send(VideoPacket{Bytes(5, 1), {1, 0}, false}), TrySend::Sent);
  ASSERT_TRUE(client.recv());
  { auto gone = std::move(tx); }
  sender.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quor::server_core::testing
