// The listener, the HTTP/1.1 and HTTP/2 connections and the WebSocket forwarders, all coroutines
// on the core's runtime. Each connection runs on a strand of its own, so nothing in it needs a
// lock. A connection's code is written over any stream socket, so that `answer_connection` can
// run it over a socket pair.

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/events/session_log.h"
#include "quor/server_core/errors.h"
#include "quor/web_server/internal.h"
#include "quor/web_server/peer_name.h"
#include "quor/web_server/places.h"

namespace quor::web_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using server_core::ConnectionContext;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The viewers never send anything the server uses; a frame larger than this is not taken.
constexpr std::size_t kMaxIncomingMessage = 64 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxDrainBytes = 1 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;
// What a connection's read buffer holds at most: a header block at the parser's limit (Beast's
// default, which is never changed here) and one read after it. A line the parser must see whole
// (a chunk's size line with its extensions, the trailer) that has not ended within it fails the
// read instead of growing the buffer. A chunk's data goes to the body as it arrives and never
// waits here.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBufferedBytes = kMaxHeaderBytes + kReadChunk;
// The request bodies the whole server holds at once, in bodies at the limit (32 MiB at the usual
// 8 MiB). One address holds at most one body at the limit over all its connections, as a
// dashboard sends one request at a time; one of the four is kept for this machine's own.
constexpr std::size_t kBodiesHeldAtOnce = 4;
constexpr std::size_t kBodiesKeptForThisMachine = 1;

template <class Protocol>
using Stream = beast::basic_stream<Protocol>;

// What every connection of one server shares.
struct ServerState {
  explicit ServerState(WebServerOptions o)
      : options(std::move(o)),
        viewers(options.max_viewers, options.viewers_kept_for_this_machine),
        bodies(std::make_shared<ServerBodies>(kBodiesHeldAtOnce * options.max_body_bytes,
                                              options.max_body_bytes,
                                              kBodiesKeptForThisMachine * options.max_body_bytes)) {
  }
  const WebServerOptions options;
  ViewerPlaces viewers;
  ConnectionTable connections;
  const std::shared_ptr<ServerBodies> bodies;
};

// A connection's entry in the table (none for a connection outside the listener's), left when
// the connection ends, and its peer as decided when it was accepted.
class ConnectionPlace {
 public:
  ConnectionPlace(std::shared_ptr<ServerState> state, BodyPeer peer,
                  std::optional<std::uint64_t> id, std::shared_ptr<Closer> closer)
      : state_(std::move(state)), peer_(std::move(peer)), id_(id), closer_(std::move(closer)) {}
  ConnectionPlace(ConnectionPlace&& other) noexcept
      : state_(std::move(other.state_)),
        peer_(std::move(other.peer_)),
        id_(std::exchange(other.id_, std::nullopt)),
        closer_(std::move(other.closer_)) {}
  ConnectionPlace& operator=(ConnectionPlace&&) = delete;
  ~ConnectionPlace() {
    if (closer_) closer_->close = nullptr;
    if (id_) state_->connections.remove(*id_);
  }
  // On the connection's strand: how the table closes it.
  void closed_by(std::function<void()> close) {
    if (closer_) closer_->close = std::move(close);
  }
  // False when the table has already given this connection's place to another, whose close is
  // on its way: it must not become a viewer, which would then live outside the table.
  bool use(ConnectionUse use) {
    if (id_ && !state_->connections.use(*id_, use)) return false;
    // A viewer is never chosen to make room, so no close can be on its way any more.
    if (use == ConnectionUse::Viewer && closer_) closer_->close = nullptr;
    return true;
  }
  const BodyPeer& peer() const { return peer_; }

 private:
  std::shared_ptr<ServerState> state_;
  BodyPeer peer_;
  std::optional<std::uint64_t> id_;
  std::shared_ptr<Closer> closer_;
};

// One of the server's `max_viewers` places for an open WebSocket, given back when it ends.
class ViewerPlace {
 public:
  static std::optional<ViewerPlace> take(const std::shared_ptr<ServerState>& state,
                                         const BodyPeer& peer) {
    if (!state->viewers.take(peer.local)) return std::nullopt;
    return ViewerPlace(state, peer.local);
  }
  ViewerPlace(ViewerPlace&& other) noexcept
      : state_(std::move(other.state_)), this_machine_(other.this_machine_) {}
  ViewerPlace& operator=(ViewerPlace&&) = delete;
  ~ViewerPlace() {
    if (state_) state_->viewers.give(this_machine_);
  }

