/*
 * Declares the extra settings section as pairs of records: a runtime form and a stored twin. Each
 * record carries a field table that the settings engine walks to read, write and describe it.
 * ExtraConfig and ExtraConfigDefault sit at the top and hold the launcher, capture, logging and
 * patches records, plus a velocity multiplier, a wizard flag and a switched version pop-up. The
 * logging records nest the severity choice and the debug groups. Runtime records mostly start at
 * zero, false or empty, while the twins hold the fresh values, display names, help texts and
 * update marks. Severity is a plain enum at runtime but a one-field record in stored form.
 */
#pragma once

// Extra settings: SteamVR launching, recording and frame capture, logging (with the log level,
// the debug groups and raw events), SteamVR work-arounds, the new-version pop-up, and the
// connection state kept per client. Runtime forms and stored twins (suffix Default).

#include <cstdint>
#include <string>

#include "quor/session/settings_engine.h"

namespace quor::session {

// ---- log severity ---------------------------------------------------------------------------

// Names in declaration order; each holds its level, which runs the other way.
enum class LogSeverity : std::uint8_t { Error = 3, Warning = 2, Info = 1, Debug = 0 };
// Each JSON name is paired explicitly with its enumerator, so the declared numbers 3 down to 0 do
// not change which name maps to which level. Reordering the numbers never renames a level.
constexpr auto describe_enum(LogSeverity*) {
  using E = LogSeverity;
  return enum_names<E>(
      {{"Error", E::Error}, {"Warning", E::Warning}, {"Info", E::Info}, {"Debug", E::Debug}});
}

// The stored variant enum repeats the four names without declared numbers, so here Error is 0 and
// Debug is 3, the reverse of LogSeverity. Convert between the two by name: a numeric cast would
// turn Error into Debug.
enum class LogSeverityDefaultVariant : std::uint8_t { Error, Warning, Info, Debug };
constexpr auto describe_enum(LogSeverityDefaultVariant*) {
  using E = LogSeverityDefaultVariant;
  return enum_names<E>(
      {{"Error", E::Error}, {"Warning", E::Warning}, {"Info", E::Info}, {"Debug", E::Debug}});
}

// Stored twin of LogSeverity. No level carries data, so the record holds only `variant`, and the
// schema builder turns such a record into a choice node. A value-initialised twin, as `{}` gives,
// selects Error.
struct LogSeverityDefault {
  static constexpr std::string_view record_name = "LogSeverityDefault";
  LogSeverityDefaultVariant variant = LogSeverityDefaultVariant::Error;
  static constexpr auto fields() {
    return std::tuple{field("variant", &LogSeverityDefault::variant)};
  }
  friend bool operator==(const LogSeverityDefault&, const LogSeverityDefault&) = default;
};

// ---- connection state of a known client ------------------------------------------------------

enum class ConnectionState { Disconnected, Connecting, Connected, Streaming, Disconnecting };
// Names for the five per-client connection states. Each is read and written as exactly this text,
// and this enum has no stored twin in this file.
constexpr auto describe_enum(ConnectionState*) {
  using E = ConnectionState;
  return enum_names<E>({{"Disconnected", E::Disconnected},
                        {"Connecting", E::Connecting},
                        {"Connected", E::Connected},
                        {"Streaming", E::Streaming},
                        {"Disconnecting", E::Disconnecting}});
}

// ---- debug groups ---------------------------------------------------------------------------

// One table for both shapes: the stored twin has the same ten fields and no gui_collapsed.
template <class Self>
struct DebugGroupsFields {
  // All ten flags start false. The twin reuses this base unchanged, so a fresh
  // DebugGroupsConfigDefault has every group off too.
  bool server_impl = false, client_impl = false, server_core = false, client_core = false,
       connection = false, sockets = false, server_gfx = false, client_gfx = false,
       encoder = false, decoder = false;
  // Self is the derived record, so one table serves both DebugGroupsConfig and
  // DebugGroupsConfigDefault and their keys cannot drift apart. Every entry is marked
  // steamvr_restart, and the order here is the key order of both JSON forms.
  static constexpr auto fields() {
    using R = Self;
    return std::tuple{field("server_impl", &R::server_impl).steamvr_restart(),
                      field("client_impl", &R::client_impl).steamvr_restart(),
                      field("server_core", &R::server_core).steamvr_restart(),
                      field("client_core", &R::client_core).steamvr_restart(),
                      field("connection", &R::connection).steamvr_restart(),
                      field("sockets", &R::sockets).steamvr_restart(),
                      field("server_gfx", &R::server_gfx).steamvr_restart(),
                      field("client_gfx", &R::client_gfx).steamvr_restart(),
                      field("encoder", &R::encoder).steamvr_restart(),
                      field("decoder", &R::decoder).steamvr_restart()};
  }
  // Defaulted in the base, so it compares the ten flags. The derived records add only a static
  // record_name and reach this operator through conversion to the base. A Config and a
  // ConfigDefault have different bases and so cannot be compared with each other.
  friend bool operator==(const DebugGroupsFields&, const DebugGroupsFields&) = default;
};

// Adds only the record name the engine reports; the fields, the table and equality all come from
// DebugGroupsFields.
struct DebugGroupsConfig : DebugGroupsFields<DebugGroupsConfig> {
  static constexpr std::string_view record_name = "DebugGroupsConfig";
};
struct DebugGroupsConfigDefault : DebugGroupsFields<DebugGroupsConfigDefault> {
  static constexpr std::string_view record_name = "DebugGroupsConfigDefault";
};

// ---- records --------------------------------------------------------------------------------

struct SteamvrLauncher {
  static constexpr std::string_view record_name = "SteamvrLauncher";
  bool open_close_steamvr_with_dashboard = false;
  static constexpr auto fields() {
    return std::tuple{field("open_close_steamvr_with_dashboard",
                            &SteamvrLauncher::open_close_steamvr_with_dashboard)};
  }
  friend bool operator==(const SteamvrLauncher&, const SteamvrLauncher&) = default;
};

// Same single key as SteamvrLauncher and the same false start; the twin adds only a display name.
struct SteamvrLauncherDefault {
  static constexpr std::string_view record_name = "SteamvrLauncherDefault";
  bool open_close_steamvr_with_dashboard = false;
  static constexpr auto fields() {
    return std::tuple{field("open_close_steamvr_with_dashboard",
                            &SteamvrLauncherDefault::open_close_steamvr_with_dashboard)
                          .display_name("Open and close SteamVR with dashboard")};
  }
  friend bool operator==(const SteamvrLauncherDefault&, const SteamvrLauncherDefault&) = default;
};

struct RollingVideoFilesConfig {
  static constexpr std::string_view record_name = "RollingVideoFilesConfig";
  // Counted in seconds, per the twin's `s` suffix. The runtime start is 0, while the twin's fresh
  // value is 5.
  std::uint64_t duration_s = 0;
  static constexpr auto fields() {
    return std::tuple{field("duration_s", &RollingVideoFilesConfig::duration_s)};
  }
  friend bool operator==(const RollingVideoFilesConfig&, const RollingVideoFilesConfig&) = default;
};

struct RollingVideoFilesConfigDefault {
  static constexpr std::string_view record_name = "RollingVideoFilesConfigDefault";
  std::uint64_t duration_s = 5;
  static constexpr auto fields() {
    return std::tuple{field("duration_s", &RollingVideoFilesConfigDefault::duration_s)
                          .display_name("Duration")
                          .suffix("s")};
  }
  friend bool operator==(const RollingVideoFilesConfigDefault&,
                         const RollingVideoFilesConfigDefault&) = default;
};

// Three keys in the same order as CaptureConfigDefault. The rolling files duration sits inside a
// Switch rather than directly in this record.
struct CaptureConfig {
  static constexpr std::string_view record_name = "CaptureConfig";
  bool startup_video_recording = false;
  Switch<RollingVideoFilesConfig> rolling_video_files;
  std::string capture_frame_dir;
  static constexpr auto fields() {
    using R = CaptureConfig;
    return std::tuple{field("startup_video_recording", &R::startup_video_recording),
                      field("rolling_video_files", &R::rolling_video_files),
                      field("capture_frame_dir", &R::capture_frame_dir)};
  }
  friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

struct CaptureConfigDefault {
  static constexpr std::string_view record_name = "CaptureConfigDefault";
  bool startup_video_recording = false;
  // Built from SwitchDefault's own defaults, unlike the `{true, {}}` initialisers that other
  // switches in this file use.
  SwitchDefault<RollingVideoFilesConfigDefault> rolling_video_files;
  // The fresh capture directory is "/tmp", and the table marks this entry steamvr_restart. The
  // runtime string starts empty.
  std::string capture_frame_dir = "/tmp";
  static constexpr auto fields() {
    using R = CaptureConfigDefault;
    return std::tuple{field("startup_video_recording", &R::startup_video_recording)
                          .display_name("Start video recording at client connection"),
                      field("rolling_video_files", &R::rolling_video_files),
                      field("capture_frame_dir", &R::capture_frame_dir).steamvr_restart()};
  }
  friend bool operator==(const CaptureConfigDefault&, const CaptureConfigDefault&) = default;
};

struct RawEventsConfig {
  static constexpr std::string_view record_name = "RawEventsConfig";
  bool hide_spammy_events = false;
  static constexpr auto fields() {
    return std::tuple{field("hide_spammy_events", &RawEventsConfig::hide_spammy_events)};
  }
  friend bool operator==(const RawEventsConfig&, const RawEventsConfig&) = default;
};

struct RawEventsConfigDefault {
  static constexpr std::string_view record_name = "RawEventsConfigDefault";
  bool hide_spammy_events = false;
  static constexpr auto fields() {
    return std::tuple{
        field("hide_spammy_events", &RawEventsConfigDefault::hide_spammy_events).real_time()};
  }
  friend bool operator==(const RawEventsConfigDefault&, const RawEventsConfigDefault&) = default;
};

struct LoggingConfig {
  static constexpr std::string_view record_name = "LoggingConfig";
  bool show_notification_tip = false, prefer_backtrace = false;
  // notification_level is the only plain field here that does not start at false or zero. It
  // starts at Warning, whose declared number is 2.
  LogSeverity notification_level = LogSeverity::Warning;
  // Holds the runtime enum itself, while the twin at this key holds the LogSeverityDefault record.
  // So the runtime and stored shapes differ at this key even though the key name matches.
  Switch<LogSeverity> client_log_report_level;
  Switch<RawEventsConfig> show_raw_events;
  bool log_to_disk = false, log_tracking = false, log_button_presses = false,
       log_haptics = false;
  DebugGroupsConfig debug_groups;
  static constexpr auto fields() {
    using R = LoggingConfig;
    return std::tuple{field("show_notification_tip", &R::show_notification_tip),
                      field("prefer_backtrace", &R::prefer_backtrace),
                      field("notification_level", &R::notification_level),
                      field("client_log_report_level", &R::client_log_report_level),
                      field("show_raw_events", &R::show_raw_events),
                      field("log_to_disk", &R::log_to_disk),
                      field("log_tracking", &R::log_tracking),
                      field("log_button_presses", &R::log_button_presses),
                      field("log_haptics", &R::log_haptics),
                      field("debug_groups", &R::debug_groups)};
  }
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

struct LoggingConfigDefault {
  static constexpr std::string_view record_name = "LoggingConfigDefault";
  bool show_notification_tip = true, prefer_backtrace = false;
  // Set to Warning explicitly. Without it, the record's own default would select Error.
  LogSeverityDefault notification_level{LogSeverityDefaultVariant::Warning};
  // The `{}` builds a LogSeverityDefault from its member defaults, so the report level's fresh
  // variant is Error, not the Warning chosen just above for notification_level.
  SwitchDefault<LogSeverityDefault> client_log_report_level{true, {}};
  SwitchDefault<RawEventsConfigDefault> show_raw_events;
  bool log_to_disk = false, log_tracking = false, log_button_presses = false,
       log_haptics = false;
  DebugGroupsConfigDefault debug_groups;
  // Keys keep the runtime record's order. Six entries are marked real_time, prefer_backtrace needs
  // a SteamVR restart, and debug_groups is marked hidden with its own help text.
  static constexpr auto fields() {
    using R = LoggingConfigDefault;
    return std::tuple{
        field("show_notification_tip", &R::show_notification_tip)
            .help("Notification tips teach you how to use QUOR"),
        field("prefer_backtrace", &R::prefer_backtrace)
            .help("This applies only to certain error or warning messages.")
            .steamvr_restart(),
        field("notification_level", &R::notification_level).real_time(),
        field("client_log_report_level", &R::client_log_report_level),
        field("show_raw_events", &R::show_raw_events).real_time(),
        field("log_to_disk", &R::log_to_disk).help("Write logs into the session_log.txt file."),
        field("log_tracking", &R::log_tracking).real_time(),
        field("log_button_presses", &R::log_button_presses).real_time(),
        field("log_haptics", &R::log_haptics).real_time(),
        field("debug_groups", &R::debug_groups)
            .help("These settings enable extra spammy logs for debugging purposes.")
            .hidden()};
  }
  friend bool operator==(const LoggingConfigDefault&, const LoggingConfigDefault&) = default;
};

struct Patches {
  static constexpr std::string_view record_name = "Patches";
  // Both flags start false in both shapes; the twin adds a help text and a steamvr_restart mark to
  // each.
  bool linux_async_compute = false, linux_async_reprojection = false;
  static constexpr auto fields() {
    return std::tuple{field("linux_async_compute", &Patches::linux_async_compute),
                      field("linux_async_reprojection", &Patches::linux_async_reprojection)};
  }
  friend bool operator==(const Patches&, const Patches&) = default;
};

struct PatchesDefault {
  static constexpr std::string_view record_name = "PatchesDefault";
  bool linux_async_compute = false, linux_async_reprojection = false;
  static constexpr auto fields() {
    return std::tuple{
        field("linux_async_compute", &PatchesDefault::linux_async_compute)
            .help("Async Compute is currently broken in SteamVR, keep disabled. ONLY FOR "
                  "TESTING.")
            .steamvr_restart(),
        field("linux_async_reprojection", &PatchesDefault::linux_async_reprojection)
            .help("Async reprojection only works if you can always hit at least half of your "
                  "refresh rate.")
            .steamvr_restart()};
  }
  friend bool operator==(const PatchesDefault&, const PatchesDefault&) = default;
};

struct NewVersionPopupConfig {
  static constexpr std::string_view record_name = "NewVersionPopupConfig";
  // Kept as a plain std::string rather than SemVer, so the engine reads and writes it as text
  // without parsing a version.
  std::string hide_while_version;
  static constexpr auto fields() {
    return std::tuple{field("hide_while_version", &NewVersionPopupConfig::hide_while_version)};
  }
  friend bool operator==(const NewVersionPopupConfig&, const NewVersionPopupConfig&) = default;
};

struct NewVersionPopupConfigDefault {
  static constexpr std::string_view record_name = "NewVersionPopupConfigDefault";
  std::string hide_while_version = "20.14.1";
  static constexpr auto fields() {
    return std::tuple{
        field("hide_while_version", &NewVersionPopupConfigDefault::hide_while_version)};
  }
  friend bool operator==(const NewVersionPopupConfigDefault&,
                         const NewVersionPopupConfigDefault&) = default;
};

// Top of the runtime section: seven keys in the order below. Each nested record brings its own
// runtime table, and the two scalars here start at 0 and false.
struct ExtraConfig {
  static constexpr std::string_view record_name = "ExtraConfig";
  SteamvrLauncher steamvr_launcher;
  CaptureConfig capture;
  LoggingConfig logging;
  Patches patches;
  // Starts at 0 at runtime. The twin's fresh value is 1.0, so the two shapes start at different
  // values for this key.
  float velocities_multiplier = 0;
  bool open_setup_wizard = false;
  Switch<NewVersionPopupConfig> new_version_popup;
  static constexpr auto fields() {
    using R = ExtraConfig;
    return std::tuple{field("steamvr_launcher", &R::steamvr_launcher),
                      field("capture", &R::capture),
                      field("logging", &R::logging),
                      field("patches", &R::patches),
                      field("velocities_multiplier", &R::velocities_multiplier),
                      field("open_setup_wizard", &R::open_setup_wizard),
                      field("new_version_popup", &R::new_version_popup)};
  }
  friend bool operator==(const ExtraConfig&, const ExtraConfig&) = default;
};

// Fresh values are those of a stable build.
struct ExtraConfigDefault {
  static constexpr std::string_view record_name = "ExtraConfigDefault";
  SteamvrLauncherDefault steamvr_launcher;
  CaptureConfigDefault capture;
  LoggingConfigDefault logging;
  PatchesDefault patches;
  float velocities_multiplier = 1.0f;
  bool open_setup_wizard = true;
  // The leading true fills the switch's first member, and the `{}` builds the pop-up record from
  // its own defaults.
  SwitchDefault<NewVersionPopupConfigDefault> new_version_popup{true, {}};
  // patches is the only entry here marked hidden. velocities_multiplier carries a help text but no
  // real_time or steamvr_restart mark.
  static constexpr auto fields() {
    using R = ExtraConfigDefault;
    return std::tuple{
        field("steamvr_launcher", &R::steamvr_launcher),
        field("capture", &R::capture),
        field("logging", &R::logging),
        field("patches", &R::patches).hidden(),
        field("velocities_multiplier", &R::velocities_multiplier)
            .help("Linear and angular velocity multiplier for debug purposes.\nIt does not "
                  "update in real time."),
        field("open_setup_wizard", &R::open_setup_wizard),
        field("new_version_popup", &R::new_version_popup)};
  }
  friend bool operator==(const ExtraConfigDefault&, const ExtraConfigDefault&) = default;
};

// The logging record's two nested builders, named for the core's logging that reads them.
inline SchemaNode log_severity_schema(const LogSeverityDefault& stored) {
  // Both helpers call the same generic build_schema, and the parameter type alone selects the
  // table. Here it is the one-field `variant` record, which yields the four-level choice node.
  return build_schema(stored);
}
// Uses the table inherited from DebugGroupsFields, so the node lists the same ten flags, in the
// same order, that the runtime form reads.
inline SchemaNode debug_groups_config_schema(const DebugGroupsConfigDefault& stored) {
  return build_schema(stored);
}

}  // namespace quor::session
