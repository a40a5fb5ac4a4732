/*
 * Builds and runs the streaming server's core. `create` picks the session store, raises the
 * descriptor limit, records the backtrace preference, resets the client list and builds a bounded
 * event channel and a shared `ConnectionContext`; the private constructor then starts a two-thread
 * pool and, if given, the web server. `start_connection` runs the embedder's listener or the
 * built-in one on its own thread, which reports its end through a shared mutex, condition variable
 * and `done` flag. `shutdown` reverses this in a fixed order, bounding each wait. The frame-timing
 * and encoder calls copy settings out of the store first, then lock the statistics or bitrate
 * manager in the context.
 */
#include "quor/server_core/core.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <exception>
#include <string>
#include <thread>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/common/server_lists.h"
#include "quor/events/session_log.h"
#include "quor/server_core/client_directory.h"
#include "quor/server_core/handshake.h"

namespace quor::server_core {

namespace {

using common::LogLevel;

constexpr std::string_view kTarget = "quor_server_core";
// Threads of the runtime that serves the dashboard: its requests are small and rare.
constexpr std::size_t kRuntimeThreads = 2;
// Passed to the `BitrateManager` at creation as its history length and starting framerate.
constexpr std::size_t kInitialBitrateHistory = 256;
constexpr float kInitialFramerate = 60.0f;
// Poll step of `wait_for_disconnected_clients`: with the default 10,000 ms limit that is about a
// hundred scans of the client list.
constexpr auto kClientPollInterval = std::chrono::milliseconds(100);
// The usual desktop soft limit of 1,024 descriptors leaves little room once a peer holds many
// connections, and the streaming path must still find descriptors; the core never needs more
// than this.
constexpr rlim_t kDescriptorCeiling = 65536;

// Process-wide rather than per core, and only ever set to true here. It is a lone flag with no
// data published alongside it, so relaxed loads and stores are used.
std::atomic<bool> g_fatal_backtraces{false};

// Only used to name states in the shutdown warning; "?" covers a value outside the listed
// enumerators.
const char* state_name(session::ConnectionState s) {
  switch (s) {
    case session::ConnectionState::Disconnected:
      return "Disconnected";
    case session::ConnectionState::Connecting:
      return "Connecting";
    case session::ConnectionState::Connected:
      return "Connected";
    case session::ConnectionState::Streaming:
      return "Streaming";
    case session::ConnectionState::Disconnecting:
      return "Disconnecting";
  }
  return "?";
}

// Connect and disconnect events are the ones `CoreEventSender::send` passes to `send_unbounded`
// instead of `try_send`.
bool is_core_lifecycle_event(const CoreEvent& e) {
  return std::holds_alternative<core_event::ClientConnected>(e) ||
         std::holds_alternative<core_event::ClientDisconnected>(e);
}

// Raises the soft descriptor limit to the hard one (at most the ceiling), which needs no
// privilege, so that the streaming path still finds descriptors when many are in use.
void raise_descriptor_limit() {
  // Example: soft 1,024 and hard 1,048,576 give 65,536; hard 4,096 gives 4,096. A soft limit
  // already at or above the target is never lowered. A failing `getrlimit` leaves everything as it
  // is, without a log line.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min(limit.rlim_max, kDescriptorCeiling);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    common::log(LogLevel::Warn, kTarget,
                "Could not raise the descriptor limit to " + std::to_string(wanted));
  }
}

}  // namespace

// Only a `Full` result counts as a drop; any other result returns silently.
void CoreEventSender::send(CoreEvent event) {
  const bool always = is_core_lifecycle_event(event);
  const TrySend r =
      always ? sender_.send_unbounded(std::move(event)) : sender_.try_send(std::move(event));
  if (r != TrySend::Full) return;
  // First, then every 1000th: a stalled embedder would otherwise flood the log.
  const std::uint64_t n = dropped_->fetch_add(1);
  if (n % 1000 == 0) {
    common::log(LogLevel::Warn, kTarget,
                "Core event dropped: the embedder is not reading events (" + std::to_string(n + 1) +
                    " dropped)");
  }
}

ConnectionContext::ConnectionContext(server_io::SharedSessionStore& store, ClockFn clock_fn,
                                     CoreEventSender event_sender, StatisticsManager stats,
                                     BitrateManager bitrate_manager,
                                     TrackingManager tracking_manager)
    : session_store(store),
      clock(std::move(clock_fn)),
      events(std::move(event_sender)),
      statistics(std::move(stats)),
      bitrate(std::move(bitrate_manager)),
      tracking(std::move(tracking_manager)) {}

