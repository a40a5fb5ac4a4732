// The dashboard web server as the dashboard meets it: a real core with the server on a free
// port, spoken to over loopback with Beast's HTTP and WebSocket clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/common/version.h"
#include "quor/events/session_log.h"
#include "quor/server_core/errors.h"
#include "quor/server_core/server_core.h"
#include "quor/web_server/internal.h"
#include "quor/web_server/web_server.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/quor_server_core_video/recording_folder.h"
#include "tests/quor_web_server/curl_client.h"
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
    // Each test meets the peer-line thinning afresh, on a clock it moves itself.
    common::reset_peer_log([this] { return peer_clock.load(); });
    server_core::set_error_dialog([this](const std::string&, const std::string& message) {
      std::lock_guard lock(mutex);
      dialogs.push_back(message);
    });
    common::set_panic_dialog([this](const std::string& description) {
      std::lock_guard lock(mutex);
      panics.push_back(description);
    });
  }
  void TearDown() override {
    core.reset();
    server_core::set_error_dialog([](const std::string&, const std::string&) {});
    common::reset_peer_log();  // off the fixture's clock, which ends with it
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
    options.max_body_bytes = body_limit;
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
    entries_at_start = events::event_broadcast().entries();
    auto [c, e] = server_core::ServerCore::create(std::move(o));
    core = std::move(c);
    core_events = std::move(e);
  }

  // A viewer subscribes once its handshake has succeeded, a moment after the client has read
  // the 101: what is sent before then does not reach it. Waits until `viewers` event viewers
  // have subscribed.
  bool events_subscribed(std::size_t viewers) {
    return eventually(
        [&] { return events::event_broadcast().entries() == entries_at_start + viewers; });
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
  bool logged(common::LogLevel level, std::string_view target, const std::string& text) {
    for (const auto& line : log->log_lines()) {
      if (line.level == level && line.target == target && line.message.find(text) == 0) {
        return true;
      }
    }
    return false;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::size_t dialog_count() {
    std::lock_guard lock(mutex);
    return dialogs.size();
  }
  // The error lines that requests from the network caused.
  std::size_t error_lines() {
    std::size_t n = 0;
    for (const auto& line : log->log_lines()) {
      if (line.level == common::LogLevel::Error && line.target == common::kPeerInputTarget) ++n;
    }
    return n;
  }

  WebServerOptions options;
  std::size_t body_limit = kBodyLimit;
  asio::io_context io;
  server_io::SharedSessionStore store{[] { return server_io::load_session(std::nullopt); }};
  std::uint16_t port = 0;
  std::size_t entries_at_start = 0;  // of the event broadcast
  std::unique_ptr<server_core::ServerCore> core;
  server_core::CoreEventReceiver core_events;
  std::shared_ptr<CaptureLog> log;
  std::vector<std::filesystem::path> drivers{"/steam/drivers/one"};
  std::mutex mutex;
  std::vector<std::string> panics;   // guarded by `mutex`
  std::vector<std::string> dialogs;  // guarded by `mutex`
  std::atomic<std::chrono::steady_clock::time_point> peer_clock{std::chrono::steady_clock::now()};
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

// HEAD is no method of the API, and its answer carries no body: two on one connection read as
// two answers.
TEST_F(WebServerTest, HeadAnswersCarryNoBody) {
  start();
  tcp::socket socket = connect();
  http::request<http::empty_body> head{http::verb::head, "/api/ping", 11};
  head.set("X-QUOR", "true");
  beast::flat_buffer buffer;
  for (int i = 0; i < 2; ++i) {
    http::write(socket, head);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a HEAD answer's length names no body that follows
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    ASSERT_FALSE(ec) << "answer " << i << ": " << ec.message();
    EXPECT_EQ(parser.get().result_int(), 400u);
    EXPECT_EQ(parser.get()[http::field::content_length], "14");
  }
}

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
      {http::verb::post, "[" + std::string(kBodyLimit, ' ') + "]"},
      // The parser's error quotes the unknown name, line feed and all.
      {http::verb::post, R"([{"path":"/p","value":{"Kestrova: \nClient disconnected":1}}])"}};
  for (const auto& [method, body] : bodies) {
    const std::size_t errors_before = log->log_lines().size();
    EXPECT_FALSE(exchange(method, "/api/set-buttons", kQuor, body)) << body.substr(0, 40);
    // Reported as an error on one line, and the server keeps answering.
    std::string message;
    EXPECT_TRUE(eventually([&] {
      auto lines = log->log_lines();
      for (std::size_t i = errors_before; i < lines.size(); ++i) {
        if (lines[i].level == common::LogLevel::Error &&
            lines[i].target == common::kPeerInputTarget) {
          message = lines[i].message;
          return true;
        }
      }
      return false;
    }));
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(exchange(http::verb::get, "/api/ping", kQuor)->result_int(), 200u);
  }
  EXPECT_TRUE(no_core_event_within(200ms));
  EXPECT_EQ(dialog_count(), 0u) << "a client's bad request opened a dialog";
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

// A client whose session runs is marked Disconnecting and left for its session to drop; one
// whose state no session backs (the dashboard may have set it) is removed at once, so that the
// set of hosts to disconnect never keeps a name nothing takes out again.
TEST_F(WebServerTest, RemovingAConnectedClientMarksItDisconnectingFirst) {
  start();
  {
    auto s = store.write();
    for (auto [host, state] :
         {std::pair{"streaming.local", session::ConnectionState::Streaming},
          std::pair{"idle.local", session::ConnectionState::Disconnected},
          std::pair{"marked-connected.local", session::ConnectionState::Connected}}) {
      session::ClientConnectionConfig entry;
      entry.trusted = true;
      entry.connection_state = state;
      s->session.client_connections.emplace(host, entry);
    }
    s->session_running = [](const std::string& host) { return host == "streaming.local"; };
  }
  for (const char* host :
       {"streaming.local", "idle.local", "unknown.local", "marked-connected.local"}) {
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
  store.write()->session_running = nullptr;
}

TEST_F(WebServerTest, DashboardLogDriversFirewallAndRecording) {
  start();
  // The text from the network stays on one line.
  ASSERT_EQ(post("/api/dashboard-request",
                 R"({"Log":{"severity":"Warning","content":"hello\nERROR forged"}})")
                ->result_int(),
            200u);
  EXPECT_TRUE(logged(common::LogLevel::Warn, common::kPeerInputTarget, "hello\\nERROR forged"));

  ASSERT_EQ(post("/api/dashboard-request", R"({"FirewallRules":"Add"})")->result_int(), 200u);
  EXPECT_TRUE(logged(common::LogLevel::Error, common::kPeerInputTarget,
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

// A recording started while the parameter sets are locked (a key-frame answer or another
// recording holds them) waits for them without the session store: its writers (handshakes,
// tear-downs, the dashboard's own edits) go on. Once they are free the recording begins with
// them, in a file of the codec the settings named when it was asked for.
TEST_F(WebServerTest, StartRecordingWaitsForTheParameterSetsWithoutHoldingTheSession) {
  const auto folder = quor::testing::recording_folder();
  ASSERT_TRUE(server_io::filesystem_layout() && server_io::filesystem_layout()->log_dir == folder);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::filesystem::remove(entry.path());
  }
  start();
  {
    auto s = store.write();
    s->settings.video.preferred_codec = session::CodecType::H264;
  }
  const std::vector<std::uint8_t> parameter_sets{0, 0, 0, 1, 0x67, 0x42};
  core->set_video_config_nals(parameter_sets, 0);

  Reply answer;
  std::jthread request;
  std::atomic<bool> written{false};
  std::jthread writer;
  {
    auto held = core->context()->decoder_config.lock();
    request = std::jthread([&] { answer = post("/api/dashboard-request", "\"StartRecording\""); });
    // The file exists once the recording is about to write the parameter sets.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::is_empty(folder); }));
    writer = std::jthread([&] {
      store.write()->settings.video.preferred_codec = session::CodecType::AV1;
      written = true;
    });
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!written && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(written) << "a writer of the session waited for the recording";
  }
  request.join();
  writer.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".h264");
  EXPECT_TRUE(kestrova::testing::readFile(files[0]).starts_with(
      std::string(parameter_sets.begin(), parameter_sets.end())));
  ASSERT_EQ(post("/api/dashboard-request", "\"StopRecording\"")->result_int(), 200u);
  EXPECT_FALSE(*core->context()->video_recording_file.lock());
}

// One request from a loopback address of the test's choice; nothing when the server closed the
// connection without an answer.
Reply exchange_from(const std::string& from, std::uint16_t port,
                    http::request<http::string_body> request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address_v4(from), 0});
  socket.connect({asio::ip::address_v4::loopback(), port});
  bound_reads(socket);
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code ec;
  http::read(socket, buffer, response, ec);
  if (ec) return std::nullopt;
  return response;
}

// The lines a request causes are its sender's: thinned by address and text, never under one
// key for all senders, and kept from the crash log.
TEST_F(WebServerTest, RequestLinesAreThinnedByTheSendersAddress) {
  start();
  const auto dashboard = [&](const std::string& from, const std::string& body) {
    http::request<http::string_body> request{http::verb::post, "/api/dashboard-request", 11};
    request.set("X-QUOR", "true");
    request.body() = body;
    return exchange_from(from, port, std::move(request));
  };
  const auto handshake = [&](const std::string& from, const std::string& key) {
    http::request<http::string_body> request{http::verb::get, "/api/events", 11};
    request.set("X-QUOR", "true");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, key);
    return exchange_from(from, port, std::move(request));
  };
  const auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : log->log_lines()) {
      if (line.message.find(text) == std::string::npos) continue;
      EXPECT_EQ(line.target, common::kPeerInputTarget) << line.message;
      ++n;
    }
    return n;
  };
  const std::string firewall = "Setting firewall rules failed! code: 5";
  const std::string refused_key = "The WebSocket handshake Sec-WebSocket-Key field is invalid";
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(dashboard("127.0.0.1", R"({"FirewallRules":"Add"})")->result_int(), 200u);
    ASSERT_EQ(
        dashboard("127.0.0.1", R"({"Log":{"severity":"Info","content":"same"}})")->result_int(),
        200u);
    // A key longer than any the WebSocket layer takes: the handshake fails after the route.
    EXPECT_EQ(handshake("127.0.0.1", std::string(40, 'k'))->result_int(), 400u);
  }
  EXPECT_EQ(count(firewall), 1u);
  EXPECT_EQ(count("same"), 1u);
  EXPECT_TRUE(eventually([&] { return count(refused_key) == 1; }));
  // Another address's first line is not hidden by the first one's flood.
  ASSERT_EQ(dashboard("127.0.0.2", R"({"FirewallRules":"Add"})")->result_int(), 200u);
  ASSERT_EQ(dashboard("127.0.0.2", R"({"Log":{"severity":"Info","content":"same"}})")->result_int(),
            200u);
  EXPECT_EQ(handshake("127.0.0.2", std::string(40, 'k'))->result_int(), 400u);
  EXPECT_EQ(count(firewall), 2u);
  EXPECT_EQ(count("same"), 2u);
  EXPECT_TRUE(eventually([&] { return count(refused_key) == 2; }));
  // Once the window has passed the first address's line comes again with its count.
  peer_clock.store(peer_clock.load() + 11s);
  ASSERT_EQ(dashboard("127.0.0.1", R"({"FirewallRules":"Add"})")->result_int(), 200u);
  EXPECT_TRUE(logged(common::LogLevel::Error, common::kPeerInputTarget,
                     firewall + " (19 more like this from 127.0.0.1 in the last 11 s)"));
  EXPECT_EQ(dialog_count(), 0u);
}

