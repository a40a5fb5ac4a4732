// The process-wide bridge: start-up and the bodies of the exports.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "bridge/bridge.h"
#include "bridge/haptics.h"
#include "bridge/session_logger.h"
#include "quor/common/logging.h"
#include "quor/server_core/core.h"

namespace kestrova::bridge {
namespace {

// A handshake that outlives every time-out of its own by this much hangs in the core itself.
constexpr auto kHandshakeHangMargin = std::chrono::seconds(5);
constexpr auto kHandshakeHangLimit = std::chrono::ceil<std::chrono::seconds>(
    quor::server_core::kHandshakeTimeouts + kHandshakeHangMargin);
constexpr std::int32_t kCodecHevc = 1;

// Set once by the first start, never cleared; the shared owner keeps the state alive for the
// core thread as well.
std::atomic<BridgeState*> g_started{nullptr};
// Never destroyed, so that the state outlives every thread of the core, also when a host ends
// the process with exit().
std::shared_ptr<BridgeState>& g_state_owner =  // guarded by g_start_mutex
    *new std::shared_ptr<BridgeState>;
std::mutex g_start_mutex;

// Creates `path` when missing; either way it is readable by the user only.
void make_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

// The previous run's session log is kept beside the new one (the application's report takes
// both), so a restart does not wipe the log of the session that failed. Both logs are made
// private before the logger opens them (it keeps their mode).
void start_logging(const Layout& layout) {
  const auto session_log = quor::common::session_log_path(layout);
  const auto crash_log = quor::common::crash_log_path(layout);
  auto previous = session_log;
  previous.replace_filename("session_log.prev.txt");
  if (::rename(session_log.c_str(), previous.c_str()) == 0) ::chmod(previous.c_str(), 0600);
  make_private_file(session_log);
  make_private_file(crash_log);
  set_up_session_log(session_log, crash_log);
}

}  // namespace

InputSnapshot initial_snapshot() {
  InputSnapshot snapshot;
  std::memset(&snapshot, 0, sizeof snapshot);
  for (float* transform :
       {snapshot.head_transform, snapshot.left_transform, snapshot.right_transform}) {
    transform[0] = transform[5] = transform[10] = transform[15] = 1.0f;
    transform[13] = 1.6f;
  }
  return snapshot;
}

BridgeState::BridgeState(Layout layout_in)
    : layout(std::move(layout_in)), input(initial_snapshot()) {}

BridgeState* started_bridge() {
  return g_started.load(std::memory_order_acquire);
}

bool start_bridge(const char* data_dir) {
  std::lock_guard lock(g_start_mutex);
  if (g_state_owner) return true;
  std::filesystem::path folder;
  if (data_dir != nullptr) {
    folder = std::filesystem::path(std::string(data_dir));
  } else if (auto found = default_data_dir()) {
    folder = *found;
  } else {
    std::cerr << "QUOR: no home folder (HOME is not set); the streaming core is not started\n";
    return true;
  }
  Layout layout = resolve_data_layout(folder);
  patch_session_file(layout);
  quor::server_core::init_environment(layout);
  // The core saved the session with the default mode; keep it private.
  ::chmod(quor::common::session_file_path(layout).c_str(), 0600);
  start_logging(layout);

  auto state = std::make_shared<BridgeState>(layout);
  state->openvr_config = read_openvr_config(layout);
  g_state_owner = state;
  g_started.store(state.get(), std::memory_order_release);
  vibrations().set_core_sink(
      [raw = state.get()](const CoreVibration& v) { return send_vibration_to_core(*raw, v); });
  try {
    std::thread([state] { core_thread_main(state); }).detach();
  } catch (const std::system_error&) {
    quor::common::panic("failed to spawn thread");
  }
  return true;
}

std::uint64_t copy_input(BridgeState& state, void* destination, std::uint64_t since) {
  const std::uint64_t sequence = state.input_sequence.load(std::memory_order_acquire);
  if (sequence == since || destination == nullptr) return since;
  const auto snapshot = state.input.lock();
  std::memcpy(destination, &*snapshot, sizeof(InputSnapshot));
  return sequence;
}

void send_frame(BridgeState& state, const std::uint8_t* bytes, std::int64_t count, bool is_key,
                double timestamp, Instant now) {
  // A negative count is no frame.
  if (bytes == nullptr || count < 0) return;
  bridge_statistics().account_frame(count, timestamp, now);
  const std::uint64_t ns = seconds_to_nanos(timestamp);
  const quor::common::Duration stamp{ns / 1'000'000'000,
                                     static_cast<std::uint32_t>(ns % 1'000'000'000)};
  const auto core = state.core.read();
  if (!*core) return;
  (*core)->send_video_nal(stamp, std::vector<std::uint8_t>(bytes, bytes + count), is_key);
}

void set_config(BridgeState& state, const std::uint8_t* bytes, std::int64_t count) {
  if (bytes == nullptr || count < 0) return;
  std::vector<std::uint8_t> copy(bytes, bytes + count);
  *state.config_nals.lock() = copy;
  const auto core = state.core.read();
  if (*core) (*core)->set_video_config_nals(std::move(copy), kCodecHevc);
}

bool send_vibration_to_core(BridgeState& state, const CoreVibration& vibration) {
  const auto core = state.core.read();
  if (!*core) return false;
  (*core)->send_haptics(quor::server_core::HapticsRequest{
      vibration.device_id, vibration.duration, vibration.frequency_hz, vibration.amplitude});
  // Counted (and so logged as "Kestrova: vibration ...") only when a headset was there to feel
  // it: the application reads any "Kestrova: " line as a connected headset.
  return state.connected.load();
}

bool take_idr_request(BridgeState& state) {
  return state.idr_requested.exchange(false, std::memory_order_acq_rel);
}

bool restart_needed(BridgeState& state, Instant now, std::ostream& err) {
  if (!state.connected.load(std::memory_order_acquire) &&
      !json_strict_equal(read_openvr_config(state.layout), state.openvr_config)) {
    return true;
  }
  // Each handshake is timed by the core itself from its thread's start: back to back ones of
  // one name, or ones that overlap, are each their own, and what the client list says (which
  // the dashboard can set too) plays no part.
  std::optional<Instant> oldest;
  {
    const auto core = state.core.read();
    if (*core) oldest = (*core)->handshakes()->oldest_handshake();
  }
  if (!oldest || now - *oldest <= kHandshakeHangLimit) return false;
  err << "QUOR: a headset's handshake has not ended in " << kHandshakeHangLimit.count()
      << " s (QUOR's core is stuck)\n";
  return true;
}

}  // namespace kestrova::bridge
