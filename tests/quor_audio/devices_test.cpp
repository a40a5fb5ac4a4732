/*
 * Tests device selection against a FakeAudioHost holding outputs and inputs in one list.
 * find_audio_device matches a case-insensitive name substring or an index counted among devices of
 * the asked direction. select_output_device falls back to the host default and also accepts a
 * recording device by name. The cases also cover select_microphone_devices for named virtual cable
 * pairs, the automatic choice and custom sink/source configs. The last cases cover the order
 * device_default_config tries a device's defaults and how same_audio_device compares name and
 * kind.
 */
#include <gtest/gtest.h>

#include "quor/audio/fake_host.h"
#include "tests/support/test_support.h"

namespace {

using kestrova::testing::PrintTo;
using namespace quor::audio;
using quor::session::CustomAudioDeviceConfig;
using quor::session::MicrophoneDevicesConfig;
using quor::session::MicrophoneDevicesConfigCustom;
using quor::session::Unit;
using quor::session::Usize;

// 48 kHz, two channels, float samples, the default config of every studio device.
constexpr StreamConfig kStereo{48000, 2, SampleFormat::F32};

// A config that selects by a part of the device name.
CustomAudioDeviceConfig by_name(std::string part) {
  return {std::move(part)};
}
// A config that selects by position among devices of one direction.
CustomAudioDeviceConfig by_index(std::uint64_t i) {
  return {Usize{i}};
}

// A playback device whose name cannot be read, because its optional name is cleared after
// construction.
FakeDevice unnamed_output(std::string id) {
  FakeDevice d = FakeDevice::output(std::move(id), "", kStereo);
  d.name.reset();
  return d;
}

// Outputs and inputs interleaved, a name that cannot be read, and a name beyond ASCII.
FakeAudioHost studio() {
  // Counted by direction the outputs are speakers 0, mystery 1, cable-in 2, box 3, and the inputs
  // mic 0, cable-out 1; the unnamed output still takes an index, which is why output index 2 is
  // cable-in and 4 is past the end.
  return FakeAudioHost(
      {
          FakeDevice::output("speakers", "MacBook Speakers", kStereo),
          FakeDevice::input("mic", "Built-in Microphone", kStereo),
          unnamed_output("mystery"),
          FakeDevice::output("cable-in", "CABLE Input (VB-Audio Virtual Cable) 16ch", kStereo),
          FakeDevice::input("cable-out", "CABLE Output (VB-Audio Virtual Cable)", kStereo),
          FakeDevice::output("box", "ÄUSSERE Box", kStereo),
      },
      "speakers");
}

struct FindCase {
  const char* name;
  CustomAudioDeviceConfig config;
  Direction direction;
  std::string expected;  // a device id, or the error text
};

class FindAudioDevice : public ::testing::TestWithParam<FindCase> {};

INSTANTIATE_TEST_SUITE_P(
    Configs, FindAudioDevice,
    ::testing::Values(
        FindCase{"NameIgnoresCase", by_name("cable"), Direction::Output, "cable-in"},
        FindCase{"NameInTheInputDirection", by_name("CABLE"), Direction::Input, "cable-out"},
        FindCase{"NameLowercasedBeyondAscii", by_name("äussere"), Direction::Output, "box"},
        FindCase{"IndexCountsOnlyCapableDevices", by_index(2), Direction::Output, "cable-in"},
        FindCase{"IndexOfInputs", by_index(1), Direction::Input, "cable-out"},
        FindCase{"IndexPastTheEnd", by_index(4), Direction::Output,
                 "Cannot find audio device at index 4"},
        FindCase{"NameNotFound", by_name("Headphones"), Direction::Output,
                 "Cannot find audio device which name contains \"Headphones\""}),
    [](const auto& info) { return info.param.name; });

TEST_P(FindAudioDevice, FindsOrNamesTheProblem) {
  auto host = studio();
  const auto& c = GetParam();
  auto found = find_audio_device(host, c.config, c.direction);
  // One string holds either outcome, so a wrong success and a wrong error both show up as a
  // mismatch.
  EXPECT_EQ(found.ok() ? found->id : found.error().message, c.expected);
}

TEST(FindAudioDevice, EnumerationErrorsAndEmptyListsAreReported) {
  FakeAudioHost inputs_only;
  inputs_only.devices_list = {FakeDevice::input("mic", "Microphone", kStereo)};
  // The only device is an input, so output index 0 does not exist and the usual index error is
  // returned.
  auto none = find_audio_device(inputs_only, by_index(0), Direction::Output);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Cannot find audio device at index 0");

  // Once enumeration fails, its message is returned as is, even in the direction that has a
  // device.
  inputs_only.enumeration_error = "server went away";
  auto failed = find_audio_device(inputs_only, by_index(0), Direction::Input);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "server went away");
}

