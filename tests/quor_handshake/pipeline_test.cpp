#include "quor/server_core/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "quor/server_core/server_core.h"
#include "tests/quor_handshake/headset.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using kestrova::testing::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::testing::TempDir;
using testing::CaptureLog;
using testing::Headset;

constexpr std::int32_t kPacketSize = 1400;

// The process's file-system layout can be set once; every test shares this configuration
// folder, and each test writes the scripts it needs into it.
const common::Layout& shared_layout() {
  static TempDir* config = new TempDir();
  static const common::Layout layout = [] {
    common::Layout l;
    l.config_dir = config->path();
    l.log_dir = config->path();
    server_io::set_filesystem_layout(l);
    return l;
  }();
  return layout;
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds bound = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A core with its built-in listener and handshake on free ports, its own session file, no audio
// devices, and the test's headset on loopback.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_layout();
    log = CaptureLog::install();
    edit([](session::SessionConfig& s) {
      auto& settings = s.session_settings;
      settings.audio.game_audio.enabled = false;
      settings.audio.microphone.enabled = false;
      settings.connection.client_discovery.enabled = true;
      settings.connection.client_discovery.content.auto_trust_clients = true;
      settings.connection.packet_size = kPacketSize;
      settings.video.preferred_fps = 80;
    });
  }
  void TearDown() override {
    core.reset();
    for (const auto& name : {"on_connect.sh", "on_disconnect.sh", "ran"}) {
      fs::remove(shared_layout().config_dir / name);
    }
    CaptureLog::uninstall();
  }

  void edit(const std::function<void(session::SessionConfig&)>& change) {
    auto s = store.write();
    change(s->session);
    s->settings = session::session_to_settings(s->session);
  }

  void start() {
    CoreOptions o;
    o.session_store = &store;
    o.listener.control_port = headset.control.port();
    o.listener.pass_interval = 100ms;
    o.listener.discovery.bind_address = common::IpAddress::v4(127, 0, 0, 1);
    o.listener.discovery.port = discovery_port;
    o.listener.discovery.start_browse = [](sockets::ChannelSender<MdnsEvent>) {
      return sockets::Result<std::unique_ptr<MdnsBrowse>>(std::make_unique<MdnsBrowse>());
    };
    o.pipeline.stream_port = headset.stream.port();
    o.shutdown_wait_limit = 20s;
    auto [c, e] = ServerCore::create(o);
    core = std::move(c);
    events.emplace(std::move(e));
    core->start_connection();
  }

  // Announces the headset until the core connects to it.
  bool connect() {
    return eventually([&] {
      headset.announce(discovery_port, "quest");
      return headset.accept_control(100ms);
    });
  }

  std::optional<session::ClientConnectionConfig> entry() {
    auto s = store.read();
    auto it = s->session.client_connections.find("quest");
    if (it == s->session.client_connections.end()) return std::nullopt;
    return it->second;
  }
  bool state_becomes(session::ConnectionState state, std::chrono::milliseconds bound = 15s) {
    return eventually(
        [&] {
          auto e = entry();
          return e && e->connection_state == state;
        },
        bound);
  }

  // Runs the client's side of the handshake up to its acknowledgement, sent `ack_after` the
  // start message; returns the stream configuration and whether a restart notice came before
  // the start message.
  struct Handshake {
    common::StreamConfigRecord config;
    bool restart_notice = false;
  };
  Handshake handshake(std::vector<float> rates = {72, 90, 120},
                      std::chrono::milliseconds ack_after = 0ms) {
    Handshake h;
    EXPECT_TRUE(headset.send_result(testing::accepted_with_rates(std::move(rates))));
    auto frame = headset.next_frame();
    EXPECT_TRUE(frame);
    if (!frame) return h;
    h.config = common::decode<common::StreamConfigRecord>(*frame);
    for (;;) {
      auto message = headset.next_message();
      EXPECT_TRUE(message);
      if (!message) return h;
      if (std::holds_alternative<common::Restarting>(*message)) {
        h.restart_notice = true;
        continue;
      }
      EXPECT_TRUE(std::holds_alternative<common::StartStream>(*message)) << message->index();
      break;
    }
    std::this_thread::sleep_for(ack_after);
    EXPECT_TRUE(headset.send_packet(common::Signal3{}));
    EXPECT_TRUE(headset.accept_stream(kPacketSize));
    return h;
  }

  std::vector<std::string> lines_at(common::LogLevel level) {
    return testing::messages(*log, level);
  }
  bool logged(common::LogLevel level, const std::string& text) {
    auto lines = lines_at(level);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  bool event_arrives(std::size_t alternative) {
    return eventually([&] {
      auto e = events->recv_for(10ms);
      return e && e->index() == alternative;
    });
  }

  TempDir dir;
  fs::path file = dir / "session.json";
  server_io::SharedSessionStore store{[this] { return server_io::load_session(file); }};
  std::uint16_t discovery_port = kestrova::testing::freeUdpPort();
  Headset headset;
  std::shared_ptr<CaptureLog> log;
  std::unique_ptr<ServerCore> core;
  std::optional<CoreEventReceiver> events;
};

