/*
 * Tests the helper's WebSocket client against WebServerPeer and against RawServer, which answers
 * the upgrade with a fixed HTTP reply or not at all. Client failures are thrown as Closed, and
 * closedReason turns them into their message so each test compares a plain string. The cases cover
 * text exchange with skipped binary frames, automatic pong replies, a server close, the
 * handshake's Host and Origin headers, a refused upgrade, a refused connect and a handshake that
 * gets no answer.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "helper/helper.h"
#include "tests/helper/web_server_peer.h"
#include "tests/support/test_support.h"

namespace kestrova::helper {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Returns the Closed exception's message, or a fixed marker when action returns normally. Other
// exceptions pass through.
std::string closedReason(const std::function<void()>& action) {
  try {
    action();
  } catch (const Closed& closed) {
    return closed.what();
  }
  return "(no Closed thrown)";
}

// The server runs on its own thread because both sides make blocking calls. The binary frame must
// be skipped by recvText, and the ping must be answered with a pong carrying "ab".
TEST(WebSocket, TalksTextSkipsBinaryAnswersPingsAndSeesTheClose) {
  WebServerPeer server;
  std::optional<std::string> received;
  std::thread peer([&] {
    // A failing ASSERT here only returns from the thread's lambda; the join below still runs.
    ASSERT_TRUE(server.accept(10s));
    server.write("dropped", /*binary=*/true);
    server.write("hello");
    server.ping("ab");
    server.write("after the ping");
    received = server.read(10s);
    server.close(10s);
  });
  {
    WebSocket socket("127.0.0.1", server.port());
    EXPECT_EQ(socket.recvText(), "hello");
    EXPECT_EQ(socket.recvText(), "after the ping");
    socket.sendText("x/y");
    EXPECT_EQ(closedReason([&] { socket.recvText(); }), "closed by the server");
  }
  // received and the pong list are written by the peer thread, so they are read only after the
  // join.
  peer.join();
  EXPECT_EQ(received, "x/y");
  EXPECT_EQ(server.pongs(), std::vector<std::string>{"ab"});
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.request()[boost::beast::http::field::host], "localhost:" + port);
  EXPECT_EQ(server.request()[boost::beast::http::field::origin], "http://localhost:" + port);
}

// A plain TCP server that answers the upgrade request with `answer` (or says nothing).
class RawServer {
 public:
  // Listens on a port the system picks. The thread serves one connection: it reads up to the end
  // of the headers, writes answer, then reads until the client hangs up. All errors are ignored.
  explicit RawServer(std::optional<std::string> answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    if (!answer) return;  // listen, never accept: the client's handshake gets no answer
    thread_ = std::thread([this, answer] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      asio::streambuf buffer;
      boost::system::error_code ec;
      asio::read_until(socket, buffer, "\r\n\r\n", ec);
      asio::write(socket, asio::buffer(*answer), ec);
      // Until the client hangs up.
      asio::read(socket, buffer, ec);
    });
  }
  // Joining blocks until the client has closed its end.
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(WebSocket, RefusedUpgradeCarriesTheStatusLine) {
  // The reason carries only the status line, not the headers.
  RawServer server("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(closedReason([&] { WebSocket socket("127.0.0.1", server.port()); }),
            "HTTP/1.1 403 Forbidden");
}

TEST(WebSocket, NoServerFailsToConnect) {
  const std::uint16_t port = testing::freeTcpPort();
  // The message is "connect: " followed by the errno number, not its text.
  EXPECT_EQ(closedReason([&] { WebSocket socket("127.0.0.1", port); }),
            "connect: " + std::to_string(ECONNREFUSED));
}

// The kernel completes the TCP connect from the listen backlog even though nothing accepts, so
// only the handshake time-out ends the wait. The 4s bound leaves some slack under five seconds.
TEST(WebSocket, SilentServerEndsTheHandshakeAfterFiveSeconds) {
  RawServer server(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(closedReason([&] { WebSocket socket("127.0.0.1", server.port()); }), "closed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace kestrova::helper