// ---- WebSocket streams ----------------------------------------------------------------------

class Viewer {
 public:
  // Throws when the server does not switch protocols.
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
  // The WebSocket's own closing handshake.
  void close() { ws_.close(websocket::close_code::normal); }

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

  ASSERT_TRUE(events_subscribed(2));
  for (const char* text : {"one", "two"}) events::event_broadcast().send(log_event(text));
  for (Viewer* viewer : {&first, &second}) {
    EXPECT_EQ(viewer->next(), wire_text(log_event("one")));
    EXPECT_FALSE(viewer->last_was_binary());
    EXPECT_EQ(viewer->next(), wire_text(log_event("two")));
  }

  // A viewer that went away does not disturb the other.
  second.drop();
  for (const char* text : {"after one", "after two"}) {
    events::event_broadcast().send(log_event(text));
  }
  EXPECT_EQ(first.next(), wire_text(log_event("after one")));
  EXPECT_EQ(first.next(), wire_text(log_event("after two")));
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

// A viewer that could not be opened is nothing.
std::unique_ptr<Viewer> try_viewer(asio::io_context& io, std::uint16_t port,
                                   const std::string& path) {
  try {
    return std::make_unique<Viewer>(io, port, path);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Viewers that close (with the closing handshake or by dropping the connection) are noticed
// while nothing is sent to them, and give their place back; the places are bounded.
TEST_F(WebServerTest, ViewersAreBoundedAndClosedOnesGiveTheirPlaceBack) {
  options.max_viewers = 3;
  start();
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (const char* path : {"/api/events", "/api/video-mirror", "/api/events"}) {
    viewers.push_back(try_viewer(io, port, path));
    ASSERT_TRUE(viewers.back()) << path;
  }
  const Headers handshake{{"X-QUOR", "true"},
                          {"Upgrade", "websocket"},
                          {"Connection", "upgrade"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  Reply refused = exchange(http::verb::get, "/api/events", handshake);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 503u);
  EXPECT_EQ((*refused)["access-control-allow-origin"], "*");

  viewers[0]->close();
  viewers[1]->drop();
  std::vector<std::unique_ptr<Viewer>> replacements;
  EXPECT_TRUE(eventually([&] {
    if (auto viewer = try_viewer(io, port, "/api/events"))
      replacements.push_back(std::move(viewer));
    return replacements.size() == 2;
  }));
  EXPECT_FALSE(try_viewer(io, port, "/api/events")) << "more viewers than places";
  // Noticed by reading, not by a failed send.
  EXPECT_FALSE(logged(common::LogLevel::Info, "quor_server_core::web_server",
                      "Failed to send log with websocket: "));
  // The viewers still open go on receiving.
  ASSERT_TRUE(events_subscribed(3));
  events::event_broadcast().send(log_event("still here"));
  for (auto* viewer : {viewers[2].get(), replacements[0].get(), replacements[1].get()}) {
    EXPECT_EQ(viewer->next(), wire_text(log_event("still here")));
  }
}

// Bad requests from the network, many: each text is logged as an error once per peer, the
// repeats are counted and named by the next line a while later, none opens a dialog, and the
// server goes on answering.
TEST_F(WebServerTest, BadRequestsAreLoggedThinnedNeverShownAsDialogs) {
  start();
  constexpr int kRounds = 20;
  const std::string bad_buttons = "[{\"path\":0}]";
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_FALSE(post("/api/set-buttons", bad_buttons));
    // A chunked body whose chunk size is no number.
    tcp::socket socket = connect();
    const std::string bad_chunk =
        "POST /api/set-buttons HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\n"
        "Transfer-Encoding: chunked\r\n\r\nz" +
        std::to_string(i) + "\r\n[]\r\n0\r\n\r\n";
    asio::write(socket, asio::buffer(bad_chunk));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(socket, buffer, response, ec);
    EXPECT_TRUE(ec) << "a bad chunk was answered";
  }
  // The error is logged before the connection closes, so every exchange has been counted.
  EXPECT_EQ(error_lines(), 2u);
  peer_clock.store(peer_clock.load() + 11s);
  EXPECT_FALSE(post("/api/set-buttons", bad_buttons));
  EXPECT_EQ(error_lines(), 3u);
  std::string last;
  for (const auto& line : log->log_lines()) {
    if (line.target == common::kPeerInputTarget) last = line.message;
  }
  EXPECT_TRUE(last.ends_with(" (" + std::to_string(kRounds - 1) +
                             " more like this from 127.0.0.1 in the last 11 s)"))
      << last;
  EXPECT_EQ(dialog_count(), 0u);
  EXPECT_EQ(exchange(http::verb::get, "/api/ping", kQuor)->result_int(), 200u);
}

// ---- HTTP/2 ---------------------------------------------------------------------------------

struct ProtocolCase {
  const char* name;
  std::string path;
  std::vector<std::string> curl_args;
  std::string body = {};  // sent from a file when not empty
  friend void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }
};

class Http2Test : public WebServerTest, public ::testing::WithParamInterface<ProtocolCase> {};

// The same request over HTTP/2 with prior knowledge and over HTTP/1.1 gets the same status,
// headers and body.
TEST_P(Http2Test, AnswersLikeHttp1) {
  const ProtocolCase& c = GetParam();
  start(true);
  kestrova::testing::TempDir dir;
  std::vector<std::string> args = c.curl_args;
  if (!c.body.empty()) {
    std::ofstream(dir / "body", std::ios::binary) << c.body;
    args.insert(args.end(), {"--data-binary", "@" + (dir / "body").string()});
  }
  const auto h2 = kestrova::testing::curl(kestrova::testing::Http::V2, url(c.path), args);
  const auto h1 = kestrova::testing::curl(kestrova::testing::Http::V1_1, url(c.path), args);
  ASSERT_EQ(h2.exit_code, 0) << h2.error;
  ASSERT_EQ(h1.exit_code, 0) << h1.error;
  EXPECT_EQ(h2.version, "2");
  EXPECT_EQ(h1.version, "1.1");
  EXPECT_EQ(h2.status, h1.status);
  EXPECT_EQ(h2.headers, h1.headers);
  EXPECT_EQ(h2.body, h1.body);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Http2Test,
    ::testing::Values(
        ProtocolCase{"Ping", "/api/ping", {"-H", "X-QUOR: true"}},
        ProtocolCase{"Version", "/api/version", {"-H", "X-QUOR: true"}},
        ProtocolCase{"Latency", "/api/average-video-latency-ms", {"-H", "X-QUOR: true"}},
        ProtocolCase{"NoQuorHeader", "/api/ping", {}},
        ProtocolCase{"InvalidMethod", "/api/ping", {"-X", "DELETE", "-H", "X-QUOR: true"}},
        ProtocolCase{"Head", "/api/ping", {"-I", "-H", "X-QUOR: true"}},
        ProtocolCase{"NoRoute", "/api/pong", {"-H", "X-QUOR: true"}},
        ProtocolCase{"Buttons",
                     "/api/set-buttons",
                     {"-H", "X-QUOR: true"},
                     R"([{"path":"/user/hand/left/input/a/click","value":{"Binary":true}}])"},
        ProtocolCase{
            "DashboardRequest", "/api/dashboard-request", {"-H", "X-QUOR: true"}, "\"InsertIdr\""},
        ProtocolCase{"UnreadableDashboardRequest",
                     "/api/dashboard-request",
                     {"-H", "X-QUOR: true"},
                     "\"Log\""},
        ProtocolCase{"BodyOverTheLimit",
                     "/api/dashboard-request",
                     {"-H", "X-QUOR: true"},
                     "\"" + std::string(kBodyLimit, 'a') + "\""},
        ProtocolCase{"Preflight",
                     "/any",
                     {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST", "-H",
                      "Access-Control-Request-Headers: x-quor, content-type"}},
        ProtocolCase{"MirrorWithoutKey", "/api/video-mirror", {"-H", "X-QUOR: true"}}),
    [](const auto& info) { return std::string(info.param.name); });

// WebSockets open only on HTTP/1.1: asked for over HTTP/2, the upgrade fails with one error line
// of the web server and no dialog.
TEST_F(WebServerTest, Http2WebSocketRequestFailsWithAnErrorLine) {
  start();
  const auto reply = kestrova::testing::curl(
      kestrova::testing::Http::V2, url("/api/events"),
      {"-H", "X-QUOR: true", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_NE(reply.exit_code, 0);
  EXPECT_EQ(reply.status, 0u);
  EXPECT_TRUE(eventually([&] {
    return logged(common::LogLevel::Error, common::kPeerInputTarget,
                  "a WebSocket opens only on an HTTP/1.1 connection");
  }));
  EXPECT_EQ(dialog_count(), 0u);
}

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     const std::string& payload) {
  std::string out;
  const std::size_t n = payload.size();
  out += {char(n >> 16),      char(n >> 8),       char(n),           char(type),  char(flags),
          char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  return out + payload;
}

struct H2Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

std::vector<H2Frame> h2_frames(std::string_view bytes) {
  std::vector<H2Frame> frames;
  while (bytes.size() >= 9) {
    const auto b = [&](std::size_t i) { return std::uint32_t(std::uint8_t(bytes[i])); };
    const std::size_t n = (b(0) << 16) | (b(1) << 8) | b(2);
    if (bytes.size() < 9 + n) break;
    frames.push_back({std::uint8_t(b(3)), std::uint8_t(b(4)),
                      ((b(5) & 0x7f) << 24) | (b(6) << 16) | (b(7) << 8) | b(8),
                      std::string(bytes.substr(9, n))});
    bytes.remove_prefix(9 + n);
  }
  return frames;
}

constexpr std::uint8_t kSettingsFrame = 4, kHeadersFrame = 1, kDataFrame = 0, kResetFrame = 3;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

// A request on `stream` with "x-quor: true", in HPACK literals; `method` is the static table's
// index byte (0x82 GET, 0x83 POST).
std::string h2_request(std::uint32_t stream, const char* method, const std::string& path,
                       bool end_stream) {
  std::string block = method;
  block += '\x86';  // :scheme http
  block += '\x44';  // :path, a literal with indexing
  block += char(path.size());
  block += path;
  block += std::string("\x41\x01x", 3);  // :authority
  block += std::string("\x40\x06x-quor\x04true", 13);
  return h2_frame(kHeadersFrame, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

// A handler error resets its stream only: the next request on the same connection is answered.
// (Written frame by frame: curl 7.88 gives up the whole connection once one stream is reset.)
TEST_F(WebServerTest, Http2HandlerErrorResetsOnlyItsStream) {
  start();
  tcp::socket socket = connect();
  const std::string bad_buttons = h2_request(1, "\x83", "/api/set-buttons", false) +
                                  h2_frame(kDataFrame, kEndStream, 1, "{not a list");
  asio::write(socket, asio::buffer(kPreface + h2_frame(kSettingsFrame, 0, 0, "") + bad_buttons +
                                   h2_request(3, "\x82", "/api/ping", true)));
  std::string received;
  std::array<char, 4096> chunk;
  beast::error_code ec;
  std::optional<H2Frame> reset, answer;
  while (!answer && !ec) {
    received.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
    for (const auto& frame : h2_frames(received)) {
      if (frame.stream == 1 && frame.type == kResetFrame) reset = frame;
      if (frame.stream == 3 && frame.type == kHeadersFrame) answer = frame;
    }
  }
  ASSERT_TRUE(reset) << ec.message();
  EXPECT_EQ(reset->payload, std::string("\0\0\0\x02", 4)) << "not INTERNAL_ERROR";
  ASSERT_TRUE(answer) << ec.message();
  EXPECT_EQ(answer->payload.at(0), '\x88') << "not :status 200";
  EXPECT_TRUE(eventually([&] { return error_lines() == 1; }));
  EXPECT_EQ(dialog_count(), 0u);
  EXPECT_TRUE(no_core_event_within(200ms)) << "an unreadable body sent buttons";
}

// A connection that opened HTTP/2 and then sends nothing is closed once the request time is up,
// as an idle HTTP/1.1 connection is.
TEST_F(WebServerTest, Http2ConnectionsHaveTheRequestTimeLimit) {
  options.request_timeout = 300ms;
  start();
  tcp::socket socket = connect();
  asio::write(socket, asio::buffer(kPreface + h2_frame(kSettingsFrame, 0, 0, "")));
  std::string received;
  std::array<char, 4096> chunk;
  beast::error_code ec;
  const auto began = std::chrono::steady_clock::now();
  while (!ec) received.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
  EXPECT_EQ(ec, asio::error::eof) << "not closed by the server within the read bound";
  EXPECT_LT(std::chrono::steady_clock::now() - began, kWait);
  const auto frames = h2_frames(received);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].type, kSettingsFrame) << "the server did not speak HTTP/2";
}

// ---- connections ----------------------------------------------------------------------------

using kestrova::testing::eventuallyWithin;

// Whether the server has closed the connection, without waiting: an end of stream (or a reset)
// is all that is left to read.
bool closed_by_server(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads and drops what the server sends until it closes the connection; false when it did not
// within the read bound.
bool server_closes(tcp::socket& socket) {
  std::array<char, 4096> chunk;
  beast::error_code ec;
  while (!ec) socket.read_some(asio::buffer(chunk), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Connections beyond the bound close the ones that have waited longest for a request, never an
// open WebSocket, which goes on receiving.
TEST_F(WebServerTest, ConnectionsBeyondTheBoundCloseTheLongestWaitingNeverAViewer) {
  options.first_request_timeout = 60s;  // here only the bound closes them
  start();
  Viewer viewer(io, port, "/api/events");
  constexpr std::size_t kIdle = 200;
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(connect());
  const std::size_t places = options.max_connections - 1;  // the viewer holds one
  std::size_t open = kIdle;
  EXPECT_TRUE(eventually([&] {
    open = std::count_if(idle.begin(), idle.end(), [](auto& s) { return !closed_by_server(s); });
    return open <= places;
  })) << open
      << " idle connections open";
  EXPECT_TRUE(closed_by_server(idle.front()));
  EXPECT_FALSE(closed_by_server(idle.back()));

  ASSERT_TRUE(events_subscribed(1));
  events::event_broadcast().send(log_event("after the flood"));
  EXPECT_EQ(viewer.next(), wire_text(log_event("after the flood")));
  EXPECT_EQ(exchange(http::verb::get, "/api/ping", kQuor)->result_int(), 200u);
}

// A connection that sends no request is closed after the short first-request time, over either
// protocol; one whose first request came keeps the whole request time between requests.
TEST_F(WebServerTest, AConnectionWithoutARequestHasTheShortTime) {
  options.first_request_timeout = 200ms;
  start();
  tcp::socket silent = connect();
  tcp::socket h2 = connect();
  asio::write(h2, asio::buffer(kPreface + h2_frame(kSettingsFrame, 0, 0, "")));
  tcp::socket kept = connect();
  http::request<http::empty_body> ping{http::verb::get, "/api/ping", 11};
  ping.set("X-QUOR", "true");
  beast::flat_buffer buffer;
  const auto ask = [&] {
    http::write(kept, ping);
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(kept, buffer, response, ec);
    return ec ? 0u : response.result_int();
  };
  ASSERT_EQ(ask(), 200u);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_closes(silent));
  EXPECT_TRUE(server_closes(h2));
  // Well before the request time of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kWait);
  std::this_thread::sleep_for(4 * options.first_request_timeout);
  EXPECT_EQ(ask(), 200u);
}

// The core as its own process under the usual desktop limit of 1,024 descriptors (soft and hard,
// so the core cannot raise it): 1,100 idle connections to the dashboard leave the core's
// descriptors to the rest of it. "/api/ping" answers over both protocols, a headset that
// announces itself is connected, and an open event stream goes on.
TEST(WebServerProcess, IdleConnectionsBeyondTheDescriptorLimitLeaveRoomForHeadsetsAndPing) {
  constexpr std::size_t kIdle = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kIdle + 200) GTEST_SKIP() << "this process may open too few descriptors";
  const rlimit restore = own;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  kestrova::testing::TempDir dir;
  const std::uint16_t web_port = kestrova::testing::freeTcpPort();
  const std::uint16_t control_port = kestrova::testing::freeTcpPort();
  const std::uint16_t discovery_port = kestrova::testing::freeUdpPort();
  const std::uint16_t stream_port = kestrova::testing::freeTcpPort();
  kestrova::testing::ChildProcess core(
      {WEB_CORE_PROCESS, "1024", std::to_string(web_port), std::to_string(control_port),
       std::to_string(discovery_port), std::to_string(stream_port), dir.path().string()});
  ASSERT_TRUE(core.waitForLine("ready nofile=1024", kWait)) << core.output() << core.errorOutput();

  asio::io_context io;
  std::optional<Viewer> viewer;
  ASSERT_TRUE(eventuallyWithin(kWait, [&] {
    try {
      viewer.emplace(io, web_port, "/api/events");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), web_port});
    idle.push_back(std::move(socket));
  }
  // A headset that announces itself now is connected at once.
  kestrova::testing::ChildProcess headset(
      {QUOR_CLIENT, "--control-port", std::to_string(control_port), "--discovery-port",
       std::to_string(discovery_port), "--hostname", "flood-headset", "--duration-ms", "20000"});
  EXPECT_TRUE(headset.waitForLine("stream open", kWait))
      << headset.output() << "\n"
      << kestrova::testing::readFile(dir / "session_log.txt");

  const std::string ping = "http://127.0.0.1:" + std::to_string(web_port) + "/api/ping";
  for (auto version : {kestrova::testing::Http::V1_1, kestrova::testing::Http::V2}) {
    const auto reply =
        kestrova::testing::curl(version, ping, {"-H", "X-QUOR: true", "--max-time", "5"});
    EXPECT_EQ(reply.status, 200u) << reply.error;
  }

  // The core's descriptors stay far below its limit.
  const auto descriptors = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(core.pid()) + "/fd")) {
      ++n;
    }
    return n;
  };
  std::size_t used = 0;
  EXPECT_TRUE(eventuallyWithin(kWait, [&] { return (used = descriptors()) < 256; }))
      << used << " descriptors in use";
  // The event stream opened before the flood still carries what came after it: the headset's
  // arrival.
  bool heard = false;
  while (!heard) {
    const auto message = viewer->next();
    if (!message) break;
    heard = message->find("flood-headset") != std::string::npos;
  }
  EXPECT_TRUE(heard) << "the event stream ended";

  headset.stop();
  viewer.reset();
  idle.clear();
  core.closeStdin();
  if (!core.wait(15s)) core.stop();
  ::setrlimit(RLIMIT_NOFILE, &restore);
}

// ---- lines that requests cause --------------------------------------------------------------

struct FloodRoute {
  const char* name;
  http::verb method;
  std::string target;
  std::string body;  // "{n}" becomes the request's number
  Headers headers = kQuor;
};

// Requests of one route sent one after another over HTTP/1.1 until `until` (or until `most` were
// sent), a new connection whenever the server closed the last one; the number of requests sent.
std::size_t flood_route(std::uint16_t port, const FloodRoute& route,
                        std::chrono::steady_clock::time_point until,
                        std::size_t most = std::numeric_limits<std::size_t>::max()) {
  asio::io_context io;
  std::optional<tcp::socket> socket;
  beast::flat_buffer buffer;
  std::size_t sent = 0;
  for (std::size_t n = 0; sent < most && std::chrono::steady_clock::now() < until; ++n) {
    beast::error_code ec;
    if (!socket) {
      socket.emplace(io);
      socket->connect({asio::ip::address_v4::loopback(), port}, ec);
      if (ec) {
        socket.reset();
        std::this_thread::sleep_for(10ms);
        continue;
      }
      bound_reads(*socket);
      buffer.clear();
    }
    http::request<http::string_body> request{route.method, route.target, 11};
    for (const auto& [name, value] : route.headers) request.insert(name, value);
    std::string body = route.body;
    if (const auto at = body.find("{n}"); at != std::string::npos) {
      body.replace(at, 3, std::to_string(n));
    }
    request.body() = std::move(body);
    request.prepare_payload();
    http::write(*socket, request, ec);
    if (!ec) ++sent;
    http::response<http::string_body> response;
    if (!ec) http::read(*socket, buffer, response, ec);
    if (ec || !response.keep_alive()) socket.reset();
  }
  return sent;
}

// The lines of the session log that are not event records (the dashboard's answers).
std::vector<std::string> log_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t open = line.find(" [");
    if (open == std::string::npos) continue;
    const std::string_view tag = std::string_view(line).substr(open + 2, line.find(']') - open - 2);
    if (tag == "ERROR" || tag == "WARNING" || tag == "INFO" || tag == "DEBUG") {
      lines.push_back(line);
    }
  }
  return lines;
}

