// HTTP/2 on the dashboard port: libnghttp2's server session, fed the bytes the connection
// received. Every whole request becomes one Beast request for the same handler HTTP/1.1 uses.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>

#include "quor/web_server/internal.h"

namespace quor::web_server {

namespace {

// The same bound Beast's HTTP/1.1 parser puts on a request's header block.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
// RFC 7541's per-field overhead, counted as HTTP/2's header list size counts it.
constexpr std::size_t kHeaderFieldOverhead = 32;
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// What the rest of a refused body may bring before its stream is reset, as HTTP/1.1 drains a
// refused body for a moment before it closes.
constexpr std::size_t kMaxDiscardedBytes = 1 << 20;

// Connection-level fields of HTTP/1.1 that HTTP/2 forbids.
bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Http2Connection::Impl {
  struct Stream {
    explicit Stream(HeldBody held) : body(std::move(held)) {}
    Request request;
    HeldBody body;
    std::optional<std::string> body_error;
    std::size_t header_bytes = 0;
    Clock::time_point started;
    bool answered = false;
    bool reset = false;         // its reset is on its way
    std::size_t discarded = 0;  // body bytes that arrived after an early answer
    std::string response_body;
    std::size_t response_sent = 0;
  };

  Answer answer;
  std::size_t max_body_bytes;
  std::shared_ptr<ServerBodies> server_bodies;
  BodyPeer peer;
  // The connection's own budget: about one body at the limit, so that one connection cannot
  // take the server's whole budget with many streams.
  BodyBudget connection_bodies;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;  // after the budgets, which their charges refer to
  Clock::time_point now{};
  Clock::time_point free_since{};
  bool request_begun = false;
  bool failed = false;

  Impl(std::size_t max_body, std::shared_ptr<ServerBodies> bodies, BodyPeer from)
      : max_body_bytes(max_body),
        server_bodies(std::move(bodies)),
        peer(std::move(from)),
        connection_bodies(max_body) {}

  Stream* find(std::int32_t id) {
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }

  void respond(std::int32_t id, Stream& stream) {
    stream.answered = true;
    if (!pending_since()) free_since = now;
    stream.request.body() = stream.body.take();
    std::optional<Response> response = answer(stream.request, stream.body_error);
    std::string().swap(stream.request.body());
    stream.body.release();
    if (!response) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    std::vector<std::string> texts;
    texts.reserve(2 + 2 * std::distance(response->begin(), response->end()));
    texts.push_back(":status");
    texts.push_back(std::to_string(response->result_int()));
    for (const auto& f : *response) {
      std::string name = lower(f.name_string());
      if (connection_specific(name)) continue;
      texts.push_back(std::move(name));
      texts.push_back(std::string(f.value()));
    }
    std::vector<nghttp2_nv> fields;
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
      fields.push_back(field(texts[i], texts[i + 1]));
    }
    // The answer to HEAD carries the length of a body but never the body itself.
    if (stream.request.method() != http::verb::head) {
      stream.response_body = std::move(response->body());
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = &Impl::read_body;
    nghttp2_submit_response(session, id, fields.data(), fields.size(),
                            stream.response_body.empty() ? nullptr : &provider);
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void*) {
    auto* self = static_cast<Impl*>(source->ptr);
    Stream* stream = self->find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, stream->response_body.size() - stream->response_sent);
    std::memcpy(buffer, stream->response_body.data() + stream->response_sent, n);
    stream->response_sent += n;
    if (stream->response_sent == stream->response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static Impl& self(void* user_data) { return *static_cast<Impl*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& s = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Records of streams nghttp2 gave up without closing them one by one go here, so the table
    // stays within the streams the session holds.
    if (s.streams.size() >= 2 * kMaxConcurrentStreams) {
      std::erase_if(s.streams, [&](const auto& entry) {
        return nghttp2_session_find_stream(s.session, entry.first) == nullptr;
      });
    }
    Stream& stream =
        s.streams
            .try_emplace(frame->hd.stream_id,
                         HeldBody(BodyCharge(s.server_bodies, s.peer, &s.connection_bodies),
                                  s.max_body_bytes))
            .first->second;
    s.request_begun = true;
    stream.started = s.now;
    stream.request.version(11);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    Impl& s = self(user_data);
    Stream* stream = s.find(frame->hd.stream_id);
    if (!stream || stream->answered) return 0;
    stream->header_bytes += name_length + value_length + kHeaderFieldOverhead;
    // Too large a header block resets this stream only.
    if (stream->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), name_length);
    const std::string_view v(reinterpret_cast<const char*>(value), value_length);
    Request& request = stream->request;
    if (n == ":method") {
      request.method_string(v);
    } else if (n == ":path") {
      request.target(v);
    } else if (n == ":authority") {
      request.set(http::field::host, v);
    } else if (!n.starts_with(':')) {
      request.insert(n, v);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t length, void* user_data) {
    Impl& s = self(user_data);
    Stream* stream = s.find(id);
    // The flow-control windows open again only for bytes kept within the budgets, and for the
    // bounded rest of a body answered early, which is dropped as it comes; a refused stream's
    // bytes free the connection's window alone.
    if (!stream) {
      nghttp2_session_consume_connection(s.session, length);
      return 0;
    }
    if (stream->answered) {
      if (stream->reset) {
        nghttp2_session_consume_connection(s.session, length);
        return 0;
      }
      nghttp2_session_consume(s.session, id, length);
      stream->discarded += length;
      if (stream->discarded > kMaxDiscardedBytes) {
        stream->reset = true;
        nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
      return 0;
    }
    if (stream->body.size() + length > s.max_body_bytes) {
      nghttp2_session_consume(s.session, id, length);
      s.refuse_large_body(id, *stream);
      return 0;
    }
    if (!stream->body.append(std::string_view(reinterpret_cast<const char*>(data), length))) {
      nghttp2_session_consume_connection(s.session, length);
      s.refuse_stream(id, *stream);
      return 0;
    }
    nghttp2_session_consume(s.session, id, length);
    return 0;
  }

  // No room in the budgets for more of its body: the stream is refused, which tells the client
  // it may send the request again, and what it sent is dropped.
  void refuse_stream(std::int32_t id, Stream& stream) {
    stream.answered = true;
    stream.reset = true;
    stream.body.release();
    if (!pending_since()) free_since = now;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }

  void refuse_large_body(std::int32_t id, Stream& stream) {
    stream.body_error = "the body is larger than " + std::to_string(max_body_bytes) + " bytes";
    stream.body.release();
    respond(id, stream);
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& s = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = s.find(frame->hd.stream_id);
    if (!stream || stream->answered) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s.respond(frame->hd.stream_id, *stream);
      return 0;
    }
    // A declared length over the limit is refused before any of the body arrives.
    if (frame->hd.type == NGHTTP2_HEADERS) {
      const auto declared = stream->request.find(http::field::content_length);
      if (declared != stream->request.end()) {
        std::uint64_t length = 0;
        const std::string_view digits = declared->value();
        bool over = false;
        for (char c : digits) {
          if (c < '0' || c > '9') break;
          length = length * 10 + static_cast<std::uint64_t>(c - '0');
          if (length > s.max_body_bytes) {
            over = true;
            break;
          }
        }
        if (over) {
          s.refuse_large_body(frame->hd.stream_id, *stream);
        } else if (!digits.empty() &&
                   digits.find_first_not_of("0123456789") == std::string_view::npos) {
          // The body's storage never grows past the length it declares (libnghttp2 refuses a
          // body that does not keep to it).
          stream->body.limit(static_cast<std::size_t>(length));
        }
      }
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    Impl& s = self(user_data);
    s.streams.erase(id);
    if (s.pending_since() == std::nullopt) s.free_since = s.now;
    return 0;
  }

  std::optional<Clock::time_point> pending_since() const {
    std::optional<Clock::time_point> oldest;
    for (const auto& [id, stream] : streams) {
      if (stream.answered) continue;
      if (!oldest || stream.started < *oldest) oldest = stream.started;
    }
    return oldest;
  }
};

Http2Connection::Http2Connection(Answer answer, std::size_t max_body_bytes,
                                 std::shared_ptr<ServerBodies> bodies, BodyPeer peer,
                                 Clock::time_point now)
    : impl_(std::make_unique<Impl>(max_body_bytes, std::move(bodies), std::move(peer))) {
  impl_->answer = std::move(answer);
  impl_->now = now;
  impl_->free_since = now;

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  // The windows open as the bodies' bytes are kept (`on_data_chunk`), not as they arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int created = nghttp2_session_server_new2(&impl_->session, callbacks, impl_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) throw std::bad_alloc();

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)}};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Connection::~Http2Connection() {
  nghttp2_session_del(impl_->session);
}

bool Http2Connection::receive(std::string_view bytes, Clock::time_point now) {
  impl_->now = now;
  if (impl_->failed) return false;
  const ssize_t used = nghttp2_session_mem_recv(
      impl_->session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // A connection error (a bad preface, a broken frame, a flood nghttp2 refuses): nghttp2 has
  // queued its GOAWAY, which `take_output` still hands out.
  if (used < 0) impl_->failed = true;
  return !impl_->failed;
}

std::string Http2Connection::take_output() {
  std::string out;
  while (true) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n <= 0) {
      if (n < 0) impl_->failed = true;
      break;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out;
}

bool Http2Connection::alive() const {
  return !impl_->failed && (nghttp2_session_want_read(impl_->session) != 0 ||
                            nghttp2_session_want_write(impl_->session) != 0);
}

Clock::time_point Http2Connection::waiting_since() const {
  return impl_->pending_since().value_or(impl_->free_since);
}

bool Http2Connection::request_begun() const {
  return impl_->request_begun;
}

bool Http2Connection::busy() const {
  return impl_->pending_since().has_value();
}

}  // namespace quor::web_server
