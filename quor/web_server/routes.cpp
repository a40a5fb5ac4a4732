// Every answer of the web server: the browser pre-flight, the method and "X-QUOR" checks, and
// the route table.

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include "quor/common/version.h"
#include "quor/session/settings.h"
#include "quor/web_server/internal.h"

namespace quor::web_server {

namespace {

using server_core::ConnectionContext;

// Answers in the request's HTTP version and keep-alive; `prepare_payload` sets the length from the
// body, which is 0 when it is empty.
Response make_response(const Request& request, http::status status, std::string body = {}) {
  Response response{status, request.version()};
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// The cast to unsigned char keeps `tolower` defined for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only spaces and tabs are trimmed; an all-blank item becomes empty.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool allow_untrusted_http(ConnectionContext& context) {
  return context.session_store.read()->session.session_settings.connection.allow_untrusted_http;
}

// The requested method must be GET or POST, and the requested headers "x-quor", optionally with
// "content-type", and nothing else. Empty list items (",,") name nothing and are skipped.
bool preflight_allowed(const Request& request) {
  const auto method = request.find(http::field::access_control_request_method);
  // A preflight without a requested method is refused.
  if (method == request.end()) return false;
  if (method->value() != "GET" && method->value() != "POST") return false;
  // Each "access-control-request-headers" line is checked; with none at all, the preflight is
  // refused.
  auto [first, last] = request.equal_range(http::field::access_control_request_headers);
  if (first == last) return false;
  bool quor_listed = false;
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (true) {
      const std::size_t comma = list.find(',');
      // `substr(0, npos)` takes the rest of the list, so "x-quor, Content-Type" gives "x-quor",
      // then "content-type".
      const std::string name = lower(trim(list.substr(0, comma)));
      if (name == "x-quor") {
        quor_listed = true;
      } else if (!name.empty() && name != "content-type") {
        return false;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // A list naming only "content-type" still fails: "x-quor" must be among the names.
  return quor_listed;
}

Response preflight(const Request& request, ConnectionContext& context) {
  // The refusal carries none of the common headers, because `handle_web_request` returns this
  // answer without adding them.
  if (!allow_untrusted_http(context) || !preflight_allowed(request)) {
    return make_response(request, http::status::forbidden);
  }
  Response response = make_response(request, http::status::ok);
  insert_common_headers(response);
  response.set("access-control-allow-headers", "content-type, x-quor");
  response.set("access-control-allow-methods", "GET, POST, OPTIONS");
  return response;
}

// Whole milliseconds of the latency window's mean; seconds × 1000 may pass 64 bits.
std::string average_latency_ms(ConnectionContext& context) {
  __extension__ using U128 = unsigned __int128;
  U128 ms = 0;
  {
    auto statistics = context.statistics.read();
    if (*statistics) {
      const common::Duration mean = (*statistics)->average_total_latency();
      // For example, a mean of 1 s 250 000 000 ns gives 1250.
      ms = static_cast<U128>(mean.secs) * 1000u + mean.nanos / 1'000'000u;
    }
  }
  std::string digits;
  // Digits are put in front one at a time (0, 50, 250, 1250); the do-while writes "0" when there
  // are no statistics yet.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ms % 10)));
    ms /= 10;
  } while (ms != 0);
  return digits;
}

Outcome set_buttons(const Request& request, const std::optional<std::string>& body_error,
                    ConnectionContext& context) {
  // A body that failed to arrive is reported before any parsing is tried.
  if (body_error) return HandlerError{"Failed to read the request body: " + *body_error};
  std::vector<events::ButtonEvent> buttons;
  try {
    buttons = events::read_button_events(request.body());
  } catch (const std::exception& e) {
    // A body that cannot be parsed becomes a HandlerError, which the connection logs as the peer's
    // error before it ends.
    return HandlerError{e.what()};
  }
  server_core::core_event::Buttons event;
  event.entries.reserve(buttons.size());
  for (auto& button : buttons) {
    event.entries.push_back({common::hash_path_id(button.path), button.value});
  }
  context.events.send(std::move(event));
  return make_response(request, http::status::ok);
}

Outcome open_stream(const Request& request, StreamKind kind, ConnectionContext& context) {
  std::shared_ptr<ByteBroadcast> mirror;
  if (kind == StreamKind::VideoMirror) {
    {
      // Under the slot's lock, the channel already installed is reused; otherwise a new broadcast
      // is installed, so every later viewer shares it.
      auto slot = context.video_mirror_sender.lock();
      const MirrorPublisher* publisher = *slot ? (*slot)->target<MirrorPublisher>() : nullptr;
      if (publisher) {
        mirror = publisher->channel;
      } else {
        mirror = std::make_shared<ByteBroadcast>();
        *slot = MirrorPublisher{mirror};
      }
    }
    // The viewers already watching get the codec configuration again, copied so that it is
    // published with `decoder_config` released.
    const std::optional<server_core::DecoderConfig> config = *context.decoder_config.lock();
    // When no decoder configuration is known yet, nothing is sent.
    if (config) mirror->publish(config->config_nals);
  }

  const auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end()) {
    // Without a key the request is refused, but a mirror request still asks the core for a key
    // frame.
    if (kind == StreamKind::VideoMirror) {
      context.events.send(server_core::core_event::RequestIdr{});
    }
    return make_response(request, http::status::bad_request);
  }
  // The viewer subscribes, and the mirror's key frame is asked for, in its socket task once it
  // holds a viewer place and its handshake has succeeded.
  return Upgrade{kind, std::string(key->value()), std::move(mirror)};
}

Outcome route(const Request& request, const std::optional<std::string>& body_error,
              ConnectionContext& context, const DashboardServices& services, const BodyPeer& peer) {
  const std::string_view target = request.target();
  // The query is dropped, so "/api/ping?x=1" matches "/api/ping".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/ping") return make_response(request, http::status::ok);
  if (path == "/api/version") {
    return make_response(request, http::status::ok, session::running_server_version().to_string());
  }
  if (path == "/api/average-video-latency-ms") {
    Response response = make_response(request, http::status::ok, average_latency_ms(context));
    response.set("content-type", "application/json");
    return response;
  }
  if (path == "/api/set-buttons") return set_buttons(request, body_error, context);
  if (path == "/api/dashboard-request") {
    // The answer's status comes from the dashboard request's interpretation, and its body is
    // empty.
    return make_response(
        request, interpret_dashboard_request(request.body(), body_error, context, services, peer));
  }
  if (path == "/api/events") return open_stream(request, StreamKind::Events, context);
  if (path == "/api/video-mirror") return open_stream(request, StreamKind::VideoMirror, context);
  return make_response(request, http::status::not_found);
}

}  // namespace

void insert_common_headers(http::fields& fields) {
  // `set` replaces any value already present.
  fields.set("cache-control", "no-cache, no-store, must-revalidate");
  fields.set("access-control-allow-origin", "*");
}

Outcome handle_web_request(const Request& request, const std::optional<std::string>& body_error,
                           ConnectionContext& context, const DashboardServices& services,
                           const BodyPeer& peer) {
  switch (request.method()) {
    // The preflight is answered before the X-QUOR check, because a browser preflight does not
    // carry custom headers.
    case http::verb::options:
      return preflight(request, context);
    case http::verb::get:
    case http::verb::post:
      break;
    // Any other method is refused here, HEAD included.
    default:
      return make_response(request, http::status::bad_request, "invalid method");
  }
  const auto quor = request.find("X-QUOR");
  // Beast finds the header regardless of case, but its value must be exactly "true".
  if (quor == request.end() || quor->value() != "true") {
    return make_response(request, http::status::bad_request, "missing X-QUOR header");
  }
  Outcome outcome = route(request, body_error, context, services, peer);
  // Only a plain answer gets the common headers; an upgrade or handler error passes through
  // unchanged.
  if (auto* response = std::get_if<Response>(&outcome)) insert_common_headers(*response);
  return outcome;
}

}  // namespace quor::web_server
