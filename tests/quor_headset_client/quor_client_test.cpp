// The test headset run as a process against a server side built in the test from the real
// socket layer, the real discovery reader and real x265 pictures.
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "quor/common/packets.h"
#include "quor/common/stream_config.h"
#include "quor/common/version.h"
#include "quor/server_core/discovery.h"
#include "quor/sockets/sockets.h"
#include "tests/quor_headset_client/client_support.h"
#include "tests/support/test_support.h"

namespace {

using kestrova::testing::PrintTo;

namespace common = quor::common;
namespace sockets = quor::sockets;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Used both in the session settings sent to the client and for the stream socket opened here, so
// both ends cut packets to the same size.
constexpr std::int32_t kPacketSize = 1400;
using quor_client_test::ClientPorts;
using quor_client_test::encode_video;
using quor_client_test::kHeight;
using quor_client_test::kWidth;
using quor_client_test::start_client;
using quor_client_test::VideoFrame;

std::vector<std::uint8_t> server_message(const common::ServerControlMessage& message) {
  return common::encode(message);
}

// The server's side of one client: connection, handshake, stream socket.
class FakeServer {
 public:
  // Only the ports are stored; the sockets appear step by step and need this order: connect,
  // receive_connection_result, send_stream_config, then send or receive_control, then open_stream.
  explicit FakeServer(const ClientPorts& ports) : ports_(ports) {}

  // Connects to the client's control port, retrying while the client starts.
  void connect() {
    // Each attempt waits up to 1 s, and attempts stop after 10 s. FAIL returns only from this
    // method, so callers check HasFatalFailure.
    const sockets::IpAddress loopback[] = {sockets::IpAddress::loopback()};
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto halves = sockets::tcp_connect(loopback, ports_.control, 1s,
                                         sockets::SocketBufferSize::default_size(),
                                         sockets::SocketBufferSize::default_size());
      if (halves) {
        socket_.emplace(sockets::ControlSocket{std::move(*halves)});
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the client's control port never answered";
  }

  common::ConnectionAccepted receive_connection_result() {
    // If no handshake body arrives, a nonfatal failure is recorded and a default
    // ConnectionAccepted is returned.
    auto body = sockets::control_recv_handshake(*socket_, 10s);
    EXPECT_TRUE(body) << body.error().message;
    if (!body) return {};
    auto result = common::decode_client_connection_result(*body);
    // Alternative 0 is the accepted case; std::get throws if the client sent another.
    EXPECT_EQ(result.index(), 0u);
    return std::get<common::ConnectionAccepted>(result);
  }

  void send_stream_config(const common::StreamNegotiation& negotiation) {
    // A minimal session: the empty client_connections is what the client later prints as
    // 'client_connections=0', and the connection block gives packet size, stream port and TCP.
    nlohmann::json session = {{"server_version", "20.0.0"},
                              {"openvr_config", nlohmann::json::object()},
                              {"client_connections", nlohmann::json::object()},
                              {"session_settings",
                               {{"connection",
                                 {{"packet_size", kPacketSize},
                                  {"stream_port", ports_.stream},
                                  {"stream_protocol", {{"variant", "Tcp"}}}}}}}};
    auto texts = common::build_stream_config_texts(session, negotiation);
    ASSERT_TRUE(sockets::control_send_stream_config(*socket_, texts.session, texts.negotiated));
    // After the config the control socket is split into sender and receiver halves. socket_ is
    // left moved-from, and from here on only control_ is used.
    auto halves = sockets::split_control_socket(std::move(*socket_), 100ms);
    ASSERT_TRUE(halves);
    control_.emplace(std::move(*halves));
  }

  void send(const common::ServerControlMessage& message) {
    ASSERT_TRUE(sockets::control_send(control_->sender, server_message(message)));
  }

  // The next client control packet within `timeout`, or nothing.
  std::optional<common::ClientControlPacket> receive_control(std::chrono::milliseconds timeout) {
    // Waits in 100 ms slices; a try-again error keeps waiting until the deadline, and any other
    // error returns nothing at once.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto body = sockets::control_recv(control_->receiver, 100ms);
      if (body) return common::decode_client_control_packet(*body);
      if (!body.error().is_try_again()) return std::nullopt;
    }
    return std::nullopt;
  }

