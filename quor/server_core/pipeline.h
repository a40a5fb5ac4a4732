// One connected client from its control connection to the end of its streaming session: the
// handshake (connection result, protocol check, negotiated stream configuration, the restart
// notice when the headset brings other display settings, start message and acknowledgement),
// the stream socket with its senders and subscriptions, the per-client threads, the scripts,
// the wait for the disconnect signal and the tear-down. The tear-down aborts the client's
// connections before it joins the threads, so that none of them waits on a client that takes
// nothing, and the kernel keeps nothing queued for it.
//
// The session store's write lock is never held across a network wait: each client-list change
// takes it briefly. It is held from the start of the per-client threads until the client is
// marked `Streaming`, so that their first streaming test waits for that mark instead of seeing
// `Connecting` and ending at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "quor/audio/audio.h"
#include "quor/common/packets.h"
#include "quor/server_core/context.h"
#include "quor/sockets/sockets.h"

namespace quor::server_core {

// Each wait of the handshake for its client: the connection result, the stream acknowledgement,
// the stream socket's connect.
inline constexpr std::chrono::seconds kHandshakeTimeout{2};

struct PipelineOptions {
  // The audio devices for game audio and the microphone; PulseAudio when absent.
  std::shared_ptr<audio::AudioHost> audio_host;
  // Waits for the client's connection result and for its stream acknowledgement.
  std::chrono::nanoseconds handshake_timeout = kHandshakeTimeout;
  // Stream socket port (the session's `connection.stream_port` when absent), for tests that
  // cannot use the fixed one.
  std::optional<std::uint16_t> stream_port;
  // Told once the client is Streaming (under the session's write lock: it must be quick).
  std::function<void(const std::string& hostname, const common::IpAddress& address)> streaming;
  // Told when the client answers that it is in standby: a live headset, tried again at its next
  // announcement rather than backed off as a failed handshake is.
  std::function<void(const std::string& hostname, const common::IpAddress& address)> standby;
};

// A time-out (`TryAgain`: the client may simply be tried again) or a failure.
using PipelineStatus = sockets::Status;

// Runs on the client's handshake thread; returns when the session is over or the handshake
// failed. Leaves the client `Connecting` or `Disconnecting` for the caller to reset.
PipelineStatus client_connection_pipeline(const std::shared_ptr<ConnectionContext>& context,
                                          const std::shared_ptr<Lifecycle>& lifecycle,
                                          sockets::ControlSocket socket,
                                          const std::string& hostname,
                                          const common::IpAddress& address,
                                          const PipelineOptions& options = {});

// The handshake thread's body: the pipeline, its error logged, then the client's entry set to
// `Disconnected`, or removed when it was queued for removal meanwhile.
void client_handshake_thread(std::shared_ptr<ConnectionContext> context,
                             std::shared_ptr<Lifecycle> lifecycle, sockets::ControlSocket socket,
                             std::string hostname, common::IpAddress address,
                             PipelineOptions options = {});

}  // namespace quor::server_core
