/*
 * Runs the tracking thread of one connection: it receives and decodes tracking packets and skips
 * any that fail to decode. For each packet, `take_tracking` first opens a statistics history
 * entry. Without the multimodal protocol it then drops controller motions for hands that carry a
 * skeleton. Next it moves motions, skeletons and gazes by the recentering origin and the
 * per-device offsets, stores them in the `TrackingManager` and optionally logs them. Finally it
 * derives gesture buttons, announces the update and feeds the VMC and body sinks from the stored
 * motions. Sinks and the gesture mapping are opened once per connection, while settings are read
 * again for each packet.
 */
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <string_view>

#include "quor/common/logging.h"
#include "quor/common/server_lists.h"
#include "quor/events/session_log.h"
#include "quor/server_core/receive.h"
#include "quor/tracking_sinks/tracking_sinks.h"

namespace quor::server_core {

namespace {

using common::DeviceMotion;
using common::Quat;
using common::Vec3;

// Bounds each receive wait, so the loop checks `is_streaming` again at least this often.
constexpr std::chrono::milliseconds kReceiveLimit{500};
constexpr float kDegreesToRadians = 0.017453292f;

// Builds a unit quaternion about x (0), y (1) or z (other) from half the angle; 90° about y gives
// (0, 0.7071, 0, 0.7071).
Quat axis_rotation(int axis, float radians) {
  const float s = std::sin(radians / 2);
  Quat q{0, 0, 0, std::cos(radians / 2)};
  (axis == 0 ? q.x : axis == 1 ? q.y : q.z) = s;
  return q;
}

// The quaternion product is taken through `pose_compose` with zero positions.
Quat multiply(const Quat& a, const Quat& b) {
  return common::pose_compose(Pose{a, {}}, Pose{b, {}}).orientation;
}

// For a unit quaternion the conjugate is its inverse.
Quat conjugate(const Quat& q) {
  return {-q.x, -q.y, -q.z, q.w};
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Zeroes a vector whose length is at most the cutoff, comparing squares to skip the root; with a
// cutoff of 0.05, (0.03, 0.03, 0) has a squared length of 0.0018, which is at most 0.0025, so it
// becomes zero.
Vec3 cut_off(const Vec3& v, float cutoff) {
  const float squared = v.x * v.x + v.y * v.y + v.z * v.z;
  return squared <= cutoff * cutoff ? Vec3{} : v;
}

// Both hands start from the left-hand settings; the right hand mirrors them by negating the y and
// z rotations and the x position. The rotation is composed in x, y, z order, and the angular
// cutoff is converted from degrees to radians.
DeviceOffset controller_offset(const session::ControllersConfig& c, bool right) {
  const auto& rot = c.left_controller_rotation_offset;
  const auto& pos = c.left_controller_position_offset;
  const float mirror = right ? -1.0f : 1.0f;
  DeviceOffset out;
  out.offset.orientation = multiply(multiply(axis_rotation(0, rot[0] * kDegreesToRadians),
                                             axis_rotation(1, mirror * rot[1] * kDegreesToRadians)),
                                    axis_rotation(2, mirror * rot[2] * kDegreesToRadians));
  out.offset.position = {mirror * pos[0], pos[1], pos[2]};
  out.linear_cutoff = c.linear_velocity_cutoff;
  out.angular_cutoff = c.angular_velocity_cutoff * kDegreesToRadians;
  return out;
}

// Linear scan over the short table built by `device_offset_table`.
const DeviceOffset* find_offset(const std::vector<std::pair<std::uint64_t, DeviceOffset>>& table,
                                std::uint64_t id) {
  for (const auto& [device, offset] : table) {
    if (device == id) return &offset;
  }
  return nullptr;
}

}  // namespace

// The variant index selects Disabled (0), LocalFloor (1) or Local (2). LocalFloor keeps x and z
// and drops the height to 0, while Local subtracts the view height rotated by the head
// orientation. Yaw keeps only the renormalised y and w parts of the head quaternion. The inverse
// is returned, so composing a pose with it maps the chosen center to identity.
std::optional<Pose> recentering_origin(const Pose& head,
                                       const session::PositionRecenteringMode& position,
                                       session::RotationRecenteringMode rotation) {
  const Quat& q = head.orientation;
  const Vec3& p = head.position;
  Pose center;
  switch (position.value.index()) {
    case 0:  // Disabled
      break;
    case 1:  // LocalFloor
      center.position = {p.x, 0, p.z};
      break;
    default: {  // Local
      const float height = std::get<2>(position.value).view_height;
      const Vec3 up = common::rotate(q, {0, height, 0});
      center.position = {p.x - up.x, p.y - up.y, p.z - up.z};
      break;
    }
  }
  switch (rotation) {
    case session::RotationRecenteringMode::Disabled:
      break;
    case session::RotationRecenteringMode::Yaw: {
      const float length = std::sqrt(q.y * q.y + q.w * q.w);
      // A head facing straight up or down has no yaw to keep; dividing by zero would store a
      // NaN origin and lose every later pose.
      if (!(length > 0) || !std::isfinite(length)) return std::nullopt;
      center.orientation = {0, q.y / length, 0, q.w / length};
      break;
    }
    case session::RotationRecenteringMode::Tilted:
      center.orientation = q;
      break;
  }
  return common::pose_inverse(center);
}

// The head and body trackers get identity offsets, and the hands get the controller offsets only
// while controllers are enabled. Ids missing from the table are stored by `take_tracking` without
// the origin or any offset.
std::vector<std::pair<std::uint64_t, DeviceOffset>> device_offset_table(
    const session::Switch<session::ControllersConfig>& controllers) {
  using input::Device;
  std::vector<std::pair<std::uint64_t, DeviceOffset>> table;
  for (Device d : {Device::Head, Device::BodyChest, Device::BodyWaist, Device::BodyLeftElbow,
                   Device::BodyRightElbow, Device::BodyLeftKnee, Device::BodyLeftFoot,
                   Device::BodyRightKnee, Device::BodyRightFoot}) {
    table.emplace_back(input::device_path_id(d), DeviceOffset{});
  }
  if (const auto* c = controllers.content()) {
    table.emplace_back(input::device_path_id(Device::HandLeft), controller_offset(*c, false));
    table.emplace_back(input::device_path_id(Device::HandRight), controller_offset(*c, true));
  }
  return table;
}

// The origin is applied first. The offset rotation is then applied in the device's frame, and its
// position offset is rotated into the result's frame; the lever arm ω×r is added to the linear
// velocity. The angular velocity is rotated by the conjugate of the new orientation, and only then
// do both cutoffs apply.
DeviceMotion apply_device_offset(const Pose& origin, const DeviceOffset& offset,
                                 const DeviceMotion& motion) {
  const DeviceMotion moved = common::pose_transform_motion(origin, motion);
  DeviceMotion out;
  out.pose.orientation = multiply(moved.pose.orientation, offset.offset.orientation);
  const Vec3 r = common::rotate(out.pose.orientation, offset.offset.position);
  out.pose.position = {moved.pose.position.x + r.x, moved.pose.position.y + r.y,
                       moved.pose.position.z + r.z};
  const Vec3 lever = cross(moved.angular_velocity, r);
  out.linear_velocity = {moved.linear_velocity.x + lever.x, moved.linear_velocity.y + lever.y,
                         moved.linear_velocity.z + lever.z};
  out.angular_velocity = common::rotate(conjugate(out.pose.orientation), moved.angular_velocity);
  out.linear_velocity = cut_off(out.linear_velocity, offset.linear_cutoff);
  out.angular_velocity = cut_off(out.angular_velocity, offset.angular_cutoff);
  return out;
}

namespace {

// What the loop republishes the tracking to, and the controller input it derives from bare
// hands; fixed for the connection.
struct TrackingOutputs {
  tracking_sinks::TrackingSinks sinks;
  std::optional<input::ButtonMapping> gesture_mapping;
  tracking_sinks::GestureStates gesture_states;
};

// Opened once when the loop starts; later changes to the settings do not reopen the sinks or
// rebuild the mapping.
TrackingOutputs open_tracking_outputs(const session::Settings& settings) {
  TrackingOutputs out;
  out.sinks = tracking_sinks::open_tracking_sinks(settings.headset,
                                                  settings.connection.osc_local_port);
  if (const auto* controllers = settings.headset.controllers.content()) {
    out.gesture_mapping = input::button_mapping_automatic(
        input::hand_gesture_input_set(), controllers->emulation_mode,
        controllers->button_mapping_config);
  }
  return out;
}

// Bare hands (a skeleton and no controller motion) become controller buttons.
void send_hand_gestures(ConnectionContext& ctx, TrackingOutputs& out,
                        const common::Tracking& packet,
                        const std::array<std::uint64_t, 2>& hand_ids) {
  // The interaction config is copied out under the store's read lock, so detection and sending
  // happen after the lock is released.
  if (!out.gesture_mapping) return;
  std::optional<session::HandTrackingInteractionConfig> config;
  {
    auto settings = ctx.session_store.read();
    if (const auto* c = settings->settings.headset.controllers.content()) {
      if (const auto* h = c->hand_tracking_interaction.content()) config = *h;
    }
  }
  if (!config) return;
  for (std::size_t hand = 0; hand < 2; ++hand) {
    if (!packet.hand_skeletons[hand]) continue;
    // A hand that also has a controller motion in this packet produces no gesture buttons, so
    // controller input and gestures never both drive that hand in one packet.
    const bool has_controller = std::any_of(
        packet.device_motions.begin(), packet.device_motions.end(),
        [&](const auto& entry) { return entry.first == hand_ids[hand]; });
    if (has_controller) continue;
    const auto gestures = tracking_sinks::detect_hand_gestures(
        out.gesture_states, *packet.hand_skeletons[hand], *config, hand_ids[hand],
        tracking_sinks::unix_time_ms());
    ctx.events.send(core_event::Buttons{tracking_sinks::gesture_buttons(
        *out.gesture_mapping, hand_ids[hand], gestures, config->only_touch)});
  }
}

// The motions of this packet's devices, as stored, for the VMC and body sinks.
void send_to_pose_sinks(ConnectionContext& ctx, TrackingOutputs& out,
                        const common::Tracking& packet) {
  // The flags are copied out so that the store's lock is released before the tracking lock is
  // taken.
  bool vmc_publish = false, vmc_correction = false, body_tracked = false;
  {
    auto settings = ctx.session_store.read();
    if (const auto* vmc = settings->settings.headset.vmc.content()) {
      vmc_publish = vmc->publish;
      vmc_correction = vmc->orientation_correction;
    }
    if (const auto* body = settings->settings.headset.body_tracking.content()) {
      body_tracked = body->tracked;
    }
  }
  const bool to_vmc = vmc_publish && out.sinks.vmc;
  const bool to_body = body_tracked && out.sinks.body;
  // Nothing is read or sent unless at least one sink is both enabled and open.
  if (!to_vmc && !to_body) return;
  std::vector<std::uint64_t> ids;
  for (const auto& [id, motion] : packet.device_motions) ids.push_back(id);
  tracking_sinks::DeviceMotions vmc_motions, body_motions;
  {
    // The sinks get the stored, already transformed motions at the packet's timestamp rather than
    // the raw packet values; they are sent after the read lock is released.
    auto tracking = ctx.tracking.read();
    const auto stored = [&](std::uint64_t id) {
      std::optional<std::pair<std::uint64_t, DeviceMotion>> pair;
      if (auto motion = tracking->device_motion_at(id, packet.target_timestamp)) {
        pair.emplace(id, *motion);
      }
      return pair;
    };
    if (to_vmc) vmc_motions = common::collect_vmc_motion_list(ids, stored);
    if (to_body) body_motions = common::collect_body_tracker_motion_list(ids, stored);
  }
  if (to_vmc) {
    for (std::size_t hand = 0; hand < 2; ++hand) {
      if (packet.hand_skeletons[hand]) {
        tracking_sinks::vmc_send_hand_skeleton(*out.sinks.vmc, hand, *packet.hand_skeletons[hand],
                                               vmc_correction);
      }
    }
    tracking_sinks::vmc_send_device_motions(*out.sinks.vmc, vmc_motions, vmc_correction);
  }
  if (to_body) tracking_sinks::body_sink_send_trackers(*out.sinks.body, body_motions);
}

// Steps of one tracking packet, after its decoding.
void take_tracking(TrackingReceiveStart& s, TrackingOutputs& out, common::Tracking& packet) {
  ConnectionContext& ctx = *s.context;
  const std::uint64_t head_id = input::device_path_id(input::Device::Head);
  const std::array<std::uint64_t, 2> hand_ids = {input::device_path_id(input::Device::HandLeft),
                                                 input::device_path_id(input::Device::HandRight)};

  {
    auto statistics = ctx.statistics.write();
    // The history entry is opened first so that the present and encode reports for this timestamp
    // find it; no statistics manager means nothing is recorded.
    if (*statistics) (*statistics)->report_tracking_received(packet.target_timestamp, ctx.now());
  }

  // Without the multimodal protocol a hand is either a controller or a skeleton: the skeleton
  // wins.
  if (!s.multimodal_protocol) {
    for (std::size_t hand = 0; hand < 2; ++hand) {
      if (!packet.hand_skeletons[hand]) continue;
      std::erase_if(packet.device_motions,
                    [&](const auto& entry) { return entry.first == hand_ids[hand]; });
    }
  }

  std::optional<events::TrackingEvent> logged;
  {
    auto settings = ctx.session_store.read();
    {
      auto tracking = ctx.tracking.write();
      // The table is rebuilt from the current settings for every packet, so a changed controller
      // offset applies from the next packet on.
      const auto table = device_offset_table(settings->settings.headset.controllers);
      const Pose origin = tracking->recentering_origin;
      for (const auto& [id, motion] : packet.device_motions) {
        // The head pose kept here is the raw one, before the origin is applied; the gaze step
        // below inverts it.
        if (id == head_id) tracking->latest_head_pose = motion.pose;
        const DeviceOffset* offset = find_offset(table, id);
        // Devices without a table entry are stored exactly as received.
        tracking->store_device_motion(
            id, packet.target_timestamp,
            offset ? apply_device_offset(origin, *offset, motion) : motion);
      }
      for (std::size_t hand = 0; hand < 2; ++hand) {
        if (!packet.hand_skeletons[hand]) continue;
        common::HandSkeleton joints = *packet.hand_skeletons[hand];
        // Skeleton joints are moved by the origin only, with no per-device offset.
        for (Pose& joint : joints) joint = common::pose_compose(origin, joint);
        tracking->store_hand_skeleton(hand, packet.target_timestamp, joints);
      }
      common::FaceData face = packet.face_data;
      const Pose head_inverse = common::pose_inverse(tracking->latest_head_pose);
      for (auto& gaze : face.eye_gazes) {
        // Each gaze is moved by the origin and then expressed relative to the raw head pose of
        // this packet or an earlier one.
        if (gaze) gaze = common::pose_compose(head_inverse, common::pose_compose(origin, *gaze));
      }
      tracking->face_data = face;
      if (out.sinks.face) tracking_sinks::face_sink_send(*out.sinks.face, face);

      // The event is built only when tracking logging is enabled.
      if (settings->settings.extra.logging.log_tracking) {
        events::TrackingEvent event;
        std::vector<std::uint64_t> ids;
        ids.reserve(packet.device_motions.size());
        for (const auto& [id, motion] : packet.device_motions) ids.push_back(id);
        const TrackingManager& manager = *tracking;
        // The tracking lock is released once the motions are read, before the event is built.
        event.device_motions =
            common::collect_named_device_motions(std::move(tracking), ids, [&](std::uint64_t id) {
              std::optional<std::pair<std::string, DeviceMotion>> named;
              const std::string* name = input::find_device_path(id);
              if (!name) return named;
              if (auto stored = manager.device_motion_at(id, packet.target_timestamp)) {
                named.emplace(*name, *stored);
              }
              return named;
            });
        event.hand_skeletons = packet.hand_skeletons;
        event.eye_gazes = face.eye_gazes;
        event.fb_face_expression = face.fb_face_expression;
        event.htc_eye_expression = face.htc_eye_expression;
        event.htc_lip_expression = face.htc_lip_expression;
        logged = std::move(event);
      }
    }
    // Emitted after the tracking lock is released but while the store's read lock is still held.
    if (logged) events::emit_event(*logged);
  }

  // The gesture, notification and sink steps run after all the locks of the storing step are
  // released.
  send_hand_gestures(ctx, out, packet, hand_ids);
  ctx.events.send(core_event::TrackingUpdated{packet.target_timestamp});
  send_to_pose_sinks(ctx, out, packet);
}

}  // namespace

void tracking_receive_loop(TrackingReceiveStart start) {
  pthread_setname_np(pthread_self(), "quor-tracking");
  // The sinks and gesture state persist across packets for the whole connection.
  TrackingOutputs outputs = open_tracking_outputs(start.settings);
  // The loop ends when streaming stops or when a receive fails with an error other than try-again.
  while (start.is_streaming()) {
    auto received = sockets::stream_receive(start.tracking, kReceiveLimit);
    if (!received) {
      // Try-again errors, such as the wait limit running out, only restart the loop.
      if (received.error().is_try_again()) continue;
      break;
    }
    common::Tracking packet;
    try {
      packet = common::decode<common::Tracking>(received->payload());
    } catch (const common::WireError&) {
      // One broken packet must not end tracking for the rest of the session. The client decides
      // both the packets and the decoder's message (each byte it varies makes another), so the
      // line is the fixed text alone, thinned by client and time.
      common::log_peer_line(common::PeerSource::Client, common::LogLevel::Warn, start.hostname,
                            "Dropped a tracking packet that does not decode");
      continue;
    }
    // The packet is passed mutable because `take_tracking` may erase controller motions from it.
    take_tracking(start, outputs, packet);
  }
}

}  // namespace quor::server_core
