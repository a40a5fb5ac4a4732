// The encoder's restart check for a handshake that hangs. The core times each handshake itself,
// from its thread's start until its client streams, answers standby or the handshake returns;
// only one that outlives every time-out of its own by a margin asks for a restart.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <sstream>
#include <thread>

#include "bridge/bridge.h"
#include "quor/server_core/core.h"
#include "tests/quor_handshake/headset.h"
#include "tests/quor_sockets/socket_test_support.h"
#include "tests/support/test_support.h"

namespace kestrova::bridge {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::PrintTo;
using kestrova::testing::TempDir;
using quor::server_core::HandshakeOutcomes;
using quor::server_core::ServerCore;
namespace common = quor::common;
namespace sockets = quor::sockets;

constexpr std::string_view kHangLine =
    "QUOR: a headset's handshake has not ended in 30 s (QUOR's core is stuck)\n";

TEST(RestartNeeded, TheLimitIsTheHandshakesOwnTimeOutsAndAMargin) {
  // The connection result (2 s, and 1 s more for a receive under way), three sends of 6 s each,
  // the acknowledgement (2 s) and the stream socket's connect (2 s).
  EXPECT_EQ(quor::server_core::kHandshakeTimeouts, 25s);
}

// A clock the test moves.
class TestClock {
 public:
  Instant now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }

 private:
  mutable std::mutex mutex_;
  Instant now_ = Clock::now();
};

// A core of the test's own, its session in memory, timed on `clock`, in a bridge's state.
struct TimedCore {
  explicit TimedCore(const TestClock& clock) : state(resolve_data_layout(dir.path())) {
    quor::server_core::CoreOptions options;
    options.session_store = &store;
    options.clock = [&clock] { return clock.now(); };
    auto [created, receiver] = ServerCore::create(options);
    handshakes = created->handshakes();
    *state.core.write() = std::move(created);
    events = std::move(receiver);
  }
  ~TimedCore() { state.core.write()->reset(); }

  TempDir dir;
  quor::server_io::SharedSessionStore store{
      [] { return quor::server_io::load_session(std::nullopt); }};
  BridgeState state;
  std::shared_ptr<HandshakeOutcomes> handshakes;
  quor::server_core::CoreEventReceiver events;
};

enum class Ends { Returning, Streaming, InStandby };

// One handshake of `name`: its thread starts at `from_ms` and the handshake is over at `to_ms`
// in the way `ends` says; a session that streams goes on until the case is over.
struct Spell {
  std::string name;
  std::int64_t from_ms;
  std::int64_t to_ms;
  Ends ends = Ends::Returning;
};

constexpr std::int64_t kNeverEnds = std::numeric_limits<std::int64_t>::max();

// A handshake thread as the listener starts one: timed from its start on the core's clock.
class PlayedHandshake {
 public:
  PlayedHandshake(HandshakeOutcomes& outcomes, const Spell& spell)
      : thread_([&outcomes, spell, this] {
          const auto address = common::IpAddress::v4(192, 168, 1, 20);
          outcomes.begun(spell.name);
          outcomes.handshake_started();
          reach(Step::Started);
          wait_for(Step::Over);
          if (spell.ends == Ends::Streaming) {
            outcomes.streamed(spell.name, address);
            reach(Step::Told);
            wait_for(Step::SessionOver);
            outcomes.ended(spell.name, address);
          } else {
            if (spell.ends == Ends::InStandby) outcomes.standby(spell.name, address);
            outcomes.ended(spell.name, address);
            reach(Step::Told);
          }
        }) {
    wait_for(Step::Started);
  }
  ~PlayedHandshake() {
    reach(Step::SessionOver);
    thread_.join();
  }
  // Returns once the handshake is over.
  void end() {
    reach(Step::Over);
    wait_for(Step::Told);
  }

 private:
  enum class Step { None, Started, Over, Told, SessionOver };
  void reach(Step step) {
    std::lock_guard lock(mutex_);
    step_ = std::max(step_, step);
    changed_.notify_all();
  }
  void wait_for(Step step) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return step_ >= step; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Step step_ = Step::None;
  std::jthread thread_;  // last: started once the rest is there
};

