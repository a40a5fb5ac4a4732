/*
 * Declares the face tracking, body tracking and VMC records of the headset section. Each runtime
 * record is paired with a stored twin whose table adds fresh values, help texts and update marks.
 * The two sinks and BodyTrackingBDConfig are data-carrying choices: at runtime a std::variant
 * indexed like `variants`, in stored form a record holding the keyed variant's data beside a
 * trailing `variant` enum. OscPort is the runtime data of both OSC sinks, while each sink's twin
 * has its own one-field port record. The three collapsible twins lead with gui_collapsed, a key
 * their runtime forms lack.
 */
#pragma once

// Face and body tracking settings and the VMC output of the headset section. Runtime forms and
// stored twins (suffix Default); a stored choice keeps every variant's data beside `variant`.

#include <cstdint>
#include <string>
#include <variant>

#include "quor/session/settings_engine.h"

namespace quor::session {

// ---- face tracking --------------------------------------------------------------------------

struct FaceTrackingSourcesConfig {
  static constexpr std::string_view record_name = "FaceTrackingSourcesConfig";
  // All five sources start false at runtime, and all five start true in the twin.
  bool eye_tracking_fb = false, face_tracking_fb = false, eye_expressions_htc = false,
       lip_expressions_htc = false, face_tracking_pico = false;
  static constexpr auto fields() {
    using R = FaceTrackingSourcesConfig;
    return std::tuple{field("eye_tracking_fb", &R::eye_tracking_fb),
                      field("face_tracking_fb", &R::face_tracking_fb),
                      field("eye_expressions_htc", &R::eye_expressions_htc),
                      field("lip_expressions_htc", &R::lip_expressions_htc),
                      field("face_tracking_pico", &R::face_tracking_pico)};
  }
  friend bool operator==(const FaceTrackingSourcesConfig&,
                         const FaceTrackingSourcesConfig&) = default;
};

struct FaceTrackingSourcesConfigDefault {
  static constexpr std::string_view record_name = "FaceTrackingSourcesConfigDefault";
  bool eye_tracking_fb = true, face_tracking_fb = true, eye_expressions_htc = true,
       lip_expressions_htc = true, face_tracking_pico = true;
  static constexpr auto fields() {
    using R = FaceTrackingSourcesConfigDefault;
    return std::tuple{field("eye_tracking_fb", &R::eye_tracking_fb),
                      field("face_tracking_fb", &R::face_tracking_fb),
                      field("eye_expressions_htc", &R::eye_expressions_htc),
                      field("lip_expressions_htc", &R::lip_expressions_htc),
                      field("face_tracking_pico", &R::face_tracking_pico)};
  }
  friend bool operator==(const FaceTrackingSourcesConfigDefault&,
                         const FaceTrackingSourcesConfigDefault&) = default;
};

// The data of an OSC sink variant: its port.
struct OscPort {
  // Shared by the VrchatEyeOsc and VrchatBodyOsc variants, so changing this record changes the
  // runtime data of both sinks. Its port starts at 0.
  static constexpr std::string_view record_name = "OscPort";
  std::uint16_t port = 0;
  static constexpr auto fields() { return std::tuple{field("port", &OscPort::port)}; }
  friend bool operator==(const OscPort&, const OscPort&) = default;
};

struct FaceTrackingSinkConfig {
  static constexpr std::string_view enum_name = "FaceTrackingSinkConfig";
  // VrchatEyeOsc is index 0 and keyed, so it is read from an object holding `port`.
  // VrcFaceTracking is index 1 with no data. A default-built sink holds index 0 with port 0.
  static constexpr std::array variants{VariantName{"VrchatEyeOsc", keyed},
                                       VariantName{"VrcFaceTracking"}};
  std::variant<OscPort, Unit> value;
  friend bool operator==(const FaceTrackingSinkConfig&, const FaceTrackingSinkConfig&) = default;
};

// Stored data of the VrchatEyeOsc variant. It has the same single `port` key as OscPort but a
// fresh value of 9000 instead of 0.
struct FaceTrackingSinkConfigVrchatEyeOscDefault {
  static constexpr std::string_view record_name = "FaceTrackingSinkConfigVrchatEyeOscDefault";
  std::uint16_t port = 9000;
  static constexpr auto fields() {
    return std::tuple{field("port", &FaceTrackingSinkConfigVrchatEyeOscDefault::port)};
  }
  friend bool operator==(const FaceTrackingSinkConfigVrchatEyeOscDefault&,
                         const FaceTrackingSinkConfigVrchatEyeOscDefault&) = default;
};

enum class FaceTrackingSinkConfigDefaultVariant { VrchatEyeOsc, VrcFaceTracking };
constexpr auto describe_enum(FaceTrackingSinkConfigDefaultVariant*) {
  using E = FaceTrackingSinkConfigDefaultVariant;
  return enum_names<E>(
      {EnumName<E>("VrchatEyeOsc", E::VrchatEyeOsc).display_name("VRChat Eye OSC"),
       EnumName<E>("VrcFaceTracking", E::VrcFaceTracking).display_name("VRCFaceTracking")});
}

// Only the keyed variant gets a member, named exactly as the variant. `variant` comes last and
// starts at VrchatEyeOsc, the same index a default-built runtime sink holds.
struct FaceTrackingSinkConfigDefault {
  static constexpr std::string_view record_name = "FaceTrackingSinkConfigDefault";
  FaceTrackingSinkConfigVrchatEyeOscDefault VrchatEyeOsc;
  FaceTrackingSinkConfigDefaultVariant variant = FaceTrackingSinkConfigDefaultVariant::VrchatEyeOsc;
  static constexpr auto fields() {
    using R = FaceTrackingSinkConfigDefault;
    return std::tuple{field("VrchatEyeOsc", &R::VrchatEyeOsc), field("variant", &R::variant)};
  }
  friend bool operator==(const FaceTrackingSinkConfigDefault&,
                         const FaceTrackingSinkConfigDefault&) = default;
};

struct FaceTrackingConfig {
  static constexpr std::string_view record_name = "FaceTrackingConfig";
  FaceTrackingSourcesConfig sources;
  FaceTrackingSinkConfig sink;
  static constexpr auto fields() {
    using R = FaceTrackingConfig;
    return std::tuple{field("sources", &R::sources), field("sink", &R::sink)};
  }
  friend bool operator==(const FaceTrackingConfig&, const FaceTrackingConfig&) = default;
};

// gui_collapsed starts true and leads the table. FaceTrackingConfig has no such key, so the
// runtime form has one key fewer than this twin.
struct FaceTrackingConfigDefault {
  static constexpr std::string_view record_name = "FaceTrackingConfigDefault";
  bool gui_collapsed = true;
  FaceTrackingSourcesConfigDefault sources;
  FaceTrackingSinkConfigDefault sink;
  static constexpr auto fields() {
    using R = FaceTrackingConfigDefault;
    return std::tuple{field("gui_collapsed", &R::gui_collapsed), field("sources", &R::sources),
                      field("sink", &R::sink)};
  }
  friend bool operator==(const FaceTrackingConfigDefault&,
                         const FaceTrackingConfigDefault&) = default;
};

// ---- body tracking --------------------------------------------------------------------------

struct BodyTrackingFBConfig {
  static constexpr std::string_view record_name = "BodyTrackingFBConfig";
  // full_body starts false at runtime and true in the twin.
  bool full_body = false;
  static constexpr auto fields() {
    return std::tuple{field("full_body", &BodyTrackingFBConfig::full_body)};
  }
  friend bool operator==(const BodyTrackingFBConfig&, const BodyTrackingFBConfig&) = default;
};

struct BodyTrackingFBConfigDefault {
  static constexpr std::string_view record_name = "BodyTrackingFBConfigDefault";
  bool full_body = true;
  static constexpr auto fields() {
    return std::tuple{field("full_body", &BodyTrackingFBConfigDefault::full_body)};
  }
  friend bool operator==(const BodyTrackingFBConfigDefault&,
                         const BodyTrackingFBConfigDefault&) = default;
};

struct BodyTrackingBDConfigBodyTracking {
  static constexpr std::string_view record_name = "BodyTrackingBDConfigBodyTracking";
  // Data of the keyed BodyTracking variant of BodyTrackingBDConfig. Both flags start false at
  // runtime, and both start true in the twin, which adds help texts.
  bool high_accuracy = false, prompt_calibration_on_start = false;
  static constexpr auto fields() {
    using R = BodyTrackingBDConfigBodyTracking;
    return std::tuple{field("high_accuracy", &R::high_accuracy),
                      field("prompt_calibration_on_start", &R::prompt_calibration_on_start)};
  }
  friend bool operator==(const BodyTrackingBDConfigBodyTracking&,
                         const BodyTrackingBDConfigBodyTracking&) = default;
};

struct BodyTrackingBDConfigBodyTrackingDefault {
  static constexpr std::string_view record_name = "BodyTrackingBDConfigBodyTrackingDefault";
  bool high_accuracy = true, prompt_calibration_on_start = true;
  static constexpr auto fields() {
    using R = BodyTrackingBDConfigBodyTrackingDefault;
    return std::tuple{
        field("high_accuracy", &R::high_accuracy)
            .help("Improves accuracy of the tracking at the cost of higher latency."),
        field("prompt_calibration_on_start", &R::prompt_calibration_on_start)
            .help("If trackers have not been calibrated before, the calibration process will "
                  "start after you connect to the streamer.")};
  }
  friend bool operator==(const BodyTrackingBDConfigBodyTrackingDefault&,
                         const BodyTrackingBDConfigBodyTrackingDefault&) = default;
};

struct BodyTrackingBDConfig {
  static constexpr std::string_view enum_name = "BodyTrackingBDConfig";
  // BodyTracking is index 0 and keyed; ObjectTracking is index 1 and carries nothing. A
  // default-built value therefore holds BodyTracking with both flags false.
  static constexpr std::array variants{VariantName{"BodyTracking", keyed},
                                       VariantName{"ObjectTracking"}};
  std::variant<BodyTrackingBDConfigBodyTracking, Unit> value;
  friend bool operator==(const BodyTrackingBDConfig&, const BodyTrackingBDConfig&) = default;
};

enum class BodyTrackingBDConfigDefaultVariant { BodyTracking, ObjectTracking };
constexpr auto describe_enum(BodyTrackingBDConfigDefaultVariant*) {
  using E = BodyTrackingBDConfigDefaultVariant;
  // with_gui applies to the whole name table. It is the only choice in this file given a
  // ButtonGroup rather than the engine's default choice display.
  return enum_names<E>(
             {EnumName<E>("BodyTracking", E::BodyTracking).display_name("Body Tracking"),
              EnumName<E>("ObjectTracking", E::ObjectTracking).display_name("Object Tracking")})
      .with_gui(ChoiceGui::ButtonGroup);
}

// Only the keyed variant's data is kept, under its own name, with `variant` last. The fresh
// selection is BodyTracking, the same index a default-built runtime value holds.
struct BodyTrackingBDConfigDefault {
  static constexpr std::string_view record_name = "BodyTrackingBDConfigDefault";
  BodyTrackingBDConfigBodyTrackingDefault BodyTracking;
  BodyTrackingBDConfigDefaultVariant variant = BodyTrackingBDConfigDefaultVariant::BodyTracking;
  static constexpr auto fields() {
    using R = BodyTrackingBDConfigDefault;
    return std::tuple{field("BodyTracking", &R::BodyTracking), field("variant", &R::variant)};
  }
  friend bool operator==(const BodyTrackingBDConfigDefault&,
                         const BodyTrackingBDConfigDefault&) = default;
};

struct BodyTrackingSourcesConfig {
  static constexpr std::string_view record_name = "BodyTrackingSourcesConfig";
  // Each source is switched on its own. The twin initialises both switches with `{true, {}}`, so
  // each inner record starts from its own defaults.
  Switch<BodyTrackingFBConfig> body_tracking_fb;
  Switch<BodyTrackingBDConfig> body_tracking_bd;
  static constexpr auto fields() {
    using R = BodyTrackingSourcesConfig;
    return std::tuple{field("body_tracking_fb", &R::body_tracking_fb),
                      field("body_tracking_bd", &R::body_tracking_bd)};
  }
  friend bool operator==(const BodyTrackingSourcesConfig&,
                         const BodyTrackingSourcesConfig&) = default;
};

struct BodyTrackingSourcesConfigDefault {
  static constexpr std::string_view record_name = "BodyTrackingSourcesConfigDefault";
  SwitchDefault<BodyTrackingFBConfigDefault> body_tracking_fb{true, {}};
  SwitchDefault<BodyTrackingBDConfigDefault> body_tracking_bd{true, {}};
  static constexpr auto fields() {
    using R = BodyTrackingSourcesConfigDefault;
    return std::tuple{field("body_tracking_fb", &R::body_tracking_fb),
                      field("body_tracking_bd", &R::body_tracking_bd)
                          .help("It's recommended to set Tracking Mode to Full-Body Tracking in "
                                "Motion Tracker app settings on your Pico headset.")};
  }
  friend bool operator==(const BodyTrackingSourcesConfigDefault&,
                         const BodyTrackingSourcesConfigDefault&) = default;
};

struct BodyTrackingSinkConfig {
  static constexpr std::string_view enum_name = "BodyTrackingSinkConfig";
  // The order is the reverse of the face sink: the data-free FakeViveTracker is index 0 and the
  // keyed VrchatBodyOsc is index 1. So a default-built sink is FakeViveTracker, with no OscPort
  // present.
  static constexpr std::array variants{VariantName{"FakeViveTracker"},
                                       VariantName{"VrchatBodyOsc", keyed}};
  std::variant<Unit, OscPort> value;
  friend bool operator==(const BodyTrackingSinkConfig&, const BodyTrackingSinkConfig&) = default;
};

struct BodyTrackingSinkConfigVrchatBodyOscDefault {
  static constexpr std::string_view record_name = "BodyTrackingSinkConfigVrchatBodyOscDefault";
  // The fresh port is 9000, the same as the eye sink's twin, but the two twins are separate
  // records, so changing one default leaves the other as it is.
  std::uint16_t port = 9000;
  static constexpr auto fields() {
    return std::tuple{field("port", &BodyTrackingSinkConfigVrchatBodyOscDefault::port)};
  }
  friend bool operator==(const BodyTrackingSinkConfigVrchatBodyOscDefault&,
                         const BodyTrackingSinkConfigVrchatBodyOscDefault&) = default;
};

enum class BodyTrackingSinkConfigDefaultVariant { FakeViveTracker, VrchatBodyOsc };
constexpr auto describe_enum(BodyTrackingSinkConfigDefaultVariant*) {
  using E = BodyTrackingSinkConfigDefaultVariant;
  return enum_names<E>(
      {EnumName<E>("FakeViveTracker", E::FakeViveTracker).display_name("Fake Vive Trackers"),
       EnumName<E>("VrchatBodyOsc", E::VrchatBodyOsc).display_name("VRChat Body OSC")});
}

struct BodyTrackingSinkConfigDefault {
  static constexpr std::string_view record_name = "BodyTrackingSinkConfigDefault";
  BodyTrackingSinkConfigVrchatBodyOscDefault VrchatBodyOsc;
  // Declared after VrchatBodyOsc so that it stays the last field. The fresh selection is
  // FakeViveTracker.
  BodyTrackingSinkConfigDefaultVariant variant =
      BodyTrackingSinkConfigDefaultVariant::FakeViveTracker;
  static constexpr auto fields() {
    using R = BodyTrackingSinkConfigDefault;
    return std::tuple{field("VrchatBodyOsc", &R::VrchatBodyOsc), field("variant", &R::variant)};
  }
  friend bool operator==(const BodyTrackingSinkConfigDefault&,
                         const BodyTrackingSinkConfigDefault&) = default;
};

struct BodyTrackingConfig {
  static constexpr std::string_view record_name = "BodyTrackingConfig";
  BodyTrackingSourcesConfig sources;
  BodyTrackingSinkConfig sink;
  // tracked comes after sources and sink in both shapes. It starts false at runtime and true in
  // the twin.
  bool tracked = false;
  static constexpr auto fields() {
    using R = BodyTrackingConfig;
    return std::tuple{field("sources", &R::sources), field("sink", &R::sink),
                      field("tracked", &R::tracked)};
  }
  friend bool operator==(const BodyTrackingConfig&, const BodyTrackingConfig&) = default;
};

struct BodyTrackingConfigDefault {
  static constexpr std::string_view record_name = "BodyTrackingConfigDefault";
  bool gui_collapsed = true;
  BodyTrackingSourcesConfigDefault sources;
  BodyTrackingSinkConfigDefault sink;
  // Starts true and is marked real_time in the table; the help text there presents it as a pause
  // switch.
  bool tracked = true;
  static constexpr auto fields() {
    using R = BodyTrackingConfigDefault;
    return std::tuple{field("gui_collapsed", &R::gui_collapsed), field("sources", &R::sources),
                      field("sink", &R::sink),
                      field("tracked", &R::tracked)
                          .help("Turn this off to temporarily pause tracking.")
                          .real_time()};
  }
  friend bool operator==(const BodyTrackingConfigDefault&,
                         const BodyTrackingConfigDefault&) = default;
};

// ---- VMC output -----------------------------------------------------------------------------

struct VMCConfig {
  static constexpr std::string_view record_name = "VMCConfig";
  // Kept as a plain std::string rather than IpAddress, so the engine reads any text here as it
  // stands.
  std::string host;
  std::uint16_t port = 0;
  bool publish = false, orientation_correction = false;
  static constexpr auto fields() {
    using R = VMCConfig;
    return std::tuple{field("host", &R::host), field("port", &R::port),
                      field("publish", &R::publish),
                      field("orientation_correction", &R::orientation_correction)};
  }
  friend bool operator==(const VMCConfig&, const VMCConfig&) = default;
};

struct VMCConfigDefault {
  static constexpr std::string_view record_name = "VMCConfigDefault";
  // gui_collapsed starts true and leads the table, a key VMCConfig lacks.
  bool gui_collapsed = true;
  std::string host = "127.0.0.1";
  std::uint16_t port = 39539;
  bool publish = true, orientation_correction = true;
  static constexpr auto fields() {
    using R = VMCConfigDefault;
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed), field("host", &R::host),
        field("port", &R::port),
        field("publish", &R::publish)
            .help("Turn this off to temporarily pause sending data.")
            .real_time(),
        field("orientation_correction", &R::orientation_correction).real_time()};
  }
  friend bool operator==(const VMCConfigDefault&, const VMCConfigDefault&) = default;
};

}  // namespace quor::session
