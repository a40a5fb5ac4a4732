#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/quor_sockets/socket_test_support.h"
#include "tests/support/test_support.h"

namespace quor::sockets::testing {
namespace {

using kestrova::testing::PrintTo;

Bytes bytes_of(const std::span<const std::uint8_t>& s) {
  return Bytes(s.begin(), s.end());
}

// The server's control connection, accepted from a client played by the test with raw halves.
struct ControlLink {
  Halves client;
  std::optional<ControlSocket> socket;
  IpAddress peer;

  ControlLink() {
    auto listener = tcp_listen(IpAddress::loopback(), 0);
    EXPECT_TRUE(listener.ok());
    auto ip = IpAddress::loopback();
    auto c = tcp_connect(std::span(&ip, 1), listener->port(), 1s, SocketBufferSize::default_size(),
                         SocketBufferSize::default_size());
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
    auto connection = control_connect(1s, *listener, std::span(&ip, 1));
    EXPECT_TRUE(connection.ok());
    socket.emplace(std::move(connection->socket));
    peer = connection->peer;
  }
  void write(const Bytes& bytes) { ASSERT_TRUE(client.send->send(bytes).ok()); }
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      auto r = client.recv->recv(std::span(out).subspan(got));
      if (!r.ok() || *r == 0) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }
  ControlHalves split(std::size_t max_frame_body = kMaxClientControlFrameBody) {
    auto halves = split_control_socket(std::move(*socket), 300ms, max_frame_body);
    EXPECT_TRUE(halves.ok());
    return std::move(*halves);
  }
};

TEST(ControlSend, FramesAreTheBigEndianLengthAndTheBody) {
  ControlLink link;
  EXPECT_EQ(link.peer, IpAddress::loopback());
  auto halves = link.split();
  ASSERT_TRUE(control_send(halves.sender, Bytes{1, 2, 3, 4, 5}).ok());
  EXPECT_EQ(link.read(9), (Bytes{0, 0, 0, 5, 1, 2, 3, 4, 5}));
  // A buffer that once held a long frame sends only the short one after it.
  ASSERT_TRUE(control_send(halves.sender, pattern(1000)).ok());
  ASSERT_TRUE(control_send(halves.sender, pattern(10, 77)).ok());
  EXPECT_EQ(link.read(1004), control_frame(pattern(1000)));
  EXPECT_EQ(link.read(14), control_frame(pattern(10, 77)));

  auto refused = control_send_with(halves.sender, 3, [](std::span<std::uint8_t>) -> Status {
    return SocketError::failed("cannot encode");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "cannot encode");
  EXPECT_FALSE(control_send_with(halves.sender, kMaxControlFrameBody + 1,
                                 [](std::span<std::uint8_t>) -> Status { return {}; })
                   .ok());
}

TEST(ControlRecv, AFrameSplitAcrossTwoCallsArrivesWhole) {
  ControlLink link;
  auto halves = link.split();
  auto idle = control_recv(halves.receiver, 100ms);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().message, "Try again");

  const Bytes whole = control_frame(pattern(500));
  link.write(slice(whole, 0, 6));
  auto first = control_recv(halves.receiver, 100ms);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().is_try_again());
  link.write(slice(whole, 6, 200));
  link.write(slice(whole, 200, whole.size()));
  auto second = control_recv(halves.receiver, 1s);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(bytes_of(*second), pattern(500));
}

// This thread's processor time.
std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(ControlRecv, APartialPrefixIsWaitedForNotSpunOn) {
  ControlLink link;
  auto halves = link.split();
  const Bytes whole = control_frame(pattern(3));
  link.write(slice(whole, 0, 2));
  const auto cpu = thread_cpu_time();
  auto first = control_recv(halves.receiver, 500ms);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().is_try_again());
  // Asking again and again for the two bytes there would take most of the 500 ms.
  EXPECT_LT(thread_cpu_time() - cpu, 100ms);
  link.write(slice(whole, 2, whole.size()));
  auto second = control_recv(halves.receiver, 1s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(bytes_of(*second), pattern(3));
}

TEST(ControlRecv, TwoFramesInOneReadAreTwoPackets) {
  ControlLink link;
  auto halves = link.split();
  Bytes both = control_frame(Bytes{7});
  const Bytes empty = control_frame({});
  both.insert(both.end(), empty.begin(), empty.end());
  link.write(both);
  auto one = control_recv(halves.receiver, 1s);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(bytes_of(*one), Bytes{7});
  auto two = control_recv(halves.receiver, 1s);
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(two->empty());
}

// A piece of a frame the client sends, at its time from the call's start.
struct Piece {
  std::chrono::milliseconds at;
  std::size_t from, to;  // of the whole frame's bytes
};

struct LongWaitCase {
  std::string name;
  std::vector<Piece> pieces;
  std::chrono::milliseconds limit;
  bool whole;  // the call gives the frame; else "try again", the rest then coming whole
  std::chrono::milliseconds earliest;  // the call's return
};

