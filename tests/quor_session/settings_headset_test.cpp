/*
 * Tests the headset settings. It checks which top-level entries need a restart or apply in real
 * time, and the recentering and emulation defaults and display names. For the controllers it
 * checks the stored JSON keys, round trip and schema details such as offsets, sliders and the
 * optional button mappings. It then reads the runtime JSON shapes of a binding target, a full
 * controllers config and a recentering mode.
 */
#include <gtest/gtest.h>

#include "quor/session/settings_headset.h"

namespace quor::session {
namespace {

// Looks up a named entry and throws when it is missing, so a wrong name fails the test instead of
// reading out of range.
const NamedEntry& entry(const SchemaNode& section, const std::string& name) {
  for (const auto& e : section.entries)
    if (e.name == name) return e;
  throw std::runtime_error("no entry " + name);
}

TEST(HeadsetSettings, SectionEntriesAndFlags) {
  const SchemaNode node = build_schema(HeadsetConfigDefault{});
  ASSERT_EQ(node.entries.size(), 11u);
  EXPECT_FALSE(node.collapsible);
  const std::set<std::string> restart{"controllers",       "emulation_mode",
                                      "extra_openvr_props", "tracking_ref_only",
                                      "enable_vive_tracker_proxy", "body_tracking", "vmc"};
  for (const auto& e : node.entries) {
    std::set<std::string> expected;
    if (restart.count(e.name)) expected = {"steamvr-restart"};
    // Every entry whose name ends in "recentering_mode" is real-time. This check runs after the
    // restart one, so it would win for a name in both.
    if (e.name.ends_with("recentering_mode")) expected = {"real-time"};
    EXPECT_EQ(e.flags, expected) << e.name;
  }
  const SchemaNode& position = *entry(node, "position_recentering_mode").content();
  EXPECT_EQ(position.default_variant, "LocalFloor");
  // Default of the first field inside the Local variant's record: 1.5.
  EXPECT_EQ(entry(position, "Local").content()->entries.at(0).content()->default_number, 1.5);
  const SchemaNode& emulation = *entry(node, "emulation_mode").content();
  EXPECT_EQ(emulation.default_variant, "Quest2");
  // display_name is present only where the shown text differs from the variant name; Vive has no
  // strings at all.
  EXPECT_EQ(entry(emulation, "QuestPro").strings.at("display_name"), "Quest Pro");
  EXPECT_TRUE(entry(emulation, "Vive").strings.empty());
}

TEST(HeadsetSettings, ControllersDefaultsAndSchema) {
  const ControllersConfigDefault stored;
  const Json json = write(stored);
  // 17 stored keys, including gui_collapsed, while the collapsible schema below has 16 entries.
  EXPECT_EQ(json.size(), 17u);
  EXPECT_EQ(json["gui_collapsed"], false);
  EXPECT_EQ(json["emulation_mode"]["variant"], "Quest2Touch");
  EXPECT_EQ(json["button_mappings"]["set"], false);
  EXPECT_EQ(read<ControllersConfigDefault>(json), stored);

  const SchemaNode node = build_schema(stored);
  EXPECT_TRUE(node.collapsible);
  ASSERT_EQ(node.entries.size(), 16u);
  const SchemaNode& offset = *entry(node, "left_hand_tracking_rotation_offset").content();
  ASSERT_EQ(offset.children.size(), 3u);
  EXPECT_EQ(offset.children[2].default_number, -90.0);
  EXPECT_EQ(offset.children[2].suffix, "°");
  const SchemaNode& frames = *entry(node, "steamvr_pipeline_frames").content();
  // The default is a float widened to double, so it is compared with double(2.1f), not with 2.1.
  EXPECT_EQ(frames.default_number, double(2.1f));
  // A logarithmic slider that has no step.
  EXPECT_TRUE(frames.slider && frames.slider->logarithmic && !frames.slider->step);
  const SchemaNode& mappings = *entry(node, "button_mappings").content();
  EXPECT_EQ(mappings.kind, SchemaKind::Optional);
  EXPECT_EQ(mappings.children.at(0).default_text, "/user/hand/left/input/a/click");
  const SchemaNode& emulation = *entry(node, "emulation_mode").content();
  EXPECT_EQ(emulation.entries.size(), 9u);
  EXPECT_EQ(emulation.default_variant, "Quest2Touch");
}

TEST(HeadsetSettings, RuntimeFormsBothShapes) {
  // Runtime binding target: mapping_type is a keyed object, and Remap is the alternative read at
  // index 3.
  const Json target = Json::parse(
      R"({"destination":"/d","mapping_type":{"Remap":{"min":0.25,"max":0.75}},
          "binary_conditions":["/c"]})");
  const auto read_target = read<ButtonBindingTarget>(target);
  EXPECT_EQ(std::get<3>(read_target.mapping_type.value).max, 0.75f);
  // Runtime button_mappings is an array of [source, [targets]] pairs, so it reads back as pairs
  // whose .second holds the targets. emulation_mode Custom is alternative 8.
  const auto mappings = read<ControllersConfig>(Json::parse(R"({
      "tracked":true,"hand_skeleton":"Disabled","multimodal_tracking":false,
      "hand_tracking_interaction":"Disabled","steamvr_pipeline_frames":2.0,
      "haptics":"Disabled","emulation_mode":{"Custom":{"serial_number":"s","button_set":[]}},
      "extra_openvr_props":[{"key":"NonceInt32","value":"1"}],
      "linear_velocity_cutoff":0.1,"angular_velocity_cutoff":1,
      "left_controller_position_offset":[0,0,0],"left_controller_rotation_offset":[0,0,0],
      "left_hand_tracking_position_offset":[0,0,0],
      "left_hand_tracking_rotation_offset":[0,0,0],
      "button_mappings":[["/s",[)" + target.dump() + R"(]]],
      "button_mapping_config":{"click_threshold":{"value":0.5,"deviation":0.1},
        "touch_threshold":[0.1,0.1],"force_threshold":0.8}})"));
  ASSERT_TRUE(mappings.button_mappings);
  EXPECT_EQ(mappings.button_mappings->at(0).second.at(0), read_target);
  EXPECT_EQ(mappings.emulation_mode.value.index(), 8u);
  // Local is read from a keyed object, and 1.2 is compared as the float 1.2f.
  EXPECT_EQ(read<PositionRecenteringMode>(Json::parse(R"({"Local":{"view_height":1.2}})")),
            (PositionRecenteringMode{PositionRecenteringModeLocal{1.2f}}));
}

}  // namespace
}  // namespace quor::session