TEST_F(Pipeline, AnnouncedClientIsConnectedAndTrustedInTheSessionFile) {
  start();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(connect());
  // Generous: the core connects within about one pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  nlohmann::json quest;
  ASSERT_TRUE(eventually([&] {
    quest = nlohmann::json::parse(kestrova::testing::readFile(file))["client_connections"]["quest"];
    return quest["connection_state"] == "Connecting" && quest["current_ip"] == "127.0.0.1";
  }));
  EXPECT_EQ(quest["trusted"], true);
}

TEST_F(Pipeline, WithoutAutoTrustTheClientIsListedButNeverConnected) {
  edit([](auto& s) {
    s.session_settings.connection.client_discovery.content.auto_trust_clients = false;
  });
  start();
  ASSERT_TRUE(eventually([&] {
    headset.announce(discovery_port, "quest");
    return entry().has_value();
  }));
  EXPECT_FALSE(entry()->trusted);
  for (int i = 0; i < 5; ++i) headset.announce(discovery_port, "quest");
  EXPECT_FALSE(headset.accept_control(1500ms));
}

TEST_F(Pipeline, NegotiatesThenStreamsUntilShutdown) {
  start();
  ASSERT_TRUE(connect());
  const auto h = handshake({72, 90, 120});

  const auto negotiated = nlohmann::json::parse(h.config.negotiated);
  EXPECT_EQ(negotiated["refresh_rate_hint"], 72.0);
  EXPECT_EQ(negotiated["wired"], true);
  for (const auto& side : negotiated["view_resolution"]) {
    EXPECT_GT(side.get<std::uint32_t>(), 0u);
    EXPECT_EQ(side.get<std::uint32_t>() % 32, 0u);
  }
  const auto session = nlohmann::json::parse(h.config.session);
  EXPECT_EQ(session["client_connections"], nlohmann::json::object());
  // The record's members in its own order, the headset's reader may rely on it.
  const auto at = [&](const char* key) { return h.config.session.find(key); };
  EXPECT_EQ(at("\"server_version\""), 1u);
  EXPECT_LT(at("\"server_version\""), at("\"openvr_config\""));
  EXPECT_LT(at("\"openvr_config\""), at("\"client_connections\""));
  EXPECT_LT(at("\"client_connections\""), at("\"session_settings\""));
  EXPECT_TRUE(logged(common::LogLevel::Warn, "Chosen refresh rate not supported. Using 72Hz"));

  ASSERT_TRUE(state_becomes(session::ConnectionState::Streaming));
  EXPECT_TRUE(event_arrives(0));  // ClientConnected
  {
    auto s = store.read();
    EXPECT_EQ(s->session.openvr_config.refresh_rate, 72u);
    EXPECT_EQ(s->session.openvr_config.eye_resolution_width % 32, 0u);
  }

  core->shutdown();
  EXPECT_EQ(entry()->connection_state, session::ConnectionState::Disconnected);
  EXPECT_TRUE(event_arrives(1));  // ClientDisconnected
}

// A headset slow to acknowledge, well past the control socket's own receive time-out but
// within the handshake's wait for it.
TEST_F(Pipeline, ALateAcknowledgementStillStreams) {
  start();
  ASSERT_TRUE(connect());
  handshake({72, 90, 120}, 1500ms);
  EXPECT_TRUE(state_becomes(session::ConnectionState::Streaming));
}

struct Refusal {
  const char* name;
  std::function<void(Headset&)> answer;
  common::LogLevel level;
  std::string line;
};

class PipelineRefusal : public Pipeline, public ::testing::WithParamInterface<Refusal> {};