  void open_stream() {
    auto socket =
        sockets::open_stream_socket(2s, sockets::IpAddress::loopback(), ports_.stream, true,
                                    std::nullopt, sockets::SocketBufferSize::default_size(),
                                    sockets::SocketBufferSize::default_size(), kPacketSize);
    ASSERT_TRUE(socket) << socket.error().message;
    stream_.emplace(std::move(*socket));
    // Both receivers are subscribed before the reading thread starts pulling shards.
    tracking_.emplace(sockets::stream_subscribe(*stream_, sockets::kTrackingStream, 10));
    statistics_.emplace(sockets::stream_subscribe(*stream_, sockets::kStatisticsStream, 10));
    video_.emplace(*stream_, sockets::kVideoStream);
    haptics_.emplace(*stream_, sockets::kHapticsStream);
    // The thread reads shards until a stop is requested or an error other than try-again occurs.
    // It uses stream_, so close and the destructor replace it with an empty jthread, which
    // requests the stop and joins first.
    receiving_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto got = sockets::stream_recv_shard(*stream_); !got && !got.error().is_try_again())
          return;
      }
    });
  }

  // The whole handshake up to an open stream socket, as the core runs it.
  void run_handshake(const common::StreamNegotiation& negotiation) {
    // Restarting and StartStream follow the config, and the client's next control packet must be
    // Signal3 before the stream socket is opened.
    connect();
    accepted_ = receive_connection_result();
    send_stream_config(negotiation);
    send(common::Restarting{});
    send(common::StartStream{});
    auto ack = receive_control(5s);
    ASSERT_TRUE(ack && std::holds_alternative<common::Signal3>(*ack));
    open_stream();
  }

  void send_video(const VideoFrame& frame, common::Duration timestamp) {
    // The header holds the timestamp followed by one byte, 1 for an IDR frame and 0 otherwise.
    std::vector<std::uint8_t> header(13);
    common::WireWriter w(header);
    w.duration(timestamp);
    w.u8(frame.idr ? 1 : 0);
    auto buffer = sockets::stream_buffer_for_header(*video_, header);
    // A payload region of exactly the frame's size at offset 0 receives the Annex-B bytes.
    auto out = sockets::stream_get_buffer(buffer, 0, frame.annex_b.size());
    std::copy(frame.annex_b.begin(), frame.annex_b.end(), out.begin());
    ASSERT_TRUE(sockets::stream_send_packet(*video_, std::move(buffer)));
  }

  void send_haptics(const common::HapticsPacket& packet) {
    ASSERT_TRUE(sockets::stream_send_header(*haptics_, common::write_haptics_packet(packet)));
  }

  template <class T>
  std::optional<T> receive_stream(sockets::StreamReceiver& receiver) {
    // The 1 ms wait lets callers drain a receiver in a loop until it returns nothing.
    auto packet = sockets::stream_receive(receiver, 1ms);
    if (!packet) return std::nullopt;
    return common::decode<T>(packet->payload());
  }
  sockets::StreamReceiver& tracking() { return *tracking_; }
  sockets::StreamReceiver& statistics() { return *statistics_; }
  const common::ConnectionAccepted& accepted() const { return accepted_; }

  void close() {
    // The reading thread must stop before stream_ is reset; after that the control halves go, then
    // the unsplit socket.
    receiving_ = {};
    stream_.reset();
    control_.reset();
    socket_.reset();
  }
  // Stops and joins the reading thread before the sockets it reads are destroyed.
  ~FakeServer() { receiving_ = {}; }

 private:
  ClientPorts ports_;
  std::optional<sockets::ControlSocket> socket_;
  std::optional<sockets::ControlHalves> control_;
  common::ConnectionAccepted accepted_;
  std::optional<sockets::StreamSocket> stream_;
  std::optional<sockets::StreamReceiver> tracking_, statistics_;
  std::optional<sockets::StreamSender> video_, haptics_;
  std::jthread receiving_;
};

