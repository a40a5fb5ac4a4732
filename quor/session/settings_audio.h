/*
 * Each runtime record here has a stored twin that adds the default values, GUI labels, slider
 * ranges, help text and a GUI-only gui_collapsed flag, while the runtime side holds only the
 * values the core reads. A runtime choice is a std::variant whose alternative index lines up with
 * its `variants` name list; its stored twin instead keeps each data-carrying variant's value in a
 * field named after that variant, plus a `variant` enum that selects one. AudioConfig joins the
 * two audio streams, each behind a Switch, and effective_batch_ms guards the one value whose zero
 * cannot be used as is.
 */
#pragma once

// Audio settings: game audio sent to the headset and the headset microphone played into a
// device on this computer, each with its device choice and buffering. Runtime forms and stored
// twins (suffix Default) as in settings_encoder.h.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quor/session/settings_engine.h"

namespace quor::session {

// An audio device picked by a part of its name or by its position in the device list.
struct CustomAudioDeviceConfig {
  static constexpr std::string_view enum_name = "CustomAudioDeviceConfig";
  // The order here must match the alternatives of `value`: index 0 is NameSubstring (a
  // std::string) and index 1 is Index (a Usize), so reordering either list pairs names with the
  // wrong data.
  static constexpr std::array variants{VariantName{"NameSubstring"}, VariantName{"Index"}};
  // The active alternative's index is what selects the matching name in `variants`; a
  // default-constructed value holds an empty substring.
  std::variant<std::string, Usize> value;
  friend bool operator==(const CustomAudioDeviceConfig&,
                         const CustomAudioDeviceConfig&) = default;
};

// Listed in the same order and with the same names as the runtime `variants`, so each enumerator
// names the alternative at its own position.
enum class CustomAudioDeviceConfigDefaultVariant { NameSubstring, Index };
constexpr auto describe_enum(CustomAudioDeviceConfigDefaultVariant*) {
  using E = CustomAudioDeviceConfigDefaultVariant;
  // The first string of each entry is the name the choice is known by; display_name only sets the
  // label the button group shows.
  return enum_names<E>(
             {EnumName<E>("NameSubstring", E::NameSubstring).display_name("By name (substring)"),
              EnumName<E>("Index", E::Index).display_name("By index")})
      .with_gui(ChoiceGui::ButtonGroup);
}

// Both variants' data are kept side by side, each field named exactly as its variant, so the value
// of the unselected variant survives a switch of `variant`.
struct CustomAudioDeviceConfigDefault {
  static constexpr std::string_view record_name = "CustomAudioDeviceConfigDefault";
  std::string NameSubstring;
  Usize Index;
  // With this default a freshly built twin selects NameSubstring with an empty substring.
  CustomAudioDeviceConfigDefaultVariant variant = CustomAudioDeviceConfigDefaultVariant::NameSubstring;
  static constexpr auto fields() {
    using R = CustomAudioDeviceConfigDefault;
    return std::tuple{field("NameSubstring", &R::NameSubstring), field("Index", &R::Index),
                      field("variant", &R::variant)};
  }
  friend bool operator==(const CustomAudioDeviceConfigDefault&,
                         const CustomAudioDeviceConfigDefault&) = default;
};

struct AudioBufferingConfig {
  static constexpr std::string_view record_name = "AudioBufferingConfig";
  // Zero here is only the runtime initialiser, not the shipped default; the stored twin holds 50
  // and 10. A batch_ms of 0 that reaches the core is raised to 1 by effective_batch_ms.
  std::uint64_t average_buffering_ms = 0, batch_ms = 0;
  static constexpr auto fields() {
    using R = AudioBufferingConfig;
    return std::tuple{field("average_buffering_ms", &R::average_buffering_ms),
                      field("batch_ms", &R::batch_ms)};
  }
  friend bool operator==(const AudioBufferingConfig&, const AudioBufferingConfig&) = default;
};

struct AudioBufferingConfigDefault {
  static constexpr std::string_view record_name = "AudioBufferingConfigDefault";
  // Exists only in the stored twin; the runtime record has no such field, so this flag affects
  // nothing but the GUI.
  bool gui_collapsed = true;
  std::uint64_t average_buffering_ms = 50, batch_ms = 10;
  static constexpr auto fields() {
    using R = AudioBufferingConfigDefault;
    // The slider ranges (0 to 200 and 1 to 20 ms) bound only what the GUI offers; a session file
    // may still carry a batch_ms of 0.
    return std::tuple{field("gui_collapsed", &R::gui_collapsed),
                      field("average_buffering_ms", &R::average_buffering_ms)
                          .display_name("Average buffering")
                          .slider(0, 200)
                          .suffix("ms"),
                      field("batch_ms", &R::batch_ms)
                          .display_name("Batch size")
                          .slider(1, 20)
                          .suffix("ms")};
  }
  friend bool operator==(const AudioBufferingConfigDefault&,
                         const AudioBufferingConfigDefault&) = default;
};

struct GameAudioConfig {
  static constexpr std::string_view record_name = "GameAudioConfig";
  // std::nullopt means no device was picked; otherwise the variant says whether to match by name
  // part or by list position.
  std::optional<CustomAudioDeviceConfig> device;
  // The runtime initialiser is false, while the stored default in GameAudioConfigDefault is true.
  bool mute_when_streaming = false;
  AudioBufferingConfig buffering;
  static constexpr auto fields() {
    using R = GameAudioConfig;
    return std::tuple{field("device", &R::device),
                      field("mute_when_streaming", &R::mute_when_streaming),
                      field("buffering", &R::buffering)};
  }
  friend bool operator==(const GameAudioConfig&, const GameAudioConfig&) = default;
};

struct GameAudioConfigDefault {
  static constexpr std::string_view record_name = "GameAudioConfigDefault";
  bool gui_collapsed = true;
  // The stored form of the optional device, wrapping the device twin so its name and index data
  // are kept as well.
  OptionalDefault<CustomAudioDeviceConfigDefault> device;
  bool mute_when_streaming = true;
  AudioBufferingConfigDefault buffering;
  static constexpr auto fields() {
    using R = GameAudioConfigDefault;
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed), field("device", &R::device),
        field("mute_when_streaming", &R::mute_when_streaming)
            .display_name("Mute desktop audio when streaming"),
        field("buffering", &R::buffering)};
  }
  friend bool operator==(const GameAudioConfigDefault&, const GameAudioConfigDefault&) = default;
};

