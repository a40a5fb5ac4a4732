/*
 * Tests the two OpenVR property key enumerations. In OpenvrPropKey each name carries its runtime
 * number, and in OpenvrPropKeyDefaultVariant each name carries its position in the list. Anchor
 * cases check one key's number, position, index lookup and the stored default's {"variant": name}
 * round trip. A list-wide test checks count, order and type suffixes. Refusal cases check that bad
 * input gives the same error text for both enums. The last tests cover the single-member object
 * form and OpenvrProperty with its schema.
 */
#include <gtest/gtest.h>

#include <string>

#include "quor/session/openvr_property_keys.h"
#include "tests/support/test_support.h"

namespace quor::session {
namespace {

using kestrova::testing::PrintTo;

// ---- the key list: anchors of each shape -----------------------------------------------------

struct Anchor {
  const char* name;
  // The value of OpenvrPropKey, the runtime number.
  std::uint32_t number;
  // The index in the key list, which is the value of OpenvrPropKeyDefaultVariant.
  std::size_t position;
};

class OpenvrKeyAnchors : public ::testing::TestWithParam<Anchor> {};

TEST_P(OpenvrKeyAnchors, ReadAsNumberAndPosition) {
  const auto& a = GetParam();
  // A JSON string with the exact name reads as the enum whose underlying value is the runtime
  // number.
  EXPECT_EQ(static_cast<std::uint32_t>(read<OpenvrPropKey>(Json(a.name))), a.number);
  EXPECT_EQ(static_cast<std::size_t>(read<OpenvrPropKeyDefaultVariant>(Json(a.name))),
            a.position);
  EXPECT_EQ(openvr_prop_key_index_from_name(a.name), a.position);
  const OpenvrPropKeyDefault stored{static_cast<OpenvrPropKeyDefaultVariant>(a.position)};
  // The stored default is written as an object whose only member, "variant", names the key.
  EXPECT_EQ(write(stored), Json::parse(std::string(R"({"variant":")") + a.name + "\"}"));
  EXPECT_EQ(read<OpenvrPropKeyDefault>(write(stored)), stored);
}

// Anchors sit at both ends and across gaps in numbering: 1012 at 12 is followed by 1014 at 13, and
// 2015 at 66 by 2017 at 67, so number and position drift apart.
INSTANTIATE_TEST_SUITE_P(
    Keys, OpenvrKeyAnchors,
    ::testing::Values(Anchor{"TrackingSystemNameString", 1000, 0},
                      Anchor{"DeviceBatteryPercentageFloat", 1012, 12},
                      Anchor{"FirmwareUpdateAvailableBool", 1014, 13},
                      Anchor{"EstimatedDeviceFirstUseTimeInt32", 1051, 50},
                      Anchor{"EdidProductIDInt32", 2015, 66},
                      Anchor{"DisplayGCTypeInt32", 2017, 67},
                      Anchor{"ImuFactoryAccelerometerScaleVector3", 2067, 112},
                      Anchor{"DashboardScaleFloat", 2091, 128},
                      Anchor{"ControllerRoleHintInt32", 3007, 153},
                      Anchor{"OverrideContainerUint64", 5152, 173},
                      Anchor{"ControllerTypeString", 7000, 182},
                      Anchor{"ControllerHandSelectionPriorityInt32", 7002, 183}),
    [](const auto& info) { return std::string(info.param.name); });

// Every key: rising numbers, names ending in their value type, the six type counts.
TEST(OpenvrKeyList, RisingNumbersAndTypeEndings) {
  const auto runtime = enum_table<OpenvrPropKey>();
  const auto stored = enum_table<OpenvrPropKeyDefaultVariant>();
  // Both enumerations must list the same 184 keys, and the loop then pairs them index by index.
  ASSERT_EQ(runtime.names.size(), 184u);
  ASSERT_EQ(stored.names.size(), 184u);
  std::map<std::string, int> endings;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < runtime.names.size(); ++i) {
    const auto number = static_cast<std::uint32_t>(runtime.names[i].value);
    // previous starts at 0, so numbers must be strictly rising and the first must be above zero.
    EXPECT_GT(number, previous) << runtime.names[i].name;
    previous = number;
    EXPECT_EQ(runtime.names[i].name, stored.names[i].name);
    // A stored variant's value is its position, so the i-th entry must hold i.
    EXPECT_EQ(static_cast<std::size_t>(stored.names[i].value), i);
    const std::string name(runtime.names[i].name);
    int hits = 0;
    for (const char* ending : {"String", "Bool", "Int32", "Float", "Uint64", "Vector3"}) {
      if (name.ends_with(ending)) ++endings[ending], ++hits;
    }
    // Exactly one suffix must match. The counts below sum to 47+43+34+31+23+6 = 184, so every key
    // is covered.
    EXPECT_EQ(hits, 1) << name;
  }
  EXPECT_EQ(endings, (std::map<std::string, int>{{"String", 47},
                                                 {"Bool", 43},
                                                 {"Int32", 34},
                                                 {"Float", 31},
                                                 {"Uint64", 23},
                                                 {"Vector3", 6}}));
}

// ---- failures: identical texts for both shapes -------------------------------------------------

std::string all_names() {
  // Builds "one of `A`, `B`, …" in list order, with no comma before the first name.
  std::string out = "one of ";
  const auto table = enum_table<OpenvrPropKey>();
  for (std::size_t i = 0; i < table.names.size(); ++i)
    out += (i ? ", `" : "`") + std::string(table.names[i].name) + "`";
  return out;
}

struct Refusal {
  const char* label;
  const char* json;
  std::string error;
  // Prints only the label, so a failing case is reported by name instead of its long expected
  // text.
  friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }
};

class OpenvrKeyRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(OpenvrKeyRefusals, BothShapesGiveTheSameText) {
  const auto& c = GetParam();
  // Each shape must throw ReadError with exactly the expected text, and a read that returns counts
  // as a failure.
  for (int shape = 0; shape < 2; ++shape) {
    try {
      if (shape == 0)
        (void)read<OpenvrPropKey>(Json::parse(c.json));
      else
        (void)read<OpenvrPropKeyDefaultVariant>(Json::parse(c.json));
      ADD_FAILURE() << "read succeeded, shape " << shape;
    } catch (const ReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << "shape " << shape;
    }
  }
}

// Names are matched exactly, with no case folding or trimming. An object's key is checked as a
// name before its value is looked at. An object must have exactly one member, and that member's
// value must be null.
INSTANTIATE_TEST_SUITE_P(
    Keys, OpenvrKeyRefusals,
    ::testing::Values(
        Refusal{"LowerCaseFirst", R"("trackingSystemNameString")",
                "unknown variant `trackingSystemNameString`, expected " + all_names()},
        Refusal{"TrailingBlank", R"("DashboardScaleFloat ")",
                "unknown variant `DashboardScaleFloat `, expected " + all_names()},
        Refusal{"Empty", R"("")", "unknown variant ``, expected " + all_names()},
        Refusal{"UnknownMemberBeforeValue", R"({"Nope": true})",
                "unknown variant `Nope`, expected " + all_names()},
        Refusal{"Number", "1001", "invalid type: integer `1001`, expected string or map"},
        Refusal{"EmptyObject", "{}", "invalid value: map, expected map with a single key"},
        Refusal{"TwoMembers", R"({"ModelNumberString": null, "NonceInt32": null})",
                "invalid value: map, expected map with a single key"},
        Refusal{"InnerNotNull", R"({"ModelNumberString": true})",
                "invalid type: boolean `true`, expected unit"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OpenvrKeyList, SingleMemberObjectWithNullReads) {
  // The object form {"Name": null} is accepted as well as the plain string.
  EXPECT_EQ(read<OpenvrPropKey>(Json::parse(R"({"ModelNumberString": null})")),
            OpenvrPropKey::ModelNumberString);
  EXPECT_EQ(static_cast<std::uint32_t>(OpenvrPropKey::ModelNumberString), 1001u);
}

// ---- entry record and schema ----------------------------------------------------------------

TEST(OpenvrProperty, BothFormsAndSchema) {
  // OpenvrProperty reads from an object with key and value members, and also from a two-element
  // array in that order.
  EXPECT_EQ(read<OpenvrProperty>(Json::parse(R"({"key":"NonceInt32","value":"7"})")),
            (OpenvrProperty{OpenvrPropKey::NonceInt32, "7"}));
  EXPECT_EQ(read<OpenvrProperty>(Json::parse(R"(["SerialNumberString","abc"])")),
            (OpenvrProperty{OpenvrPropKey::SerialNumberString, "abc"}));

  // Both ends of the list serve as defaults, so the schema's default must follow the position
  // given.
  for (auto position : {OpenvrPropKeyDefaultVariant::TrackingSystemNameString,
                        OpenvrPropKeyDefaultVariant::ControllerHandSelectionPriorityInt32}) {
    const SchemaNode node = build_schema(OpenvrPropertyDefault{{position}, "x"});
    // The schema is a non-collapsible section of two entries, with the key first and the value
    // second.
    ASSERT_EQ(node.kind, SchemaKind::Section);
    EXPECT_FALSE(node.collapsible);
    ASSERT_EQ(node.entries.size(), 2u);
    EXPECT_EQ(node.entries[1].name, "value");
    EXPECT_EQ(node.entries[1].content()->default_text, "x");
    const SchemaNode& key = *node.entries[0].content();
    // The key appears as a choice without a GUI, offering all 184 names in list order, each with
    // no strings, flags or nested node.
    ASSERT_EQ(key.kind, SchemaKind::Choice);
    EXPECT_EQ(key.gui, ChoiceGui::None);
    EXPECT_EQ(key.default_variant,
              enum_table<OpenvrPropKeyDefaultVariant>().names[std::size_t(position)].name);
    ASSERT_EQ(key.entries.size(), 184u);
    EXPECT_EQ(key.entries.front().name, "TrackingSystemNameString");
    EXPECT_EQ(key.entries.back().name, "ControllerHandSelectionPriorityInt32");
    for (const auto& e : key.entries) {
      EXPECT_TRUE(e.strings.empty() && e.flags.empty() && e.node.empty()) << e.name;
    }
  }
}

}  // namespace
}  // namespace quor::session
