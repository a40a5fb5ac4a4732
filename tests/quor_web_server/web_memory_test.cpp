// What a peer's bytes can make the dashboard web server keep: a line of a chunked body that never
// ends, and WebSocket upgrades that are refused or broken off. Measured where it is kept: the
// core process's resident memory, and the entries of the broadcasts the viewers subscribe to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quor/events/session_log.h"
#include "quor/server_core/server_core.h"
#include "quor/sockets/sockets.h"
#include "quor/web_server/internal.h"
#include "quor/web_server/web_server.h"
#include "tests/support/test_support.h"

namespace quor::web_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrova::testing::PrintTo;

constexpr auto kWait = 10s;

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds bound = kWait) {
  return kestrova::testing::eventuallyWithin(bound, std::move(done));
}

// ---- raw connections ----------------------------------------------------------------------------

using quor::sockets::Fd;

// Closes `fd` with a reset, so that neither side keeps the connection in TIME_WAIT: floods of
// many short connections would otherwise run out of ports.
void abort_connection(Fd& fd) {
  if (!fd.valid()) return;
  const linger at_once{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  fd = Fd();
}

// A connection from `from`, a loopback address, to the server on 127.0.0.1; reads and writes
// give up after `kWait`. Nothing when it could not be made.
Fd connect_from(const std::string& from, std::uint16_t port) {
  return Fd(kestrova::testing::connectFrom(from, port, kWait));
}

using kestrova::testing::sendAll;

// What the server sends until it closes the connection, or until `done` says enough was read
// (or the read bound passes).
template <class Done>
std::string read_until(int fd, Done done) {
  std::string received;
  char chunk[4096];
  while (!done(received)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}
std::string read_to_end(int fd) {
  return read_until(fd, [](const std::string&) { return false; });
}
// Up to the end of the answer's header block: enough to tell an upgrade's outcome, whether the
// server keeps the connection or not.
std::string read_head(int fd) {
  return read_until(
      fd, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
}

// An upgrade request's answer, its header block.
std::string upgrade_from(const std::string& from, std::uint16_t port, const std::string& request) {
  Fd fd = connect_from(from, port);
  if (!fd.valid() || !sendAll(fd.get(), request)) return {};
  return read_head(fd.get());
}

// One request (which should ask to close the connection) from `from`; the whole answer.
std::string exchange_from(const std::string& from, std::uint16_t port, const std::string& request) {
  Fd fd = connect_from(from, port);
  if (!fd.valid() || !sendAll(fd.get(), request)) return {};
  return read_to_end(fd.get());
}

std::string ping_request() {
  return "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\nConnection: close\r\n\r\n";
}

std::string upgrade_request(const std::string& path, const std::string& key) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
         key + "\r\n\r\n";
}
const std::string kValidKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Longer than any key the WebSocket layer takes: its handshake fails after the route.
const std::string kRefusedKey(40, 'k');

// ---- HTTP/2 -------------------------------------------------------------------------------------

constexpr std::uint8_t kSettingsFrame = 4, kHeadersFrame = 1, kResetFrame = 3, kGoawayFrame = 7;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     const std::string& payload) {
  const std::size_t n = payload.size();
  std::string out{char(n >> 16),      char(n >> 8),      char(n),
                  char(type),         char(flags),       char(stream >> 24),
                  char(stream >> 16), char(stream >> 8), char(stream)};
  return out + payload;
}

struct H2Frame {
  std::uint8_t type;
  std::uint32_t stream;
  std::string payload;
};

// Takes the whole frames off the front of `received`.
std::vector<H2Frame> take_h2_frames(std::string& received) {
  std::vector<H2Frame> frames;
  std::size_t at = 0;
  while (received.size() - at >= 9) {
    const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(received[at + i])); };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (received.size() - at < 9 + length) break;
    frames.push_back({std::uint8_t(byte(3)),
                      ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8),
                      received.substr(at + 9, length)});
    at += 9 + length;
  }
  received.erase(0, at);
  return frames;
}

// A WebSocket handshake's GET of `path` on `stream`, "x-quor: true" and a valid key, in HPACK
// literals that are not indexed, so every request is decoded alike.
std::string h2_upgrade(std::uint32_t stream, const std::string& path) {
  std::string block = "\x82\x86";  // :method GET, :scheme http
  block += '\x04';                 // :path, its name from the static table
  block += char(path.size());
  block += path;
  block += std::string("\x01\x01x", 3);  // :authority
  block += std::string("\x00\x06x-quor\x04true", 13);
  block += std::string("\x00\x11sec-websocket-key", 19);
  block += char(kValidKey.size());
  block += kValidKey;
  return h2_frame(kHeadersFrame, kEndHeaders | kEndStream, stream, block);
}

