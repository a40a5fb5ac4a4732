/*
 * Runs the loops behind one streaming client's threads. The video loop moves queued frames and
 * vibrations onto their streams. The statistics loop turns client reports into latency events and
 * bitrate input. The settings and keep-alive loops write on the shared control sender, and the
 * receive loop and the watchdog find disconnects. Every loop tests `is_streaming` on each turn and
 * ends when it fails. Disconnects go through the `DisconnectNotifier`, and the "Client
 * disconnected" line is logged only where `notify()` returns true, except in the receive loop,
 * which always logs.
 */
#include "quor/server_core/client_threads.h"

#include <cstring>
#include <thread>
#include <utility>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/common/wire.h"
#include "quor/server_core/errors.h"

namespace quor::server_core {

namespace {

using common::LogLevel;

constexpr std::string_view kTarget = "quor_server_core::connection";
// Size of the header: 8 bytes of seconds, 4 of nanoseconds, 1 key-frame flag.
constexpr std::size_t kVideoHeaderSize = 13;

// Little-endian: timestamp seconds, nanoseconds, then 1 for a key frame.
std::array<std::uint8_t, kVideoHeaderSize> video_header(const VideoPacket& packet) {
  // Zero-filled first; the writer then fills all 13 bytes in order.
  std::array<std::uint8_t, kVideoHeaderSize> out{};
  common::WireWriter w(out);
  w.u64(packet.timestamp.secs);
  w.u32(packet.timestamp.nanos);
  w.u8(packet.is_idr ? 1 : 0);
  return out;
}

void put_passthrough(common::WireWriter& w, const session::PassthroughMode& mode) {
  // The tag is the alternative's index in the mode's variant, so reordering that variant's
  // alternatives changes the wire format.
  w.variant(static_cast<std::uint32_t>(mode.value.index()));
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, session::PassthroughModeBlend>) {
          w.boolean(v.premultiplied_alpha);
          w.f32(v.threshold);
        } else if constexpr (std::is_same_v<V, session::RgbChromaKeyConfig>) {
          w.u8(v.red);
          w.u8(v.green);
          w.u8(v.blue);
          w.u8(v.distance_threshold);
          w.f32(v.feathering);
        } else {
          // The remaining alternative writes its twelve floats in exactly this order (start_max
          // before start_min), which the reader must match.
          for (float f : {v.hue_start_max_deg, v.hue_start_min_deg, v.hue_end_min_deg,
                          v.hue_end_max_deg, v.saturation_start_max, v.saturation_start_min,
                          v.saturation_end_min, v.saturation_end_max, v.value_start_max,
                          v.value_start_min, v.value_end_min, v.value_end_max}) {
            w.f32(f);
          }
        }
      },
      mode.value);
}

void put_realtime_settings(common::WireWriter& w, const session::Settings& settings) {
  // Each section is an option flag followed by its body only when present; a null `content()`
  // means the switch is off.
  const auto* passthrough = settings.video.passthrough.content();
  w.option(passthrough != nullptr);
  if (passthrough) put_passthrough(w, *passthrough);
  const auto* post = settings.video.clientside_post_processing.content();
  w.option(post != nullptr);
  if (post) {
    w.variant(session::enum_position(post->super_sampling));
    w.variant(session::enum_position(post->sharpening));
  }
}

// Sleeps `total`, in slices, ending early once the client stopped streaming.
void wait_while_streaming(const StreamingTest& is_streaming, Nanos total) {
  // Slicing bounds how long a stop goes unnoticed to about 100 ms. For a total of 250 ms the loop
  // sleeps 100, 100, then 50.
  constexpr Nanos kSlice = std::chrono::milliseconds(100);
  while (total > Nanos::zero()) {
    const Nanos step = std::min(total, kSlice);
    std::this_thread::sleep_for(step);
    total -= step;
    // No test after the last slice, since the caller's loop tests `is_streaming` right away.
    if (total > Nanos::zero() && !is_streaming()) return;
  }
}

}  // namespace