TEST(SelectOutputDevice, ConfiguredDeviceElseTheDefault) {
  auto host = studio();
  // "box" matches "ÄUSSERE Box" case-insensitively and no other device name.
  auto chosen = select_output_device(host, by_name("box"));
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->handle.id, "box");
  EXPECT_EQ(chosen->kind, AudioDeviceKind::Output);

  auto fallback = select_output_device(host, std::nullopt);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->handle.id, "speakers");

  // Without a configured device and without a host default, selection fails.
  host.default_output_id.reset();
  auto missing = select_output_device(host, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No output audio device found");
}

// The encoder names a recording device that carries the sound being played; the game audio
// captures it when no playing device has the name, and a name nothing has stays an error.
TEST(SelectOutputDevice, ANamedRecordingDeviceCarriesTheGameAudio) {
  FakeAudioHost host;
  host.devices_list = {FakeDevice::input("com.kestrova.quor.game-audio", "Kestrova QUOR game audio",
                                         kStereo)};
  // The only device records, yet the output selection finds it by name.
  auto chosen = select_output_device(host, by_name("Kestrova QUOR game audio"));
  ASSERT_TRUE(chosen.ok()) << chosen.error().message;
  EXPECT_EQ(chosen->handle.id, "com.kestrova.quor.game-audio");
  // Its default config is available from the input side, since the device has no playback config.
  EXPECT_TRUE(device_default_config(host, chosen->handle).ok());

  auto missing = select_output_device(host, by_name("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Cannot find audio device which name contains \"absent\"");
}

// Builds a config whose variant holds the default-constructed alternative at `index`; every index
// above 4 selects alternative 5.
MicrophoneDevicesConfig choice(std::size_t index) {
  MicrophoneDevicesConfig config;
  switch (index) {
    case 0:
      config.value.emplace<0>();
      break;
    case 1:
      config.value.emplace<1>();
      break;
    case 2:
      config.value.emplace<2>();
      break;
    case 3:
      config.value.emplace<3>();
      break;
    case 4:
      config.value.emplace<4>();
      break;
    default:
      config.value.emplace<5>();
      break;
  }
  return config;
}
// Variant positions of the named choices used below.
constexpr std::size_t kAutomatic = 0, kVbCable = 2, kVoiceMeeterAux = 4;

TEST(SelectMicrophoneDevices, VirtualCablePairs) {
  auto host = studio();
  // In the studio, the VB-CABLE choice pairs the "CABLE Input" output as sink with the "CABLE
  // Output" input as source.
  auto vb = select_microphone_devices(host, choice(kVbCable));
  ASSERT_TRUE(vb.ok()) << vb.error().message;
  EXPECT_EQ(vb->sink.handle.id, "cable-in");
  EXPECT_EQ(vb->sink.kind, AudioDeviceKind::Output);
  EXPECT_EQ(vb->source.handle.id, "cable-out");
  EXPECT_EQ(vb->source.kind, AudioDeviceKind::Input);

  // The named choices compare case-sensitively, unlike a name in the settings.
  FakeAudioHost lower;
  lower.devices_list = {FakeDevice::output("c", "cable input", kStereo),
                        FakeDevice::input("o", "CABLE Output", kStereo)};
  // "cable input" differs only in case, but it still counts as no cable, so the generic not-found
  // message comes back.
  auto missing = select_microphone_devices(lower, choice(kVbCable));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "Virtual Audio Cable, VB-CABLE or VoiceMeeter not found. Please install or "
            "reinstall one");

  FakeAudioHost renamed;
  renamed.devices_list = {FakeDevice::output("c", "CABLE Input", kStereo),
                          FakeDevice::input("o", "My microphone", kStereo)};
  // A sink that matches without a matching source gives its own message.
  auto unmatched = select_microphone_devices(renamed, choice(kVbCable));
  ASSERT_FALSE(unmatched.ok());
  EXPECT_EQ(unmatched.error().message, "Matching output microphone not found. Did you rename it?");
  // An unreadable name is an empty one, so it never matches but does not stop the search.
  renamed.devices_list.insert(renamed.devices_list.begin(), unnamed_output("x"));
  renamed.devices_list.push_back(FakeDevice::input("o2", "CABLE Output", kStereo));
  // The unnamed output at the front is skipped and the appended "CABLE Output" input completes the
  // pair.
  auto found = select_microphone_devices(renamed, choice(kVbCable));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->source.handle.id, "o2");
}