// Each refusal ends the handshake, puts the client back to Disconnected and says why.
TEST_P(PipelineRefusal, EndsTheHandshakeAndSaysWhy) {
  start();
  ASSERT_TRUE(connect());
  GetParam().answer(headset);
  ASSERT_TRUE(eventually([&] { return logged(GetParam().level, GetParam().line); }))
      << "missing: " << GetParam().line;
  EXPECT_TRUE(state_becomes(session::ConnectionState::Disconnected));
}

const std::string kProtocolLine = "Trusted client is incompatible! Expected protocol ID: " +
                                  std::to_string(common::protocol_id()) + ", found: " +
                                  std::to_string(common::protocol_id() + 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineRefusal,
    ::testing::Values(
        Refusal{"OtherProtocol",
                [](Headset& h) {
                  auto a = testing::accepted_with_rates({72});
                  a.client_protocol_id = common::protocol_id() + 1;
                  h.send_result(a);
                },
                common::LogLevel::Warn, kProtocolLine},
        Refusal{"NoCapabilities",
                [](Headset& h) {
                  auto a = testing::accepted_with_rates({72});
                  a.streaming_capabilities.reset();
                  h.send_result(a);
                },
                common::LogLevel::Error,
                "Handshake error for quest: Only streaming clients are supported for now"},
        Refusal{"NoRefreshRate",
                [](Headset& h) { h.send_result(testing::accepted_with_rates({})); },
                common::LogLevel::Error,
                "Handshake error for quest: The client offers no usable refresh rate"},
        Refusal{"AckIsAnotherPacket",
                [](Headset& h) {
                  h.send_result(testing::accepted_with_rates({72}));
                  h.next_frame();  // the stream configuration
                  for (;;) {
                    auto m = h.next_message();
                    if (!m || std::holds_alternative<common::StartStream>(*m)) break;
                  }
                  h.send_packet(common::KeyframeRequest{});
                },
                common::LogLevel::Error,
                "Handshake error for quest: Got unexpected packet waiting for stream ack"},
        Refusal{"Standby",
                [](Headset& h) { h.send_result(common::ClientStandby{}); },
                common::LogLevel::Debug, "Found client in standby. Retrying"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pipeline, RestartNoticeOnlyWhenTheDisplaySettingsChange) {
  start();
  ASSERT_TRUE(connect());
  EXPECT_TRUE(handshake({72}).restart_notice);
  ASSERT_TRUE(state_becomes(session::ConnectionState::Streaming));
  core->shutdown();
  core.reset();
  headset.drop();

  // Same settings and headset: the stored configuration already matches.
  start();
  ASSERT_TRUE(connect());
  EXPECT_FALSE(handshake({72}).restart_notice);
  ASSERT_TRUE(state_becomes(session::ConnectionState::Streaming));
}

TEST_F(Pipeline, ConnectAndDisconnectScriptsRunWithTheirAction) {
  const auto& config = shared_layout().config_dir;
  for (const char* name : {"on_connect.sh", "on_disconnect.sh"}) {
    std::ofstream(config / name) << "#!/bin/sh\necho \"$ACTION\" >> '" << (config / "ran").string()
                                 << "'\n";
    fs::permissions(config / name, fs::perms::owner_all);
  }
  edit([](auto& s) {
    s.session_settings.connection.enable_on_connect_script = true;
    s.session_settings.connection.enable_on_disconnect_script = true;
  });
  start();
  ASSERT_TRUE(connect());
  handshake();
  ASSERT_TRUE(eventually([&] {
    return fs::exists(config / "ran") && kestrova::testing::readFile(config / "ran") == "connect\n";
  }));
  core->shutdown();
  EXPECT_TRUE(eventually([&] {
    return kestrova::testing::readFile(config / "ran") == "connect\ndisconnect\n";
  }));
}

}  // namespace
}  // namespace quor::server_core

