// The lines peers decide, as the real core process writes them into its session log: names that
// carry line breaks start no line of their own, and the dashboard on this machine is heard while
// other addresses flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quor/common/version.h"
#include "quor/server_core/discovery.h"
#include "tests/support/test_support.h"

namespace quor::web_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrova::testing::freeTcpPort;
using kestrova::testing::eventuallyWithin;
using kestrova::testing::freeUdpPort;
using kestrova::testing::readFile;

constexpr auto kWait = 10s;

// The core with its web server and discovery as a process of its own, its logs in a folder of
// the test's; ended with the object.
class CoreProcess {
 public:
  explicit CoreProcess(std::uint16_t control_port)
      : web_port(freeTcpPort()),
        discovery_port(freeUdpPort()),
        process_({WEB_CORE_PROCESS, "4096", std::to_string(web_port), std::to_string(control_port),
                  std::to_string(discovery_port), std::to_string(freeTcpPort()),
                  dir_.path().string()}) {
    ready_ = process_.waitForLine("ready nofile=", kWait).has_value();
  }
  ~CoreProcess() {
    process_.closeStdin();
    if (!process_.wait(15s)) process_.stop();
  }
  bool ready() const { return ready_; }
  std::filesystem::path session_log() const { return dir_ / "session_log.txt"; }
  std::string session_log_text() const { return readFile(session_log()); }

  const std::uint16_t web_port;
  const std::uint16_t discovery_port;

 private:
  kestrova::testing::TempDir dir_;
  kestrova::testing::ChildProcess process_;
  bool ready_ = false;
};

// A connection to the core's web server from a loopback address of the test's choice.
class Dashboard {
 public:
  Dashboard(const std::string& from, std::uint16_t port) : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind({asio::ip::make_address_v4(from), 0});
    socket_.connect({asio::ip::address_v4::loopback(), port});
    timeval timeout{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // The answer's status to one dashboard request, or nothing when the connection failed.
  std::optional<unsigned> request(const std::string& body) {
    http::request<http::string_body> request{http::verb::post, "/api/dashboard-request", 11};
    request.set("X-QUOR", "true");
    request.body() = body;
    request.prepare_payload();
    beast::error_code ec;
    http::write(socket_, request, ec);
    http::response<http::string_body> response;
    if (!ec) http::read(socket_, buffer_, response, ec);
    if (ec) return std::nullopt;
    return response.result_int();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string log_entry(std::string_view severity, std::string_view content) {
  return std::string(R"({"Log":{"severity":")") + std::string(severity) + R"(","content":")" +
         std::string(content) + R"("}})";
}

