// The core's handshake threads against hosts that answer the control port and hang up at once,
// each connection a handshake thread of its own: what an ended thread held (its stack, in
// address space and mappings) must go back, however often a peer connects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/common/version.h"
#include "quor/server_core/discovery.h"
#include "quor/server_core/server_core.h"
#include "tests/quor_server_core/listen_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kestrova::testing::HangingUpHosts;

// This process's mappings and address space.
struct AddressSpace {
  std::size_t mappings = 0;
  std::size_t bytes = 0;
};

AddressSpace address_space() {
  AddressSpace out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++out.mappings;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) out.bytes = std::stoull(line.substr(7)) << 10;
  }
  return out;
}

std::vector<std::string> addresses(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(HandshakeThreads, AHostThatHangsUpAgainAndAgainLeavesNoThreadBehind) {
  constexpr int kConnections = 20;  // of each kind
  constexpr std::size_t kMappingsBound = 16;
  constexpr std::size_t kAddressSpaceBound = 128u << 20;
  const auto new_from = addresses("127.0.1.", kConnections);
  const auto trusted_from = addresses("127.0.2.", kConnections);
  std::vector<std::string> all = new_from;
  all.insert(all.end(), trusted_from.begin(), trusted_from.end());
  HangingUpHosts hosts(all);
  ASSERT_TRUE(hosts.ok(all.size()));

  kestrova::testing::TempDir dir;
  server_io::SharedSessionStore store{
      [&] { return server_io::load_session(dir / "session.json"); }};
  {
    auto s = store.write();
    auto& discovery = s->session.session_settings.connection.client_discovery;
    discovery.enabled = true;
    discovery.content.auto_trust_clients = true;
    session::ClientConnectionConfig quest;
    quest.display_name = "Quest 3";
    quest.trusted = true;
    s->session.client_connections.emplace("quest", quest);
    s->settings = session::session_to_settings(s->session);
  }
  auto log = testing::CaptureLog::install();
  CoreOptions o;
  o.session_store = &store;
  o.listener.control_port = hosts.port();
  o.listener.pass_interval = 100ms;
  o.listener.discovery.bind_address = common::IpAddress::v4(127, 0, 0, 1);
  o.listener.discovery.port = kestrova::testing::freeUdpPort();
  o.listener.discovery.start_browse = [](sockets::ChannelSender<MdnsEvent>) {
    return sockets::Result<std::unique_ptr<MdnsBrowse>>(std::make_unique<MdnsBrowse>());
  };
  // New names as fast as the test announces them: threads are the matter here.
  auto& limits = o.listener.discovery_limits;
  limits.per_address_burst = limits.total_burst = 1000;
  limits.per_address_per_second = limits.total_per_second = 1000;
  auto [core, events] = ServerCore::create(o);
  core->start_connection();

  // Announces `hostname` from `from` until the core connected there, then waits until its
  // handshake is over.
  const auto connect = [&](const std::string& hostname, const std::string& from) {
    const auto packet = encode_discovery_packet(common::protocol_id(), hostname);
    const int before = hosts.accepted();
    for (int i = 0; i < 100 && hosts.accepted() == before; ++i) {
      testing::send_datagram(packet, o.listener.discovery.port, from.c_str());
      std::this_thread::sleep_for(100ms);
    }
    if (hosts.accepted() == before) return false;
    for (int i = 0; i < 100; ++i) {
      const auto s = store.read();
      const auto it = s->session.client_connections.find(hostname);
      if (it != s->session.client_connections.end() &&
          it->second.connection_state == session::ConnectionState::Disconnected) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // The thread ends a moment after it put its client back.
    std::this_thread::sleep_for(100ms);
    return true;
  };

  ASSERT_TRUE(connect("new-1", new_from[0]));
  const auto baseline = address_space();
  for (int i = 1; i < kConnections; ++i) {
    ASSERT_TRUE(connect("new-" + std::to_string(i + 1), new_from[i])) << "new name " << i + 1;
  }
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(connect("quest", trusted_from[i])) << "trusted name, connection " << i + 1;
  }
  const auto after = address_space();
  EXPECT_GE(hosts.accepted(), 2 * kConnections);
  core.reset();
  testing::CaptureLog::uninstall();

  EXPECT_LE(after.mappings, baseline.mappings + kMappingsBound)
      << "from " << baseline.mappings << " mappings";
  EXPECT_LE(after.bytes, baseline.bytes + kAddressSpaceBound)
      << "from " << (baseline.bytes >> 20) << " MiB to " << (after.bytes >> 20) << " MiB";
}

}  // namespace
}  // namespace quor::server_core
