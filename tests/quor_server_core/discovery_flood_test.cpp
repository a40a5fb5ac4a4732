// A discovery flood against the real listener, client list and session file: thousands of new
// host names from one address and malformed datagrams from another, while a good headset
// announces itself from a third. The flood must stay within its bounds (entries, saves of the
// session file, log lines) and the good headset must still be connected within seconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "quor/common/version.h"
#include "quor/server_core/client_directory.h"
#include "quor/server_core/listener.h"
#include "quor/server_core/server_core.h"
#include "quor/server_io/files.h"
#include "tests/quor_handshake/headset.h"
#include "tests/quor_server_core/listen_support.h"
#include "tests/quor_sockets/socket_test_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DatagramSources;
using testing::SilentLoopback;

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

// Sends one datagram from a random address of 127.1.0.0/16 to 127.254.255.255/16, where none
// of these tests' headsets is, as a sender that forges its source address sends it; or, with
// `one_network`, from a random one of the 65,536 addresses of 127.77.0.0/16, as a sender behind
// one router picks them, so that at a few thousand a second each is picked again within a
// minute.
void send_from_random_address(std::span<const std::uint8_t> bytes, std::uint16_t port,
                              std::mt19937& random, bool one_network = false) {
  std::uniform_int_distribution<int> second(1, 254), third(0, 255), fourth(1, 254);
  const int network = one_network ? 77 : second(random);
  const int subnet = third(random);
  const int host =
      one_network ? std::uniform_int_distribution<int>(0, 255)(random) : fourth(random);
  const std::string from =
      "127." + std::to_string(network) + "." + std::to_string(subnet) + "." + std::to_string(host);
  testing::send_datagram(bytes, port, from.c_str());
}

// The client list as an earlier run left it: the headset trusted and named, known by its
// display name only (a restart keeps nothing else of it).
void known_from_an_earlier_run(server_io::SharedSessionStore& store, const std::string& hostname) {
  auto s = store.write();
  server_io::apply_client_list_action(*s, hostname, events::client_list::AddIfMissing{true, {}});
  server_io::apply_client_list_action(*s, hostname, events::client_list::SetDisplayName{"Quest 3"});
}