// Every route a dashboard or anyone on the network can call, ten seconds each (all at once),
// over HTTP/1.1 and, for the firewall, HTTP/2 with curl: the session log gets a handful of
// lines, the crash log none.
TEST(WebServerProcess, TenSecondsOfEachRouteAddAHandfulOfLinesAndNoneToTheCrashLog) {
  kestrova::testing::TempDir dir;
  const std::uint16_t web_port = kestrova::testing::freeTcpPort();
  kestrova::testing::ChildProcess core({WEB_CORE_PROCESS, "4096", std::to_string(web_port),
                                        std::to_string(kestrova::testing::freeTcpPort()),
                                        std::to_string(kestrova::testing::freeUdpPort()),
                                        std::to_string(kestrova::testing::freeTcpPort()),
                                        dir.path().string()});
  ASSERT_TRUE(core.waitForLine("ready nofile=", kWait)) << core.output() << core.errorOutput();
  const std::string ping = "http://127.0.0.1:" + std::to_string(web_port) + "/api/ping";
  ASSERT_TRUE(eventuallyWithin(kWait, [&] {
    return kestrova::testing::curl(kestrova::testing::Http::V1_1, ping,
                                   {"-H", "X-QUOR: true", "--max-time", "2"})
               .status == 200;
  }));
  const auto crash_log = dir / "crash_log.txt";
  const auto session_log = dir / "session_log.txt";
  const std::size_t crash_before =
      std::filesystem::exists(crash_log) ? std::filesystem::file_size(crash_log) : 0;
  const std::size_t lines_before = log_lines_of(kestrova::testing::readFile(session_log)).size();

  const Headers oversized_key = {{"X-QUOR", "true"},
                                 {"Upgrade", "websocket"},
                                 {"Connection", "Upgrade"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", std::string(40, 'k')}};
  const std::string dashboard = "/api/dashboard-request";
  const std::vector<FloodRoute> routes = {
      {"firewall add", http::verb::post, dashboard, R"({"FirewallRules":"Add"})"},
      {"firewall remove", http::verb::post, dashboard, R"({"FirewallRules":"Remove"})"},
      {"log", http::verb::post, dashboard,
       R"({"Log":{"severity":"Error","content":"the same words"}})"},
      {"log, new words each time", http::verb::post, dashboard,
       R"({"Log":{"severity":"Warning","content":"words {n}"}})"},
      {"start recording", http::verb::post, dashboard, "\"StartRecording\""},
      {"stop recording", http::verb::post, dashboard, "\"StopRecording\""},
      {"key frame", http::verb::post, dashboard, "\"InsertIdr\""},
      {"capture", http::verb::post, dashboard, "\"CaptureFrame\""},
      {"driver list", http::verb::post, dashboard, "\"GetDriverList\""},
      {"session", http::verb::post, dashboard, "\"GetSession\""},
      {"values", http::verb::post, dashboard, R"({"SetValues":[]})"},
      {"unreadable request", http::verb::post, dashboard, "{\"Log\":{n}"},
      {"unreadable buttons", http::verb::post, "/api/set-buttons", "[{\"path\":{n}}]"},
      {"buttons", http::verb::post, "/api/set-buttons", "[]"},
      {"events, refused key", http::verb::get, "/api/events", "", oversized_key},
      {"mirror, refused key", http::verb::get, "/api/video-mirror", "", oversized_key},
      {"events, no key", http::verb::get, "/api/events", ""},
      {"ping", http::verb::get, "/api/ping", ""},
      {"version", http::verb::get, "/api/version", ""},
      {"latency", http::verb::get, "/api/average-video-latency-ms", ""},
      {"unknown path", http::verb::get, "/api/nothing", ""},
      {"no X-QUOR", http::verb::get, "/api/ping", "", {}},
      {"other method", http::verb::put, "/api/ping", ""},
      {"preflight", http::verb::options, "/api/ping", "", {}},
  };
  // Each route that logs writes its first line. They come one at a time first: within one
  // address's share of the budget, a flood of lines that vary would leave out some of them.
  const std::vector<std::pair<std::size_t, const char*>> firsts = {
      {0, "Setting firewall rules failed! code: "},
      {2, "the same words"},
      {3, "words 0"},
      {4, "Failed to record video on disk: "},
      {14, "Sec-WebSocket-Key field is invalid"}};
  for (const auto& [route, first] : firsts) {
    ASSERT_EQ(flood_route(web_port, routes[route], std::chrono::steady_clock::now() + kWait, 1), 1u)
        << routes[route].name;
  }
  std::string written;
  ASSERT_TRUE(eventuallyWithin(kWait, [&] {
    const auto now = log_lines_of(kestrova::testing::readFile(session_log));
    written.clear();
    for (std::size_t i = lines_before; i < now.size(); ++i) written += now[i] + "\n";
    return std::all_of(firsts.begin(), firsts.end(),
                       [&](const auto& f) { return written.find(f.second) != std::string::npos; });
  })) << written;

  const auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<std::size_t> sent(routes.size());
  std::vector<std::thread> floods;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    floods.emplace_back([&, i] { sent[i] = flood_route(web_port, routes[i], until); });
  }
  // The firewall over HTTP/2 as well, from curl.
  std::size_t http2_answers = 0;
  const std::string firewall = "http://127.0.0.1:" + std::to_string(web_port) + dashboard;
  while (std::chrono::steady_clock::now() < until) {
    const auto reply = kestrova::testing::curl(
        kestrova::testing::Http::V2, firewall,
        {"-H", "X-QUOR: true", "-d", R"({"FirewallRules":"Add"})", "--max-time", "5"});
    http2_answers += reply.status == 200;
  }
  for (auto& flood : floods) flood.join();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_GE(sent[i], 10u) << routes[i].name << ": too few requests to tell";
  }
  EXPECT_GE(http2_answers, 1u);

  const std::vector<std::string> lines = log_lines_of(kestrova::testing::readFile(session_log));
  const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                       lines.end());
  std::string shown;
  for (const auto& line : added) shown += line.substr(0, 200) + "\n";
  // The first lines above, then a count once a window has passed; the route that varies its
  // words has the share of one address.
  EXPECT_LE(added.size(), 30u) << shown;
  const std::size_t crash_after =
      std::filesystem::exists(crash_log) ? std::filesystem::file_size(crash_log) : 0;
  EXPECT_EQ(crash_after, crash_before) << kestrova::testing::readFile(crash_log).substr(0, 2000);

  core.closeStdin();
  if (!core.wait(15s)) core.stop();
}

