#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "quor/server_core/client_threads.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/quor_server_core_video/video_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core::testing {
namespace {

using kestrova::testing::PrintTo;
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
  friend void PrintTo(const ShardCase& c, std::ostream* os) { *os << c.frame_bytes << " bytes"; }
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
    video_send_thread(
        std::move(q), [&] { return streaming.load(); }, std::move(s), std::nullopt);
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
      // On the wire the length counts the bytes after itself, big-endian.
      const Bytes length_field(datagram->begin(), datagram->begin() + 4);
      const std::size_t after = c.shard_lengths[i] - 4;
      EXPECT_EQ(length_field, (Bytes{0, 0, static_cast<std::uint8_t>(after >> 8),
                                     static_cast<std::uint8_t>(after & 0xFF)}));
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
    video_send_thread(std::move(q), [] { return true; }, std::move(s), std::nullopt,
                      {.receive_timeout = 50ms});
    done = true;
  });
  ASSERT_EQ(tx.try_send(VideoPacket{Bytes(5, 1), {1, 0}, false}), TrySend::Sent);
  ASSERT_TRUE(client.recv());
  { auto gone = std::move(tx); }
  sender.join();
  EXPECT_TRUE(done);
}

// A streaming client as the core runs it: its video and vibration queues among the clients'
// senders and, once started, its video send thread sending them on a stream socket.
class SendingClient {
 public:
  SendingClient(ClientSenders& senders, const std::string& hostname, sockets::StreamSocket& stream)
      : video_sender_(stream, sockets::kVideoStream),
        haptics_sender_(stream, sockets::kHapticsStream) {
    auto [video_tx, video_rx] = make_bounded_channel<VideoPacket>(4);
    auto [vibrations_tx, vibrations_rx] =
        make_bounded_channel<common::HapticsPacket>(ClientSenders::kQueuedVibrations);
    video_ = video_tx;
    video_rx_ = std::move(video_rx);
    vibrations_rx_ = std::move(vibrations_rx);
    senders.add(hostname, std::move(video_tx), std::move(vibrations_tx));
  }
  ~SendingClient() { stop(); }
  void start(ClientThreadTiming timing = {}) {
    thread_ = std::thread([this, timing] {
      video_send_thread(
          std::move(video_rx_), [this] { return streaming_.load(); }, std::move(video_sender_),
          VibrationLink{std::move(vibrations_rx_), std::move(haptics_sender_)}, timing);
    });
  }
  // Ends the thread's wait at once, however long it waits.
  void stop() {
    streaming_ = false;
    video_.wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> streaming_{true};
  BoundedSender<VideoPacket> video_;
  BoundedReceiver<VideoPacket> video_rx_;
  BoundedReceiver<common::HapticsPacket> vibrations_rx_;
  sockets::StreamSender video_sender_, haptics_sender_;
  std::thread thread_;
};

// The device a haptics stream datagram vibrates; nothing for a datagram of another stream.
std::optional<std::uint64_t> vibrated(const Bytes& datagram) {
  if (shard_header(datagram).stream_id != sockets::kHapticsStream) return std::nullopt;
  return common::decode<common::HapticsPacket>(
             std::span(datagram).subspan(sockets::kShardHeaderSize))
      .device_path_id;
}

common::HapticsPacket pulse(std::uint64_t device) {
  return {device, {0, 20'000'000}, 160, 0.5f};
}

// Vibrations queued while frames wait go out first; and one queued while the thread waits for
// a frame goes out at once, not when its wait for a frame ends.
TEST(VideoSendThread, VibrationsGoAheadOfQueuedFramesAndEndTheWaitForOne) {
  UdpPeer peer;
  LoopbackStream stream(peer.port(), 1400);
  ClientSenders senders;
  SendingClient client(senders, "headset", *stream.socket);
  ASSERT_EQ(senders.picture()->try_send(VideoPacket{Bytes(5, 1), {1, 0}, false}), TrySend::Sent);
  ASSERT_EQ(senders.picture()->try_send(VideoPacket{Bytes(5, 2), {2, 0}, false}), TrySend::Sent);
  ASSERT_EQ(senders.vibrate(pulse(7)), TrySend::Sent);

  client.start({.receive_timeout = 30s});
  std::vector<std::optional<std::uint64_t>> order;
  for (int i = 0; i < 3; ++i) {
    auto datagram = peer.recv();
    ASSERT_TRUE(datagram);
    order.push_back(vibrated(*datagram));
  }
  EXPECT_EQ(order, (std::vector<std::optional<std::uint64_t>>{7, std::nullopt, std::nullopt}));

  // The thread now waits for a frame, for up to 30 s.
  std::this_thread::sleep_for(100ms);
  const auto queued = std::chrono::steady_clock::now();
  ASSERT_EQ(senders.vibrate(pulse(8)), TrySend::Sent);
  auto datagram = peer.recv(5000);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(vibrated(*datagram), std::optional<std::uint64_t>(8));
  EXPECT_LT(std::chrono::steady_clock::now() - queued, 1s);
}

// The client that has the picture stops reading its stream in the middle of a large frame: its
// send thread waits. The game's vibrations go on through one worker, as the bridge's: the one
// meant for the stalled client is only queued for it, and the client that takes the picture
// next feels the next one at once.
TEST(VideoSendThread, AStalledHolderKeepsNoVibrationFromTheNextHolder) {
  TestContext t;
  t.edit_settings([](session::Settings& s) {
    session::ControllersConfig controllers;
    controllers.haptics = session::Switch<session::HapticsConfig>::enabled({1.0f, 1.0f, 0.0f});
    s.headset.controllers = session::Switch<session::ControllersConfig>::enabled(controllers);
  });
  std::mutex mutex;
  std::condition_variable changed;
  bool first_handed = false, next_holder = false;
  std::optional<std::chrono::steady_clock::time_point> second_handed;

  UnreadStream stalled_stream(1400);
  SendingClient stalled(*t.context->video_sender.lock(), "stalled", *stalled_stream.socket);
  stalled.start();
  std::thread worker;
  // Whatever fails below, the stalled send is let go before the threads are waited for.
  struct HangUpOnExit {
    UnreadStream& stream;
    std::thread& worker;
    ~HangUpOnExit() {
      stream.hang_up();
      if (worker.joinable()) worker.join();
    }
  } hang_up_on_exit{stalled_stream, worker};
  ASSERT_EQ(t.context->video_sender.lock()->picture()->try_send(
                VideoPacket{Bytes(8u << 20, 0x5A), {1, 0}, true}),
            TrySend::Sent);
  ASSERT_TRUE(stalled_stream.stalled());

  worker = std::thread([&] {
    send_haptics(*t.context, {1, {0, 20'000'000}, 160, 0.5f});
    std::unique_lock lock(mutex);
    first_handed = true;
    changed.notify_all();
    changed.wait(lock, [&] { return next_holder; });
    second_handed = std::chrono::steady_clock::now();
    lock.unlock();
    send_haptics(*t.context, {2, {0, 20'000'000}, 160, 0.5f});
  });
  {
    // Long enough for the first vibration to be on its way to the stalled client.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 1s, [&] { return first_handed; });
  }

  UdpPeer next_peer;
  LoopbackStream next_stream(next_peer.port(), 1400);
  SendingClient next(*t.context->video_sender.lock(), "next", *next_stream.socket);
  next.start();
  {
    std::lock_guard lock(mutex);
    next_holder = true;
    changed.notify_all();
  }
  const auto datagram = next_peer.recv(3000);
  const auto felt = std::chrono::steady_clock::now();
  ASSERT_TRUE(datagram) << "the next holder felt nothing";
  EXPECT_EQ(vibrated(*datagram), std::optional<std::uint64_t>(2));
  std::lock_guard lock(mutex);
  ASSERT_TRUE(second_handed);
  EXPECT_LT(felt - *second_handed, 500ms);
}

// Two UDP stream sockets on loopback aimed at each other: the server's and the client's.
struct StreamPair {
  StreamPair() {
    auto bind = [] {
      auto b = sockets::udp_bind(0, std::nullopt, sockets::SocketBufferSize::default_size(),
                                 sockets::SocketBufferSize::default_size());
      if (!b) throw std::runtime_error(b.error().message);
      return std::move(*b);
    };
    server_fd = bind();
    client_fd = bind();
    auto port = [](const sockets::Fd& fd) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      return ntohs(a.sin_port);
    };
    auto connect = [](const sockets::Fd& fd, std::uint16_t peer) {
      auto h = sockets::udp_connect(fd, sockets::IpAddress::loopback(), peer, 100ms);
      if (!h) throw std::runtime_error(h.error().message);
      return std::move(*h);
    };
    server.emplace(connect(server_fd, port(client_fd)), 1400);
    client.emplace(connect(client_fd, port(server_fd)), 1400);
  }
  sockets::Fd server_fd, client_fd;
  std::optional<sockets::StreamSocket> server, client;
};

