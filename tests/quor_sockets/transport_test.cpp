#include <netinet/ip.h>

#include <thread>

#include "tests/quor_sockets/socket_test_support.h"
#include "tests/support/test_support.h"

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