void PrintTo(const LongWaitCase& c, std::ostream* os) {
  *os << c.name;
}

class ControlRecvWaits : public ::testing::TestWithParam<LongWaitCase> {};

// The caller's limit is waited for, across the socket's own shorter receive time-outs (300 ms),
// and the frame received so far is kept.
TEST_P(ControlRecvWaits, TheCallersLimit) {
  const auto& c = GetParam();
  ControlLink link;
  auto halves = link.split();
  const Bytes whole = control_frame(pattern(500));
  const auto start = std::chrono::steady_clock::now();
  std::jthread client([&] {
    for (const auto& p : c.pieces) {
      std::this_thread::sleep_until(start + p.at);
      link.write(slice(whole, p.from, p.to));
    }
  });
  auto got = control_recv(halves.receiver, c.limit);
  const auto took = std::chrono::steady_clock::now() - start;
  client.join();
  EXPECT_GE(took, c.earliest);
  // Generous, for a loaded machine.
  EXPECT_LT(took, c.limit + 1500ms);
  if (c.whole) {
    ASSERT_TRUE(got.ok()) << got.error().message;
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is_try_again()) << got.error().message;
    const std::size_t sent = c.pieces.empty() ? 0 : c.pieces.back().to;
    link.write(slice(whole, sent, whole.size()));
    got = control_recv(halves.receiver, 1s);
    ASSERT_TRUE(got.ok()) << got.error().message;
  }
  EXPECT_EQ(bytes_of(*got), pattern(500));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlRecvWaits,
    ::testing::Values(
        LongWaitCase{"NothingComes", {}, 1200ms, false, 1200ms},
        LongWaitCase{"PiecesAcrossSeveralSocketWaits",
                     {{0ms, 0, 2}, {450ms, 2, 100}, {900ms, 100, 300}, {1350ms, 300, 504}},
                     4s,
                     true,
                     1350ms},
        LongWaitCase{
            "PartOfAFrameThenSilence", {{0ms, 0, 6}, {450ms, 6, 200}}, 1200ms, false, 1200ms}),
    [](const auto& info) { return info.param.name; });

struct BrokenCase {
  std::string name;
  Bytes sent;
};

class ControlRecvFails : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(ControlRecvFails, AndNeverAsksToTryAgain) {
  ControlLink link;
  auto halves = link.split();
  link.write(GetParam().sent);
  link.client = {};
  auto got = control_recv(halves.receiver, 1s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, SocketError::Kind::Failed) << got.error().message;
}

INSTANTIATE_TEST_SUITE_P(Table, ControlRecvFails,
                         ::testing::Values(BrokenCase{"ClosedBeforeAFrame", {}},
                                           BrokenCase{"ClosedInThePrefix", {0, 0}},
                                           BrokenCase{"ClosedInTheBody", {0, 0, 0, 9, 1, 2}},
                                           BrokenCase{"BodyOverTheCap", {0xFF, 0, 0, 0}}),
                         [](const auto& info) { return info.param.name; });

// The big-endian prefix of a frame whose body is `n` bytes.
Bytes prefix_of(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// A client's frames go up to the core's limit for them, a few kB of packets with a wide margin;
// one byte more fails the receive (of the connection result too), whatever follows, before any
// of its body is read. The core's own frames, far larger, still reach a client.
TEST(ControlRecv, AClientsFrameOverTheLimitFailsTheReceive) {
  {
    ControlLink link;
    auto halves = link.split();
    link.write(control_frame(pattern(kMaxClientControlFrameBody)));
    auto at_limit = control_recv(halves.receiver, 5s);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().message;
    EXPECT_EQ(at_limit->size(), kMaxClientControlFrameBody);

    link.write(prefix_of(kMaxClientControlFrameBody + 1));
    link.write(pattern(100));
    auto over = control_recv(halves.receiver, 5s);
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(is_frame_over_limit(over.error())) << over.error().message;
    EXPECT_EQ(over.error().message, "Control frame over the limit of 65536 bytes");
    EXPECT_LE(halves.receiver.buffer_bytes(), 4096u) << "nothing of the body was taken in";
  }
  {
    ControlLink link;
    link.write(prefix_of(kMaxClientControlFrameBody + 1));
    auto result = control_recv_handshake(*link.socket, 2s);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(is_frame_over_limit(result.error())) << result.error().message;
  }
  {
    ControlLink link;
    auto halves = link.split(kMaxControlFrameBody);
    const Bytes body = pattern(1u << 20);
    std::jthread writing([&] { link.write(control_frame(body)); });
    auto got = control_recv(halves.receiver, 10s);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(bytes_of(*got), body);
  }
  EXPECT_FALSE(is_frame_over_limit(SocketError::failed("Connection closed by peer")));
  EXPECT_FALSE(is_frame_over_limit(SocketError::try_again()));
}

// A receiver that took an unusually large frame keeps it, whole and in place, until its next
// receive, and only then gives its room back: a client that sends one large frame now and then
// holds a few kB between them.
TEST(ControlRecv, TheRoomOfALargeFrameGoesBackAtTheNextReceive) {
  ControlLink link;
  auto halves = link.split();
  const Bytes large = pattern(60000, 3);
  link.write(control_frame(large));
  auto got = control_recv(halves.receiver, 5s);
  ASSERT_TRUE(got.ok()) << got.error().message;
  const std::size_t held = halves.receiver.buffer_bytes();
  EXPECT_GE(held, large.size());

  // More arrives while the frame handed out is being decoded: it stays as it was.
  link.write(control_frame(pattern(10, 9)));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::equal(got->begin(), got->end(), large.begin(), large.end()));
  EXPECT_EQ(halves.receiver.buffer_bytes(), held);

  auto next = control_recv(halves.receiver, 5s);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(bytes_of(*next), pattern(10, 9));
  EXPECT_LE(halves.receiver.buffer_bytes(), 4096u);

  // Frames of a usual size keep the receiver's room as it is.
  for (int i = 0; i < 3; ++i) {
    link.write(control_frame(pattern(1000, static_cast<std::uint8_t>(i))));
    auto usual = control_recv(halves.receiver, 5s);
    ASSERT_TRUE(usual.ok()) << usual.error().message;
    EXPECT_EQ(bytes_of(*usual), pattern(1000, static_cast<std::uint8_t>(i)));
    EXPECT_LE(halves.receiver.buffer_bytes(), 4096u);
  }
}

