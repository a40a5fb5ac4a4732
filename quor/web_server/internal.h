// Inside the web server: the request handler that builds every answer, the dashboard request
// interpreter, and the video mirror's broadcast channel.
#pragma once

#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor/events/session_log.h"
#include "quor/server_core/context.h"
#include "quor/web_server/web_server.h"

namespace quor::web_server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view kLogTarget = "quor_server_core::web_server";

// ---- video mirror channel -------------------------------------------------------------------

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class ByteSubscription {
 public:
  std::optional<Bytes> try_receive();

 private:
  friend class ByteBroadcast;
  void push(const Bytes& bytes, std::size_t capacity);
  std::mutex mutex_;
  std::deque<Bytes> queue_;  // guarded by `mutex_`
};

// Every live subscription gets each buffer published after it subscribed; one that falls more
// than `kCapacity` behind loses its oldest buffers. Publishing never waits; with no subscriber
// a buffer is dropped without being copied.
class ByteBroadcast {
 public:
  static constexpr std::size_t kCapacity = 256;
  std::shared_ptr<ByteSubscription> subscribe();
  void publish(const std::vector<std::uint8_t>& bytes);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<ByteSubscription>> subscribers_;  // guarded by `mutex_`
};

// What the context's mirror slot holds: publishing into the channel, which the web server finds
// again through the slot.
struct MirrorPublisher {
  std::shared_ptr<ByteBroadcast> channel;
  void operator()(const std::vector<std::uint8_t>& bytes) const { channel->publish(bytes); }
};

// ---- request handling -----------------------------------------------------------------------

enum class StreamKind { Events, VideoMirror };

// A WebSocket the connection turns into: the request's key and, for the mirror, its channel.
// The viewer's subscription is taken before the answer goes out, so nothing published after the
// handshake (the requested key frame first) can slip past it.
struct Upgrade {
  StreamKind kind;
  std::string key;
  std::shared_ptr<events::EventSubscription> event_subscription;
  std::shared_ptr<ByteBroadcast> mirror;
  std::shared_ptr<ByteSubscription> mirror_subscription;
};

// The exchange ends without an answer; the text is reported.
struct HandlerError {
  std::string text;
};

using Outcome = std::variant<Response, Upgrade, HandlerError>;

// The request with its body; `body_error` is set when the body could not be read whole (too
// large, broken off).
Outcome handle_web_request(const Request& request, const std::optional<std::string>& body_error,
                           server_core::ConnectionContext& context,
                           const DashboardServices& services);

// "cache-control" and "access-control-allow-origin", each replacing one of the same name.
void insert_common_headers(http::fields& fields);

// ---- request bodies ------------------------------------------------------------------------

// Bytes of request bodies held in memory at once. Taking never waits: what does not fit is
// refused.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes);

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// One body's share of the server's budget and, for an HTTP/2 stream, of its connection's; given
// back when released or destroyed.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(std::shared_ptr<BodyBudget> server, BodyBudget* connection = nullptr)
      : server_(std::move(server)), connection_(connection) {}
  BodyCharge(BodyCharge&& other) noexcept;
  BodyCharge& operator=(BodyCharge&& other) noexcept;
  ~BodyCharge() { release(); }

  // False, with nothing more taken, when a budget has no room for `more` bytes.
  bool add(std::size_t more);
  std::size_t bytes() const { return bytes_; }
  void release();

 private:
  std::shared_ptr<BodyBudget> server_;
  BodyBudget* connection_ = nullptr;
  std::size_t bytes_ = 0;
};

// ---- HTTP/2 ---------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// One HTTP/2 connection's protocol state (libnghttp2): fed the bytes received, asked for the
// bytes to send; it does no I/O. Each whole request is answered at once on its stream.
class Http2Connection {
 public:
  // The answer to one request with its body, or nothing to reset its stream. `body_error` is set
  // when the body was over the limit.
  using Answer = std::function<std::optional<Response>(
      const Request& request, const std::optional<std::string>& body_error)>;

  // The bodies the connection holds count against `bodies`, the server's budget, and against
  // one of its own of `max_body_bytes`; a stream whose body fits in neither is refused.
  Http2Connection(Answer answer, std::size_t max_body_bytes, std::shared_ptr<BodyBudget> bodies,
                  Clock::time_point now);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // False once the connection has failed (its GOAWAY may still be waiting in `take_output`).
  bool receive(std::string_view bytes, Clock::time_point now);
  std::string take_output();
  // Whether the session still wants to read or write.
  bool alive() const;
  // Since when the connection waits on the client: the start of its oldest unfinished request,
  // else the end of its last one (or its start).
  Clock::time_point waiting_since() const;
  // Whether a request has begun on the connection yet.
  bool request_begun() const;
  // Whether a request is unfinished.
  bool busy() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first bytes of every HTTP/2 connection opened with prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// 200 or 400 with an empty body, for "/api/dashboard-request".
http::status interpret_dashboard_request(std::string_view body,
                                         const std::optional<std::string>& body_error,
                                         server_core::ConnectionContext& context,
                                         const DashboardServices& services);

}  // namespace quor::web_server
