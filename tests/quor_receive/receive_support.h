// The core side of one streaming client for the receive threads' tests: a context with a
// stepped clock and an in-memory session, a client list the test switches, and real loopback
// connections (a control connection split into halves, a stream socket over TCP) whose client
// ends the test drives with the protocol's own encoders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "quor/events/events.h"
#include "quor/server_core/core.h"
#include "quor/server_core/listener.h"
#include "quor/server_core/receive.h"
#include "tests/quor_server_core/capture_log.h"

namespace quor::server_core::testing {

using namespace std::chrono_literals;

// A client directory that knows only the host "headset.local": its connection state follows the
// `streaming` flag, and every other query answers empty, so a test ends the receive threads just
// by clearing that flag.
class SwitchedClients : public ClientDirectory {
 public:
  // Starts true. The receive threads read it through is_client_streaming, and the shard loop in
  // start_tracking reads it directly, so clearing it in TearDown is what lets every thread end.
  std::atomic<bool> streaming{true};
  std::vector<KnownClient> clients() override { return {}; }
  std::optional<events::ConnectionState> connection_state(const std::string& host) override {
    // Any other host has no state at all, so kHost must stay equal to this literal or the receive
    // threads never see a streaming client.
    if (host != "headset.local") return std::nullopt;
    return streaming ? events::ConnectionState::Streaming : events::ConnectionState::Disconnected;
  }
  std::optional<session::DiscoveryConfig> client_discovery() override { return std::nullopt; }
  WiredClientSettings wired_client_settings() override { return {}; }
  bool add_discovered_client(const std::string&, bool, const std::vector<std::string>&) override {
    return false;
  }
};

inline constexpr const char* kHost = "headset.local";

// A connected pair of TCP halves on 127.0.0.1: the server's and the client's.
inline std::pair<sockets::Halves, sockets::Halves> loopback_pair() {
  // Port 0 lets the system pick a free port, which listener->port() then reports to the connect
  // call.
  auto listener = sockets::tcp_listen(sockets::IpAddress::loopback(), 0);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions that return
  // void.
  EXPECT_TRUE(listener.ok());
  auto ip = sockets::IpAddress::loopback();
  auto client = sockets::tcp_connect(std::span(&ip, 1), listener->port(), 2s,
                                     sockets::SocketBufferSize::default_size(),
                                     sockets::SocketBufferSize::default_size());
  EXPECT_TRUE(client.ok());
  // One thread can connect first and accept after, because the connection completes against the
  // listen backlog before accept takes it.
  auto server = sockets::tcp_accept(*listener, std::span(&ip, 1), 2s);
  EXPECT_TRUE(server.ok());
  // First comes the server's side, then the client's; start_control and start_tracking rely on
  // that order.
  return {std::move(*server), std::move(*client)};
}

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture log is installed before the context exists, so lines logged while building it
    // and from every thread are captured.
    log = quor::testing::CaptureLog::install();
    // The sending end goes into the context and the receiving end stays with the test, for
    // next_event and drain.
    auto [tx, rx] = make_bounded_channel<CoreEvent>(CoreEventSender::kCapacity);
    events = std::move(rx);
    // The managers are started at the same instant the context's clock will first report, the
    // initial one hour.
    const Instant t0 = now.load();
    // The context reads time only from `now`, so it moves only when a test calls advance().
    context = std::make_shared<ConnectionContext>(
        store, [this] { return now.load(); }, CoreEventSender(std::move(tx)),
        StatisticsManager(256, kDefaultServerFrameInterval, 1.0f, t0),
        BitrateManager(256, 90.0f, t0), TrackingManager(256));
  }
  void TearDown() override {
    // The flag is cleared before the joins; otherwise the loops keep polling and join never
    // returns.
    clients->streaming = false;
    for (auto& t : threads) t.join();
    quor::testing::CaptureLog::uninstall();
  }

  void edit_settings(const std::function<void(session::Settings&)>& change) {
    change(store.write()->settings);
  }
  // Example: from the initial one hour, advance(5ms) makes the context read one hour plus 5 ms.
  void advance(Nanos by) { now.store(now.load() + by); }

  // The next event of type E, skipping others; nothing after `limit`.
  template <class E>
  std::optional<E> next_event(std::chrono::milliseconds limit = 5000ms) {
    // The deadline uses Clock rather than the stepped `now`, so advance() does not shorten the
    // wait.
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      // Events of other types are consumed and lost to later calls; each poll waits at most 50 ms,
      // so the deadline is checked often.
      auto e = events.recv_for(50ms);
      if (!e) continue;
      if (auto* v = std::get_if<E>(&*e)) return *v;
    }
    return std::nullopt;
  }
  // Every event that arrives within `window`.
  std::vector<CoreEvent> drain(std::chrono::milliseconds window) {
    std::vector<CoreEvent> out;
    const auto until = Clock::now() + window;
    while (Clock::now() < until) {
      // Polls in 20 ms slices, and always waits out the whole window even when nothing arrives.
      if (auto e = events.recv_for(20ms)) out.push_back(std::move(*e));
    }
    return out;
  }
  bool logged(common::LogLevel level, const std::string& message,
              std::chrono::milliseconds limit = 5000ms) {
    const auto until = Clock::now() + limit;
    // The do-while checks the captured lines at least once, even with a zero limit. A line counts
    // only on an exact match of both level and message.
    do {
      for (const auto& l : log->log_lines()) {
        if (l.level == level && l.message == message) return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
    return false;
  }

  // Starts the control receive thread on the server half of a fresh loopback control
  // connection; `adjust` changes the start values first.
  void start_control(const std::function<void(ControlReceiveStart&)>& adjust = {}) {
    auto [server, client] = loopback_pair();
    auto server_halves = sockets::split_control_socket(sockets::ControlSocket{std::move(server)},
                                                       std::chrono::milliseconds(500));
    auto client_halves = sockets::split_control_socket(sockets::ControlSocket{std::move(client)},
                                                       100ms, sockets::kMaxControlFrameBody);
    ASSERT_TRUE(server_halves.ok() && client_halves.ok());
    // Holds the client halves for send_control and server_message; each call to start_control
    // replaces them.
    peer.emplace(std::move(*client_halves));
    ControlReceiveStart s{
        .context = context,
        .is_streaming = [c = clients] { return is_client_streaming(*c, kHost); },
        .hostname = kHost,
        .receiver = std::move(server_halves->receiver),
        .control_sender = std::make_shared<SharedControlSender>(std::move(server_halves->sender)),
        .disconnect_notifier = notifier};
    // The settings are filled in from the store first, so anything `adjust` sets overrides them.
    fill_control_receive_settings(s, store.read()->settings);
    if (adjust) adjust(s);
    threads.emplace_back([s = std::move(s)]() mutable { control_receive_thread(std::move(s)); });
  }
  void send_control(const common::ClientControlPacket& packet) {
    ASSERT_TRUE(sockets::control_send(peer->sender, common::encode(packet)).ok());
  }
  // The next server message within `limit`, or nothing.
  std::optional<common::ServerControlMessage> server_message(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      // Try-again errors keep polling in 100 ms slices until the limit; any other error ends the
      // wait at once with nothing.
      auto body = sockets::control_recv(peer->receiver, 100ms);
      if (body.ok()) return common::decode<common::ServerControlMessage>(*body);
      if (!body.error().is_try_again()) break;
    }
    return std::nullopt;
  }
  // Writes under the tracking lock, which is the same state the tracking thread updates.
  void set_head(const Pose& head) { context->tracking.write()->latest_head_pose = head; }
  Pose origin() { return context->tracking.read()->recentering_origin; }

  // Starts the tracking thread on a loopback stream socket (with its shard receiving loop);
  // `adjust` changes the start values first.
  void start_tracking(const std::function<void(TrackingReceiveStart&)>& adjust = {}) {
    auto [server, client] = loopback_pair();
    server_stream.emplace(std::move(server), 1400);
    client_stream.emplace(std::move(client), 1400);
    tracking_sender.emplace(*client_stream, sockets::kTrackingStream);
    TrackingReceiveStart s{
        .context = context,
        .is_streaming = [c = clients] { return is_client_streaming(*c, kHost); },
        .hostname = kHost,
        .settings = store.read()->settings,
        .tracking = sockets::stream_subscribe(*server_stream, sockets::kTrackingStream, 10)};
    if (adjust) adjust(s);
    threads.emplace_back([s = std::move(s)]() mutable { tracking_receive_loop(std::move(s)); });
    // Pumps shards off the server socket so that packets reach the tracking subscription. It stops
    // when the client leaves streaming or on any error other than try-again.
    threads.emplace_back([this] {
      while (clients->streaming) {
        auto r = sockets::stream_recv_shard(*server_stream);
        if (!r.ok() && !r.error().is_try_again()) break;
      }
    });
  }
  void send_tracking_bytes(const std::vector<std::uint8_t>& bytes) {
    // The packet gets an empty header; the payload window is sized to the bytes, which are copied
    // in unchanged, so broken packets can be sent as well.
    auto buffer = sockets::stream_buffer_for_header(*tracking_sender, {});
    auto dst = sockets::stream_get_buffer(buffer, 0, bytes.size());
    std::copy(bytes.begin(), bytes.end(), dst.begin());
    ASSERT_TRUE(sockets::stream_send_packet(*tracking_sender, std::move(buffer)).ok());
  }
  void send_tracking(const common::Tracking& t) { send_tracking_bytes(common::encode(t)); }

  // The store starts from a default session, with no path to load one from.
  server_io::SharedSessionStore store{[] { return server_io::load_session(std::nullopt); }};
  // The stepped clock starts at one hour and moves only through advance().
  std::atomic<Instant> now{Instant(std::chrono::hours(1))};
  std::shared_ptr<quor::testing::CaptureLog> log;
  CoreEventReceiver events;
  std::shared_ptr<ConnectionContext> context;
  std::shared_ptr<SwitchedClients> clients = std::make_shared<SwitchedClients>();
  std::optional<sockets::ControlHalves> peer;
  std::shared_ptr<DisconnectNotifier> notifier = std::make_shared<DisconnectNotifier>();
  std::optional<sockets::StreamSocket> server_stream, client_stream;
  std::optional<sockets::StreamSender> tracking_sender;
  std::vector<std::thread> threads;  // joined after the client leaves `Streaming`
};

}  // namespace quor::server_core::testing
