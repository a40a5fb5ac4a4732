#include "quor/server_core/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "quor/common/version.h"
#include "tests/quor_server_core/listen_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using events::ConnectionState;

KnownClient named(std::string hostname) {
  KnownClient c;
  c.hostname = std::move(hostname);
  return c;
}

class FakeDirectory : public ClientDirectory {
 public:
  std::vector<KnownClient> clients() override {
    std::lock_guard lock(mutex_);
    return clients_;
  }
  std::optional<ConnectionState> connection_state(const std::string& hostname) override {
    std::lock_guard lock(mutex_);
    auto* c = find(hostname);
    return c ? std::optional(c->connection_state) : std::nullopt;
  }
  std::optional<session::DiscoveryConfig> client_discovery() override {
    std::lock_guard lock(mutex_);
    return discovery_;
  }
  WiredClientSettings wired_client_settings() override { return {}; }
  bool add_discovered_client(const std::string& hostname, bool auto_trust,
                             const std::vector<std::string>& remove) override {
    std::lock_guard lock(mutex_);
    for (const auto& name : remove) {
      std::erase_if(clients_, [&](const KnownClient& c) { return c.hostname == name; });
    }
    auto* c = find(hostname);
    if (!c) {
      c = &clients_.emplace_back(named(hostname));
      c->display_name = "Unknown";  // as the session's client list names a discovered entry
    }
    if (auto_trust) c->trusted = true;
    return c->trusted;
  }

  void set_discovery(std::optional<session::DiscoveryConfig> d) {
    std::lock_guard lock(mutex_);
    discovery_ = d;
  }
  void add(KnownClient c) {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(c));
  }
  void set_state(const std::string& hostname, ConnectionState s) {
    std::lock_guard lock(mutex_);
    find(hostname)->connection_state = s;
  }
  // As the session store does when a client's streaming ends: it streamed after all others.
  void streaming_ended(const std::string& hostname) {
    std::lock_guard lock(mutex_);
    std::uint64_t latest = 0;
    for (const auto& c : clients_) latest = std::max(latest, c.stream_sequence.value_or(0));
    find(hostname)->stream_sequence = latest + 1;
  }
  std::optional<KnownClient> get(const std::string& hostname) {
    std::lock_guard lock(mutex_);
    auto* c = find(hostname);
    return c ? std::optional(*c) : std::nullopt;
  }

 private:
  KnownClient* find(const std::string& hostname) {
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const auto& c) { return c.hostname == hostname; });
    return it == clients_.end() ? nullptr : &*it;
  }
  std::mutex mutex_;
  std::vector<KnownClient> clients_;
  std::optional<session::DiscoveryConfig> discovery_;
};

class FakeWired : public WiredLink {
 public:
  explicit FakeWired(WiredCheck check, bool install_fails = false)
      : check_(std::move(check)), install_fails_(install_fails) {}
  std::optional<std::filesystem::path> install_adb(std::string& error) override {
    if (install_fails_) {
      error = "adb download failed";
      return std::nullopt;
    }
    return "/opt/adb";
  }
  WiredCheck check_wired_client(const std::filesystem::path&, std::uint16_t,
                                const WiredClientSettings&) override {
    return check_;
  }
  void stop_adb_server(const std::filesystem::path&) override { stopped = true; }
  std::atomic<bool> stopped{false};

 private:
  WiredCheck check_;
  bool install_fails_;
};