// The client echoes these values; a later check expects 'config view_resolution=896x960
// refresh_rate_hint=90.0'.
common::StreamNegotiation loopback_negotiation() {
  common::StreamNegotiation n;
  n.width = 896;
  n.height = 960;
  n.refresh_rate_hint = 90;
  n.wired = true;
  return n;
}

bool output_has(const ChildProcess& client, const std::string& text) {
  return client.output().find(text) != std::string::npos;
}

TEST(QuorClient, AnnouncesItselfWithTheDiscoveryDatagram) {
  ClientPorts ports;
  quor::server_core::DiscoveryOptions options;
  options.bind_address = common::IpAddress::v4(127, 0, 0, 1);
  options.port = ports.discovery;
  // No mDNS here: a browse that never reports, kept open so only datagrams are read.
  struct SilentBrowse : quor::server_core::MdnsBrowse {
    explicit SilentBrowse(sockets::ChannelSender<quor::server_core::MdnsEvent> events)
        : events(std::move(events)) {}
    sockets::ChannelSender<quor::server_core::MdnsEvent> events;
  };
  options.start_browse = [](sockets::ChannelSender<quor::server_core::MdnsEvent> events)
      -> sockets::Result<std::unique_ptr<quor::server_core::MdnsBrowse>> {
    return std::unique_ptr<quor::server_core::MdnsBrowse>(new SilentBrowse(std::move(events)));
  };
  // The real discovery reader, bound to loopback on the client's discovery port, reads the
  // announcement.
  auto discovery = quor::server_core::open_discovery(options);
  ASSERT_TRUE(discovery) << discovery.error().message;

  auto client = start_client(ports, {"--duration-ms", "20000"});
  // The first announcement goes out at once, the next about a second later.
  ASSERT_TRUE(client->waitForLine("announce 2", 10s)) << client->output();
  std::multimap<std::string, common::IpAddress> found;
  const auto deadline = Clock::now() + 5s;
  // Each poll's map replaces the last one, so the loop ends on the first poll that finds anything,
  // or after 5 s.
  while (found.empty() && Clock::now() < deadline) {
    auto polled = quor::server_core::poll_discovery(*discovery);
    ASSERT_TRUE(polled) << polled.error().message;
    found = std::move(*polled);
    std::this_thread::sleep_for(50ms);
  }
  // Exactly one entry: the hostname given by start_client, mapped to the loopback address it sent
  // from.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->first, "test-headset");
  EXPECT_EQ(found.begin()->second, common::IpAddress::v4(127, 0, 0, 1));

  // Nobody connected before the run ended: no stream, exit status 1.
  client->signal(SIGTERM);
  // Terminating before any stream gives exit status 1; the drop test expects 0 after SIGTERM once
  // it has streamed.
  EXPECT_EQ(client->wait(10s), 1);
  EXPECT_TRUE(output_has(*client, "done streamed=0"));
}

