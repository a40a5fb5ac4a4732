// libFuzzer target for the dashboard web server's requests: the bytes of one connection, read
// in the input's cut size by Beast's parser the way the server reads them (into the server's
// read buffer with its maximum, so that a line which never ends fails its request; headers
// first, the body limit applied once they are in, requests one after the other while the
// connection is kept alive), each request handed to the server's handler with a real core's
// context. The API bodies ("/api/set-buttons", "/api/dashboard-request") are JSON the core reads.
//
// Whatever comes, the handler answers or refuses without throwing, and a GET or POST without
// "X-QUOR: true" is refused before any route sees it.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <limits>
#include <memory>

#include "quor/common/logging.h"
#include "quor/server_core/errors.h"
#include "quor/server_core/server_core.h"
#include "quor/server_io/server_io.h"
#include "quor/web_server/internal.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace beast = boost::beast;
using namespace quor;
using namespace quor::web_server;
using kestrova::fuzz::check;
using kestrova::fuzz::FuzzInput;
using kestrova::fuzz::text_of;

constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr int kMaxRequestsPerConnection = 8;

class DropLogger final : public common::Logger {
 public:
  void log(common::LogLevel, std::string_view, std::string_view) override {}
};

struct Rig {
  server_io::SharedSessionStore store{[] { return server_io::load_session(std::nullopt); }};
  std::unique_ptr<server_core::ServerCore> core;
  server_core::CoreEventReceiver events;
  std::shared_ptr<server_core::ConnectionContext> context;
  DashboardServices services;
};

// A core without connections; the web server's start hands over the context and starts nothing,
// so requests go straight to the handler.
Rig& rig() {
  static Rig* r = [] {
    auto* made = new Rig;
    common::set_logger(std::make_shared<DropLogger>());
    common::set_max_level(static_cast<int>(common::LogLevel::Trace));
    server_core::set_error_dialog([](const std::string&, const std::string&) {});
    made->services.external_drivers_list = [] {
      return std::optional<std::vector<std::filesystem::path>>(
          std::vector<std::filesystem::path>{"/steam/drivers/one"});
    };
    made->services.update_external_drivers = [](const std::vector<std::filesystem::path>&, bool) {
      return std::optional<std::string>();
    };
    made->services.write_firewall_rules = [](events::FirewallRuleChange) {
      return std::optional<int>();
    };
    server_core::CoreOptions options;
    options.session_store = &made->store;
    options.start_web_server = [made](boost::asio::thread_pool&,
                                      std::shared_ptr<server_core::ConnectionContext> context) {
      made->context = std::move(context);
    };
    auto [core, events] = server_core::ServerCore::create(std::move(options));
    made->core = std::move(core);
    made->events = std::move(events);
    if (!made->context) kestrova::fuzz::fail("the core did not start its web server");
    return made;
  }();
  return *r;
}

void check_answer(const Request& request, const Outcome& outcome) {
  const auto method = request.method();
  if (method != http::verb::get && method != http::verb::post) return;
  const auto quor = request.find("X-QUOR");
  if (quor != request.end() && quor->value() == "true") return;
  const auto* response = std::get_if<Response>(&outcome);
  check(response && response->result() == http::status::bad_request &&
            response->body() == "missing X-QUOR header",
        "a request without \"X-QUOR: true\" reached a route");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& r = rig();
  FuzzInput in(data, size);
  const std::size_t cut = 1 + in.byte() % 64;
  const auto bytes = in.rest();

  boost::asio::io_context io;
  beast::test::stream stream(io);
  stream.append(text_of(bytes));
  stream.read_size(cut);
  stream.close_remote();

  beast::flat_buffer buffer = connection_read_buffer();
  for (int n = 0; n < kMaxRequestsPerConnection; ++n) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) break;
    std::optional<std::string> body_error;
    const auto declared = parser.content_length();
    if (declared && *declared > kMaxBodyBytes) body_error = "the body is too large";
    parser.body_limit(kMaxBodyBytes);
    if (!body_error && !parser.is_done()) {
      http::read(stream, buffer, parser, ec);
      if (ec) body_error = ec.message();
    }
    const Request request = parser.release();
    try {
      const Outcome outcome = handle_web_request(request, body_error, *r.context, r.services,
                                                 BodyPeer{"a fuzzed peer", false});
      check_answer(request, outcome);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      kestrova::fuzz::fail("the request handler threw");
    }
    if (body_error || !request.keep_alive()) break;
  }
  while (r.events.try_recv()) {
  }
  return 0;
}