// New names that each take `stay_ms`, one every `every_ms` over `span_ms`.
std::vector<Spell> names_in_turn(std::int64_t every_ms, std::int64_t stay_ms,
                                 std::int64_t span_ms) {
  std::vector<Spell> spells;
  for (std::int64_t at = 0, i = 0; at < span_ms; at += every_ms, ++i) {
    spells.push_back({"host-" + std::to_string(i) + ".local", at, at + stay_ms});
  }
  return spells;
}

// One name's handshakes back to back, as one host at one address makes them: an accepted
// result that trickles in until 2.85 s and no acknowledgement (over at 4.9 s), then a standby
// answer 1.9 s late again and again, each begun 70 ms after the last ended.
std::vector<Spell> one_name_back_to_back(std::int64_t span_ms) {
  std::vector<Spell> spells = {{"chain.local", 0, 4900}};
  for (std::int64_t at = 4970; at < span_ms; at += 1970) {
    spells.push_back({"chain.local", at, at + 1900, Ends::InStandby});
  }
  return spells;
}

std::vector<Spell> with(std::vector<Spell> spells, const std::vector<Spell>& more) {
  spells.insert(spells.end(), more.begin(), more.end());
  return spells;
}

struct HandshakeCase {
  const char* name;
  std::vector<Spell> spells;
  std::int64_t span_ms;
  std::optional<std::int64_t> first_restart_ms;  // nothing: no restart asked
};

class RestartNeededHandshakes : public ::testing::TestWithParam<HandshakeCase> {};

// The encoder's restart check every 0.5 s while handshakes start and end as the case says: a
// restart is asked only once one handshake has been under way for more than 30 s.
TEST_P(RestartNeededHandshakes, OnlyAHandshakePastItsOwnTimeOutsRestarts) {
  const HandshakeCase& c = GetParam();
  TestClock clock;
  TimedCore core(clock);
  const Instant t0 = clock.now();
  struct Event {
    std::int64_t at_ms;
    bool starts;
    std::size_t spell;
  };
  std::vector<Event> events;
  for (std::size_t i = 0; i < c.spells.size(); ++i) {
    events.push_back({c.spells[i].from_ms, true, i});
    if (c.spells[i].to_ms != kNeverEnds) events.push_back({c.spells[i].to_ms, false, i});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; });
  std::vector<std::unique_ptr<PlayedHandshake>> played(c.spells.size());
  auto next = events.begin();
  std::ostringstream err;
  std::optional<std::int64_t> first_restart;
  for (std::int64_t t = 0; t <= c.span_ms && !first_restart; t += 500) {
    for (; next != events.end() && next->at_ms <= t; ++next) {
      clock.set(t0 + std::chrono::milliseconds(next->at_ms));
      const Spell& spell = c.spells[next->spell];
      if (next->starts) {
        played[next->spell] = std::make_unique<PlayedHandshake>(*core.handshakes, spell);
      } else {
        played[next->spell]->end();
      }
    }
    clock.set(t0 + std::chrono::milliseconds(t));
    if (restart_needed(core.state, clock.now(), err)) first_restart = t;
  }
  EXPECT_EQ(first_restart, c.first_restart_ms);
  EXPECT_EQ(err.str(), first_restart ? kHangLine : "");
  played.clear();
  EXPECT_EQ(core.handshakes->oldest_handshake(), std::nullopt);
  EXPECT_EQ(core.handshakes->sessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Spells, RestartNeededHandshakes,
    ::testing::Values(
        // Handshakes that each end by their own time-outs, whatever their names.
        HandshakeCase{"NewNamesEverySecondOverlapping", names_in_turn(1000, 4900, 60000), 60000,
                      std::nullopt},
        HandshakeCase{"FourNewNamesASecond", names_in_turn(250, 2100, 60000), 60000, std::nullopt},
        HandshakeCase{"OneNameBackToBackFromOneAddress", one_name_back_to_back(60000), 60000,
                      std::nullopt},
        HandshakeCase{
            "OneSlowHandshakeWithATcpStream", {{"quest.local", 200, 7000}}, 12000, std::nullopt},
        // A session that streams for minutes is no handshake once its client streams.
        HandshakeCase{"AHeadsetThatStreamsForMinutes",
                      {{"quest.local", 0, 3000, Ends::Streaming}},
                      180000,
                      std::nullopt},
        HandshakeCase{"TwoHeadsets",
                      {{"quest.local", 0, 1200, Ends::Streaming},
                       {"pico.local", 3000, 8500, Ends::Streaming}},
                      60000,
                      std::nullopt},
        // A handshake that hangs: asked at the first check more than 30 s after it began.
        HandshakeCase{"OneHeldPastItsTimeOuts", {{"quest.local", 1000, 40000}}, 60000, 31500},
        HandshakeCase{"OneStuckAmongNamesInTurn",
                      with(names_in_turn(1000, 4900, 60000), {{"stuck.local", 3200, kNeverEnds}}),
                      60000, 33500},
        HandshakeCase{"OneStuckAmongOneNameBackToBack",
                      with(one_name_back_to_back(60000), {{"stuck.local", 10000, kNeverEnds}}),
                      60000, 40500}),
    [](const auto& info) { return std::string(info.param.name); });