struct MicrophoneDevicesConfigCustom {
  static constexpr std::string_view record_name = "MicrophoneDevicesConfigCustom";
  // Both devices are required whenever the Custom variant is chosen; each is picked by name part
  // or by index.
  CustomAudioDeviceConfig sink, source;
  static constexpr auto fields() {
    using R = MicrophoneDevicesConfigCustom;
    return std::tuple{field("sink", &R::sink), field("source", &R::source)};
  }
  friend bool operator==(const MicrophoneDevicesConfigCustom&,
                         const MicrophoneDevicesConfigCustom&) = default;
};

struct MicrophoneDevicesConfig {
  static constexpr std::string_view enum_name = "MicrophoneDevicesConfig";
  // Positions 0 to 5 are the data-less presets and position 6 is Custom; the order must match the
  // alternatives of `value`.
  static constexpr std::array variants{
      VariantName{"Automatic"},   VariantName{"VAC"},
      VariantName{"VBCable"},     VariantName{"VoiceMeeter"},
      VariantName{"VoiceMeeterAux"}, VariantName{"VoiceMeeterVaio3"},
      VariantName{"Custom", keyed}};
  // Six alternatives share the type Unit, so they are told apart only by index: std::get or
  // std::holds_alternative by type is ill-formed here, and code must use index-based access or
  // value.index().
  std::variant<Unit, Unit, Unit, Unit, Unit, Unit, MicrophoneDevicesConfigCustom> value;
  friend bool operator==(const MicrophoneDevicesConfig&,
                         const MicrophoneDevicesConfig&) = default;
};

struct MicrophoneDevicesConfigCustomDefault {
  static constexpr std::string_view record_name = "MicrophoneDevicesConfigCustomDefault";
  // Each end keeps both its name-substring and index data, as CustomAudioDeviceConfigDefault does.
  CustomAudioDeviceConfigDefault sink, source;
  static constexpr auto fields() {
    using R = MicrophoneDevicesConfigCustomDefault;
    return std::tuple{
        field("sink", &R::sink).help("This device is used by QUOR to output microphone audio"),
        field("source", &R::source)
            .help("This device is set in SteamVR as the default microphone")};
  }
  friend bool operator==(const MicrophoneDevicesConfigCustomDefault&,
                         const MicrophoneDevicesConfigCustomDefault&) = default;
};

