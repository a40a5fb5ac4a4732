#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "tests/quor_sockets/socket_test_support.h"
#include "tests/support/test_support.h"

namespace {
// Every poll a thread makes is counted on that thread: a send that finds room must make none.
thread_local int polls_on_this_thread = 0;
}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  ++polls_on_this_thread;
  static const auto next =
      reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(::dlsym(RTLD_NEXT, "poll"));
  return next(fds, count, timeout);
}

namespace quor::sockets::testing {
namespace {

using kestrova::testing::PrintTo;

struct DscpCase {
  std::string name;
  DscpTos dscp;
  int tos;
};

class DscpMark : public ::testing::TestWithParam<DscpCase> {};

TEST_P(DscpMark, IsReadBackFromTheBoundSocket) {
  auto bound = udp_bind(0, GetParam().dscp, SocketBufferSize::default_size(),
                        SocketBufferSize::default_size());
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  int tos = -1;
  socklen_t len = sizeof tos;
  ASSERT_EQ(::getsockopt(bound->get(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, GetParam().tos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DscpMark,
    ::testing::Values(DscpCase{"BestEffort", DscpTos::best_effort(), 0},
                      DscpCase{"ClassSelector5", DscpTos::class_selector(5), 160},
                      DscpCase{"AssuredForwarding4High",
                               DscpTos::assured_forwarding(4, DropProbability::High), 152},
                      DscpCase{"AssuredForwarding1Low",
                               DscpTos::assured_forwarding(1, DropProbability::Low), 40},
                      DscpCase{"ClassSelectorKeptToSixBits", DscpTos::class_selector(9), 32},
                      DscpCase{"ExpeditedForwarding", DscpTos::expedited_forwarding(), 184}),
    [](const auto& info) { return info.param.name; });

TEST(SocketBuffers, DefaultChangesNothingAndCustomIsLoggedWithTheSizeInForce) {
  LogCapture log(LogLevel::Info);
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int before = 0;
  socklen_t len = sizeof before;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &before, &len);

  ASSERT_TRUE(set_socket_buffers(fd.get(), SocketBufferSize::default_size(),
                                 SocketBufferSize::default_size())
                  .ok());
  int after = 0;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &after, &len);
  EXPECT_EQ(before, after);
  EXPECT_EQ(log.count("quor_sockets: Initial socket buffer size: send: "), 1);
  EXPECT_EQ(log.count("succeeded"), 0);

  ASSERT_TRUE(
      set_socket_buffers(fd.get(), SocketBufferSize::custom(100000), SocketBufferSize::maximum())
          .ok());
  ::getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &after, &len);
  EXPECT_EQ(log.count("quor_sockets: Set socket send buffer succeeded: " + std::to_string(after)),
            1);
  EXPECT_EQ(log.count("quor_sockets: Set socket recv buffer succeeded: "), 1);
}

TEST(TcpConnect, TriesTheAddressesInOrderAndReportsTheLastFailure) {
  auto listener = tcp_listen(IpAddress::loopback(), 0);
  ASSERT_TRUE(listener.ok());
  // Nothing listens on this port of 127.0.0.2, so the first attempt is refused.
  std::vector<IpAddress> addresses{*IpAddress::parse("127.0.0.2"), IpAddress::loopback()};
  auto halves = tcp_connect(addresses, listener->port(), 1s, SocketBufferSize::default_size(),
                            SocketBufferSize::default_size());
  ASSERT_TRUE(halves.ok()) << halves.error().message;
  auto accepted = tcp_accept(*listener, std::span(&addresses[1], 1), 1s);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;

  std::vector<IpAddress> unreachable{*IpAddress::parse("127.0.0.3"), addresses[0]};
  auto last_refused =
      tcp_connect(unreachable, listener->port(), 1s, SocketBufferSize::default_size(),
                  SocketBufferSize::default_size());
  ASSERT_FALSE(last_refused.ok());
  EXPECT_EQ(last_refused.error().kind, SocketError::Kind::Failed);
  EXPECT_FALSE(tcp_connect({}, listener->port(), 1s, SocketBufferSize::default_size(),
                           SocketBufferSize::default_size())
                   .ok());
}

struct TcpPair {
  Halves client, server;
  TcpPair(std::chrono::nanoseconds timeout = 200ms) {
    auto listener = tcp_listen(IpAddress::loopback(), 0);
    EXPECT_TRUE(listener.ok());
    auto ip = IpAddress::loopback();
    auto c = tcp_connect(std::span(&ip, 1), listener->port(), timeout,
                         SocketBufferSize::default_size(), SocketBufferSize::default_size());
    EXPECT_TRUE(c.ok());
    auto s = tcp_accept(*listener, std::span(&ip, 1), timeout);
    EXPECT_TRUE(s.ok());
    client = std::move(*c);
    server = std::move(*s);
  }
};

TEST(TcpHalves, TimeOutIsTryAgainAndPeekConsumesNothing) {
  TcpPair pair;
  Bytes buffer(18);
  auto idle = pair.server.recv->recv(buffer);
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(idle.error().is_try_again());

  Bytes ten = pattern(10);
  ASSERT_TRUE(pair.client.send->send(ten).ok());
  auto peeked = pair.server.recv->peek(buffer);
  ASSERT_TRUE(peeked.ok());
  EXPECT_EQ(*peeked, 10u);

  ASSERT_TRUE(pair.client.send->send(pattern(8, 50)).ok());
  auto got = pair.server.recv->recv(buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(slice(buffer, 0, 10), ten);

  pair.client = {};
  Bytes rest(64);
  std::size_t total = *got;
  while (true) {
    auto n = pair.server.recv->recv(rest);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 18u);
}

using Clock = std::chrono::steady_clock;

// A TCP connection on loopback whose buffers hold a few kilobytes each way, so that a peer that
// reads nothing stops a sender at once.
struct SmallBufferedLink {
  Halves sender, peer;
  SmallBufferedLink() {
    auto listener = tcp_listen(IpAddress::loopback(), 0);
    EXPECT_TRUE(listener.ok());
    // Taken over by the accepted connection.
    EXPECT_TRUE(set_socket_buffers(listener->fd(), SocketBufferSize::default_size(),
                                   SocketBufferSize::custom(4096))
                    .ok());
    auto ip = IpAddress::loopback();
    auto c = tcp_connect(std::span(&ip, 1), listener->port(), 1s, SocketBufferSize::custom(4096),
                         SocketBufferSize::default_size());
    EXPECT_TRUE(c.ok());
    auto s = tcp_accept(*listener, std::span(&ip, 1), 1s);
    EXPECT_TRUE(s.ok());
    sender = std::move(*c);
    peer = std::move(*s);
  }
  // A send on the sender's half with a deadline `deadline` from now, and how long it took. A send
  // still waiting after 10 s is failed by shutting the connection down, so that a send without a
  // deadline fails the test, not hangs it.
  std::pair<Status, Clock::duration> timed_send(std::span<const std::uint8_t> bytes,
                                                Clock::duration deadline) const {
    std::atomic<bool> done{false};
    std::jthread guard([&](std::stop_token stop) {
      const auto limit = Clock::now() + 10s;
      while (!stop.stop_requested() && !done && Clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
      }
      if (!done) ::shutdown(sender.send->fd(), SHUT_RDWR);
    });
    const auto start = Clock::now();
    Status sent = sender.send->send_before(bytes, start + deadline);
    done = true;
    return {std::move(sent), Clock::now() - start};
  }
  // What reached the peer so far, read without waiting.
  Bytes take_all() const {
    Bytes all, chunk(65536);
    for (;;) {
      ssize_t n = ::recv(peer.recv->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n <= 0) return all;
      all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    }
  }
};

// A message the peer does not take fails at its deadline; the connection then takes nothing
// more, so the peer never sees the next message after the cut one. The descriptor stays
// blocking for the receiving half.
TEST(TcpSendDeadline, AMessageThePeerDoesNotTakeFailsAtItsDeadlineAndNothingFollowsIt) {
  SmallBufferedLink link;
  const Bytes message = pattern(1 << 20);
  polls_on_this_thread = 0;
  auto [cut, took] = link.timed_send(message, 300ms);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, SocketError::Kind::Failed);
  EXPECT_NE(cut.error().message.find("send deadline"), std::string::npos) << cut.error().message;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_GT(polls_on_this_thread, 0) << "the wait for room is a poll";

  const auto again = Clock::now();
  EXPECT_FALSE(link.sender.send->send(pattern(10, 99)).ok());
  EXPECT_LT(Clock::now() - again, 1s) << "a connection whose message was cut fails at once";
  std::this_thread::sleep_for(100ms);
  const Bytes arrived = link.take_all();
  EXPECT_GT(arrived.size(), 0u);
  EXPECT_LT(arrived.size(), message.size());
  EXPECT_EQ(arrived, slice(message, 0, arrived.size())) << "only the start of the cut message";
  EXPECT_EQ(::fcntl(link.sender.send->fd(), F_GETFL) & O_NONBLOCK, 0);
}

// A peer that reads a little now and then lets every single write through, but the message as
// a whole still has its deadline.
TEST(TcpSendDeadline, APeerTakingATrickleCannotStretchAMessagePastIt) {
  SmallBufferedLink link;
  std::jthread trickle([&](std::stop_token stop) {
    std::uint8_t sip[100];
    while (!stop.stop_requested()) {
      (void)::recv(link.peer.recv->fd(), sip, sizeof sip, MSG_DONTWAIT);
      std::this_thread::sleep_for(10ms);
    }
  });
  // About 10 kB a second: a whole megabyte would take the peer some 100 s.
  auto [cut, took] = link.timed_send(pattern(1 << 20), 500ms);
  ASSERT_FALSE(cut.ok());
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
}

// A send that finds room in the socket writes and returns: no wait, no poll.
TEST(TcpSendDeadline, ASendThatFindsRoomMakesNoPoll) {
  TcpPair pair;
  const Bytes message = pattern(1000);
  polls_on_this_thread = 0;
  ASSERT_TRUE(pair.client.send->send(message).ok());
  EXPECT_EQ(polls_on_this_thread, 0);
  Bytes got(message.size());
  std::size_t at = 0;
  while (at < got.size()) {
    auto n = pair.server.recv->recv(std::span(got).subspan(at));
    ASSERT_TRUE(n.ok() && *n > 0);
    at += *n;
  }
  EXPECT_EQ(got, message);
}

// A thread held in a send to a peer that takes nothing wakes when another thread aborts the
// connection; once the last descriptor closes, the kernel holds nothing of the connection,
// neither on the sender's side (where the unsent bytes waited) nor on the peer's.
TEST(TcpAbort, WakesAHeldSendAndLeavesNothingOfTheConnection) {
  SmallBufferedLink link;
  const std::uint16_t port = local_port(link.sender.send->fd());
  std::optional<TcpAbort> abort;
  {
    auto held = TcpAbort::of(link.sender.send->fd());
    ASSERT_TRUE(held.ok()) << held.error().message;
    abort.emplace(std::move(*held));
  }
  Status sent;
  Clock::time_point returned;
  std::atomic<bool> back{false};
  std::jthread sending([&] {
    sent = link.sender.send->send_before(pattern(1 << 20), Clock::now() + 60s);
    returned = Clock::now();
    back = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(back) << "the peer takes nothing, so the send waits";
  const auto aborted = Clock::now();
  abort->abort();
  EXPECT_TRUE(kestrova::testing::eventuallyWithin(10s, [&] { return back.load(); }));
  if (!back) ::shutdown(link.sender.send->fd(), SHUT_RDWR);  // fails the test, not hangs it
  sending.join();
  EXPECT_FALSE(sent.ok());
  EXPECT_LT(returned - aborted, 2s);

  // The peer keeps its descriptor, as a host that vanished would.
  link.sender = {};
  abort.reset();
  std::vector<std::string> left;
  EXPECT_TRUE(kestrova::testing::eventuallyWithin(5s, [&] {
    left = kestrova::testing::tcpConnectionsAt("127.0.0.1", port);
    return left.empty();
  })) << ::testing::PrintToString(left);
}

TEST(TcpAccept, RefusesAPeerFromAnotherAddressAndClosesIt) {
  auto listener = tcp_listen(*IpAddress::parse("0.0.0.0"), 0);
  ASSERT_TRUE(listener.ok());
  auto from = IpAddress::loopback();
  auto client = tcp_connect(std::span(&from, 1), listener->port(), 1s,
                            SocketBufferSize::default_size(), SocketBufferSize::default_size());
  ASSERT_TRUE(client.ok());
  auto expected = *IpAddress::parse("127.0.0.9");
  auto accepted = tcp_accept(*listener, std::span(&expected, 1), 1s);
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().kind, SocketError::Kind::Failed);
  EXPECT_EQ(accepted.error().message,
            "Connected to wrong client: Expected: 127.0.0.9, Found 127.0.0.1");
  Bytes buffer(4);
  auto n = client->recv->recv(buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);

  auto none = tcp_accept(*listener, std::span(&expected, 1), 50ms);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is_try_again());
}

TEST(UdpConnect, ReadsOnlyDatagramsOfThePeer) {
  PlainUdp stranger, peer;
  auto bound =
      udp_bind(0, std::nullopt, SocketBufferSize::default_size(), SocketBufferSize::default_size());
  ASSERT_TRUE(bound.ok());
  auto port = local_port(bound->get());
  // Queued before connect, so the kernel's own filter does not catch it.
  stranger.send_to(port, Bytes{1, 2, 3});
  auto halves = udp_connect(*bound, IpAddress::loopback(), peer.port(), 300ms);
  ASSERT_TRUE(halves.ok());
  peer.send_to(port, Bytes{4, 5});
  Bytes buffer(16);
  auto peeked = halves->recv->peek(buffer);
  ASSERT_TRUE(peeked.ok());
  EXPECT_EQ(*peeked, 2u);
  auto got = halves->recv->recv(buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(slice(buffer, 0, *got), (Bytes{4, 5}));

  ASSERT_TRUE(halves->send->send(Bytes{9}).ok());
  EXPECT_EQ(peer.recv(), Bytes{9});
  auto idle = halves->recv->recv(buffer);
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(idle.error().is_try_again());
  EXPECT_FALSE(udp_connect(*bound, IpAddress::loopback(), peer.port(), 0ms).ok());
}

}  // namespace
}  // namespace quor::sockets::testing