// The destructor stops the pool, so queued dashboard tasks are abandoned, then joins it, so
// running ones finish before `runtime_.reset()` returns.
struct ServerCore::Runtime {
  boost::asio::thread_pool pool{kRuntimeThreads};
  ~Runtime() {
    pool.stop();
    pool.join();
  }
};

// `signal` and `done` are shared with the thread's lambda, so a detached thread can still set
// `done` and notify after this record is gone.
struct ServerCore::ConnectionThread {
  std::thread thread;
  std::shared_ptr<std::pair<std::mutex, std::condition_variable>> signal =
      std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  std::shared_ptr<bool> done = std::make_shared<bool>(false);  // guarded by signal->first
};

bool fatal_backtraces_requested() {
  return g_fatal_backtraces.load(std::memory_order_relaxed);
}

// The descriptor limit is raised before any socket exists. The client list is reset before the
// context is built on top of it.
std::pair<std::unique_ptr<ServerCore>, CoreEventReceiver> ServerCore::create(CoreOptions options) {
  server_io::SharedSessionStore& store =
      options.session_store ? *options.session_store : server_io::session_store();
  if (!options.clock) options.clock = Clock::now;
  raise_descriptor_limit();

  if (store.read()->settings.extra.logging.prefer_backtrace) {
    g_fatal_backtraces.store(true, std::memory_order_relaxed);
  }
  server_io::reset_client_connections(*store.write());

  auto [sender, receiver] = make_bounded_channel<CoreEvent>(CoreEventSender::kCapacity);
  session::Settings settings = store.read()->settings;
  // A configured history size of 0 becomes 1.
  const std::size_t history =
      std::max<std::uint64_t>(settings.connection.statistics_history_size, 1);
  // Without controller settings the statistics manager gets 0 pipeline frames.
  const auto* controllers = settings.headset.controllers.content();
  // One clock reading serves as the start time of both the statistics and the bitrate manager.
  const Instant now = options.clock();

  auto context = std::make_shared<ConnectionContext>(
      store, options.clock, CoreEventSender(std::move(sender)),
      StatisticsManager(history, kDefaultServerFrameInterval,
                        controllers ? controllers->steamvr_pipeline_frames : 0.0f, now),
      BitrateManager(kInitialBitrateHistory, kInitialFramerate, now), TrackingManager(history));

  // Plain `new` because the constructor is private and `std::make_unique` cannot reach it.
  std::unique_ptr<ServerCore> core(new ServerCore(std::move(options), std::move(context)));
  return {std::move(core), std::move(receiver)};
}

// `handshakes_` reads `options_.clock`, which is valid here because `options_` is declared, and so
// initialised, before it.
ServerCore::ServerCore(CoreOptions options, std::shared_ptr<ConnectionContext> context)
    : options_(std::move(options)),
      lifecycle_(std::make_shared<Lifecycle>()),
      context_(std::move(context)),
      connection_thread_(std::make_shared<Locked<std::unique_ptr<ConnectionThread>>>()),
      handshakes_(std::make_shared<HandshakeOutcomes>(options_.clock)) {
  // A pool that cannot be created ends the process through `panic` instead of leaving a core
  // without a runtime.
  try {
    runtime_ = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    common::panic(std::string("Failed to create the core's runtime: ") + e.what());
  }
  // Past the client list's limit only this core's running sessions back an entry's state. Asked
  // under the store's lock, it takes only the outcomes' leaf lock; kept until the next core
  // replaces it.
  context_->session_store.write()->session_running =
      [handshakes = handshakes_](const std::string& hostname) {
        return handshakes->running(hostname);
      };
  // Started last, once the runtime and the `session_running` hook exist; the web server gets the
  // pool by reference and its own share of the context.
  if (options_.start_web_server) options_.start_web_server(runtime_->pool, context_);
}

// Because `shutdown` guards itself with `shut_down_`, an explicit earlier call followed by this
// destructor runs the sequence once.
ServerCore::~ServerCore() {
  shutdown();
}