// This process's resident memory in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Peers that announce frames at the limit of the largest receivers (a client's of the core's
// frames) and send a few bytes of each: the receivers keep room for what arrived, not for what
// was announced, and still read the frames whole once they come.
TEST(ControlRecv, AnAnnouncedFrameTakesRoomOnlyAsItArrives) {
  constexpr std::size_t kPeers = 8;
  const Bytes whole = control_frame(pattern(kMaxControlFrameBody));
  std::vector<std::unique_ptr<ControlLink>> links;
  std::vector<ControlHalves> halves;
  const std::size_t before = resident_bytes();
  for (std::size_t i = 0; i < kPeers; ++i) {
    links.push_back(std::make_unique<ControlLink>());
    halves.push_back(links.back()->split(kMaxControlFrameBody));
    links.back()->write(slice(whole, 0, 100));
    auto got = control_recv(halves.back().receiver, 100ms);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is_try_again()) << got.error().message;
  }
  EXPECT_LT(resident_bytes(), before + (16u << 20))
      << kPeers << " frames of " << (whole.size() >> 20) << " MB announced";

  std::jthread rest([&] { links.front()->write(slice(whole, 100, whole.size())); });
  auto got = control_recv(halves.front().receiver, 10s);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(std::equal(got->begin(), got->end(), whole.begin() + 4, whole.end()));
}

TEST(ControlHandshake, ReadsTheFirstFrameAndSendsTheStreamConfiguration) {
  ControlLink link;
  link.write(control_frame(pattern(40)));
  link.write(control_frame(Bytes{1}));
  auto result = control_recv_handshake(*link.socket, 2s);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, pattern(40));

  ASSERT_TRUE(control_send_stream_config(*link.socket, "{\"a\":1}", "{}").ok());
  const Bytes expected{0,   0,   0,   25,                     // 16 + 7 + 2
                       7,   0,   0,   0,   0,   0,   0,   0,  // session text length
                       '{', '"', 'a', '"', ':', '1', '}',     //
                       2,   0,   0,   0,   0,   0,   0,   0,  // negotiated text length
                       '{', '}'};
  EXPECT_EQ(link.read(expected.size()), expected);

  // The frame after the handshake is the first one the split receiver sees.
  auto halves = link.split();
  auto next = control_recv(halves.receiver, 1s);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(bytes_of(*next), Bytes{1});
}

TEST(ControlConnect, ReachesTheControlPortOfAKnownClient) {
  auto listener = tcp_listen(IpAddress::loopback(), kControlPort);
  if (!listener.ok()) GTEST_SKIP() << "port 9943 is in use on this machine";
  std::vector<IpAddress> clients{*IpAddress::parse("127.0.0.2"), IpAddress::loopback()};
  auto connection = control_connect(1s, clients);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  EXPECT_EQ(connection->peer, IpAddress::loopback());
  auto other = IpAddress::loopback();
  auto accepted = tcp_accept(*listener, std::span(&other, 1), 1s);
  ASSERT_TRUE(accepted.ok());
  ASSERT_TRUE(accepted->send->send(control_frame(Bytes{4, 2})).ok());
  auto result = control_recv_handshake(connection->socket, 1s);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (Bytes{4, 2}));
}

}  // namespace
}  // namespace quor::sockets::testing
