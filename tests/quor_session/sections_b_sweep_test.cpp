#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quor/session/settings_connection.h"
#include "quor/session/settings_extra.h"
#include "quor/session/settings_headset.h"

// Every record of the headset, tracking, controllers, button mapping, connection, extra and
// logging sections against a key list written out by hand: a field renamed, dropped, reordered
// or made optional in a declaration shows up here, as do the record names the errors carry.

namespace quor::session {
namespace {

std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(KESTROVA_FIXTURE_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(no error)";
}

struct KeyList {
  std::vector<std::string> keys;  // declaration order
  std::string first_required;
};

const std::map<std::string, KeyList>& transcribed_key_lists() {
  static const auto lists = [] {
    std::map<std::string, KeyList> out;
    std::istringstream lines(fixture_text("sections_b_records.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string name, key;
      words >> name;
      KeyList& list = out[name];
      while (words >> key) {
        const bool may_be_absent = key.back() == '?';
        if (may_be_absent) key.pop_back();
        if (!may_be_absent && list.first_required.empty()) list.first_required = key;
        list.keys.push_back(key);
      }
    }
    return out;
  }();
  return lists;
}

// Runtime records are only read, never written: their sample objects are written by hand.
const Json& runtime_samples() {
  static const Json samples = Json::parse(fixture_text("sections_b_runtime.json"));
  return samples;
}

Json as_array(const Json& object, const std::vector<std::string>& keys) {
  Json out = Json::array();
  for (const auto& k : keys) out.push_back(object.at(k));
  return out;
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

template <class... R>
std::set<std::string> record_names(::testing::Types<R...>) {
  return {std::string(R::record_name)...};
}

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
  const auto it = transcribed_key_lists().find(name);
  ASSERT_NE(it, transcribed_key_lists().end()) << "not transcribed";
  const KeyList& list = it->second;
  const auto& declared = engine::field_names<R>;
  EXPECT_EQ(std::vector<std::string>(declared.begin(), declared.end()), list.keys);

  const std::size_t n = list.keys.size();
  EXPECT_EQ(read_error([] { (void)read<R>(Json::object()); }),
            "missing field `" + list.first_required + "`");
  EXPECT_EQ(read_error([] { (void)read<R>(Json::array()); }),
            "invalid length 0, expected struct " + name + " with " + std::to_string(n) +
                (n == 1 ? " element" : " elements"));
  EXPECT_EQ(read_error([] { (void)read<R>(Json(true)); }),
            "invalid type: boolean `true`, expected struct " + name);

  Json object;
  if constexpr (R::record_name.ends_with("Default")) {
    object = write(R{});
  } else {
    ASSERT_TRUE(runtime_samples().contains(name)) << "no runtime sample";
    object = runtime_samples().at(name);
  }
  const R from_object = read<R>(object);
  if constexpr (R::record_name.ends_with("Default")) {
    EXPECT_EQ(from_object, R{});
  }
  Json array = as_array(object, list.keys);
  EXPECT_EQ(read<R>(array), from_object);
  array.push_back(array.back());
  EXPECT_EQ(read_error([&] { (void)read<R>(array); }),
            "invalid length " + std::to_string(n + 1) + ", expected fewer elements in array");
}

TEST(SectionsB, EveryTranscribedRecordIsSwept) {
  std::set<std::string> transcribed;
  for (const auto& [name, keys] : transcribed_key_lists()) transcribed.insert(name);
  EXPECT_EQ(record_names(SectionsBRecords{}), transcribed);
}

// The data of a struct variant is read from an object only, behind the variant's name.
struct StructVariantCase {
  const char* name;
  std::function<void(Json)> read;
  const char* variant;
  const char* first_field;
};

template <class T>
std::function<void(Json)> as() {
  return [](Json v) { (void)read<T>(std::move(v)); };
}

class SectionsBStructVariants : public ::testing::TestWithParam<StructVariantCase> {};

TEST_P(SectionsBStructVariants, NeedTheirFieldsAndRefuseOtherForms) {
  const auto& c = GetParam();
  const auto tagged = [&](Json data) { return Json::object({{c.variant, std::move(data)}}); };
  EXPECT_EQ(read_error([&] { c.read(tagged(Json::object())); }),
            std::string("missing field `") + c.first_field + "`");
  EXPECT_EQ(read_error([&] { c.read(tagged(Json::array())); }),
            "invalid type: sequence, expected struct variant");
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