 private:
  ViewerPlace(std::shared_ptr<ServerState> state, bool this_machine)
      : state_(std::move(state)), this_machine_(this_machine) {}
  std::shared_ptr<ServerState> state_;
  bool this_machine_;
};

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

// The viewer's side of an open WebSocket, touched only on the connection's strand.
struct ViewerSide {
  bool gone = false;         // the viewer closed, went silent or broke the connection
  bool reader_done = false;  // the reading task has ended
};

// Reads (and drops) what the viewer sends, so that its close frame, a broken connection or an
// unanswered keep-alive ping is noticed while nothing is being sent to it.
template <class WebSocket>
awaitable<void> read_until_gone(WebSocket& socket, std::shared_ptr<ViewerSide> side) {
  beast::flat_buffer buffer;
  while (true) {
    auto [ec, n] = co_await socket.async_read(buffer, kNoThrow);
    if (ec) break;
    buffer.consume(n);
  }
  side->gone = true;
  side->reader_done = true;
}

// Sends each message of the subscription until the viewer is gone or a hand-over fails; polls
// when there is nothing to send.
template <class WebSocket, class Next>
awaitable<void> forward(WebSocket& socket, const ViewerSide& side, Next next, bool binary,
                        std::chrono::milliseconds poll_interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  socket.binary(binary);
  while (!side.gone) {
    std::optional<std::string> message;
    try {
      message = next();
    } catch (const std::exception& e) {
      // An event the core produced that has no JSON form: a fault of the core, not the viewer.
      common::run_panic_hook(e.what());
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
      co_return;
    }
  }
}

template <class Protocol>
awaitable<void> run_websocket(Stream<Protocol> stream, const Request& request, Upgrade upgrade,
                              ViewerPlace place, std::shared_ptr<ConnectionContext> context,
                              std::shared_ptr<ServerState> state, bool this_machine) {
  (void)place;  // held until the socket ends
  websocket::stream<Stream<Protocol>> socket(std::move(stream));
  beast::get_lowest_layer(socket).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  // A viewer that vanished without closing (a sleeping laptop, a pulled cable) stops answering
  // pings and is dropped.
  timeouts.keep_alive_pings = true;
  socket.set_option(timeouts);
  socket.set_option(websocket::stream_base::decorator(decorate_switching_protocols));
  socket.read_message_max(kMaxIncomingMessage);
  auto [ec] = co_await socket.async_accept(handshake_request(request, upgrade.key), kNoThrow);
  if (ec) {
    // The viewer decides whether its handshake fails (a key the WebSocket layer refuses, a
    // connection dropped at once): the line is its own, thinned and kept from the crash log.
    common::log_peer_error(peer_name(socket.next_layer()), ec.message(), this_machine);
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto side = std::make_shared<ViewerSide>();
  asio::co_spawn(executor, read_until_gone(socket, side), asio::detached);

  // Subscribed only now that the handshake has succeeded; the subscription ends with this task.
  const auto poll = state->options.stream_poll_interval;
  if (upgrade.kind == StreamKind::Events) {
    const auto subscription = events::event_broadcast().subscribe();
    co_await forward(
        socket, *side,
        [&]() -> std::optional<std::string> {
          auto message = subscription->try_receive();
          if (!message) return std::nullopt;
          std::string text;
          events::serialize_event_message(text, *message);
          return text;
        },
        false, poll);
  } else {
    // The key frame asked for comes after the subscription, so the viewer starts with it.
    const auto subscription = upgrade.mirror->subscribe();
    context->events.send(server_core::core_event::RequestIdr{});
    co_await forward(
        socket, *side,
        [&]() -> std::optional<std::string> {
          auto bytes = subscription->try_receive();
          if (!bytes) return std::nullopt;
          return std::string((*bytes)->begin(), (*bytes)->end());
        },
        true, poll);
  }
  // The reading task refers to the socket: it must end before the socket does.
  beast::error_code ignored;
  beast::get_lowest_layer(socket).socket().close(ignored);
  asio::steady_timer timer(executor);
  while (!side->reader_done) {
    timer.expires_after(poll);
    co_await timer.async_wait(kNoThrow);
  }
}

// Ends the sending side; when the client may still be sending a body we did not read, takes in
// what it sends for a moment, so that closing with unread data (a reset) does not destroy the
// answer before the client has read it.
template <class Protocol>
awaitable<void> close_gracefully(Stream<Protocol>& stream, bool unread_input) {
  beast::error_code ignored;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
  if (!unread_input) co_return;
  std::array<char, kReadChunk> scratch;
  std::size_t drained = 0;
  stream.expires_after(kDrainTime);
  while (drained < kMaxDrainBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec) break;
    drained += n;
  }
}