// Runs the listener against a headset played by the test: its control port is a loopback TCP
// listener, its announcements datagrams to the listener's discovery port.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLog::install();
    common::reset_peer_log();
    auto listening = sockets::tcp_listen(sockets::IpAddress::loopback(), 0);
    ASSERT_TRUE(listening) << listening.error().message;
    headset_.emplace(std::move(*listening));
    options_.control_port = headset_->port();
    options_.pass_interval = 50ms;
    options_.discovery.bind_address = common::IpAddress::v4(127, 0, 0, 1);
    options_.discovery.port = kestrova::testing::freeUdpPort();
    options_.discovery.start_browse = [this](sockets::ChannelSender<MdnsEvent> events)
        -> sockets::Result<std::unique_ptr<MdnsBrowse>> {
      mdns_ = std::move(events);
      return std::make_unique<MdnsBrowse>();
    };
    parts_.clients = directory_;
    parts_.handshake_threads = std::make_shared<HandshakeThreads>();
    // Like the real handshake: the client leaves Disconnected, and the thread lives until the
    // core shuts down.
    parts_.handshake = [this](std::stop_token stop, std::string hostname, sockets::ControlSocket,
                              common::IpAddress address) {
      directory_->set_state(hostname, ConnectionState::Connecting);
      {
        std::lock_guard lock(mutex_);
        handshakes_.emplace_back(hostname, address);
      }
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      ++ended_handshakes_;
    };
  }
  void TearDown() override {
    listener_ = {};
    testing::CaptureLog::uninstall();
  }

  void start() { listener_ = std::jthread(connection_listener_loop, parts_, options_); }

  // A headset announces itself again and again; the first datagrams may come before the
  // listener's socket is bound.
  bool announce_until(const std::string& hostname, std::function<bool()> condition) {
    return eventually([&] {
      announce(hostname);
      return condition();
    });
  }

  void announce(const std::string& hostname) {
    auto p = encode_discovery_packet(common::protocol_id(), hostname);
    testing::send_datagram(p, options_.discovery.port);
  }

  // True when the headset's control port took a connection within `timeout`.
  bool headset_accepts(std::chrono::milliseconds timeout) {
    const std::array expected{sockets::IpAddress::loopback()};
    auto accepted = sockets::tcp_accept(*headset_, expected, timeout);
    if (accepted) accepted_.push_back(std::move(*accepted));
    return accepted.ok();
  }

  std::vector<std::pair<std::string, common::IpAddress>> handshakes() {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }

  // Waits until the condition holds; the bound is generous for a busy machine.
  template <class F>
  bool eventually(F condition, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::shared_ptr<testing::CaptureLog> log_;
  std::shared_ptr<FakeDirectory> directory_ = std::make_shared<FakeDirectory>();
  std::optional<sockets::TcpListener> headset_;
  std::vector<sockets::Halves> accepted_;
  sockets::ChannelSender<MdnsEvent> mdns_;
  ListenerOptions options_;
  ListenerParts parts_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, common::IpAddress>> handshakes_;
  std::atomic<int> ended_handshakes_{0};
  std::jthread listener_;
};

TEST_F(Listener, AnnouncedClientIsTrustedConnectedAndItsHandshakeJoinedAtShutdown) {
  directory_->set_discovery(session::DiscoveryConfig{true});
  start();
  ASSERT_TRUE(announce_until("quest", [&] { return headset_accepts(50ms); }));
  ASSERT_TRUE(eventually([&] { return handshakes().size() == 1; }));
  EXPECT_EQ(handshakes()[0].first, "quest");
  EXPECT_EQ(handshakes()[0].second, common::IpAddress::v4(127, 0, 0, 1));
  EXPECT_TRUE(directory_->get("quest")->trusted);

  listener_.request_stop();
  listener_.join();
  EXPECT_EQ(ended_handshakes_, 1);
}

TEST_F(Listener, WithoutAutoTrustTheClientIsListedButNeverConnected) {
  directory_->set_discovery(session::DiscoveryConfig{false});
  start();
  ASSERT_TRUE(announce_until("quest", [&] { return directory_->get("quest").has_value(); }));
  EXPECT_FALSE(directory_->get("quest")->trusted);
  announce("quest");
  EXPECT_FALSE(headset_accepts(500ms));
  EXPECT_TRUE(handshakes().empty());
}

TEST_F(Listener, WiredThenManualThenDiscoveredEachConnectedOnce) {
  directory_->set_discovery(session::DiscoveryConfig{true});
  directory_->add(named(std::string(kWiredClientHostname)));
  // Nobody listens on the first two addresses; the third reaches the headset.
  directory_->add({"manual",
                   ConnectionState::Disconnected,
                   true,
                   {common::IpAddress::v4(127, 0, 0, 2), common::IpAddress::v4(127, 0, 0, 3),
                    common::IpAddress::v4(127, 0, 0, 1)},
                   "Manual",
                   std::nullopt,
                   std::nullopt});
  auto wired = std::make_shared<FakeWired>(WiredCheck{WiredCheck::Kind::Ready, ""});
  parts_.wired = wired;
  // Room for each handshake thread to mark its client before the next pass looks.
  options_.pass_interval = 250ms;
  start();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(headset_accepts(10s));
  ASSERT_TRUE(announce_until("quest", [&] { return headset_accepts(50ms); }));
  ASSERT_TRUE(eventually([&] { return handshakes().size() == 3; }));
  // Later passes find every client Connecting and try nobody again.
  announce("quest");
  EXPECT_FALSE(headset_accepts(500ms));

  std::vector<std::string> order;
  for (const auto& [hostname, address] : handshakes()) order.push_back(hostname);
  EXPECT_EQ(order, (std::vector<std::string>{"client.wired", "manual", "quest"}));
  listener_.request_stop();
  listener_.join();
  EXPECT_TRUE(wired->stopped);
}

