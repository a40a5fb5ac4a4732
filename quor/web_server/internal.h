// Inside the web server: the request handler that builds every answer, the dashboard request
// interpreter, and the video mirror's broadcast channel.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quor/common/subscribers.h"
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
  ~ByteSubscription();
  ByteSubscription(const ByteSubscription&) = delete;
  ByteSubscription& operator=(const ByteSubscription&) = delete;
  std::optional<Bytes> try_receive();

 private:
  friend class ByteBroadcast;
  using Subscribers = common::Subscribers<ByteSubscription>;
  explicit ByteSubscription(std::shared_ptr<Subscribers> subscribers)
      : subscribers_(std::move(subscribers)) {}
  void push(const Bytes& bytes, std::size_t capacity);
  const std::shared_ptr<Subscribers> subscribers_;
  std::mutex mutex_;
  std::deque<Bytes> queue_;  // guarded by `mutex_`
};

// Every live subscription gets each buffer published after it subscribed; one that falls more
// than `kCapacity` behind loses its oldest buffers. Publishing never waits; with no subscriber
// a buffer is dropped without being copied. A subscription ends when its last handle is
// released, and its entry goes with it: nothing of it waits for a buffer to be published.
class ByteBroadcast {
 public:
  static constexpr std::size_t kCapacity = 256;
  std::shared_ptr<ByteSubscription> subscribe();
  void publish(const std::vector<std::uint8_t>& bytes);
  // The entries held: one per live subscription, and for a moment one that ended while a
  // buffer was being published, which the next subscription or buffer drops.
  std::size_t entries() const;

 private:
  const std::shared_ptr<ByteSubscription::Subscribers> subscribers_ =
      std::make_shared<ByteSubscription::Subscribers>();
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
// The viewer subscribes only once its place is taken and its handshake has succeeded, so an
// attempt that is refused or breaks off leaves nothing behind.
struct Upgrade {
  StreamKind kind;
  std::string key;
  std::shared_ptr<ByteBroadcast> mirror;
};

// The exchange ends without an answer; the text is reported.
struct HandlerError {
  std::string text;
};

using Outcome = std::variant<Response, Upgrade, HandlerError>;

struct BodyPeer;

// The request with its body; `body_error` is set when the body could not be read whole (too
// large, broken off). `peer` is the sender: its address names it in the lines the request
// causes, and this machine's own lines are kept from any flood's.
Outcome handle_web_request(const Request& request, const std::optional<std::string>& body_error,
                           server_core::ConnectionContext& context,
                           const DashboardServices& services, const BodyPeer& peer);

// "cache-control" and "access-control-allow-origin", each replacing one of the same name.
void insert_common_headers(http::fields& fields);

// A connection's read buffer, empty, with the maximum the server reads requests with.
boost::beast::flat_buffer connection_read_buffer();

// ---- request bodies ------------------------------------------------------------------------

// Bytes of request bodies one connection holds at once. Taking never waits: what does not fit is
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

// The peer a body comes from: its address (every connection of one machine counts as one), and
// whether it is this machine itself, reaching the address it connected from.
struct BodyPeer {
  std::string address;
  bool local = false;
};

// The request bodies the whole server holds at once, in shares: one address holds at most
// `share` bytes over all its connections, and the peers other than this machine together at
// most `capacity - reserve`, so the dashboard on this machine finds room whatever the network
// holds. Taking never waits: what does not fit is refused.
class ServerBodies {
 public:
  ServerBodies(std::size_t capacity, std::size_t share, std::size_t reserve)
      : capacity_(capacity), share_(share), reserve_(std::min(reserve, capacity)) {}
  bool take(const BodyPeer& peer, std::size_t bytes);
  void give(const BodyPeer& peer, std::size_t bytes);

 private:
  const std::size_t capacity_;
  const std::size_t share_;
  const std::size_t reserve_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> held_;  // by address, none at 0; guarded by `mutex_`
  std::size_t used_ = 0;                     // guarded by `mutex_`
  std::size_t used_by_network_ = 0;          // by peers not `local`; guarded by `mutex_`
};

// One body's part of the server's bodies and, for an HTTP/2 stream, of its connection's budget;
// given back when released or destroyed.
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(std::shared_ptr<ServerBodies> server, BodyPeer peer, BodyBudget* connection = nullptr)
      : server_(std::move(server)), peer_(std::move(peer)), connection_(connection) {}
  BodyCharge(BodyCharge&& other) noexcept;
  BodyCharge& operator=(BodyCharge&& other) noexcept;
  ~BodyCharge() { release(); }

  // False, with nothing more taken, when a budget has no room for `more` bytes.
  bool add(std::size_t more);
  std::size_t bytes() const { return bytes_; }
  void release();

 private:
  std::shared_ptr<ServerBodies> server_;
  BodyPeer peer_;
  BodyBudget* connection_ = nullptr;
  std::size_t bytes_ = 0;
};

// A request body held in memory as its bytes arrive: its storage grows with them (doubling, but
// never past the length it may reach) and is charged as it grows, so a peer that declares a
// large body and sends little of it holds little.
class HeldBody {
 public:
  HeldBody(BodyCharge charge, std::size_t limit) : charge_(std::move(charge)), limit_(limit) {}
  // The length the body can reach (its declared one); the storage is never grown past it.
  void limit(std::size_t bytes) { limit_ = bytes; }
  // False, with the body dropped, when its charge found no room for the storage it needs.
  bool append(std::string_view bytes);
  bool refused() const { return refused_; }
  std::size_t size() const { return data_.size(); }
  // The bytes, for the request; they stay charged until `release`.
  std::string take() { return std::exchange(data_, std::string()); }
  void release();

 private:
  BodyCharge charge_;
  std::size_t limit_;
  std::string data_;
  bool refused_ = false;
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

  // The bodies the connection holds count against `bodies`, the server's, as `peer`'s, and
  // against a budget of its own of `max_body_bytes`; a stream whose body fits in neither is
  // refused.
  Http2Connection(Answer answer, std::size_t max_body_bytes, std::shared_ptr<ServerBodies> bodies,
                  BodyPeer peer, Clock::time_point now);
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

// 200 or 400 with an empty body, for "/api/dashboard-request" sent by `peer`.
http::status interpret_dashboard_request(std::string_view body,
                                         const std::optional<std::string>& body_error,
                                         server_core::ConnectionContext& context,
                                         const DashboardServices& services, const BodyPeer& peer);

}  // namespace quor::web_server
