/*
 * Checks the input path tables. Device, input and profile ids must match the hashes of their
 * texts, and lookups must find each known id and return null for any other id. A button id that
 * names no input must get a padded hex name. Each interaction profile must hold its expected count
 * of known inputs, and the emulated input set must follow the variant of the controllers emulation
 * mode. The support helpers id and path take short forms such as R/a/click. unit_mode and
 * custom_mode build emulation modes either by variant index or from a list of button texts.
 */
#include <gtest/gtest.h>

#include "input_test_support.h"
#include "tests/support/test_support.h"

namespace quor::input {
namespace {

using kestrova::testing::PrintTo;
using testing::id;
using testing::path;

// The first two ids are pinned as literals, not recomputed, so a change to the hashing itself
// fails here. The others are checked against the hash of their own text.
TEST(PathIds, KnownIdsAreTheHashesOfTheirTexts) {
  EXPECT_EQ(device_path_id(Device::Head), 0x5B90853DC9202538ULL);
  EXPECT_EQ(device_path_id(Device::HandLeft), 0xE521D8DABE2D07A2ULL);
  EXPECT_EQ(input_path_id(Hand::Right, InputName::ThumbrestTouch), id("R/thumbrest/touch"));
  EXPECT_EQ(profile_path_id(Profile::YvrTouch),
            common::hash_path_id("/interaction_profiles/yvr/touch_controller"));
  EXPECT_EQ(device_path_text(Device::DetachedControllerMetaRight),
            "/user/detached_controller_meta/right");
}

TEST(PathIds, TablesHoldEveryInputAndDevice) {
  const auto& inputs = input_path_table();
  // Both tables are counted exactly, 58 inputs here and 15 devices below, so adding or dropping
  // any entry must update these numbers.
  ASSERT_EQ(inputs.size(), 58u);
  // Both hands' back/click are inputs although no profile has them.
  for (const char* name : {"L/back/click", "R/back/click"}) {
    const InputPathInfo* info = find_input_path(id(name));
    ASSERT_NE(info, nullptr) << name;
    EXPECT_EQ(info->path, path(name));
  }
  const InputPathInfo* trigger = find_input_path(id("R/trigger/value"));
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(trigger->device_id, device_path_id(Device::HandRight));
  EXPECT_EQ(trigger->value_type, ButtonValueType::Scalar);
  const InputPathInfo* click = find_input_path(id("L/trackpad/click"));
  ASSERT_NE(click, nullptr);
  EXPECT_EQ(click->device_id, device_path_id(Device::HandLeft));
  EXPECT_EQ(click->value_type, ButtonValueType::Binary);
  // A device id is no input, so the input lookup returns nullptr for it. The device lookup below
  // rejects an input id in the same way.
  EXPECT_EQ(find_input_path(id("/user/head")), nullptr);

  ASSERT_EQ(device_path_table().size(), 15u);
  ASSERT_NE(find_device_path(id("/user/body/left_foot")), nullptr);
  EXPECT_EQ(*find_device_path(id("/user/body/left_foot")), "/user/body/left_foot");
  EXPECT_EQ(find_device_path(id("L/a/click")), nullptr);
}

// name becomes the generated test's suffix, id is the entry's id and expected is the path text it
// must be given.
struct NamingCase {
  const char* name;
  std::uint64_t id;
  std::string expected;
};

class NameButtonEntries : public ::testing::TestWithParam<NamingCase> {};

TEST_P(NameButtonEntries, NamesTheInputOrItsId) {
  // The value 0.25 is checked to pass through naming unchanged.
  ButtonEntry entries[] = {{GetParam().id, ButtonValue(0.25f)}};
  auto named = name_button_entries(entries);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].path, GetParam().expected);
  EXPECT_EQ(named[0].value, ButtonValue(0.25f));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameButtonEntries,
    ::testing::Values(
        NamingCase{"KnownInput", id("L/thumbstick/x"), "/user/hand/left/input/thumbstick/x"},
        // Devices are not inputs.
        NamingCase{"Device", 0x5B90853DC9202538ULL, "Unknown (ID: 0x5b90853dc9202538)"},
        NamingCase{"SmallId", 31, "Unknown (ID:             0x1f)"},
        NamingCase{"Zero", 0, "Unknown (ID:              0x0)"},
        NamingCase{"FifteenDigits", 0xfffffffffffffffULL, "Unknown (ID: 0xfffffffffffffff)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NameButtonEntriesOrder, KeepsOrderAndValues) {
  // No entries give no named entries.
  EXPECT_TRUE(name_button_entries({}).empty());
  // Id 7 is in no table, yet its value and its second position are both kept.
  ButtonEntry entries[] = {{id("R/a/click"), ButtonValue(true)}, {7, ButtonValue(false)}};
  auto named = name_button_entries(entries);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0], (events::ButtonEvent{path("R/a/click"), ButtonValue(true)}));
  EXPECT_EQ(named[1].value, ButtonValue(false));
}

struct ProfileCase {
  Profile profile;
  std::size_t inputs;
  // The profile prints as its enum number, so a failure names the profile by that number.
  friend void PrintTo(const ProfileCase& c, std::ostream* os) {
    *os << "profile " << static_cast<int>(c.profile) << ", " << c.inputs << " inputs";
  }
};