// A pass tries only a few announced clients; headsets that are already connected and go on
// announcing themselves must not take those places.
TEST_F(Listener, ConnectedHeadsetsAnnouncingDoNotKeepANewOneFromBeingTried) {
  directory_->set_discovery(session::DiscoveryConfig{true});
  const std::array busy{ConnectionState::Connecting, ConnectionState::Connected,
                        ConnectionState::Streaming, ConnectionState::Streaming};
  ASSERT_EQ(busy.size(), options_.discovery_limits.attempts_per_pass);
  for (std::size_t i = 0; i < busy.size(); ++i) {
    directory_->add(
        {"busy" + std::to_string(i), busy[i], true, {}, "Quest", std::nullopt, std::nullopt});
  }
  start();
  // Each busy headset announces from an address of its own, before and after the new one from
  // the headset's address, so that wherever the listener starts reading, it hears all five.
  const auto busy_announce = [&] {
    for (std::size_t i = 0; i < busy.size(); ++i) {
      const auto p = encode_discovery_packet(common::protocol_id(), "busy" + std::to_string(i));
      const std::string from = "127.0.0." + std::to_string(2 + i);
      testing::send_datagram(p, options_.discovery.port, from.c_str());
    }
  };
  const bool tried = eventually(
      [&] {
        busy_announce();
        announce("fifth");
        busy_announce();
        return headset_accepts(50ms);
      },
      5s);
  ASSERT_TRUE(tried) << "the new headset was never tried";
  ASSERT_TRUE(eventually([&] { return !handshakes().empty(); }));
  EXPECT_EQ(handshakes()[0].first, "fifth");
}

// A headset that streamed and left while nothing at all was announced is still known: a flood
// of new names, each taking the room of the oldest never-connected entry, leaves its entry.
TEST_F(Listener, AHeadsetThatStreamedKeepsItsEntryUnderAFloodOfNewNames) {
  directory_->set_discovery(session::DiscoveryConfig{true});
  auto& limits = options_.discovery_limits;
  limits.max_never_connected = 2;
  limits.per_address_burst = limits.total_burst = 100;
  limits.per_address_per_second = limits.total_per_second = 100;
  std::atomic<bool> leave{false}, left{false};
  parts_.handshake = [&](std::stop_token, std::string hostname, sockets::ControlSocket,
                         common::IpAddress address) {
    directory_->set_state(hostname, ConnectionState::Connecting);
    if (hostname != "quest") return directory_->set_state(hostname, ConnectionState::Disconnected);
    {
      std::lock_guard lock(mutex_);
      handshakes_.emplace_back(hostname, address);
    }
    while (!leave) std::this_thread::sleep_for(5ms);
    // A short session: streamed, then gone, with nothing heard meanwhile.
    directory_->set_state(hostname, ConnectionState::Streaming);
    parts_.outcomes->streamed(hostname, address);
    directory_->set_state(hostname, ConnectionState::Disconnected);
    left = true;
  };
  start();
  ASSERT_TRUE(announce_until("quest", [&] { return !handshakes().empty(); }));
  std::this_thread::sleep_for(300ms);  // what was announced is taken in
  leave = true;
  ASSERT_TRUE(eventually([&] { return left.load(); }));

  for (int i = 1; i <= 8; ++i) {
    const auto p = encode_discovery_packet(common::protocol_id(), "new" + std::to_string(i));
    const std::string from = "127.0.1." + std::to_string(i);
    testing::send_datagram(p, options_.discovery.port, from.c_str());
  }
  ASSERT_TRUE(eventually([&] { return directory_->get("new8").has_value(); }));
  EXPECT_FALSE(directory_->get("new1").has_value()) << "the cap made room";
  EXPECT_TRUE(directory_->get("quest").has_value());
}