TEST(SelectMicrophoneDevices, AutomaticTriesEveryCableAndReportsTheLastError) {
  FakeAudioHost aux;
  aux.devices_list = {FakeDevice::output("s", "VoiceMeeter Aux Input", kStereo),
                      FakeDevice::input("r", "VoiceMeeter Aux Output", kStereo)};
  // Automatic finds the VoiceMeeter Aux pair when it is the only cable present.
  auto found = select_microphone_devices(aux, choice(kAutomatic));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->sink.handle.id, "s");
  EXPECT_EQ(found->source.handle.id, "r");
  auto explicit_aux = select_microphone_devices(aux, choice(kVoiceMeeterAux));
  ASSERT_TRUE(explicit_aux.ok());

  FakeAudioHost empty;
  // With no devices at all, automatic ends with the same message as a single named cable that is
  // missing.
  auto none = select_microphone_devices(empty, choice(kAutomatic));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message,
            "Virtual Audio Cable, VB-CABLE or VoiceMeeter not found. Please install or "
            "reinstall one");
}

TEST(SelectMicrophoneDevices, CustomSinkThenSource) {
  auto host = studio();
  MicrophoneDevicesConfig config;
  // Sink index 0 among outputs is the speakers; "microphone" matches "Built-in Microphone"
  // case-insensitively.
  config.value = MicrophoneDevicesConfigCustom{by_index(0), by_name("microphone")};
  auto pair = select_microphone_devices(host, config);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->sink.handle.id, "speakers");
  EXPECT_EQ(pair->source.handle.id, "mic");

  // Both parts fail here, and the sink's error is the one reported.
  config.value = MicrophoneDevicesConfigCustom{by_index(9), by_name("nothing")};
  auto failed = select_microphone_devices(host, config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Cannot find audio device at index 9");
}

TEST(DeviceDefaultConfig, InputFirstThenOutputThenTheOutputError) {
  FakeAudioHost host;
  FakeDevice both = FakeDevice::output("both", "Both", kStereo);
  both.default_input = StreamConfig{44100, 1, SampleFormat::I16};
  // "both" has its playback default and a mono 44.1 kHz I16 recording default.
  host.devices_list = {both, FakeDevice::output("out", "Out", kStereo),
                       FakeDevice::input("in", "In", kStereo)};
  // The "in" device loses its recording default, so it has no config in either direction.
  host.devices_list.back().default_input.reset();

  // The recording default wins over the playback one on a device that has both.
  auto input_first = device_default_config(host, {"both"});
  ASSERT_TRUE(input_first.ok());
  EXPECT_EQ(*input_first, (StreamConfig{44100, 1, SampleFormat::I16}));
  auto output = device_default_config(host, {"out"});
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(*output, kStereo);
  auto neither = device_default_config(host, {"in"});
  ASSERT_FALSE(neither.ok());
  // When neither exists, the error names the playback side and the device id.
  EXPECT_EQ(neither.error().message, "No output configuration on in");
}

TEST(SameAudioDevice, NamesAndKindsMustBothMatch) {
  FakeAudioHost host;
  host.devices_list = {FakeDevice::output("a", "Line 1", kStereo),
                       FakeDevice::input("b", "Line 1", kStereo), unnamed_output("c")};
  const AudioDevice a_out{{"a"}, AudioDeviceKind::Output};
  // Ids "a" and "b" differ but the names and the given kinds match, so they count as the same
  // device.
  EXPECT_TRUE(same_audio_device(host, a_out, {{"b"}, AudioDeviceKind::Output}));
  // Same id, different kind: not the same.
  EXPECT_FALSE(same_audio_device(host, a_out, {{"a"}, AudioDeviceKind::Input}));
  const AudioDevice c_out{{"c"}, AudioDeviceKind::Output};
  // A device without a name never equals anything, not even itself.
  EXPECT_FALSE(same_audio_device(host, c_out, c_out));
}

}  // namespace