void report_send_failure(DisconnectNotifier& notifier, const sockets::SocketError& error) {
  // Logs only when `notify()` returns true.
  if (notifier.notify()) {
    common::log(LogLevel::Info, kTarget, "Client disconnected. Cause: " + error.message);
  }
}

void report_stream_send_failures(sockets::StreamSocket& socket,
                                 std::shared_ptr<DisconnectNotifier> notifier) {
  // The handler owns a copy of the shared notifier, keeping it alive as long as the socket's
  // failure handler.
  auto report = [notifier = std::move(notifier)](const sockets::SocketError& error) {
    report_send_failure(*notifier, error);
  };
  socket.send_half()->on_failure = std::move(report);
}

sockets::Status send_queued_vibrations(VibrationLink& vibrations) {
  // Stops at the first failed send, and whatever is still queued stays in the queue.
  while (auto packet = vibrations.queue.try_recv()) {
    auto sent =
        sockets::stream_send_header(vibrations.sender, common::write_haptics_packet(*packet));
    if (!sent) return sent;
  }
  return {};
}

void video_send_thread(BoundedReceiver<VideoPacket> queue, StreamingTest is_streaming,
                       sockets::StreamSender sender, std::optional<VibrationLink> vibrations,
                       ClientThreadTiming timing) {
  while (is_streaming()) {
    // Returns early, empty, when a vibration is queued.
    std::optional<VideoPacket> packet = queue.recv_for(timing.receive_timeout);
    // What was queued by now goes out ahead of the frame.
    if (vibrations) (void)send_queued_vibrations(*vibrations);
    // Empty means the wait timed out or a vibration woke it. The thread ends only once every
    // sender is dropped; otherwise the loop tests streaming again.
    if (!packet) {
      if (queue.senders_gone()) return;
      continue;
    }
    const auto header = video_header(*packet);
    // The buffer is sized for the header; the payload is then copied into the region at offset 0.
    sockets::StreamBuffer buffer = sockets::stream_buffer_for_header(sender, header);
    const std::size_t size = packet->payload.size();
    // An empty payload skips the copy, so no buffer region is requested for zero bytes.
    if (size > 0) {
      std::memcpy(sockets::stream_get_buffer(buffer, 0, size).data(), packet->payload.data(),
                  size);
    }
    (void)sockets::stream_send_packet(sender, std::move(buffer), timing.send_deadline);
  }
}

void game_audio_thread(std::shared_ptr<audio::AudioHost> host,
                       std::optional<session::CustomAudioDeviceConfig> device,
                       sockets::StreamSender sender, StreamingTest is_streaming) {
  audio::run_game_audio(*host, device, std::move(sender), is_streaming);
}

void microphone_thread(MicrophonePlayback play) {
  // The error may quote a device name from the settings.
  const auto error = play();
  // Escaped before reaching the user's error report.
  if (error) notify_error_text(common::escape_log_text(*error));
}

void idle_thread() {}

common::Result<common::ClientStatistics, std::string> read_client_statistics(
    const sockets::ReceivedPacket& packet) {
  try {
    // A malformed payload throws `WireError`, which becomes the error side of the result holding
    // its text.
    return common::decode<common::ClientStatistics>(packet.payload());
  } catch (const common::WireError& e) {
    return std::string(e.what());
  }
}

