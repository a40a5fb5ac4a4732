// The dashboard web server as the dashboard meets it: a real core with the server on a free
// port, spoken to over loopback with Beast's HTTP and WebSocket clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor/common/version.h"
#include "quor/events/session_log.h"
#include "quor/server_core/errors.h"
#include "quor/server_core/server_core.h"
#include "quor/web_server/web_server.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/support/test_support.h"

namespace quor::web_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using server_core::CoreEvent;
using testing::CaptureLog;

constexpr std::size_t kBodyLimit = 128 * 1024;
constexpr auto kWait = 10s;

using Headers = std::vector<std::pair<std::string, std::string>>;
using Reply = std::optional<http::response<http::string_body>>;

// A blocking read that never hangs a test: the socket gives up after `kWait`.
void bound_reads(tcp::socket& socket) {
  timeval timeout{static_cast<time_t>(kWait.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = CaptureLog::install();
    server_core::set_error_dialog([](const std::string&, const std::string&) {});
    common::set_panic_dialog([this](const std::string& description) {
      std::lock_guard lock(mutex);
      panics.push_back(description);
    });
  }
  void TearDown() override {
    core.reset();
    CaptureLog::uninstall();
  }

  void start(bool allow_untrusted_http = false) {
    port = kestrova::testing::freeTcpPort();
    {
      auto s = store.write();
      s->session.session_settings.connection.web_server_port = port;
      s->session.session_settings.connection.allow_untrusted_http = allow_untrusted_http;
      s->settings = session::session_to_settings(s->session);
    }
    WebServerOptions options;
    options.max_body_bytes = kBodyLimit;
    options.services.external_drivers_list = [this] {
      return std::optional<std::vector<std::filesystem::path>>(drivers);
    };
    options.services.update_external_drivers =
        [this](const std::vector<std::filesystem::path>& folders, bool add) {
          if (add) drivers.insert(drivers.end(), folders.begin(), folders.end());
          return std::optional<std::string>();
        };
    options.services.write_firewall_rules = [](events::FirewallRuleChange) {
      return std::optional<int>(5);
    };
    server_core::CoreOptions o;
    o.session_store = &store;
    o.start_web_server = web_server_starter(options);
    auto [c, e] = server_core::ServerCore::create(std::move(o));
    core = std::move(c);
    core_events = std::move(e);
  }

  tcp::socket connect() {
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    bound_reads(socket);
    return socket;
  }

  // One request on a fresh connection; nothing when the server closed it without an answer.
  Reply exchange(http::verb method, const std::string& target, const Headers& headers,
                 const std::string& body = {}, const std::string& method_text = {}) {
    http::request<http::string_body> request{method, target, 11};
    if (!method_text.empty()) request.method_string(method_text);
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    request.prepare_payload();
    tcp::socket socket = connect();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(socket, buffer, response, ec);
    if (ec) return std::nullopt;
    return response;
  }
  Reply post(const std::string& target, const std::string& body) {
    return exchange(http::verb::post, target, {{"X-QUOR", "true"}}, body);
  }

  // Waits for the core event the predicate picks; other events are skipped.
  template <class T>
  std::optional<T> next_core_event() {
    const auto limit = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < limit) {
      auto event = core_events.recv_for(std::chrono::milliseconds(100));
      if (event && std::holds_alternative<T>(*event)) return std::get<T>(*event);
    }
    return std::nullopt;
  }
  bool no_core_event_within(std::chrono::milliseconds span) {
    return !core_events.recv_for(span).has_value();
  }

  template <class Predicate>
  bool eventually(Predicate done) {
    const auto limit = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool logged(common::LogLevel level, const std::string& target, const std::string& text) {
    for (const auto& line : log->log_lines()) {
      if (line.level == level && line.target == target && line.message.find(text) == 0) {
        return true;
      }
    }
    return false;
  }

  asio::io_context io;
  server_io::SharedSessionStore store{[] { return server_io::load_session(std::nullopt); }};
  std::uint16_t port = 0;
  std::unique_ptr<server_core::ServerCore> core;
  server_core::CoreEventReceiver core_events;
  std::shared_ptr<CaptureLog> log;
  std::vector<std::filesystem::path> drivers{"/steam/drivers/one"};
  std::mutex mutex;
  std::vector<std::string> panics;  // guarded by `mutex`
};

// ---- routes ---------------------------------------------------------------------------------

struct RouteCase {
  const char* name;
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  unsigned status;
  std::string answer;
  bool common_headers;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class RouteTest : public WebServerTest, public ::testing::WithParamInterface<RouteCase> {};

const Headers kQuor{{"X-QUOR", "true"}};

TEST_P(RouteTest, AnswersWithStatusBodyAndHeaders) {
  const RouteCase& c = GetParam();
  start();
  Reply reply = exchange(http::string_to_verb(c.method), c.target, c.headers, c.body, c.method);
  ASSERT_TRUE(reply) << "no answer";
  EXPECT_EQ(reply->result_int(), c.status);
  EXPECT_EQ(reply->body(), c.answer);
  const auto cache = reply->find("cache-control");
  const auto origin = reply->find("access-control-allow-origin");
  if (c.common_headers) {
    ASSERT_NE(cache, reply->end());
    EXPECT_EQ(cache->value(), "no-cache, no-store, must-revalidate");
    ASSERT_NE(origin, reply->end());
    EXPECT_EQ(origin->value(), "*");
    EXPECT_EQ(cache->name_string(), "cache-control");  // sent in lower case
  } else {
    EXPECT_EQ(cache, reply->end());
    EXPECT_EQ(origin, reply->end());
  }
  if (c.target == "/api/average-video-latency-ms") {
    EXPECT_EQ((*reply)["content-type"], "application/json");
  } else {
    EXPECT_EQ(reply->find(http::field::content_type), reply->end());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(
        RouteCase{"Ping", "GET", "/api/ping", kQuor, "", 200, "", true},
        RouteCase{"PingByPost", "POST", "/api/ping", kQuor, "", 200, "", true},
        RouteCase{
            "LowerCaseHeaderName", "GET", "/api/ping", {{"x-quor", "true"}}, "", 200, "", true},
        RouteCase{"QueryIgnored", "GET", "/api/ping?a=1", kQuor, "", 200, "", true},
        RouteCase{"NoQuorHeader", "GET", "/api/ping", {}, "", 400, "missing X-QUOR header", false},
        RouteCase{"QuorValueInCapitals",
                  "GET",
                  "/api/ping",
                  {{"X-QUOR", "TRUE"}},
                  "",
                  400,
                  "missing X-QUOR header",
                  false},
        RouteCase{"Delete", "DELETE", "/api/ping", kQuor, "", 400, "invalid method", false},
        RouteCase{"UnknownMethod", "BREW", "/api/ping", kQuor, "", 400, "invalid method", false},
        RouteCase{"TrailingSlash", "GET", "/api/ping/", kQuor, "", 404, "", true},
        RouteCase{"Capitals", "GET", "/API/PING", kQuor, "", 404, "", true},
        RouteCase{"NoStaticFiles", "GET", "/", kQuor, "", 404, "", true},
        RouteCase{"Version", "GET", "/api/version", kQuor, "", 200, "20.14.1", true},
        RouteCase{"LatencyWithoutReports", "GET", "/api/average-video-latency-ms", kQuor, "", 200,
                  "0", true},
        RouteCase{"EmptyButtonList", "POST", "/api/set-buttons", kQuor, "[]", 200, "", true},
        RouteCase{"DashboardRequest", "POST", "/api/dashboard-request", kQuor, "\"InsertIdr\"", 200,
                  "", true},
        RouteCase{"VariantMissingItsPayload", "POST", "/api/dashboard-request", kQuor, "\"Log\"",
                  400, "", true},
        RouteCase{"TwoVariantKeys", "POST", "/api/dashboard-request", kQuor,
                  R"({"UnregisterDriver":"/a","InsertIdr":null})", 400, "", true},
        RouteCase{"TrailingText", "POST", "/api/dashboard-request", kQuor, "\"InsertIdr\" x", 400,
                  "", true},
        RouteCase{"SessionThatDoesNotRead", "POST", "/api/dashboard-request", kQuor,
                  R"({"UpdateSession":{"server_version":"20.14.1"}})", 400, "", true},
        RouteCase{"BodyOverTheLimit", "POST", "/api/dashboard-request", kQuor,
                  "\"" + std::string(kBodyLimit, 'a') + "\"", 400, "", true},
        RouteCase{"EventsWithoutKey", "GET", "/api/events", kQuor, "", 400, "", true},
        RouteCase{"EventsWithoutQuor",
                  "GET",
                  "/api/events",
                  {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                  "",
                  400,
                  "missing X-QUOR header",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pre-flight -----------------------------------------------------------------------------

struct PreflightCase {
  const char* name;
  bool allowed_by_session;
  Headers headers;
  bool answered;
  friend void PrintTo(const PreflightCase& c, std::ostream* os) { *os << c.name; }
};

class PreflightTest : public WebServerTest, public ::testing::WithParamInterface<PreflightCase> {};

TEST_P(PreflightTest, AnswersOnlyAllowedRequests) {
  const PreflightCase& c = GetParam();
  start(c.allowed_by_session);
  Reply reply = exchange(http::verb::options, "/any/path", c.headers);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "");
  if (!c.answered) {
    EXPECT_EQ(reply->result_int(), 403u);
    EXPECT_EQ(reply->find("access-control-allow-origin"), reply->end());
    return;
  }
  EXPECT_EQ(reply->result_int(), 200u);
  std::vector<std::pair<std::string, std::string>> cors;
  for (const auto& field : *reply) {
    const std::string name(field.name_string());
    if (name.starts_with("access-control") || name == "cache-control") {
      cors.emplace_back(name, std::string(field.value()));
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"cache-control", "no-cache, no-store, must-revalidate"},
      {"access-control-allow-origin", "*"},
      {"access-control-allow-headers", "content-type, x-quor"},
      {"access-control-allow-methods", "GET, POST, OPTIONS"}};
  EXPECT_EQ(cors, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Preflight, PreflightTest,
    ::testing::Values(PreflightCase{"QuorAndContentType",
                                    true,
                                    {{"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "X-QUOR, Content-Type"}},
                                    true},
                      PreflightCase{"ListedOverTwoHeaders",
                                    true,
                                    {{"Access-Control-Request-Method", "GET"},
                                     {"Access-Control-Request-Headers", "content-type"},
                                     {"Access-Control-Request-Headers", "x-quor"}},
                                    true},
                      PreflightCase{"OffInTheSession",
                                    false,
                                    {{"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "x-quor"}},
                                    false},
                      PreflightCase{"OtherHeaderRequested",
                                    true,
                                    {{"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "x-quor, authorization"}},
                                    false},
                      PreflightCase{"OnlyContentType",
                                    true,
                                    {{"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "content-type"}},
                                    false},
                      PreflightCase{"OtherMethod",
                                    true,
                                    {{"Access-Control-Request-Method", "PUT"},
                                     {"Access-Control-Request-Headers", "x-quor"}},
                                    false},
                      PreflightCase{"NoRequestedHeaders",
                                    true,
                                    {{"Access-Control-Request-Method", "POST"}},
                                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebServerTest, PreflightFollowsTheSessionFromTheNextRequestOn) {
  start(false);
  const Headers preflight{{"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "x-quor"}};
  EXPECT_EQ(exchange(http::verb::options, "/api/ping", preflight)->result_int(), 403u);
  ASSERT_EQ(post("/api/dashboard-request",
                 R"({"SetValues":[{"path":[{"Name":"session_settings"},{"Name":"connection"},)"
                 R"({"Name":"allow_untrusted_http"}],"value":true}]})")
                ->result_int(),
            200u);
  EXPECT_EQ(exchange(http::verb::options, "/api/ping", preflight)->result_int(), 200u);
}

// ---- buttons --------------------------------------------------------------------------------

TEST_F(WebServerTest, SetButtonsSendsOneButtonsEventInBodyOrder) {
  start();
  Reply reply = post("/api/set-buttons",
                     R"([{"path":"/user/hand/left/input/a/click","value":{"Binary":true}},
                         {"path":"/no/such/input","value":{"Scalar":0.25}}])");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200u);
  auto event = next_core_event<server_core::core_event::Buttons>();
  ASSERT_TRUE(event);
  const std::vector<common::ButtonEntry> expected{
      {common::hash_path_id("/user/hand/left/input/a/click"), common::ButtonValue{true}},
      {common::hash_path_id("/no/such/input"), common::ButtonValue{0.25f}}};
  EXPECT_EQ(event->entries, expected);
}

TEST_F(WebServerTest, UnreadableButtonBodiesEndTheExchangeWithoutAnAnswer) {
  start();
  const std::vector<std::pair<http::verb, std::string>> bodies{
      {http::verb::post, R"({"path":"/user/hand/left/input/a/click","value":{"Binary":true}})"},
      {http::verb::get, ""},
      {http::verb::post, "[" + std::string(kBodyLimit, ' ') + "]"}};
  for (const auto& [method, body] : bodies) {
    const std::size_t errors_before = log->log_lines().size();
    EXPECT_FALSE(exchange(method, "/api/set-buttons", kQuor, body)) << body.substr(0, 40);
    // Reported as an error, and the server keeps answering.
    EXPECT_TRUE(eventually([&] {
      auto lines = log->log_lines();
      for (std::size_t i = errors_before; i < lines.size(); ++i) {
        if (lines[i].level == common::LogLevel::Error &&
            lines[i].target == "quor_common::logging") {
          return true;
        }
      }
      return false;
    }));
    EXPECT_EQ(exchange(http::verb::get, "/api/ping", kQuor)->result_int(), 200u);
  }
  EXPECT_TRUE(no_core_event_within(200ms));
}

// ---- dashboard requests ---------------------------------------------------------------------

TEST_F(WebServerTest, DashboardRequestsReachTheCoreAsEvents) {
  start();
  struct Case {
    std::string body;
    std::size_t index;  // of the CoreEvent alternative
  };
  const std::vector<Case> cases{
      {"\"InsertIdr\"", CoreEvent(server_core::core_event::RequestIdr{}).index()},
      {"\"CaptureFrame\"", CoreEvent(server_core::core_event::CaptureFrame{}).index()},
      {"\"RestartSteamvr\"", CoreEvent(server_core::core_event::RestartSteamvr{}).index()},
      {"\"ShutdownSteamvr\"", CoreEvent(server_core::core_event::ShutdownSteamvr{}).index()}};
  for (const auto& c : cases) {
    ASSERT_EQ(post("/api/dashboard-request", c.body)->result_int(), 200u);
    auto event = core_events.recv_for(kWait);
    ASSERT_TRUE(event) << c.body;
    EXPECT_EQ(event->index(), c.index) << c.body;
  }
}

TEST_F(WebServerTest, DashboardRequestsReadAndChangeTheSession) {
  start();
  ASSERT_EQ(post("/api/dashboard-request", " \"GetSession\"\n")->result_int(), 200u);
  auto sessions = log->events_of<events::Session>();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session, session::write(store.read()->session));

  // A path that does not exist changes nothing and announces nothing.
  ASSERT_EQ(
      post("/api/dashboard-request",
           R"({"SetValues":[{"path":[{"Name":"session_settings"},{"Name":"no_such"}],"value":1}]})")
          ->result_int(),
      200u);
  EXPECT_EQ(log->events_of<events::Session>().size(), 1u);

  // A whole session replaces the store's and is announced.
  session::SessionConfig replacement = store.read()->session;
  replacement.session_settings.connection.osc_local_port = 7777;
  const std::string body = nlohmann::json{{"UpdateSession", session::write(replacement)}}.dump();
  ASSERT_EQ(post("/api/dashboard-request", body)->result_int(), 200u);
  EXPECT_EQ(store.read()->settings.connection.osc_local_port, 7777);
  EXPECT_EQ(log->events_of<events::Session>().size(), 2u);
}

TEST_F(WebServerTest, RemovingAConnectedClientMarksItDisconnectingFirst) {
  start();
  {
    auto s = store.write();
    for (auto [host, state] : {std::pair{"streaming.local", session::ConnectionState::Streaming},
                               std::pair{"idle.local", session::ConnectionState::Disconnected}}) {
      session::ClientConnectionConfig entry;
      entry.trusted = true;
      entry.connection_state = state;
      s->session.client_connections.emplace(host, entry);
    }
  }
  for (const char* host : {"streaming.local", "idle.local", "unknown.local"}) {
    const std::string body = R"({"UpdateClientList":{"hostname":")" + std::string(host) +
                             R"(","action":"RemoveEntry"}})";
    ASSERT_EQ(post("/api/dashboard-request", body)->result_int(), 200u) << host;
  }
  const auto clients = store.read()->session.client_connections;
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients.at("streaming.local").connection_state,
            session::ConnectionState::Disconnecting);
  EXPECT_EQ(*core->context()->clients_to_be_removed.lock(),
            std::set<std::string>{"streaming.local"});
  // No connection core runs to finish the removal; shutdown would wait for it.
  store.write()->session.client_connections.clear();
}

TEST_F(WebServerTest, DashboardLogDriversFirewallAndRecording) {
  start();
  // The text from the network stays on one line.
  ASSERT_EQ(post("/api/dashboard-request",
                 R"({"Log":{"severity":"Warning","content":"hello\nERROR forged"}})")
                ->result_int(),
            200u);
  EXPECT_TRUE(
      logged(common::LogLevel::Warn, "quor_server_core::web_server", "hello\\nERROR forged"));

  ASSERT_EQ(post("/api/dashboard-request", R"({"FirewallRules":"Add"})")->result_int(), 200u);
  EXPECT_TRUE(logged(common::LogLevel::Error, "quor_server_core::web_server",
                     "Setting firewall rules failed! code: 5"));

  // Unregistering a folder that is not registered still reports the list.
  ASSERT_EQ(
      post("/api/dashboard-request", R"({"UnregisterDriver":"/not/registered"})")->result_int(),
      200u);
  auto lists = log->events_of<events::DriversList>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].paths, drivers);

  ASSERT_EQ(post("/api/dashboard-request", "\"StopRecording\"")->result_int(), 200u);
  EXPECT_FALSE(*core->context()->video_recording_file.lock());
}

// ---- WebSocket streams ----------------------------------------------------------------------

class Viewer {
 public:
  Viewer(asio::io_context& io, std::uint16_t port, const std::string& path) : ws_(io) {
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    bound_reads(ws_.next_layer());
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set("X-QUOR", "true"); }));
    ws_.handshake(answer_, "127.0.0.1", path);
  }
  // One message; nothing when none came in time.
  std::optional<std::string> next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    binary_ = ws_.got_binary();
    return beast::buffers_to_string(buffer.data());
  }
  bool last_was_binary() const { return binary_; }
  const websocket::response_type& answer() const { return answer_; }
  void drop() { ws_.next_layer().close(); }

 private:
  websocket::stream<tcp::socket> ws_;
  websocket::response_type answer_;
  bool binary_ = false;
};

events::EventMessage log_event(const std::string& text) {
  return {"12:00:00.000", common::LogEntry{common::LogSeverity::Info, text}};
}
std::string wire_text(const events::EventMessage& message) {
  std::string out;
  events::serialize_event_message(out, message);
  return out;
}

TEST_F(WebServerTest, EventStreamFansOutToEveryViewerInOrder) {
  start();
  Viewer first(io, port, "/api/events");
  Viewer second(io, port, "/api/events");
  std::vector<std::pair<std::string, std::string>> handshake;
  for (const auto& field : first.answer()) {
    handshake.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  EXPECT_EQ(first.answer().result_int(), 101u);
  ASSERT_GE(handshake.size(), 5u);
  EXPECT_EQ(handshake[0].first, "upgrade");
  EXPECT_EQ(handshake[1].first, "sec-websocket-accept");
  EXPECT_EQ(handshake[2].first, "connection");
  EXPECT_EQ(first.answer()["cache-control"], "no-cache, no-store, must-revalidate");

  for (const char* text : {"one", "two"}) events::event_broadcast().send(log_event(text));
  for (Viewer* viewer : {&first, &second}) {
    EXPECT_EQ(viewer->next(), wire_text(log_event("one")));
    EXPECT_FALSE(viewer->last_was_binary());
    EXPECT_EQ(viewer->next(), wire_text(log_event("two")));
  }

  // A viewer that went away ends its task with one info line; the other is not disturbed.
  second.drop();
  int sent = 0;
  EXPECT_TRUE(eventually([&] {
    events::event_broadcast().send(log_event("after " + std::to_string(sent++)));
    std::this_thread::sleep_for(20ms);
    return logged(common::LogLevel::Info, "quor_server_core::web_server",
                  "Failed to send log with websocket: ");
  }));
  for (int i = 0; i < sent; ++i) {
    EXPECT_EQ(first.next(), wire_text(log_event("after " + std::to_string(i))));
  }
}

TEST_F(WebServerTest, VideoMirrorStreamsCodecConfigurationsAndAsksForKeyFrames) {
  start();
  Viewer first(io, port, "/api/video-mirror");
  EXPECT_TRUE(next_core_event<server_core::core_event::RequestIdr>());
  const std::vector<std::uint8_t> config{0, 0, 0, 1, 0x40, 0x01, 0xff};
  core->set_video_config_nals(config, 1);
  EXPECT_EQ(first.next(), std::string(config.begin(), config.end()));
  EXPECT_TRUE(first.last_was_binary());

  // A second viewer sends the stored configuration to those already watching, not to itself.
  Viewer second(io, port, "/api/video-mirror");
  EXPECT_TRUE(next_core_event<server_core::core_event::RequestIdr>());
  EXPECT_EQ(first.next(), std::string(config.begin(), config.end()));
  const std::vector<std::uint8_t> next{0, 0, 0, 1, 0x42, 0x01};
  core->set_video_config_nals(next, 1);
  for (Viewer* viewer : {&first, &second}) {
    EXPECT_EQ(viewer->next(), std::string(next.begin(), next.end()));
  }
}

TEST_F(WebServerTest, MirrorRequestWithoutKeyStillCreatesTheChannel) {
  start();
  Reply reply = exchange(http::verb::get, "/api/video-mirror", kQuor);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 400u);
  EXPECT_TRUE(*core->context()->video_mirror_sender.lock());
  EXPECT_TRUE(next_core_event<server_core::core_event::RequestIdr>());
}

// ---- start ----------------------------------------------------------------------------------

TEST_F(WebServerTest, PortInUseIsReportedOnceAndTheCoreGoesOn) {
  tcp::acceptor taken(io, {asio::ip::address_v4::any(), 0});
  port = taken.local_endpoint().port();
  {
    auto s = store.write();
    s->session.session_settings.connection.web_server_port = port;
    s->settings = session::session_to_settings(s->session);
  }
  server_core::CoreOptions o;
  o.session_store = &store;
  o.start_web_server = web_server_starter();
  auto [c, e] = server_core::ServerCore::create(std::move(o));
  core = std::move(c);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !panics.empty();
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0],
            "error binding to 0.0.0.0:" + std::to_string(port) + ": Address already in use");
  EXPECT_TRUE(core->settings_snapshot().connection.web_server_port == port);
}

}  // namespace
}  // namespace quor::web_server