namespace quor::server_core {
namespace {

// Anyone who answers the control port for a trusted name decides the handshake's error line:
// failing again and again writes it once in a while, and never into the crash log.
TEST_F(Pipeline, RepeatedHandshakeErrorsAreThinnedAndStayOutOfTheCrashLog) {
  common::reset_peer_log();
  start();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("handshake " + std::to_string(round + 1));
    ASSERT_TRUE(connect());
    ASSERT_TRUE(state_becomes(session::ConnectionState::Connecting));
    auto accepted = testing::accepted_with_rates({72});
    accepted.streaming_capabilities.reset();
    headset.send_result(accepted);
    ASSERT_TRUE(state_becomes(session::ConnectionState::Disconnected));
    headset.drop();
  }
  std::size_t lines = 0;
  for (const auto& line : log->log_lines()) {
    if (line.message.starts_with("Handshake error for quest")) {
      ++lines;
      EXPECT_EQ(line.target, common::kPeerInputTarget);
    }
  }
  EXPECT_EQ(lines, 1u);
}

TEST_F(Pipeline, AClosedClientIsDisconnectedAndTheNextConnectionStreams) {
  start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round + 1));
    ASSERT_TRUE(connect());
    handshake();
    headset.start_heartbeat();
    ASSERT_TRUE(state_becomes(session::ConnectionState::Streaming));
    headset.drop();
    ASSERT_TRUE(state_becomes(session::ConnectionState::Disconnected));
  }
}

}  // namespace
}  // namespace quor::server_core

namespace quor::server_core {
namespace {

TEST_F(Pipeline, AStreamingClientGetsKeepAlivesSettingsAndVideo) {
  start();
  ASSERT_TRUE(connect());
  handshake();
  auto video = sockets::stream_subscribe(*headset.stream_socket, sockets::kVideoStream, 10);
  headset.start_heartbeat();
  ASSERT_TRUE(state_becomes(session::ConnectionState::Streaming));

  // About three seconds of control traffic: keep-alives every 500 ms, settings every second.
  int keepalives = 0;
  int settings_pushes = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto message = headset.next_message(1s);
    ASSERT_TRUE(message);
    if (std::holds_alternative<common::KeepAlive>(*message)) ++keepalives;
    if (const auto* body = std::get_if<common::ReservedBuffer>(&*message)) {
      ++settings_pushes;
      EXPECT_FALSE(body->bytes.empty());
    }
  }
  EXPECT_GE(keepalives, 3);
  EXPECT_GE(settings_pushes, 1);
  EXPECT_LE(settings_pushes, keepalives);

  // A key frame from the encoder reaches the client on the video stream behind its header.
  const std::vector<std::uint8_t> nal(3000, 0x5A);
  core->send_video_nal(Duration{7, 250}, nal, true);
  std::optional<std::vector<std::uint8_t>> payload;
  ASSERT_TRUE(eventually([&] {
    (void)sockets::stream_recv_shard(*headset.stream_socket);
    auto packet = sockets::stream_receive(video, 10ms);
    if (packet) payload.emplace(packet->payload().begin(), packet->payload().end());
    return payload.has_value();
  }));
  ASSERT_EQ(payload->size(), 13 + nal.size());
  EXPECT_EQ((*payload)[0], 7);     // seconds, little-endian
  EXPECT_EQ((*payload)[8], 250);   // nanoseconds, little-endian
  EXPECT_EQ((*payload)[12], 1);    // key frame
  EXPECT_TRUE(std::equal(nal.begin(), nal.end(), payload->begin() + 13));
}

}  // namespace
}  // namespace quor::server_core

namespace quor::server_core {
namespace {

using Clock = std::chrono::steady_clock;

// A video frame as a host received it; the frame's number is its timestamp's seconds.
struct ReceivedFrame {
  Clock::time_point at;
  std::uint64_t number = 0;
  bool key = false;
};

// Another host on the local network that streams under a name of its own from a loopback
// address of its own, on the ports of the fixture's headset, and notes every video frame and
// every vibration. The tests give them addresses in 127.0.31.0/24, from which no test connects:
// the headset's ports are ones the kernel picked, and a connection of another test from the
// host's address could hold one of them as its own port there.
class StreamingHost {
 public:
  StreamingHost(std::string name, const std::string& address, const Headset& same_ports)
      : hostname(std::move(name)), headset(address, same_ports) {}
  ~StreamingHost() { leave(); }

  // With `read_stream` false the host takes its stream connection and reads nothing of it.
  bool join(std::uint16_t discovery_port, bool read_stream = true) {
    const bool called = eventually([&] {
      headset.announce(discovery_port, hostname);
      return headset.accept_control(100ms);
    });
    auto accepted = testing::accepted_with_rates({72, 90, 120});
    accepted.display_name = hostname;
    // Short stream reads, so that the receiving thread sees its stop request soon.
    if (!called || !headset.handshake(accepted, kPacketSize, 100ms)) return false;
    headset.start_heartbeat();
    if (read_stream) receiving_ = std::jthread([this](std::stop_token stop) { receive(stop); });
    return true;
  }

