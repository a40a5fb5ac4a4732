/*
 * Checks hand-gesture detection against synthetic skeletons and an injected millisecond clock.
 * Skeletons start from open_hand and are then bent by curl or stick. They pass through
 * detect_hand_gestures, wrapped by detect, which also checks the fixed gesture order, and are
 * judged on the clicked, touching, active and value fields of the eight results. The debounce
 * timeline calls is_gesture_active directly with one GestureStates carried across samples, so each
 * case relies on calls arriving in time order. The last test turns finished gestures into
 * controller input entries with gesture_source_entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quor/tracking_sinks/tracking_sinks.h"
#include "tests/support/test_support.h"

namespace quor::tracking_sinks {
namespace {

using common::Vec3;
using input::Device;
using kestrova::testing::PrintTo;

// Per-hand ids passed as the hand argument; the debounce test runs every sample for both.
const std::uint64_t kLeft = input::device_path_id(Device::HandLeft);
const std::uint64_t kRight = input::device_path_id(Device::HandRight);
constexpr std::uint64_t kT0 = 1'000'000;  // a clock far from zero, in ms

// Order of the array detect_hand_gestures returns. Tests address gestures by position: 0 is the
// index pinch, 4 the grip, 5 the thumb curl, and 6 and 7 the stick axes. Reordering here means
// moving those indices too.
constexpr std::array kOrder{HandGestureId::ThumbIndexPinch, HandGestureId::ThumbMiddlePinch,
                            HandGestureId::ThumbRingPinch,  HandGestureId::ThumbLittlePinch,
                            HandGestureId::GripCurl,        HandGestureId::ThumbCurl,
                            HandGestureId::JoystickX,       HandGestureId::JoystickY};

// An open hand: every joint far from every other, the thumb tip at the origin.
HandSkeleton open_hand() {
  HandSkeleton s{};
  for (std::size_t j = 0; j < s.size(); ++j) {
    // Joint j sits at x = 0.5·j, so any two joints are at least 0.5 m apart, far beyond the
    // centimetre-scale distances the tests exercise.
    s[j].position = {static_cast<float>(j) * 0.5f, 1, 1};
  }
  // Joint 5 is the thumb tip at the origin, so moving another joint to (d, 0, 0) puts it exactly d
  // from the thumb.
  s[5].position = {0, 0, 0};
  return s;
}

// Middle, ring and little fingers (and the index when asked) curled fully: each tip on its
// knuckle point.
void curl(HandSkeleton& s, bool index) {
  // Each triple lists the {meta, prox, tip} joint indices of the middle, ring and little fingers.
  const std::vector<std::array<int, 3>> fingers = {{11, 12, 15}, {16, 17, 20}, {21, 22, 25}};
  // The chained assignment copies the tip's position onto both knuckle joints, so all three
  // coincide at the tip rather than the tip moving. Opening a finger later only needs its tip
  // moved away, as done with joints 15, 20 and 25.
  for (auto [meta, prox, tip] : fingers) s[meta].position = s[prox].position = s[tip].position;
  // Joints 6 and 7 likewise collapse onto index tip 10; stick relies on the index being curled
  // too.
  if (index) s[6].position = s[7].position = s[10].position;
}

// Runs detection for one hand at one instant and fails non-fatally at each index whose id breaks
// kOrder, printing that index.
std::array<HandGesture, 8> detect(GestureStates& states, const HandSkeleton& s,
                                  const session::HandTrackingInteractionConfig& c,
                                  std::uint64_t hand = kLeft, std::uint64_t now = kT0) {
  auto out = detect_hand_gestures(states, s, c, hand, now);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].id, kOrder[i]) << i;
  return out;
}

// Zero activation, deactivation and repeat delays let the static tests judge a gesture from a
// single detect call.
session::HandTrackingInteractionConfig no_delays() {
  session::HandTrackingInteractionConfig c;
  c.pinch_touch_distance = 0;
  c.pinch_trigger_distance = 1;
  c.activation_delay = c.deactivation_delay = c.repeat_delay = 0;
  return c;
}

// One index-pinch distance from the thumb tip and the clicked, touching and value results expected
// there; PrintTo names the case by that distance.
struct PinchCase {
  float distance;
  bool clicked, touching;
  float value;
  friend void PrintTo(const PinchCase& c, std::ostream* os) { *os << c.distance << " m"; }
};

class PinchTest : public ::testing::TestWithParam<PinchCase> {};

TEST_P(PinchTest, ThresholdsOfTheIndexPinch) {
  const PinchCase& c = GetParam();
  HandSkeleton s = open_hand();
  // Index tip 10 goes on the X axis, exactly c.distance from the thumb tip at the origin.
  s[10].position = {c.distance, 0, 0};
  GestureStates states;
  // Element 0 is the thumb-index pinch, read from a fresh GestureStates per case.
  const auto g = detect(states, s, no_delays())[0];
  EXPECT_EQ(g.clicked, c.clicked);
  EXPECT_EQ(g.touching, c.touching);
  EXPECT_NEAR(g.value, c.value, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Distances, PinchTest,
                         ::testing::Values(PinchCase{0.0135f, true, true, 1},
                                           PinchCase{0.0145f, false, true, 0.97917f},
                                           PinchCase{0.0235f, false, true, 0.6042f},
                                           PinchCase{0.026f, false, false, 0.5f},
                                           PinchCase{0.038f, false, false, 0},
                                           PinchCase{0.5f, false, false, 0}));

// The debounce, driven by an injected clock: (ms after start, pinch in range, expected active).
struct DebounceCase {
  // Used as the test-name suffix.
  const char* name;
  std::uint32_t activation, deactivation, repeat;
  // Sample times are offsets added to kT0.
  std::vector<std::tuple<std::uint64_t, bool, bool>> samples;
};

class DebounceTest : public ::testing::TestWithParam<DebounceCase> {};

TEST_P(DebounceTest, Timeline) {
  const DebounceCase& c = GetParam();
  GestureStates states;
  // near lies 1 cm and far 10 cm from a; in_range alone picks which one is passed.
  const Vec3 a{0, 0, 0}, near{0.01f, 0, 0}, far{0.1f, 0, 0};
  // Samples must be in ascending time, because the one GestureStates carries each case's timers
  // from sample to sample.
  for (const auto& [at, in_range, expected] : c.samples) {
    // Both hands are queried at the same instant and must give the same answer.
    for (std::uint64_t hand : {kLeft, kRight}) {
      EXPECT_EQ(is_gesture_active(states, HandGestureId::ThumbRingPinch, a, in_range ? near : far,
                                  c.repeat, c.activation, c.deactivation, hand, 0.006f, 0.01f,
                                  kT0 + at),
                expected)
          << "at " << at << " ms";
    }
  }
}

// The first in-range sample at 0 ms never reports active, even with no activation delay.
// Activation turns on between 40 and 60 ms. Leaving range at 30 ms restarts the wait, so the retry
// begun at 60 completes only after 110. Deactivation holds through 110 ms after leaving at 10 and
// drops at 111. Returning within the 100 ms hold keeps the gesture on. With Repeat, after release
// at 3 ms it stays off at 203 and 204 despite being in range, and turns on at 205.
INSTANTIATE_TEST_SUITE_P(
    Delays, DebounceTest,
    ::testing::Values(
        DebounceCase{"Activation", 50, 0, 0, {{0, true, false}, {40, true, false},
                                              {60, true, true}, {70, true, true}}},
        DebounceCase{"OutOfRangeBeforeActivationRestarts", 50, 0, 0,
                     {{0, true, false}, {30, false, false}, {60, true, false},
                      {100, true, false}, {111, true, true}}},
        DebounceCase{"Deactivation", 0, 100, 0, {{0, true, false}, {1, true, true},
                                                 {10, false, true}, {110, false, true},
                                                 {111, false, false}}},
        DebounceCase{"QuickReturnKeepsIt", 50, 100, 0, {{0, true, false}, {60, true, true},
                                                        {70, false, true}, {150, true, true},
                                                        {300, false, true}, {350, true, true}}},
        DebounceCase{"Repeat", 0, 0, 200, {{0, true, false}, {1, true, true}, {2, false, true},
                                           {3, false, false}, {100, true, false},
                                           {203, true, false}, {204, true, false},
                                           {205, true, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// On an open hand, grip (index 4) is inactive with value 0. Thumb curl (index 5) is already active
// and touching, and clicks only once joint 0 is brought near the thumb.
TEST(HandGestures, GripNeedsAllThreeCurlsAndThumbCurlIsAlwaysActive) {
  GestureStates states;
  HandSkeleton s = open_hand();
  auto g = detect(states, s, no_delays());
  EXPECT_FALSE(g[4].active);
  EXPECT_FALSE(g[4].touching);
  EXPECT_EQ(g[4].value, 0);
  EXPECT_TRUE(g[5].active);
  EXPECT_TRUE(g[5].touching);
  EXPECT_FALSE(g[5].clicked);

  // Collapsing all three fingers takes grip to clicked with value 1.
  curl(s, false);
  s[0].position = {0, 0, 0.03f};  // thumb near the palm: t = 1 - (0.03 - 0.0325) / 0.0375 > 0.5
  g = detect(states, s, no_delays());
  EXPECT_TRUE(g[4].clicked);
  EXPECT_EQ(g[4].value, 1);
  EXPECT_TRUE(g[5].clicked);

  // Moving only the little tip reopens that finger. Grip then stops clicking and its value drops
  // to 2/3, one third per curled finger.
  s[25].position = {0, 5, 5};  // little finger open again
  g = detect(states, s, no_delays());
  EXPECT_FALSE(g[4].clicked);
  EXPECT_NEAR(g[4].value, 2.0f / 3, 1e-5);
}

// A fist with the thumb resting on the index finger: joints 8 and 9 along X with identity
// orientations, so the stick's X axis is +Y for the left hand (-Y for the right) and its Y axis Z.
HandSkeleton stick(Vec3 thumb_offset) {
  HandSkeleton s = open_hand();
  curl(s, true);
  // Joints 8 and 9 span 2 cm on X and the thumb sits at their midpoint x = 0.01, so thumb_offset
  // is the displacement from that midpoint.
  s[8].position = {0, 0, 0};
  s[9].position = {0.02f, 0, 0};
  s[5].position = {0.01f + thumb_offset.x, thumb_offset.y, thumb_offset.z};
  return s;
}

// Hand, thumb displacement, horizontal offset setting and the expected engagement and values of
// g[6] (X) and g[7] (Y).
struct JoystickCase {
  const char* name;
  std::uint64_t hand;
  Vec3 thumb;
  float offset_horizontal;
  bool engaged;
  float x, y;
  bool open = false;  // middle and ring fingers open: grip 1/3
};

class JoystickTest : public ::testing::TestWithParam<JoystickCase> {};

TEST_P(JoystickTest, Axes) {
  const JoystickCase& c = GetParam();
  auto config = no_delays();  // range 1 cm, deadzone 40 %
  config.joystick_offset_horizontal = c.offset_horizontal;
  HandSkeleton s = stick(c.thumb);
  // Moving only tips 15 and 20 reopens the middle and ring fingers after curl collapsed their
  // knuckles onto them.
  if (c.open) s[15].position = s[20].position = {3, 3, 3};
  GestureStates states;
  const auto g = detect(states, s, config, c.hand);
  // Engagement shows as active and touching on the X gesture and active on Y; the stick never
  // clicks.
  EXPECT_EQ(g[6].active, c.engaged);
  EXPECT_EQ(g[6].touching, c.engaged);
  EXPECT_FALSE(g[6].clicked);
  EXPECT_EQ(g[7].active, c.engaged);
  EXPECT_NEAR(g[6].value, c.x, 1e-4);
  EXPECT_NEAR(g[7].value, c.y, 1e-4);
}

// The range is 1 cm. Left y 0.5 cm gives X 0.5, while z 0.3 cm, under the 40 % deadzone, gives Y
// 0. The right hand negates X (−0.5) but not Z (−0.7). The 0.2 offset is added on the left (0.7)
// and subtracted on the right (−0.7). A 2 cm push clamps to 1. A thumb about 3 cm out, or an open
// hand, disengages and zeroes both axes.
INSTANTIATE_TEST_SUITE_P(
    Hands, JoystickTest,
    ::testing::Values(JoystickCase{"LeftXBelowDeadzoneY", kLeft, {0, 0.005f, 0.003f}, 0, true,
                                   0.5f, 0},
                      JoystickCase{"RightMirrorsX", kRight, {0, 0.005f, -0.007f}, 0, true, -0.5f,
                                   -0.7f},
                      JoystickCase{"LeftAddsOffset", kLeft, {0, 0.005f, 0}, 0.2f, true, 0.7f, 0},
                      JoystickCase{"RightSubtractsOffset", kRight, {0, 0.005f, 0}, 0.2f, true,
                                   -0.7f, 0},
                      JoystickCase{"ClampedToOne", kLeft, {0, 0.02f, 0}, 0, true, 1, 0},
                      JoystickCase{"ThumbBeyondRangeIsZero", kLeft, {0, 0.029f, 0.01f}, 0, false,
                                   0, 0},
                      JoystickCase{"OpenHandIsZero", kLeft, {0, 0.005f, 0.007f}, 0, false, 0,
                                   0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the middle pinch has its first flag false, and the expected entries report it neither
// clicked nor touched although its other flags are set.
TEST(GestureSourceEntries, ActiveGatesValuesAndOnlyTouchKeepsTouches) {
  const std::vector<HandGesture> gestures{
      {0.7f, HandGestureId::ThumbIndexPinch, true, false, true},
      {1.0f, HandGestureId::ThumbMiddlePinch, false, true, true},
      {1.0f, HandGestureId::ThumbLittlePinch, true, true, true},
      {0.3f, HandGestureId::JoystickX, true, false, true}};
  using input::Hand;
  using input::InputName;
  // Builds an expected entry from the hand, input name and value.
  auto entry = [](Hand h, InputName n, common::ButtonValue v) {
    return common::ButtonEntry{input::input_path_id(h, n), v};
  };
  // Left hand, full output, in gesture order. The index pinch gives the trigger click, touch and
  // value; the middle pinch gives Y click and touch only. The little pinch gives just the menu
  // click, and joystick X gives thumbstick touch and X.
  EXPECT_EQ(gesture_source_entries(kLeft, gestures, false),
            (std::vector<common::ButtonEntry>{
                entry(Hand::Left, InputName::TriggerClick, false),
                entry(Hand::Left, InputName::TriggerTouch, true),
                entry(Hand::Left, InputName::TriggerValue, 0.7f),
                entry(Hand::Left, InputName::YClick, false),
                entry(Hand::Left, InputName::YTouch, false),
                entry(Hand::Left, InputName::MenuClick, true),
                entry(Hand::Left, InputName::ThumbstickTouch, true),
                entry(Hand::Left, InputName::ThumbstickX, 0.3f)}));
  // With the last argument true only touch entries remain. The middle pinch maps to B on the right
  // hand, and the menu click, having no touch entry, disappears.
  EXPECT_EQ(gesture_source_entries(kRight, gestures, true),
            (std::vector<common::ButtonEntry>{entry(Hand::Right, InputName::TriggerTouch, true),
                                              entry(Hand::Right, InputName::BTouch, false),
                                              entry(Hand::Right, InputName::ThumbstickTouch,
                                                    true)}));
}

}  // namespace
}  // namespace quor::tracking_sinks
