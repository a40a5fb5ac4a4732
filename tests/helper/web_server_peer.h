// A WebSocket server playing SteamVR's web server for the helper's tests: one connection at a
// time, every operation bounded by a time-out so a misbehaving client fails the test instead of
// hanging it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace kestrova::helper {

class WebServerPeer {
 public:
  // Listens on 127.0.0.1:`port` (0 picks one).
  explicit WebServerPeer(std::uint16_t port = 0);
  // Takes over a listening socket made elsewhere (e.g. inside another network namespace).
  explicit WebServerPeer(int listeningFd);

  std::uint16_t port() const;
  // Accepts the next client and completes its WebSocket handshake; false on time-out.
  bool accept(std::chrono::milliseconds timeout);
  // The client's upgrade request of the last accept.
  const boost::beast::http::request<boost::beast::http::string_body>& request() const {
    return request_;
  }
  // The next text message, or nothing on time-out or failure.
  std::optional<std::string> read(std::chrono::milliseconds timeout);
  void write(const std::string& text, bool binary = false);
  void ping(const std::string& payload);
  // Pong payloads seen while reading.
  const std::vector<std::string>& pongs() const { return pongs_; }
  // Sends a close frame and waits for the client's answer or the time-out.
  void close(std::chrono::milliseconds timeout);
  // Ends the TCP connection without a close frame.
  void drop();

 private:
  template <class Start>
  bool await(std::chrono::milliseconds timeout, Start&& start);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  std::vector<std::string> pongs_;
};

}  // namespace kestrova::helper
