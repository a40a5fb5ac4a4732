// The bodies of a streaming client's threads (video send, game audio, microphone, idle,
// statistics, settings push, keep-alive, stream receive and connection watchdog). Each takes
// the values it owns, runs while its streaming test holds and reports failures by logging and
// through the client's disconnect notifier, never by a return value. The pipeline starts them
// and joins them once the client left `Streaming`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quor/audio/audio.h"
#include "quor/common/packets.h"
#include "quor/common/result.h"
#include "quor/server_core/client_link.h"
#include "quor/server_core/context.h"
#include "quor/sockets/sockets.h"

namespace quor::server_core {

// Whether the client is still `Streaming` in the session's client list (taken under the
// store's read lock, so a test made while the pipeline still holds the write lock waits for it).
using StreamingTest = std::function<bool()>;

// How long the loops wait; the defaults are the product's.
struct ClientThreadTiming {
  Nanos receive_timeout = std::chrono::milliseconds(500);
  Nanos keepalive_interval = std::chrono::milliseconds(500);
  Nanos settings_push_interval = std::chrono::seconds(1);
  Nanos watchdog_interval = std::chrono::milliseconds(500);
  // How long one video frame may take to leave.
  Nanos send_deadline = sockets::kSendDeadline;
};

// The client's vibrations: the queue the core puts them in and the haptics stream they go out on.
struct VibrationLink {
  BoundedReceiver<common::HapticsPacket> queue;
  sockets::StreamSender sender;
};

// Sends every frame of the video queue on the video stream until the client stops streaming or
// the queue's sending end is gone, and every queued vibration ahead of the next frame: a
// vibration's arrival ends the wait for a frame. A failed send (a message not taken within
// `send_deadline`) loses that message and, told through the stream socket's failure report, ends
// the session.
void video_send_thread(BoundedReceiver<VideoPacket> queue, StreamingTest is_streaming,
                       sockets::StreamSender sender, std::optional<VibrationLink> vibrations,
                       ClientThreadTiming timing = {});

// Sends the queued vibrations, oldest first, until the queue is empty or a send fails; returns
// that failure.
sockets::Status send_queued_vibrations(VibrationLink& vibrations);

// Captures game audio from the configured device (the system default when none) onto the
// audio stream while the client streams, choosing the device again after every failure.
void game_audio_thread(std::shared_ptr<audio::AudioHost> host,
                       std::optional<session::CustomAudioDeviceConfig> device,
                       sockets::StreamSender sender, StreamingTest is_streaming);

// Plays the client's microphone packets until the client stops streaming; returns the error
// text of a failed playback, nothing on success.
using MicrophonePlayback = std::function<std::optional<std::string>()>;
// Runs the playback once and reports a failure to the user.
void microphone_thread(MicrophonePlayback play);

// Holds the audio slot of a disabled feature; ends at once.
void idle_thread();

// The client's statistics packet: its payload decoded, or the decoding error's text.
common::Result<common::ClientStatistics, std::string> read_client_statistics(
    const sockets::ReceivedPacket& packet);

// Enters each statistics report of the client, passes the game render latency to the embedder
// and the network and decode latencies to the bitrate controller. Ends when the client stops
// streaming or on a receive failure; a report that does not decode is logged (thinned by the
// client `hostname`) and skipped.
void statistics_thread(sockets::StreamReceiver receiver, StreamingTest is_streaming,
                       std::shared_ptr<ConnectionContext> context, std::string hostname,
                       ClientThreadTiming timing = {});

// The body of the settings the client applies while streaming: the passthrough mode and the
// client-side post-processing, each an option (absent while its switch is off).
std::vector<std::uint8_t> encode_realtime_settings(const session::Settings& settings);

// Sends the realtime settings to the client every `settings_push_interval` while it streams.
// A failed send ends the session through the control sender.
void settings_push_thread(std::shared_ptr<SharedControlSender> control, StreamingTest is_streaming,
                          server_io::SharedSessionStore& store, ClientThreadTiming timing = {});

// Sends a keep-alive every `keepalive_interval`; the first failed send wakes the pipeline.
void keepalive_thread(std::shared_ptr<SharedControlSender> control, StreamingTest is_streaming,
                      std::shared_ptr<DisconnectNotifier> notifier, ClientThreadTiming timing = {});

// Moves received shards into the subscribed streams; a receive failure wakes the pipeline.
// The subscriptions are made before the socket is handed over.
void stream_receive_thread(sockets::StreamSocket socket, StreamingTest is_streaming,
                           std::shared_ptr<DisconnectNotifier> notifier);

// Wakes the pipeline once the client is no longer `Streaming`, the core is no longer `Running`,
// or the client sent no control packet for longer than the silence limit (also while the
// control receive thread, which watches the same limit, is held up).
void connection_watchdog_thread(StreamingTest is_streaming, std::shared_ptr<Lifecycle> lifecycle,
                                std::shared_ptr<DisconnectNotifier> notifier,
                                std::shared_ptr<const ControlSilence> silence,
                                ClientThreadTiming timing = {});

}  // namespace quor::server_core