// Lock order: the bitrate settings are copied under the store's read lock before `statistics`
// is taken, then `bitrate` inside it.
void statistics_thread(sockets::StreamReceiver receiver, StreamingTest is_streaming,
                       std::shared_ptr<ConnectionContext> context, std::string hostname,
                       ClientThreadTiming timing) {
  while (is_streaming()) {
    auto packet = sockets::stream_receive(receiver, timing.receive_timeout);
    if (!packet) {
      // Try-again is the receive timeout, so the loop tests streaming again; any other receive
      // error ends the thread without logging.
      if (packet.error().is_try_again()) continue;
      return;
    }
    auto report = read_client_statistics(*packet);
    if (!report) {
      // One broken report must not end the statistics for the rest of the session. The client
      // decides both the packets and the decoder's message (each byte it varies makes another),
      // so the line is the fixed text alone, thinned by client and time.
      common::log_peer_line(common::PeerSource::Client, LogLevel::Warn, hostname,
                            "Dropped a statistics packet that does not decode");
      continue;
    }
    // The store's read guard is a temporary, released at the end of this statement, before the
    // statistics write lock is taken.
    const session::BitrateConfig config = context->session_store.read()->settings.video.bitrate;
    auto statistics = context->statistics.write();
    // While no statistics manager exists, the report is dropped.
    if (!*statistics) continue;
    const ClientReportLatencies latencies =
        (*statistics)->update_client_statistics(*report, context->now());
    context->events.send(core_event::GameRenderLatency{to_duration(latencies.game_time)});
    // The bitrate lock is taken while the statistics write guard is still held, until the end of
    // this iteration.
    context->bitrate.lock()->report_frame_latencies(config, report->target_timestamp,
                                                    latencies.network_latency,
                                                    to_nanos(report->video_decode));
  }
}

std::vector<std::uint8_t> encode_realtime_settings(const session::Settings& settings) {
  // Writes the body with `put_realtime_settings`.
  return common::encode_exact(settings, put_realtime_settings);
}

void settings_push_thread(std::shared_ptr<SharedControlSender> control, StreamingTest is_streaming,
                          server_io::SharedSessionStore& store, ClientThreadTiming timing) {
  while (is_streaming()) {
    std::vector<std::uint8_t> body;
    {
      auto s = store.read();
      body = encode_realtime_settings(s->settings);
    }
    const common::ServerControlMessage message = common::ReservedBuffer{std::move(body)};
    (void)control->send_with(common::server_control_packet_size(message),
                             [&](std::span<std::uint8_t> out) -> sockets::Status {
                               common::encode_server_control_packet(message, out);
                               return {};
                             });
    wait_while_streaming(is_streaming, timing.settings_push_interval);
  }
}

void keepalive_thread(std::shared_ptr<SharedControlSender> control, StreamingTest is_streaming,
                      std::shared_ptr<DisconnectNotifier> notifier, ClientThreadTiming timing) {
  // Encoded once; every turn sends the same bytes.
  const std::vector<std::uint8_t> body = common::encode(
      common::ServerControlMessage{common::KeepAlive{}});
  while (is_streaming()) {
    sockets::Status sent = control->send(body);
    if (!sent) {
      // The first failed send ends the thread after reporting.
      report_send_failure(*notifier, sent.error());
      return;
    }
    wait_while_streaming(is_streaming, timing.keepalive_interval);
  }
}

void stream_receive_thread(sockets::StreamSocket socket, StreamingTest is_streaming,
                           std::shared_ptr<DisconnectNotifier> notifier) {
  while (is_streaming()) {
    sockets::Status got = sockets::stream_recv_shard(socket);
    // Success and try-again both keep receiving; any other error ends the thread.
    if (got || got.error().is_try_again()) continue;
    common::log(LogLevel::Info, kTarget, "Client disconnected. Cause: " + got.error().message);
    // Logs unconditionally and ignores `notify()`'s result, unlike `report_send_failure`.
    notifier->notify();
    return;
  }
}

void connection_watchdog_thread(StreamingTest is_streaming, std::shared_ptr<Lifecycle> lifecycle,
                                std::shared_ptr<DisconnectNotifier> notifier,
                                std::shared_ptr<const ControlSilence> silence,
                                ClientThreadTiming timing) {
  for (;;) {
    // A stopped client or a core that is no longer running is signalled without a log line.
    if (!is_streaming() || !lifecycle->running()) {
      notifier->notify();
      return;
    }
    // The timeout is logged only when `notify()` returns true.
    if (silence->too_long()) {
      if (notifier->notify()) common::log(LogLevel::Info, kTarget, "Client disconnected. Timeout");
      return;
    }
    // A condition is noticed at most one `watchdog_interval` after it starts.
    std::this_thread::sleep_for(timing.watchdog_interval);
  }
}

}  // namespace quor::server_core
