/*
 * Checks that automatic button mapping turns a source input set and an emulated controller into
 * exactly the expected bindings. Each mapping is compared as sorted one-line texts built by
 * describe. The parameterized cases cover an Oculus Touch source for Index and Vive Wand, an Index
 * source for Quest 2, a tracker with no inputs, custom button sets that convert a click to analog
 * and back, and the menu-to-system fallback. Further tests cover map_input_group on one group, the
 * choice button_mapping_for_client makes between an explicit list and automatic mapping, and the
 * null and nullopt rules of rebuilt_button_mapping. The last test sends one client packet through
 * map_button_entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "input_test_support.h"
#include "tests/support/test_support.h"

namespace quor::input {
namespace {

using kestrova::testing::PrintTo;
using testing::id;
using testing::path;

// One binding written as text, so a failing case shows which binding differs:
// "L/x/click -> L/a/click pass, L/a/touch hyst(0.5,0.05)".
std::string short_name(std::uint64_t input) {
  // An id with no known path prints as "?" followed by its number, so the failing line still shows
  // which id it was.
  const InputPathInfo* info = find_input_path(input);
  if (!info) return "?" + std::to_string(input);
  std::string p = info->path;
  // The left prefix is tried before the right one; a path under neither, such as "/user/head", is
  // returned whole.
  for (auto [prefix, hand] :
       {std::pair{"/user/hand/left/input/", "L/"}, std::pair{"/user/hand/right/input/", "R/"}}) {
    // For example "/user/hand/right/input/a/touch" becomes "R/a/touch".
    if (p.starts_with(prefix)) return hand + p.substr(std::string_view(prefix).size());
  }
  return p;
}

// Any mapping kind not matched by an earlier branch is printed with its min and max fields, which
// the Range kind built in mapping_test provides.
std::string describe(const BindingTarget& t) {
  std::ostringstream out;
  out << short_name(t.destination) << ' ';
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, session::Unit>) {
          out << "pass";
        } else if constexpr (std::is_same_v<K, session::HysteresisThreshold>) {
          out << "hyst(" << kind.value << ',' << kind.deviation << ')';
        } else if constexpr (std::is_same_v<K, session::BinaryToScalarStates>) {
          out << "scalar(" << kind.off << ',' << kind.on << ')';
        } else {
          out << "remap(" << kind.min << ',' << kind.max << ')';
        }
      },
      t.mapping_type.value);
  // Only the presence of conditions is shown, not which inputs they test, so two targets that
  // differ only in their conditions print alike.
  if (!t.binary_conditions.empty()) out << " if conditions";
  return out.str();
}

// Targets stay in the mapping's own order inside a line, so a case such as "H/trigger/value ->
// H/trigger/click hyst(0.5,0.05), H/trigger/value pass" also checks that order.
std::vector<std::string> describe(const ButtonMapping& m) {
  std::vector<std::string> lines;
  for (const auto& [source, targets] : m.mappings) {
    std::string line = short_name(source) + " ->";
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // A source bound to no targets prints as "X ->" with no trailing space, which is how cases
      // spell an input that has no destination.
      line += (i ? ", " : " ") + describe(targets[i]);
    }
    lines.push_back(line);
  }
  // Sorting makes the comparison independent of the iteration order of mappings, while target
  // order within each line is still checked.
  std::sort(lines.begin(), lines.end());
  return lines;
}

session::AutomaticButtonMappingConfig default_thresholds() {
  // The numbers reappear in the expected bindings: the first pair as the click hysteresis
  // hyst(0.5,0.05), the second as the touch hysteresis hyst(0.1,0.05) and the remap(0.1,1) lower
  // bound, and 0.8 as the point where a squeeze value splits into force remap(0.8,1) and value
  // remap(0,0.8).
  return {{0.5f, 0.05f}, {0.1f, 0.05f}, 0.8f};
}

// Picks the variant alternative by index. Any other index records a test failure but still returns
// the default-constructed mode.
session::ControllersEmulationMode mode(std::size_t index) {
  session::ControllersEmulationMode m;
  switch (index) {
    case 1:
      m.value.emplace<1>();
      break;  // Quest2Touch
    case 5:
      m.value.emplace<5>();
      break;  // ValveIndex
    case 6:
      m.value.emplace<6>();
      break;  // ViveWand
    case 7:
      m.value.emplace<7>();
      break;  // ViveTracker
    default:
      ADD_FAILURE() << "no such mode in these tests";
  }
  return m;
}
const auto kQuest2Touch = mode(1), kValveIndex = mode(5), kViveWand = mode(6),
           kViveTracker = mode(7);

// A custom mode lists its destination inputs as full path texts, in the order given.
session::ControllersEmulationMode custom(std::vector<std::string_view> inputs) {
  session::ControllersEmulationModeCustom c;
  for (auto i : inputs) c.button_set.push_back(path(i));
  session::ControllersEmulationMode m;
  m.value = std::move(c);
  return m;
}

PathIdSet profile(Profile p) {
  // The profile's lookup result is used without a null check, so only profiles that
  // find_interaction_profile knows may be passed.
  return find_interaction_profile(profile_path_id(p))->inputs;
}
PathIdSet inputs(std::vector<std::string_view> names) {
  PathIdSet set;
  // Names are hashed into a set, so a repeated name counts once.
  for (auto n : names) set.insert(id(n));
  return set;
}

// Both hands' lines from one template: "H/" becomes "L/" and "R/".
std::vector<std::string> both_hands(std::vector<std::string> lines) {
  std::vector<std::string> out;
  for (const char* hand : {"L/", "R/"}) {
    for (std::string line : lines) {
      // Searching again from the start after each replacement ends, because neither "L/" nor "R/"
      // contains "H/". Every occurrence is replaced, so source and destination hands always match.
      for (auto at = line.find("H/"); at != std::string::npos; at = line.find("H/")) {
        line.replace(at, 2, hand);
      }
      out.push_back(line);
    }
  }
  return out;
}

// The name becomes the test's suffix; expected may list lines in any order because the test sorts
// it.
struct AutomaticCase {
  const char* name;
  PathIdSet source;
  session::ControllersEmulationMode emulated;
  std::vector<std::string> expected;
};

class Automatic : public ::testing::TestWithParam<AutomaticCase> {};

// Sorting expected here lets the tables below keep a readable order instead of sorted order.
TEST_P(Automatic, YieldsExactlyTheseBindings) {
  ButtonMapping m =
      button_mapping_automatic(GetParam().source, GetParam().emulated, default_thresholds());
  std::vector<std::string> expected = GetParam().expected;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(describe(m), expected);
  // A freshly built automatic mapping holds no remembered binary or hysteresis state.
  EXPECT_TRUE(m.binary_states.empty());
  EXPECT_TRUE(m.hysteresis_states.empty());
}

// The first list is taken by value so it can be extended and returned without touching the
// caller's copy.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Among the cases, an Oculus trigger touch has no Vive Wand destination and an Index trigger click
// has no Quest 2 source binding, so both print bound to nothing. A thumbrest touch becomes the
// trackpad touch. The lambda names each instance after its name field, so names must be unique and
// valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, Automatic,
    ::testing::Values(
        AutomaticCase{"OculusToIndex", profile(Profile::OculusTouch), kValveIndex,
                      concat({"L/menu/click -> L/system/click pass", "L/x/click -> L/a/click pass",
                              "L/x/touch -> L/a/touch pass", "L/y/click -> L/b/click pass",
                              "L/y/touch -> L/b/touch pass", "R/a/click -> R/a/click pass",
                              "R/a/touch -> R/a/touch pass", "R/b/click -> R/b/click pass",
                              "R/b/touch -> R/b/touch pass"},
                             both_hands({
                                 "H/squeeze/value -> H/squeeze/force remap(0.8,1), "
                                 "H/squeeze/value remap(0,0.8)",
                                 "H/trigger/touch -> H/trigger/touch pass",
                                 "H/trigger/value -> H/trigger/click hyst(0.5,0.05), "
                                 "H/trigger/value pass",
                                 "H/thumbstick/x -> H/thumbstick/x pass",
                                 "H/thumbstick/y -> H/thumbstick/y pass",
                                 "H/thumbstick/click -> H/thumbstick/click pass",
                                 "H/thumbstick/touch -> H/thumbstick/touch pass",
                                 "H/thumbrest/touch -> H/trackpad/touch pass",
                             }))},
        AutomaticCase{
            "OculusToViveWand", profile(Profile::OculusTouch), kViveWand,
            concat({"L/menu/click -> L/menu/click pass", "L/x/click -> L/trackpad/click pass",
                    "L/x/touch -> L/trackpad/touch pass", "R/a/click -> R/trackpad/click pass",
                    "R/a/touch -> R/trackpad/touch pass"},
                   both_hands({
                       "H/squeeze/value -> H/squeeze/click hyst(0.5,0.05)",
                       "H/trigger/touch ->",
                       "H/trigger/value -> H/trigger/click hyst(0.5,0.05), "
                       "H/trigger/value pass",
                       "H/thumbstick/x -> H/trackpad/x pass",
                       "H/thumbstick/y -> H/trackpad/y pass",
                       "H/thumbstick/click -> H/trackpad/click pass",
                       "H/thumbstick/touch -> H/trackpad/touch pass",
                       "H/thumbrest/touch -> H/trackpad/touch pass",
                   }))},
        AutomaticCase{"IndexToQuest2", profile(Profile::ValveIndex), kQuest2Touch,
                      concat({"R/a/click -> R/a/click pass", "R/a/touch -> R/a/touch pass",
                              "R/b/click -> R/b/click pass", "R/b/touch -> R/b/touch pass"},
                             both_hands({
                                 "H/squeeze/value -> H/squeeze/value pass",
                                 "H/trigger/click ->",
                                 "H/trigger/touch -> H/trigger/touch pass",
                                 "H/trigger/value -> H/trigger/value pass",
                                 "H/thumbstick/x -> H/thumbstick/x pass",
                                 "H/thumbstick/y -> H/thumbstick/y pass",
                                 "H/thumbstick/click -> H/thumbstick/click pass",
                                 "H/thumbstick/touch -> H/thumbstick/touch pass",
                             }))},
        AutomaticCase{"ViveTrackerHasNoInputs", profile(Profile::ValveIndex), kViveTracker, {}},
        AutomaticCase{"ClickToAnalog",
                      inputs({"L/trigger/click"}),
                      custom({"L/trigger/click", "L/trigger/touch", "L/trigger/value"}),
                      {"L/trigger/click -> L/trigger/click pass, L/trigger/touch pass, "
                       "L/trigger/value scalar(0,1)"}},
        AutomaticCase{"AnalogToClick",
                      inputs({"L/trigger/value"}),
                      custom({"L/trigger/click", "L/trigger/touch", "L/trigger/value"}),
                      {"L/trigger/value -> L/trigger/click hyst(0.5,0.05), "
                       "L/trigger/touch hyst(0.1,0.05), L/trigger/value remap(0.1,1)"}},
        // Without a destination menu button the menu click becomes the system click, and its
        // touch too when the source (not the destination) has a system touch.
        AutomaticCase{"MenuToSystem",
                      inputs({"R/menu/click", "R/system/touch"}),
                      custom({"R/system/click"}),
                      {"R/menu/click -> R/system/click pass, R/system/touch pass"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The source offers value and force, and the destination touch, value and force. Only the value
// becomes a source: it drives touch through the touch threshold and value remapped from that same
// 0.1 up to 1.
TEST(MapInputGroup, ForceIsNeverASourceAndValueSpansWhatIsDerived) {
  const InputGroup source{{}, {}, id("L/squeeze/value"), id("L/squeeze/force")};
  const InputGroup destination{
      {}, id("L/squeeze/touch"), id("L/squeeze/value"), id("L/squeeze/force")};
  auto bindings = map_input_group(source, destination, default_thresholds());
  // One binding in all means the source force produced none of its own.
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].first, id("L/squeeze/value"));
  std::vector<std::string> targets;
  for (const auto& t : bindings[0].second) targets.push_back(describe(t));
  EXPECT_EQ(targets, (std::vector<std::string>{"L/squeeze/touch hyst(0.1,0.05)",
                                               "L/squeeze/value remap(0.1,1)"}));
}

// With no explicit list the client gets the automatic mapping from the Oculus Touch profile to its
// emulation mode.
TEST(ButtonMappingForClient, ExplicitListOrOculusTouch) {
  session::ControllersConfig controllers;
  controllers.emulation_mode = kValveIndex;
  controllers.button_mapping_config = default_thresholds();
  EXPECT_EQ(describe(button_mapping_for_client(controllers)),
            describe(button_mapping_automatic(profile(Profile::OculusTouch), kValveIndex,
                                              default_thresholds())));

  // Once button_mappings is set it is used instead, even though an emulation mode is still
  // present.
  controllers.button_mappings =
      session::ButtonMappings{{path("L/x/click"), {{path("L/b/click"), {session::Unit{}}, {}}}}};
  EXPECT_EQ(describe(button_mapping_for_client(controllers)),
            (std::vector<std::string>{"L/x/click -> L/b/click pass"}));
}

// Without an explicit list, the result is empty if controllers, the emulation mode or the profile
// inputs are missing. Otherwise it equals the automatic mapping for that profile and mode.
TEST(RebuiltButtonMapping, FollowsTheConnectionsRules) {
  session::ControllersConfig controllers;
  controllers.button_mapping_config = default_thresholds();
  const PathIdSet index = profile(Profile::ValveIndex);
  const std::optional<session::ControllersEmulationMode> quest = kQuest2Touch;

  EXPECT_FALSE(rebuilt_button_mapping(nullptr, quest, &index));
  EXPECT_FALSE(rebuilt_button_mapping(&controllers, quest, nullptr));
  EXPECT_FALSE(rebuilt_button_mapping(&controllers, std::nullopt, &index));
  auto automatic = rebuilt_button_mapping(&controllers, quest, &index);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(describe(*automatic),
            describe(button_mapping_automatic(index, kQuest2Touch, default_thresholds())));

  // With an explicit list, even an empty one, neither mode nor profile is needed and the result is
  // that list.
  controllers.button_mappings = session::ButtonMappings{};
  auto explicit_list = rebuilt_button_mapping(&controllers, std::nullopt, nullptr);
  ASSERT_TRUE(explicit_list);
  EXPECT_TRUE(explicit_list->mappings.empty());
}

// What a connected Quest client's buttons packet becomes for an emulated Index controller: the
// entries the core hands on towards the input snapshot.
TEST(ClientButtons, QuestPressesReachTheEmulatedIndex) {
  // The client mapping here is the OculusToIndex one, whose only system destination is the left
  // system click.
  session::ControllersConfig controllers;
  controllers.emulation_mode = kValveIndex;
  controllers.button_mapping_config = default_thresholds();
  ButtonMapping m = button_mapping_for_client(controllers);

  const ButtonEntry packet[] = {{id("L/x/click"), true},
                                {id("R/trigger/value"), 0.7f},
                                {id("L/squeeze/value"), 0.9f},
                                {id("R/system/click"), true}};
  // Outputs follow packet order, and each source's targets keep binding order. The right system
  // click has no binding there, so it adds nothing.
  auto out = map_button_entries(m, packet);
  // Five outputs: one from the x click, two from the trigger value (click and value), two from the
  // squeeze value (force and value).
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], (ButtonEntry{id("L/a/click"), true}));
  // 0.7 is past 0.5 plus 0.05, so the hysteresis click turns on.
  EXPECT_EQ(out[1], (ButtonEntry{id("R/trigger/click"), true}));
  EXPECT_EQ(out[2], (ButtonEntry{id("R/trigger/value"), 0.7f}));
  // Force is remap(0.8,1) of 0.9: (0.9 - 0.8) / 0.2 = 0.5.
  EXPECT_EQ(out[3].path_id, id("L/squeeze/force"));
  EXPECT_NEAR(std::get<float>(out[3].value), 0.5f, 1e-5f);
  // Value is remap(0,0.8) of 0.9: 0.9 / 0.8 is above 1 and clamps to 1.
  EXPECT_EQ(out[4].path_id, id("L/squeeze/value"));
  EXPECT_FLOAT_EQ(std::get<float>(out[4].value), 1.0f);

  // The same mapping m keeps the state of the first packet, which is why the x release and the
  // click turning off (0.3 is below 0.45) both produce outputs.
  const ButtonEntry release[] = {{id("L/x/click"), false}, {id("R/trigger/value"), 0.3f}};
  EXPECT_EQ(map_button_entries(m, release),
            (std::vector<ButtonEntry>{{id("L/a/click"), false},
                                      {id("R/trigger/click"), false},
                                      {id("R/trigger/value"), 0.3f}}));
}

}  // namespace
}  // namespace quor::input
