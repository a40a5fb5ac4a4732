// The listener, the HTTP/1.1 connections and the WebSocket forwarders, all coroutines on the
// core's runtime. Each connection runs on a strand of its own, so nothing in it needs a lock.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <limits>
#include <string>

#include "quor/common/logging.h"
#include "quor/events/session_log.h"
#include "quor/server_core/errors.h"
#include "quor/web_server/internal.h"

namespace quor::web_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using server_core::ConnectionContext;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The viewers never send anything the server reads; a frame larger than this is not taken.
constexpr std::size_t kMaxIncomingMessage = 64 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxDrainBytes = 1 << 20;

using WebSocket = websocket::stream<beast::tcp_stream>;

// The 101 answer with the handshake's headers in lower case and in their order, then the
// common headers.
void decorate_switching_protocols(websocket::response_type& response) {
  const std::string accept(response[http::field::sec_websocket_accept]);
  response.erase(http::field::upgrade);
  response.erase(http::field::sec_websocket_accept);
  response.erase(http::field::connection);
  response.set("upgrade", "websocket");
  response.set("sec-websocket-accept", accept);
  response.set("connection", "upgrade");
  insert_common_headers(response);
}

// Only the key is looked at: the rest of the handshake is made well-formed so the WebSocket
// layer answers any request that carries one.
Request handshake_request(const Request& request, const std::string& key) {
  Request out{http::verb::get, request.target(), 11};
  out.set(http::field::upgrade, "websocket");
  out.set(http::field::connection, "upgrade");
  out.set(http::field::sec_websocket_version, "13");
  out.set(http::field::sec_websocket_key, key);
  const auto host = request.find(http::field::host);
  out.set(http::field::host, host != request.end() ? host->value() : "-");
  return out;
}

// Sends each message of the subscription until a hand-over fails; polls when it is empty.
template <class Next>
awaitable<void> forward(WebSocket& socket, Next next, bool binary,
                        std::chrono::milliseconds poll_interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  socket.binary(binary);
  while (true) {
    std::optional<std::string> message;
    try {
      message = next();
    } catch (const std::exception& e) {
      // An event the core produced that has no JSON form: a fault of the core, not the viewer.
      common::run_panic_hook(e.what());
      beast::get_lowest_layer(socket).close();
      co_return;
    }
    if (!message) {
      timer.expires_after(poll_interval);
      auto [ec] = co_await timer.async_wait(kNoThrow);
      if (ec) co_return;
      continue;
    }
    auto [ec, written] = co_await socket.async_write(asio::buffer(*message), kNoThrow);
    (void)written;
    if (ec) {
      common::log(common::LogLevel::Info, kLogTarget,
                  "Failed to send log with websocket: " + ec.message());
      beast::get_lowest_layer(socket).close();
      co_return;
    }
  }
}

awaitable<void> run_websocket(beast::tcp_stream stream, const Request& request, Upgrade upgrade,
                              std::shared_ptr<ConnectionContext> context,
                              const WebServerOptions& options) {
  WebSocket socket(std::move(stream));
  beast::get_lowest_layer(socket).expires_never();
  socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket.set_option(websocket::stream_base::decorator(decorate_switching_protocols));
  socket.read_message_max(kMaxIncomingMessage);
  auto [ec] = co_await socket.async_accept(handshake_request(request, upgrade.key), kNoThrow);
  if (ec) {
    server_core::notify_error_text("Failed to answer the WebSocket upgrade: " + ec.message());
    co_return;
  }
  if (upgrade.kind == StreamKind::Events) {
    auto subscription = std::move(upgrade.event_subscription);
    co_await forward(
        socket,
        [&]() -> std::optional<std::string> {
          auto message = subscription->try_receive();
          if (!message) return std::nullopt;
          std::string text;
          events::serialize_event_message(text, *message);
          return text;
        },
        false, options.stream_poll_interval);
  } else {
    context->events.send(server_core::core_event::RequestIdr{});
    auto subscription = std::move(upgrade.mirror_subscription);
    co_await forward(
        socket,
        [&]() -> std::optional<std::string> {
          auto bytes = subscription->try_receive();
          if (!bytes) return std::nullopt;
          return std::string((*bytes)->begin(), (*bytes)->end());
        },
        true, options.stream_poll_interval);
  }
}