// An HTTP/1.1 request body read into a `HeldBody`, which the reading connection owns and
// points the message at before the body is read.
struct GrowingBody {
  struct value_type {
    HeldBody* held = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // The parser holds a declared length to the body's limit, which the storage then never
      // passes.
      if (length) body_.held->limit(static_cast<std::size_t>(*length));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t taken = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        if (!body_.held->append(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
          // Its refusal is read from the body, this error only stops the parser.
          ec = http::error::body_limit;
          return taken;
        }
        taken += b.size();
      }
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    // Its `held` is set after the parser, and so this reader, is made.
    value_type& body_;
  };
};

// Whom a connection's bodies are charged to: its peer's address, and whether that is this
// machine, which reaches the server from the address the server answers on (a peer elsewhere
// cannot send from one of this machine's addresses).
template <class Executor>
BodyPeer body_peer(const asio::basic_stream_socket<tcp, Executor>& socket) {
  boost::system::error_code remote_ec, local_ec;
  const auto remote = socket.remote_endpoint(remote_ec);
  const auto local = socket.local_endpoint(local_ec);
  if (remote_ec || local_ec) return BodyPeer{"an unknown peer", false};
  return BodyPeer{remote.address().to_string(), remote.address() == local.address()};
}

Response service_unavailable(const Request& request) {
  Response response{http::status::service_unavailable, request.version()};
  response.keep_alive(request.keep_alive());
  insert_common_headers(response);
  response.prepare_payload();
  return response;
}

