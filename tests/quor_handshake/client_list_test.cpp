// The client list in session.json against the real core: names that each stream once, as one
// host on the network can make them, keep the list within its limit, and a restart goes on
// from the order the file kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "quor/server_core/server_core.h"
#include "tests/quor_handshake/headset.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::testing::TempDir;
using testing::Headset;

constexpr std::int32_t kPacketSize = 1400;

template <class F>
bool eventually(F condition, std::chrono::milliseconds bound = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A core on free ports with discovery and auto-trust, its session file in the test's folder and
// a client list limit of 4; one headset stand-in on loopback that answers for any name.
class ClientListInSessionFile : public ::testing::Test {
 protected:
  void TearDown() override { core.reset(); }

  // A new store over the same file and a new core: what a restart of the process does.
  void start() {
    core.reset();
    store = std::make_unique<server_io::SharedSessionStore>([this] {
      auto s = server_io::load_session(file);
      s.client_limits = {.max_entries = kLimit, .max_never_streamed = 2};
      return s;
    });
    {
      auto s = store->write();
      auto& settings = s->session.session_settings;
      settings.audio.game_audio.enabled = false;
      settings.audio.microphone.enabled = false;
      settings.connection.client_discovery.enabled = true;
      settings.connection.client_discovery.content.auto_trust_clients = true;
      settings.connection.packet_size = kPacketSize;
      s->settings = session::session_to_settings(s->session);
    }
    discovery_port = kestrova::testing::freeUdpPort();
    CoreOptions o;
    o.session_store = store.get();
    o.listener.control_port = headset.control.port();
    o.listener.pass_interval = 100ms;
    o.listener.discovery.bind_address = common::IpAddress::v4(127, 0, 0, 1);
    o.listener.discovery.port = discovery_port;
    o.listener.discovery.start_browse = [](sockets::ChannelSender<MdnsEvent>) {
      return sockets::Result<std::unique_ptr<MdnsBrowse>>(std::make_unique<MdnsBrowse>());
    };
    // New names as fast as the test makes them; what bounds the file is the list's limit.
    auto& limits = o.listener.discovery_limits;
    limits.per_address_burst = limits.total_burst = 100;
    limits.per_address_per_second = limits.total_per_second = 100;
    o.pipeline.stream_port = headset.stream.port();
    o.shutdown_wait_limit = 20s;
    auto [c, e] = ServerCore::create(o);
    core = std::move(c);
    events.emplace(std::move(e));
    core->start_connection();
  }

  std::optional<session::ConnectionState> state(const std::string& hostname) {
    auto s = store->read();
    auto it = s->session.client_connections.find(hostname);
    if (it == s->session.client_connections.end()) return std::nullopt;
    return it->second.connection_state;
  }

  // A full handshake under `hostname`, streaming, then the headset hangs up.
  void stream_once(const std::string& hostname) {
    SCOPED_TRACE(hostname);
    // One announcement a second, as a headset sends them: more often, a loaded machine may let
    // the listener connect twice before the first handshake marks the entry, and the second,
    // unanswered, ends by marking it Disconnected under the first.
    ASSERT_TRUE(eventually([&] {
      headset.announce(discovery_port, hostname);
      return headset.accept_control(1s);
    }));
    ASSERT_TRUE(headset.send_result(testing::accepted_with_rates({72, 90})));
    ASSERT_TRUE(headset.next_frame());  // the stream configuration
    for (;;) {
      auto message = headset.next_message();
      ASSERT_TRUE(message);
      if (std::holds_alternative<common::StartStream>(*message)) break;
    }
    ASSERT_TRUE(headset.send_packet(common::Signal3{}));
    ASSERT_TRUE(headset.accept_stream(kPacketSize));
    headset.start_heartbeat();
    ASSERT_TRUE(eventually([&] { return state(hostname) == session::ConnectionState::Streaming; }));
    headset.drop();
    ASSERT_TRUE(
        eventually([&] { return state(hostname) == session::ConnectionState::Disconnected; }));
  }

  std::set<std::string> hosts_in_file() {
    const auto stored = nlohmann::json::parse(kestrova::testing::readFile(file));
    std::set<std::string> out;
    for (const auto& [host, entry] : stored.at("client_connections").items()) out.insert(host);
    return out;
  }

  static constexpr std::size_t kLimit = 4;
  TempDir dir;
  fs::path file = dir / "session.json";
  std::unique_ptr<server_io::SharedSessionStore> store;
  std::uint16_t discovery_port = 0;
  Headset headset;
  std::unique_ptr<ServerCore> core;
  std::optional<CoreEventReceiver> events;
};

TEST_F(ClientListInSessionFile, NamesThatStreamOnceStayWithinTheLimitAcrossARestart) {
  start();
  // Streamed in the reverse of their names' order, so no order of names passes for the order
  // they streamed in.
  const std::vector<std::string> names = {"h7", "h6", "h5", "h4", "h3", "h2", "h1"};
  for (const auto& name : names) {
    ASSERT_NO_FATAL_FAILURE(stream_once(name));
    EXPECT_LE(hosts_in_file().size(), kLimit) << "after " << name;
  }
  const std::set<std::string> latest = {"h4", "h3", "h2", "h1"};
  EXPECT_EQ(hosts_in_file(), latest);

  start();
  EXPECT_EQ(hosts_in_file(), latest);
  ASSERT_NO_FATAL_FAILURE(stream_once("h0"));
  EXPECT_EQ(hosts_in_file(), (std::set<std::string>{"h3", "h2", "h1", "h0"}));

  // A name that was removed while away comes back as a new one: added, trusted, streaming.
  ASSERT_NO_FATAL_FAILURE(stream_once("h7"));
  EXPECT_EQ(hosts_in_file(), (std::set<std::string>{"h2", "h1", "h0", "h7"}));
  EXPECT_TRUE(store->read()->session.client_connections.at("h7").trusted);
}

}  // namespace
}  // namespace quor::server_core
