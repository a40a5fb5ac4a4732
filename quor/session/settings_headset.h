/*
 * Declares the headset section as runtime records paired with stored twins, covering recentring,
 * controllers, the emulated model, extra OpenVR properties, tracking options and the prediction
 * limit. Choices that carry data hold a std::variant at runtime, whose alternative i matches entry
 * i of their `variants` array. Their twins keep each keyed variant's data in a member beside a
 * trailing `variant` enum, so the data stays stored whichever variant is selected.
 * HeadsetConfigDefault nests these twins with the tracking twins and attaches help texts, slider
 * bounds and update marks in its table.
 */
#pragma once

// Headset settings: recentring of the playspace, the controllers, the emulated headset model,
// extra OpenVR properties, tracking options, face and body tracking, VMC output and the pose
// prediction limit. Runtime forms and stored twins (suffix Default).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quor/session/openvr_property_keys.h"
#include "quor/session/settings_controllers.h"
#include "quor/session/settings_engine.h"
#include "quor/session/settings_tracking.h"

namespace quor::session {

// ---- position recentring -------------------------------------------------------------------

struct PositionRecenteringModeLocal {
  // Data of the keyed Local variant. view_height is in metres, per the twin's `m` suffix, and
  // starts at 0 at runtime.
  static constexpr std::string_view record_name = "PositionRecenteringModeLocal";
  float view_height = 0;
  static constexpr auto fields() {
    return std::tuple{field("view_height", &PositionRecenteringModeLocal::view_height)};
  }
  friend bool operator==(const PositionRecenteringModeLocal&,
                         const PositionRecenteringModeLocal&) = default;
};

struct PositionRecenteringModeLocalDefault {
  static constexpr std::string_view record_name = "PositionRecenteringModeLocalDefault";
  // The fresh height of 1.5 lies inside the twin's slider range of 0 to 3.
  float view_height = 1.5f;
  static constexpr auto fields() {
    return std::tuple{field("view_height", &PositionRecenteringModeLocalDefault::view_height)
                          .slider(0.0, 3.0)
                          .suffix("m")};
  }
  friend bool operator==(const PositionRecenteringModeLocalDefault&,
                         const PositionRecenteringModeLocalDefault&) = default;
};

struct PositionRecenteringMode {
  static constexpr std::string_view enum_name = "PositionRecenteringMode";
  // Entry i names alternative i of `value`. Disabled and LocalFloor carry nothing, and Local at
  // index 2 is read from an object as the keyed record.
  static constexpr std::array variants{VariantName{"Disabled"}, VariantName{"LocalFloor"},
                                       VariantName{"Local", keyed}};
  // Two Unit alternatives make the type-based std::get, std::holds_alternative and assignment from
  // Unit ill-formed, so select and test by index. A default-built value holds index 0, which is
  // Disabled.
  std::variant<Unit, Unit, PositionRecenteringModeLocal> value;
  friend bool operator==(const PositionRecenteringMode&,
                         const PositionRecenteringMode&) = default;
};

// Lists all three names, including the two without data, so the stored choice can select any of
// the variants.
enum class PositionRecenteringModeDefaultVariant { Disabled, LocalFloor, Local };
constexpr auto describe_enum(PositionRecenteringModeDefaultVariant*) {
  using E = PositionRecenteringModeDefaultVariant;
  return enum_names<E>(
      {{"Disabled", E::Disabled}, {"LocalFloor", E::LocalFloor}, {"Local", E::Local}});
}

// Only Local carries data, so only it gets a member, named exactly as the variant. `variant` comes
// last, and its fresh value, LocalFloor, differs from the runtime default, Disabled.
struct PositionRecenteringModeDefault {
  static constexpr std::string_view record_name = "PositionRecenteringModeDefault";
  PositionRecenteringModeLocalDefault Local;
  PositionRecenteringModeDefaultVariant variant = PositionRecenteringModeDefaultVariant::LocalFloor;
  static constexpr auto fields() {
    using R = PositionRecenteringModeDefault;
    return std::tuple{field("Local", &R::Local), field("variant", &R::variant)};
  }
  friend bool operator==(const PositionRecenteringModeDefault&,
                         const PositionRecenteringModeDefault&) = default;
};

// ---- rotation recentring -------------------------------------------------------------------

enum class RotationRecenteringMode { Disabled, Yaw, Tilted };
// No variant carries data, so the runtime form is a plain enum read by name. The twin further down
// wraps the same three names in a one-field record.
constexpr auto describe_enum(RotationRecenteringMode*) {
  using E = RotationRecenteringMode;
  return enum_names<E>({{"Disabled", E::Disabled}, {"Yaw", E::Yaw}, {"Tilted", E::Tilted}});
}

enum class RotationRecenteringModeDefaultVariant { Disabled, Yaw, Tilted };
constexpr auto describe_enum(RotationRecenteringModeDefaultVariant*) {
  using E = RotationRecenteringModeDefaultVariant;
  return enum_names<E>({{"Disabled", E::Disabled}, {"Yaw", E::Yaw}, {"Tilted", E::Tilted}});
}

struct RotationRecenteringModeDefault {
  static constexpr std::string_view record_name = "RotationRecenteringModeDefault";
  // The fresh selection is Yaw, which matches the runtime default given in HeadsetConfig.
  RotationRecenteringModeDefaultVariant variant = RotationRecenteringModeDefaultVariant::Yaw;
  static constexpr auto fields() {
    return std::tuple{field("variant", &RotationRecenteringModeDefault::variant)};
  }
  friend bool operator==(const RotationRecenteringModeDefault&,
                         const RotationRecenteringModeDefault&) = default;
};

// ---- emulated headset model ----------------------------------------------------------------

struct HeadsetEmulationModeCustom {
  static constexpr std::string_view record_name = "HeadsetEmulationModeCustom";
  std::string serial_number;
  static constexpr auto fields() {
    return std::tuple{field("serial_number", &HeadsetEmulationModeCustom::serial_number)};
  }
  friend bool operator==(const HeadsetEmulationModeCustom&,
                         const HeadsetEmulationModeCustom&) = default;
};

struct HeadsetEmulationModeCustomDefault {
  static constexpr std::string_view record_name = "HeadsetEmulationModeCustomDefault";
  std::string serial_number = "Unknown";
  static constexpr auto fields() {
    return std::tuple{field("serial_number", &HeadsetEmulationModeCustomDefault::serial_number)};
  }
  friend bool operator==(const HeadsetEmulationModeCustomDefault&,
                         const HeadsetEmulationModeCustomDefault&) = default;
};

struct HeadsetEmulationMode {
  static constexpr std::string_view enum_name = "HeadsetEmulationMode";
  static constexpr std::array variants{VariantName{"RiftS"}, VariantName{"Quest2"},
                                       VariantName{"QuestPro"}, VariantName{"Vive"},
                                       VariantName{"Custom", keyed}};
  // Alternatives 0 to 3 are Unit, and Custom at index 4 carries the serial number. A default-built
  // value holds index 0, RiftS, so the same index rules as for position recentring apply.
  std::variant<Unit, Unit, Unit, Unit, HeadsetEmulationModeCustom> value;
  friend bool operator==(const HeadsetEmulationMode&, const HeadsetEmulationMode&) = default;
};

enum class HeadsetEmulationModeDefaultVariant { RiftS, Quest2, QuestPro, Vive, Custom };
constexpr auto describe_enum(HeadsetEmulationModeDefaultVariant*) {
  using E = HeadsetEmulationModeDefaultVariant;
  // The display names add spaces that the JSON names lack. Vive and Custom get no display name.
  return enum_names<E>({EnumName<E>("RiftS", E::RiftS).display_name("Rift S"),
                        EnumName<E>("Quest2", E::Quest2).display_name("Quest 2"),
                        EnumName<E>("QuestPro", E::QuestPro).display_name("Quest Pro"),
                        EnumName<E>("Vive", E::Vive), EnumName<E>("Custom", E::Custom)});
}

// Keeps the Custom serial number, fresh "Unknown", beside the selection. The fresh selection,
// Quest2, differs from the runtime default, RiftS.
struct HeadsetEmulationModeDefault {
  static constexpr std::string_view record_name = "HeadsetEmulationModeDefault";
  HeadsetEmulationModeCustomDefault Custom;
  HeadsetEmulationModeDefaultVariant variant = HeadsetEmulationModeDefaultVariant::Quest2;
  static constexpr auto fields() {
    using R = HeadsetEmulationModeDefault;
    return std::tuple{field("Custom", &R::Custom), field("variant", &R::variant)};
  }
  friend bool operator==(const HeadsetEmulationModeDefault&,
                         const HeadsetEmulationModeDefault&) = default;
};

// ---- the section ----------------------------------------------------------------------------

struct HeadsetConfig {
  // Eleven keys, in the same order as HeadsetConfigDefault. position_recentering_mode is a
  // data-carrying choice, while rotation_recentering_mode is a plain enum; both are records in
  // stored form.
  static constexpr std::string_view record_name = "HeadsetConfig";
  PositionRecenteringMode position_recentering_mode;
  RotationRecenteringMode rotation_recentering_mode = RotationRecenteringMode::Yaw;
  Switch<ControllersConfig> controllers;
  HeadsetEmulationMode emulation_mode;
  std::vector<OpenvrProperty> extra_openvr_props;
  bool tracking_ref_only = false, enable_vive_tracker_proxy = false;
  Switch<FaceTrackingConfig> face_tracking;
  Switch<BodyTrackingConfig> body_tracking;
  Switch<VMCConfig> vmc;
  // Starts at 0 at runtime. The twin's fresh value is 100, inside its slider range of 0 to 200,
  // shown with an ms suffix.
  std::uint64_t max_prediction_ms = 0;
  static constexpr auto fields() {
    using R = HeadsetConfig;
    return std::tuple{field("position_recentering_mode", &R::position_recentering_mode),
                      field("rotation_recentering_mode", &R::rotation_recentering_mode),
                      field("controllers", &R::controllers),
                      field("emulation_mode", &R::emulation_mode),
                      field("extra_openvr_props", &R::extra_openvr_props),
                      field("tracking_ref_only", &R::tracking_ref_only),
                      field("enable_vive_tracker_proxy", &R::enable_vive_tracker_proxy),
                      field("face_tracking", &R::face_tracking),
                      field("body_tracking", &R::body_tracking),
                      field("vmc", &R::vmc),
                      field("max_prediction_ms", &R::max_prediction_ms)};
  }
  friend bool operator==(const HeadsetConfig&, const HeadsetConfig&) = default;
};

struct HeadsetConfigDefault {
  static constexpr std::string_view record_name = "HeadsetConfigDefault";
  PositionRecenteringModeDefault position_recentering_mode;
  RotationRecenteringModeDefault rotation_recentering_mode;
  // Only controllers is initialised with `{true, {}}` here. The three tracking switches below keep
  // SwitchDefault's own defaults.
  SwitchDefault<ControllersConfigDefault> controllers{true, {}};
  HeadsetEmulationModeDefault emulation_mode;
  VectorDefault<OpenvrPropertyDefault> extra_openvr_props{true, {}, {}};
  bool tracking_ref_only = false, enable_vive_tracker_proxy = false;
  SwitchDefault<FaceTrackingConfigDefault> face_tracking;
  SwitchDefault<BodyTrackingConfigDefault> body_tracking;
  SwitchDefault<VMCConfigDefault> vmc;
  std::uint64_t max_prediction_ms = 100;
  // Only the two recentring entries are real_time, and face_tracking and max_prediction_ms carry
  // neither mark. Every other entry is marked steamvr_restart.
  static constexpr auto fields() {
    using R = HeadsetConfigDefault;
    return std::tuple{
        field("position_recentering_mode", &R::position_recentering_mode)
            .help("Disabled: the playspace origin is determined by the room-scale guardian "
                  "setup.\nLocal floor: the origin is on the floor and resets when long pressing "
                  "the oculus button.\nLocal: the origin resets when long pressing the oculus "
                  "button, and is calculated as an offset from the current head position.")
            .real_time(),
        field("rotation_recentering_mode", &R::rotation_recentering_mode)
            .help("Disabled: the playspace orientation is determined by the room-scale "
                  "guardian setup.\nYaw: the forward direction is reset when long pressing the "
                  "oculus button.\nTilted: the world gets tilted when long pressing the oculus "
                  "button. This is useful for using VR while laying down.")
            .real_time(),
        field("controllers", &R::controllers).steamvr_restart(),
        field("emulation_mode", &R::emulation_mode).steamvr_restart(),
        field("extra_openvr_props", &R::extra_openvr_props).steamvr_restart(),
        field("tracking_ref_only", &R::tracking_ref_only).steamvr_restart(),
        field("enable_vive_tracker_proxy", &R::enable_vive_tracker_proxy).steamvr_restart(),
        field("face_tracking", &R::face_tracking),
        field("body_tracking", &R::body_tracking).steamvr_restart(),
        field("vmc", &R::vmc).display_name("VMC").steamvr_restart(),
        field("max_prediction_ms", &R::max_prediction_ms)
            .help("Maximum prediction for head and controllers. Used to avoid too much jitter "
                  "during loading.")
            .slider(0, 200, 5)
            .suffix("ms")};
  }
  friend bool operator==(const HeadsetConfigDefault&, const HeadsetConfigDefault&) = default;
};

}  // namespace quor::session
