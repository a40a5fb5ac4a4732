// The streaming bridge behind its C exports: the one process-wide `BridgeState`, start-up with
// the session-file patch, the bodies of the exports, and the core thread that turns the
// streaming core's events into the encoder's input snapshot, flags and IPD.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_statistics.h"
#include "bridge/haptics.h"
#include "kestrova_quor_bridge.h"
#include "quor/common/layout.h"
#include "quor/common/motion.h"
#include "quor/server_core/server_core.h"

namespace kestrova::bridge {

using Json = nlohmann::json;
using quor::common::Layout;
using Instant = Clock::time_point;

// ---- start-up and the session file ----------------------------------------------------------

// A variable's value, or nothing when unset. Tests hand in their own table.
using EnvFn = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// "$HOME/Library/Application Support/Kestrova/QUOR"; the account's home folder when HOME is
// unset or empty; nothing when neither is known.
std::optional<std::filesystem::path> default_data_dir();

// The core's folders as the bridge uses them: everything in the data folder.
Layout resolve_data_layout(const std::filesystem::path& data_dir);

// The encoder's edits of a session document (auto-trusted clients, transport, game audio, the
// wired client, socket buffers, HEVC, no foveated encoding). A member on an edited path that is
// neither an object nor null is replaced by an object; a root that is not an object is left to
// the caller.
void patch_session_json(Json& session, const EnvFn& env);

// Session text parsed, or nothing when it is not JSON (UTF-8 included) or nests deeper than the
// settings reader allows.
std::optional<Json> parse_session_text(std::string_view text);

// The whole patch without the file: the session text (nothing when there is no file; the
// default session when it does not parse as an object) with the edits, in its stored form.
std::string patched_session_text(const std::optional<std::string>& text, const EnvFn& env);

// Reads the session file, applies the edits and writes it back whole, private to the user
// (0600; a folder it creates is 0700). A file that is there but does not parse as an object is
// first kept as "session_invalid.json" (0600). Failures are printed to standard error; start-up
// goes on.
void patch_session_file(const Layout& layout, const EnvFn& env = process_env);

// The session file parsed as `parse_session_text` does, or nothing when it cannot be read.
std::optional<Json> read_session_json(const Layout& layout);

// The session file's "openvr_config", or null when the file or the member cannot be read.
Json read_openvr_config(const Layout& layout);

// JSON equality that also tells number kinds apart: 1, -1's unsigned twin and 1.0 differ.
bool json_strict_equal(const Json& a, const Json& b);

// The session's "openvr_config" / "refresh_rate" when it is a number.
std::optional<float> openvr_refresh_rate(const Layout& layout);

// Display names of the "Streaming" clients of the session file, in key order.
std::vector<std::string> streaming_client_names(const Layout& layout);

// ---- the state ------------------------------------------------------------------------------

// The snapshot before the first update: identity poses 1.6 m up, every other byte 0.
InputSnapshot initial_snapshot();

struct BridgeState {
  explicit BridgeState(Layout layout_in);

  Layout layout;
  Json openvr_config;  // as the process started; compared by restart_needed
  quor::server_core::RwLocked<std::unique_ptr<quor::server_core::ServerCore>> core;
  quor::server_core::Locked<InputSnapshot> input;
  std::atomic<std::uint64_t> input_sequence{0};
  quor::server_core::Locked<std::vector<std::uint8_t>> config_nals;
  // Whether any client is connected now (the event loop counts them).
  std::atomic<bool> connected{false};
  std::atomic<bool> idr_requested{false};
  // Written by the core thread only; read without ordering.
  std::atomic<float> ipd{0.0f};
  quor::server_core::Locked<std::string> last_eyes_text;
};

// The started bridge, or nullptr before the first start. Never destroyed.
BridgeState* started_bridge();

// The whole start-up, once per process; later calls change nothing. Always true.
bool start_bridge(const char* data_dir);

// ---- the exports' bodies ----------------------------------------------------------------------

std::uint64_t copy_input(BridgeState& state, void* destination, std::uint64_t since);
// Accounts the frame in the bridge's statistics (which may log the periodic report, timed by
// `now`), then hands a copy to the core; dropped while there is no core.
void send_frame(BridgeState& state, const std::uint8_t* bytes, std::int64_t count, bool is_key,
                double timestamp, Instant now);
void set_config(BridgeState& state, const std::uint8_t* bytes, std::int64_t count);
bool take_idr_request(BridgeState& state);
// `now` is the caller's clock, the core's; the hang report goes to `err`.
bool restart_needed(BridgeState& state, Instant now, std::ostream& err);

// ---- the core thread ----------------------------------------------------------------------------

// Column-major 4x4 from an orientation (used as given, not normalised) and a position.
std::array<float, 16> pose_matrix(const quor::common::Quat& q, const quor::common::Vec3& p);

// An analog value as a byte: clamped to [0, 1], times 255, halves away from zero; NaN gives 0.
std::uint8_t analog_byte(float value);

// Hands a vibration to the core under the core slot's read lock; true only when a headset is
// connected to receive it (false without a core).
bool send_vibration_to_core(BridgeState& state, const CoreVibration& vibration);

// Makes the streaming core and its event channel; empty: the core with the dashboard.
using CoreMaker = std::function<std::pair<std::unique_ptr<quor::server_core::ServerCore>,
                                          quor::server_core::CoreEventReceiver>()>;

// Creates the core, hands it the parameter sets already sent, starts its connections, publishes
// it and runs the event loop. The core thread's body. A core that cannot be made is logged as an
// error that never reads as a connected headset, and the thread ends.
void core_thread_main(std::shared_ptr<BridgeState> state, const CoreMaker& make_core = {});

// Takes the core's events until `stop` is requested (the core's channel never closes while the
// process lives, so the core thread never asks). `now` times the thinning of the lines a client's
// events decide.
using EventClock = std::function<Clock::time_point()>;
void run_event_loop(BridgeState& state, quor::server_core::CoreEventReceiver& events,
                    std::stop_token stop = {}, EventClock now = Clock::now);

}  // namespace kestrova::bridge