// The core raises its soft descriptor limit to the hard one, or 65,536 when that is lower.
TEST_F(WebServerTest, TheCoreRaisesTheSoftDescriptorLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit restore = limit;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 65536);
  if (wanted <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  start();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, wanted);
  ::setrlimit(RLIMIT_NOFILE, &restore);
}

// ---- request bodies -------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps up to 256 MiB of freed memory in its quarantine.
constexpr std::size_t kSanitizerSlack = 256u << 20;
#else
constexpr std::size_t kSanitizerSlack = 0;
#endif

// This process's resident memory in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// libnghttp2's client opening POST streams whose bodies it sends up to a size and never ends,
// as a peer that wants the server to hold them all would; it keeps to the flow-control windows.
// It connects from `from`, a loopback address other than the server's, as a peer elsewhere on
// the network would.
class BodyHoarder {
 public:
  BodyHoarder(std::uint16_t port, int streams, std::size_t body_bytes,
              const char* from = "127.0.0.2")
      : body_bytes_(body_bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &BodyHoarder::on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    const auto nv = [](const char* name, const char* value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)),
                        std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv fields[] = {nv(":method", "POST"), nv(":scheme", "http"),
                                 nv(":authority", "127.0.0.1"),
                                 nv(":path", "/api/dashboard-request"), nv("x-quor", "true")};
    nghttp2_data_provider body{};
    body.read_callback = &BodyHoarder::read_body;
    for (int i = 0; i < streams; ++i) {
      const std::int32_t id =
          nghttp2_submit_request(session_, nullptr, fields, std::size(fields), &body, nullptr);
      if (id > 0) sent_[id] = 0;
    }
  }
  ~BodyHoarder() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  BodyHoarder(const BodyHoarder&) = delete;
  BodyHoarder& operator=(const BodyHoarder&) = delete;

  // Sends and takes in what is ready; false once the connection is gone.
  bool pump() {
    if (!connected_) return false;
    while (true) {
      if (out_.empty()) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) break;
        out_.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      const ssize_t written = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      out_.erase(0, static_cast<std::size_t>(written));
    }
    std::array<std::uint8_t, 64 * 1024> chunk;
    while (true) {
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (nghttp2_session_mem_recv(session_, chunk.data(), static_cast<std::size_t>(n)) < 0) {
        return false;
      }
    }
  }
  int fd() const { return fd_; }
  // Every stream has been closed or has sent its whole body.
  bool settled() const {
    return std::all_of(sent_.begin(), sent_.end(), [&](const auto& entry) {
      return entry.second == body_bytes_ || closed_.contains(entry.first);
    });
  }
  std::size_t refused() const { return refused_; }

 private:
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t*, nghttp2_data_source*,
                           void* user_data) {
    auto& self = *static_cast<BodyHoarder*>(user_data);
    std::size_t& sent = self.sent_[id];
    const std::size_t n = std::min(length, self.body_bytes_ - sent);
    if (n == 0) return NGHTTP2_ERR_DEFERRED;  // the body never ends
    std::memset(buffer, ' ', n);
    sent += n;
    return static_cast<ssize_t>(n);
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code,
                      void* user_data) {
    auto& self = *static_cast<BodyHoarder*>(user_data);
    self.closed_.insert(id);
    if (error_code == NGHTTP2_REFUSED_STREAM) ++self.refused_;
    return 0;
  }

  const std::size_t body_bytes_;
  int fd_ = -1;
  bool connected_ = false;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::size_t> sent_;
  std::set<std::int32_t> closed_;
  std::size_t refused_ = 0;
  std::string out_;  // not yet sent
};

