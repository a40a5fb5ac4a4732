/*
 * Turns a bare-hand skeleton into the controller inputs it stands for, then into button entries.
 * detect_hand_gestures measures joint distances: thumb-to-fingertip for the four pinches,
 * fingertip-to-knuckle for the grip, and thumb-to-palm for the thumb curl. It also projects the
 * thumb onto axes taken from the index finger to get a joystick. The pinches go through
 * is_gesture_active, which keeps debounce timers per hand and gesture in a GestureStates that the
 * caller must carry from frame to frame. gesture_source_entries then maps each gesture to the
 * click, touch and value inputs of one hand, and gesture_buttons runs them through a
 * ButtonMapping.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include "quor/tracking_sinks/tracking_sinks.h"

namespace quor::tracking_sinks {

namespace {

using common::Quat;
using common::Vec3;
using input::Hand;
using input::InputName;

// Distances subtract these radii and the finger's own radius, so thresholds apply to the gap
// between the joints' surfaces rather than between their centres.
constexpr float kThumbRadius = 0.0075f;
constexpr float kKnuckleRadius = 0.005f;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 midpoint(const Vec3& a, const Vec3& b) {
  return {(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2};
}
float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(const Vec3& v) { return std::sqrt(dot(v, v)); }
float distance(const Vec3& a, const Vec3& b) { return length(sub(a, b)); }

// The mean of two orientations, the second flipped into the first one's hemisphere.
Quat mean_orientation(const Quat& a, Quat b) {
  // q and -q are the same rotation. Without the flip, two nearly equal orientations of opposite
  // sign would average to nearly zero.
  if (a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0) b = {-b.x, -b.y, -b.z, -b.w};
  Quat m{(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2, (a.w + b.w) / 2};
  const float n = std::sqrt(m.x * m.x + m.y * m.y + m.z * m.z + m.w * m.w);
  // Leaves an all-zero sum as it is instead of dividing by zero.
  if (n > 0) m = {m.x / n, m.y / n, m.z / n, m.w / n};
  return m;
}

// Joint indices into the skeleton for one finger, the pinch it drives, and the radius added to the
// thumb's when measuring a pinch.
struct Finger {
  HandGestureId pinch;
  int tip, metacarpal, proximal;
  float radius;
};
constexpr Finger kIndex{HandGestureId::ThumbIndexPinch, 10, 6, 7, 0.0065f};
constexpr Finger kMiddle{HandGestureId::ThumbMiddlePinch, 15, 11, 12, 0.0065f};
constexpr Finger kRing{HandGestureId::ThumbRingPinch, 20, 16, 17, 0.006f};
constexpr Finger kLittle{HandGestureId::ThumbLittlePinch, 25, 21, 22, 0.005f};
constexpr int kPalm = 0, kThumbTip = 5, kIndexIntermediate = 8, kIndexDistal = 9;

}  // namespace

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count; it is reported as 0 rather than wrapping
  // to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool is_gesture_active(GestureStates& states, HandGestureId id, const Vec3& a, const Vec3& b,
                       std::uint32_t repeat_delay, std::uint32_t activation_delay,
                       std::uint32_t deactivation_delay, std::uint64_t hand_id, float radius,
                       float trigger_distance, std::uint64_t now) {
  // Uses the same threshold as a pinch's touching flag, so a pinch can only become active while it
  // is being touched.
  const bool in_range = distance(a, b) < radius + trigger_distance + kThumbRadius;
  // Any hand id other than the left hand's shares the right-hand slot.
  const std::size_t hand = hand_id == input::device_path_id(input::Device::HandLeft) ? 0 : 1;
  GestureState& s = states.hands[hand][static_cast<std::size_t>(id)];
  // "since + delay >= now" reads "since >= now - delay" without an unsigned underflow.
  if (!in_range) {
    s.entering = false;
    if (!s.active) return false;
    if (s.leaving) {
      if (s.leaving_since + deactivation_delay >= now) return true;
      s.deactivated_at = now;
      s.leaving = false;
      s.active = false;
      return false;
    }
    s.leaving = true;
    s.leaving_since = now;
    return true;
  }
  s.leaving = false;
  if (s.active) return true;
  // A new activation is refused for repeat_delay ms after the last deactivation, and entering is
  // not even started until then. Example: deactivated at 2000 with repeat_delay 100, it stays
  // false through 2100.
  if (s.deactivated_at + repeat_delay >= now) return false;
  if (s.entering) {
    // Example: entering at 1000 with activation_delay 50, it is still false at 1050 and turns
    // active at 1051. Leaving works the same way with deactivation_delay.
    if (s.entering_since + activation_delay >= now) return false;
    s.activated_at = now;
    s.entering = false;
    s.active = true;
    return true;
  }
  s.entering = true;
  s.entering_since = now;
  return false;
}

std::array<HandGesture, 8> detect_hand_gestures(GestureStates& states, const HandSkeleton& skeleton,
                                                const session::HandTrackingInteractionConfig& c,
                                                std::uint64_t hand_id, std::uint64_t now) {
  const bool left = hand_id == input::device_path_id(input::Device::HandLeft);
  const Vec3& thumb = skeleton[kThumbTip].position;
  // Settings are scaled by 0.01, so a setting of 2 becomes 0.02 in skeleton units.
  const float touch = c.pinch_touch_distance * 0.01f;
  const float trigger = c.pinch_trigger_distance * 0.01f;
  const float curl_touch = c.curl_touch_distance * 0.01f;
  const float curl_trigger = c.curl_trigger_distance * 0.01f;

  std::array<HandGesture, 8> out;
  std::size_t n = 0;
  for (const Finger& f : {kIndex, kMiddle, kRing, kLittle}) {
    const Vec3& tip = skeleton[f.tip].position;
    const float d = distance(thumb, tip);
    HandGesture& g = out[n++];
    g.id = f.pinch;
    // clicked uses the touch distance and touching the larger trigger distance. Example for the
    // index finger with touch 0, trigger 0.02 and radii 0.0075 + 0.0065 = 0.014: at d = 0.024,
    // clicked is false, touching is true, and value = 1 - 0.01 / 0.034 ≈ 0.71.
    g.clicked = d < touch + kThumbRadius + f.radius;
    g.touching = d < trigger + kThumbRadius + f.radius;
    g.value = std::clamp(
        1 - (d - touch - kThumbRadius - f.radius) / (trigger + kThumbRadius + f.radius), 0.0f,
        1.0f);
    g.active = is_gesture_active(states, f.pinch, thumb, tip, c.repeat_delay, c.activation_delay,
                                 c.deactivation_delay, hand_id, f.radius, trigger, now);
  }

  // Not clamped above 1. index_curl is used raw, while the grip clamps each finger before
  // averaging.
  auto curl = [&](const Finger& f) {
    const Vec3 knuckle =
        midpoint(skeleton[f.metacarpal].position, skeleton[f.proximal].position);
    const float d = distance(skeleton[f.tip].position, knuckle);
    return std::max(0.0f, 1 - (d - curl_touch - kKnuckleRadius - f.radius) /
                                  (curl_trigger + kKnuckleRadius + f.radius));
  };
  const float index_curl = curl(kIndex);
  const float grip = (std::min(curl(kMiddle), 1.0f) + std::min(curl(kRing), 1.0f) +
                      std::min(curl(kLittle), 1.0f)) /
                     3;
  // Fields in order: value, id, active, clicked, touching. The grip is active and touching once
  // any curl is seen, and clicked only when all three fingers are fully curled.
  out[n++] = HandGesture{grip, HandGestureId::GripCurl, grip > 0, grip == 1, grip > 0};

  const float thumb_d = distance(thumb, skeleton[kPalm].position);
  const float t = std::clamp(1 - (thumb_d - curl_touch - kKnuckleRadius - kThumbRadius) /
                                     (curl_trigger + kKnuckleRadius + kThumbRadius),
                             0.0f, 1.0f);
  // The thumb curl is always active and touching; it clicks at half curl.
  out[n++] = HandGesture{t, HandGestureId::ThumbCurl, true, t >= 0.5f, true};

  const common::Pose& intermediate = skeleton[kIndexIntermediate];
  const Vec3 m = midpoint(intermediate.position, skeleton[kIndexDistal].position);
  const Vec3 v = sub(thumb, m);
  // Mirrors the horizontal axis and offset for the right hand, so moving the thumb the same way
  // across the finger gives the same sign on both hands.
  const float s = left ? 1.0f : -1.0f;
  const float range = c.joystick_range * 0.01f;
  const float deadzone = c.joystick_deadzone * 0.01f;
  const Vec3 x_axis = common::rotate(intermediate.orientation, {0, s, 0});
  const Vec3 y_axis = common::rotate(intermediate.orientation, {0, 0, 1});
  // Example: range 0.02, a projection of 0.01 and no offset give x = 0.5. Projections beyond
  // ±range saturate at ±1.
  const float x = std::clamp(
      (dot(v, x_axis) / length(x_axis) + s * c.joystick_offset_horizontal * 0.01f) / range, -1.0f,
      1.0f);
  const float y = std::clamp(
      (dot(v, y_axis) / length(y_axis) + c.joystick_offset_vertical * 0.01f) / range, -1.0f, 1.0f);
  const Vec3 across = common::rotate(
      mean_orientation(intermediate.orientation, skeleton[kIndexDistal].orientation), {s, 0, 0});
  // The stick only engages with the index and the other fingers curled, and with the thumb near
  // the index and not too far to its side (distance within 3 and 2 stick ranges).
  const bool engaged = index_curl >= 0.75f && grip > 0.5f && distance(m, thumb) <= 3 * range &&
                       dot(v, across) / length(across) <= 2 * range;
  auto axis = [&](float value, HandGestureId id) {
    // Inside the deadzone the value reads 0, but the stick still reports touch while engaged.
    const bool on = engaged && std::abs(value) >= deadzone;
    return HandGesture{on ? value : 0.0f, id, engaged, false, engaged};
  };
  out[n++] = axis(x, HandGestureId::JoystickX);
  out[n++] = axis(y, HandGestureId::JoystickY);
  return out;
}

namespace {

struct GesturePaths {
  std::optional<InputName> click, touch, value;
};

// The pinch controls switch with the hand: the middle finger drives Y on the left hand and B on
// the right, and the ring finger drives X or A. The little-finger pinch maps only to Menu on the
// left hand and to nothing on the right. The return after the switch covers values outside the
// enum.
GesturePaths gesture_paths(HandGestureId id, bool left) {
  switch (id) {
    case HandGestureId::ThumbIndexPinch:
      return {InputName::TriggerClick, InputName::TriggerTouch, InputName::TriggerValue};
    case HandGestureId::ThumbMiddlePinch:
      return {left ? InputName::YClick : InputName::BClick,
              left ? InputName::YTouch : InputName::BTouch, std::nullopt};
    case HandGestureId::ThumbRingPinch:
      return {left ? InputName::XClick : InputName::AClick,
              left ? InputName::XTouch : InputName::ATouch, std::nullopt};
    case HandGestureId::ThumbLittlePinch:
      if (left) return {InputName::MenuClick, std::nullopt, std::nullopt};
      return {};
    case HandGestureId::ThumbCurl:
      return {InputName::ThumbstickClick, std::nullopt, std::nullopt};
    case HandGestureId::GripCurl:
      return {InputName::SqueezeClick, std::nullopt, InputName::SqueezeValue};
    case HandGestureId::JoystickX:
      return {std::nullopt, InputName::ThumbstickTouch, InputName::ThumbstickX};
    case HandGestureId::JoystickY:
      return {std::nullopt, InputName::ThumbstickTouch, InputName::ThumbstickY};
  }
  return {};
}

}  // namespace

std::vector<common::ButtonEntry> gesture_source_entries(std::uint64_t hand_id,
                                                        std::span<const HandGesture> gestures,
                                                        bool only_touch) {
  const bool left = hand_id == input::device_path_id(input::Device::HandLeft);
  const Hand hand = left ? Hand::Left : Hand::Right;
  std::vector<common::ButtonEntry> out;
  auto emit = [&](InputName name, common::ButtonValue value) {
    out.push_back({input::input_path_id(hand, name), value});
  };
  // Entries are emitted per gesture in click, touch, value order. JoystickX and JoystickY each
  // emit ThumbstickTouch, so that path appears twice.
  for (const HandGesture& g : gestures) {
    const GesturePaths paths = gesture_paths(g.id, left);
    if (paths.click && !only_touch) emit(*paths.click, g.active && g.clicked);
    if (paths.touch) emit(*paths.touch, g.active && g.touching);
    if (paths.value && !only_touch) emit(*paths.value, g.active ? g.value : 0.0f);
  }
  return out;
}

std::vector<common::ButtonEntry> gesture_buttons(input::ButtonMapping& mapping,
                                                 std::uint64_t hand_id,
                                                 std::span<const HandGesture> gestures,
                                                 bool only_touch) {
  return input::map_button_entries(mapping, gesture_source_entries(hand_id, gestures, only_touch));
}

}  // namespace quor::tracking_sinks
