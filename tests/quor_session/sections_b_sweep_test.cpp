/*
 * Sweeps a fixed list of headset, tracking, controller, button-mapping, connection, extra and
 * logging record types with a typed test. Each type's hand-written key list is looked up by its
 * record name and drives four checks: its keys and empty forms, the error for a boolean, agreement
 * between the object form and the positional-array form, and refusal of one element too many. A
 * second test requires the swept type names and the transcribed names to be the same set, so
 * neither list can drift from the other. A parameterized suite checks that struct variants read
 * only from an object tagged with the variant name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quor/session/settings_connection.h"
#include "quor/session/settings_extra.h"
#include "quor/session/settings_headset.h"
#include "tests/quor_session/record_sweep.h"
#include "tests/support/test_support.h"

// Every record of the headset, tracking, controllers, button mapping, connection, extra and
// logging sections against a key list written out by hand: a field renamed, dropped, reordered
// or made optional in a declaration shows up here, as do the record names the errors carry.

namespace quor::session {
namespace {

using kestrova::testing::PrintTo;
using sweep::as_array;
using sweep::fixture_text;
using sweep::KeyList;
using sweep::read_error;

// Parsed once on first use and kept in a function-local static, so every typed instance shares one
// map keyed by record name.
const std::map<std::string, KeyList>& transcribed_key_lists() {
  static const auto lists = sweep::transcribed_key_lists("sections_b_records.txt");
  return lists;
}

// Runtime records are only read, never written: their sample objects are written by hand.
const Json& runtime_samples() {
  // Cached the same way; an invalid fixture makes Json::parse throw in the first test that asks
  // for a sample.
  static const Json samples = Json::parse(fixture_text("sections_b_runtime.json"));
  return samples;
}

using SectionsBRecords = ::testing::Types<
    HeadsetConfig, HeadsetConfigDefault, PositionRecenteringModeDefault,
    PositionRecenteringModeLocalDefault, RotationRecenteringModeDefault,
    HeadsetEmulationModeDefault, HeadsetEmulationModeCustomDefault, FaceTrackingConfig,
    FaceTrackingConfigDefault, FaceTrackingSourcesConfig, FaceTrackingSourcesConfigDefault,
    FaceTrackingSinkConfigDefault, FaceTrackingSinkConfigVrchatEyeOscDefault, BodyTrackingConfig,
    BodyTrackingConfigDefault, BodyTrackingSourcesConfig, BodyTrackingSourcesConfigDefault,
    BodyTrackingFBConfig, BodyTrackingFBConfigDefault, BodyTrackingBDConfigDefault,
    BodyTrackingBDConfigBodyTrackingDefault, BodyTrackingSinkConfigDefault,
    BodyTrackingSinkConfigVrchatBodyOscDefault, VMCConfig, VMCConfigDefault, ControllersConfig,
    ControllersConfigDefault, HandSkeletonConfig, HandSkeletonConfigDefault,
    HandTrackingInteractionConfig, HandTrackingInteractionConfigDefault, HapticsConfig,
    HapticsConfigDefault, ControllersEmulationModeDefault, ControllersEmulationModeCustomDefault,
    OpenvrProperty, OpenvrPropertyDefault, OpenvrPropKeyDefault, ButtonBindingTarget,
    ButtonBindingTargetDefault, ButtonMappingTypeDefault, HysteresisThreshold,
    HysteresisThresholdDefault, BinaryToScalarStates, BinaryToScalarStatesDefault, Range,
    RangeDefault, AutomaticButtonMappingConfig, AutomaticButtonMappingConfigDefault,
    ConnectionConfig, ConnectionConfigDefault, DiscoveryConfig, DiscoveryConfigDefault,
    SocketProtocolDefault, ClientFlavorDefault, SocketBufferSizeDefault, DscpTosDefault,
    DscpTosAssuredForwardingDefault, DropProbabilityDefault, ExtraConfig, ExtraConfigDefault,
    SteamvrLauncher, SteamvrLauncherDefault, CaptureConfig, CaptureConfigDefault,
    RollingVideoFilesConfig, RollingVideoFilesConfigDefault, LoggingConfig, LoggingConfigDefault,
    RawEventsConfig, RawEventsConfigDefault, Patches, PatchesDefault, NewVersionPopupConfig,
    NewVersionPopupConfigDefault, LogSeverityDefault, DebugGroupsConfig, DebugGroupsConfigDefault>;

// The argument only deduces the pack; the expansion gives one name per listed type, collected into
// a set for comparison with the transcribed names.
template <class... R>
std::set<std::string> record_names(::testing::Types<R...>) {
  return {std::string(R::record_name)...};
}

// Name generator for TYPED_TEST_SUITE: the index gtest passes is ignored, so each instance is
// named by its record name instead of its position.
struct RecordNameOf {
  template <class R>
  static std::string GetName(int) {
    return std::string(R::record_name);
  }
};

template <class R>
class SectionsBSweep : public ::testing::Test {};
TYPED_TEST_SUITE(SectionsBSweep, SectionsBRecords, RecordNameOf);

TYPED_TEST(SectionsBSweep, KeysEmptyFormsAndBothFormsAgree) {
  using R = TypeParam;
  const std::string name(R::record_name);
  // ASSERT stops this instance when the fixture lacks the record, so the later steps never run on
  // a missing key list.
  const auto it = transcribed_key_lists().find(name);
  ASSERT_NE(it, transcribed_key_lists().end()) << "not transcribed";
  const KeyList& list = it->second;
  sweep::expect_keys_and_empty_forms<R>(list);
  // The refusal must name the record exactly as record_name spells it, e.g. "expected struct
  // HeadsetConfig".
  EXPECT_EQ(read_error([] { (void)read<R>(Json(true)); }),
            "invalid type: boolean `true`, expected struct " + name);

  Json object;
  // Branches at compile time on the record name: a name ending in "Default" gets its sample by
  // writing a value-initialized record, and any other name takes its sample from the runtime
  // fixture.
  if constexpr (R::record_name.ends_with("Default")) {
    object = write(R{});
  } else {
    ASSERT_TRUE(runtime_samples().contains(name)) << "no runtime sample";
    object = runtime_samples().at(name);
  }
  const R from_object = read<R>(object);
  if constexpr (R::record_name.ends_with("Default")) {
    // Only the Default records must read back to R{}; runtime samples need only agree with their
    // own array form below.
    EXPECT_EQ(from_object, R{});
  }
  // as_array lays the object's values out in the order of list.keys, so reading it back equal only
  // holds if the declaration's field order matches the transcription.
  Json array = as_array(object, list.keys);
  EXPECT_EQ(read<R>(array), from_object);
  // Repeating the last element makes the array one longer than the key list, e.g. a record of 3
  // keys must report "invalid length 4".
  array.push_back(array.back());
  EXPECT_EQ(read_error([&] { (void)read<R>(array); }), "invalid length " +
                                                           std::to_string(list.keys.size() + 1) +
                                                           ", expected fewer elements in array");
}

// Set equality fails both for a swept type missing from the fixture and for a transcribed name
// with no swept type.
TEST(SectionsB, EveryTranscribedRecordIsSwept) {
  std::set<std::string> transcribed;
  for (const auto& [name, keys] : transcribed_key_lists()) transcribed.insert(name);
  EXPECT_EQ(record_names(SectionsBRecords{}), transcribed);
}

// The data of a struct variant is read from an object only, behind the variant's name.
struct StructVariantCase {
  // Becomes the test's name suffix through the name generator of the instantiation.
  const char* name;
  // Type-erased reader, so cases over different variant types fit one parameter type.
  std::function<void(Json)> read;
  const char* variant;
  // The field the missing-field error is expected to name when the variant's data is an empty
  // object.
  const char* first_field;
};

// Wraps read<T> and discards its result; only whether and how it throws matters to the cases.
template <class T>
std::function<void(Json)> as() {
  return [](Json v) { (void)read<T>(std::move(v)); };
}

class SectionsBStructVariants : public ::testing::TestWithParam<StructVariantCase> {};

TEST_P(SectionsBStructVariants, NeedTheirFieldsAndRefuseOtherForms) {
  const auto& c = GetParam();
  // Builds the tagged form {variant: data}, the only shape the struct variants accept.
  const auto tagged = [&](Json data) { return Json::object({{c.variant, std::move(data)}}); };
  EXPECT_EQ(read_error([&] { c.read(tagged(Json::object())); }),
            std::string("missing field `") + c.first_field + "`");
  EXPECT_EQ(read_error([&] { c.read(tagged(Json::array())); }),
            "invalid type: sequence, expected struct variant");
  // A bare string names a unit variant and must be refused, even though it carries the right
  // variant name.
  EXPECT_EQ(read_error([&] { c.read(Json(c.variant)); }),
            "invalid type: unit variant, expected struct variant");
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SectionsBStructVariants,
    ::testing::Values(
        StructVariantCase{"PositionLocal", as<PositionRecenteringMode>(), "Local", "view_height"},
        StructVariantCase{"HeadsetCustom", as<HeadsetEmulationMode>(), "Custom", "serial_number"},
        StructVariantCase{"FaceSinkVrchat", as<FaceTrackingSinkConfig>(), "VrchatEyeOsc", "port"},
        StructVariantCase{"BodyBdTracking", as<BodyTrackingBDConfig>(), "BodyTracking",
                          "high_accuracy"},
        StructVariantCase{"BodySinkVrchat", as<BodyTrackingSinkConfig>(), "VrchatBodyOsc", "port"},
        StructVariantCase{"ControllersCustom", as<ControllersEmulationMode>(), "Custom",
                          "serial_number"},
        StructVariantCase{"DscpAssured", as<DscpTos>(), "AssuredForwarding", "class"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::session
