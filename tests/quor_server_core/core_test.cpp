/*
 * Drives ServerCore end to end against a session file in a temporary directory, a clock the test
 * sets, and a CaptureLog installed as the process logger for each test. ServerCore::create takes
 * the fixture's CoreOptions and returns the core together with its event receiver. Tests then edit
 * or read the shared session store, call the core's methods, and reset or shut the core down.
 * Afterwards they check the store's contents, the saved file, the records the core logged and the
 * events received. Shutdown cases set short wait limits and hook the connection listener and web
 * server so they can block or count.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "quor/server_core/server_core.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::testing::readFile;
using kestrova::testing::TempDir;
using testing::CaptureLog;

session::ClientConnectionConfig client(bool trusted, session::ConnectionState state) {
  session::ClientConnectionConfig c;
  c.display_name = "Headset";
  c.trusted = trusted;
  c.connection_state = state;
  c.current_ip = *session::IpAddress::parse("10.0.0.2");
  return c;
}

// A session file store of the test's own, and a clock the test steps.
class CoreTest : public ::testing::Test {
 protected:
  // A fresh capture for each test keeps records of earlier tests out of log_lines.
  void SetUp() override { log = CaptureLog::install(); }
  void TearDown() override { CaptureLog::uninstall(); }

  // The core reads and writes the fixture's store and takes the time from now, so tests control
  // both.
  CoreOptions options() {
    CoreOptions o;
    o.session_store = &store;
    o.clock = [this] { return now.load(); };
    return o;
  }
  // Changes the session under the store's write lock and rebuilds the settings from it, so
  // settings read later match the edit.
  void edit(const std::function<void(session::SessionConfig&)>& change) {
    auto s = store.write();
    change(s->session);
    s->settings = session::session_to_settings(s->session);
  }

  TempDir dir;
  fs::path file = dir / "session.json";
  // The store's loader reads session.json from the test's own directory.
  server_io::SharedSessionStore store{[this] { return server_io::load_session(file); }};
  // Atomic so the clock lambda can read it while a test stores a new time.
  std::atomic<Instant> now{Instant(std::chrono::hours(1))};
  std::shared_ptr<CaptureLog> log;
};

TEST_F(CoreTest, DroppedBeforeStartSavesAndReturnsAtOnce) {
  edit([](auto& s) {
    s.client_connections.emplace("trusted.local",
                                 client(true, session::ConnectionState::Streaming));
    s.client_connections.emplace("stranger.local",
                                 client(false, session::ConnectionState::Disconnected));
  });
  auto o = options();
  // A long wait limit; the drop below must still finish in under 5 s, so dropping a core that
  // never started does not spend it.
  o.shutdown_wait_limit = 30s;
  auto [core, events] = ServerCore::create(o);
  {
    // Creation reset the client list: no stranger, nobody connected, no stale address.
    auto s = store.read();
    ASSERT_EQ(s->session.client_connections.size(), 1u);
    const auto& entry = s->session.client_connections.at("trusted.local");
    EXPECT_EQ(entry.connection_state, session::ConnectionState::Disconnected);
    EXPECT_FALSE(entry.current_ip);
  }
  // With the file removed first, its contents after the drop can only have come from the drop.
  fs::remove(file);
  const auto started = std::chrono::steady_clock::now();
  core.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The drop wrote the store's current session as two-space-indented JSON.
  EXPECT_EQ(readFile(file), session::write(store.read()->session).dump(2));
  EXPECT_EQ(core, nullptr);
}

// The OpenVR configuration rebuilt at shutdown carries the encoder API's numbers of the
// settings' choices, not their positions.
TEST_F(CoreTest, ShutdownStoresTheChoicesNumbersInTheOpenvrConfiguration) {
  auto [core, events] = ServerCore::create(options());
  core.reset();
  const auto saved = nlohmann::json::parse(readFile(file));
  const auto& openvr = saved.at("openvr_config");
  EXPECT_EQ(openvr.at("entropy_coding"), 1);        // Cavlc
  EXPECT_EQ(openvr.at("nvenc_tuning_preset"), 2);   // LowLatency
  EXPECT_EQ(openvr.at("nvenc_quality_preset"), 1);  // P1
  // The raw text is read as well, because the parsed JSON cannot show the order of the file's
  // keys.
  const std::string text = readFile(file);
  EXPECT_LT(text.find("\"client_connections\""), text.find("\"openvr_config\""))
      << "the stored file keeps its keys sorted";
}

// The core's own logging (the bridge's fallback, the C interface) lets a debug group's records
// through by the switches of the settings it starts with, and keeps them.
TEST_F(CoreTest, LoggingTakesTheDebugGroupsOfTheSettingsOnce) {
  edit([](auto& s) { s.session_settings.extra.logging.debug_groups.sockets = true; });
  // Logging starts with the SOCKETS group switched on, while CONNECTION stays off.
  init_logging(dir / "session_log.txt", dir / "crash_log.txt", store);
  common::log(common::LogLevel::Debug, "SOCKETS", "shown");
  common::log(common::LogLevel::Debug, "CONNECTION", "hidden");
  // This edit comes after init_logging and does not reach the logger, so the next SOCKETS record
  // is still written.
  edit([](auto& s) { s.session_settings.extra.logging.debug_groups.sockets = false; });
  common::log(common::LogLevel::Debug, "SOCKETS", "still shown");
  // Makes the capture the process logger again before the file is read and before TearDown
  // uninstalls it.
  log = CaptureLog::install();
  const std::string text = readFile(dir / "session_log.txt");
  EXPECT_NE(text.find("[SOCKETS] shown\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[SOCKETS] still shown\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

TEST_F(CoreTest, ShutdownEndsTheConnectionThreadAndTheRuntime) {
  std::promise<void> listener_left;
  std::atomic<int> web_tasks{0};
  auto o = options();
  // Polls the lifecycle every 5 ms and, once it stops running, checks that it left during
  // ShuttingDown.
  o.connection_listener = [&](std::shared_ptr<ConnectionContext>,
                              std::shared_ptr<Lifecycle> lifecycle) {
    while (lifecycle->running()) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lifecycle->get(), CoreLifecycle::ShuttingDown);
    listener_left.set_value();
  };
  // Posts a single task to the core's pool and counts it, so the test knows the web server was
  // started.
  o.start_web_server = [&](boost::asio::thread_pool& pool, std::shared_ptr<ConnectionContext>) {
    boost::asio::post(pool, [&] { ++web_tasks; });
  };
  auto [core, events] = ServerCore::create(o);
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 s for the posted task, since the pool runs it on its own thread.
  while (web_tasks == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(core->lifecycle()->get(), CoreLifecycle::Created);
  core->start_connection();
  EXPECT_EQ(core->lifecycle()->get(), CoreLifecycle::Running);
  core->shutdown();
  // A zero-timeout wait: the future is already ready only if shutdown returned after the listener
  // left.
  EXPECT_EQ(listener_left.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(web_tasks, 1);
  // A clean shutdown logs nothing apart from events.
  EXPECT_TRUE(log->log_lines().empty());
}

// A client whose threads never end: shutdown marks it, waits its bound, and says so.
TEST_F(CoreTest, ShutdownGivesUpOnAClientThatNeverDisconnects) {
  auto o = options();
  o.shutdown_wait_limit = 300ms;
  auto [core, events] = ServerCore::create(o);
  // Added after creation, which resets connection states as the first test shows, so shutdown
  // finds this client still Streaming.
  edit([](auto& s) {
    s.client_connections.emplace("stuck.local", client(true, session::ConnectionState::Streaming));
  });
  core->shutdown();
  // Shutdown set the state to Disconnecting and nothing moves it on, so the 300 ms bound runs out.
  EXPECT_EQ(store.read()->session.client_connections.at("stuck.local").connection_state,
            session::ConnectionState::Disconnecting);
  auto lines = log->log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, common::LogLevel::Warn);
  EXPECT_EQ(lines[0].message,
            "Shutdown gave up waiting after 300 ms for clients that did not disconnect: "
            "stuck.local (Disconnecting)");
}

TEST_F(CoreTest, ShutdownGivesUpOnAConnectionThreadThatDoesNotEnd) {
  // The listener blocks until this promise is set, which happens only after shutdown has returned
  // past its 200 ms bound.
  auto release = std::make_shared<std::promise<void>>();
  auto o = options();
  o.shutdown_wait_limit = 200ms;
  o.connection_listener = [gate = release->get_future().share()](auto, auto) { gate.wait(); };
  auto [core, events] = ServerCore::create(o);
  core->start_connection();
  core->shutdown();
  release->set_value();
  auto lines = log->log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Shutdown gave up waiting for the connection thread after 200 ms");
}

TEST_F(CoreTest, FrameTimingGoesThroughTheInstalledManagers) {
  auto [core, events] = ServerCore::create(options());
  auto& ctx = *core->context();
  const Duration ts{4, 0};
  // The frame's tracking arrives at the current time, then the clock moves 20 ms on.
  ctx.statistics.write()->value().report_tracking_received(ts, now.load());
  now = now.load() + 20ms;
  // Each report gives how long ago its event happened, so the stored instants are now less 2 ms
  // and now less 5 ms.
  core->report_composed(ts, 2ms);
  core->report_present(ts, 5ms);
  const auto& frame = ctx.statistics.write()->value().history().front();
  EXPECT_EQ(frame.frame_present, now.load() - 5ms);
  EXPECT_EQ(frame.frame_composed, now.load() - 2ms);

  auto vsync = core->duration_until_next_vsync();
  ASSERT_TRUE(vsync);
  // The time to the next vsync is no more than one default frame interval.
  EXPECT_LE(*vsync, kDefaultServerFrameInterval);

  // The default session streams at a constant 30 Mbps: one answer, then none.
  auto params = core->get_dynamic_encoder_params();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->bitrate_bps, 30'000'000.0f);
  // Constant mode answers once; a second call with unchanged settings gets nothing.
  EXPECT_FALSE(core->get_dynamic_encoder_params());

  *ctx.statistics.write() = std::nullopt;
  EXPECT_FALSE(core->duration_until_next_vsync());
  core->report_present(ts, 0ms);  // nothing installed: nothing happens
}

TEST_F(CoreTest, TrackingLookups) {
  auto [core, events] = ServerCore::create(options());
  common::DeviceMotion a, b;
  a.pose.position.x = 1;
  b.pose.position.x = 2;
  {
    auto tracking = core->context()->tracking.write();
    // Device 7 has samples at 1 s and 3 s, and the hand skeleton is stored at one exact time.
    tracking->store_device_motion(7, Duration{1, 0}, a);
    tracking->store_device_motion(7, Duration{3, 0}, b);
    tracking->store_hand_skeleton(1, Duration{2, 5}, common::HandSkeleton{});
  }
  EXPECT_EQ(core->get_device_motion(7, Duration{1, 0}), a);
  EXPECT_EQ(core->get_device_motion(7, Duration{2, 0}), b);  // the closest later one
  // With nothing stored at or after 4 s, and nothing for another device, there is no answer; hand
  // skeletons match only the exact time and hand index.
  EXPECT_FALSE(core->get_device_motion(7, Duration{4, 0}));
  EXPECT_FALSE(core->get_device_motion(8, Duration{1, 0}));
  EXPECT_TRUE(core->get_hand_skeleton(1, Duration{2, 5}));
  EXPECT_FALSE(core->get_hand_skeleton(1, Duration{2, 6}));
  EXPECT_FALSE(core->get_hand_skeleton(0, Duration{2, 5}));
}

TEST_F(CoreTest, EventsAreBoundedExceptConnectionChanges) {
  auto [core, events] = ServerCore::create(options());
  auto& sender = core->context()->events;
  // The ten sends beyond the capacity are dropped and counted; the ClientDisconnected sent after
  // them is still delivered despite the full queue.
  for (std::size_t i = 0; i < CoreEventSender::kCapacity + 10; ++i) {
    sender.send(core_event::RequestIdr{});
  }
  sender.send(core_event::ClientDisconnected{});
  EXPECT_EQ(sender.dropped(), 10u);
  std::size_t received = 0;
  CoreEvent last;
  while (auto e = events.try_recv()) {
    ++received;
    last = *e;
  }
  // The capacity's worth of RequestIdr plus the one connection change, which arrives last.
  EXPECT_EQ(received, CoreEventSender::kCapacity + 1);
  EXPECT_TRUE(std::holds_alternative<core_event::ClientDisconnected>(last));

  // Without a receiver, sends are lost quietly.
  { auto gone = std::move(events); }
  sender.send(core_event::ClientConnected{});
  sender.send(core_event::RequestIdr{});
  EXPECT_EQ(sender.dropped(), 10u);
}

TEST_F(CoreTest, BacktracesAreTheCoresOwnFlag) {
  edit([](auto& s) { s.session_settings.extra.logging.prefer_backtrace = true; });
  // The core keeps the backtrace request as its own flag and leaves this environment variable as
  // it found it.
  const bool had_variable = std::getenv("RUST_BACKTRACE") != nullptr;
  auto [core, events] = ServerCore::create(options());
  EXPECT_TRUE(fatal_backtraces_requested());
  EXPECT_EQ(std::getenv("RUST_BACKTRACE") != nullptr, had_variable);
}

TEST_F(CoreTest, SettingsSnapshotIsACopy) {
  auto [core, events] = ServerCore::create(options());
  // The snapshot is taken before the edit; a new snapshot taken after it shows 17.
  session::Settings snapshot = core->settings_snapshot();
  edit([](auto& s) { s.session_settings.connection.statistics_history_size = 17; });
  EXPECT_NE(snapshot.connection.statistics_history_size, 17u);
  EXPECT_EQ(core->settings_snapshot().connection.statistics_history_size, 17u);
}

TEST_F(CoreTest, InitEnvironmentWritesTheSessionAndAnnouncesIt) {
  common::Layout layout;
  layout.config_dir = dir.path();
  // init_environment saves the session file, logs one Session event and records the filesystem
  // layout.
  init_environment(layout, store);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(log->events_of<events::Session>().size(), 1u);
  ASSERT_TRUE(server_io::filesystem_layout());
  EXPECT_EQ(server_io::filesystem_layout()->config_dir, dir.path());
  // Once a layout is recorded, setting another one is refused.
  EXPECT_FALSE(server_io::set_filesystem_layout(common::Layout{}));
}

}  // namespace
}  // namespace quor::server_core