// Same names and order as the runtime `variants`, so each enumerator names the alternative at its
// own position.
enum class MicrophoneDevicesConfigDefaultVariant {
  Automatic,
  VAC,
  VBCable,
  VoiceMeeter,
  VoiceMeeterAux,
  VoiceMeeterVaio3,
  Custom
};
constexpr auto describe_enum(MicrophoneDevicesConfigDefaultVariant*) {
  using E = MicrophoneDevicesConfigDefaultVariant;
  // Automatic and Custom are given as plain pairs with no display name; the other entries get
  // readable labels.
  return enum_names<E>(
      {{"Automatic", E::Automatic},
       EnumName<E>("VAC", E::VAC).display_name("Virtual Audio Cable"),
       EnumName<E>("VBCable", E::VBCable).display_name("VB Cable"),
       EnumName<E>("VoiceMeeter", E::VoiceMeeter).display_name("VoiceMeeter"),
       EnumName<E>("VoiceMeeterAux", E::VoiceMeeterAux).display_name("VoiceMeeter Aux"),
       EnumName<E>("VoiceMeeterVaio3", E::VoiceMeeterVaio3).display_name("VoiceMeeter VAIO3"),
       {"Custom", E::Custom}});
}

struct MicrophoneDevicesConfigDefault {
  static constexpr std::string_view record_name = "MicrophoneDevicesConfigDefault";
  // Only Custom carries data, so it is the only variant with a field here; the presets are fully
  // described by `variant` alone.
  MicrophoneDevicesConfigCustomDefault Custom;
  // Automatic is selected by default, so the Custom sink and source only matter once the user
  // switches to Custom.
  MicrophoneDevicesConfigDefaultVariant variant = MicrophoneDevicesConfigDefaultVariant::Automatic;
  static constexpr auto fields() {
    using R = MicrophoneDevicesConfigDefault;
    return std::tuple{field("Custom", &R::Custom), field("variant", &R::variant)};
  }
  friend bool operator==(const MicrophoneDevicesConfigDefault&,
                         const MicrophoneDevicesConfigDefault&) = default;
};

struct MicrophoneConfig {
  static constexpr std::string_view record_name = "MicrophoneConfig";
  MicrophoneDevicesConfig devices;
  // Each stream has its own buffering, so game audio and microphone can be tuned apart.
  AudioBufferingConfig buffering;
  static constexpr auto fields() {
    using R = MicrophoneConfig;
    return std::tuple{field("devices", &R::devices), field("buffering", &R::buffering)};
  }
  friend bool operator==(const MicrophoneConfig&, const MicrophoneConfig&) = default;
};

struct MicrophoneConfigDefault {
  static constexpr std::string_view record_name = "MicrophoneConfigDefault";
  bool gui_collapsed = true;
  // gui_collapsed again has no runtime counterpart in MicrophoneConfig.
  MicrophoneDevicesConfigDefault devices;
  AudioBufferingConfigDefault buffering;
  static constexpr auto fields() {
    using R = MicrophoneConfigDefault;
    return std::tuple{field("gui_collapsed", &R::gui_collapsed), field("devices", &R::devices),
                      field("buffering", &R::buffering)};
  }
  friend bool operator==(const MicrophoneConfigDefault&,
                         const MicrophoneConfigDefault&) = default;
};

struct AudioConfig {
  static constexpr std::string_view record_name = "AudioConfig";
  // Switch wraps each stream so it can be turned off as a whole while its settings are kept.
  Switch<GameAudioConfig> game_audio;
  Switch<MicrophoneConfig> microphone;
  static constexpr auto fields() {
    using R = AudioConfig;
    return std::tuple{field("game_audio", &R::game_audio), field("microphone", &R::microphone)};
  }
  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

struct AudioConfigDefault {
  static constexpr std::string_view record_name = "AudioConfigDefault";
  // Headset speaker starts enabled and headset microphone disabled, each with default-constructed
  // contents.
  SwitchDefault<GameAudioConfigDefault> game_audio{true, {}};
  SwitchDefault<MicrophoneConfigDefault> microphone{false, {}};
  static constexpr auto fields() {
    using R = AudioConfigDefault;
    return std::tuple{field("game_audio", &R::game_audio).display_name("Headset speaker"),
                      field("microphone", &R::microphone).display_name("Headset microphone")};
  }
  friend bool operator==(const AudioConfigDefault&, const AudioConfigDefault&) = default;
};

// The batch length the audio paths size their buffers with: never below 1 ms, since stored
// values are not held to the GUI's range.
std::uint64_t effective_batch_ms(const AudioBufferingConfig& buffering);

}  // namespace quor::session
