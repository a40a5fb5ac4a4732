/*
 * Exercises map_button one entry at a time. Binary inputs are forwarded only when their state
 * changes, while scalars go on every call. Other tests cover the hysteresis band, the remap and
 * to-scalar conversions with their clamping and NaN handling, and the log records for mismatched
 * kinds and unbound inputs. The rest cover binary conditions, the bound on remembered state for
 * unused inputs, how button_mapping_from_list treats duplicates, and the output order of
 * map_button_entries. The mapping is passed by reference throughout because it keeps per-input
 * state between calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input_test_support.h"
#include "tests/support/test_support.h"

namespace quor::input {
namespace {

using kestrova::testing::PrintTo;
using testing::id;
using testing::LogCapture;
using testing::path;

using Outputs = std::vector<ButtonEntry>;

// Conditions are short names hashed the same way as the destination.
BindingTarget target(std::string_view destination, session::ButtonMappingType type,
                     std::vector<std::string_view> conditions = {}) {
  BindingTarget t{id(destination), std::move(type), {}};
  for (auto c : conditions) t.binary_conditions.push_back(id(c));
  return t;
}
session::ButtonMappingType pass() {
  return {session::Unit{}};
}
session::ButtonMappingType hysteresis(float value, float deviation) {
  return {session::HysteresisThreshold{value, deviation}};
}
session::ButtonMappingType remap(float min, float max) {
  return {session::Range{min, max}};
}
session::ButtonMappingType to_scalar(float off, float on) {
  return {session::BinaryToScalarStates{off, on}};
}

// The returned mapping has one source and no remembered state yet.
ButtonMapping one_binding(std::string_view source, std::vector<BindingTarget> targets) {
  ButtonMapping m;
  m.mappings.emplace(id(source), std::move(targets));
  return m;
}

// The mapping is passed by reference because each call updates the binary and hysteresis states
// that later calls compare against.
Outputs press(ButtonMapping& m, std::string_view source, ButtonValue value) {
  return map_button(m, ButtonEntry{id(source), value});
}

TEST(MapButton, BinaryValuesPassOnlyWhenTheyChange) {
  LogCapture logs;
  ButtonMapping m = one_binding("L/x/click", {target("L/a/click", pass())});
  // A first release of an unseen input is no change, mapped or not, and logs nothing.
  EXPECT_TRUE(press(m, "L/x/click", false).empty());
  // The right b click is unbound, yet a first false counts as no change, so it neither maps nor
  // logs "not mapped".
  EXPECT_TRUE(press(m, "R/b/click", false).empty());
  EXPECT_TRUE(logs.take().empty());

  EXPECT_EQ(press(m, "L/x/click", true), (Outputs{{id("L/a/click"), true}}));
  // A repeated true is dropped because the remembered state already is true.
  EXPECT_TRUE(press(m, "L/x/click", true).empty());
  EXPECT_EQ(press(m, "L/x/click", false), (Outputs{{id("L/a/click"), false}}));

  // Scalars are mapped every time, equal or not.
  ButtonMapping s = one_binding("L/trigger/value", {target("L/trigger/value", pass())});
  // The same scalar twice yields an output both times.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(press(s, "L/trigger/value", 0.3f), (Outputs{{id("L/trigger/value"), 0.3f}}));
  }
}

TEST(MapButton, HysteresisSwitchesOnlyPastTheBand) {
  ButtonMapping m =
      one_binding("L/trigger/value", {target("L/trigger/click", hysteresis(0.5f, 0.05f))});
  // The band is 0.5 plus or minus 0.05. 0.55 is not past it, but 0.56 switches on. The state then
  // holds until below 0.45, so 0.45 stays on and 0.44 switches off. NaN is on neither side and
  // switches nothing.
  const std::pair<float, Outputs> steps[] = {
      {0.55f, {}},
      {0.56f, {{id("L/trigger/click"), true}}},
      {0.9f, {}},
      {0.45f, {}},
      {0.44f, {{id("L/trigger/click"), false}}},
      {0.3f, {}},
      {std::numeric_limits<float>::quiet_NaN(), {}},
  };
  for (const auto& [value, expected] : steps) {
    EXPECT_EQ(press(m, "L/trigger/value", value), expected) << "value " << value;
  }
}

struct ConversionCase {
  const char* name;
  session::ButtonMappingType type;
  ButtonValue input;
  ButtonValue expected;
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, GivesTheTargetValue) {
  ButtonMapping m = one_binding("R/squeeze/value", {target("R/squeeze/force", GetParam().type)});
  // A release only counts after a press.
  if (GetParam().input == ButtonValue(false)) press(m, "R/squeeze/value", true);
  Outputs out = press(m, "R/squeeze/value", GetParam().input);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].path_id, id("R/squeeze/force"));
  EXPECT_EQ(out[0].value, GetParam().expected);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Remap gives (x - min) / (max - min) clamped to 0 and 1, e.g. (0.5 - 0.25) / 0.5 = 0.5. With min
// equal to max, a value above gives 1 and one at or below gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conversion,
    ::testing::Values(ConversionCase{"RemapInside", remap(0.25f, 0.75f), 0.5f, 0.5f},
                      ConversionCase{"RemapBelow", remap(0.25f, 0.75f), 0.0f, 0.0f},
                      ConversionCase{"RemapAbove", remap(0.25f, 0.75f), 1.0f, 1.0f},
                      ConversionCase{"EmptyRangeAbove", remap(0.5f, 0.5f), 0.6f, 1.0f},
                      ConversionCase{"EmptyRangeBelow", remap(0.5f, 0.5f), 0.4f, 0.0f},
                      // 0/0 and a value that is not a number would hand SteamVR a NaN axis.
                      ConversionCase{"EmptyRangeAtIt", remap(0.5f, 0.5f), 0.5f, 0.0f},
                      ConversionCase{"RemapNaN", remap(0.0f, 1.0f), kNaN, 0.0f},
                      ConversionCase{"ToScalarOn", to_scalar(0.2f, 0.9f), true, 0.9f},
                      ConversionCase{"ToScalarOff", to_scalar(0.2f, 0.9f), false, 0.2f},
                      ConversionCase{"PassBinary", pass(), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A binary source cannot feed a hysteresis or remap target, so each logs one error. The to-scalar
// target after them still produces its value.
TEST(MapButton, MismatchedKindsLogAndOtherTargetsRun) {
  LogCapture logs;
  ButtonMapping m = one_binding("L/a/click", {target("L/a/click", hysteresis(0.5f, 0.05f)),
                                              target("L/b/click", remap(0.0f, 1.0f)),
                                              target("L/trigger/value", to_scalar(0.0f, 1.0f))});
  EXPECT_EQ(press(m, "L/a/click", true), (Outputs{{id("L/trigger/value"), 1.0f}}));
  auto records = logs.take();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, common::LogLevel::Error);
    EXPECT_EQ(r.target, "quor_server_core::input_mapping");
    EXPECT_EQ(r.message, "Failed to map button!");
  }
}

// A source bound to an empty target list is still found, so it yields nothing and logs nothing.
TEST(MapButton, UnboundInputsLogTheirName) {
  LogCapture logs;
  ButtonMapping m = one_binding("L/x/click", {});
  // Bound to nothing still counts as mapped.
  EXPECT_TRUE(press(m, "L/x/click", true).empty());
  EXPECT_TRUE(logs.take().empty());

  EXPECT_TRUE(press(m, "R/trigger/value", 0.4f).empty());
  // No path is known for this id, so the log names it "Unknown", while the trigger is logged with
  // its full path at Info level.
  EXPECT_TRUE(press(m, "/user/head", true).empty());
  auto records = logs.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, common::LogLevel::Info);
  EXPECT_EQ(records[0].target, "quor_server_core::input_mapping");
  EXPECT_EQ(records[0].message, "Received button not mapped: " + path("R/trigger/value"));
  EXPECT_EQ(records[1].message, "Received button not mapped: Unknown");
}

// 0.8 switches the click state on, but the unseen condition holds both targets back. At 0.7 the
// click is already on, so only the value goes out. At 0.2 the click's switch off goes out with the
// value. After the touch is released, nothing passes even as 0.9 turns the click on again.
TEST(MapButton, ConditionsHoldTargetsBackButHysteresisStillSwitches) {
  ButtonMapping m = one_binding("R/trigger/value",
                                {target("R/trigger/click", hysteresis(0.5f, 0.05f), {"R/a/touch"}),
                                 target("R/trigger/value", pass(), {"R/a/touch"})});
  // The condition input has never been seen: nothing fires, but the click band is crossed.
  EXPECT_TRUE(press(m, "R/trigger/value", 0.8f).empty());
  // An unbound input still records its state for the conditions that test it.
  EXPECT_TRUE(press(m, "R/a/touch", true).empty());
  EXPECT_EQ(press(m, "R/trigger/value", 0.7f), (Outputs{{id("R/trigger/value"), 0.7f}}));
  EXPECT_EQ(press(m, "R/trigger/value", 0.2f),
            (Outputs{{id("R/trigger/click"), false}, {id("R/trigger/value"), 0.2f}}));
  press(m, "R/a/touch", false);
  EXPECT_TRUE(press(m, "R/trigger/value", 0.9f).empty());
}

TEST(MapButton, UnusedInputStatesStayBounded) {
  ButtonMapping m = one_binding("L/x/click", {target("L/a/click", pass(), {"L/menu/click"})});
  // Ids from 0x1000 up are bound nowhere, and each true is a change, so each would add a
  // remembered binary state.
  for (std::uint64_t i = 0; i < kMaxUnusedBinaryStates + 500; ++i) {
    map_button(m, ButtonEntry{0x1000 + i, true});
  }
  EXPECT_LE(m.binary_states.size(), kMaxUnusedBinaryStates);
  // Past the limit, the inputs the mapping reads are still remembered.
  press(m, "L/menu/click", true);
  EXPECT_EQ(press(m, "L/x/click", true), (Outputs{{id("L/a/click"), true}}));
  EXPECT_TRUE(press(m, "L/x/click", true).empty());
}

// The second entry for the left x click replaces the first, and condition texts are hashed even
// when they name no known input.
TEST(ButtonMappingFromList, HashesTextsAndKeepsTheLaterDuplicate) {
  session::ButtonMappings list = {
      {path("L/x/click"), {{path("L/a/click"), {session::Unit{}}, {}}}},
      {path("R/a/click"),
       {{path("R/a/click"), {session::Unit{}}, {path("R/b/touch"), "/not/an/input"}}}},
      {path("L/x/click"), {{path("L/b/click"), {session::Unit{}}, {}}}},
  };
  ButtonMapping m = button_mapping_from_list(list);
  ASSERT_EQ(m.mappings.size(), 2u);
  EXPECT_EQ(m.mappings.at(id("L/x/click")), (std::vector{target("L/b/click", pass())}));
  EXPECT_EQ(m.mappings.at(id("R/a/click")),
            (std::vector{target("R/a/click", pass(), {"R/b/touch", "/not/an/input"})}));
  EXPECT_TRUE(m.binary_states.empty());
  EXPECT_TRUE(m.hysteresis_states.empty());
}

// Outputs are concatenated in entry order, and each entry's targets keep their binding order.
TEST(MapButtonEntries, ConcatenatesInEntryOrder) {
  ButtonMapping m = one_binding(
      "L/trigger/value",
      {target("L/trigger/click", hysteresis(0.5f, 0.05f)), target("L/trigger/value", pass())});
  m.mappings.emplace(id("L/x/click"), std::vector{target("L/a/click", pass())});
  const ButtonEntry entries[] = {{id("L/x/click"), true}, {id("L/trigger/value"), 0.9f}};
  EXPECT_EQ(map_button_entries(m, entries), (Outputs{{id("L/a/click"), true},
                                                     {id("L/trigger/click"), true},
                                                     {id("L/trigger/value"), 0.9f}}));
}

}  // namespace
}  // namespace quor::input