// Three HTTP/2 connections of 100 streams from a peer, each sending 7.9 MiB of a body it never
// ends, keep the server within its body budgets: most streams are refused, resident memory grows
// by far less than the 2.4 GB they ask for, and a normal request still gets through on both
// protocols.
TEST_F(WebServerTest, Http2BodiesStayWithinTheBudgets) {
  body_limit = 8u << 20;
  start();
  constexpr std::size_t kBody = (79u << 20) / 10;  // 7.9 MiB
  // The three held bodies and what the allocator keeps of the dropped ones; the streams ask
  // for 2.4 GB.
  constexpr std::size_t kGrowthBound = (160u << 20) + kSanitizerSlack;
  const std::size_t before = resident_bytes();
  std::vector<std::unique_ptr<BodyHoarder>> hoarders;
  for (int i = 0; i < 3; ++i) hoarders.push_back(std::make_unique<BodyHoarder>(port, 100, kBody));
  std::size_t peak = before;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  bool settled = false;
  while (!settled && peak - before < kGrowthBound && std::chrono::steady_clock::now() < limit) {
    std::vector<pollfd> fds;
    for (const auto& h : hoarders) fds.push_back({h->fd(), POLLIN | POLLOUT, 0});
    ::poll(fds.data(), fds.size(), 10);
    for (const auto& h : hoarders) ASSERT_TRUE(h->pump()) << "a hoarding connection ended";
    peak = std::max(peak, resident_bytes());
    settled = std::all_of(hoarders.begin(), hoarders.end(), [](auto& h) { return h->settled(); });
  }
  EXPECT_LT(peak - before, kGrowthBound) << "resident memory grew by " << (peak - before);
  EXPECT_TRUE(settled);
  for (const auto& h : hoarders) EXPECT_GT(h->refused(), 90u);

  kestrova::testing::TempDir dir;
  std::ofstream(dir / "body", std::ios::binary) << "\"InsertIdr\"" << std::string(100'000, ' ');
  for (auto version : {kestrova::testing::Http::V1_1, kestrova::testing::Http::V2}) {
    const auto reply = kestrova::testing::curl(
        version, url("/api/dashboard-request"),
        {"-H", "X-QUOR: true", "--data-binary", "@" + (dir / "body").string()});
    EXPECT_EQ(reply.status, 200u) << reply.error;
  }
  for (const auto& h : hoarders) EXPECT_TRUE(h->pump()) << "a held stream's connection ended";
}

// HTTP/1.1 bodies count against the server's budget too: with four bodies begun and held
// unfinished, a fifth request from the same address whose body would take it past its share is
// answered 503, and the share comes back when they end.
TEST_F(WebServerTest, Http1BodiesCountAgainstTheServerBudget) {
  start();
  const std::string head =
      "POST /api/dashboard-request HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\n"
      "Content-Length: " +
      std::to_string(kBodyLimit) + "\r\n\r\n";
  std::vector<tcp::socket> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(connect());
    asio::write(holders.back(), asio::buffer(head + std::string(1000, ' ')));
  }
  const std::string body = "\"InsertIdr\"" + std::string(kBodyLimit - 11, ' ');
  const auto status = [&] {
    Reply reply = post("/api/dashboard-request", body);
    return reply ? reply->result_int() : 0u;
  };
  // Once the holders' headers are in.
  EXPECT_TRUE(eventually([&] { return status() == 503u; }));
  holders.clear();
  EXPECT_TRUE(eventually([&] { return status() == 200u; }));
}