std::function<void(std::shared_ptr<ConnectionContext>, std::shared_ptr<Lifecycle>)>
ServerCore::built_in_listener() {
  // Everything is captured by value, so the listener never touches `this` while it runs on the
  // connection thread.
  return [stop = connection_stop_.get_token(), options = options_.listener,
          handshake = options_.handshake, pipeline = options_.pipeline, outcomes = handshakes_](
             std::shared_ptr<ConnectionContext> context, std::shared_ptr<Lifecycle> lifecycle) {
    ListenerParts parts;
    parts.outcomes = outcomes;
    parts.clients = std::make_shared<SessionClientDirectory>(context->session_store);
    parts.handshake_threads = std::make_shared<HandshakeThreads>();
    // The platform tools need the executables folder, so the wired client waits for a layout.
    if (const auto* layout = server_io::filesystem_layout()) {
      parts.wired = make_adb_wired_link(*layout);
    }
    parts.handshake = handshake;
    // Without an embedder handshake, a copy of the pipeline options gets callbacks that record
    // streaming and standby in the outcomes. Any such callbacks already in the options are
    // replaced in that copy, and `options_.pipeline` stays as it was.
    if (!parts.handshake) {
      auto told = pipeline;
      told.streaming = [outcomes = parts.outcomes](const std::string& hostname,
                                                   const common::IpAddress& address) {
        outcomes->streamed(hostname, address);
      };
      told.standby = [outcomes = parts.outcomes](const std::string& hostname,
                                                 const common::IpAddress& address) {
        outcomes->standby(hostname, address);
      };
      // The stop token passed to each handshake is ignored by this built-in one.
      parts.handshake = [context, lifecycle, pipeline = std::move(told)](
                            std::stop_token, std::string hostname, sockets::ControlSocket socket,
                            common::IpAddress address) {
        client_handshake_thread(context, lifecycle, std::move(socket), std::move(hostname), address,
                                pipeline);
      };
    }
    connection_listener_loop(stop, std::move(parts), options);
  };
}

void ServerCore::start_connection() {
  lifecycle_->set(CoreLifecycle::Running);
  auto next = std::make_unique<ConnectionThread>();
  auto listener = options_.connection_listener ? options_.connection_listener : built_in_listener();
  // A thread that cannot be started ends the process through `panic`; a `std::exception` thrown by
  // the listener is only logged, and `done` is still set afterwards.
  try {
    next->thread = std::thread([listener = std::move(listener), context = context_,
                                lifecycle = lifecycle_, signal = next->signal, done = next->done] {
      try {
        if (listener) listener(context, lifecycle);
      } catch (const std::exception& e) {
        common::log(
            LogLevel::Error, kTarget,
            "The connection thread ended with an error: " + common::escape_log_text(e.what()));
      }
      // `done` is written under the mutex, so the waiter's predicate in `join_connection_thread`
      // cannot miss the notification.
      std::lock_guard lock(signal->first);
      *done = true;
      signal->second.notify_all();
    });
  } catch (const std::system_error& e) {
    common::panic(std::string("Failed to start the connection thread: ") + e.what());
  }
  // A previous thread is detached rather than joined; its lambda keeps its own context, lifecycle,
  // signal and flag alive.
  auto slot = connection_thread_->lock();
  if (*slot && (*slot)->thread.joinable()) (*slot)->thread.detach();
  *slot = std::move(next);
}

void ServerCore::join_connection_thread() {
  // The handle is moved out under the slot's lock, and that lock is released before the long wait
  // below.
  std::unique_ptr<ConnectionThread> handle = std::move(*connection_thread_->lock());
  if (!handle || !handle->thread.joinable()) return;
  bool finished;
  {
    std::unique_lock lock(handle->signal->first);
    // `wait_for` with a predicate returns the predicate's last value, so `finished` is true only
    // once `done` was set within the limit.
    finished = handle->signal->second.wait_for(lock, options_.shutdown_wait_limit,
                                               [&] { return *handle->done; });
  }
  if (finished) {
    handle->thread.join();
    return;
  }
  // The thread keeps its own references to the context and lifecycle, so it may finish later.
  handle->thread.detach();
  common::log(LogLevel::Warn, kTarget,
              "Shutdown gave up waiting for the connection thread after " +
                  std::to_string(options_.shutdown_wait_limit.count()) + " ms");
}

// Example of the warning's list: "hostA (Disconnecting), hostB (Streaming)". The store's read lock
// is released before each sleep, so other threads can move clients on meanwhile.
void ServerCore::wait_for_disconnected_clients() {
  const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_wait_limit;
  for (;;) {
    std::string waiting;
    {
      auto store = context_->session_store.read();
      for (const auto& [hostname, entry] : store->session.client_connections) {
        if (entry.connection_state == session::ConnectionState::Disconnected) continue;
        if (!waiting.empty()) waiting += ", ";
        waiting +=
            common::escape_log_text(hostname) + " (" + state_name(entry.connection_state) + ")";
      }
    }
    if (waiting.empty()) return;
    // The deadline is checked only after a scan that still finds clients, so one last scan happens
    // after the limit runs out.
    if (std::chrono::steady_clock::now() >= deadline) {
      common::log(LogLevel::Warn, kTarget,
                  "Shutdown gave up waiting after " +
                      std::to_string(options_.shutdown_wait_limit.count()) +
                      " ms for clients that did not disconnect: " + waiting);
      return;
    }
    std::this_thread::sleep_for(kClientPollInterval);
  }
}

