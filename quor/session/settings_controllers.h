/*
 * Each setting comes as a pair of records: a runtime form holding plain values, and a stored twin
 * whose name ends in Default and which carries the values and GUI metadata offered to the user.
 * Every record exposes a record_name and a static constexpr fields() that returns a tuple of field
 * descriptors, one per member pointer, with slider ranges, units, help text and real_time or
 * steamvr_restart markers chained on. A runtime choice is a std::variant paired with a variants
 * name array whose positions line up with its alternatives. Its stored twin instead keeps a tag
 * enum, named through describe_enum, next to one record for every variant that carries data.
 * ControllersConfig and ControllersConfigDefault gather all of these into one record, and every
 * record compares with defaulted ==.
 */
#pragma once

// Controller settings of the headset section: tracking, hand skeleton and gesture input,
// haptics, the emulated model, extra OpenVR properties, offsets and button mapping. Runtime
// forms and stored twins (suffix Default); a stored choice keeps every variant's data.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quor/session/openvr_property_keys.h"
#include "quor/session/settings_engine.h"

namespace quor::session {

// The float literal is widened so the step equals the single-precision value the float members can
// actually hold: double(0.01f) is about 0.0099999998, not 0.01. kStep0001f does the same for
// 0.001f.
inline constexpr double kStep001f = double(0.01f);
inline constexpr double kStep0001f = double(0.001f);

// ---- button mapping -------------------------------------------------------------------------

// The three two-number records share their GUI: sliders 0 to 1, step 0.01 (single precision).
#define QUOR_TWO_SLIDER_RECORD(Name, a, b)                                                   \
  struct Name {                                                                              \
    static constexpr std::string_view record_name = #Name;                                   \
    float a = 0, b = 0;                                                                      \
    static constexpr auto fields() {                                                         \
      return std::tuple{field(#a, &Name::a).slider(0.0, 1.0, kStep001f),                     \
                        field(#b, &Name::b).slider(0.0, 1.0, kStep001f)};                    \
    }                                                                                        \
    friend bool operator==(const Name&, const Name&) = default;                              \
  };
// Each expansion yields a struct whose record_name is the stringized type name and whose two float
// members start at 0. Their field names are the stringized member identifiers. The Default twins
// come from the same macro, so they also start at 0; their stored values come from the
// initializers where they are used, such as HysteresisThresholdDefault{0.5f, 0.05f} in
// ButtonMappingTypeDefault.
QUOR_TWO_SLIDER_RECORD(HysteresisThreshold, value, deviation)
QUOR_TWO_SLIDER_RECORD(HysteresisThresholdDefault, value, deviation)
QUOR_TWO_SLIDER_RECORD(BinaryToScalarStates, off, on)
QUOR_TWO_SLIDER_RECORD(BinaryToScalarStatesDefault, off, on)
QUOR_TWO_SLIDER_RECORD(Range, min, max)
QUOR_TWO_SLIDER_RECORD(RangeDefault, min, max)
#undef QUOR_TWO_SLIDER_RECORD

// The data variants hold whole records (newtype variants), so their data may come in either
// record form, an object or an array.
struct ButtonMappingType {
  static constexpr std::string_view enum_name = "ButtonMappingType";
  // Position i in this array names alternative i of value below. The last two names differ from
  // their record types: BinaryToScalar holds BinaryToScalarStates and Remap holds Range.
  // Reordering either list without the other would attach a name to the wrong data.
  static constexpr std::array variants{VariantName{"Passthrough"},
                                       VariantName{"HysteresisThreshold"},
                                       VariantName{"BinaryToScalar"}, VariantName{"Remap"}};
  // A default-constructed ButtonMappingType holds the first alternative, Unit, which is
  // Passthrough. Passthrough carries no data.
  std::variant<Unit, HysteresisThreshold, BinaryToScalarStates, Range> value;
  friend bool operator==(const ButtonMappingType&, const ButtonMappingType&) = default;
};

// Tag of the stored choice; it lists the same four names in the same order as
// ButtonMappingType::variants.
enum class ButtonMappingTypeDefaultVariant { Passthrough, HysteresisThreshold, BinaryToScalar,
                                             Remap };
// The unnamed pointer parameter is never read; only its type picks this overload for the enum.
constexpr auto describe_enum(ButtonMappingTypeDefaultVariant*) {
  using E = ButtonMappingTypeDefaultVariant;
  return enum_names<E>({{"Passthrough", E::Passthrough},
                        {"HysteresisThreshold", E::HysteresisThreshold},
                        {"BinaryToScalar", E::BinaryToScalar},
                        {"Remap", E::Remap}});
}

// A stored choice keeps one record per data-carrying variant beside the tag, so changing variant
// leaves the other variants' values intact. Passthrough has no record because it carries nothing.
struct ButtonMappingTypeDefault {
  static constexpr std::string_view record_name = "ButtonMappingTypeDefault";
  // A hysteresis threshold starts at value 0.5 with deviation 0.05, and both BinaryToScalar and
  // Remap start at 0 to 1. Each field's GUI sliders still run from 0 to 1 in steps of 0.01f, as
  // given by its record.
  HysteresisThresholdDefault HysteresisThreshold{0.5f, 0.05f};
  BinaryToScalarStatesDefault BinaryToScalar{0.0f, 1.0f};
  RangeDefault Remap{0.0f, 1.0f};
  // With the tag on Passthrough, the three records above are kept but not selected.
  ButtonMappingTypeDefaultVariant variant = ButtonMappingTypeDefaultVariant::Passthrough;
  static constexpr auto fields() {
    using R = ButtonMappingTypeDefault;
    return std::tuple{field("HysteresisThreshold", &R::HysteresisThreshold),
                      field("BinaryToScalar", &R::BinaryToScalar), field("Remap", &R::Remap),
                      field("variant", &R::variant)};
  }
  friend bool operator==(const ButtonMappingTypeDefault&,
                         const ButtonMappingTypeDefault&) = default;
};

// Shared by the default binding destination, the default key of the button mapping dictionary and
// the default custom button set.
inline constexpr std::string_view kButtonPathAClick = "/user/hand/left/input/a/click";

// One destination that a source button feeds, with the mapping applied on the way and a list of
// binary condition paths. No field carries GUI metadata.
struct ButtonBindingTarget {
  static constexpr std::string_view record_name = "ButtonBindingTarget";
  std::string destination;
  ButtonMappingType mapping_type;
  std::vector<std::string> binary_conditions;
  static constexpr auto fields() {
    using R = ButtonBindingTarget;
    return std::tuple{field("destination", &R::destination),
                      field("mapping_type", &R::mapping_type),
                      field("binary_conditions", &R::binary_conditions)};
  }
  friend bool operator==(const ButtonBindingTarget&, const ButtonBindingTarget&) = default;
};

struct ButtonBindingTargetDefault {
  static constexpr std::string_view record_name = "ButtonBindingTargetDefault";
  std::string destination{kButtonPathAClick};
  ButtonMappingTypeDefault mapping_type;
  // The three arguments follow VectorDefault's own order. The same type is built with false first
  // for the custom button_set below.
  VectorDefault<std::string> binary_conditions{true, "/user/hand/left/input/trigger/touch", {}};
  static constexpr auto fields() {
    using R = ButtonBindingTargetDefault;
    return std::tuple{field("destination", &R::destination),
                      field("mapping_type", &R::mapping_type),
                      field("binary_conditions", &R::binary_conditions)};
  }
  friend bool operator==(const ButtonBindingTargetDefault&,
                         const ButtonBindingTargetDefault&) = default;
};

// The click and touch thresholds reuse the two-number HysteresisThreshold record, while
// force_threshold is a single float.
struct AutomaticButtonMappingConfig {
  static constexpr std::string_view record_name = "AutomaticButtonMappingConfig";
  HysteresisThreshold click_threshold, touch_threshold;
  float force_threshold = 0;
  static constexpr auto fields() {
    using R = AutomaticButtonMappingConfig;
    return std::tuple{field("click_threshold", &R::click_threshold),
                      field("touch_threshold", &R::touch_threshold),
                      field("force_threshold", &R::force_threshold)};
  }
  friend bool operator==(const AutomaticButtonMappingConfig&,
                         const AutomaticButtonMappingConfig&) = default;
};

struct AutomaticButtonMappingConfigDefault {
  static constexpr std::string_view record_name = "AutomaticButtonMappingConfigDefault";
  bool gui_collapsed = true;
  // Click starts at 0.5 ± 0.05 and touch at 0.1 ± 0.05. Both thresholds get 0-to-1 sliders from
  // HysteresisThresholdDefault, but force_threshold below has no slider or range of its own.
  HysteresisThresholdDefault click_threshold{0.5f, 0.05f}, touch_threshold{0.1f, 0.05f};
  float force_threshold = 0.8f;
  static constexpr auto fields() {
    using R = AutomaticButtonMappingConfigDefault;
    return std::tuple{field("gui_collapsed", &R::gui_collapsed),
                      field("click_threshold", &R::click_threshold),
                      field("touch_threshold", &R::touch_threshold),
                      field("force_threshold", &R::force_threshold)};
  }
  friend bool operator==(const AutomaticButtonMappingConfigDefault&,
                         const AutomaticButtonMappingConfigDefault&) = default;
};

using ButtonMappings = std::vector<std::pair<std::string, std::vector<ButtonBindingTarget>>>;
using ButtonMappingsDefault =
    OptionalDefault<DictionaryDefault<VectorDefault<ButtonBindingTargetDefault>>>;

// Starts from ButtonMappingsDefault's own defaults and only sets the key inside the optional's
// dictionary default to the A-click path. Used to initialise
// ControllersConfigDefault::button_mappings.
inline ButtonMappingsDefault button_mappings_default() {
  ButtonMappingsDefault d;
  d.content.key = std::string(kButtonPathAClick);
  return d;
}

// ---- hand skeleton, gestures, haptics ------------------------------------------------------

struct HandSkeletonConfig {
  static constexpr std::string_view record_name = "HandSkeletonConfig";
  // Runtime values start as false. The user-facing defaults are in the twin below, where
  // steamvr_input_2_0 starts true.
  bool steamvr_input_2_0 = false, predict = false;
  static constexpr auto fields() {
    using R = HandSkeletonConfig;
    return std::tuple{field("steamvr_input_2_0", &R::steamvr_input_2_0),
                      field("predict", &R::predict)};
  }
  friend bool operator==(const HandSkeletonConfig&, const HandSkeletonConfig&) = default;
};

struct HandSkeletonConfigDefault {
  static constexpr std::string_view record_name = "HandSkeletonConfigDefault";
  // steamvr_input_2_0 needs a SteamVR restart to take effect, while predict applies in real time.
  bool steamvr_input_2_0 = true, predict = false;
  static constexpr auto fields() {
    using R = HandSkeletonConfigDefault;
    return std::tuple{
        field("steamvr_input_2_0", &R::steamvr_input_2_0)
            .help("Enabling this will use separate tracker objects with the full skeletal "
                  "tracking level when hand tracking is detected. This is required for VRChat "
                  "hand tracking.")
            .steamvr_restart(),
        field("predict", &R::predict)
            .help("Predict hand skeleton to make it less floaty. It may make hands too "
                  "jittery.")
            .real_time()};
  }
  friend bool operator==(const HandSkeletonConfigDefault&,
                         const HandSkeletonConfigDefault&) = default;
};

// One table for both shapes (no gui_collapsed in the twin); every entry is real-time.
template <class Self>
struct HandTrackingInteractionFields {
  bool only_touch = false;
  // Distances are in centimetres and the joystick deadzone is a percentage. Unlike the other
  // runtime forms, this shared base gives the runtime record the same non-zero starting values as
  // its twin.
  float pinch_touch_distance = 0.0f, pinch_trigger_distance = 0.25f, curl_touch_distance = 2.0f,
        curl_trigger_distance = 2.5f, joystick_deadzone = 40.0f,
        joystick_offset_horizontal = 0.0f, joystick_offset_vertical = 0.0f,
        joystick_range = 1.0f;
  // Unsigned millisecond delays whose sliders run from 0 to 1000. An activation needs the gesture
  // held for 50 ms, and a release needs 100 ms before deactivation.
  std::uint32_t activation_delay = 50, deactivation_delay = 100, repeat_delay = 100;
  // Self is the record that derives from this template, so a single table describes both
  // HandTrackingInteractionConfig and its Default twin. Both derived types add only a static
  // record_name, so the defaulted == here compares every data member they have. In
  // pinch_trigger_distance, the step double(0.025f) splits 0 to 2.5 cm into 100 steps. The
  // joystick help means the default 1 cm range keeps control while the thumb stays within 2 cm.
  static constexpr auto fields() {
    using R = Self;
    return std::tuple{
        field("only_touch", &R::only_touch).real_time(),
        field("pinch_touch_distance", &R::pinch_touch_distance)
            .help("How close the tips of your fingers need to be to register a pinch click.")
            .slider(0.0, 1.0, kStep001f)
            .suffix("cm")
            .real_time(),
        field("pinch_trigger_distance", &R::pinch_trigger_distance)
            .help("How close together the tips of your fingers need to be to start "
                  "registering a pinch trigger pull.")
            .slider(0.0, 2.5, double(0.025f))
            .suffix("cm")
            .real_time(),
        field("curl_touch_distance", &R::curl_touch_distance)
            .help("How close to your palm the tips of your fingers need to be to register a "
                  "curl click.")
            .slider(0.0, 5.0)
            .suffix("cm")
            .real_time(),
        field("curl_trigger_distance", &R::curl_trigger_distance)
            .help("How close to your palm the tips of your fingers need to be to start "
                  "registering a trigger pull.")
            .slider(0.0, 10.0)
            .suffix("cm")
            .real_time(),
        field("joystick_deadzone", &R::joystick_deadzone)
            .slider(0.0, 100.0)
            .suffix("%")
            .real_time(),
        field("joystick_offset_horizontal", &R::joystick_offset_horizontal)
            .slider(-5.0, 5.0)
            .suffix("cm")
            .real_time(),
        field("joystick_offset_vertical", &R::joystick_offset_vertical)
            .slider(-5.0, 5.0)
            .suffix("cm")
            .real_time(),
        field("joystick_range", &R::joystick_range)
            .help("The radius of motion of the joystick. The joystick can be controlled if the "
                  "thumb is within 2x this range.")
            .slider(0.0, 5.0)
            .suffix("cm")
            .real_time(),
        field("activation_delay", &R::activation_delay)
            .help("How long the gesture must be continuously held before it is activated.")
            .slider(0, 1000)
            .suffix("ms")
            .real_time(),
        field("deactivation_delay", &R::deactivation_delay)
            .help("How long the gesture must be continuously released before it is "
                  "deactivated.")
            .slider(0, 1000)
            .suffix("ms")
            .real_time(),
        field("repeat_delay", &R::repeat_delay)
            .help("How long the after the gesture has been deactivated before it can be "
                  "activated again.")
            .slider(0, 1000)
            .suffix("ms")
            .real_time()};
  }
  friend bool operator==(const HandTrackingInteractionFields&,
                         const HandTrackingInteractionFields&) = default;
};

// The CRTP argument is the derived type itself; the record name is the only difference between the
// two forms.
struct HandTrackingInteractionConfig : HandTrackingInteractionFields<HandTrackingInteractionConfig> {
  static constexpr std::string_view record_name = "HandTrackingInteractionConfig";
};
struct HandTrackingInteractionConfigDefault
    : HandTrackingInteractionFields<HandTrackingInteractionConfigDefault> {
  static constexpr std::string_view record_name = "HandTrackingInteractionConfigDefault";
};

struct HapticsConfig {
  static constexpr std::string_view record_name = "HapticsConfig";
  // Runtime values start at 0. The twin starts at multiplier 1, curve 1 and a minimum duration of
  // 0.01 s.
  float intensity_multiplier = 0, amplitude_curve = 0, min_duration_s = 0;
  static constexpr auto fields() {
    using R = HapticsConfig;
    return std::tuple{field("intensity_multiplier", &R::intensity_multiplier),
                      field("amplitude_curve", &R::amplitude_curve),
                      field("min_duration_s", &R::min_duration_s)};
  }
  friend bool operator==(const HapticsConfig&, const HapticsConfig&) = default;
};

struct HapticsConfigDefault {
  static constexpr std::string_view record_name = "HapticsConfigDefault";
  bool gui_collapsed = true;
  // min_duration_s has a slider from 0 to double(0.1f) in steps of 0.001f, which is about 100
  // steps.
  float intensity_multiplier = 1.0f, amplitude_curve = 1.0f, min_duration_s = 0.01f;
  static constexpr auto fields() {
    using R = HapticsConfigDefault;
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("intensity_multiplier", &R::intensity_multiplier)
            .slider(0.0, 5.0, double(0.1f))
            .real_time(),
        field("amplitude_curve", &R::amplitude_curve).slider(0.0, 1.0, kStep001f).real_time(),
        field("min_duration_s", &R::min_duration_s)
            .display_name("Minimum duration")
            .slider(0.0, double(0.1f), kStep0001f)
            .suffix("s")
            .real_time()};
  }
  friend bool operator==(const HapticsConfigDefault&, const HapticsConfigDefault&) = default;
};

// ---- emulated controller model -------------------------------------------------------------

struct ControllersEmulationModeCustom {
  static constexpr std::string_view record_name = "ControllersEmulationModeCustom";
  // Data of the Custom emulation variant: a serial number and a list of button paths.
  std::string serial_number;
  std::vector<std::string> button_set;
  static constexpr auto fields() {
    using R = ControllersEmulationModeCustom;
    return std::tuple{field("serial_number", &R::serial_number),
                      field("button_set", &R::button_set)};
  }
  friend bool operator==(const ControllersEmulationModeCustom&,
                         const ControllersEmulationModeCustom&) = default;
};

struct ControllersEmulationModeCustomDefault {
  static constexpr std::string_view record_name = "ControllersEmulationModeCustomDefault";
  // The custom button set starts with the A-click path. Its VectorDefault is built with false
  // first, whereas binary_conditions uses true.
  std::string serial_number = "QUOR Controller";
  VectorDefault<std::string> button_set{false, std::string(kButtonPathAClick), {}};
  static constexpr auto fields() {
    using R = ControllersEmulationModeCustomDefault;
    return std::tuple{field("serial_number", &R::serial_number),
                      field("button_set", &R::button_set)};
  }
  friend bool operator==(const ControllersEmulationModeCustomDefault&,
                         const ControllersEmulationModeCustomDefault&) = default;
};

struct ControllersEmulationMode {
  static constexpr std::string_view enum_name = "ControllersEmulationMode";
  // There are nine names for nine alternatives in the same order. Custom is the only entry marked
  // keyed and the only one that carries data.
  static constexpr std::array variants{
      VariantName{"RiftSTouch"}, VariantName{"Quest2Touch"},  VariantName{"Quest3Plus"},
      VariantName{"QuestPro"},   VariantName{"Pico4"},        VariantName{"ValveIndex"},
      VariantName{"ViveWand"},   VariantName{"ViveTracker"},  VariantName{"Custom", keyed}};
  // Eight alternatives share the type Unit, so this variant can only be read and set by index;
  // std::get and std::holds_alternative by type are ill-formed when a type repeats. A
  // default-constructed value is index 0, RiftSTouch, while the stored twin's tag starts at
  // Quest2Touch.
  std::variant<Unit, Unit, Unit, Unit, Unit, Unit, Unit, Unit, ControllersEmulationModeCustom>
      value;
  friend bool operator==(const ControllersEmulationMode&,
                         const ControllersEmulationMode&) = default;
};

enum class ControllersEmulationModeDefaultVariant {
  RiftSTouch, Quest2Touch, Quest3Plus, QuestPro, Pico4, ValveIndex, ViveWand, ViveTracker, Custom
};
// Every entry except Custom gets a spaced display name, so Custom is shown under its plain name.
constexpr auto describe_enum(ControllersEmulationModeDefaultVariant*) {
  using E = ControllersEmulationModeDefaultVariant;
  return enum_names<E>({EnumName<E>("RiftSTouch", E::RiftSTouch).display_name("Rift S Touch"),
                        EnumName<E>("Quest2Touch", E::Quest2Touch).display_name("Quest 2 Touch"),
                        EnumName<E>("Quest3Plus", E::Quest3Plus)
                            .display_name("Quest 3 Touch Plus"),
                        EnumName<E>("QuestPro", E::QuestPro).display_name("Quest Pro"),
                        EnumName<E>("Pico4", E::Pico4).display_name("Pico 4"),
                        EnumName<E>("ValveIndex", E::ValveIndex).display_name("Valve Index"),
                        EnumName<E>("ViveWand", E::ViveWand).display_name("Vive Wand"),
                        EnumName<E>("ViveTracker", E::ViveTracker).display_name("Vive Tracker"),
                        EnumName<E>("Custom", E::Custom)});
}

// Only Custom keeps a record, because the other eight variants carry no data. Switching the tag
// away from Custom keeps its serial number and button set.
struct ControllersEmulationModeDefault {
  static constexpr std::string_view record_name = "ControllersEmulationModeDefault";
  ControllersEmulationModeCustomDefault Custom;
  ControllersEmulationModeDefaultVariant variant =
      ControllersEmulationModeDefaultVariant::Quest2Touch;
  static constexpr auto fields() {
    using R = ControllersEmulationModeDefault;
    return std::tuple{field("Custom", &R::Custom), field("variant", &R::variant)};
  }
  friend bool operator==(const ControllersEmulationModeDefault&,
                         const ControllersEmulationModeDefault&) = default;
};

// ---- the controllers record ----------------------------------------------------------------

inline constexpr std::string_view kMirroredOffsetHelp =
    "Right controller offset is mirrored horizontally";

struct ControllersConfig {
  static constexpr std::string_view record_name = "ControllersConfig";
  // Plain runtime values start at false or 0, and sections that can be switched off are wrapped in
  // Switch. The stored twin supplies the user-facing values.
  bool tracked = false;
  Switch<HandSkeletonConfig> hand_skeleton;
  bool multimodal_tracking = false;
  Switch<HandTrackingInteractionConfig> hand_tracking_interaction;
  float steamvr_pipeline_frames = 0;
  Switch<HapticsConfig> haptics;
  ControllersEmulationMode emulation_mode;
  std::vector<OpenvrProperty> extra_openvr_props;
  float linear_velocity_cutoff = 0, angular_velocity_cutoff = 0;
  // Offsets exist only for the left side, each as three floats zero-initialised by {}. The help
  // text on the twin says the right side is mirrored horizontally.
  std::array<float, 3> left_controller_position_offset{}, left_controller_rotation_offset{},
      left_hand_tracking_position_offset{}, left_hand_tracking_rotation_offset{};
  // Empty when no explicit mappings are set; the matching stored field is an OptionalDefault.
  std::optional<ButtonMappings> button_mappings;
  AutomaticButtonMappingConfig button_mapping_config;
  static constexpr auto fields() {
    using R = ControllersConfig;
    return std::tuple{
        field("tracked", &R::tracked),
        field("hand_skeleton", &R::hand_skeleton),
        field("multimodal_tracking", &R::multimodal_tracking),
        field("hand_tracking_interaction", &R::hand_tracking_interaction),
        field("steamvr_pipeline_frames", &R::steamvr_pipeline_frames),
        field("haptics", &R::haptics),
        field("emulation_mode", &R::emulation_mode),
        field("extra_openvr_props", &R::extra_openvr_props),
        field("linear_velocity_cutoff", &R::linear_velocity_cutoff),
        field("angular_velocity_cutoff", &R::angular_velocity_cutoff),
        field("left_controller_position_offset", &R::left_controller_position_offset),
        field("left_controller_rotation_offset", &R::left_controller_rotation_offset),
        field("left_hand_tracking_position_offset", &R::left_hand_tracking_position_offset),
        field("left_hand_tracking_rotation_offset", &R::left_hand_tracking_rotation_offset),
        field("button_mappings", &R::button_mappings),
        field("button_mapping_config", &R::button_mapping_config)};
  }
  friend bool operator==(const ControllersConfig&, const ControllersConfig&) = default;
};

struct ControllersConfigDefault {
  static constexpr std::string_view record_name = "ControllersConfigDefault";
  // This section starts expanded, while the automatic mapping and haptics subsections start
  // collapsed.
  bool gui_collapsed = false;
  bool tracked = true;
  // hand_skeleton and haptics pass true explicitly, whereas hand_tracking_interaction uses
  // SwitchDefault's own default construction.
  SwitchDefault<HandSkeletonConfigDefault> hand_skeleton{true, {}};
  bool multimodal_tracking = false;
  SwitchDefault<HandTrackingInteractionConfigDefault> hand_tracking_interaction;
  // A fractional frame count, stored as a float, that carries the display name Prediction and a
  // slider from 1 to 10 frames.
  float steamvr_pipeline_frames = 2.1f;
  SwitchDefault<HapticsConfigDefault> haptics{true, {}};
  ControllersEmulationModeDefault emulation_mode;
  VectorDefault<OpenvrPropertyDefault> extra_openvr_props{true, {}, {}};
  // Cutoffs are in metres per second and degrees per second. Their sliders cover 0 to 1 m/s in
  // steps of 0.01f and 0 to 100 °/s in steps of 1.
  float linear_velocity_cutoff = 0.05f, angular_velocity_cutoff = 10.0f;
  // The controller offset starts 0.11 m along negative z with no rotation. The hand-tracking
  // offset starts at (0.04, -0.02, -0.13) m and is rotated (0, -45, -90) degrees. Position sliders
  // span ±0.5 m in steps of 0.001f, which is 1000 steps, and rotation sliders span ±180 degrees in
  // 360 steps of 1.
  ArrayDefault<float, 3> left_controller_position_offset{true, {0.0f, 0.0f, -0.11f}},
      left_controller_rotation_offset{true, {0.0f, 0.0f, 0.0f}},
      left_hand_tracking_position_offset{true, {0.04f, -0.02f, -0.13f}},
      left_hand_tracking_rotation_offset{true, {0.0f, -45.0f, -90.0f}};
  // Initialised through button_mappings_default(), so the dictionary's key starts at the A-click
  // path.
  ButtonMappingsDefault button_mappings = button_mappings_default();
  AutomaticButtonMappingConfigDefault button_mapping_config;
  // After gui_collapsed, the names and their order match ControllersConfig::fields() entry for
  // entry. multimodal_tracking, button_mappings and button_mapping_config carry neither a
  // real_time nor a steamvr_restart marker.
  static constexpr auto fields() {
    using R = ControllersConfigDefault;
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("tracked", &R::tracked)
            .help("Turning this off will make the controllers appear powered off.")
            .real_time(),
        field("hand_skeleton", &R::hand_skeleton)
            .help("Enabling this passes skeletal hand data (finger tracking) to SteamVR.")
            .steamvr_restart(),
        field("multimodal_tracking", &R::multimodal_tracking)
            .help("Track hand skeleton while holding controllers. This will reduce hand "
                  "tracking frequency to 30Hz.\nBecause of runtime limitations, this option is "
                  "ignored when body tracking is active."),
        field("hand_tracking_interaction", &R::hand_tracking_interaction)
            .help("Enabling this allows using hand gestures to emulate controller inputs.")
            .real_time(),
        field("steamvr_pipeline_frames", &R::steamvr_pipeline_frames)
            .display_name("Prediction")
            .help("Higher values make the controllers track smoother.\nTechnically, this is "
                  "the time (counted in frames) between pose submitted to SteamVR and the "
                  "corresponding virtual vsync happens.\nCurrently this cannot be reliably "
                  "estimated automatically. The correct value should be 2 but 3 is default for "
                  "smoother tracking at the cost of slight lag.")
            .slider(1.0, 10.0, {}, true)
            .suffix("frames"),
        field("haptics", &R::haptics).real_time(),
        field("emulation_mode", &R::emulation_mode).steamvr_restart(),
        field("extra_openvr_props", &R::extra_openvr_props).steamvr_restart(),
        field("linear_velocity_cutoff", &R::linear_velocity_cutoff)
            .slider(0.0, 1.0, kStep001f)
            .suffix("m/s")
            .real_time(),
        field("angular_velocity_cutoff", &R::angular_velocity_cutoff)
            .slider(0.0, 100.0, 1.0)
            .suffix("°/s")
            .real_time(),
        field("left_controller_position_offset", &R::left_controller_position_offset)
            .help(kMirroredOffsetHelp)
            .slider(-0.5, 0.5, kStep0001f)
            .suffix("m")
            .real_time(),
        field("left_controller_rotation_offset", &R::left_controller_rotation_offset)
            .help(kMirroredOffsetHelp)
            .slider(-180.0, 180.0, 1.0)
            .suffix("°")
            .real_time(),
        field("left_hand_tracking_position_offset", &R::left_hand_tracking_position_offset)
            .help(kMirroredOffsetHelp)
            .slider(-0.5, 0.5, kStep0001f)
            .suffix("m")
            .real_time(),
        field("left_hand_tracking_rotation_offset", &R::left_hand_tracking_rotation_offset)
            .help(kMirroredOffsetHelp)
            .slider(-180.0, 180.0, 1.0)
            .suffix("°")
            .real_time(),
        field("button_mappings", &R::button_mappings).help("List of OpenXR-syle paths"),
        field("button_mapping_config", &R::button_mapping_config)};
  }
  friend bool operator==(const ControllersConfigDefault&,
                         const ControllersConfigDefault&) = default;
};

}  // namespace quor::session