// A TCP connection on loopback: the server's halves and the client's.
struct TcpPair {
  TcpPair() {
    auto listener = sockets::tcp_listen(sockets::IpAddress::loopback(), 0);
    if (!listener) throw std::runtime_error(listener.error().message);
    const sockets::IpAddress local = sockets::IpAddress::loopback();
    auto c = sockets::tcp_connect(std::span(&local, 1), listener->port(), 2s,
                                  sockets::SocketBufferSize::default_size(),
                                  sockets::SocketBufferSize::default_size());
    if (!c) throw std::runtime_error(c.error().message);
    auto s = sockets::tcp_accept(*listener, std::span(&local, 1), 2s);
    if (!s) throw std::runtime_error(s.error().message);
    client = std::move(*c);
    server = std::move(*s);
  }
  sockets::Halves server, client;
};

common::ServerControlMessage next_control_message(sockets::ControlReceiver& receiver) {
  auto body = sockets::control_recv(receiver, 5s);
  if (!body) throw std::runtime_error(body.error().message);
  return common::decode<common::ServerControlMessage>(*body);
}

// A client's statistics stream into the core: the stream's receive thread and the statistics
// thread run on it until `stop`; `send` sends one report as the client.
struct StatisticsStream {
  explicit StatisticsStream(TestContext& t) : client(*pair.client, sockets::kStatisticsStream) {
    auto receiver = sockets::stream_subscribe(*pair.server, sockets::kStatisticsStream, 10);
    const auto is_streaming = [this] { return streaming.load(); };
    receive.emplace([this, is_streaming, socket = std::move(*pair.server)]() mutable {
      stream_receive_thread(std::move(socket), is_streaming, notifier);
    });
    statistics.emplace([this, &t, is_streaming, r = std::move(receiver)]() mutable {
      statistics_thread(std::move(r), is_streaming, t.context, "headset.local",
                        {.receive_timeout = 50ms});
      ended = true;
    });
  }
  ~StatisticsStream() { stop(); }

