// A discovery flood against the real listener, client list and session file: thousands of new
// host names from one address and malformed datagrams from another, while a good headset
// announces itself from a third. The flood must stay within its bounds (entries, saves of the
// session file, log lines) and the good headset must still be connected within seconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "quor/common/version.h"
#include "quor/server_core/client_directory.h"
#include "quor/server_core/listener.h"
#include "quor/server_io/files.h"
#include "tests/quor_server_core/listen_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFloodNames = 3000;
constexpr auto kFloodLength = 7s;

// A session whose discovery trusts every client it finds, as the bridge's patch makes it.
std::filesystem::path auto_trusting_session(const std::filesystem::path& folder) {
  session::Json j = session::write(session::default_session());
  j["session_settings"]["connection"]["client_discovery"]["enabled"] = true;
  j["session_settings"]["connection"]["client_discovery"]["content"]["auto_trust_clients"] = true;
  const auto path = folder / "session.json";
  (void)server_io::write_file_atomically(path, j.dump(2));
  return path;
}

// A control port where nobody ever answers: a listener at `address` whose one-place accept queue
// is already full, so the kernel drops every further SYN and a connection attempt waits out its
// whole time-out, as at a forged address where no host is.
class SilentAddress {
 public:
  SilentAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const auto* sa = reinterpret_cast<const sockaddr*>(&a);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ::bind(listener_, sa, sizeof a) == 0 && ::listen(listener_, 0) == 0 &&
          ::connect(filler_, sa, sizeof a) == 0;
  }
  ~SilentAddress() {
    ::close(filler_);
    ::close(listener_);
  }
  SilentAddress(const SilentAddress&) = delete;
  SilentAddress& operator=(const SilentAddress&) = delete;
  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  bool ok_ = false;
};

// Datagrams from a fixed set of loopback source addresses, one socket each.
class DatagramSources {
 public:
  explicit DatagramSources(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      fds_.push_back(fd);
    }
  }
  ~DatagramSources() {
    for (const int fd : fds_) ::close(fd);
  }
  DatagramSources(const DatagramSources&) = delete;
  DatagramSources& operator=(const DatagramSources&) = delete;

  void send(std::size_t source, std::span<const std::uint8_t> bytes, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fds_[source % fds_.size()], bytes.data(), bytes.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  std::vector<int> fds_;
};

class DiscoveryFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLog::install();
    common::reset_peer_log();
    session_file_ = auto_trusting_session(dir_.path());
    auto listening = sockets::tcp_listen(sockets::IpAddress::loopback(), 0);
    ASSERT_TRUE(listening) << listening.error().message;
    headset_.emplace(std::move(*listening));
    options_.control_port = headset_->port();
    options_.discovery.bind_address = common::IpAddress::v4(127, 0, 0, 1);
    options_.discovery.port = kestrova::testing::freeUdpPort();
    options_.discovery.start_browse =
        [](sockets::ChannelSender<MdnsEvent>) -> sockets::Result<std::unique_ptr<MdnsBrowse>> {
      return std::make_unique<MdnsBrowse>();
    };
    parts_.clients = std::make_shared<SessionClientDirectory>(store_);
    parts_.handshake_threads = std::make_shared<HandshakeThreads>();
    // As the real handshake: the client is Connecting until the core shuts down.
    parts_.handshake = [this](std::stop_token stop, std::string hostname, sockets::ControlSocket,
                              common::IpAddress) {
      {
        std::lock_guard lock(handshakes_mutex_);
        handshakes_.try_emplace(hostname, Clock::now());
      }
      server_io::apply_client_list_action(
          *store_.write(), hostname,
          events::client_list::SetConnectionState{events::ConnectionState::Connecting});
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
    };
  }
  void TearDown() override { testing::CaptureLog::uninstall(); }

  std::vector<testing::CaptureLog::Line> warnings_and_errors() const {
    std::vector<testing::CaptureLog::Line> out;
    for (const auto& line : log_->log_lines()) {
      if (line.level <= common::LogLevel::Warn) out.push_back(line);
    }
    return out;
  }

  std::optional<Clock::time_point> handshake_started(const std::string& hostname) {
    std::lock_guard lock(handshakes_mutex_);
    const auto it = handshakes_.find(hostname);
    return it == handshakes_.end() ? std::nullopt : std::optional(it->second);
  }

  kestrova::testing::TempDir dir_;
  std::filesystem::path session_file_;
  server_io::SharedSessionStore store_{[this] { return server_io::load_session(session_file_); }};
  std::shared_ptr<testing::CaptureLog> log_;
  std::optional<sockets::TcpListener> headset_;
  ListenerOptions options_;
  ListenerParts parts_;
  std::mutex handshakes_mutex_;
  std::map<std::string, Clock::time_point> handshakes_;  // when each host's handshake began
};

