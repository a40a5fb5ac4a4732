#pragma once

// The settings root: the runtime record `Settings` the core runs on, its stored twin
// `SettingsDefault` (kept under "session_settings" in session.json), the schema of the whole
// tree and the one builder of every default.

#include <cstdint>

#include "quor/session/settings_audio.h"
#include "quor/session/settings_connection.h"
#include "quor/session/settings_extra.h"
#include "quor/session/settings_headset.h"
#include "quor/session/settings_video.h"

namespace quor::session {

struct Settings {
  static constexpr std::string_view record_name = "Settings";
  VideoConfig video;
  AudioConfig audio;
  HeadsetConfig headset;
  ConnectionConfig connection;
  ExtraConfig extra;
  static constexpr auto fields() {
    using R = Settings;
    return std::tuple{field("video", &R::video), field("audio", &R::audio),
                      field("headset", &R::headset), field("connection", &R::connection),
                      field("extra", &R::extra)};
  }
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Member initialisers hold the fixed defaults; build_default_settings adds the ones that follow
// the build's version channel. Use that builder rather than a bare value.
struct SettingsDefault {
  static constexpr std::string_view record_name = "SettingsDefault";
  VideoConfigDefault video;
  AudioConfigDefault audio;
  HeadsetConfigDefault headset;
  ConnectionConfigDefault connection;
  ExtraConfigDefault extra;
  static constexpr auto fields() {
    using R = SettingsDefault;
    return std::tuple{field("video", &R::video), field("audio", &R::audio),
                      field("headset", &R::headset), field("connection", &R::connection),
                      field("extra", &R::extra)};
  }
  friend bool operator==(const SettingsDefault&, const SettingsDefault&) = default;
};
static_assert(twins_match<Settings, SettingsDefault>());

// The section node of the whole tree, its defaults those of `defaults`.
SchemaNode build_settings_schema(const SettingsDefault& defaults);

// Stable: no pre-release part and no "nightly" in the build text. Nightly: "nightly" in the
// build text. A pre-release that is not nightly is neither.
bool version_is_stable(const SemVer& version);
bool version_is_nightly(const SemVer& version);

// The core's own version (the text the build fixes), as the session file writes it.
SemVer running_server_version();

// Every default of the settings, for the build whose version is `version` (the channel picks
// the wired client flavour, the setup wizard and the new-version pop-up).
SettingsDefault build_default_settings(const SemVer& version);
// The same for the running build.
SettingsDefault build_default_settings();

}  // namespace quor::session