// `attempts` WebSocket handshakes over one HTTP/2 connection, every other one of the event
// stream and of the video mirror, sent in batches that stay below the server's concurrent
// streams; the number the server refused by resetting their streams.
std::size_t refused_over_http2(const std::string& from, std::uint16_t port, std::size_t attempts) {
  Fd fd = connect_from(from, port);
  if (!fd.valid() || !sendAll(fd.get(), kPreface + h2_frame(kSettingsFrame, 0, 0, ""))) return 0;
  constexpr std::size_t kBatch = 50;
  std::uint32_t next_stream = 1;
  std::size_t reset = 0;
  std::string received;
  char chunk[16 * 1024];
  while (reset < attempts) {
    const std::size_t batch = std::min(kBatch, attempts - reset);
    std::string requests;
    for (std::size_t i = 0; i < batch; ++i, next_stream += 2) {
      requests +=
          h2_upgrade(next_stream, next_stream % 4 == 1 ? "/api/events" : "/api/video-mirror");
    }
    if (!sendAll(fd.get(), requests)) return reset;
    const std::size_t wanted = reset + batch;
    while (reset < wanted) {
      const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return reset;
      received.append(chunk, static_cast<std::size_t>(n));
      for (const H2Frame& frame : take_h2_frames(received)) {
        if (frame.type == kGoawayFrame) return reset;
        if (frame.type == kResetFrame) ++reset;
      }
    }
  }
  return reset;
}

// ---- the core -----------------------------------------------------------------------------------

// A core in this process with its web server on a free port.
struct InProcessCore {
  explicit InProcessCore(const WebServerOptions& options = {})
      : port(kestrova::testing::freeTcpPort()) {
    {
      auto s = store.write();
      s->session.session_settings.connection.web_server_port = port;
      s->settings = session::session_to_settings(s->session);
    }
    server_core::CoreOptions o;
    o.session_store = &store;
    o.start_web_server = web_server_starter(options);
    auto [c, e] = server_core::ServerCore::create(std::move(o));
    core = std::move(c);
    events = std::move(e);
  }
  bool ready() const {
    return eventually([&] {
      return exchange_from("127.0.0.1", port, ping_request()).starts_with("HTTP/1.1 200");
    });
  }

  server_io::SharedSessionStore store{[] { return server_io::load_session(std::nullopt); }};
  const std::uint16_t port;
  std::unique_ptr<server_core::ServerCore> core;
  server_core::CoreEventReceiver events;
};

// Resident memory of the process `pid`, in bytes.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

constexpr std::size_t kMiB = 1u << 20;

// The core with its web server as a process of its own, its logs in a folder of its own; ended
// with the object.
class CoreProcess {
 public:
  CoreProcess()
      : port_(kestrova::testing::freeTcpPort()),
        process_({WEB_CORE_PROCESS, "4096", std::to_string(port_),
                  std::to_string(kestrova::testing::freeTcpPort()),
                  std::to_string(kestrova::testing::freeUdpPort()),
                  std::to_string(kestrova::testing::freeTcpPort()), dir_.path().string()}) {}
  ~CoreProcess() {
    process_.closeStdin();
    if (!process_.wait(15s)) process_.stop();
  }
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // The core has started and its web server answers.
  bool ready() {
    return process_.waitForLine("ready nofile=", kWait) && eventually([&] {
             return exchange_from("127.0.0.1", port_, ping_request()).starts_with("HTTP/1.1 200");
           });
  }
  std::uint16_t port() const { return port_; }
  std::size_t resident() const { return resident_bytes(process_.pid()); }
  std::string session_log() const { return kestrova::testing::readFile(dir_ / "session_log.txt"); }

 private:
  kestrova::testing::TempDir dir_;
  const std::uint16_t port_;
  kestrova::testing::ChildProcess process_;
};