TEST_F(DiscoveryFlood, StaysBoundedAndTheGoodHeadsetIsConnectedWithinSeconds) {
  std::jthread listener(connection_listener_loop, parts_, options_);

  // New names from 127.0.0.2, where nobody takes a control connection, and datagrams of no
  // client at all from 127.0.0.3, evenly over the flood's length.
  std::atomic<bool> flooding{true};
  std::jthread flood([&] {
    const auto start = Clock::now();
    for (int i = 0; i < kFloodNames; ++i) {
      const auto p = encode_discovery_packet(common::protocol_id(), "flood-" + std::to_string(i));
      testing::send_datagram(p, options_.discovery.port, "127.0.0.2");
      if (i % 3 == 0) {
        const std::uint8_t junk[20] = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'l', 'i', 'e', 'n', 't'};
        testing::send_datagram(junk, options_.discovery.port, "127.0.0.3");
      }
      std::this_thread::sleep_until(start + kFloodLength * (i + 1) / kFloodNames);
    }
    flooding = false;
  });

  // The good headset joins a second into the flood and announces itself five times a second.
  std::this_thread::sleep_for(1s);
  const auto first_announcement = Clock::now();
  std::optional<Clock::duration> connected_after;
  std::vector<sockets::Halves> accepted;
  const std::array expected{sockets::IpAddress::loopback()};
  while (Clock::now() - first_announcement < 20s) {
    const auto p = encode_discovery_packet(common::protocol_id(), "good-quest");
    testing::send_datagram(p, options_.discovery.port, "127.0.0.1");
    if (auto a = sockets::tcp_accept(*headset_, expected, 200ms)) {
      connected_after = Clock::now() - first_announcement;
      accepted.push_back(std::move(*a));
      break;
    }
  }
  ASSERT_TRUE(connected_after) << "the good headset was never connected";
  EXPECT_LT(*connected_after, 8s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*connected_after).count() << " ms";
  EXPECT_TRUE(flooding) << "connected only after the flood; the test proves nothing";
  flood.join();
  std::this_thread::sleep_for(2 * options_.pass_interval);
  listener.request_stop();
  listener.join();

  // Entries: the cap of never-connected ones, and the good headset.
  const auto clients = store_.read()->session.client_connections;
  EXPECT_LE(clients.size(), options_.discovery_limits.max_never_connected + 1);
  ASSERT_TRUE(clients.contains("good-quest"));
  EXPECT_EQ(clients.at("good-quest").connection_state, session::ConnectionState::Connecting);
  // Saves of the session file: one per admitted name (a few a second), not one per name.
  const auto saves = log_->events_of<events::Session>().size();
  EXPECT_LE(saves, 30u);
  EXPECT_LE(std::filesystem::file_size(session_file_), 64u << 10);
  // Log lines: thinned.
  std::string lines;
  std::size_t count = 0;
  for (const auto& line : warnings_and_errors()) lines += line.message + "\n", ++count;
  EXPECT_LE(count, 20u) << lines;

  // A restart finds no more than the listener kept.
  EXPECT_EQ(server_io::load_session(session_file_).session.client_connections.size(),
            clients.size());
}