template <class Protocol>
awaitable<void> serve_http1(Stream<Protocol>& stream, beast::flat_buffer buffer,
                            std::shared_ptr<ConnectionContext> context,
                            std::shared_ptr<ServerState> state, ConnectionPlace& place) {
  const WebServerOptions& options = state->options;
  const BodyPeer& peer = place.peer();
  bool first = true;
  while (true) {
    HeldBody held(BodyCharge(state->bodies, peer), options.max_body_bytes);
    http::request_parser<GrowingBody> parser;
    parser.get().body().held = &held;
    // The body's limit is applied once the headers are in, so that an answer can be given.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The first request's headers have the short time that started with the connection.
    if (!first) stream.expires_after(options.request_timeout);
    place.use(ConnectionUse::Waiting);
    // A broken connection, malformed HTTP or a stalled client ends this connection only.
    auto [header_ec, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    (void)header_bytes;
    if (header_ec) co_return;
    place.use(ConnectionUse::Busy);
    if (first) stream.expires_after(options.request_timeout);
    first = false;
    std::optional<std::string> body_error;
    // A declared length over the limit is refused before any of the body is read; a chunked
    // body is stopped by the parser's limit.
    const auto declared = parser.content_length();
    if (declared && *declared > options.max_body_bytes) {
      body_error = "the body is larger than " + std::to_string(options.max_body_bytes) + " bytes";
    }
    parser.body_limit(options.max_body_bytes);
    // The body is charged to the peer's share of the server's bodies as its storage grows.
    // Without room the request is refused as the server being busy.
    bool no_room = false;
    while (!body_error && !parser.is_done()) {
      auto [body_ec, body_bytes] = co_await http::async_read_some(stream, buffer, parser, kNoThrow);
      (void)body_bytes;
      if (held.refused()) {
        no_room = true;
        break;
      }
      if (body_ec) {
        body_error = body_ec.message();
        break;
      }
    }
    auto message = parser.release();
    Request request(std::move(message.base()));
    request.body() = held.take();

    Outcome outcome =
        no_room ? Outcome(service_unavailable(request))
                : handle_web_request(request, body_error, *context, options.services, peer);
    std::string().swap(request.body());
    held.release();
    if (auto* error = std::get_if<HandlerError>(&outcome)) {
      // Caused by what a client sent: logged (thinned, its text escaped and cut), never a dialog
      // on the user's screen nor a line of the crash log.
      common::log_peer_error(peer_name(stream), error->text, peer.local);
      co_return;
    }
    Response response;
    if (auto* upgrade = std::get_if<Upgrade>(&outcome)) {
      if (auto viewer = ViewerPlace::take(state, peer)) {
        if (!place.use(ConnectionUse::Viewer)) co_return;
        co_await run_websocket(std::move(stream), request, std::move(*upgrade), std::move(*viewer),
                               context, state, peer.local);
        co_return;
      }
      response = service_unavailable(request);
    } else {
      response = std::move(std::get<Response>(outcome));
    }
    // After a body that was not read whole the stream is out of step: answer, then close.
    const bool unread_body = body_error || no_room;
    if (unread_body) response.keep_alive(false);
    const bool keep_alive = response.keep_alive();
    http::response_serializer<http::string_body> serializer(response);
    // The answer to HEAD carries the length of a body but never the body itself, which the
    // client would read as the start of the next answer.
    auto [write_ec, written] = request.method() == http::verb::head
                                   ? co_await http::async_write_header(stream, serializer, kNoThrow)
                                   : co_await http::async_write(stream, serializer, kNoThrow);
    (void)written;
    if (write_ec) co_return;
    if (!keep_alive) {
      co_await close_gracefully(stream, unread_body);
      co_return;
    }
  }
}

template <class Protocol>
awaitable<void> serve_http2(Stream<Protocol>& stream, beast::flat_buffer buffer,
                            std::shared_ptr<ConnectionContext> context,
                            std::shared_ptr<ServerState> state, ConnectionPlace& place,
                            Clock::time_point accepted) {
  const WebServerOptions& options = state->options;
  const BodyPeer& peer = place.peer();
  Http2Connection connection(
      [&](const Request& request,
          const std::optional<std::string>& body_error) -> std::optional<Response> {
        Outcome outcome =
            handle_web_request(request, body_error, *context, options.services, peer);
        if (auto* error = std::get_if<HandlerError>(&outcome)) {
          common::log_peer_error(peer_name(stream), error->text, peer.local);
          return std::nullopt;
        }
        if (std::holds_alternative<Upgrade>(outcome)) {
          common::log_peer_error(peer_name(stream),
                                 "a WebSocket opens only on an HTTP/1.1 connection", peer.local);
          return std::nullopt;
        }
        return std::move(std::get<Response>(outcome));
      },
      options.max_body_bytes, state->bodies, peer, Clock::now());
  const auto* first = static_cast<const char*>(buffer.data().data());
  bool healthy = connection.receive(std::string_view(first, buffer.size()), Clock::now());
  buffer.clear();
  std::array<char, kReadChunk> chunk;
  while (true) {
    const std::string output = connection.take_output();
    if (!output.empty()) {
      stream.expires_after(options.request_timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(output), kNoThrow);
      (void)n;
      if (ec) co_return;
    }
    if (!healthy || !connection.alive()) break;
    // Like an HTTP/1.1 request, a stream's request (and an idle connection's next one) must
    // arrive within the time limit, the first one within the short one; PINGs and other frames
    // do not extend it.
    stream.expires_at(connection.request_begun()
                          ? connection.waiting_since() + options.request_timeout
                          : accepted + options.first_request_timeout);
    place.use(connection.busy() ? ConnectionUse::Busy : ConnectionUse::Waiting);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return;
    healthy = connection.receive(std::string_view(chunk.data(), n), Clock::now());
  }
  co_await close_gracefully(stream, false);
}

// Reads until the first bytes either are the HTTP/2 connection preface or cannot become it;
// nothing when the connection ended first.
static_assert(kMaxBufferedBytes >= kHttp2Preface.size() + kReadChunk,
              "each read of the preface check must fit in the buffer");
template <class Protocol>
awaitable<std::optional<bool>> opens_with_http2_preface(Stream<Protocol>& stream,
                                                        beast::flat_buffer& buffer) {
  while (true) {
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(got.size(), kHttp2Preface.size());
    if (got.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
    if (n == kHttp2Preface.size()) co_return true;
    auto [ec, read] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kNoThrow);
    if (ec) co_return std::nullopt;
    buffer.commit(read);
  }
}

template <class Protocol>
awaitable<void> serve_connection(Stream<Protocol> stream,
                                 std::shared_ptr<ConnectionContext> context,
                                 std::shared_ptr<ServerState> state, ConnectionPlace place) {
  place.closed_by([&stream] { stream.close(); });
  const Clock::time_point accepted = Clock::now();
  // Its maximum also leaves room for the preface check's reads.
  beast::flat_buffer buffer = connection_read_buffer();
  // A connection that has not sent its first request soon is most likely one of many opened to
  // hold descriptors: it gets a short time, not the whole request time.
  stream.expires_after(state->options.first_request_timeout);
  const std::optional<bool> http2 = co_await opens_with_http2_preface(stream, buffer);
  if (!http2) co_return;
  if (*http2) {
    co_await serve_http2(stream, std::move(buffer), context, state, place, accepted);
  } else {
    co_await serve_http1(stream, std::move(buffer), context, state, place);
  }
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE;
}

awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<ConnectionContext> context,
                      std::shared_ptr<ServerState> state, asio::thread_pool& pool) {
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
    // Who it is, as its bodies, places and lines know it, is decided once, here.
    BodyPeer peer = body_peer(socket);
    auto closer = std::make_shared<Closer>();
    closer->executor = socket.get_executor();
    const std::optional<std::uint64_t> id =
        state->connections.admit(peer, closer, state->options.max_connections);
    if (!id) {
      // No connection may be closed for it.
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serve_connection(Stream<tcp>(std::move(socket)), context, state,
                                    ConnectionPlace(state, std::move(peer), id, std::move(closer))),
                   asio::detached);
  }
}

