/*
 * Adapts the session layer's SemVer to the common version helpers and builds default settings from
 * a server version. The stable and nightly checks convert to common::SemanticVersion and delegate
 * to it. When no version is given, build_default_settings and default_session read the running
 * server version. default_session builds its settings from the version it has just stored, so the
 * two always agree.
 */
#include <string>

#include "quor/common/version.h"
#include "quor/session/session.h"

namespace quor::session {

namespace {

common::SemanticVersion to_common(const SemVer& v) {
  return common::SemanticVersion{v.major, v.minor, v.patch, v.pre, v.build};
}

}  // namespace

SchemaNode build_settings_schema(const SettingsDefault& defaults) {
  return build_schema(defaults);
}

bool version_is_stable(const SemVer& version) {
  return common::version_is_stable(to_common(version));
}

bool version_is_nightly(const SemVer& version) {
  return common::version_is_nightly(to_common(version));
}

SemVer running_server_version() {
  const common::SemanticVersion& v = common::server_version();
  return SemVer{v.major, v.minor, v.patch, v.pre_release, v.build_metadata};
}

// A stable version gets the Store client flavour, the setup wizard and the new-version popup. A
// nightly version gets Github and the wizard, but no popup. Any other version gets Github with
// both turned off. If a version tests both stable and nightly, stable decides the flavour.
SettingsDefault build_default_settings(const SemVer& version) {
  const bool stable = version_is_stable(version);
  const bool nightly = version_is_nightly(version);
  SettingsDefault d;
  d.connection.wired_client_type.variant =
      stable ? ClientFlavorDefaultVariant::Store : ClientFlavorDefaultVariant::Github;
  d.connection.wired_client_type.Custom = "quor.client";
  d.extra.open_setup_wizard = stable || nightly;
  d.extra.new_version_popup.enabled = stable;
  d.extra.new_version_popup.content.hide_while_version = version.to_string();
  return d;
}

SettingsDefault build_default_settings() {
  return build_default_settings(running_server_version());
}

SessionConfig default_session() {
  SessionConfig session;
  session.server_version = running_server_version();
  session.session_settings = build_default_settings(session.server_version);
  return session;
}

}  // namespace quor::session
