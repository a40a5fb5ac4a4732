// The test headset as a process against the real server core on free loopback ports: found by
// its announcement, handshake, stream, video from the core decoded, and the client's entry back
// to Disconnected once it leaves.
#include <gtest/gtest.h>

#include <thread>

#include "quor/server_core/server_core.h"
#include "tests/quor_headset_client/client_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::TempDir;
using quor_client_test::ClientPorts;
using quor_client_test::encode_video;
using quor_client_test::start_client;

// Checks the condition, then sleeps 20 ms between checks; returns false only once the condition
// fails after the deadline has passed.
template <class F>
bool eventually(F condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(QuorClientWithCore, StreamsVideoFromTheRealCore) {
  auto video = encode_video(3);
  ASSERT_EQ(video.frames.size(), 3u);
  ClientPorts ports;
  TempDir dir;
  const auto file = dir / "session.json";
  // Session edits happen under one write lock: audio off, discovery on with auto-trust so the
  // announced headset is accepted, and the stream port set to the free port.
  server_io::SharedSessionStore store{[&] { return server_io::load_session(file); }};
  {
    auto s = store.write();
    auto& settings = s->session.session_settings;
    settings.audio.game_audio.enabled = false;
    settings.audio.microphone.enabled = false;
    settings.connection.client_discovery.enabled = true;
    settings.connection.client_discovery.content.auto_trust_clients = true;
    settings.connection.stream_port = ports.stream;
    // The derived settings are rebuilt from the edited session so both agree before the core reads
    // them.
    s->settings = session::session_to_settings(s->session);
  }
  CoreOptions options;
  options.session_store = &store;
  options.listener.control_port = ports.control;
  options.listener.pass_interval = 100ms;
  options.listener.discovery.bind_address = common::IpAddress::v4(127, 0, 0, 1);
  options.listener.discovery.port = ports.discovery;
  // This browse never reports, so the core can find the client only through its discovery
  // datagrams on loopback.
  options.listener.discovery.start_browse = [](sockets::ChannelSender<MdnsEvent>) {
    return sockets::Result<std::unique_ptr<MdnsBrowse>>(std::make_unique<MdnsBrowse>());
  };
  options.pipeline.stream_port = ports.stream;
  options.shutdown_wait_limit = 20s;
  auto [core, events] = ServerCore::create(options);
  // The parameter sets are given to the core before any client connects.
  core->set_video_config_nals(video.config, 1);
  core->start_connection();

  // With --frames 3 the client ends its run after three decoded frames.
  auto client = start_client(ports, {"--duration-ms", "40000", "--frames", "3", "--request-idr"});
  ASSERT_TRUE(client->waitForLine("stream open", 20s)) << client->output();
  auto streaming = [&] {
    auto s = store.read();
    auto it = s->session.client_connections.find("test-headset");
    return it != s->session.client_connections.end() &&
           it->second.connection_state == session::ConnectionState::Streaming;
  };
  ASSERT_TRUE(eventually(streaming, 10s));
  // Frames sent before the client's queue exists are dropped; repeat the short sequence (a key
  // frame first) until three are decoded.
  std::optional<int> status;
  // Each round resends all three frames with timestamps round*100+i and then waits up to 500 ms
  // for the client to exit; at most 40 rounds run.
  for (int round = 0; round < 40 && !status; ++round) {
    for (std::size_t i = 0; i < video.frames.size(); ++i) {
      core->send_video_nal({1, static_cast<std::uint32_t>(round * 100 + i)},
                           video.frames[i].annex_b, video.frames[i].idr);
    }
    status = client->wait(500ms);
  }
  // One longer wait covers a client still finishing when the rounds ran out.
  if (!status) status = client->wait(10s);
  ASSERT_EQ(status, 0) << client->output();
  // Each entry is a marker the client prints, matched anywhere in its output.
  for (const char* line : {"config view_resolution=", "session client_connections=0", "message 0",
                           "keepalive 1 t_ms=", "decoder-config codec=1", "frame 3 128x96",
                           "done streamed=1 frames=3"}) {
    EXPECT_NE(client->output().find(line), std::string::npos) << line << "\n" << client->output();
  }
  // The client closed its connection: the core notices and puts the entry back.
  EXPECT_TRUE(eventually(
      [&] {
        auto s = store.read();
        auto it = s->session.client_connections.find("test-headset");
        return it != s->session.client_connections.end() &&
               it->second.connection_state == session::ConnectionState::Disconnected;
      },
      15s));
  // Shut down only after the entry is back to Disconnected, so that transition comes from the
  // client leaving.
  core->shutdown();
}

}  // namespace
}  // namespace quor::server_core