// The peer's side of a WebSocket; throws when the server does not switch protocols.
class Viewer {
 public:
  Viewer(asio::io_context& io, std::uint16_t port, const std::string& path) : ws_(io) {
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    const timeval bound{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set("X-QUOR", "true"); }));
    ws_.handshake("127.0.0.1", path);
  }
  // One message; nothing when none came in time.
  std::optional<std::string> next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

 private:
  websocket::stream<asio::ip::tcp::socket> ws_;
};

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  GTEST_SKIP() << "the address sanitizer's quarantine holds the freed memory this measures"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER()
#endif

// ---- a line that never ends ---------------------------------------------------------------------

struct UnendedLine {
  const char* name;
  std::string start;  // after the header block
  char filler;        // sent after it without end
};

// Four peers elsewhere on the network send a chunked POST whose chunk extension, trailer or
// chunk-size line never ends, as fast as the server takes it, for ten seconds, connecting again
// whenever the server closes: the server answers each such request as one whose body cannot be
// read (400) and closes the connection, and its resident memory grows by little. Afterwards an
// 8 MiB body from this machine in ordinary chunks with short extensions is read whole.
TEST(WebServerMemory, ChunkLinesThatNeverEndAreCutOffAndTheirConnectionsClosed) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  const std::vector<UnendedLine> lines = {{"chunk extension", "1;", 'a'},
                                          {"chunk extension value", "1;name=", 'v'},
                                          {"trailer", "1\r\na\r\n0\r\nx-trailer: ", 't'},
                                          {"chunk-size line", "1", '0'}};
  const std::string head =
      "POST /api/dashboard-request HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kGrowthBound = 64 * kMiB;
  CoreProcess core;
  ASSERT_TRUE(core.ready()) << core.session_log();

  struct Peer {
    std::string from;
    Fd fd;
    std::string pending;  // of the request's start
    std::string answer;   // of the connection open now
    std::size_t closed = 0;
    std::size_t answered = 0;  // of the closed ones, with 400
  };
  std::vector<Peer> peers(lines.size());
  for (std::size_t i = 0; i < peers.size(); ++i) peers[i].from = "127.0.0." + std::to_string(2 + i);
  std::vector<std::string> fillers;
  for (const auto& line : lines) fillers.emplace_back(64 * 1024, line.filler);

  const std::size_t before = core.resident();
  std::size_t peak = before;
  const auto until = Clock::now() + 10s;
  auto sampled = Clock::now();
  while (Clock::now() < until && peak - before < kGrowthBound) {
    std::vector<pollfd> polled;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      if (!peer.fd.valid()) {
        peer.fd = connect_from(peer.from, core.port());
        ASSERT_TRUE(peer.fd.valid()) << peer.from;
        ::fcntl(peer.fd.get(), F_SETFL, O_NONBLOCK);
        peer.pending = head + lines[i].start;
        peer.answer.clear();
      }
      polled.push_back({peer.fd.get(), POLLIN | POLLOUT, 0});
    }
    ::poll(polled.data(), polled.size(), 10);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      bool gone = false;
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[4096];
        const ssize_t n = ::recv(peer.fd.get(), chunk, sizeof chunk, 0);
        if (n > 0 && peer.answer.size() < 4096) peer.answer.append(chunk, std::size_t(n));
        gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      if (!gone && (polled[i].revents & POLLOUT)) {
        const std::string& out = peer.pending.empty() ? fillers[i] : peer.pending;
        const ssize_t n = ::send(peer.fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0 && !peer.pending.empty()) peer.pending.erase(0, std::size_t(n));
        gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
      }
      if (gone) {
        // The answer may have come just before the close that a failed send met.
        char chunk[4096];
        for (ssize_t n; (n = ::recv(peer.fd.get(), chunk, sizeof chunk, 0)) > 0;) {
          if (peer.answer.size() < 4096) peer.answer.append(chunk, std::size_t(n));
        }
        ++peer.closed;
        peer.answered += peer.answer.starts_with("HTTP/1.1 400");
        abort_connection(peer.fd);
      }
    }
    if (Clock::now() - sampled > 20ms) {
      peak = std::max(peak, core.resident());
      sampled = Clock::now();
    }
  }
  peak = std::max(peak, core.resident());
  for (auto& peer : peers) abort_connection(peer.fd);

  EXPECT_LT(peak - before, kGrowthBound) << "resident memory grew by " << (peak - before);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_GE(peers[i].closed, 1u) << lines[i].name << ": its connection was never closed";
    EXPECT_EQ(peers[i].answered, peers[i].closed) << lines[i].name << ": closed without a 400";
  }

  std::string body = "\"InsertIdr\"";
  body.resize(8 * kMiB, ' ');
  std::string request =
      "POST /api/dashboard-request HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    request += "10000;part=" + std::to_string(at / kChunk) + "\r\n";
    request.append(body, at, kChunk);
    request += "\r\n";
  }
  request += "0\r\n\r\n";
  const std::string answer = exchange_from("127.0.0.1", core.port(), request);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
}