using Local = asio::local::stream_protocol;

awaitable<void> send_and_finish(Local::socket& client, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes), kNoThrow);
  (void)ec;
  (void)n;
  beast::error_code ignored;
  client.shutdown(asio::socket_base::shutdown_send, ignored);
}

awaitable<void> receive_all(Local::socket& client, std::string& out) {
  std::array<char, kReadChunk> chunk;
  while (true) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kNoThrow);
    out.append(chunk.data(), n);
    if (ec) co_return;
  }
}

}  // namespace

beast::flat_buffer connection_read_buffer() {
  return beast::flat_buffer(kMaxBufferedBytes);
}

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
  asio::co_spawn(
      strand,
      serve(std::move(acceptor), std::move(context), std::make_shared<ServerState>(options), pool),
      asio::detached);
}

std::function<void(asio::thread_pool&, std::shared_ptr<ConnectionContext>)> web_server_starter(
    WebServerOptions options) {
  return [options = std::move(options)](asio::thread_pool& pool,
                                        std::shared_ptr<ConnectionContext> context) {
    start_web_server(pool, std::move(context), options);
  };
}

std::string answer_connection(std::string_view received, std::shared_ptr<ConnectionContext> context,
                              const WebServerOptions& options) {
  asio::io_context io;
  Local::socket server(io), client(io);
  asio::local::connect_pair(server, client);
  auto state = std::make_shared<ServerState>(options);
  asio::co_spawn(io,
                 serve_connection(Stream<Local>(std::move(server)), std::move(context), state,
                                  // A connection over a socket pair is this machine's.
                                  ConnectionPlace(state, BodyPeer{"a local socket", true},
                                                  std::nullopt, nullptr)),
                 asio::detached);
  std::string sent;
  asio::co_spawn(io, send_and_finish(client, received), asio::detached);
  asio::co_spawn(io, receive_all(client, sent), asio::detached);
  io.run();
  return sent;
}

}  // namespace quor::web_server