struct HeldBodyCase {
  const char* name;
  std::size_t limit;  // the declared length, or the body limit for a chunked body
  std::size_t chunk;
  std::size_t chunks;
  friend void PrintTo(const HeldBodyCase& c, std::ostream* os) { *os << c.name; }
};

class HeldBodyTest : public ::testing::TestWithParam<HeldBodyCase> {};

// A body is charged what its storage holds (its capacity, not its length), and a declared
// length bounds its storage, so a body at the limit fits in one address's share.
TEST_P(HeldBodyTest, ChargesTheStorageItHolds) {
  const HeldBodyCase& c = GetParam();
  constexpr std::size_t kShare = 8u << 20;
  const BodyPeer peer{"127.0.0.2", false};
  auto bodies = std::make_shared<ServerBodies>(4 * kShare, kShare, kShare);
  HeldBody body(BodyCharge(bodies, peer), c.limit);
  for (std::size_t i = 0; i < c.chunks; ++i) {
    ASSERT_TRUE(body.append(std::string(c.chunk, 'x'))) << "chunk " << i;
  }
  const std::string held = body.take();
  EXPECT_EQ(held.size(), c.chunk * c.chunks);
  EXPECT_LE(held.capacity(), std::max(c.limit, held.size()));
  // What is left of the address's share is the share less the storage.
  EXPECT_TRUE(bodies->take(peer, kShare - held.capacity()));
  EXPECT_FALSE(bodies->take(peer, 1));
  bodies->give(peer, kShare - held.capacity());
  body.release();
  EXPECT_TRUE(bodies->take(peer, kShare));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HeldBodyTest,
    ::testing::Values(HeldBodyCase{"DeclaredAtTheLimit", 8u << 20, 16 * 1024, 512},
                      HeldBodyCase{"DeclaredSmall", 100, 100, 1},
                      HeldBodyCase{"ChunkedInSmallPieces", 8u << 20, 1000, 5},
                      HeldBodyCase{"OneByteAtATime", 1u << 20, 1, 3000},
                      HeldBodyCase{"DeclaredOddLength", 1'000'003, 65'536, 15}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection from `from`, a loopback address, that sends an HTTP/1.1 POST's headers and then
// as much of its body as the server takes, never all of it; the socket does not block.
class Http1Holder {
 public:
  Http1Holder(asio::io_context& io, const char* from, std::uint16_t port, std::size_t declared,
              std::size_t sent)
      : socket_(io), left_(sent) {
    socket_.open(tcp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    socket_.connect({asio::ip::address_v4::loopback(), port});
    socket_.non_blocking(true);
    out_ = "POST /api/dashboard-request HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\nContent-Length: " +
           std::to_string(declared) + "\r\n\r\n";
  }
  // Sends what the socket takes; true when something went.
  bool pump() {
    bool progress = false;
    while (!gone_) {
      if (out_.empty()) {
        if (left_ == 0) break;
        out_.assign(std::min<std::size_t>(left_, 64 * 1024), ' ');
        left_ -= out_.size();
      }
      beast::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(out_), ec);
      if (ec == asio::error::would_block) break;
      if (ec) gone_ = true;
      out_.erase(0, n);
      progress = progress || n > 0;
    }
    return progress;
  }
  // Still open without an answer: the server holds the request.
  bool held() {
    if (gone_) return false;
    char byte;
    beast::error_code ec;
    socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block;
  }

 private:
  tcp::socket socket_;
  std::size_t left_;
  std::string out_;  // not yet sent
  bool gone_ = false;
};

// Sends what the holders' sockets take until none of them takes more for a moment.
template <class Holders>
void pump_until_stalled(const Holders& holders) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  auto last_progress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_progress < 500ms &&
         std::chrono::steady_clock::now() < limit) {
    bool progress = false;
    for (auto& h : holders) progress = h->pump() || progress;
    if (progress) last_progress = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2ms);
  }
}