// A hang asks again at each check, not latched beyond it: once the handshake is over, no more.
TEST(RestartNeeded, AHangAsksAtEachCheckUntilItsHandshakeIsOver) {
  TestClock clock;
  TimedCore core(clock);
  const Instant t0 = clock.now();
  PlayedHandshake stuck(*core.handshakes, {"stuck.local", 0, kNeverEnds});
  std::ostringstream err;
  EXPECT_FALSE(restart_needed(core.state, t0 + 30s, err));
  EXPECT_TRUE(restart_needed(core.state, t0 + 30100ms, err));
  EXPECT_TRUE(restart_needed(core.state, t0 + 30600ms, err));
  stuck.end();
  EXPECT_FALSE(restart_needed(core.state, t0 + 31s, err));
  EXPECT_EQ(err.str(), std::string(kHangLine) + std::string(kHangLine));
}

// ---- against the core's own listener and handshakes ----------------------------------------

// The core on free ports with discovery and auto-trust, its session file where the bridge reads
// it, and a bridge state over it; a host on loopback plays the client.
class RestartCheckWithCore : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_unique<quor::server_io::SharedSessionStore>(
        [this] { return quor::server_io::load_session(common::session_file_path(layout)); });
    {
      auto s = store->write();
      auto& settings = s->session.session_settings;
      settings.audio.game_audio.enabled = false;
      settings.audio.microphone.enabled = false;
      settings.connection.client_discovery.enabled = true;
      settings.connection.client_discovery.content.auto_trust_clients = true;
      s->settings = quor::session::session_to_settings(s->session);
      quor::server_io::save_and_broadcast_session(*s);
    }
    discovery_port = kestrova::testing::freeUdpPort();
    quor::server_core::CoreOptions o;
    o.session_store = store.get();
    o.listener.control_port = host.control.port();
    o.listener.pass_interval = 100ms;
    o.listener.discovery.bind_address = common::IpAddress::v4(127, 0, 0, 1);
    o.listener.discovery.port = discovery_port;
    o.listener.discovery.start_browse = [](sockets::ChannelSender<quor::server_core::MdnsEvent>) {
      return sockets::Result<std::unique_ptr<quor::server_core::MdnsBrowse>>(
          std::make_unique<quor::server_core::MdnsBrowse>());
    };
    o.pipeline.stream_port = stream_port;
    o.shutdown_wait_limit = 20s;
    auto [c, e] = ServerCore::create(o);
    events = std::move(e);
    c->start_connection();
    *state.core.write() = std::move(c);
    state.openvr_config = read_openvr_config(layout);
  }
  void TearDown() override {
    announcing = {};
    state.core.write()->reset();
  }

  // Announces `name` once a second from now on.
  void announce_every_second(const std::string& name) {
    announcing = std::jthread([this, name](std::stop_token stop) {
      while (!stop.stop_requested()) {
        host.announce(discovery_port, name);
        for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }

  // The core's next control connection, within `timeout`.
  std::optional<sockets::Halves> next_connection(std::chrono::milliseconds timeout) {
    const std::array expected{sockets::IpAddress::loopback()};
    auto accepted = sockets::tcp_accept(host.control, expected, timeout);
    if (!accepted) return std::nullopt;
    return std::move(*accepted);
  }

  // The restart check as the encoder makes it, every 100 ms for `span`, until `done`; the
  // display settings the handshakes store are taken as the encoder's own, so that only a hang
  // can ask. Returns the restarts asked for a hang, each of which says so in `err` (a handshake
  // may store its settings between the test's read and the check's own).
  int restarts_asked(
      std::chrono::milliseconds span, std::ostringstream& err,
      const std::function<bool()>& done = [] { return false; }) {
    int asked = 0;
    const auto until = Clock::now() + span;
    while (Clock::now() < until && !done()) {
      state.openvr_config = read_openvr_config(layout);
      const auto said = err.str().size();
      if (restart_needed(state, Clock::now(), err) && err.str().size() > said) ++asked;
      std::this_thread::sleep_for(100ms);
    }
    return asked;
  }

  TempDir dir;
  Layout layout = resolve_data_layout(dir.path());
  BridgeState state{layout};
  std::unique_ptr<quor::server_io::SharedSessionStore> store;
  quor::testing::Headset host;
  std::uint16_t stream_port = kestrova::testing::freeTcpPort();
  std::uint16_t discovery_port = 0;
  std::optional<quor::server_core::CoreEventReceiver> events;
  std::jthread announcing;
};

// The accepted connection result sent in four pieces at even steps, the last `last_at` after the
// first: the core's receive, under way past its 2 s deadline, still takes it whole.
bool trickle_accepted_result(sockets::Halves& connection, const std::string& name,
                             std::chrono::milliseconds last_at) {
  auto accepted = quor::testing::accepted_with_rates({72, 90});
  accepted.display_name = name;
  const auto frame = quor::sockets::testing::control_frame(
      common::encode(common::ClientConnectionResult{accepted}));
  const std::span<const std::uint8_t> bytes(frame);
  const auto start = Clock::now();
  constexpr std::size_t kPieces = 4;
  for (std::size_t i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_until(start + last_at * i / (kPieces - 1));
    const std::size_t from = bytes.size() * i / kPieces;
    const std::size_t to = bytes.size() * (i + 1) / kPieces;
    if (!connection.send->send(bytes.subspan(from, to - from))) return false;
  }
  return true;
}

// One host at one address chains handshakes of one name for a minute, as fast as the core
// makes them: its first connection gets an accepted result trickled to 2.85 s and no
// acknowledgement, every later one a standby answer 1.9 s late. Each handshake ends by its own
// time-outs; none asks for a restart.
TEST_F(RestartCheckWithCore, ChainedHandshakesOfOneNameFromOneAddressAskForNoRestart) {
  constexpr auto kChain = 60s;
  std::atomic<int> handshakes{0};
  std::jthread answering([this, &handshakes](std::stop_token stop) {
    std::vector<sockets::Halves> kept;  // until the core closes them
    while (!stop.stop_requested()) {
      auto connection = next_connection(200ms);
      if (!connection) continue;
      if (handshakes++ == 0) {
        trickle_accepted_result(*connection, "chain.local", 2850ms);
      } else {
        std::this_thread::sleep_for(1900ms);
        (void)connection->send->send(quor::sockets::testing::control_frame(
            common::encode(common::ClientConnectionResult{common::ClientStandby{}})));
      }
      kept.push_back(std::move(*connection));
      if (kept.size() > 8) kept.erase(kept.begin());
    }
  });
  announce_every_second("chain.local");
  std::ostringstream err;
  EXPECT_EQ(restarts_asked(kChain, err), 0) << err.str();
  EXPECT_GE(handshakes.load(), 10) << "the core hardly ever connected; the test proves nothing";
  EXPECT_EQ(err.str(), "");
}

// A listener whose queue of connections not yet taken is full, so that a connect to it waits
// for its time-out: the stream socket's connect of a headset on a slow network.
class FullListener {
 public:
  explicit FullListener(std::uint16_t port) {
    fd_ = kestrova::testing::listenAt("127.0.0.1", port);
    if (fd_ < 0 || ::listen(fd_, 0) != 0) return;
    filler_ = kestrova::testing::connectFrom("127.0.0.1", port, std::chrono::seconds(1));
  }
  ~FullListener() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  bool ok() const { return fd_ >= 0 && filler_ >= 0; }

 private:
  int fd_ = -1;
  int filler_ = -1;
};

// One handshake of 6.8 s: its result trickled to 2.85 s, its acknowledgement 1.9 s late, and its
// TCP stream's connect waiting out its 2 s. It asks for no restart.
TEST_F(RestartCheckWithCore, OneSlowHandshakeWithATcpStreamAsksForNoRestart) {
  FullListener stream(stream_port);
  ASSERT_TRUE(stream.ok());
  std::atomic<bool> over{false};
  std::optional<Clock::time_point> began, ended;
  std::jthread answering([&] {
    auto connection = next_connection(20s);
    if (!connection) return;
    began = Clock::now();
    if (!trickle_accepted_result(*connection, "slow.local", 2850ms)) return;
    auto control = sockets::split_control_socket(sockets::ControlSocket{std::move(*connection)},
                                                 100ms, sockets::kMaxControlFrameBody);
    if (!control) return;
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      auto frame = sockets::control_recv(control->receiver, 100ms);
      if (!frame) continue;
      try {
        if (std::holds_alternative<common::StartStream>(
                common::decode<common::ServerControlMessage>(*frame))) {
          break;
        }
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(1900ms);
    (void)sockets::control_send(control->sender,
                                common::encode(common::ClientControlPacket{common::Signal3{}}));
    // The core closes the connection once its stream's connect has timed out.
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      auto frame = sockets::control_recv(control->receiver, 100ms);
      if (!frame && !frame.error().is_try_again()) break;
    }
    ended = Clock::now();
    over = true;
  });
  announce_every_second("slow.local");
  std::ostringstream err;
  EXPECT_EQ(restarts_asked(20s, err, [&] { return over.load(); }), 0) << err.str();
  answering.join();
  ASSERT_TRUE(began && ended) << "the core never connected";
  EXPECT_GT(*ended - *began, 6500ms);
  EXPECT_EQ(err.str(), "");
}

// A handshake held by the session store's lock, which the test holds: once it has been under
// way past its time-outs and the margin, the check asks, and no more once it has ended.
TEST_F(RestartCheckWithCore, AHandshakeHeldPastItsTimeOutsAsksForARestart) {
  announce_every_second("held.local");
  auto connection = next_connection(20s);
  ASSERT_TRUE(connection) << "the core never connected";
  announcing = {};
  const auto handshakes = (*state.core.read())->handshakes();
  std::optional<Instant> began;
  {
    auto held = store->write();
    ASSERT_TRUE(kestrova::testing::eventuallyWithin(10s, [&] {
      began = handshakes->oldest_handshake();
      return began.has_value();
    }));
    std::ostringstream err;
    EXPECT_FALSE(restart_needed(state, *began + 30s, err));
    EXPECT_TRUE(restart_needed(state, *began + 30100ms, err));
    EXPECT_EQ(err.str(), kHangLine);
  }
  connection.reset();  // the client hangs up: the handshake ends
  EXPECT_TRUE(kestrova::testing::eventuallyWithin(
      10s, [&] { return !handshakes->oldest_handshake().has_value(); }));
  std::ostringstream err;
  EXPECT_FALSE(restart_needed(state, *began + 31s, err));
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kestrova::bridge