// Forged announcements, each with a new host name, about 2,300 a second from 64 addresses where
// no host answers, while a headset that connected before and a new one announce themselves once
// a second, as headsets do. Neither may wait for the attempts at the forged names.
TEST_F(DiscoveryFlood, KnownAndNewHeadsetsAreConnectedWhileForgedNamesPour) {
  constexpr int kForgedPerSecond = 2300;
  constexpr auto kFloodBound = 15s;
  std::vector<std::unique_ptr<SilentAddress>> silent;
  std::vector<std::string> forged_from;
  for (int i = 1; i <= 64; ++i) {
    forged_from.push_back("127.0.3." + std::to_string(i));
    silent.push_back(std::make_unique<SilentAddress>(forged_from.back(), options_.control_port));
    ASSERT_TRUE(silent.back()->ok()) << forged_from.back();
  }
  // The new headset listens at an address of its own.
  auto pico_listening =
      sockets::tcp_listen(*sockets::IpAddress::parse("127.0.0.2"), options_.control_port);
  ASSERT_TRUE(pico_listening) << pico_listening.error().message;
  {
    auto store = store_.write();
    server_io::apply_client_list_action(*store, "known-quest",
                                        events::client_list::AddIfMissing{true, {}});
    server_io::apply_client_list_action(*store, "known-quest",
                                        events::client_list::SetDisplayName{"Quest 3"});
  }

  std::jthread listener(connection_listener_loop, parts_, options_);
  std::atomic<bool> flooding{true};
  std::jthread flood([&](std::stop_token stop) {
    const DatagramSources sources(forged_from);
    const auto start = Clock::now();
    int sent = 0;
    while (!stop.stop_requested() && Clock::now() - start < kFloodBound) {
      const auto due =
          std::chrono::duration<double>(Clock::now() - start).count() * kForgedPerSecond;
      for (; sent < due; ++sent) {
        const auto p =
            encode_discovery_packet(common::protocol_id(), "forged-" + std::to_string(sent));
        sources.send(static_cast<std::size_t>(sent), p, options_.discovery.port);
      }
      std::this_thread::sleep_for(5ms);
    }
    flooding = false;
  });

  // The flood is under way before the headsets are switched on.
  std::this_thread::sleep_for(1500ms);
  const DatagramSources headsets({"127.0.0.1", "127.0.0.2"});
  const auto first_announcement = Clock::now();
  while (Clock::now() - first_announcement < 8s &&
         !(handshake_started("known-quest") && handshake_started("new-pico"))) {
    headsets.send(0, encode_discovery_packet(common::protocol_id(), "known-quest"),
                  options_.discovery.port);
    headsets.send(1, encode_discovery_packet(common::protocol_id(), "new-pico"),
                  options_.discovery.port);
    for (int i = 0; i < 20 && !(handshake_started("known-quest") && handshake_started("new-pico"));
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  const bool still_flooding = flooding;
  flood.request_stop();
  flood.join();
  listener.request_stop();
  listener.join();

  const auto after = [&](const char* hostname) -> std::string {
    const auto started = handshake_started(hostname);
    if (!started) return "never";
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(*started - first_announcement)
                   .count()) +
           " ms";
  };
  const auto known = handshake_started("known-quest");
  const auto fresh = handshake_started("new-pico");
  ASSERT_TRUE(known && fresh) << "known: " << after("known-quest")
                              << ", new: " << after("new-pico");
  EXPECT_LT(*known - first_announcement, 3s) << after("known-quest");
  EXPECT_LT(*fresh - first_announcement, 5s) << after("new-pico");
  EXPECT_TRUE(still_flooding) << "the headsets were connected only after the flood";

  // Thousands of refused names and dozens of failed attempts, each address a new one: a few lines.
  std::string lines;
  std::size_t count = 0;
  for (const auto& line : warnings_and_errors()) lines += line.message + "\n", ++count;
  EXPECT_LE(count, 8u) << lines;
}


// Where the listener knows the headset from: it streamed in this run, or in an earlier one (the
// core was started again since, and only the entry's display name tells).
enum class KnownFrom { ThisRun, EarlierRun };

class KnownHeadsetUnderForgedAddresses : public DiscoveryFlood,
                                         public ::testing::WithParamInterface<KnownFrom> {};

// Announcements of a known headset's name from 50 addresses where nobody answers, once a second
// each, as a hostile peer that spoofs source addresses sends them: the headset, announcing once
// a second from its own address, is still connected within seconds.
TEST_P(KnownHeadsetUnderForgedAddresses, IsConnectedWithinSeconds) {
  constexpr int kForgedAddresses = 50;
  std::vector<std::unique_ptr<SilentAddress>> silent;
  std::vector<std::string> forged_from;
  for (int i = 1; i <= kForgedAddresses; ++i) {
    forged_from.push_back("127.0.6." + std::to_string(i));
    silent.push_back(std::make_unique<SilentAddress>(forged_from.back(), options_.control_port));
    ASSERT_TRUE(silent.back()->ok()) << forged_from.back();
  }
  auto quest_listening =
      sockets::tcp_listen(*sockets::IpAddress::parse("127.0.9.1"), options_.control_port);
  ASSERT_TRUE(quest_listening) << quest_listening.error().message;
  // The first handshake streams briefly, as the real one names its client; later ones hold the
  // client Connecting until the core shuts down.
  std::atomic<int> sessions{0};
  const auto outcomes = parts_.outcomes;
  auto holding = parts_.handshake;
  parts_.handshake = [&, outcomes, holding](std::stop_token stop, std::string hostname,
                                            sockets::ControlSocket socket,
                                            common::IpAddress address) {
    if (sessions++ > 0) return holding(stop, hostname, std::move(socket), address);
    auto store = store_.write();
    using namespace events::client_list;
    server_io::apply_client_list_action(*store, hostname, SetDisplayName{"Quest 3"});
    server_io::apply_client_list_action(*store, hostname,
                                        SetConnectionState{events::ConnectionState::Streaming});
    outcomes->streamed(hostname, address);
    server_io::apply_client_list_action(*store, hostname,
                                        SetConnectionState{events::ConnectionState::Disconnected});
  };
  const DatagramSources quest({"127.0.9.1"});
  const auto announce_quest = [&] {
    quest.send(0, encode_discovery_packet(common::protocol_id(), "known-quest"),
               options_.discovery.port);
  };

  auto listener = std::make_unique<std::jthread>(connection_listener_loop, parts_, options_);
  for (int i = 0; i < 100 && sessions == 0; ++i) {
    announce_quest();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(sessions, 1) << "the headset's first connection never came";
  if (GetParam() == KnownFrom::EarlierRun) {
    listener.reset();
    ASSERT_EQ(store_.read()->session.client_connections.at("known-quest").display_name,
              "Quest 3");
    parts_.outcomes = std::make_shared<HandshakeOutcomes>();
    listener = std::make_unique<std::jthread>(connection_listener_loop, parts_, options_);
  }

  std::jthread flood([&](std::stop_token stop) {
    const DatagramSources sources(forged_from);
    const auto packet = encode_discovery_packet(common::protocol_id(), "known-quest");
    for (int second = 0; second < 20 && !stop.stop_requested(); ++second) {
      for (int i = 0; i < kForgedAddresses && !stop.stop_requested(); ++i) {
        sources.send(static_cast<std::size_t>(i), packet, options_.discovery.port);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000) / kForgedAddresses);
      }
    }
  });
  // The forged names are heard again, and tried, before the headset comes back.
  std::this_thread::sleep_for(2500ms);
  const auto back = Clock::now();
  while (Clock::now() - back < 10s && !handshake_started("known-quest")) {
    announce_quest();
    for (int i = 0; i < 20 && !handshake_started("known-quest"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  flood.request_stop();
  flood.join();
  listener.reset();

  const auto started = handshake_started("known-quest");
  ASSERT_TRUE(started) << "the headset was not connected within 10 s";
  EXPECT_LT(*started - back, 5s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*started - back).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(DiscoveryFlood, KnownHeadsetUnderForgedAddresses,
                         ::testing::Values(KnownFrom::ThisRun, KnownFrom::EarlierRun),
                         [](const auto& info) {
                           return info.param == KnownFrom::ThisRun ? "ThisRun" : "EarlierRun";
                         });

}  // namespace
}  // namespace quor::server_core