  // Switched off: both connections close.
  void leave() {
    receiving_ = {};
    headset.drop();
  }

  // The first frame numbered `from` or later (the first key frame when `key`) that arrived.
  std::optional<ReceivedFrame> first_from(std::uint64_t from, bool key = false) const {
    std::lock_guard lock(mutex_);
    for (const auto& f : frames_) {
      if (f.number >= from && (f.key || !key)) return f;
    }
    return std::nullopt;
  }

  // Whether a vibration for the device `device_id` arrived.
  bool felt(std::uint64_t device_id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(felt_.begin(), felt_.end(),
                       [&](const auto& pulse) { return pulse.second == device_id; });
  }
  // When the first vibration that arrived after `since` did.
  std::optional<Clock::time_point> first_felt_after(Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    for (const auto& [at, device] : felt_) {
      if (at > since) return at;
    }
    return std::nullopt;
  }

  const std::string hostname;
  Headset headset;

 private:
  void receive(std::stop_token stop) {
    auto video = sockets::stream_subscribe(*headset.stream_socket, sockets::kVideoStream, 10);
    auto haptics = sockets::stream_subscribe(*headset.stream_socket, sockets::kHapticsStream, 10);
    while (!stop.stop_requested()) {
      auto got = sockets::stream_recv_shard(*headset.stream_socket);
      if (!got && !got.error().is_try_again()) return;  // the core closed the stream
      while (auto packet = sockets::stream_receive(video, 0ns)) {
        const auto payload = packet->payload();
        if (payload.size() < 13) continue;
        std::uint64_t number = 0;
        for (int i = 7; i >= 0; --i) number = number << 8 | payload[i];  // little-endian
        std::lock_guard lock(mutex_);
        frames_.push_back({Clock::now(), number, payload[12] == 1});
      }
      while (auto packet = sockets::stream_receive(haptics, 0ns)) {
        const auto pulse = common::decode<common::HapticsPacket>(packet->payload());
        std::lock_guard lock(mutex_);
        felt_.emplace_back(Clock::now(), pulse.device_path_id);
      }
    }
  }

  mutable std::mutex mutex_;
  std::vector<ReceivedFrame> frames_;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> felt_;  // when, which device
  std::jthread receiving_;  // last: stopped before the headset goes
};

// The encoder as its embedder drives it: a frame (of `frame_bytes`) every 10 ms, a key frame
// first and after each key frame request.
class EncoderStandIn {
 public:
  EncoderStandIn(ServerCore& core, CoreEventReceiver& events, std::size_t frame_bytes = 600)
      : thread_([this, &core, &events, frame_bytes](std::stop_token stop) {
          for (std::uint64_t n = 0; !stop.stop_requested(); ++n) {
            bool key = n == 0;
            while (auto e = events.try_recv()) {
              key = key || std::holds_alternative<core_event::RequestIdr>(*e);
            }
            // Counted before it is sent: a frame numbered `next_number()` or later was handed
            // to the core after that call.
            next_.store(n + 1);
            core.send_video_nal(Duration{n, 0}, std::vector<std::uint8_t>(frame_bytes, 0x5A), key);
            std::this_thread::sleep_for(10ms);
          }
        }) {}

  std::uint64_t next_number() const { return next_.load(); }

