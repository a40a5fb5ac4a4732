// The dashboard server's places shared by address: which connection the table closes for a
// newcomer, the viewer places kept for this machine, and the core as its own process under
// floods of connections and viewers from other addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quor/web_server/places.h"
#include "tests/support/test_support.h"

namespace quor::web_server {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::PrintTo;

// ---- the table's choice ---------------------------------------------------------------------

struct Held {
  const char* address;
  ConnectionUse use = ConnectionUse::Waiting;
};

// "127.0.0.1" stands for this machine, every other address for a peer elsewhere.
BodyPeer peer(const char* address) {
  return BodyPeer{address, std::string_view(address) == "127.0.0.1"};
}

constexpr auto kViewer = ConnectionUse::Viewer;
constexpr auto kBusy = ConnectionUse::Busy;
constexpr int kTurnedAway = -1;

struct ChoiceCase {
  const char* name;
  std::vector<Held> held;  // a full table, oldest first
  const char* newcomer;
  int closed;  // the index in `held` of the connection closed for the newcomer
};

class TableChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

// With every place taken, a newcomer closes the one connection the rule picks, or is turned
// away with nothing closed; the places held are then counted by address.
TEST_P(TableChoiceTest, ClosesOneConnectionOfTheAddressHoldingTheMost) {
  const ChoiceCase& c = GetParam();
  boost::asio::io_context io;
  ConnectionTable table;
  std::vector<int> closed;
  const auto closer = [&](int index) {
    auto closer = std::make_shared<Closer>();
    closer->executor = io.get_executor();
    closer->close = [&closed, index] { closed.push_back(index); };
    return closer;
  };
  for (std::size_t i = 0; i < c.held.size(); ++i) {
    const auto id = table.admit(peer(c.held[i].address), closer(static_cast<int>(i)), 1000);
    ASSERT_TRUE(id);
    table.use(*id, c.held[i].use);
  }
  const std::size_t newcomer_before = table.places_of(c.newcomer);
  const auto admitted = table.admit(peer(c.newcomer), closer(1000), c.held.size());
  io.run();
  if (c.closed == kTurnedAway) {
    EXPECT_FALSE(admitted);
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(table.places_of(c.newcomer), newcomer_before);
    return;
  }
  EXPECT_TRUE(admitted);
  ASSERT_EQ(closed, std::vector<int>{c.closed});
  const std::string victim = c.held[static_cast<std::size_t>(c.closed)].address;
  std::size_t victim_before = 0;
  for (const Held& h : c.held) victim_before += victim == h.address;
  if (victim == c.newcomer) {
    EXPECT_EQ(table.places_of(victim), victim_before);
  } else {
    EXPECT_EQ(table.places_of(victim), victim_before - 1);
    EXPECT_EQ(table.places_of(c.newcomer), newcomer_before + 1);
  }
}

constexpr const char* kHere = "127.0.0.1";
constexpr const char* kA = "10.0.0.1";
constexpr const char* kB = "10.0.0.2";
constexpr const char* kC = "10.0.0.3";

INSTANTIATE_TEST_SUITE_P(
    Places, TableChoiceTest,
    ::testing::Values(
        // Within an address: waiting longest, then busy longest, never a viewer.
        ChoiceCase{"AloneItTurnsOverItsOwnLongestWaiting",
                   {{kA, kViewer}, {kA, kBusy}, {kA}, {kA}},
                   kA,
                   2},
        ChoiceCase{
            "AloneWithNoneWaitingItsBusyLongest", {{kA, kViewer}, {kA, kBusy}, {kA, kBusy}}, kA, 1},
        ChoiceCase{"ThisMachineAloneTurnsOverItsOwn", {{kHere}, {kHere}}, kHere, 0},
        ChoiceCase{"ThisMachineHoldingTheMostTakesFromElsewhere",
                   {{kHere}, {kHere}, {kA}, {kB}, {kB}},
                   kHere,
                   3},
        // Between addresses: the one holding the most, whichever waited longest.
        ChoiceCase{
            "ThisMachineTakesFromTheAddressHoldingTheMost", {{kA}, {kB}, {kB}, {kHere}}, kHere, 1},
        ChoiceCase{"AFloodingAddressTurnsOverItsOwn", {{kB}, {kA}, {kA}, {kA}}, kA, 1},
        ChoiceCase{"ANewcomerLevelWithTheMostTakesItsOwn", {{kB}, {kA}, {kA}, {kB}}, kA, 1},
        ChoiceCase{"ANewcomerOneBelowTheMostTakesFromIt", {{kB}, {kA}, {kB}}, kA, 0},
        ChoiceCase{"OfEqualsTheLongestWaiting", {{kA, kBusy}, {kC}, {kB}}, kHere, 1},
        // This machine's connections are out of reach of the others.
        ChoiceCase{"ElsewhereNeverClosesThisMachine", {{kHere}, {kHere}, {kHere}, {kA}}, kB, 3},
        ChoiceCase{
            "ElsewhereTurnsOverItsOwnBesideThisMachine", {{kHere}, {kHere}, {kA}, {kA}}, kA, 2},
        ChoiceCase{"ThisMachineAloneLeavesNoRoomElsewhere", {{kHere}, {kHere}}, kA, kTurnedAway},
        // Viewers count among an address's places but are never closed.
        ChoiceCase{
            "ViewersCountForTheirAddress", {{kA, kViewer}, {kA, kViewer}, {kB}, {kB}, {kA}}, kC, 4},
        ChoiceCase{
            "AnAddressOfViewersAloneIsPassedOver", {{kA, kViewer}, {kA, kViewer}, {kB}}, kC, 2},
        ChoiceCase{"ANewcomerHoldingTheMostInViewersIsTurnedAway",
                   {{kA, kViewer}, {kA, kViewer}, {kB}},
                   kA,
                   kTurnedAway}),
    [](const auto& info) { return std::string(info.param.name); });

// The table counts only addresses that hold a place, however many came and went.
TEST(ConnectionTable, CountsOnlyAddressesHoldingAPlace) {
  boost::asio::io_context io;
  ConnectionTable table;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    auto closer = std::make_shared<Closer>();
    closer->executor = io.get_executor();
    const auto id = table.admit(BodyPeer{address, false}, closer, 8);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  io.run();
  EXPECT_EQ(table.addresses(), 8u);
  for (const auto id : ids) table.remove(id);
  EXPECT_EQ(table.addresses(), 0u);
  EXPECT_EQ(table.places_of("10.0.3.249"), 0u);
}

// A connection whose place was given to another while it was answering its upgrade learns so
// when it would become a viewer, and does not: a viewer is never closed to make room, so one
// that slipped out of the table would hold a descriptor the table no longer counts.
TEST(ConnectionTable, APlaceGivenAwayCannotBecomeAViewer) {
  boost::asio::io_context io;
  ConnectionTable table;
  const auto closer = [&] {
    auto c = std::make_shared<Closer>();
    c->executor = io.get_executor();
    return c;
  };
  const auto upgrading = table.admit(peer("10.0.0.1"), closer(), 1);
  ASSERT_TRUE(upgrading);
  ASSERT_TRUE(table.admit(peer("10.0.0.2"), closer(), 1)) << "room made from the first";
  EXPECT_FALSE(table.use(*upgrading, ConnectionUse::Viewer));
  const auto kept = table.admit(peer("10.0.0.3"), closer(), 2);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(table.use(*kept, ConnectionUse::Viewer));
  EXPECT_TRUE(table.use(*kept, ConnectionUse::Viewer)) << "the same use again";
  io.run();
}

// The network may hold every viewer place but the kept ones; this machine any of them.
TEST(ViewerPlaces, KeepSomeForThisMachine) {
  ViewerPlaces places(6, 2);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(places.take(false)) << i;
  EXPECT_FALSE(places.take(false)) << "the network holds all it may";
  EXPECT_TRUE(places.take(true));
  EXPECT_TRUE(places.take(true));
  EXPECT_FALSE(places.take(true)) << "more viewers than places";
  places.give(false);
  EXPECT_TRUE(places.take(true)) << "a place the network gave back";
  places.give(true);
  places.give(true);
  EXPECT_TRUE(places.take(false));
  EXPECT_FALSE(places.take(false)) << "the network holds all it may, with one place free";
}

// ---- the core as its own process ------------------------------------------------------------

constexpr auto kWait = 10s;

int connect_from(const std::string& from, std::uint16_t port) {
  return kestrova::testing::connectFrom(from, port, kWait);
}

using kestrova::testing::sendAll;

// The status of the answer whose header block starts what `fd` reads next (the body, short,
// read with it), or 0 when none came whole. `pending` keeps what was read past it.
unsigned read_status(int fd, std::string& pending) {
  while (true) {
    const std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      unsigned status = 0;
      if (pending.starts_with("HTTP/1.1 ") && pending.size() > 12) {
        status = static_cast<unsigned>(std::stoul(pending.substr(9, 3)));
      }
      std::string head = pending.substr(0, end);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      while (pending.size() < end + 4 + length) {
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        pending.append(chunk, static_cast<std::size_t>(n));
      }
      pending.erase(0, end + 4 + length);
      return status;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\n\r\n";
const std::string kHeaderAlone =
    "POST /api/dashboard-request HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\n"
    "Content-Length: 100\r\n\r\n";

// Connections from the given addresses (one each, an address may come many times), each sending
// a request's whole header block, never its body, and then holding its connection; a closed one
// is opened again at once.
class ReconnectingFlood {
 public:
  ReconnectingFlood(std::uint16_t port, std::vector<std::string> from)
      : thread_([this, port, from = std::move(from)] {
          std::vector<int> fds(from.size(), -1);
          while (!stop_) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
              if (fds[i] >= 0) continue;
              fds[i] = connect_from(from[i], port);
              if (fds[i] >= 0 && !sendAll(fds[i], kHeaderAlone)) {
                ::close(fds[i]);
                fds[i] = -1;
              }
            }
            std::vector<pollfd> polled;
            for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), 10);
            for (std::size_t i = 0; i < fds.size(); ++i) {
              if (fds[i] < 0 || polled[i].revents == 0) continue;
              char chunk[4096];
              const ssize_t n = ::recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
              if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
              ::close(fds[i]);
              fds[i] = -1;
              ++reopened_;
            }
          }
          for (const int fd : fds) {
            if (fd >= 0) ::close(fd);
          }
        }) {}
  ~ReconnectingFlood() {
    stop_ = true;
    thread_.join();
  }
  ReconnectingFlood(const ReconnectingFlood&) = delete;
  ReconnectingFlood& operator=(const ReconnectingFlood&) = delete;
  std::size_t reopened() const { return reopened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// A WebSocket opened from `from` that never reads what it is sent; its status is the answer's.
struct RawViewer {
  RawViewer(const std::string& from, std::uint16_t port, const std::string& path)
      : fd(connect_from(from, port)) {
    if (fd < 0) return;
    std::string pending;
    if (sendAll(fd, "GET " + path +
                        " HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\nUpgrade: websocket\r\n"
                        "Connection: upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")) {
      status = read_status(fd, pending);
    }
    // The first byte of a frame, the one byte a minute that keeps it from going idle.
    if (status == 101) sendAll(fd, "\x89");
  }
  ~RawViewer() {
    if (fd >= 0) ::close(fd);
  }
  RawViewer(const RawViewer&) = delete;
  RawViewer& operator=(const RawViewer&) = delete;
  int fd = -1;
  unsigned status = 0;
};

// This machine's dashboard asking "/api/ping" from 127.0.0.1 as it polls, in turn over a new
// connection and over one it keeps between requests (opened again when the server closed it).
class Dashboard {
 public:
  explicit Dashboard(std::uint16_t port) : port_(port) {}
  ~Dashboard() {
    if (kept_ >= 0) ::close(kept_);
  }
  void ask() {
    ++asked_;
    if (asked_ % 2 == 0) {
      const int fd = connect_from("127.0.0.1", port_);
      std::string pending;
      answered_ += fd >= 0 && sendAll(fd, kPing) && read_status(fd, pending) == 200;
      if (fd >= 0) ::close(fd);
      return;
    }
    if (kept_ < 0) {
      kept_ = connect_from("127.0.0.1", port_);
      pending_.clear();
    }
    if (kept_ >= 0 && sendAll(kept_, kPing) && read_status(kept_, pending_) == 200) {
      ++answered_;
      return;
    }
    if (kept_ >= 0) ::close(kept_);
    kept_ = -1;
  }
  std::size_t asked() const { return asked_; }
  std::size_t answered() const { return answered_; }

 private:
  const std::uint16_t port_;
  int kept_ = -1;
  std::string pending_;
  std::size_t asked_ = 0;
  std::size_t answered_ = 0;
};

struct FloodPhase {
  const char* name;
  std::vector<std::string> from;
};

// 32 viewers from other addresses that never read, then 100 reconnecting connections from one
// other address, then from 100 addresses: this machine's dashboard gets at least 95 % of its
// requests answered 200 throughout, and opens both its streams.
TEST(WebServerPlacesProcess, FloodsFromElsewhereLeaveThisMachineItsDashboard) {
  kestrova::testing::TempDir dir;
  const std::uint16_t web_port = kestrova::testing::freeTcpPort();
  kestrova::testing::ChildProcess core({WEB_CORE_PROCESS, "4096", std::to_string(web_port),
                                        std::to_string(kestrova::testing::freeTcpPort()),
                                        std::to_string(kestrova::testing::freeUdpPort()),
                                        std::to_string(kestrova::testing::freeTcpPort()),
                                        dir.path().string()});
  ASSERT_TRUE(core.waitForLine("ready nofile=", kWait)) << core.output() << core.errorOutput();
  Dashboard probe(web_port);
  const auto limit = std::chrono::steady_clock::now() + kWait;
  while (probe.answered() == 0 && std::chrono::steady_clock::now() < limit) {
    probe.ask();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(probe.answered(), 1u) << "the core's web server did not answer";

  std::vector<std::unique_ptr<RawViewer>> foreign;
  std::size_t foreign_open = 0;
  for (int i = 1; i <= 32; ++i) {
    foreign.push_back(std::make_unique<RawViewer>("127.0.4." + std::to_string(i), web_port,
                                                  i % 2 ? "/api/events" : "/api/video-mirror"));
    foreign_open += foreign.back()->status == 101;
  }
  // They hold every place but the few kept for this machine.
  EXPECT_GE(foreign_open, 28u);

  std::vector<std::string> many;
  for (int i = 1; i <= 100; ++i) many.push_back("127.0.3." + std::to_string(i));
  const std::vector<FloodPhase> phases = {
      {"one address", std::vector<std::string>(100, "127.0.0.2")},
      {"100 addresses", many},
  };
  for (const FloodPhase& phase : phases) {
    ReconnectingFlood flood(web_port, phase.from);
    Dashboard dashboard(web_port);
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < until) {
      dashboard.ask();
      std::this_thread::sleep_for(10ms);
    }
    RawViewer events("127.0.0.1", web_port, "/api/events");
    RawViewer mirror("127.0.0.1", web_port, "/api/video-mirror");
    EXPECT_GE(flood.reopened(), 50u) << phase.name << ": too little flood to tell";

    std::cout << phase.name << ": " << dashboard.answered() << " of " << dashboard.asked()
              << " answered 200 while the flood reopened " << flood.reopened() << " connections\n";
    EXPECT_GE(dashboard.asked(), 20u) << phase.name << ": too few requests to tell";
    EXPECT_GE(dashboard.answered() * 100, dashboard.asked() * 95)
        << phase.name << ": " << dashboard.answered() << " of " << dashboard.asked();
    EXPECT_EQ(events.status, 101u) << phase.name;
    EXPECT_EQ(mirror.status, 101u) << phase.name;
  }

  foreign.clear();
  core.closeStdin();
  if (!core.wait(15s)) core.stop();
}

}  // namespace
}  // namespace quor::web_server