// This process's resident memory in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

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

  // Starts the listener and calls `announce` every 100 ms until the first of the handshakes that
  // `sessions` counts has begun, for at most 10 s.
  std::unique_ptr<std::jthread> listen_until_first_session(const std::function<void()>& announce,
                                                           const std::atomic<int>& sessions) {
    auto listener = std::make_unique<std::jthread>(connection_listener_loop, parts_, options_);
    for (int i = 0; i < 100 && sessions == 0; ++i) {
      announce();
      std::this_thread::sleep_for(100ms);
    }
    return listener;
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

void PrintTo(KnownFrom known, std::ostream* os) {
  *os << (known == KnownFrom::ThisRun ? "ThisRun" : "EarlierRun");
}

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

  auto listener = listen_until_first_session(announce_quest, sessions);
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

// What a flood forges while a headset that streamed is away: announcements of ever new names,
// or of the headset's own name, each from a random address where nobody answers.
enum class Forged { NewNames, ItsOwnName };

struct AwayHeadsetCase {
  const char* name;
  KnownFrom known;
  Forged forged;
  // Of the flood: while the headset still streams, then before it announces itself again.
  std::chrono::milliseconds streaming;
  std::chrono::milliseconds away;
  std::chrono::milliseconds connect_bound;  // from its first announcement on coming back
  bool one_network = false;                 // the forged addresses are those of one /16
};

void PrintTo(const AwayHeadsetCase& c, std::ostream* os) { *os << c.name; }

class HeadsetAwayDuringAFlood : public DiscoveryFlood,
                                public ::testing::WithParamInterface<AwayHeadsetCase> {};

// A headset streams and leaves, and 2,300 forged announcements a second come from random
// addresses where nobody answers. Its entry stays in the client list, trusted, all along, it is
// connected within seconds of announcing itself again from its own address, and the flood
// writes a few warning or error lines at most.
TEST_P(HeadsetAwayDuringAFlood, KeepsItsEntryAndIsConnectedWithinSecondsOfComingBack) {
  const auto& c = GetParam();
  constexpr int kForgedPerSecond = 2300;
  const std::string quest_address = "127.0.9.1";
  SilentLoopback network;
  ASSERT_TRUE(network.ok());
  ASSERT_TRUE(network.answer_at(quest_address));
  options_.control_port = network.port();

  // The first handshake names its client as the real one does and streams until the test lets
  // it go: for a while, or for a moment when the flood comes only after (nothing is heard while
  // it streams). Later ones hold the client Connecting until the core shuts down.
  std::atomic<int> sessions{0};
  std::atomic<bool> leave{false}, left{false};
  const auto outcomes = parts_.outcomes;
  auto holding = parts_.handshake;
  parts_.handshake = [&, outcomes, holding](std::stop_token stop, std::string hostname,
                                            sockets::ControlSocket socket,
                                            common::IpAddress address) {
    if (sessions++ > 0) return holding(stop, hostname, std::move(socket), address);
    using namespace events::client_list;
    const auto stream = [&] {
      auto store = store_.write();
      server_io::apply_client_list_action(*store, hostname, SetDisplayName{"Quest 3"});
      server_io::apply_client_list_action(*store, hostname,
                                          SetConnectionState{events::ConnectionState::Streaming});
      outcomes->streamed(hostname, address);
    };
    server_io::apply_client_list_action(*store_.write(), hostname,
                                        SetConnectionState{events::ConnectionState::Connecting});
    if (c.streaming > 0ms) stream();
    while (!leave && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
    if (c.streaming == 0ms) stream();
    server_io::apply_client_list_action(*store_.write(), hostname,
                                        SetConnectionState{events::ConnectionState::Disconnected});
    left = true;
  };
  const DatagramSources quest({quest_address});
  const auto announce_quest = [&] {
    quest.send(0, encode_discovery_packet(common::protocol_id(), "known-quest"),
               options_.discovery.port);
  };

  auto listener = listen_until_first_session(announce_quest, sessions);
  ASSERT_EQ(sessions, 1) << "the headset's first connection never came";
  std::this_thread::sleep_for(300ms);  // what was announced is taken in
  const auto lines_before = warnings_and_errors().size();
  std::atomic<bool> flooding{true};
  std::jthread flood;
  const auto start_flood = [&] {
    flood = std::jthread([&](std::stop_token stop) {
      // From one network, a seed of its own each run: where the flood's addresses fall
      // decides how long a listener that takes them in turn would keep the headset waiting.
      std::mt19937 random(c.one_network ? std::random_device{}() : 2300);
      const auto own = encode_discovery_packet(common::protocol_id(), "known-quest");
      const auto start = Clock::now();
      int sent = 0;
      while (!stop.stop_requested() && Clock::now() - start < c.away + 15s) {
        const auto due =
            std::chrono::duration<double>(Clock::now() - start).count() * kForgedPerSecond;
        for (; sent < due; ++sent) {
          const auto forged = c.forged == Forged::ItsOwnName
                                  ? own
                                  : encode_discovery_packet(common::protocol_id(),
                                                            "forged-" + std::to_string(sent));
          send_from_random_address(forged, options_.discovery.port, random, c.one_network);
        }
        std::this_thread::sleep_for(5ms);
      }
      flooding = false;
    });
  };
  // A flood that begins while the headset streams is heard meanwhile; one that begins after it
  // left leaves nothing heard at all between its connection and its leaving.
  if (c.streaming > 0ms) start_flood();
  std::this_thread::sleep_for(c.streaming);
  // Switched off: its address is silent before its session ends.
  network.stop_answering(quest_address);
  leave = true;
  for (int i = 0; i < 100 && !left; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(left);
  if (c.known == KnownFrom::EarlierRun) {
    listener.reset();
    parts_.outcomes = std::make_shared<HandshakeOutcomes>();
    listener = std::make_unique<std::jthread>(connection_listener_loop, parts_, options_);
  }
  if (c.streaming == 0ms) start_flood();

  // The entry is looked at all along, the headset's coming back included.
  std::optional<Clock::duration> lost_after;
  const auto flood_start = Clock::now();
  const auto look = [&] {
    const auto clients = store_.read()->session.client_connections;
    const auto it = clients.find("known-quest");
    if (!lost_after && (it == clients.end() || !it->second.trusted)) {
      lost_after = Clock::now() - flood_start;
    }
  };
  while (Clock::now() - flood_start < c.away) {
    look();
    std::this_thread::sleep_for(100ms);
  }
  const bool tried_while_away = handshake_started("known-quest").has_value();
  ASSERT_TRUE(network.answer_at(quest_address));
  const auto back = Clock::now();
  while (Clock::now() - back < 8s && !handshake_started("known-quest")) {
    announce_quest();
    for (int i = 0; i < 10 && !handshake_started("known-quest"); ++i) {
      look();
      std::this_thread::sleep_for(100ms);
    }
  }
  look();
  const bool still_flooding = flooding;
  flood.request_stop();
  flood.join();
  listener.reset();

  const auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
  };
  EXPECT_FALSE(lost_after) << "the entry was gone or untrusted " << ms(*lost_after)
                           << " into the flood";
  EXPECT_FALSE(tried_while_away) << "connected before it announced itself again";
  const auto started = handshake_started("known-quest");
  ASSERT_TRUE(started) << "the headset was not connected within 8 s of coming back";
  EXPECT_LT(*started - back, c.connect_bound) << ms(*started - back);
  EXPECT_TRUE(still_flooding) << "connected only after the flood; the test proves nothing";
  const auto clients = store_.read()->session.client_connections;
  ASSERT_TRUE(clients.contains("known-quest"));
  EXPECT_EQ(clients.at("known-quest").display_name, "Quest 3");

  // Each kind of line the flood repeats (refused names, failed attempts) once, then once in
  // ten seconds over all addresses.
  std::string lines;
  std::size_t count = 0;
  const auto logged = warnings_and_errors();
  for (auto i = lines_before; i < logged.size(); ++i) lines += logged[i].message + "\n", ++count;
  EXPECT_LE(count, 6u) << lines;
}

INSTANTIATE_TEST_SUITE_P(
    DiscoveryFlood, HeadsetAwayDuringAFlood,
    ::testing::Values(
        // Past the cap of never-connected entries several times over.
        AwayHeadsetCase{"NewNames", KnownFrom::ThisRun, Forged::NewNames, 0ms, 12s, 3s},
        // Its address, once heard after it streamed, is tried while it is away and backs off;
        // coming back, it may wait that out (a few seconds at most).
        AwayHeadsetCase{"ItsOwnName", KnownFrom::ThisRun, Forged::ItsOwnName, 1s, 2500ms, 5s},
        // After a restart nothing tells its address from the forged ones until it is heard at
        // its second announcement, a second after the one before.
        AwayHeadsetCase{"ItsOwnNameAfterARestart", KnownFrom::EarlierRun, Forged::ItsOwnName, 0ms,
                        2500ms, 3s},
        // The same from the addresses of one network: by the time it comes back hundreds of
        // forged addresses a second are heard again, some of them long after the first time.
        AwayHeadsetCase{"ItsOwnNameFromOneNetworkAfterARestart", KnownFrom::EarlierRun,
                        Forged::ItsOwnName, 0ms, 15s, 3s, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The standby result a headset answers the core's control connection with, as a control frame.
std::vector<std::uint8_t> standby_frame() {
  return sockets::testing::control_frame(
      common::encode(common::ClientConnectionResult{common::ClientStandby{}}));
}

class HeadsetInStandby : public DiscoveryFlood, public ::testing::WithParamInterface<bool> {};

// After a restart, the headset is in standby for a while, answering each connection the real
// core makes with its standby result, announcing itself once a second; then it is woken. A
// standby answer is a live headset, so it is connected within seconds of waking, not after a
// back-off grown while it slept; and that holds beside a host that announces the headset's
// name twenty times a second from an address of its own and answers standby at once, all
// along.
TEST_P(HeadsetInStandby, AfterARestartItIsConnectedWithinSecondsOfWaking) {
  constexpr auto kStandby = 12s;
  testing::Headset headset;
  known_from_an_earlier_run(store_, "quest");
  CoreOptions o;
  o.session_store = &store_;
  o.listener = options_;
  o.listener.control_port = headset.control.port();
  o.pipeline.stream_port = headset.stream.port();
  o.shutdown_wait_limit = 20s;

  std::atomic<int> impostor_answers{0};
  std::jthread impostor;
  if (GetParam()) {
    auto listening =
        sockets::tcp_listen(*sockets::IpAddress::parse("127.0.9.2"), headset.control.port());
    ASSERT_TRUE(listening) << listening.error().message;
    impostor = std::jthread([&, listener = std::make_shared<sockets::TcpListener>(
                                    std::move(*listening))](std::stop_token stop) {
      const DatagramSources from({"127.0.9.2"});
      const auto frame = standby_frame();
      while (!stop.stop_requested()) {
        from.send(0, encode_discovery_packet(common::protocol_id(), "quest"),
                  options_.discovery.port);
        pollfd p{listener->fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ++impostor_answers;
        std::this_thread::sleep_for(20ms);
        ::close(fd);
      }
    });
  }
  auto core = ServerCore::create(o).first;
  core->start_connection();

  const auto start = Clock::now();
  const auto woken = start + kStandby;
  auto next_announcement = start;
  int announcements = 0, standby_answers = 0;
  std::optional<Clock::time_point> connected;
  while (!connected && Clock::now() < woken + 10s) {
    if (Clock::now() >= next_announcement) {
      headset.announce(options_.discovery.port, "quest");
      ++announcements;
      next_announcement += 1s;
    }
    if (!headset.accept_control(50ms)) continue;
    if (Clock::now() >= woken) {
      connected = Clock::now();
    } else {
      EXPECT_TRUE(headset.send_result(common::ClientStandby{}));
      ++standby_answers;
    }
    headset.drop();
  }
  impostor = {};
  core.reset();

  // A connection and a handshake thread at each announcement, as it asks, and no more.
  EXPECT_GE(standby_answers, 3) << "the headset was hardly tried while in standby";
  EXPECT_LE(standby_answers, announcements);
  if (GetParam()) {
    EXPECT_GE(impostor_answers, 3) << "the impostor was never heard";
    EXPECT_LE(impostor_answers, 2 * announcements) << "a connection a second at most";
  }
  ASSERT_TRUE(connected) << "not connected within 10 s of waking";
  EXPECT_LT(*connected - woken, 3s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*connected - woken).count()
      << " ms after waking";
}

INSTANTIATE_TEST_SUITE_P(DiscoveryFlood, HeadsetInStandby, ::testing::Bool(), [](const auto& info) {
  return info.param ? "BesideAHostAnsweringStandbyForIt" : "Alone";
});

// Where forged announcements of the headset's name come from while it is away, besides its own
// address: addresses where nobody answers, this many ordered before its own and this many
// after (the listener takes in what was heard in the order of addresses).
struct ForgedWhileAwayCase {
  const char* name;
  int before;
  int after;
};

void PrintTo(const ForgedWhileAwayCase& c, std::ostream* os) {
  *os << c.name;
}

class ForgedWhileAway : public DiscoveryFlood,
                        public ::testing::WithParamInterface<ForgedWhileAwayCase> {};

// After a restart, the headset's name is announced once a second from its own address while it
// is away, where nothing answers, and from the forged addresses of the case, once a second
// each. Once it is back and announces itself, it is connected within seconds, not after a
// back-off its forged announcements grew, nor pushed out by the forged addresses.
TEST_P(ForgedWhileAway, AfterARestartTheHeadsetIsConnectedWithinSecondsOfComingBack) {
  constexpr auto kAway = 26s;
  const auto& c = GetParam();
  const std::string quest_address = "127.0.9.1";
  SilentLoopback network;
  ASSERT_TRUE(network.ok());
  options_.control_port = network.port();
  std::vector<std::string> from;
  for (int i = 1; i <= c.before; ++i) from.push_back("127.0.8." + std::to_string(i));
  for (int i = 1; i <= c.after; ++i) from.push_back("127.0.10." + std::to_string(i));
  from.push_back(quest_address);  // a forged datagram from its own address
  known_from_an_earlier_run(store_, "quest");
  std::jthread listener(connection_listener_loop, parts_, options_);

  const auto packet = encode_discovery_packet(common::protocol_id(), "quest");
  std::jthread flood([&](std::stop_token stop) {
    const DatagramSources sources(from);
    const auto start = Clock::now();
    for (std::size_t sent = 0; !stop.stop_requested(); ++sent) {
      sources.send(sent % from.size(), packet, options_.discovery.port);
      std::this_thread::sleep_until(start + 1000ms * (sent + 1) / from.size());
    }
  });
  std::this_thread::sleep_for(kAway);
  const bool tried_while_away = handshake_started("quest").has_value();

  ASSERT_TRUE(network.answer_at(quest_address));
  const DatagramSources quest({quest_address});
  const auto back = Clock::now();
  while (Clock::now() - back < 10s && !handshake_started("quest")) {
    quest.send(0, packet, options_.discovery.port);
    for (int i = 0; i < 20 && !handshake_started("quest"); ++i) std::this_thread::sleep_for(50ms);
  }
  flood.request_stop();
  flood.join();
  listener.request_stop();
  listener.join();

  EXPECT_FALSE(tried_while_away) << "a handshake began while nothing answered at its address";
  const auto started = handshake_started("quest");
  ASSERT_TRUE(started) << "not connected within 10 s of coming back";
  EXPECT_LT(*started - back, 3s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*started - back).count()
      << " ms after coming back";
}

INSTANTIATE_TEST_SUITE_P(DiscoveryFlood, ForgedWhileAway,
                         ::testing::Values(ForgedWhileAwayCase{"ItsOwnAddressAlone", 0, 0},
                                           // More than a name's remembered addresses.
                                           ForgedWhileAwayCase{"AHundredAfterItsOwn", 0, 100},
                                           ForgedWhileAwayCase{"AHundredAroundItsOwn", 50, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two local senders announce ever new names as fast as they can for 10 s: what the listener
// keeps of them, and reads at a time, is bounded, so resident memory grows by less than 32 MB.
TEST_F(DiscoveryFlood, TwoSendersAsFastAsTheyCanGrowResidentMemoryLittle) {
#if defined(__SANITIZE_ADDRESS__)
  // Every freed datagram's memory is held back in the sanitizer's quarantine, and the allocator
  // keeps its own records of it: resident memory says nothing of what the listener keeps.
  GTEST_SKIP() << "resident memory is the address sanitizer's under a flood";
#endif
  constexpr auto kFloodLength = 10s;
  constexpr std::size_t kGrowthBound = 32u << 20;
  std::jthread listener(connection_listener_loop, parts_, options_);
  // The listener is under way, its allocations made, once it has connected a headset.
  const DatagramSources headset({"127.0.0.1"});
  for (int i = 0; i < 100 && !handshake_started("warm-up"); ++i) {
    headset.send(0, encode_discovery_packet(common::protocol_id(), "warm-up"),
                 options_.discovery.port);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(handshake_started("warm-up"));

  const std::size_t before = resident_bytes();
  std::atomic<bool> stop{false};
  std::array<std::uint64_t, 2> sent{};
  std::vector<std::jthread> senders;
  for (std::size_t s = 0; s < sent.size(); ++s) {
    senders.emplace_back([&, s] {
      const DatagramSources from({"127.0.0." + std::to_string(2 + s)});
      const std::string prefix = "flood-" + std::to_string(s) + "-";
      while (!stop) {
        from.send(
            0, encode_discovery_packet(common::protocol_id(), prefix + std::to_string(sent[s]++)),
            options_.discovery.port);
      }
    });
  }
  std::size_t peak = before;
  const auto start = Clock::now();
  while (Clock::now() - start < kFloodLength && peak - before < kGrowthBound) {
    std::this_thread::sleep_for(10ms);
    peak = std::max(peak, resident_bytes());
  }
  stop = true;
  senders.clear();
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  listener.request_stop();
  listener.join();

  EXPECT_LT(peak - before, kGrowthBound)
      << "resident memory grew from " << (before >> 20) << " MiB by " << ((peak - before) >> 20)
      << " MiB in " << seconds << " s";
  // The flood was one: about a million datagrams a second, or what two senders manage on a
  // busy machine.
  EXPECT_GT(sent[0] + sent[1], 200'000u) << seconds << " s";
}

}  // namespace
}  // namespace quor::server_core