// Ends the sending side; when the client may still be sending a body we did not read, takes in
// what it sends for a moment, so that closing with unread data (a reset) does not destroy the
// answer before the client has read it.
awaitable<void> close_gracefully(beast::tcp_stream& stream, bool unread_input) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!unread_input) co_return;
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  stream.expires_after(kDrainTime);
  while (drained < kMaxDrainBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec) break;
    drained += n;
  }
}

awaitable<void> serve_connection(beast::tcp_stream stream,
                                 std::shared_ptr<ConnectionContext> context,
                                 std::shared_ptr<const WebServerOptions> options) {
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    // The body's limit is applied once the headers are in, so that an answer can be given.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(options->request_timeout);
    // A broken connection, malformed HTTP or a stalled client ends this connection only.
    auto [header_ec, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    (void)header_bytes;
    if (header_ec) co_return;
    std::optional<std::string> body_error;
    // A declared length over the limit is refused before any of the body is read; a chunked
    // body is stopped by the parser's limit.
    const auto declared = parser.content_length();
    if (declared && *declared > options->max_body_bytes) {
      body_error = "the body is larger than " + std::to_string(options->max_body_bytes) + " bytes";
    }
    parser.body_limit(options->max_body_bytes);
    if (!body_error && !parser.is_done()) {
      auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      (void)body_bytes;
      if (body_ec) body_error = body_ec.message();
    }
    Request request = parser.release();

    Outcome outcome = handle_web_request(request, body_error, *context, options->services);
    if (auto* error = std::get_if<HandlerError>(&outcome)) {
      server_core::notify_error_text(error->text);
      co_return;
    }
    if (auto* upgrade = std::get_if<Upgrade>(&outcome)) {
      co_await run_websocket(std::move(stream), request, std::move(*upgrade), context, *options);
      co_return;
    }
    Response& response = std::get<Response>(outcome);
    // After a body that was not read whole the stream is out of step: answer, then close.
    if (body_error) response.keep_alive(false);
    const bool keep_alive = response.keep_alive();
    auto [write_ec, written] = co_await http::async_write(stream, response, kNoThrow);
    (void)written;
    if (write_ec) co_return;
    if (!keep_alive) {
      co_await close_gracefully(stream, body_error.has_value());
      co_return;
    }
  }
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE;
}

awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<ConnectionContext> context,
                      std::shared_ptr<const WebServerOptions> options, asio::thread_pool& pool) {
  asio::steady_timer retry(acceptor.get_executor());
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(pool), kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!transient_accept_error(ec)) {
        server_core::notify_error_text("The web server stopped accepting connections: " +
                                       ec.message());
        co_return;
      }
      // Out of descriptors or memory for a moment: the listener waits rather than ends.
      retry.expires_after(kAcceptRetryDelay);
      co_await retry.async_wait(kNoThrow);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serve_connection(beast::tcp_stream(std::move(socket)), context, options),
                   asio::detached);
  }
}

}  // namespace

void start_web_server(asio::thread_pool& pool, std::shared_ptr<ConnectionContext> context,
                      const WebServerOptions& options) {
  const std::uint16_t port = context->session_store.read()->settings.connection.web_server_port;
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  auto strand = asio::make_strand(pool);
  tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // A restarted core must not wait for the old connections' TIME_WAIT to pass.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Reported like a failed task of the core, which goes on without a web server.
    common::run_panic_hook("error binding to 0.0.0.0:" + std::to_string(port) + ": " +
                           ec.message());
    return;
  }
  asio::co_spawn(strand,
                 serve(std::move(acceptor), std::move(context),
                       std::make_shared<const WebServerOptions>(options), pool),
                 asio::detached);
}

std::function<void(asio::thread_pool&, std::shared_ptr<ConnectionContext>)> web_server_starter(
    WebServerOptions options) {
  return [options = std::move(options)](asio::thread_pool& pool,
                                        std::shared_ptr<ConnectionContext> context) {
    start_web_server(pool, std::move(context), options);
  };
}

}  // namespace quor::web_server
