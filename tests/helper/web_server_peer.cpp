/*
 * Runs a WebSocket server on an io_context owned by the object and driven from the caller's
 * thread. Each public operation starts one Beast asynchronous operation and runs the context
 * through await until it completes or its time-out passes. ws_ is filled only after accept has
 * finished the TCP accept, the HTTP upgrade read and the WebSocket handshake. read, write, ping
 * and close all work on that connection. Pong payloads are recorded by a control callback that
 * Beast calls during reads.
 */
#include "tests/helper/web_server_peer.h"

namespace kestrova::helper {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Binds to loopback only. Port 0 lets the system pick a port, which port() reads back.
WebServerPeer::WebServerPeer(std::uint16_t port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port)) {}

WebServerPeer::WebServerPeer(int listeningFd) : acceptor_(io_, tcp::v4(), listeningFd) {}

std::uint16_t WebServerPeer::port() const {
  return acceptor_.local_endpoint().port();
}

// start receives a handler that stores the error code and sets done, ignoring extra completion
// arguments such as a byte count. Returns true only if the operation finished in time without
// error.
template <class Start>
bool WebServerPeer::await(std::chrono::milliseconds timeout, Start&& start) {
  bool done = false;
  beast::error_code result;
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // An io_context that has returned from run stays stopped until restart, so every call needs
  // this.
  io_.restart();
  io_.run_for(timeout);
  if (!done) {
    // Cancel and let the handler run before the state it refers to goes away.
    acceptor_.cancel();
    if (ws_) beast::get_lowest_layer(*ws_).cancel();
    io_.restart();
    // An unbounded run drains the cancelled handler, which completes with operation_aborted, so
    // done and result are still alive when it fires.
    io_.run();
    return false;
  }
  return !result;
}

// Each of the three steps gets its own full timeout, so the whole call can take up to three times
// timeout. If any step fails, false is returned.
bool WebServerPeer::accept(std::chrono::milliseconds timeout) {
  ws_.reset();
  tcp::socket socket(io_);
  if (!await(timeout, [&](auto handler) { acceptor_.async_accept(socket, handler); })) {
    return false;
  }
  ws_.emplace(std::move(socket));
  ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
  });
  beast::flat_buffer buffer;
  // Clears the previous request so request() only ever reflects this accept.
  request_ = {};
  if (!await(timeout, [&](auto handler) {
        http::async_read(ws_->next_layer(), buffer, request_, handler);
      })) {
    return false;
  }
  return await(timeout, [&](auto handler) { ws_->async_accept(request_, handler); });
}

// Returns nothing when no connection was accepted. Otherwise buffer collects one whole message and
// its payload is returned as a string.
std::optional<std::string> WebServerPeer::read(std::chrono::milliseconds timeout) {
  if (!ws_) return std::nullopt;
  beast::flat_buffer buffer;
  if (!await(timeout, [&](auto handler) { ws_->async_read(buffer, handler); })) {
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

// Requires a successful accept first. The binary flag stays set for later writes, and a failure or
// time-out is not reported to the caller.
void WebServerPeer::write(const std::string& text, bool binary) {
  ws_->binary(binary);
  await(std::chrono::seconds(10),
        [&](auto handler) { ws_->async_write(asio::buffer(text), handler); });
}

void WebServerPeer::ping(const std::string& payload) {
  await(std::chrono::seconds(10),
        [&](auto handler) { ws_->async_ping(websocket::ping_data(payload.c_str()), handler); });
}

void WebServerPeer::close(std::chrono::milliseconds timeout) {
  await(timeout, [&](auto handler) { ws_->async_close(websocket::close_code::normal, handler); });
}

// Shutdown and close errors are ignored. Resetting ws_ makes a later read return nothing.
void WebServerPeer::drop() {
  if (!ws_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*ws_).socket().close(ignored);
  ws_.reset();
}

}  // namespace kestrova::helper