// Four addresses flood the dashboard's Log entry with ever new texts, the network's whole budget
// of lines and more in every window; meanwhile the dashboard on this machine asks now and then
// for what writes its own lines (a Log entry, the firewall rules, a recording that fails), into
// the next window too: each line is in the session log within a second of the answer.
TEST(PeerLinesProcess, ThisMachinesLinesAreWrittenDuringAFourAddressFlood) {
  CoreProcess core(freeTcpPort());
  ASSERT_TRUE(core.ready());
  std::vector<std::size_t> sent(4);
  std::vector<std::jthread> floods;
  for (std::size_t f = 0; f < sent.size(); ++f) {
    floods.emplace_back([&, f](std::stop_token stop) {
      const std::string from = "127.0.0." + std::to_string(2 + f);
      while (!stop.stop_requested()) {
        try {
          Dashboard dashboard(from, core.web_port);
          while (!stop.stop_requested() &&
                 dashboard.request(log_entry("Warning", "flood " + std::to_string(f) + " " +
                                                            std::to_string(sent[f]))) == 200u) {
            ++sent[f];
          }
        } catch (const std::exception&) {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  ASSERT_TRUE(eventuallyWithin(kWait, [&] {
    return core.session_log_text().find("flood 3 ") != std::string::npos;
  })) << core.session_log_text();

  struct Ask {
    std::chrono::milliseconds pause;
    std::string body;
    std::string line;
  };
  // The window the core began with is over before the last.
  const std::vector<Ask> asks = {
      {1s, log_entry("Info", "this machine's first entry"), "this machine's first entry"},
      {3s, R"({"FirewallRules":"Add"})", "Setting firewall rules failed! code: "},
      {3s, R"("StartRecording")", "Failed to record video on disk: "},
      {4s, log_entry("Info", "this machine's next entry"), "this machine's next entry"},
  };
  std::string missing;
  for (const auto& ask : asks) {
    std::this_thread::sleep_for(ask.pause);
    ASSERT_EQ(Dashboard("127.0.0.1", core.web_port).request(ask.body), 200u) << ask.body;
    if (!eventuallyWithin(
            1s, [&] { return core.session_log_text().find(ask.line) != std::string::npos; })) {
      missing += ask.line + "\n";
    }
  }
  floods.clear();
  EXPECT_EQ(missing, "") << "not written during the flood";
  for (std::size_t f = 0; f < sent.size(); ++f) {
    EXPECT_GE(sent[f], 100u) << "address " << f << " sent too little to flood";
  }
}

// Hosts that announce a name and fail every handshake.
using AnsweringHosts = kestrova::testing::HangingUpHosts;

void announce(std::string_view name, const std::string& from, std::uint16_t port) {
  const auto packet = server_core::encode_discovery_packet(common::protocol_id(), name);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// Whether `line` begins as the core's own lines do: a time of day ("HH:MM:SS.mmm") and a blank.
bool begins_with_time_stamp(std::string_view line) {
  const auto number = [&](std::size_t at, std::size_t digits, int below) {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
      value = value * 10 + (line[i] - '0');
    }
    return value < below;
  };
  return line.size() > 13 && number(0, 2, 24) && line[2] == ':' && number(3, 2, 60) &&
         line[5] == ':' && number(6, 2, 60) && line[8] == '.' && number(9, 3, 1000) &&
         line[12] == ' ';
}

// The lines of a log as a reader that splits on line feeds and on the line and paragraph
// separators sees them; empty ones left out.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = std::string_view(text).substr(i);
    if (rest.starts_with("\n") || rest.starts_with("\u2028") || rest.starts_with("\u2029")) {
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      if (text[i] != '\n') i += 2;
      continue;
    }
    line += text[i];
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Names that carry a line feed, a line separator or a paragraph separator before a forged
// time stamp, announced from hosts that answer the control port and close at once: each name's
// handshake fails again and again, and its line comes back with the count of its repeats after
// a window. Split wherever a reader may split it, every line of the session log begins with the
// core's own time stamp.
TEST(PeerLinesProcess, AnnouncedNamesStartNoLineOfTheirOwn) {
  struct Forged {
    std::string name;
    std::string escaped;
  };
  const std::vector<Forged> forged = {
      {"i\n99:00:00.000 [ERROR] FORGED!", "i\\n99:00:00.000 [ERROR] FORGED!"},
      {"i\u202899:00:00.000 [ERROR] FORGED", "i\\u202899:00:00.000 [ERROR] FORGED"},
      {"i\u202999:00:00.000 [ERROR] FORGED", "i\\u202999:00:00.000 [ERROR] FORGED"},
  };
  const auto address = [](std::size_t name) { return "127.0.1." + std::to_string(10 + name); };
  std::vector<std::string> addresses;
  for (std::size_t n = 0; n < forged.size(); ++n) addresses.push_back(address(n));
  AnsweringHosts hosts(addresses);
  ASSERT_TRUE(hosts.ok(addresses.size()));
  CoreProcess core(hosts.port());
  ASSERT_TRUE(core.ready());

  const auto counted = [&](const Forged& f) {
    return core.session_log_text().find("more like this from " + f.escaped) != std::string::npos;
  };
  const auto started = Clock::now();
  while (!std::all_of(forged.begin(), forged.end(), counted) && Clock::now() - started < 40s) {
    for (std::size_t n = 0; n < forged.size(); ++n) {
      announce(forged[n].name, address(n), core.discovery_port);
    }
    std::this_thread::sleep_for(200ms);
  }
  const std::string text = core.session_log_text();
  for (const auto& f : forged) {
    EXPECT_NE(text.find("more like this from " + f.escaped), std::string::npos)
        << f.escaped << " was never counted:\n"
        << text;
  }
  for (const auto& line : split_lines(text)) {
    EXPECT_TRUE(begins_with_time_stamp(line)) << line;
  }
}

}  // namespace
}  // namespace quor::web_server