TEST(QuorClient, StreamsWithAServerAndDecodesTheVideo) {
  auto video = encode_video(3);
  ASSERT_EQ(video.frames.size(), 3u);
  ASSERT_TRUE(video.frames[0].idr);
  TempDir dir;
  const auto png = (dir / "first.png").string();
  ClientPorts ports;
  // The two --button options with --button-at-ms 0 are later expected in one Buttons packet, in
  // the given order, with hashed paths and bool and float values.
  auto client = start_client(ports, {"--duration-ms",  "30000",
                                     "--frames",       "3",
                                     "--png",          png,
                                     "--tracking-hz",  "50",
                                     "--head-pose",    "0.1,1.5,-0.2",
                                     "--button",       "/user/hand/left/input/a/click=true",
                                     "--button",       "/user/hand/left/input/trigger/value=0.5",
                                     "--button-at-ms", "0",
                                     "--request-idr",  "--view-params",
                                     "ipd=0.065",      "--play-space",
                                     "local-floor"});
  FakeServer server(ports);
  server.run_handshake(loopback_negotiation());
  // run_handshake reports through assertions that return only from the helper, so a fatal one is
  // caught here.
  ASSERT_FALSE(HasFatalFailure()) << client->output();

  const auto& accepted = server.accepted();
  EXPECT_EQ(accepted.client_protocol_id, common::protocol_id());
  EXPECT_EQ(accepted.display_name, "test-headset");
  ASSERT_TRUE(accepted.streaming_capabilities);
  auto capabilities = common::decode_client_video_capabilities(*accepted.streaming_capabilities);
  // These are the client's reported capabilities, which differ from the negotiated 896x960.
  EXPECT_EQ(capabilities.refresh_rates, (std::vector<float>{72, 90, 120}));
  EXPECT_EQ(capabilities.width, 1832u);
  EXPECT_EQ(capabilities.height, 1920u);
  EXPECT_EQ(capabilities.sample_rate, 48000u);
  EXPECT_FALSE(capabilities.multimodal_protocol);

  // Keep-alives and settings pushes for a while, gathering what the client sends meanwhile.
  std::vector<common::ClientControlPacket> controls;
  std::vector<common::Tracking> tracking;
  std::vector<common::ClientStatistics> statistics;
  // Drains control packets in 20 ms waits and, on each pass, every queued tracking and statistics
  // packet, until span has passed.
  auto gather = [&](std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      if (auto p = server.receive_control(20ms)) controls.push_back(*p);
      while (auto t = server.receive_stream<common::Tracking>(server.tracking()))
        tracking.push_back(*t);
      while (auto s = server.receive_stream<common::ClientStatistics>(server.statistics()))
        statistics.push_back(*s);
    }
  };
  // Four rounds of KeepAlive and ReservedBuffer, matching the final 'keepalives=4 settings=4'
  // expected from the client.
  for (int i = 0; i < 4; ++i) {
    server.send(common::KeepAlive{});
    server.send(common::ReservedBuffer{{0, 0}});
    gather(150ms);
  }
  // The frequency 160 and amplitude 0.5 reappear in the expected 'frequency=160 amplitude=0.5'
  // line.
  server.send_haptics({common::hash_path_id("/user/hand/right"), {0, 50'000'000}, 160.0f, 0.5f});
  server.send(common::DecoderConfig{common::CodecType::Hevc, video.config});
  // The configuration travels on the control connection and the video on the stream socket:
  // on a busy machine the first frames could otherwise overtake it.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !output_has(*client, "decoder-config codec=1") && std::chrono::steady_clock::now() < until;)
    gather(50ms);
  // Frame i gets {1, i*11'111'000}; for example timestamp(2) is {1, 22222000}.
  auto timestamp = [](std::size_t i) {
    return common::Duration{1, static_cast<std::uint32_t>(i * 11'111'000)};
  };
  server.send_video(video.frames[0], timestamp(0));
  server.send_video(video.frames[1], timestamp(1));
  // The pause gives the client time to report statistics for frame 1 before the third frame ends
  // the run; the last check expects timestamp(1).
  gather(600ms);
  // The third frame ends the run (--frames 3).
  server.send_video(video.frames[2], timestamp(2));

  auto status = client->wait(20s);
  ASSERT_EQ(status, 0) << client->output() << client->errorOutput();
  for (const std::string& line : std::vector<std::string>{
           "config view_resolution=896x960 refresh_rate_hint=90.0", "session client_connections=0",
           "restart-notice", "message 0", "stream open protocol=tcp", "keepalive 4 t_ms=",
           "settings 4 t_ms=", "decoder-config codec=1", "frame 1 128x96 idr=1", "frame 3 128x96",
           "haptics bytes=28 device=", "frequency=160 amplitude=0.5", "png " + png,
           "done streamed=1 frames=3 keepalives=4 settings=4"}) {
    EXPECT_TRUE(output_has(*client, line)) << line << "\n" << client->output();
  }
  // Reading just the PNG header through libpng's simplified API shows the first decoded frame was
  // written at 128x96.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str()));
  EXPECT_EQ(image.width, static_cast<png_uint_32>(kWidth));
  EXPECT_EQ(image.height, static_cast<png_uint_32>(kHeight));
  png_image_free(&image);

  // What the server got: the requested control packets and both streams.
  bool keyframe = false, views = false, playspace = false, buttons = false, heartbeat = false;
  for (const auto& packet : controls) {
    if (std::holds_alternative<common::KeyframeRequest>(packet)) keyframe = true;
    if (std::holds_alternative<common::Signal2>(packet)) heartbeat = true;
    if (auto* v = std::get_if<common::ViewsConfig>(&packet)) {
      views = true;
      EXPECT_FLOAT_EQ(v->ipd_m, 0.065f);
    }
    if (auto* p = std::get_if<common::PlayspaceSize>(&packet)) {
      playspace = true;
      // With the local-floor play space, the packet is expected to carry no size.
      EXPECT_FALSE(p->size);
    }
    if (auto* b = std::get_if<common::Buttons>(&packet)) {
      buttons = true;
      EXPECT_EQ(b->entries,
                (std::vector<common::ButtonEntry>{
                    {common::hash_path_id("/user/hand/left/input/a/click"), true},
                    {common::hash_path_id("/user/hand/left/input/trigger/value"), 0.5f}}));
    }
  }
  // Each expected kind must appear at least once among all control packets gathered.
  EXPECT_TRUE(keyframe && views && playspace && buttons && heartbeat);
  ASSERT_FALSE(tracking.empty());
  ASSERT_FALSE(statistics.empty());
  // The latest sample must list head, left hand and right hand in that order, with the head at the
  // --head-pose position.
  const auto& sample = tracking.back();
  ASSERT_EQ(sample.device_motions.size(), 3u);
  EXPECT_EQ(sample.device_motions[0].first, common::hash_path_id("/user/head"));
  EXPECT_EQ(sample.device_motions[0].second.pose.position, (common::Vec3{0.1f, 1.5f, -0.2f}));
  EXPECT_EQ(sample.device_motions[1].first, common::hash_path_id("/user/hand/left"));
  EXPECT_EQ(sample.device_motions[2].first, common::hash_path_id("/user/hand/right"));
  // Statistics name the last video frame's time once one has arrived.
  EXPECT_EQ(statistics.back().target_timestamp, timestamp(1));
}