// Announcements of a known name from hundreds of addresses where nobody answers: the failed
// attempts make a line now and then over all of them, and none of it reaches the crash log.
TEST_F(Listener, FailedAttemptsAtAKnownNameAreThinnedOverAllAddresses) {
  directory_->set_discovery(session::DiscoveryConfig{true});
  directory_->add(
      {"quest", ConnectionState::Disconnected, true, {}, "Quest 3", std::nullopt, std::nullopt});
  start();
  for (int i = 1; i <= 250; ++i) {
    const auto p = encode_discovery_packet(common::protocol_id(), "quest");
    const std::string from = "127.0.5." + std::to_string(i);
    testing::send_datagram(p, options_.discovery.port, from.c_str());
    if (i % 25 == 0) std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);
  listener_.request_stop();
  listener_.join();
  std::size_t failures = 0;
  for (const auto& line : log_->log_lines()) {
    if (line.message.starts_with("Could not initiate connection for quest")) {
      ++failures;
      EXPECT_EQ(line.target, common::kPeerInputTarget);
    }
  }
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 2u);
  EXPECT_TRUE(handshakes().empty());
}

struct WiredFailureCase {
  std::string name;
  WiredCheck check;
  bool install_fails;
  std::string error;  // logged once a pass; empty: nothing logged
};

class ListenerWired : public Listener, public ::testing::WithParamInterface<WiredFailureCase> {};

TEST_P(ListenerWired, AWiredClientNotReadyHoldsThePass) {
  const auto& c = GetParam();
  directory_->set_discovery(session::DiscoveryConfig{true});
  directory_->add(named(std::string(kWiredClientHostname)));
  directory_->add({"manual",
                   ConnectionState::Disconnected,
                   true,
                   {common::IpAddress::v4(127, 0, 0, 1)},
                   "Manual",
                   std::nullopt,
                   std::nullopt});
  parts_.wired = std::make_shared<FakeWired>(c.check, c.install_fails);
  start();
  EXPECT_FALSE(headset_accepts(500ms));
  listener_.request_stop();
  listener_.join();
  const auto errors = testing::messages(*log_, common::LogLevel::Error);
  EXPECT_EQ(errors.empty(), c.error.empty());
  for (const auto& e : errors) EXPECT_EQ(e, c.error);
  EXPECT_TRUE(handshakes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Listener, ListenerWired,
    ::testing::Values(WiredFailureCase{"InstallFails", {}, true, "adb download failed"},
                      WiredFailureCase{"CheckFails",
                                       {WiredCheck::Kind::Failed, "adb: device offline"},
                                       false,
                                       "adb: device offline"},
                      WiredFailureCase{"NotReady",
                                       {WiredCheck::Kind::NotReady, "No wired devices found"},
                                       false,
                                       ""}),
    [](const auto& info) { return info.param.name; });

// Sessions whose handshakes the test ends, by host: each holds its place until then.
class ListenerPlaces : public Listener {
 protected:
  void SetUp() override {
    Listener::SetUp();
    parts_.wired = wired_;
    parts_.handshake = [this](std::stop_token stop, std::string hostname, sockets::ControlSocket,
                              common::IpAddress address) {
      directory_->set_state(hostname, ConnectionState::Connecting);
      {
        std::lock_guard lock(mutex_);
        handshakes_.emplace_back(hostname, address);
        ++running_;
        most_running_ = std::max(most_running_, running_);
        if (in_standby_.erase(hostname) > 0) {
          // It answers that it is in standby: the handshake is over at once.
          --running_;
          directory_->set_state(hostname, ConnectionState::Disconnected);
          return;
        }
      }
      directory_->set_state(hostname, ConnectionState::Streaming);
      {
        std::unique_lock lock(mutex_);
        released_.wait(lock, stop, [&] { return leaving_.erase(hostname) > 0; });
        --running_;
      }
      directory_->streaming_ended(hostname);
      directory_->set_state(hostname, ConnectionState::Disconnected);
    };
  }

  // Its session ends as the headset goes to standby: its next handshake gets the standby
  // answer, the one after it streams again.
  void to_standby_and_back(const std::string& hostname) {
    std::lock_guard lock(mutex_);
    leaving_.insert(hostname);
    in_standby_.insert(hostname);
    released_.notify_all();
  }
  std::size_t sessions_of(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& [hostname, address] : handshakes()) n += hostname.starts_with(prefix);
    return n;
  }

  // Ready whenever the client list has a wired entry.
  std::shared_ptr<FakeWired> wired_ =
      std::make_shared<FakeWired>(WiredCheck{WiredCheck::Kind::Ready, ""});
  std::condition_variable_any released_;
  std::set<std::string> leaving_, in_standby_;
  std::size_t running_ = 0, most_running_ = 0;
};

