// A discovery flood against the real listener, client list and session file: thousands of new
// host names from one address and malformed datagrams from another, while a good headset
// announces itself from a third. The flood must stay within its bounds (entries, saves of the
// session file, log lines) and the good headset must still be connected within seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "quor/common/version.h"
#include "quor/server_core/client_directory.h"
#include "quor/server_core/listener.h"
#include "quor/server_io/files.h"
#include "tests/quor_server_core/listen_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFloodNames = 3000;
constexpr auto kFloodLength = 7s;

// A session whose discovery trusts every client it finds, as the bridge's patch makes it.
std::filesystem::path auto_trusting_session(const std::filesystem::path& folder) {
  session::Json j = session::write(session::default_session());
  j["session_settings"]["connection"]["client_discovery"]["enabled"] = true;
  j["session_settings"]["connection"]["client_discovery"]["content"]["auto_trust_clients"] = true;
  const auto path = folder / "session.json";
  (void)server_io::write_file_atomically(path, j.dump(2));
  return path;
}

class DiscoveryFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLog::install();
    session_file_ = auto_trusting_session(dir_.path());
    auto listening = sockets::tcp_listen(sockets::IpAddress::loopback(), 0);
    ASSERT_TRUE(listening) << listening.error().message;
    headset_.emplace(std::move(*listening));
    options_.control_port = headset_->port();
    options_.discovery.bind_address = common::IpAddress::v4(127, 0, 0, 1);
    options_.discovery.port = kestrova::testing::freeUdpPort();
    options_.discovery.start_browse =
        [](sockets::ChannelSender<MdnsEvent>) -> sockets::Result<std::unique_ptr<MdnsBrowse>> {
      return std::make_unique<MdnsBrowse>();
    };
    parts_.clients = std::make_shared<SessionClientDirectory>(store_);
    parts_.handshake_threads = std::make_shared<HandshakeThreads>();
    // As the real handshake: the client is Connecting until the core shuts down.
    parts_.handshake = [this](std::stop_token stop, std::string hostname, sockets::ControlSocket,
                              common::IpAddress) {
      server_io::apply_client_list_action(
          *store_.write(), hostname,
          events::client_list::SetConnectionState{events::ConnectionState::Connecting});
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
    };
  }
  void TearDown() override { testing::CaptureLog::uninstall(); }

  std::vector<testing::CaptureLog::Line> warnings_and_errors() const {
    std::vector<testing::CaptureLog::Line> out;
    for (const auto& line : log_->log_lines()) {
      if (line.level <= common::LogLevel::Warn) out.push_back(line);
    }
    return out;
  }

  kestrova::testing::TempDir dir_;
  std::filesystem::path session_file_;
  server_io::SharedSessionStore store_{[this] { return server_io::load_session(session_file_); }};
  std::shared_ptr<testing::CaptureLog> log_;
  std::optional<sockets::TcpListener> headset_;
  ListenerOptions options_;
  ListenerParts parts_;
};

TEST_F(DiscoveryFlood, StaysBoundedAndTheGoodHeadsetIsConnectedWithinSeconds) {
  std::jthread listener(connection_listener_loop, parts_, options_);

  // New names from 127.0.0.2, where nobody takes a control connection, and datagrams of no
  // client at all from 127.0.0.3, evenly over the flood's length.
  std::atomic<bool> flooding{true};
  std::jthread flood([&] {
    const auto start = Clock::now();
    for (int i = 0; i < kFloodNames; ++i) {
      const auto p = encode_discovery_packet(common::protocol_id(), "flood-" + std::to_string(i));
      testing::send_datagram(p, options_.discovery.port, "127.0.0.2");
      if (i % 3 == 0) {
        const std::uint8_t junk[20] = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'l', 'i', 'e', 'n', 't'};
        testing::send_datagram(junk, options_.discovery.port, "127.0.0.3");
      }
      std::this_thread::sleep_until(start + kFloodLength * (i + 1) / kFloodNames);
    }
    flooding = false;
  });

  // The good headset joins a second into the flood and announces itself five times a second.
  std::this_thread::sleep_for(1s);
  const auto first_announcement = Clock::now();
  std::optional<Clock::duration> connected_after;
  std::vector<sockets::Halves> accepted;
  const std::array expected{sockets::IpAddress::loopback()};
  while (Clock::now() - first_announcement < 20s) {
    const auto p = encode_discovery_packet(common::protocol_id(), "good-quest");
    testing::send_datagram(p, options_.discovery.port, "127.0.0.1");
    if (auto a = sockets::tcp_accept(*headset_, expected, 200ms)) {
      connected_after = Clock::now() - first_announcement;
      accepted.push_back(std::move(*a));
      break;
    }
  }
  ASSERT_TRUE(connected_after) << "the good headset was never connected";
  EXPECT_LT(*connected_after, 8s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*connected_after).count() << " ms";
  EXPECT_TRUE(flooding) << "connected only after the flood; the test proves nothing";
  flood.join();
  std::this_thread::sleep_for(2 * options_.pass_interval);
  listener.request_stop();
  listener.join();

  // Entries: the cap of never-connected ones, and the good headset.
  const auto clients = store_.read()->session.client_connections;
  EXPECT_LE(clients.size(), options_.discovery_limits.max_never_connected + 1);
  ASSERT_TRUE(clients.contains("good-quest"));
  EXPECT_EQ(clients.at("good-quest").connection_state, session::ConnectionState::Connecting);
  // Saves of the session file: one per admitted name (a few a second), not one per name.
  const auto saves = log_->events_of<events::Session>().size();
  EXPECT_LE(saves, 30u);
  EXPECT_LE(std::filesystem::file_size(session_file_), 64u << 10);
  // Log lines: thinned.
  std::string lines;
  std::size_t count = 0;
  for (const auto& line : warnings_and_errors()) lines += line.message + "\n", ++count;
  EXPECT_LE(count, 20u) << lines;

  // A restart finds no more than the listener kept.
  EXPECT_EQ(server_io::load_session(session_file_).session.client_connections.size(),
            clients.size());
}

}  // namespace
}  // namespace quor::server_core
