/*
 * Finds audio devices on an AudioHost for capture and for the microphone's playback. A device
 * counts for a direction only when the host lists at least one config for it in that direction.
 * find_audio_device picks among those by index or by a case-insensitive name match, while
 * virtual-cable pairs are matched case-sensitively against the fixed table of sink and source
 * names. select_output_device and select_microphone_devices build on these lookups and hand back
 * enumeration errors unchanged.
 */
#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "quor/audio/audio.h"

namespace quor::audio {

namespace {

// The root locale keeps the result independent of the user's locale, and non-ASCII letters are
// folded as well.
std::string lowercase(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// A failing config query counts the same as having no configs: the device is skipped.
bool capable(AudioHost& host, const DeviceHandle& device, Direction direction) {
  auto configs =
      direction == Direction::Output ? host.output_configs(device) : host.input_configs(device);
  return configs.ok() && !configs->empty();
}

// The first device capable of `direction` whose name contains `part`, case-sensitively.
Result<std::optional<DeviceHandle>> first_containing(AudioHost& host, std::string_view part,
                                                     Direction direction) {
  auto all = host.devices();
  if (!all) return all.error();
  for (const auto& device : *all) {
    if (!capable(host, device, direction)) continue;
    auto name = host.device_name(device);
    // A name that cannot be read is searched as empty text, which only an empty part matches.
    const std::string text = name.ok() ? *name : std::string();
    if (text.find(part) != std::string::npos) return std::optional(device);
  }
  return std::optional<DeviceHandle>();
}

// These only tag a handle with its kind.
AudioDevice output(DeviceHandle handle) {
  return {std::move(handle), AudioDeviceKind::Output};
}
AudioDevice input(DeviceHandle handle) {
  return {std::move(handle), AudioDeviceKind::Input};
}

}  // namespace

// The row order is also the order of the fixed microphone choices in select_microphone_devices:
// choice 1 takes the first row.
const std::vector<std::pair<std::string, std::string>>& virtual_cable_pairs() {
  // Kept in one fixed order so the automatic choice is the same on every run. Never destroyed:
  // the audio threads may read it while a host ends the process with exit().
  static const auto& pairs = *new std::vector<std::pair<std::string, std::string>>{
      {"Line 1", "Line 1"},
      {"CABLE Input", "CABLE Output"},
      {"VoiceMeeter Input", "VoiceMeeter Output"},
      {"VoiceMeeter Aux Input", "VoiceMeeter Aux Output"},
      {"VoiceMeeter VAIO3 Input", "VoiceMeeter VAIO3 Output"},
  };
  return pairs;
}

Result<DeviceHandle> find_audio_device(AudioHost& host,
                                       const session::CustomAudioDeviceConfig& config,
                                       Direction direction) {
  // The index counts capable devices only, in host order: index 0 is the first device capable of
  // the direction, not the first listed.
  auto all = host.devices();
  if (!all) return all.error();
  std::vector<DeviceHandle> kept;
  for (auto& device : *all) {
    if (capable(host, device, direction)) kept.push_back(std::move(device));
  }
  if (const auto* index = std::get_if<session::Usize>(&config.value)) {
    if (index->value < kept.size()) return kept[index->value];
    return AudioError{"Cannot find audio device at index " + std::to_string(index->value)};
  }
  const std::string& part = std::get<std::string>(config.value);
  // Both sides are lowercased, so "cable" matches "CABLE Output"; devices whose name cannot be
  // read never match.
  const std::string wanted = lowercase(part);
  for (const auto& device : kept) {
    auto name = host.device_name(device);
    if (name.ok() && lowercase(*name).find(wanted) != std::string::npos) return device;
  }
  return AudioError{"Cannot find audio device which name contains \"" + part + "\""};
}

Result<std::pair<DeviceHandle, DeviceHandle>> find_virtual_cable_pair(AudioHost& host,
                                                                      std::string_view sink_name) {
  // The sink name both finds the playback device and picks the table row that names the recording
  // side; a name that finds a device but is not a row's first entry fails as unknown.
  auto sink = first_containing(host, sink_name, Direction::Output);
  if (!sink) return sink.error();
  if (!*sink) {
    return AudioError{
        "Virtual Audio Cable, VB-CABLE or VoiceMeeter not found. Please install or reinstall one"};
  }
  const auto& pairs = virtual_cable_pairs();
  auto row = std::find_if(pairs.begin(), pairs.end(),
                          [&](const auto& pair) { return pair.first == sink_name; });
  if (row == pairs.end()) return AudioError{"Unknown virtual cable " + std::string(sink_name)};
  auto source = first_containing(host, row->second, Direction::Input);
  if (!source) return source.error();
  if (!*source) return AudioError{"Matching output microphone not found. Did you rename it?"};
  return std::pair(std::move(**sink), std::move(**source));
}

Result<AudioDevice> select_output_device(
    AudioHost& host, const std::optional<session::CustomAudioDeviceConfig>& config) {
  // When both searches fail, the output search's error is returned; a recording device found here
  // is still tagged as an output.
  if (config) {
    auto found = find_audio_device(host, *config, Direction::Output);
    if (found) return output(std::move(*found));
    // Where the platform hands out the sound being played as a recording device (PulseAudio's
    // source over the speakers' monitor, which the encoder names for the bridge), the named
    // device records it: capture reads it directly.
    auto recording = find_audio_device(host, *config, Direction::Input);
    if (!recording) return found.error();
    return output(std::move(*recording));
  }
  // With no config the host's default output is used, and having none is an error.
  auto device = host.default_output_device();
  if (!device) return AudioError{"No output audio device found"};
  return output(std::move(*device));
}

Result<MicrophoneDevices> select_microphone_devices(
    AudioHost& host, const session::MicrophoneDevicesConfig& config) {
  auto pair_result = [&](std::string_view sink_name) -> Result<MicrophoneDevices> {
    auto pair = find_virtual_cable_pair(host, sink_name);
    if (!pair) return pair.error();
    return MicrophoneDevices{output(std::move(pair->first)), input(std::move(pair->second))};
  };
  const auto& pairs = virtual_cable_pairs();
  // The variant's alternative index: 0 is automatic and 1 to 5 map to table rows 0 to 4 through
  // pairs.at(choice - 1), so those alternatives must keep the table's order.
  const std::size_t choice = config.value.index();
  if (const auto* custom = std::get_if<session::MicrophoneDevicesConfigCustom>(&config.value)) {
    auto sink = find_audio_device(host, custom->sink, Direction::Output);
    if (!sink) return sink.error();
    auto source = find_audio_device(host, custom->source, Direction::Input);
    if (!source) return source.error();
    return MicrophoneDevices{output(std::move(*sink)), input(std::move(*source))};
  }
  if (choice == 0) {  // Automatic
    // Rows are tried in table order and the first working pair wins; if none works, the last row's
    // error is returned, so "No microphones found" is reached only with an empty table.
    std::optional<Result<MicrophoneDevices>> last;
    for (const auto& row : pairs) {
      last.emplace(pair_result(row.first));
      if (last->ok()) return std::move(*last);
    }
    if (last) return std::move(*last);
    return AudioError{"No microphones found"};
  }
  // VAC, VBCable, VoiceMeeter, VoiceMeeterAux, VoiceMeeterVaio3: the table's rows in order.
  return pair_result(pairs.at(choice - 1).first);
}

Result<StreamConfig> device_default_config(AudioHost& host, const DeviceHandle& device) {
  // A device offering both uses its input default; the output default is tried only when that
  // fails, and its error is the one returned.
  auto in = host.default_input_config(device);
  if (in) return in;
  return host.default_output_config(device);
}

bool same_audio_device(AudioHost& host, const AudioDevice& a, const AudioDevice& b) {
  auto name_a = host.device_name(a.handle);
  auto name_b = host.device_name(b.handle);
  // An unreadable name on either side makes the devices differ, even for the same handle.
  return name_a.ok() && name_b.ok() && *name_a == *name_b && a.kind == b.kind;
}

}  // namespace quor::audio