// ---- what the read buffer's maximum must still let through --------------------------------------

struct KeptRead {
  const char* name;
  std::string bytes;
  std::size_t piece = 0;  // sent this many bytes at a time, with a pause between; 0: at once
  bool http2 = false;
  std::size_t answers = 1;  // 200s; over HTTP/2 only the first stream's is read
};

// A GET of "/api/ping" whose header block (its fields and the empty line after them) is `size`
// bytes long.
std::string ping_with_header_block(std::size_t size) {
  const std::string fields = "Host: x\r\nX-QUOR: true\r\nConnection: close\r\nX-Pad: ";
  return "GET /api/ping HTTP/1.1\r\n" + fields + std::string(size - fields.size() - 4, 'p') +
         "\r\n\r\n";
}

std::string chunked_post(std::size_t body_bytes, std::size_t chunk, bool close) {
  std::string body = "\"InsertIdr\"";
  body.resize(body_bytes, ' ');
  std::string out = "POST /api/dashboard-request HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\n";
  if (close) out += "Connection: close\r\n";
  out += "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::size_t n = std::min(chunk, body.size() - at);
    std::snprintf(size, sizeof size, "%zx;n=%zu\r\n", n, at / chunk);
    out += size;
    out.append(body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string pipelined() {
  const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\n\r\n";
  std::string body = "\"InsertIdr\"";
  body.resize(200'000, ' ');
  const std::string post =
      "POST /api/dashboard-request HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out;
  for (int i = 0; i < 30; ++i) out += ping;
  for (int i = 0; i < 3; ++i) out += post;
  return out + chunked_post(300'000, 4096, false) + ping_request();
}

std::string h2_ping() {
  std::string block = "\x82\x86\x04\x09/api/ping";
  block += std::string("\x01\x01x", 3);
  block += std::string("\x00\x06x-quor\x04true", 13);
  return kPreface + h2_frame(kSettingsFrame, 0, 0, "") +
         h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 1, block);
}

class ReadBuffer : public ::testing::TestWithParam<KeptRead> {};

// The connection's read buffer has a maximum, yet a header block at the parser's limit, a body
// at the body limit in small chunks with extensions, pipelined requests with bodies, and a
// request or an HTTP/2 preface that comes a few bytes at a time are all read and answered.
TEST_P(ReadBuffer, StillReadsWhatARequestMayHold) {
  const KeptRead& c = GetParam();
  InProcessCore core;
  ASSERT_TRUE(core.ready());
  Fd fd = connect_from("127.0.0.1", core.port);
  ASSERT_TRUE(fd.valid());
  if (c.piece == 0) {
    ASSERT_TRUE(sendAll(fd.get(), c.bytes));
  } else {
    for (std::size_t at = 0; at < c.bytes.size(); at += c.piece) {
      ASSERT_TRUE(sendAll(fd.get(), std::string_view(c.bytes).substr(at, c.piece)));
      std::this_thread::sleep_for(2ms);
    }
  }
  std::size_t answers = 0;
  if (c.http2) {
    // Until the first stream's HEADERS: ":status 200" is the static table's index 8.
    read_until(fd.get(), [&](const std::string& got) {
      std::string frames = got;
      for (const H2Frame& frame : take_h2_frames(frames)) {
        if (frame.type == kHeadersFrame && frame.stream == 1) {
          answers = frame.payload.starts_with('\x88');
          return true;
        }
      }
      return false;
    });
  } else {
    const std::string got = read_to_end(fd.get());
    for (std::size_t at = 0; (at = got.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos;
         ++at) {
      ++answers;
    }
  }
  EXPECT_EQ(answers, c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Kept, ReadBuffer,
    ::testing::Values(
        KeptRead{"HeaderBlockAtTheLimit", ping_with_header_block(8192)},
        KeptRead{"HeaderBlockPastTheLimit", ping_with_header_block(8193), 0, false, 0},
        KeptRead{"ChunkedBodyAtTheLimitInSmallChunks", chunked_post(8 * kMiB, 1000, true)},
        KeptRead{"PipelinedRequestsWithBodies", pipelined(), 0, false, 35},
        KeptRead{"RequestAFewBytesAtATime", ping_request(), 3},
        KeptRead{"Http2PrefaceAFewBytesAtATime", h2_ping(), 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- WebSocket upgrades that are refused or broken off ------------------------------------------

// HTTP/1.1 handshakes from eight addresses, `attempts` in all, each on a connection of its own,
// in turn: the event stream with a key the WebSocket layer refuses; the event stream with a valid
// key, closed as soon as it is sent; the video mirror with a valid key, closed as soon as it is
// accepted; the video mirror with a refused key. The number of attempts made.
std::size_t upgrades_over_http1(std::uint16_t port, std::size_t attempts) {
  constexpr std::size_t kAddresses = 8;
  std::atomic<std::size_t> made{0};
  std::vector<std::thread> threads;
  for (std::size_t a = 0; a < kAddresses; ++a) {
    threads.emplace_back([&, a] {
      const std::string from = "127.0.1." + std::to_string(1 + a);
      for (std::size_t i = a; i < attempts; i += kAddresses) {
        Fd fd = connect_from(from, port);
        if (!fd.valid()) continue;
        switch (i % 4) {
          case 0:
            sendAll(fd.get(), upgrade_request("/api/events", kRefusedKey));
            read_head(fd.get());
            break;
          case 1:
            sendAll(fd.get(), upgrade_request("/api/events", kValidKey));
            break;
          case 2:
            sendAll(fd.get(), upgrade_request("/api/video-mirror", kValidKey));
            read_head(fd.get());
            break;
          case 3:
            sendAll(fd.get(), upgrade_request("/api/video-mirror", kRefusedKey));
            read_head(fd.get());
            break;
        }
        abort_connection(fd);
        ++made;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return made;
}

enum class Over { Http2, Http1 };

struct UpgradeFlood {
  const char* name;
  Over over;
  std::size_t attempts;
};

class RefusedUpgrades : public ::testing::TestWithParam<UpgradeFlood> {};

// Many WebSocket handshakes that are refused (over HTTP/2, or by the WebSocket layer) or whose
// viewer leaves at once: five seconds later the core's resident memory is back within 16 MB of
// what it was before, and a viewer is still accepted and gets what the core logs.
TEST_P(RefusedUpgrades, LeaveNothingBehind) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  const UpgradeFlood& flood = GetParam();
  CoreProcess core;
  ASSERT_TRUE(core.ready()) << core.session_log();
  const auto attempt = [&](std::size_t attempts) {
    return flood.over == Over::Http2 ? refused_over_http2("127.0.0.2", core.port(), attempts)
                                     : upgrades_over_http1(core.port(), attempts);
  };
  // The first of each kind, so that what stays for the whole run (the first lines of each
  // peer, the allocator's pools) is in place before the measure.
  ASSERT_EQ(attempt(2000), 2000u);
  std::this_thread::sleep_for(1s);
  const std::size_t before = core.resident();

  const auto began = Clock::now();
  EXPECT_EQ(attempt(flood.attempts), flood.attempts);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  std::this_thread::sleep_for(5s);
  const std::size_t after = core.resident();
  EXPECT_LT(after, before + 16 * kMiB)
      << "resident memory grew by " << (after - before) << " bytes over " << flood.attempts
      << " attempts in " << took.count() << " ms";

  asio::io_context io;
  std::optional<Viewer> events;
  ASSERT_NO_THROW(events.emplace(io, core.port(), "/api/events"));
  ASSERT_NO_THROW(Viewer(io, core.port(), "/api/video-mirror"));
  // The event stream carries what the core logs from now on: the dashboard's own log entry.
  std::optional<std::string> heard;
  ASSERT_TRUE(eventually([&] {
    const std::string entry = R"({"Log":{"severity":"Info","content":"after the flood"}})";
    const std::string answer = exchange_from(
        "127.0.0.1", core.port(),
        "POST /api/dashboard-request HTTP/1.1\r\nHost: x\r\nX-QUOR: true\r\nConnection: close\r\n"
        "Content-Length: " +
            std::to_string(entry.size()) + "\r\n\r\n" + entry);
    return answer.starts_with("HTTP/1.1 200");
  }));
  while ((heard = events->next()) && heard->find("after the flood") == std::string::npos) {
  }
  EXPECT_TRUE(heard) << "the viewer heard nothing of the log entry";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, RefusedUpgrades,
    ::testing::Values(UpgradeFlood{"OverOneHttp2Connection", Over::Http2, 1'000'000},
                      UpgradeFlood{"OverHttp1FromEightAddresses", Over::Http1, 300'000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the broadcasts' entries --------------------------------------------------------------------

// Within one core: handshakes refused by the WebSocket layer, by the viewer bound or over
// HTTP/2, and viewers that leave at once, leave no entry in the event broadcast or the video
// mirror's channel, though nothing is sent on them; a viewer that leaves takes its entry along.
TEST(WebServerUpgrades, RefusedOrEndedViewersLeaveNoSubscription) {
  WebServerOptions options;
  options.max_viewers = 1;
  InProcessCore in_process(options);
  ASSERT_TRUE(in_process.ready());
  const std::uint16_t port = in_process.port;
  auto& core = in_process.core;

  events::EventBroadcast& broadcast = events::event_broadcast();
  const std::size_t entries_before = broadcast.entries();
  const auto mirror_entries = [&] {
    auto slot = core->context()->video_mirror_sender.lock();
    const MirrorPublisher* publisher = *slot ? (*slot)->target<MirrorPublisher>() : nullptr;
    return publisher ? publisher->channel->entries() : 0;
  };
  // A viewer of the one place, once the place is free again.
  asio::io_context io;
  const auto open_viewer = [&](const char* path) {
    std::optional<Viewer> viewer;
    EXPECT_TRUE(eventually([&] {
      try {
        viewer.emplace(io, port, path);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return viewer;
  };
  constexpr int kRounds = 10;
  for (const char* path : {"/api/events", "/api/video-mirror"}) {
    for (int i = 0; i < kRounds; ++i) {
      // Refused by the WebSocket layer, or by the bound while the last viewer is leaving.
      const std::string refused =
          upgrade_from("127.0.0.1", port, upgrade_request(path, kRefusedKey));
      EXPECT_TRUE(refused.starts_with("HTTP/1.1 400") || refused.starts_with("HTTP/1.1 503"))
          << refused;
      Fd left = connect_from("127.0.0.1", port);
      sendAll(left.get(), upgrade_request(path, kValidKey));
      read_head(left.get());
    }
  }
  EXPECT_EQ(refused_over_http2("127.0.0.1", port, 2 * kRounds), 2u * kRounds);
  {
    // The one place is taken: the next handshakes are answered 503.
    std::optional<Viewer> holder = open_viewer("/api/events");
    ASSERT_TRUE(holder);
    for (const char* path : {"/api/events", "/api/video-mirror"}) {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(upgrade_from("127.0.0.1", port, upgrade_request(path, kValidKey))
                        .starts_with("HTTP/1.1 503"));
      }
    }
    EXPECT_TRUE(eventually([&] { return broadcast.entries() == entries_before + 1; }))
        << broadcast.entries() - entries_before << " entries for one viewer";
    EXPECT_EQ(mirror_entries(), 0u);
  }
  EXPECT_TRUE(eventually([&] { return broadcast.entries() == entries_before; }))
      << broadcast.entries() - entries_before << " entries once the viewer has left";

  // A viewer is still accepted and gets what is sent once it has subscribed.
  std::optional<Viewer> viewer = open_viewer("/api/events");
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(eventually([&] { return broadcast.entries() == entries_before + 1; }));
  const events::EventMessage message{"12:00:00.000",
                                     common::LogEntry{common::LogSeverity::Info, "still here"}};
  broadcast.send(message);
  std::string wire;
  events::serialize_event_message(wire, message);
  EXPECT_EQ(viewer->next(), wire);
}

TEST(ByteBroadcast, AnEndedSubscriptionTakesItsEntryAlong) {
  ByteBroadcast channel;
  auto kept = channel.subscribe();
  std::vector<std::shared_ptr<ByteSubscription>> ended;
  for (int i = 0; i < 3; ++i) ended.push_back(channel.subscribe());
  EXPECT_EQ(channel.entries(), 4u);
  ended.clear();
  EXPECT_EQ(channel.entries(), 1u) << "without a buffer published";
  channel.publish({1, 2, 3});
  const auto got = kept->try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, (std::vector<std::uint8_t>{1, 2, 3}));
  kept.reset();
  EXPECT_EQ(channel.entries(), 0u);
}

}  // namespace
}  // namespace quor::web_server
