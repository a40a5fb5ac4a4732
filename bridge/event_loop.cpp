// The core thread: owns the streaming core and turns its events into the bridge's state.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "bridge/bridge.h"
#include "bridge/motion.h"
#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/common/version.h"
#include "quor/common/wire.h"
#include "quor/session/session_config.h"
#include "quor/web_server/web_server.h"

namespace kestrova::bridge {
namespace {

using quor::common::Duration;
using quor::common::Pose;
using quor::common::Quat;
using quor::common::Vec3;
namespace ev = quor::server_core::core_event;

constexpr std::int32_t kCodecHevc = 1;
constexpr auto kEventWait = std::chrono::milliseconds(50);
// The latency window before a core's settings say otherwise.
constexpr std::uint64_t kDefaultLatencyWindow = 256;
// The plausible range of a human interpupillary distance, in metres.
constexpr float kMinIpd = 0.04f, kMaxIpd = 0.09f;
// Field-of-view angles beyond this (radians) are not a display's.
constexpr float kMaxFovAngle = 1.5f;
// A client decides how often its views change, and each change is a line of the session log,
// which keeps only its newest megabyte. A headset sends new views when it starts and when its
// wearer sets the lens distance: a few a window pass them all, and the next line written after a
// full window says how many were left out.
constexpr auto kEyesWindow = std::chrono::seconds(10);
constexpr std::size_t kEyesLinesPerWindow = 3;

std::uint64_t path_id(std::string_view path) {
  return quor::common::hash_path_id(path);
}

// The button words' inputs, in bit order: the right controller's bits 0-4, the left's 8-12.
struct ButtonBit {
  const char* path;
  bool right;
  std::uint32_t bit;
};
constexpr ButtonBit kButtonBits[] = {
    {"/user/hand/right/input/a/click", true, kQuorButtonA},
    {"/user/hand/right/input/b/click", true, kQuorButtonB},
    {"/user/hand/right/input/thumbstick/click", true, kQuorButtonRightStickClick},
    {"/user/hand/right/input/thumbstick/touch", true, kQuorButtonRightStickTouch},
    {"/user/hand/right/input/system/click", true, kQuorButtonRightSystem},
    {"/user/hand/left/input/x/click", false, kQuorButtonX},
    {"/user/hand/left/input/y/click", false, kQuorButtonY},
    {"/user/hand/left/input/thumbstick/click", false, kQuorButtonLeftStickClick},
    {"/user/hand/left/input/thumbstick/touch", false, kQuorButtonLeftStickTouch},
    {"/user/hand/left/input/menu/click", false, kQuorButtonLeftMenu},
};

// Path ids hashed once.
struct Paths {
  std::uint64_t head = path_id("/user/head");
  std::array<std::uint64_t, 2> hands{path_id("/user/hand/left"), path_id("/user/hand/right")};
  std::array<std::uint64_t, std::size(kButtonBits)> buttons = [] {
    std::array<std::uint64_t, std::size(kButtonBits)> ids{};
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = path_id(kButtonBits[i].path);
    return ids;
  }();
  std::uint64_t left_trigger = path_id("/user/hand/left/input/trigger/value");
  std::uint64_t right_trigger = path_id("/user/hand/right/input/trigger/value");
  std::uint64_t left_grip = path_id("/user/hand/left/input/squeeze/value");
  std::uint64_t right_grip = path_id("/user/hand/right/input/squeeze/value");
  std::uint64_t left_x = path_id("/user/hand/left/input/thumbstick/x");
  std::uint64_t left_y = path_id("/user/hand/left/input/thumbstick/y");
  std::uint64_t right_x = path_id("/user/hand/right/input/thumbstick/x");
  std::uint64_t right_y = path_id("/user/hand/right/input/thumbstick/y");
};

const Paths& paths() {
  static const Paths p;
  return p;
}

// A float as a debugging view shows it: shortest round-trip form, always with a fraction.
std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  std::string out(text, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string quat_text(const Quat& q) {
  return "Quat(" + debug_float(q.x) + ", " + debug_float(q.y) + ", " + debug_float(q.z) + ", " +
         debug_float(q.w) + ")";
}

std::string fov_text(const quor::common::Fov& f) {
  return "Fov { left: " + debug_float(f.left) + ", right: " + debug_float(f.right) +
         ", up: " + debug_float(f.up) + ", down: " + debug_float(f.down) + " }";
}

std::string names_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    // A name is whatever its client announced: escaped as all outside text in a line (nothing
    // in it may end the line for any reader), and its quotes so that it cannot end the name.
    // Cut as the client list cuts it: the names are read back from a file any program can write.
    for (std::string_view rest =
             quor::session::cut_at_character_end(names[i], quor::session::kMaxDisplayNameBytes);
         !rest.empty();) {
      if (rest.front() == '"') {
        out += "\\\"";
        rest.remove_prefix(1);
      } else {
        rest.remove_prefix(quor::common::append_escaped_character(rest, out));
      }
    }
    out += '"';
  }
  return out + "]";
}

bool fov_usable(const quor::common::Fov& f) {
  for (const float angle : {f.left, f.right, f.up, f.down}) {
    if (!std::isfinite(angle) || std::fabs(angle) >= kMaxFovAngle) return false;
  }
  return f.left < 0 && f.right > 0 && f.up > 0 && f.down < 0;
}

void set_tangents(float out[4], const quor::common::Fov& f) {
  out[0] = std::tan(f.left);
  out[1] = std::tan(f.right);
  out[2] = std::tan(f.down);
  out[3] = std::tan(f.up);
}

void copy_vec(float out[3], const Vec3& v) {
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

// The event loop's own state: it lives as long as the loop.
class EventLoop {
 public:
  EventLoop(BridgeState& state, EventClock now) : state_(state), now_(std::move(now)) {}

  void operator()(const ev::ClientConnected&) {
    ++clients_;
    state_.connected.store(true, std::memory_order_release);
    state_.idr_requested.store(true, std::memory_order_release);
    const auto names = streaming_client_names(state_.layout);
    auto override_text = process_env("KESTROVA_QUOR_VELOCITY");
    if (override_text && !quor::common::valid_utf8(*override_text)) override_text.reset();
    velocity_from_poses_ = choose_velocity_source(names, override_text);
    for (auto& estimator : estimators_) estimator.reset();
    std::uint64_t latency_window = kDefaultLatencyWindow;
    {
      const auto core = state_.core.read();
      if (*core) {
        const auto settings = (*core)->settings_snapshot();
        const auto* controllers = settings.headset.controllers.content();
        pipeline_frames_ = controllers ? controllers->steamvr_pipeline_frames : 0.0f;
        max_prediction_ms_ = settings.headset.max_prediction_ms;
        latency_window = settings.connection.statistics_history_size;
      }
    }
    refresh_rate_hz_ = openvr_refresh_rate(state_.layout).value_or(90.0f);
    // Clears both counter blocks and the latency samples, and sizes the latency window.
    bridge_statistics().on_client_connected(latency_window);
    log_bridge_info(
        "Kestrova: " + names_text(names) + " connected; the controllers' velocities come from " +
        (velocity_from_poses_ ? "their poses (sample to sample, moved back by the client's lead)"
                              : "the headset"));
  }

  // Another client's leaving leaves a headset that still streams connected: its frames still go
  // out, and the display settings the leaving one stored wait until nobody is connected.
  void operator()(const ev::ClientDisconnected&) {
    if (clients_ > 0) --clients_;
    state_.connected.store(clients_ > 0, std::memory_order_release);
  }

  void operator()(const ev::RequestIdr&) {
    state_.idr_requested.store(true, std::memory_order_release);
    bridge_statistics().count_idr_request();
  }

  void operator()(const ev::ViewParams& views) {
    const Pose& left = views.view_poses[0];
    const Pose& right = views.view_poses[1];
    const auto at = [](const Vec3& p) {
      return "(" + fixed_decimals(p.x, 4) + ", " + fixed_decimals(p.y, 4) + ", " +
             fixed_decimals(p.z, 4) + ")";
    };
    const std::string text = "eyes: left at " + at(left.position) + " turned " +
                             quat_text(left.orientation) + ", right at " + at(right.position) +
                             " turned " + quat_text(right.orientation) + "; fov " +
                             fov_text(views.fovs[0]) + " / " + fov_text(views.fovs[1]);
    {
      // Compared with the last view written, so that the log ends with the newest one written.
      auto last = state_.last_eyes_text.lock();
      if (*last != text && take_eyes_line()) {
        std::string line = "Kestrova: the client's " + text;
        if (eyes_left_out_ > 0) {
          line += " (" + std::to_string(eyes_left_out_) +
                  " other views left out since the last one written)";
          eyes_left_out_ = 0;
        }
        log_bridge_info(line);
        *last = text;
      }
    }
    const float dx = left.position.x - right.position.x;
    const float dy = left.position.y - right.position.y;
    const float dz = left.position.z - right.position.z;
    const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (distance >= kMinIpd && distance < kMaxIpd) {
      state_.ipd.store(distance, std::memory_order_relaxed);
    }
    if (!fov_usable(views.fovs[0]) || !fov_usable(views.fovs[1])) return;
    auto snapshot = state_.input.lock();
    set_tangents(snapshot->left_eye_tangents, views.fovs[0]);
    set_tangents(snapshot->right_eye_tangents, views.fovs[1]);
    snapshot->eye_tangents_valid = 1;
  }

  void operator()(const ev::Buttons& buttons) {
    for (const auto& entry : buttons.entries) {
      const float value = std::holds_alternative<bool>(entry.value)
                              ? (std::get<bool>(entry.value) ? 1.0f : 0.0f)
                              : std::get<float>(entry.value);
      button_values_[entry.path_id] = value;
    }
    const Paths& p = paths();
    {
      auto snapshot = state_.input.lock();
      snapshot->right_buttons = 0;
      snapshot->left_buttons = 0;
      for (std::size_t i = 0; i < std::size(kButtonBits); ++i) {
        if (!(value_of(p.buttons[i]) > 0.5f)) continue;
        (kButtonBits[i].right ? snapshot->right_buttons : snapshot->left_buttons) |=
            kButtonBits[i].bit;
      }
      snapshot->left_trigger = analog_byte(value_of(p.left_trigger));
      snapshot->right_trigger = analog_byte(value_of(p.right_trigger));
      snapshot->left_grip = analog_byte(value_of(p.left_grip));
      snapshot->right_grip = analog_byte(value_of(p.right_grip));
      snapshot->left_stick_x = value_of(p.left_x);
      snapshot->left_stick_y = value_of(p.left_y);
      snapshot->right_stick_x = value_of(p.right_x);
      snapshot->right_stick_y = value_of(p.right_y);
    }
    state_.input_sequence.fetch_add(1, std::memory_order_seq_cst);
  }

  void operator()(const ev::TrackingUpdated& update) {
    const Duration& t = update.sample_timestamp;
    const double t_s = static_cast<double>(t.secs) + static_cast<double>(t.nanos) / 1e9;
    std::optional<std::array<float, 16>> head;
    std::array<std::optional<ControllerMotion>, 2> hands;
    {
      const auto core = state_.core.read();
      if (!*core) return;
      if (auto motion = (*core)->get_device_motion(paths().head, t)) {
        head = pose_matrix(motion->pose.orientation, motion->pose.position);
      }
      for (std::size_t h = 0; h < 2; ++h) hands[h] = controller_motion(**core, h, t);
    }
    const float lead = client_lead(bridge_statistics().mean_latency_s(), pipeline_frames_,
                                   refresh_rate_hz_, max_prediction_ms_);
    const auto velocities =
        controller_velocities(hands, estimators_, lead, velocity_from_poses_, t_s);
    bridge_statistics().push_sample_time(t.secs * 1'000'000'000 + t.nanos);
    {
      auto snapshot = state_.input.lock();
      snapshot->sample_time = t_s;
      if (head) std::copy(head->begin(), head->end(), snapshot->head_transform);
      snapshot->head_present = head ? 1 : 0;
      struct Side {
        float* transform;
        float* linear;
        float* angular;
        std::uint8_t* present;
      };
      const Side sides[2] = {{snapshot->left_transform, snapshot->left_linear_velocity,
                              snapshot->left_angular_velocity, &snapshot->left_present},
                             {snapshot->right_transform, snapshot->right_linear_velocity,
                              snapshot->right_angular_velocity, &snapshot->right_present}};
      for (std::size_t h = 0; h < 2; ++h) {
        *sides[h].present = hands[h] ? 1 : 0;
        if (!hands[h]) continue;
        const auto transform = pose_matrix(hands[h]->pose.orientation, hands[h]->pose.position);
        std::copy(transform.begin(), transform.end(), sides[h].transform);
        copy_vec(sides[h].linear, velocities[h].linear);
        copy_vec(sides[h].angular, velocities[h].angular);
      }
    }
    state_.input_sequence.fetch_add(1, std::memory_order_seq_cst);
  }

  // Battery, play space, capture, render latency and SteamVR requests mean nothing here.
  template <class Other>
  void operator()(const Other&) {}

 private:
  // Whether the window has room for one more eyes line; a view without one is counted.
  bool take_eyes_line() {
    const Clock::time_point now = now_();
    if (now - eyes_window_start_ >= kEyesWindow) {
      eyes_window_start_ = now;
      eyes_window_lines_ = 0;
    }
    if (eyes_window_lines_ < kEyesLinesPerWindow) {
      ++eyes_window_lines_;
      return true;
    }
    ++eyes_left_out_;
    return false;
  }

  float value_of(std::uint64_t id) const {
    const auto it = button_values_.find(id);
    return it == button_values_.end() ? 0.0f : it->second;
  }

  BridgeState& state_;
  // Clients connected now: the core reports each session's start and end as a pair.
  std::uint64_t clients_ = 0;
  std::unordered_map<std::uint64_t, float> button_values_;
  // The client's lead and the velocity source, refreshed at each connection.
  float pipeline_frames_ = 2.1f;
  float refresh_rate_hz_ = 90.0f;
  std::uint64_t max_prediction_ms_ = 100;
  bool velocity_from_poses_ = false;
  std::array<VelocityEstimator, 2> estimators_;
  EventClock now_;
  Clock::time_point eyes_window_start_{};
  std::size_t eyes_window_lines_ = 0;
  std::uint64_t eyes_left_out_ = 0;  // views not written since the last eyes line
};

// The streaming core with the dashboard's web server and services.
std::pair<std::unique_ptr<quor::server_core::ServerCore>, quor::server_core::CoreEventReceiver>
make_bridge_core() {
  quor::server_core::CoreOptions options;
  quor::web_server::WebServerOptions web;
  web.services = quor::web_server::system_dashboard_services();
  options.start_web_server = quor::web_server::web_server_starter(std::move(web));
  return quor::server_core::ServerCore::create(std::move(options));
}

}  // namespace

std::array<float, 16> pose_matrix(const Quat& q, const Vec3& p) {
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  return {1 - 2 * y * y - 2 * z * z,
          2 * x * y + 2 * z * w,
          2 * x * z - 2 * y * w,
          0,
          2 * x * y - 2 * z * w,
          1 - 2 * x * x - 2 * z * z,
          2 * y * z + 2 * x * w,
          0,
          2 * x * z + 2 * y * w,
          2 * y * z - 2 * x * w,
          1 - 2 * x * x - 2 * y * y,
          0,
          p.x,
          p.y,
          p.z,
          1};
}

std::uint8_t analog_byte(float value) {
  if (std::isnan(value)) return 0;
  const float scaled = std::round(std::clamp(value, 0.0f, 1.0f) * 255.0f);
  return static_cast<std::uint8_t>(std::min(scaled, 255.0f));
}

void core_thread_main(std::shared_ptr<BridgeState> state, const CoreMaker& make_core) {
  quor::server_core::CoreEventReceiver events;
  // A core that cannot be made leaves the encoder streaming without it, as a missing bridge
  // would; the thread is detached, so nothing may escape it.
  try {
    auto [core, receiver] = make_core ? make_core() : make_bridge_core();
    events = std::move(receiver);
    const std::vector<std::uint8_t> nals = *state->config_nals.lock();
    if (!nals.empty()) core->set_video_config_nals(nals, kCodecHevc);
    core->start_connection();
    *state->core.write() = std::move(core);
  } catch (const std::exception& e) {
    log_bridge_error("Kestrova bridge: the streaming core did not start: ", e.what());
    return;
  }
  run_event_loop(*state, events);
}

void run_event_loop(BridgeState& state, quor::server_core::CoreEventReceiver& events,
                    std::stop_token stop, EventClock now) {
  EventLoop loop(state, std::move(now));
  while (!stop.stop_requested()) {
    auto event = events.recv_for(kEventWait);
    if (!event) continue;
    // One event that cannot be applied (a session that cannot be read back, say) must not end
    // the loop that every later event needs.
    try {
      std::visit(loop, *event);
    } catch (const std::exception& e) {
      log_bridge_error("Kestrova bridge: a core event was not applied: ", e.what());
    }
  }
}

}  // namespace kestrova::bridge