class ProfileSets : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileSets, HoldTheirControllersInputs) {
  const InteractionProfileInfo* info =
      find_interaction_profile(profile_path_id(GetParam().profile));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->path, profile_path_text(GetParam().profile));
  // The expected counts come from the table instantiated below.
  EXPECT_EQ(info->inputs.size(), GetParam().inputs);
  // Every member is a known input, and no controller has back/click or squeeze/touch.
  for (std::uint64_t input : info->inputs) EXPECT_NE(find_input_path(input), nullptr);
  for (const char* absent :
       {"L/back/click", "R/back/click", "L/squeeze/touch", "R/squeeze/touch"}) {
    EXPECT_FALSE(info->inputs.contains(id(absent))) << absent;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileSets,
    ::testing::Values(ProfileCase{Profile::OculusTouch, 26}, ProfileCase{Profile::HtcVive, 18},
                      ProfileCase{Profile::ValveIndex, 38}, ProfileCase{Profile::PicoG3, 14},
                      ProfileCase{Profile::PicoNeo3, 32}, ProfileCase{Profile::Pico4, 31},
                      ProfileCase{Profile::Pico4s, 31}, ProfileCase{Profile::HtcViveFocus3, 26},
                      ProfileCase{Profile::YvrTouch, 26}),
    [](const auto& info) { return std::to_string(static_cast<int>(info.param.profile)); });

TEST(ProfileTable, SidesAndGestureSet) {
  EXPECT_EQ(interaction_profile_table().size(), 9u);
  EXPECT_EQ(find_interaction_profile(device_path_id(Device::Head)), nullptr);

  // The Oculus set is one-sided: system click exists only on the right hand and menu click only on
  // the left.
  const PathIdSet& oculus = find_interaction_profile(profile_path_id(Profile::OculusTouch))->inputs;
  EXPECT_TRUE(oculus.contains(id("R/system/click")));
  EXPECT_FALSE(oculus.contains(id("L/system/click")));
  EXPECT_TRUE(oculus.contains(id("L/menu/click")));
  EXPECT_FALSE(oculus.contains(id("R/menu/click")));

  // The gesture set holds 23 inputs: it has menu click and b touch, but neither thumbrest touch
  // nor right system click.
  const PathIdSet& gestures = hand_gesture_input_set();
  EXPECT_EQ(gestures.size(), 23u);
  EXPECT_TRUE(gestures.contains(id("L/menu/click")));
  EXPECT_TRUE(gestures.contains(id("R/b/touch")));
  EXPECT_FALSE(gestures.contains(id("L/thumbrest/touch")));
  EXPECT_FALSE(gestures.contains(id("R/system/click")));
}

// emplace needs its variant index at compile time, hence the switch. Any index above 6 falls
// through to variant 7.
session::ControllersEmulationMode unit_mode(std::size_t index) {
  session::ControllersEmulationMode mode;
  switch (index) {
    case 0:
      mode.value.emplace<0>();
      break;
    case 1:
      mode.value.emplace<1>();
      break;
    case 2:
      mode.value.emplace<2>();
      break;
    case 3:
      mode.value.emplace<3>();
      break;
    case 4:
      mode.value.emplace<4>();
      break;
    case 5:
      mode.value.emplace<5>();
      break;
    case 6:
      mode.value.emplace<6>();
      break;
    default:
      mode.value.emplace<7>();
      break;
  }
  return mode;
}

// The first field is fixed to "serial"; only the button texts vary between calls.
session::ControllersEmulationMode custom_mode(std::vector<std::string> buttons) {
  session::ControllersEmulationMode mode;
  mode.value = session::ControllersEmulationModeCustom{"serial", std::move(buttons)};
  return mode;
}

TEST(EmulatedInputSet, FollowsTheEmulatedModel) {
  auto profile_set = [](Profile p) { return find_interaction_profile(profile_path_id(p))->inputs; };
  // RiftSTouch, Quest2Touch, Quest3Plus, QuestPro, Pico4, ValveIndex, ViveWand, ViveTracker.
  const PathIdSet expected[] = {
      profile_set(Profile::OculusTouch), profile_set(Profile::OculusTouch),
      profile_set(Profile::OculusTouch), profile_set(Profile::OculusTouch),
      profile_set(Profile::Pico4),       profile_set(Profile::ValveIndex),
      profile_set(Profile::HtcVive),     PathIdSet{}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(emulated_input_set(unit_mode(i)), expected[i]) << "variant " << i;
  }
  // 26 is the OculusTouch count from the profile table above.
  EXPECT_EQ(emulated_input_set(unit_mode(1)).size(), 26u);

  // An empty custom button list gives an empty set.
  EXPECT_TRUE(emulated_input_set(custom_mode({})).empty());
  // Equal texts give one member; a text naming no input still gives its id.
  EXPECT_EQ(
      emulated_input_set(custom_mode({path("L/a/click"), "/not/an/input", path("L/a/click")})),
      (PathIdSet{id("L/a/click"), id("/not/an/input")}));
}

}  // namespace
}  // namespace quor::input