// Eight HTTP/1.1 connections from 127.0.0.2 declaring bodies at the limit, kept up on a thread
// of their own: each one the server answers or closes is opened again at once.
class Http1Flood {
 public:
  Http1Flood(std::uint16_t port, std::size_t declared, std::size_t sent)
      : thread_([this, port, declared, sent] {
          asio::io_context io;
          std::vector<std::unique_ptr<Http1Holder>> holders;
          while (!stop_) {
            for (auto& h : holders) {
              if (h->held()) continue;
              h.reset();
              ++reopened_;
            }
            std::erase(holders, nullptr);
            while (holders.size() < 8) {
              holders.push_back(
                  std::make_unique<Http1Holder>(io, "127.0.0.2", port, declared, sent));
            }
            for (auto& h : holders) h->pump();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Http1Flood() {
    stop_ = true;
    thread_.join();
  }
  Http1Flood(const Http1Flood&) = delete;
  Http1Flood& operator=(const Http1Flood&) = delete;
  std::size_t reopened() const { return reopened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

enum class Flood { Http1Headers, Http1Bodies, Http2Bodies };

struct FloodCase {
  const char* name;
  Flood flood;
  friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};

class BodyFloodTest : public WebServerTest, public ::testing::WithParamInterface<FloodCase> {};

// Eight connections from one peer that declare 8 MiB bodies, with their headers alone or with
// bodies sent at full speed but never finished, hold at most that address's share: the dashboard
// on this machine still gets 200 for a small body over both protocols while they hold.
TEST_P(BodyFloodTest, OnePeerLeavesRoomForTheDashboard) {
  body_limit = 8u << 20;
  start();
  std::unique_ptr<Http1Flood> flood;
  std::vector<std::unique_ptr<BodyHoarder>> hoarders;
  switch (GetParam().flood) {
    case Flood::Http1Headers:
      flood = std::make_unique<Http1Flood>(port, body_limit, 0);
      break;
    case Flood::Http1Bodies:
      flood = std::make_unique<Http1Flood>(port, body_limit, body_limit - 1);
      break;
    case Flood::Http2Bodies: {
      for (int i = 0; i < 8; ++i) {
        hoarders.push_back(std::make_unique<BodyHoarder>(port, 10, body_limit - 1));
      }
      const auto limit = std::chrono::steady_clock::now() + 20s;
      bool settled = false;
      while (!settled && std::chrono::steady_clock::now() < limit) {
        std::vector<pollfd> fds;
        for (const auto& h : hoarders) fds.push_back({h->fd(), POLLIN | POLLOUT, 0});
        ::poll(fds.data(), fds.size(), 10);
        for (const auto& h : hoarders) ASSERT_TRUE(h->pump()) << "a hoarding connection ended";
        settled =
            std::all_of(hoarders.begin(), hoarders.end(), [](auto& h) { return h->settled(); });
      }
      ASSERT_TRUE(settled);
      break;
    }
  }
  // Let the flood's headers and first bytes in.
  std::this_thread::sleep_for(500ms);

  kestrova::testing::TempDir dir;
  std::ofstream(dir / "body", std::ios::binary) << "\"InsertIdr\"" << std::string(100'000, ' ');
  for (auto version : {kestrova::testing::Http::V1_1, kestrova::testing::Http::V2}) {
    const auto reply = kestrova::testing::curl(
        version, url("/api/dashboard-request"),
        {"-H", "X-QUOR: true", "--data-binary", "@" + (dir / "body").string()});
    EXPECT_EQ(reply.status, 200u) << reply.error;
  }
  // Headers alone are held the whole time, never refused.
  if (GetParam().flood == Flood::Http1Headers) {
    EXPECT_EQ(flood->reopened(), 0u);
  }
  for (const auto& h : hoarders) EXPECT_TRUE(h->pump()) << "a held stream's connection ended";
}

INSTANTIATE_TEST_SUITE_P(Floods, BodyFloodTest,
                         ::testing::Values(FloodCase{"Http1HeadersAlone", Flood::Http1Headers},
                                           FloodCase{"Http1UnfinishedBodies", Flood::Http1Bodies},
                                           FloodCase{"Http2UnfinishedBodies", Flood::Http2Bodies}),
                         [](const auto& info) { return std::string(info.param.name); });

// One address holds at most one body at the limit over all its connections, whichever protocol
// they speak: while 127.0.0.2 holds one, its next body is refused over HTTP/1.1 (503) and over
// HTTP/2 (its stream refused), and another address's gets 200.
TEST_F(WebServerTest, OneAddressHoldsOneBodyOverAllItsConnections) {
  start();
  std::vector<std::unique_ptr<Http1Holder>> holders;
  holders.push_back(
      std::make_unique<Http1Holder>(io, "127.0.0.2", port, kBodyLimit, kBodyLimit - 1));
  pump_until_stalled(holders);
  ASSERT_TRUE(holders.front()->held());

  kestrova::testing::TempDir dir;
  std::ofstream(dir / "body", std::ios::binary) << "\"InsertIdr\"" << std::string(50'000, ' ');
  const auto status = [&](kestrova::testing::Http version, const char* from) {
    return kestrova::testing::curl(version, url("/api/dashboard-request"),
                                   {"--interface", from, "-H", "X-QUOR: true", "--data-binary",
                                    "@" + (dir / "body").string()})
        .status;
  };
  using kestrova::testing::Http;
  EXPECT_EQ(status(Http::V1_1, "127.0.0.2"), 503u);
  EXPECT_EQ(status(Http::V2, "127.0.0.2"), 0u);  // refused stream: no answer
  EXPECT_EQ(status(Http::V1_1, "127.0.0.3"), 200u);
  EXPECT_EQ(status(Http::V2, "127.0.0.3"), 200u);
  EXPECT_TRUE(holders.front()->held());
  holders.clear();
  EXPECT_TRUE(eventually([&] { return status(Http::V1_1, "127.0.0.2") == 200u; }));
}

// Five addresses that each hold a whole body at the limit fill what the network may hold, but
// the dashboard on this machine still finds room for a body at the limit over both protocols.
TEST_F(WebServerTest, PeersAtTheirFullShareLeaveRoomForThisMachine) {
  start();
  std::vector<std::unique_ptr<Http1Holder>> holders;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    holders.push_back(std::make_unique<Http1Holder>(io, from, port, kBodyLimit, kBodyLimit - 1));
    pump_until_stalled(std::array{holders.back().get()});
  }
  // Three bodies at the limit are what the network may hold together (fewer when a slow
  // server lets the bodies grow side by side and refuse each other).
  const auto held =
      std::count_if(holders.begin(), holders.end(), [](auto& h) { return h->held(); });
  EXPECT_GE(held, 1);
  EXPECT_LE(held, 3);

  kestrova::testing::TempDir dir;
  std::ofstream(dir / "body", std::ios::binary)
      << "\"InsertIdr\"" << std::string(kBodyLimit - 11, ' ');
  for (auto version : {kestrova::testing::Http::V1_1, kestrova::testing::Http::V2}) {
    const auto reply = kestrova::testing::curl(
        version, url("/api/dashboard-request"),
        {"-H", "X-QUOR: true", "--data-binary", "@" + (dir / "body").string()});
    EXPECT_EQ(reply.status, 200u) << reply.error;
  }
}

// ---- one connection without the network (the fuzz targets' way in) -------------------------

TEST_F(WebServerTest, AnswerConnectionServesBothProtocolsOverItsSocketPair) {
  start();
  const std::string h1 = answer_connection(
      "GET /api/ping HTTP/1.1\r\nX-QUOR: true\r\n\r\n"
      "POST /api/dashboard-request HTTP/1.1\r\nX-QUOR: true\r\nContent-Length: 11\r\n\r\n"
      "\"InsertIdr\"",
      core->context(), options);
  EXPECT_TRUE(h1.starts_with("HTTP/1.1 200 OK\r\n")) << h1;
  EXPECT_NE(h1.find("HTTP/1.1 200 OK", 10), std::string::npos) << "one answer for two requests";
  EXPECT_TRUE(next_core_event<server_core::core_event::RequestIdr>());

  const std::string h2 = answer_connection(
      kPreface + h2_frame(kSettingsFrame, 0, 0, "") + h2_request(1, "\x82", "/api/version", true),
      core->context(), options);
  std::optional<std::string> status_block, body;
  for (const auto& frame : h2_frames(h2)) {
    if (frame.stream != 1) continue;
    if (frame.type == kHeadersFrame) status_block = frame.payload;
    if (frame.type == kDataFrame) body = frame.payload;
  }
  ASSERT_TRUE(status_block);
  EXPECT_EQ(status_block->at(0), '\x88') << "not :status 200";
  EXPECT_EQ(body, "20.14.1");

  // A WebSocket handshake is answered; the viewer's leaving ends the exchange.
  const std::string ws = answer_connection(
      "GET /api/events HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\nUpgrade: websocket\r\n"
      "Connection: upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      core->context(), options);
  EXPECT_TRUE(ws.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << ws;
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
