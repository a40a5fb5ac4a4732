/*
 * Takes one client from its accepted control connection to the end of its streaming session. It
 * marks the entry `Connecting`, then decodes the connection result and capabilities and negotiates
 * the stream against a settings copy. Next it sends the stream configuration, splits the control
 * socket, updates the OpenVR configuration and exchanges start and acknowledgement. It then resets
 * the context's statistics, bitrate and tracking managers, opens the stream socket, starts ten
 * per-client threads under the store's write lock and marks the client `Streaming`. Finally it
 * waits on the shared disconnect notifier and tears down in a fixed order: senders removed under
 * the store's lock, connections aborted, threads joined.
 */
#include "quor/server_core/pipeline.h"

#include <exception>
#include <thread>
#include <vector>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/common/stream_config.h"
#include "quor/common/version.h"
#include "quor/server_core/client_directory.h"
#include "quor/server_core/client_link.h"
#include "quor/server_core/client_threads.h"
#include "quor/server_core/errors.h"
#include "quor/server_core/handshake.h"
#include "quor/server_core/receive.h"
#include "quor/server_core/video.h"

namespace quor::server_core {

namespace {

using common::LogLevel;
using events::client_list::SetConnectionState;

// The log target of every line written through `log_line`.
constexpr std::string_view kTarget = "quor_server_core::connection";
// Read time-out of the control receiver after the split; each receive returns within it, so the
// control receive thread re-tests `is_streaming` at least this often.
constexpr auto kControlReadTimeout = std::chrono::milliseconds(500);
// Queue length of each stream subscription: microphone, tracking and statistics.
constexpr std::size_t kSubscriptionQueue = 10;
// How often the wait for the disconnect signal also looks at the core and the client's entry,
// so that a shutdown or a removed entry ends the session even without a wake-up.
constexpr auto kWaitCheckInterval = std::chrono::milliseconds(500);

// The message is already built by the caller; only the write is skipped when the level is
// disabled.
void log_line(LogLevel level, const std::string& message) {
  if (common::level_enabled(level)) common::log(level, kTarget, message);
}

// Wraps text as a plain failure, not a try-again, so `client_handshake_thread` logs it as a
// handshake error.
sockets::SocketError failure(std::string text) {
  return sockets::SocketError::failed(std::move(text));
}

// Encodes the message and returns the shared sender's status for that one send.
sockets::Status send_message(SharedControlSender& sender, const common::ServerControlMessage& m) {
  const auto body = common::encode(m);
  return sender.send(body);
}

// Under the store's lock already held.
bool streaming_in(const server_io::SessionStore& store, const std::string& hostname) {
  // A missing entry counts as not streaming, so a client removed from the list is treated like one
  // that left `Streaming`.
  const auto& clients = store.session.client_connections;
  const auto entry = clients.find(hostname);
  return entry != clients.end() &&
         entry->second.connection_state == session::ConnectionState::Streaming;
}

bool client_is_streaming_and_core_running(ConnectionContext& context, const Lifecycle& lifecycle,
                                          const std::string& hostname) {
  // `&&` short-circuits: once the lifecycle stops running, the store is not consulted.
  return lifecycle.running() && is_client_streaming(context.session_store, hostname);
}

void run_script(const std::filesystem::path& path, const std::string& action) {
  log_line(LogLevel::Info, "Running on " + action + " script (" + action + "): " + path.string());
  // A failed script is only warned about; the connection or tear-down goes on.
  if (auto error = run_client_script(path, action)) {
    log_line(LogLevel::Warn, "Failed to run " + action + " script: " + *error);
  }
}

// What the audio step of the handshake found.
struct AudioChoice {
  // Stays 0 when game audio is disabled; this is the rate passed to `stream_negotiation`.
  std::uint32_t game_audio_sample_rate = 0;
};

// With game audio disabled it returns a zero rate at once, without needing a host and without
// checking the microphone. Otherwise it selects the output device and, for a virtual-cable
// microphone, rejects a game device equal to the cable's sink or source. The rate comes from the
// output device's default configuration.
common::Result<AudioChoice, std::string> choose_audio(audio::AudioHost* host,
                                                      const session::AudioConfig& config) {
  AudioChoice choice;
  const auto* game = config.game_audio.content();
  if (!game) return choice;
  if (!host) return std::string("No audio host");
  auto device = audio::select_output_device(*host, game->device);
  if (!device) return device.error().message;
  if (const auto* microphone = config.microphone.content()) {
    auto pair = audio::select_microphone_devices(*host, microphone->devices);
    if (!pair) return pair.error().message;
    const auto kind = microphone->devices.value.index();
    const bool virtual_cable = kind == 1 || kind == 2;  // VAC, VBCable
    if (virtual_cable && (audio::same_audio_device(*host, *device, pair->sink) ||
                          audio::same_audio_device(*host, *device, pair->source))) {
      return std::string("Game audio and microphone cannot point to the same device!");
    }
  }
  auto stream_config = audio::device_default_config(*host, device->handle);
  if (!stream_config) return stream_config.error().message;
  choice.game_audio_sample_rate = stream_config->sample_rate;
  return choice;
}

// The client's TCP connections, held so that the tear-down can end them from outside the threads
// that use them (see `sockets::TcpAbort`); ended so however the pipeline returns.
class ClientConnections {
 public:
  // Any return after a `hold` ends the held connections, including every early return of the
  // pipeline.
  ~ClientConnections() { abort(); }
  // On failure nothing is added and the error is returned; the pipeline returns it before any
  // thread exists.
  sockets::Status hold(int fd) {
    auto held = sockets::TcpAbort::of(fd);
    if (!held) return held.error();
    held_.push_back(std::move(*held));
    return {};
  }
  // Called explicitly in the tear-down and again by the destructor.
  void abort() const {
    for (const auto& connection : held_) connection.abort();
  }