// The lifecycle leaves `Running` before the stop request, so the threads that watch either one
// both see the shutdown.
void ServerCore::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  lifecycle_->set(CoreLifecycle::ShuttingDown);
  connection_stop_.request_stop();
  {
    // Clients are marked `Disconnecting` under one write lock, which is released before the join,
    // since the connection thread uses the same store.
    auto store = context_->session_store.write();
    for (const auto& hostname :
         common::collect_active_client_hosts(store->session.client_connections)) {
      server_io::apply_client_list_action(
          *store, hostname,
          events::client_list::SetConnectionState{events::ConnectionState::Disconnecting});
    }
  }
  join_connection_thread();
  {
    auto store = context_->session_store.write();
    // The OpenVR configuration is derived from the session and saved along with it once the
    // connection thread is gone.
    store->session.openvr_config = openvr_config_from_session(store->session);
    server_io::save_and_broadcast_session(*store);
  }
  wait_for_disconnected_clients();
  // The runtime ends last, so the dashboard keeps serving during the waits above.
  runtime_.reset();
}

session::Settings ServerCore::settings_snapshot() const {
  return context_->session_store.read()->settings;
}

std::optional<DeviceMotion> ServerCore::get_device_motion(std::uint64_t device_id,
                                                          const Duration& sample_time) {
  return context_->tracking.read()->device_motion_at(device_id, sample_time);
}

std::optional<HandSkeleton> ServerCore::get_hand_skeleton(std::size_t hand,
                                                          const Duration& sample_time) {
  return context_->tracking.read()->hand_skeleton_at(hand, sample_time);
}

// The bitrate settings are copied under a short read lock before the statistics lock is taken.
// Without a statistics manager the bitrate manager gets no present report either; with one, both
// share the same `now`.
void ServerCore::report_present(const Duration& target_timestamp, Nanos offset) {
  const session::BitrateConfig config = context_->session_store.read()->settings.video.bitrate;
  auto statistics = context_->statistics.write();
  if (!*statistics) return;
  const Instant now = context_->now();
  (*statistics)->report_present(target_timestamp, offset, now);
  context_->bitrate.lock()->report_frame_present(config, now);
}

void ServerCore::report_composed(const Duration& target_timestamp, Nanos offset) {
  auto statistics = context_->statistics.write();
  if (*statistics) (*statistics)->report_composed(target_timestamp, offset, context_->now());
}

std::optional<Nanos> ServerCore::duration_until_next_vsync() {
  auto statistics = context_->statistics.write();
  if (!*statistics) return std::nullopt;
  return (*statistics)->duration_until_next_vsync(context_->now());
}

// The bitrate lock is a temporary, released before the statistics lock is taken. The directives
// reach the statistics manager only while one is installed.
std::optional<DynamicEncoderParams> ServerCore::get_dynamic_encoder_params() {
  const session::BitrateConfig config = context_->session_store.read()->settings.video.bitrate;
  std::optional<BitrateDecision> decision =
      context_->bitrate.lock()->get_dynamic_encoder_params(config, context_->now());
  if (!decision) return std::nullopt;
  {
    auto statistics = context_->statistics.write();
    if (*statistics) (*statistics)->set_bitrate_directives(decision->directives);
  }
  return decision->params;
}

void init_logging(std::optional<std::filesystem::path> session_log_path,
                  std::optional<std::filesystem::path> crash_log_path,
                  server_io::SharedSessionStore& store) {
  common::DebugGroupsConfig groups;
  {
    const auto& g = store.read()->settings.extra.logging.debug_groups;
    // Positional: the ten switches must stay in the order of `DebugGroupsConfig`'s fields.
    groups = {g.server_impl, g.client_impl, g.server_core, g.client_core, g.connection,
              g.sockets,     g.server_gfx,  g.client_gfx,  g.encoder,     g.decoder};
  }
  events::init_logging(std::move(session_log_path), std::move(crash_log_path), groups);
}

void init_environment(const common::Layout& layout, server_io::SharedSessionStore& store) {
  // The layout is stored before the session is saved and broadcast under the store's write lock.
  server_io::set_filesystem_layout(layout);
  server_io::save_and_broadcast_session(*store.write());
}

}  // namespace quor::server_core