 private:
  std::atomic<std::uint64_t> next_{0};
  std::jthread thread_;
};

struct Departure {
  const char* who;
  const char* then_has_picture;
};

struct PictureCase {
  const char* name;
  std::vector<const char*> streams;  // in the order they start streaming
  std::vector<Departure> departures;
};

// The game as the bridge drives the core: one worker hands it a vibration every 10 ms, each for
// a device of its own number.
class VibrationStandIn {
 public:
  explicit VibrationStandIn(ServerCore& core)
      : thread_([&core](std::stop_token stop) {
          for (std::uint64_t n = 1; !stop.stop_requested(); ++n) {
            core.send_haptics(HapticsRequest{n, Duration{0, 20'000'000}, 160, 0.5f});
            std::this_thread::sleep_for(10ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

// Other hosts streaming beside one another, with the encoder and the game at work.
class StreamingHosts : public Pipeline {
 protected:
  void TearDown() override {
    encoder.reset();
    // The hosts leave first: a send the core waits in ends when its host hangs up.
    hosts.clear();
    game.reset();
    core.reset();
    Pipeline::TearDown();
  }

  bool host_state_becomes(const std::string& name, session::ConnectionState state) {
    return eventually([&] {
      auto s = store.read();
      auto it = s->session.client_connections.find(name);
      return it != s->session.client_connections.end() && it->second.connection_state == state;
    });
  }

  // Waits, generously, for `host`'s first frame numbered `from` or later.
  std::optional<ReceivedFrame> first_from(const StreamingHost& host, std::uint64_t from,
                                          bool key = false) {
    std::optional<ReceivedFrame> frame;
    eventually([&] { return (frame = host.first_from(from, key)).has_value(); }, 5s);
    return frame;
  }

  // `name` gets every frame from `from` on and the vibration the game sends now, and the other
  // hosts none of them.
  void expect_only_one_has_picture(const std::string& name, std::uint64_t from,
                                   Clock::time_point since, Nanos bound) {
    const std::uint64_t pulse = ++pulses;  // the device id tells the vibrations apart
    core->send_haptics(HapticsRequest{pulse, Duration{0, 20'000'000}, 160, 0.5f});
    const auto frame = first_from(*hosts.at(name), from);
    ASSERT_TRUE(frame) << name << " gets no frame";
    EXPECT_LE(frame->at - since, bound) << name << " gets frames late";
    EXPECT_TRUE(eventually([&] { return hosts.at(name)->felt(pulse); }, 5s))
        << name << " feels no vibration";
    // Twenty frames more, which would have reached another host by then.
    ASSERT_TRUE(first_from(*hosts.at(name), frame->number + 20));
    for (const auto& [other, host] : hosts) {
      if (other == name) continue;
      EXPECT_FALSE(host->first_from(from)) << other << " gets frames too";
      EXPECT_FALSE(host->felt(pulse)) << other << " feels the vibration too";
    }
  }

  std::map<std::string, std::unique_ptr<StreamingHost>> hosts;
  std::optional<EncoderStandIn> encoder;
  std::optional<VibrationStandIn> game;
  std::uint64_t pulses = 0;
};

class PictureAcrossClients : public StreamingHosts,
                             public ::testing::WithParamInterface<PictureCase> {};

// The newest streaming client takes the picture and the game's vibrations; when the client that
// has them leaves, the newest of those still streaming gets them back, the picture within a
// second and starting with a key frame; a client leaving without them takes nothing with it.
TEST_P(PictureAcrossClients, FollowsTheNewestClientStillStreaming) {
  start();
  encoder.emplace(*core, *events);
  int address = 2;
  for (const std::string name : GetParam().streams) {
    SCOPED_TRACE(name + " starts streaming");
    auto& host = hosts[name] =
        std::make_unique<StreamingHost>(name, "127.0.31." + std::to_string(address++), headset);
    ASSERT_TRUE(host->join(discovery_port));
    ASSERT_TRUE(host_state_becomes(name, session::ConnectionState::Streaming));
    ASSERT_NO_FATAL_FAILURE(
        expect_only_one_has_picture(name, encoder->next_number(), Clock::now(), 5s));
  }
  std::string had = GetParam().streams.back();
  for (const auto& [who, then_has_picture] : GetParam().departures) {
    SCOPED_TRACE(std::string(who) + " leaves");
    const std::uint64_t from = encoder->next_number();
    hosts.at(who)->leave();
    const auto left = Clock::now();
    const auto& holder = *hosts.at(then_has_picture);
    const auto frame = first_from(holder, from);
    ASSERT_TRUE(frame) << then_has_picture << " gets no frame after the departure";
    EXPECT_LE(frame->at - left, 1s);
    if (had != then_has_picture) {
      const auto key = first_from(holder, from, true);
      ASSERT_TRUE(key) << then_has_picture << " gets no key frame";
      EXPECT_LE(key->at - left, 1s);
    }
    // Once the departure is over, the picture stays where it went.
    ASSERT_TRUE(host_state_becomes(who, session::ConnectionState::Disconnected));
    hosts.erase(who);
    ASSERT_NO_FATAL_FAILURE(
        expect_only_one_has_picture(then_has_picture, encoder->next_number(), Clock::now(), 1s));
    had = then_has_picture;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureAcrossClients,
    ::testing::Values(
        PictureCase{"TheNewerLeaves", {"alpha", "bravo"}, {{"bravo", "alpha"}}},
        PictureCase{"TheOlderLeaves", {"alpha", "bravo"}, {{"alpha", "bravo"}}},
        PictureCase{"TwoOfThreeLeave",
                    {"alpha", "bravo", "charlie"},
                    {{"bravo", "charlie"}, {"charlie", "alpha"}}},
        PictureCase{"AStrangerThatStreamedFirstLeaves", {"bravo", "alpha"}, {{"bravo", "alpha"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that asks for key frames 200 times a second and reads nothing of its control
// connection, whose answers then wait in their send, beside the user's headset, which asks for a
// key frame, leaves and comes back: the headset is connected again within 10 s of its first
// announcement, and streams, while that host keeps its connection.
TEST_F(StreamingHosts, AHostThatReadsNoKeyFrameAnswersKeepsNoOtherHeadsetOut) {
  start();
  core->set_video_config_nals(std::vector<std::uint8_t>(16u << 10, 0x40), 1);
  ASSERT_TRUE(connect());
  handshake();
  headset.start_heartbeat();
  ASSERT_TRUE(state_becomes(session::ConnectionState::Streaming));

  auto& greedy =
      *(hosts["greedy"] = std::make_unique<StreamingHost>("greedy", "127.0.31.2", headset));
  ASSERT_TRUE(greedy.join(discovery_port));
  ASSERT_TRUE(host_state_becomes("greedy", session::ConnectionState::Streaming));
  greedy.headset.start_heartbeat(common::KeyframeRequest{}, 5ms);
  // 16 kB answers at 200 a second: its connection is full within the first second.
  std::this_thread::sleep_for(2s);

  ASSERT_TRUE(headset.send_packet(common::KeyframeRequest{}));
  std::this_thread::sleep_for(200ms);
  headset.drop();
  const auto first_announcement = Clock::now();
  const bool back = eventually(
      [&] {
        headset.announce(discovery_port, "quest");
        return headset.accept_control(100ms);
      },
      10s);
  ASSERT_TRUE(back) << "the headset was kept out for "
                    << std::chrono::duration<double>(Clock::now() - first_announcement).count()
                    << " s";
  handshake();
  headset.start_heartbeat();
  EXPECT_TRUE(state_becomes(session::ConnectionState::Streaming));
}

// A host that streams, takes the picture and the game's vibrations and reads nothing of its
// stream, so that the core's sends to it wait; the user's headset comes back, takes the picture
// and feels the game's vibrations again within 5 s of its first frame.
TEST_F(StreamingHosts, AHolderThatReadsNoStreamKeepsNoVibrationFromTheNextOne) {
  edit([](session::SessionConfig& s) {
    // A short queue, so that the stalled host's is full once its connection is.
    s.session_settings.connection.max_queued_server_video_frames = 8;
  });
  start();
  encoder.emplace(*core, *events, 16u << 10);
  game.emplace(*core);
  auto& user = *(hosts["quest"] = std::make_unique<StreamingHost>("quest", "127.0.31.2", headset));
  ASSERT_TRUE(user.join(discovery_port));
  ASSERT_TRUE(host_state_becomes("quest", session::ConnectionState::Streaming));
  auto& stalled =
      *(hosts["stalled"] = std::make_unique<StreamingHost>("stalled", "127.0.31.3", headset));
  ASSERT_TRUE(stalled.join(discovery_port, false));
  ASSERT_TRUE(host_state_becomes("stalled", session::ConnectionState::Streaming));
  // Its queue is full: its send waits for it.
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = log->log_lines();
        return std::any_of(lines.begin(), lines.end(), [](const auto& line) {
          return line.message.starts_with("Dropping video packet. Reason: Can't push to network");
        });
      },
      30s));

  user.leave();
  ASSERT_TRUE(host_state_becomes("quest", session::ConnectionState::Disconnected));
  const std::uint64_t from = encoder->next_number();
  const auto back = Clock::now();
  ASSERT_TRUE(user.join(discovery_port));
  const auto frame = first_from(user, from);
  ASSERT_TRUE(frame) << "the headset gets no frame";
  std::optional<Clock::time_point> felt;
  eventually([&] { return (felt = user.first_felt_after(back)).has_value(); }, 10s);
  ASSERT_TRUE(felt) << "the headset feels no vibration";
  EXPECT_LE(*felt - frame->at, 5s);
}

}  // namespace
}  // namespace quor::server_core
