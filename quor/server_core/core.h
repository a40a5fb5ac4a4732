// `ServerCore`, the root object of the headset streaming server: it owns the runtime that serves
// the dashboard web server, the `ConnectionContext` shared with every thread, the lifecycle
// flag those threads watch and the connection thread. At most one runs per process at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "quor/common/layout.h"
#include "quor/server_core/context.h"
#include "quor/server_core/listener.h"
#include "quor/server_core/pipeline.h"
#include "quor/server_core/video.h"

namespace boost::asio {
class thread_pool;
}

namespace quor::server_core {

// The longest a handshake of the built-in listener lasts when each of its waits runs out: the
// connection result (whose last receive may outlast its deadline by the connection's receive
// time-out), the three frames sent before the client streams (the stream configuration, the
// restart notice, the start message), the acknowledgement and the stream socket's connect.
inline constexpr std::chrono::nanoseconds kHandshakeTimeouts =
    kHandshakeTimeout + kConnectTimeout + 3 * sockets::kSendDeadline + kHandshakeTimeout +
    kHandshakeTimeout;

struct CoreOptions {
  // The process's store when absent.
  server_io::SharedSessionStore* session_store = nullptr;
  ClockFn clock = Clock::now;
  // Replaces the connection listener: runs on the connection thread and returns once the
  // lifecycle has left `Running`. Without one the thread runs `connection_listener_loop` over
  // the session's client list with `listener` and `handshake`.
  std::function<void(std::shared_ptr<ConnectionContext>, std::shared_ptr<Lifecycle>)>
      connection_listener;
  // Discovery and control ports of the built-in listener (tests use free ports).
  ListenerOptions listener;
  // Replaces the client handshake the built-in listener starts for each connected client.
  ClientHandshake handshake;
  // What the built-in handshake uses (audio devices, waits).
  PipelineOptions pipeline;
  // Starts the dashboard web server's tasks on the core's runtime, which ends them at shutdown.
  std::function<void(boost::asio::thread_pool&, std::shared_ptr<ConnectionContext>)>
      start_web_server;
  // Shutdown waits at most this long for the connection thread, and as long again for the
  // clients to reach `Disconnected`; then it logs what it gave up on and goes on.
  std::chrono::milliseconds shutdown_wait_limit{10'000};
};

class ServerCore {
 public:
  // Resets the client list, creates the context with fresh statistics, bitrate and tracking
  // managers, starts the runtime and the web server; returns the core and the receiving end of
  // its events.
  static std::pair<std::unique_ptr<ServerCore>, CoreEventReceiver> create(CoreOptions options = {});
  // Shuts down.
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Sets `Running` and starts the connection thread. A second call starts another thread and
  // forgets the first one's handle.
  void start_connection();
  // Marks live clients `Disconnecting`, joins the connection thread, saves the session, waits
  // for every client to be `Disconnected`, then ends the runtime. Every wait is bounded. Runs
  // once; later calls return at once.
  void shutdown();

  // A deep copy of the current runtime settings.
  session::Settings settings_snapshot() const;

  std::optional<DeviceMotion> get_device_motion(std::uint64_t device_id,
                                                const Duration& sample_time);
  // hand 0 left, 1 right; the 26 joint poses stored for exactly `sample_time`.
  std::optional<HandSkeleton> get_hand_skeleton(std::size_t hand, const Duration& sample_time);

  // Frame timing from the embedder: the frame of `target_timestamp` was presented (composed)
  // `offset` ago.
  void report_present(const Duration& target_timestamp, Nanos offset);
  void report_composed(const Duration& target_timestamp, Nanos offset);
  // Absent while no statistics manager is installed.
  std::optional<Nanos> duration_until_next_vsync();
  // Absent when the encoder should keep its parameters.
  std::optional<DynamicEncoderParams> get_dynamic_encoder_params();

  // Encoded video, codec parameter sets and haptic pulses from the embedder (video.h).
  void send_video_nal(Duration target_timestamp, std::vector<std::uint8_t> nal, bool is_idr);
  void set_video_config_nals(std::vector<std::uint8_t> config_nals, std::int32_t codec);
  void send_haptics(const HapticsRequest& request);

  const std::shared_ptr<ConnectionContext>& context() const { return context_; }
  const std::shared_ptr<Lifecycle>& lifecycle() const { return lifecycle_; }

  // How the built-in listener's handshakes go, timed on the core's clock: among them, when the
  // handshake under way the longest started.
  const std::shared_ptr<HandshakeOutcomes>& handshakes() const { return handshakes_; }

 private:
  struct Runtime;
  struct ConnectionThread;
  ServerCore(CoreOptions options, std::shared_ptr<ConnectionContext> context);
  std::function<void(std::shared_ptr<ConnectionContext>, std::shared_ptr<Lifecycle>)>
  built_in_listener();
  void join_connection_thread();
  void wait_for_disconnected_clients();

  CoreOptions options_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<Lifecycle> lifecycle_;
  std::shared_ptr<ConnectionContext> context_;
  std::shared_ptr<Locked<std::unique_ptr<ConnectionThread>>> connection_thread_;
  // How the built-in listener's handshakes go, timed on the core's clock.
  std::shared_ptr<HandshakeOutcomes> handshakes_;
  // Requested at shutdown: ends the built-in listener's pass and its handshakes' waits.
  std::stop_source connection_stop_;
  bool shut_down_ = false;
};

// Stores the filesystem layout (once per process), then writes the session file and announces
// the session.
void init_environment(const common::Layout& layout,
                      server_io::SharedSessionStore& store = server_io::session_store());

// Installs the core's session-log backend (events::init_logging) with the ten debug-group
// switches of the store's current settings, copied once: later changes do not reach it.
void init_logging(std::optional<std::filesystem::path> session_log_path,
                  std::optional<std::filesystem::path> crash_log_path,
                  server_io::SharedSessionStore& store = server_io::session_store());

// Whether fatal-error reports should carry backtraces (the session's
// `extra.logging.prefer_backtrace`, read when a core is created). The core keeps this flag
// itself rather than setting a process environment variable from one of its threads.
bool fatal_backtraces_requested();

// 1/90 s: the core's nominal frame interval before a stream negotiates its refresh rate.
inline constexpr Nanos kDefaultServerFrameInterval{11'111'111};

}  // namespace quor::server_core