 private:
  std::vector<sockets::TcpAbort> held_;
};

// The per-client threads of one streaming session, joined in start order.
class ClientThreads {
 public:
  // Joining in the destructor means no `std::thread` is destroyed while still joinable.
  ~ClientThreads() { join(); }
  template <class F>
  void start(F&& body) {
    // A thread that cannot be created is fatal, with the system error's text, rather than an error
    // return leaving a partly started session.
    try {
      threads_.emplace_back(std::forward<F>(body));
    } catch (const std::system_error& e) {
      common::panic(std::string("Could not start a client thread: ") + e.what());
    }
  }
  // Clearing makes a second call, from the destructor after the explicit join, do nothing.
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

// Returns an empty status for a time-out, a standby answer, a protocol mismatch and a normal end;
// returns an error only for failures the caller should log.
PipelineStatus client_connection_pipeline(const std::shared_ptr<ConnectionContext>& context,
                                          const std::shared_ptr<Lifecycle>& lifecycle,
                                          sockets::ControlSocket socket,
                                          const std::string& hostname,
                                          const common::IpAddress& address,
                                          const PipelineOptions& options) {
  {
    // Both changes are made in one hold of the write lock, so readers see the new state and
    // address together.
    auto store = context->session_store.write();
    server_io::apply_client_list_action(
        *store, hostname, SetConnectionState{events::ConnectionState::Connecting});
    server_io::apply_client_list_action(*store, hostname,
                                        events::client_list::UpdateCurrentIp{address});
  }
  // Shared by the control sender, the stream socket's failure report, keep-alive, control and
  // stream receive and the watchdog; the wait below ends when any of them wakes it.
  auto notifier = std::make_shared<DisconnectNotifier>();
  ClientConnections connections;
  // The control connection's send half is held first, so every early return below aborts it.
  if (auto held = connections.hold(socket.halves.send->fd()); !held) return held.error();

  // The connection result.
  auto first = sockets::control_recv_handshake(socket, options.handshake_timeout);
  if (!first) {
    // A try-again time-out returns success, so nothing is logged as an error; the caller then sets
    // the entry `Disconnected`.
    if (first.error().is_try_again()) {
      log_line(LogLevel::Debug,
               "Failed to recive client connection packet. This is normal for USB connection.\n" +
                   first.error().message);
      return {};
    }
    return first.error();
  }
  common::ClientConnectionResult result;
  try {
    // Decode exceptions become failures carrying the exception's text.
    result = common::decode_client_connection_result(*first);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  // Any result other than `ConnectionAccepted` is treated as standby.
  const auto* accepted = std::get_if<common::ConnectionAccepted>(&result);
  if (!accepted) {
    log_line(LogLevel::Debug, "Found client in standby. Retrying");
    if (options.standby) options.standby(hostname, address);
    return {};
  }
  {
    // The store cuts the name to what an entry keeps.
    auto store = context->session_store.write();
    server_io::apply_client_list_action(
        *store, hostname, events::client_list::SetDisplayName{accepted->display_name});
  }
  // A mismatch is only warned about and returns success, keeping it out of the handshake error
  // log.
  if (accepted->client_protocol_id != common::protocol_id()) {
    log_line(LogLevel::Warn, "Trusted client is incompatible! Expected protocol ID: " +
                                 std::to_string(common::protocol_id()) +
                                 ", found: " + std::to_string(accepted->client_protocol_id));
    return {};
  }
  if (!accepted->streaming_capabilities) {
    return failure("Only streaming clients are supported for now");
  }
  common::ClientVideoCapabilities caps;
  try {
    caps = common::decode_client_video_capabilities(*accepted->streaming_capabilities);
  } catch (const std::exception& e) {
    return failure(e.what());
  }

  // Negotiation, on a copy of the settings taken now.
  const session::Settings settings = context->session_store.read()->settings;
  // Negotiation and later choices use the settings copy taken just above, so edits made during the
  // session do not reach this client's threads.
  auto choice = negotiate_stream(settings, caps);
  if (!choice) return failure(choice.error());
  for (const auto& warning : choice->warnings) log_line(LogLevel::Warn, warning);

  // A host passed in the options wins; PulseAudio is opened only when game audio or the microphone
  // is enabled, otherwise the host stays null.
  std::shared_ptr<audio::AudioHost> audio_host = options.audio_host;
  if (!audio_host && (settings.audio.game_audio.is_enabled() ||
                      settings.audio.microphone.is_enabled())) {
    audio_host = audio::pulse_audio_host();
  }
  auto audio_choice = choose_audio(audio_host.get(), settings.audio);
  if (!audio_choice) return failure(audio_choice.error());

  // A wired address changes the negotiation and forces the stream onto TCP below.
  const bool wired = is_wired_address(address);
  // The negotiation takes the game audio rate found above, 0 when game audio is off.
  const auto negotiation =
      stream_negotiation(*choice, caps, audio_choice->game_audio_sample_rate, wired);
  {
    common::StreamConfigRecord texts;
    try {
      // Built from the store's current session, read under a brief lock, not from the settings
      // copy.
      texts = common::build_stream_config_texts(
          session_for_client(context->session_store.read()->session), negotiation);
    } catch (const std::exception& e) {
      return failure(e.what());
    }
    // Sent on the whole control socket, before the split below.
    if (auto sent = sockets::control_send_stream_config(socket, texts.session, texts.negotiated);
        !sent) {
      return sent.error();
    }
  }

  // From here the sender is shared, with the notifier, by every thread that writes control
  // messages.
  auto halves = sockets::split_control_socket(std::move(socket), kControlReadTimeout);
  if (!halves) return halves.error();
  auto control_sender = std::make_shared<SharedControlSender>(std::move(halves->sender), notifier);
  sockets::ControlReceiver control_receiver = std::move(halves->receiver);

  // The stored OpenVR configuration follows the negotiated display settings; when they changed,
  // SteamVR must restart to pick them up.
  bool restart = false;
  {
    // The store is saved and broadcast only when the recomputed configuration differs from the
    // stored one.
    auto store = context->session_store.write();
    session::OpenvrConfig config = openvr_config_from_session(store->session);
    apply_stream_choice(config, *choice);
    if (!(config == store->session.openvr_config)) {
      store->session.openvr_config = config;
      server_io::save_and_broadcast_session(*store);
      restart = true;
    }
  }
  if (restart) {
    (void)send_message(*control_sender, common::Restarting{});
    restart_via_dashboard(hostname);
  }

  if (auto sent = send_message(*control_sender, common::StartStream{}); !sent) {
    return sent.error();
  }
  {
    // A failed decode and any packet other than `Signal3` end in the same failure.
    auto ack = sockets::control_recv(control_receiver, options.handshake_timeout);
    if (!ack) return ack.error();
    bool stream_ready = false;
    try {
      stream_ready = std::holds_alternative<common::Signal3>(
          common::decode_client_control_packet(*ack));
    } catch (const std::exception&) {
    }
    if (!stream_ready) return failure("Got unexpected packet waiting for stream ack");
  }

  // The statistics interval is one frame at the negotiated rate: 90 Hz gives 1/90 s, about
  // 11,111,111 ns. The pipeline-frames value is 0 while controllers are disabled.
  const float frame_rate = choice->refresh_rate;
  const auto history = static_cast<std::size_t>(settings.connection.statistics_history_size);
  {
    const float pipeline_frames =
        settings.headset.controllers.content()
            ? settings.headset.controllers.content()->steamvr_pipeline_frames
            : 0.0f;
    const auto interval = std::chrono::duration_cast<Nanos>(
        std::chrono::duration<double>(1.0 / static_cast<double>(frame_rate)));
    *context->statistics.write() =
        StatisticsManager(history, interval, pipeline_frames, context->now());
  }
  *context->bitrate.lock() = BitrateManager(
      static_cast<std::size_t>(settings.video.bitrate.history_size.value), frame_rate,
      context->now());

  const auto& connection = settings.connection;
  // TCP when the client is wired or the session asks for it.
  const bool use_tcp = wired || connection.stream_protocol == session::SocketProtocol::Tcp;
  // The options' port, when present, replaces the session's `stream_port`.
  auto stream_socket = sockets::open_stream_socket(
      options.handshake_timeout, to_socket_address(address),
      options.stream_port.value_or(connection.stream_port), use_tcp,
      to_socket_dscp(connection.dscp), to_socket_buffer_size(connection.server_send_buffer_bytes),
      to_socket_buffer_size(connection.server_recv_buffer_bytes), connection.packet_size);
  if (!stream_socket) return stream_socket.error();
  // Only a TCP stream reports send failures to the notifier and has its send half held for the
  // tear-down's abort.
  if (use_tcp) {
    report_stream_send_failures(*stream_socket, notifier);
    if (auto held = connections.hold(stream_socket->send_half()->half->fd()); !held) {
      return held.error();
    }
  }

  // Senders and subscriptions are taken from the stream socket before it is moved into the stream
  // receive thread.
  sockets::StreamSender video_sender(*stream_socket, sockets::kVideoStream);
  sockets::StreamSender game_audio_sender(*stream_socket, sockets::kAudioStream);
  auto microphone_receiver = sockets::stream_subscribe(*stream_socket, sockets::kAudioStream,
                                                       kSubscriptionQueue,
                                                       sockets::kMaxMicrophonePacketBytes);
  auto tracking_receiver = sockets::stream_subscribe(*stream_socket, sockets::kTrackingStream,
                                                     kSubscriptionQueue,
                                                     sockets::kMaxTrackingPacketBytes);
  sockets::StreamSender haptics_sender(*stream_socket, sockets::kHapticsStream);
  auto statistics_receiver = sockets::stream_subscribe(*stream_socket, sockets::kStatisticsStream,
                                                       kSubscriptionQueue,
                                                       sockets::kMaxStatisticsPacketBytes);
  // The capacity is at least 1: a setting of 0 gives a one-frame queue.
  auto [video_queue_tx, video_queue_rx] = make_bounded_channel<VideoPacket>(
      static_cast<std::size_t>(std::max<std::uint64_t>(connection.max_queued_server_video_frames,
                                                       1)));
  auto [vibrations_tx, vibrations_rx] =
      make_bounded_channel<common::HapticsPacket>(ClientSenders::kQueuedVibrations);

  // The microphone is played into the sink of its virtual cable pair, chosen again now.
  std::optional<audio::AudioDevice> microphone_sink;
  // With the microphone enabled the host was already opened above unless options gave one; the
  // check covers any remaining null.
  if (const auto* microphone = settings.audio.microphone.content()) {
    if (!audio_host) audio_host = audio::pulse_audio_host();
    auto pair = audio::select_microphone_devices(*audio_host, microphone->devices);
    if (!pair) return failure(pair.error().message);
    microphone_sink = pair->sink;
  }

  ClientThreads threads;
  // Set when the queues join the others'; the tear-down removes this entry.
  ClientSenders::Id senders_entry = 0;
  {
    // Held until the client is `Streaming`: every thread's first streaming test waits here.
    auto store = context->session_store.write();

    // Captures the context by shared pointer, so each thread keeps it alive while it tests the
    // store.
    const StreamingTest is_streaming = [context, hostname] {
      return is_client_streaming(context->session_store, hostname);
    };

    // In this order: video, game audio, microphone, tracking, statistics, settings push,
    // keep-alive, control receive, stream receive, watchdog.
    threads.start([queue = std::move(video_queue_rx), is_streaming,
                   sender = std::move(video_sender),
                   vibrations = VibrationLink{std::move(vibrations_rx),
                                              std::move(haptics_sender)}]() mutable {
      video_send_thread(std::move(queue), is_streaming, std::move(sender), std::move(vibrations));
    });
    if (const auto* game = settings.audio.game_audio.content()) {
      threads.start([host = audio_host, device = game->device, is_streaming,
                     sender = std::move(game_audio_sender)]() mutable {
        game_audio_thread(host, device, std::move(sender), is_streaming);
      });
    } else {
      // Stands in for game audio so the thread order stays the same.
      threads.start(idle_thread);
    }
    if (microphone_sink) {
      threads.start([host = audio_host, is_streaming, sink = *microphone_sink,
                     buffering = settings.audio.microphone.content()->buffering,
                     sample_rate = caps.sample_rate,
                     receiver = std::move(microphone_receiver)]() mutable {
        // Plays one channel at the client's sample rate into the cable's sink; an error ends up as
        // a message returned to `microphone_thread`.
        microphone_thread([&]() -> std::optional<std::string> {
          auto played = audio::play_received_audio(*host, is_streaming, sink, 1, sample_rate,
                                                   buffering, receiver);
          if (!played) return played.error().message;
          return std::nullopt;
        });
      });
    } else {
      // Stands in for the microphone so the thread order stays the same.
      threads.start(idle_thread);
    }

    *context->tracking.write() =
        TrackingManager(static_cast<std::size_t>(connection.statistics_history_size));
    // Runs against the `TrackingManager` reset just above from the statistics history size.
    threads.start([start = TrackingReceiveStart{context, is_streaming, hostname, settings,
                                                caps.multimodal_protocol,
                                                std::move(tracking_receiver)}]() mutable {
      tracking_receive_loop(std::move(start));
    });
    threads.start(
        [receiver = std::move(statistics_receiver), is_streaming, context, hostname]() mutable {
          statistics_thread(std::move(receiver), is_streaming, context, hostname);
        });
    threads.start([control_sender, is_streaming, context] {
      settings_push_thread(control_sender, is_streaming, context->session_store);
    });
    threads.start([control_sender, is_streaming, notifier] {
      keepalive_thread(control_sender, is_streaming, notifier);
    });

    ControlReceiveStart control{context, is_streaming, hostname, std::move(control_receiver),
                                control_sender, notifier};
    // Shared by the control receive thread, which records each packet's arrival, and the watchdog,
    // which reads it on the context's clock.
    auto silence = std::make_shared<ControlSilence>([context] { return context->now(); });
    control.silence = silence;
    // Controllers mode, button mapping and `tracking_ref_only`, all from the settings copy.
    fill_control_receive_settings(control, settings);
    threads.start([start = std::move(control)]() mutable {
      control_receive_thread(std::move(start));
    });
    // Takes the stream socket itself; `stream_socket` is not used after this.
    threads.start([socket = std::move(*stream_socket), is_streaming, notifier]() mutable {
      stream_receive_thread(std::move(socket), is_streaming, notifier);
    });
    threads.start([is_streaming, lifecycle, notifier, silence] {
      connection_watchdog_thread(is_streaming, lifecycle, notifier, silence);
    });

    if (settings.connection.enable_on_connect_script) {
      // Run under the store's write lock, before the client is marked `Streaming`.
      if (const auto* layout = server_io::filesystem_layout()) {
        run_script(common::on_connect_script_path(*layout), "connect");
      }
    }
    if (settings.extra.capture.startup_video_recording) {
      log_line(LogLevel::Info, "Creating recording file");
      // Uses the store's live settings, not the connection-time copy.
      start_video_recording(*context, store->settings);
    }
    // The video and vibration queues join the others' as the client becomes `Streaming`, in
    // the same hold of the store's lock, so that no client that fails before that point ever has
    // the picture or the vibrations. The queues' sending ends live in the slot alone: the send
    // thread ends once they are taken out.
    senders_entry = context->video_sender.lock()->add(hostname, std::move(video_queue_tx),
                                                      std::move(vibrations_tx));
    // Releasing the lock after this lets every thread's first streaming test see `Streaming`.
    server_io::mark_streaming(*store, hostname, address);
    // Called under the write lock, as the options' field requires.
    if (options.streaming) options.streaming(hostname, address);
    context->events.send(core_event::ClientConnected{});
  }

  // `wait_for` is true once notified. Otherwise every 500 ms the loop checks the core and the
  // entry, so a core stop or a removed entry also ends the session.
  while (!notifier->wait_for(kWaitCheckInterval)) {
    if (!client_is_streaming_and_core_running(*context, *lifecycle, hostname)) break;
  }

  // Tear-down.
  {
    // The context's recording file, if open, is closed at every client's tear-down.
    auto file = context->video_recording_file.lock();
    if (*file) file->reset();
  }
  {
    auto store = context->session_store.write();
    // Under the store's lock, so that the picture and the vibrations go to a client that is
    // `Streaming` at that moment and not to one whose session is ending. The store comes before
    // `video_sender`, as everywhere.
    remove_client_senders(*context, senders_entry,
                          [&](const std::string& other) { return streaming_in(*store, other); });
    // From here `is_streaming` is false for every thread of this client, so their loops end.
    server_io::apply_client_list_action(
        *store, hostname, SetConnectionState{events::ConnectionState::Disconnecting});
    // The disconnect script follows the live settings, unlike the connect script, which follows
    // the copy.
    if (store->settings.connection.enable_on_disconnect_script) {
      if (const auto* layout = server_io::filesystem_layout()) {
        run_script(common::on_disconnect_script_path(*layout), "disconnect");
      }
    }
  }
  // Outside the store's lock: a thread held in a send (or in a wait for room) wakes now, and
  // what the kernel holds for a client that took nothing goes with the connection.
  connections.abort();
  // Joined only after the abort, so a thread blocked in a send on the client's connection cannot
  // hold up the join.
  threads.join();
  // Sent after all threads have ended.
  context->events.send(core_event::ClientDisconnected{});
  return {};
}

void client_handshake_thread(std::shared_ptr<ConnectionContext> context,
                             std::shared_ptr<Lifecycle> lifecycle, sockets::ControlSocket socket,
                             std::string hostname, common::IpAddress address,
                             PipelineOptions options) {
  // Every outcome, success or error, is followed by the entry reset below.
  auto result =
      client_connection_pipeline(context, lifecycle, std::move(socket), hostname, address, options);
  // Successful returns, including time-outs, standby and protocol mismatch, log nothing here.
  if (!result) {
    // Anyone who answers the control port for a trusted name decides this line, and the
    // error may quote what was sent: thinned by name over all addresses, out of the crash log,
    // among the clients' lines, so that a discovery flood does not hide the user's headset's.
    common::log_from_peer(common::PeerSource::Client, LogLevel::Error, hostname,
                          "Handshake error for " + hostname + ": " + result.error().message);
  }
  // The store's lock is taken before the removal set's, and both are held, so a removal queued
  // meanwhile is seen together with the entry's change.
  auto store = context->session_store.write();
  auto removals = context->clients_to_be_removed.lock();
  // A name queued for removal during the session loses its entry instead of being set
  // `Disconnected`; erasing it clears the request.
  if (removals->erase(hostname) > 0) {
    server_io::apply_client_list_action(*store, hostname, events::client_list::RemoveEntry{});
  } else {
    server_io::apply_client_list_action(
        *store, hostname, SetConnectionState{events::ConnectionState::Disconnected});
  }
}

}  // namespace quor::server_core