  sockets::Status send(const Bytes& payload) {
    return sockets::stream_send_packet(client, sockets::stream_buffer_for_header(client, payload));
  }
  // Ends streaming and waits for both threads.
  void stop() {
    streaming = false;
    statistics.reset();
    receive.reset();
  }

  StreamPair pair;
  std::atomic<bool> streaming{true};
  std::atomic<bool> ended{false};
  std::shared_ptr<DisconnectNotifier> notifier = std::make_shared<DisconnectNotifier>();
  sockets::StreamSender client;
  // Last, so that they end before what they use goes.
  std::optional<BodyThread> receive, statistics;
};

TEST(StatisticsThread, ReportsReachTheEmbedderAndTheBitrateController) {
  TestContext t;
  StatisticsStream stream(t);

  const Duration target{7, 0};
  const Instant start = t.now.load();
  {
    auto s = t.context->statistics.write();
    (*s)->report_tracking_received(target, start);
    (*s)->report_present(target, Nanos(0), start + 5ms);
    (*s)->report_frame_encoded(target, 1000, start + 8ms);
  }
  t.context->bitrate.lock()->report_frame_encoded(target, 3ms, 1000);
  t.now = start + 30ms;

  common::ClientStatistics report;
  report.target_timestamp = target;
  report.video_decode = {0, 2'000'000};
  report.total_pipeline_latency = {0, 200'000'000};
  ASSERT_TRUE(stream.send(common::encode(report)));

  std::optional<core_event::GameRenderLatency> latency;
  for (int i = 0; i < 100 && !latency; ++i) {
    if (auto e = t.events.recv_for(100ms)) {
      if (auto* l = std::get_if<core_event::GameRenderLatency>(&*e)) latency = *l;
    }
  }
  ASSERT_TRUE(latency);
  EXPECT_EQ(latency->latency, (Duration{0, 5'000'000}));  // tracking received to presented
  // The bitrate controller hears of the report just after the event went out.
  std::size_t pending = 1;
  for (int i = 0; i < 500 && pending != 0; ++i) {
    pending = t.context->bitrate.lock()->pending_frame_sizes();
    if (pending != 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pending, 0u);

  // A report that does not decode is skipped: the next one still counts.
  ASSERT_TRUE(stream.send(Bytes(10, 1)));
  ASSERT_TRUE(stream.send(common::encode(report)));
  latency.reset();
  for (int i = 0; i < 100 && !latency; ++i) {
    if (auto e = t.events.recv_for(100ms)) {
      if (auto* l = std::get_if<core_event::GameRenderLatency>(&*e)) latency = *l;
    }
  }
  EXPECT_TRUE(latency);
  EXPECT_FALSE(stream.ended);
  EXPECT_FALSE(stream.notifier->notified());
  stream.stop();
  EXPECT_TRUE(stream.ended);
}

// The thinning's clock for the test that alternates broken and good reports: it stands still
// until the test moves it.
std::atomic<std::chrono::steady_clock::time_point> g_peer_now{std::chrono::steady_clock::now()};

// Ten seconds of a client alternating a one-byte report (its byte varied) with a good one: a few
// lines, and every good report still counts.
TEST(StatisticsThread, ReportsThatDoNotDecodeAmongGoodOnesAddAFewLines) {
  const auto log = CaptureLog::install();
  common::reset_peer_log([] { return g_peer_now.load(); });
  TestContext t;
  StatisticsStream stream(t);
  const auto send = [&](const Bytes& payload) { ASSERT_TRUE(stream.send(payload)); };

  constexpr int kPairs = 250;
  constexpr auto kStep = std::chrono::milliseconds(10s) / kPairs;
  common::ClientStatistics report;
  report.target_timestamp = {7, 0};
  for (int i = 0; i < kPairs; ++i) {
    send(Bytes{static_cast<std::uint8_t>(i)});
    send(common::encode(report));
    // Each good report is taken before the next pair is sent and the clock moves on.
    bool counted = false;
    for (int wait = 0; wait < 50 && !counted; ++wait) {
      if (auto e = t.events.recv_for(100ms)) {
        counted = std::holds_alternative<core_event::GameRenderLatency>(*e);
      }
    }
    ASSERT_TRUE(counted) << "the good report of pair " << i << " did not count";
    g_peer_now.store(g_peer_now.load() + kStep);
  }
  stream.stop();

  std::size_t lines = 0;
  for (const auto& l : log->log_lines()) {
    lines += l.message.starts_with("Dropped a statistics packet that does not decode");
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u);
  common::reset_peer_log();
  CaptureLog::uninstall();
}

struct RealtimeCase {
  const char* name;
  std::function<void(session::Settings&)> change;
  Bytes body;
};

class RealtimeSettings : public ::testing::TestWithParam<RealtimeCase> {};

TEST_P(RealtimeSettings, EncodeAsOptionsOfTheirVariants) {
  session::Settings settings;
  GetParam().change(settings);
  EXPECT_EQ(encode_realtime_settings(settings), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealtimeSettings,
    ::testing::Values(
        RealtimeCase{"BothAbsent", [](auto&) {}, {0, 0}},
        RealtimeCase{"Blend",
                     [](auto& s) {
                       s.video.passthrough = session::Switch<session::PassthroughMode>::enabled(
                           {session::PassthroughModeBlend{true, 0.5f}});
                     },
                     {1, 0, 0, 0, 0, 1, 0x00, 0x00, 0x00, 0x3F, 0}},
        RealtimeCase{"RgbChromaKey",
                     [](auto& s) {
                       s.video.passthrough = session::Switch<session::PassthroughMode>::enabled(
                           {session::RgbChromaKeyConfig{1, 2, 3, 4, 1.0f}});
                     },
                     {1, 1, 0, 0, 0, 1, 2, 3, 4, 0x00, 0x00, 0x80, 0x3F, 0}},
        RealtimeCase{"PostProcessing",
                     [](auto& s) {
                       s.video.clientside_post_processing =
                           session::Switch<session::ClientsidePostProcessingConfig>::enabled(
                               {session::ClientsidePostProcessingSuperSamplingMode::Quality,
                                session::ClientsidePostProcessingSharpeningMode::Normal});
                     },
                     {0, 1, 2, 0, 0, 0, 1, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsPushThread, SendsTheRealtimeSettingsWhileStreaming) {
  TestContext t;
  TcpPair tcp;
  auto control = std::make_shared<SharedControlSender>(sockets::ControlSender(std::move(tcp.server.send)));
  sockets::ControlReceiver client(std::move(tcp.client.recv));
  std::atomic<bool> streaming{true};
  BodyThread push([&] {
    settings_push_thread(control, [&] { return streaming.load(); }, t.store,
                         {.settings_push_interval = 50ms});
  });
  auto first = next_control_message(client);
  ASSERT_TRUE(std::holds_alternative<common::ReservedBuffer>(first));
  EXPECT_EQ(std::get<common::ReservedBuffer>(first).bytes, (Bytes{0, 0}));
  t.edit_settings([](auto& s) {
    s.video.clientside_post_processing =
        session::Switch<session::ClientsidePostProcessingConfig>::enabled({});
  });
  // A later push carries the change.
  Bytes body;
  for (int i = 0; i < 100 && body != Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}; ++i) {
    body = std::get<common::ReservedBuffer>(next_control_message(client)).bytes;
  }
  EXPECT_EQ(body, (Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  streaming = false;
}

struct ControlSendCase {
  const char* name;
  std::function<void(std::shared_ptr<SharedControlSender>, StreamingTest,
                     std::shared_ptr<DisconnectNotifier>, server_io::SharedSessionStore&)>
      run;
};

class ControlSendFailure : public ::testing::TestWithParam<ControlSendCase> {};

// A send that fails on the control connection, whichever thread made it, ends the session: the
// pipeline is woken and the cause is told once.
TEST_P(ControlSendFailure, WakesThePipelineOnceWithItsCause) {
  auto log = CaptureLog::install();
  TestContext t;
  TcpPair tcp;
  auto notifier = std::make_shared<DisconnectNotifier>();
  auto control = std::make_shared<SharedControlSender>(
      sockets::ControlSender(std::move(tcp.server.send)), notifier);
  std::atomic<bool> streaming{true};
  BodyThread body([&] {
    GetParam().run(
        control, [&] { return streaming.load(); }, notifier, t.store);
  });
  tcp.client = {};
  EXPECT_TRUE(notifier->wait_for(20s));
  streaming = false;
  body.join();
  int lines = 0;
  for (const auto& l : log->log_lines()) {
    lines += l.target == "quor_server_core::connection" && l.level == common::LogLevel::Info &&
             l.message.starts_with("Client disconnected. Cause: ");
  }
  EXPECT_EQ(lines, 1);
  CaptureLog::uninstall();
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ControlSendFailure,
    ::testing::Values(ControlSendCase{"SettingsPush",
                                      [](auto control, auto streaming, auto, auto& store) {
                                        settings_push_thread(control, streaming, store,
                                                             {.settings_push_interval = 10ms});
                                      }},
                      ControlSendCase{"KeepAlive",
                                      [](auto control, auto streaming, auto notifier, auto&) {
                                        keepalive_thread(control, streaming, notifier,
                                                         {.keepalive_interval = 10ms});
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that takes no more video (its stream connection's window stays shut) ends its session
// once a frame misses its deadline, instead of holding the video send thread for as long as TCP
// keeps the connection.
TEST(VideoSendThread, AClientThatTakesNoFramesEndsItsSessionAtTheDeadline) {
  auto log = CaptureLog::install();
  auto listener = sockets::tcp_listen(sockets::IpAddress::loopback(), 0);
  ASSERT_TRUE(listener.ok());
  const auto small = sockets::SocketBufferSize::custom(4096);
  ASSERT_TRUE(
      sockets::set_socket_buffers(listener->fd(), sockets::SocketBufferSize::default_size(), small)
          .ok());
  auto stream = sockets::open_stream_socket(2s, sockets::IpAddress::loopback(), listener->port(),
                                            true, std::nullopt, small,
                                            sockets::SocketBufferSize::default_size(), 1400);
  ASSERT_TRUE(stream.ok());
  const sockets::IpAddress local = sockets::IpAddress::loopback();
  auto client = sockets::tcp_accept(*listener, std::span(&local, 1), 2s);  // reads nothing
  ASSERT_TRUE(client.ok());
  auto notifier = std::make_shared<DisconnectNotifier>();
  report_stream_send_failures(*stream, notifier);
  auto [tx, rx] = make_bounded_channel<VideoPacket>(64);
  std::atomic<bool> streaming{true};
  BodyThread sender(
      [&, q = std::move(rx), s = sockets::StreamSender(*stream, sockets::kVideoStream)]() mutable {
        video_send_thread(std::move(q), [&] { return streaming.load(); }, std::move(s),
                          std::nullopt, {.receive_timeout = 50ms, .send_deadline = 300ms});
      });
  for (std::uint64_t n = 0; n < 8; ++n) {
    ASSERT_EQ(tx.try_send(VideoPacket{Bytes(64 << 10, 1), {n, 0}, n == 0}), TrySend::Sent);
  }
  EXPECT_TRUE(notifier->wait_for(10s));
  streaming = false;
  *client = {};  // unread bytes: a reset, which would end even a send without a deadline
  sender.join();
  bool told = false;
  for (const auto& l : log->log_lines()) {
    told |=
        l.level == common::LogLevel::Info && l.message.starts_with("Client disconnected. Cause:");
  }
  EXPECT_TRUE(told);
  CaptureLog::uninstall();
}

TEST(StreamReceiveThread, APeerThatClosesWakesThePipeline) {
  TcpPair tcp;
  auto notifier = std::make_shared<DisconnectNotifier>();
  sockets::StreamSocket server(std::move(tcp.server), 1400);
  auto receiver = sockets::stream_subscribe(server, sockets::kTrackingStream, 10);
  BodyThread receive([&, socket = std::move(server)]() mutable {
    stream_receive_thread(std::move(socket), [] { return true; }, notifier);
  });
  {
    sockets::StreamSocket client(std::move(tcp.client), 1400);
    sockets::StreamSender sender(client, sockets::kTrackingStream);
    ASSERT_TRUE(sockets::stream_send_packet(
        sender, sockets::stream_buffer_for_header(sender, Bytes{4, 2})));
    auto packet = sockets::stream_receive(receiver, 5s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(Bytes(packet->payload().begin(), packet->payload().end()), (Bytes{4, 2}));
    EXPECT_FALSE(notifier->notified());
  }
  EXPECT_TRUE(notifier->wait_for(20s));
}

struct WatchdogCase {
  const char* name;
  bool streaming;
  CoreLifecycle lifecycle;
  Nanos since_last_packet;  // on the core's clock
  bool notified;
};

class Watchdog : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(Watchdog, WakesThePipelineWhenTheClientOrTheCoreStopsOrTheClientFellSilent) {
  const WatchdogCase& c = GetParam();
  auto lifecycle = std::make_shared<Lifecycle>();
  lifecycle->set(c.lifecycle);
  std::atomic<bool> streaming{c.streaming};
  std::atomic<Instant> now{Instant(std::chrono::hours(1))};
  auto silence = std::make_shared<ControlSilence>([&] { return now.load(); });
  now = now.load() + c.since_last_packet;
  auto notifier = std::make_shared<DisconnectNotifier>();
  BodyThread watchdog([&] {
    connection_watchdog_thread([&] { return streaming.load(); }, lifecycle, notifier, silence,
                               {.watchdog_interval = 10ms});
  });
  if (c.notified) {
    EXPECT_TRUE(notifier->wait_for(20s));
    return;
  }
  EXPECT_FALSE(notifier->wait_for(100ms));
  lifecycle->set(CoreLifecycle::ShuttingDown);
  EXPECT_TRUE(notifier->wait_for(20s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Watchdog,
    ::testing::Values(WatchdogCase{"Streaming", true, CoreLifecycle::Running, 2s, false},
                      WatchdogCase{"ClientLeft", false, CoreLifecycle::Running, 0s, true},
                      WatchdogCase{"CoreStopping", true, CoreLifecycle::ShuttingDown, 0s, true},
                      WatchdogCase{"ClientSilent", true, CoreLifecycle::Running, 2001ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::server_core::testing