// Hosts that keep streaming take at most the places of the bound but the two kept: beyond that
// they are refused before any connection is opened, so they cost no handshake. The wired client
// still gets its place, and the user's headset, the client that streamed last among those
// without a session, gets its own again each time it comes back, ten times in a row, while
// another honest headset streams.
TEST_F(ListenerPlaces, HostsBeyondTheBoundAreRefusedBeforeConnectingAndTheKeptPlacesStay) {
  constexpr int kHosts = 20;
  ASSERT_EQ(options_.max_sessions, 16u);
  KnownClient quest = named("quest"), pico = named("pico");
  quest.trusted = pico.trusted = true;
  quest.manual_ips = {common::IpAddress::v4(127, 0, 0, 1)};
  pico.manual_ips = {common::IpAddress::v4(127, 0, 0, 2)};
  quest.stream_sequence = 2;
  pico.stream_sequence = 1;
  directory_->add(quest);
  directory_->add(pico);
  std::vector<int> host_listeners;
  for (int i = 1; i <= kHosts; ++i) {
    const std::string address = "127.0.7." + std::to_string(i);
    host_listeners.push_back(kestrova::testing::listenAt(address, options_.control_port));
    ASSERT_GE(host_listeners.back(), 0) << address;
    KnownClient host = named("host-" + std::to_string(i));
    host.trusted = true;
    host.manual_ips = {*common::IpAddress::parse(address)};
    directory_->add(host);
  }
  const int pico_listener = kestrova::testing::listenAt("127.0.0.2", options_.control_port);
  ASSERT_GE(pico_listener, 0);
  start();

  // The two headsets and as many hosts as the places leave them.
  ASSERT_TRUE(eventually([&] { return sessions_of("host-") == 12; }));
  std::this_thread::sleep_for(500ms);  // ten passes more
  EXPECT_EQ(sessions_of("host-"), 12u);
  EXPECT_EQ(sessions_of("quest"), 1u);
  EXPECT_EQ(sessions_of("pico"), 1u);
  // The hosts refused were never connected to: nothing waits at their control port.
  std::size_t connected_to = 0;
  for (const int fd : host_listeners) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
      const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (accepted < 0) break;
      ++connected_to;
      ::close(accepted);
    }
  }
  EXPECT_EQ(connected_to, 12u);

  // The headset on the cable is plugged in.
  directory_->add(named(std::string(kWiredClientHostname)));
  EXPECT_TRUE(eventually([&] { return sessions_of("client.wired") == 1; }));

  for (std::size_t cycle = 1; cycle <= 10; ++cycle) {
    to_standby_and_back("quest");
    EXPECT_TRUE(eventually(
        [&] {
          // The headset's end of each connection is taken, as a headset does.
          while (headset_accepts(1ms)) {
          }
          return sessions_of("quest") == 1 + 2 * cycle;
        },
        10s))
        << "cycle " << cycle;
    EXPECT_EQ(directory_->connection_state("quest"), ConnectionState::Streaming);
  }
  EXPECT_EQ(sessions_of("host-"), 12u);
  EXPECT_EQ(sessions_of("pico"), 1u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(most_running_, options_.max_sessions - 1);
  }
  listener_ = {};
  for (const int fd : host_listeners) ::close(fd);
  ::close(pico_listener);
}

TEST_F(Listener, EndsWhenDiscoveryCannotOpen) {
  auto taken = open_discovery(options_.discovery);
  ASSERT_TRUE(taken);
  options_.discovery.port = taken->local_port();
  connection_listener_loop({}, parts_, options_);
  const auto errors = testing::messages(*log_, common::LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to create discovery socket: ")) << errors[0];
}

}  // namespace
}  // namespace quor::server_core
