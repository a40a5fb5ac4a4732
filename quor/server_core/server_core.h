// The Quor server core: the root object and the context its threads share, the events it sends
// to its embedder, statistics and frame timing, bitrate control, restart requests and error
// reporting.
//
// LOCK ORDER of the core's shared state. Every thread takes these locks only in this order
// (outermost first); holding one, a thread may take a later one but never waits for an earlier
// one. Taking one alone is always allowed.
//
//   1. the session store (process-wide read/write lock, quor/server_io)
//   2. `clients_to_be_removed`
//   3. `tracking` (read/write)
//   4. `video_sender` (`send_video_nal` holds it for a whole frame)
//   5. `last_rolling_start`, `video_mirror_sender`, `video_recording_file`, `decoder_config`
//      (one at a time, in this order when nested)
//   6. `statistics` (write)
//   7. `bitrate`
//   8. a client's control sender mutex, a stream socket's writer (innermost)
//
// Leaves, held alone and only to read or store one value: `lifecycle`, `connection_thread`,
// `handshake_threads`, the event channel, a client's video and vibration queues, the
// last-shown-error lock.
//
// No lock but a client's own control sender and stream writer is held across a send to a client:
// a client that stops reading must keep no other client, recording or request waiting.
//
// What the order asks of the paths that hold two at once:
// - `send_video_nal` reads the settings it needs (rolling recordings, `avoid_video_glitching`)
//   under the store's read lock and releases it before it locks `video_sender`.
// - `send_haptics` reads the haptics settings the same way, then queues the pulse for the
//   holding client under `video_sender`; that client's video send thread sends it.
// - The key-frame request, a new recording and the video mirror copy the parameter sets under
//   `decoder_config` and send, write or publish them after releasing it.
// - The statistics thread reads the bitrate settings under the store's read lock, releases it,
//   then takes `statistics` and inside it `bitrate`.
// - `get_dynamic_encoder_params`: store (read, copy, release), `bitrate` (released), then
//   `statistics` for the directives; `report_present` takes `statistics`, then `bitrate`.
// - The handshake takes the store's write lock only for short changes, never across a network
//   wait; it holds it from the start of the client's threads until the client is `Streaming`
//   and adds its video and vibration queues to `video_sender` under it; at its tear-down it
//   takes them out under the store's write lock. At its end it takes the store's write lock
//   first and `clients_to_be_removed` inside it.
// - Tracking receive and control receive take the store's read lock before `tracking`.
#pragma once

#include "quor/server_core/bitrate.h"
#include "quor/server_core/client_directory.h"
#include "quor/server_core/client_link.h"
#include "quor/server_core/context.h"
#include "quor/server_core/core.h"
#include "quor/server_core/discovery.h"
#include "quor/server_core/errors.h"
#include "quor/server_core/handshake.h"
#include "quor/server_core/listener.h"
#include "quor/server_core/pipeline.h"
#include "quor/server_core/statistics.h"
#include "quor/server_core/timing.h"
#include "quor/server_core/video.h"