// When the server goes away, before or after streaming started, the client looks for it again
// and streams with the next server that connects, as a headset app does when the encoder starts
// again with status 75 after storing the headset's display settings.
struct DropCase {
  // Used as the test name suffix by the instantiation's name generator.
  const char* name;
  bool after_stream_opened;
  // Text the client must have printed about the first connection ending, before it says
  // 'reconnecting'.
  const char* first_end;
};

class QuorClientDrop : public testing::TestWithParam<DropCase> {};

TEST_P(QuorClientDrop, ReconnectsWhenTheServerCloses) {
  const auto& c = GetParam();
  ClientPorts ports;
  auto client = start_client(ports, {"--duration-ms", "60000"});
  {
    // Leaving this scope destroys the first server after close has already stopped its thread and
    // dropped its sockets.
    FakeServer server(ports);
    if (c.after_stream_opened) {
      server.run_handshake(loopback_negotiation());
      ASSERT_FALSE(HasFatalFailure()) << client->output();
      ASSERT_TRUE(client->waitForLine("stream open", 10s)) << client->output();
    } else {
      // The connection ends right after the connection result, before any stream config is sent.
      server.connect();
      server.receive_connection_result();
    }
    server.close();
  }
  ASSERT_TRUE(client->waitForLine("reconnecting", 20s)) << client->output();
  EXPECT_TRUE(output_has(*client, c.first_end)) << client->output();

  // A fresh server on the same ports: the client must be listening again on its control port.
  FakeServer again(ports);
  again.run_handshake(loopback_negotiation());
  ASSERT_FALSE(HasFatalFailure()) << client->output();
  ASSERT_TRUE(client->waitForLine("stream open", 10s)) << client->output();
  again.send(common::KeepAlive{});
  ASSERT_TRUE(client->waitForLine("keepalive", 10s)) << client->output();

  client->signal(SIGTERM);
  // Having streamed with the second server, the client exits with 0 on SIGTERM and reports
  // streamed=1.
  EXPECT_EQ(client->wait(15s), 0) << client->output();
  EXPECT_TRUE(output_has(*client, "done streamed=1")) << client->output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuorClientDrop,
    testing::Values(DropCase{"BeforeTheConfiguration", false, "error waiting for the stream"},
                    DropCase{"WhileStreaming", true, "disconnected cause="}),
    [](const testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

}  // namespace
