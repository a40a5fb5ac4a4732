#pragma once

// The session settings model: the settings tree (settings.h), the session file's records
// (session_config.h), and the operations the core calls on them. Plain functions on values: no
// files, threads or caches; callers that share a session serialize their access to it.

#include <optional>
#include <string>
#include <vector>

#include "quor/session/session_config.h"
#include "quor/session/settings.h"

namespace quor::session {

// The session of a first start: the running version, the default driver configuration, no
// clients and the default settings.
SessionConfig default_session();

// The runtime settings of a session. The session's stored settings always convert; a failure
// would mean the runtime and stored declarations disagree, which stops the program.
Settings session_to_settings(const SessionConfig& session);

// Stored-shape settings JSON to runtime-shape JSON, guided by the schema. Throws ReadError when
// a container flag the stored shape requires (set, enabled, variant, content) is missing.
Json session_settings_to_runtime_json(const Json& stored, const SchemaNode& node);

// What carrying an old file forward could not keep: one line per value that fell back.
using FallbackNotes = std::vector<std::string>;

// Carries `old` (settings from a file of another version) onto `base` (stored shape, written
// from a typed session), keeping each old value that still fits the schema. Every value that
// is missing or of the wrong kind falls back to the base; a number that does not fit its
// field's kind falls back too, and is noted in `notes` when given.
Json extrapolate_session_settings(const Json& base, const Json& old, const SchemaNode& node,
                                  FallbackNotes* notes = nullptr);

struct MergeOutcome {
  // Set when the old settings were not carried forward (the session then has the defaults):
  // "Error while deserializing extrapolated session settings: " and the reason.
  std::optional<std::string> error;
  // Values of the document that did not fit and fell back, settings or not.
  FallbackNotes notes;
  bool ok() const { return !error.has_value(); }
};

// Replaces `session` by `document`. A document that reads as a session replaces it as read;
// otherwise the document is carried forward onto `session` (normally a fresh default_session):
// its settings by extrapolation, its known clients one by one, its other root members where
// they read. `session` is a complete, valid session in every outcome.
MergeOutcome merge_session_from_json(SessionConfig& session, const Json& document);

}  // namespace quor::session
