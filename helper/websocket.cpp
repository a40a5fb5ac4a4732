/*
 * Wraps a Boost.Beast WebSocket client over TCP in a blocking interface. The constructor connects
 * to an IPv4 host and performs the upgrade handshake with an origin header. The send and receive
 * methods each run one asynchronous operation to completion on a private io_context. Every failure
 * surfaces as a Closed exception carrying an error number, the server's HTTP status line or a
 * short word. A five-second expiry bounds the connect and the handshake and is lifted once
 * connected.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

#include "helper/helper.h"

namespace kestrova::helper {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Page messages are short control texts; anything near this is not one.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr std::chrono::seconds kHandshakeTimeout{5};

// Rebuilds the status line of a refused upgrade. Beast stores the HTTP version as major*10+minor,
// so 11 becomes "HTTP/1.1", followed by the code and reason, e.g. "403 Forbidden".
std::string statusLine(const websocket::response_type& response) {
  return "HTTP/" + std::to_string(response.version() / 10) + "." +
         std::to_string(response.version() % 10) + " " + std::to_string(response.result_int()) +
         " " + std::string(response.reason());
}

}  // namespace

// Owns the io_context, the stream on it and the read buffer; WebSocket reaches them only through
// connection_.
struct WebSocket::Connection {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;

  // Runs one asynchronous operation to its end on the calling thread; the asynchronous form is
  // what lets the handshake have a time-out.
  template <class Start>
  beast::error_code await(Start&& start) {
    beast::error_code result;
    // The handler only records the error code; extra completion arguments such as the byte count
    // are ignored.
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // run leaves the context stopped when it runs out of work, so without restart every later run
    // would return at once without calling the handler.
    io.restart();
    io.run();
    return result;
  }
};

WebSocket::WebSocket(const std::string& host, std::uint16_t port)
    : connection_(std::make_unique<Connection>()) {
  Connection& c = *connection_;
  beast::tcp_stream& tcp = c.ws.next_layer();
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) throw Closed("connect: " + std::to_string(ec.value()));
  tcp.socket().open(asio::ip::tcp::v4(), ec);
  if (ec) throw Closed("socket: " + std::to_string(ec.value()));

  // One expiry covers both the connect and the handshake below, since it is lifted only after the
  // handshake succeeds.
  tcp.expires_after(kHandshakeTimeout);
  ec = c.await([&](auto handler) {
    tcp.async_connect(asio::ip::tcp::endpoint(address, port), std::move(handler));
  });
  if (ec) throw Closed("connect: " + std::to_string(ec.value()));

  // The server expects a page of its own origin.
  const std::string origin = "localhost:" + std::to_string(port);
  c.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
    request.erase(http::field::user_agent);
    request.set(http::field::origin, "http://" + origin);
  }));
  // An incoming message above this size makes the read fail, which recvText reports as Closed.
  c.ws.read_message_max(kMaxMessageBytes);
  websocket::response_type response;
  ec = c.await(
      [&](auto handler) { c.ws.async_handshake(response, origin, "/", std::move(handler)); });
  // A declined upgrade reports the server's own status line, e.g. "HTTP/1.1 403 Forbidden".
  if (ec == websocket::error::upgrade_declined) throw Closed(statusLine(response));
  if (ec) throw Closed("closed");
  // Once connected, a quiet server is normal: reads wait without limit.
  tcp.expires_never();
}

WebSocket::~WebSocket() = default;

void WebSocket::sendText(std::string_view text) {
  Connection& c = *connection_;
  // Marks outgoing frames as text rather than binary before each write.
  c.ws.text(true);
  const beast::error_code ec =
      c.await([&](auto handler) { c.ws.async_write(asio::buffer(text), std::move(handler)); });
  if (ec) throw Closed("send: " + std::to_string(ec.value()));
}

std::string WebSocket::recvText() {
  Connection& c = *connection_;
  while (true) {
    // Each read appends to the buffer, so it is emptied first; otherwise a skipped binary message
    // would be prefixed to the next text.
    c.buffer.clear();
    const beast::error_code ec =
        c.await([&](auto handler) { c.ws.async_read(c.buffer, std::move(handler)); });
    // A close frame from the server gives websocket::error::closed; any other failure, including
    // an oversize message, is just "closed".
    if (ec == websocket::error::closed) throw Closed("closed by the server");
    if (ec) throw Closed("closed");
    // Binary messages are dropped and the loop reads again; only a text message is returned.
    if (c.ws.got_text()) return beast::buffers_to_string(c.buffer.data());
  }
}

}  // namespace kestrova::helper
