/*
 * Converts stored, GUI-shaped settings JSON into the runtime shape, and carries settings and
 * session documents of another version onto a current session. Both walks follow a SchemaNode tree
 * built from the default settings. to_runtime is strict and stops on a missing flag; Extrapolation
 * is lenient, keeping the base value at any node where the old one does not fit and noting the
 * dotted path. merge_session_from_json first tries a strict read of the whole document. Only if
 * that fails does it write the current session to JSON, extrapolate its settings, carry clients
 * one by one, merge the other root members and read the result, using defaults for whatever still
 * fails.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "quor/session/session.h"

namespace quor::session {

namespace {

const Json& null_value() {
  // Never destroyed: a session may be converted on a core thread while a host ends the process
  // with exit().
  static const Json& null = *new Json;
  return null;
}

// Member `key` of an object; null for a missing member or a value that is not an object.
const Json& member(const Json& v, std::string_view key) {
  if (!v.is_object()) return null_value();
  const auto& entries = v.get_ref<const Json::object_t&>();
  auto it = entries.find(std::string(key));
  return it == entries.end() ? null_value() : it->second;
}

// Element i of an array; null past the end or for a value that is not an array.
const Json& element(const Json& v, std::size_t i) {
  if (!v.is_array()) return null_value();
  const auto& elements = v.get_ref<const Json::array_t&>();
  return i < elements.size() ? elements[i] : null_value();
}

// A missing member comes back from member() as null, so a missing flag fails here just as a flag
// of the wrong kind does.
bool require_bool(const Json& v) {
  if (!v.is_boolean()) engine::invalid_type(v, "a boolean");
  return v.get<bool>();
}

const std::string& require_text(const Json& v) {
  if (!v.is_string()) engine::invalid_type(v, "a string");
  return v.get_ref<const std::string&>();
}

const Json::array_t& require_array(const Json& v) {
  if (!v.is_array()) engine::invalid_type(v, "a sequence");
  return v.get_ref<const Json::array_t&>();
}

// Linear search by name over the node's entries; the first match wins, and nullptr means the name
// is not one of this node's variants.
const NamedEntry* find_variant(const SchemaNode& node, std::string_view name) {
  for (const auto& entry : node.entries)
    if (entry.name == name) return &entry;
  return nullptr;
}

// ---- stored shape to runtime shape ------------------------------------------------------------

Json to_runtime(const Json& v, const SchemaNode& node) {
  // Every case but Number, Boolean and Text drops the stored GUI-only members (for example
  // gui_collapsed), because it builds its output only from the schema's entries and children.
  switch (node.kind) {
    case SchemaKind::Optional:
      // An unset optional becomes JSON null and its stored content is not read at all.
      if (!require_bool(member(v, "set"))) return Json(nullptr);
      return to_runtime(member(v, "content"), node.children.front());
    // Only the schema's entries are carried, so a stored key the schema lacks is dropped and a
    // missing one is converted from null.
    case SchemaKind::Section: {
      Json out = Json::object();
      auto& entries = out.get_ref<Json::object_t&>();
      for (const auto& entry : node.entries)
        entries.insert_or_assign(entry.name, to_runtime(member(v, entry.name), *entry.content()));
      return out;
    }
    case SchemaKind::Choice: {
      const std::string& name = require_text(member(v, "variant"));
      const NamedEntry* variant = find_variant(node, name);
      // A variant with content becomes a one-member object keyed by its name; a variant without
      // content, or a name the schema does not know, becomes the bare name string.
      if (variant && variant->content())
        return Json::object({{name, to_runtime(member(v, name), *variant->content())}});
      return Json(name);
    }
    // The runtime shape is the string "Disabled" or an object {"Enabled": content}, whatever
    // stored content a disabled switch still holds.
    case SchemaKind::Switch:
      if (!require_bool(member(v, "enabled"))) return Json("Disabled");
      return Json::object({{"Enabled", to_runtime(member(v, "content"), node.children.front())}});
    case SchemaKind::Boolean:
    case SchemaKind::Number:
    case SchemaKind::Text:
      return v;
    // The length comes from the schema, not the stored content: stored elements past the schema's
    // count are ignored, and missing ones are converted from null.
    case SchemaKind::Array: {
      const Json& content = member(v, "content");
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(node.children.size());
      for (std::size_t i = 0; i < node.children.size(); ++i)
        elements.push_back(to_runtime(element(content, i), node.children[i]));
      return out;
    }
    // Unlike Array, a Vector requires its content to be an actual array and takes its length from
    // that content.
    case SchemaKind::Vector: {
      const auto& content = require_array(member(v, "content"));
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(content.size());
      for (const auto& e : content) elements.push_back(to_runtime(e, node.children.front()));
      return out;
    }
    // The stored dictionary is an array of [key, value] pairs, and the runtime shape keeps that
    // pair form with the key required to be text.
    case SchemaKind::Dictionary: {
      const auto& content = require_array(member(v, "content"));
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(content.size());
      for (const auto& pair : content) {
        const auto& kv = require_array(pair);
        // A pair with three members, for example, fails here before its key is looked at.
        if (kv.size() != 2) engine::invalid_length(kv.size(), "a tuple of size 2");
        elements.push_back(
            Json::array({Json(require_text(kv[0])), to_runtime(kv[1], node.children.front())}));
      }
      return out;
    }
  }
  return Json(nullptr);
}

// ---- carrying old settings forward --------------------------------------------------------------

class Extrapolation {
 public:
  // With a null notes pointer no path is built and no note is written, but the carried values are
  // the same.
  explicit Extrapolation(FallbackNotes* notes) : notes_(notes) {}

  // The base has the current schema's shape, so at each node the result is the old value where it
  // fits and otherwise the base value.
  Json run(const Json& base, const Json& old, const SchemaNode& node) {
    switch (node.kind) {
      case SchemaKind::Section:
        return section(base, old, node);
      case SchemaKind::Choice:
        return choice(base, old, node);
      case SchemaKind::Optional:
        return flagged("set", base, old, node);
      case SchemaKind::Switch:
        return flagged("enabled", base, old, node);
      case SchemaKind::Boolean:
        return old.is_boolean() ? old : base;
      case SchemaKind::Number:
        return number(base, old, node);
      case SchemaKind::Text:
        return old.is_string() ? old : base;
      case SchemaKind::Array:
        return array(base, old, node);
      case SchemaKind::Vector:
        return vector(base, old, node);
      case SchemaKind::Dictionary:
        return dictionary(base, old, node);
    }
    return base;
  }

 private:
  // Keeps the path of the value being carried, for the notes only.
  struct Step {
    // Saves the path length before appending, so the destructor can restore it whether or not a
    // segment was added.
    Step(Extrapolation& e, std::string_view segment) : e_(e), size_(e.path_.size()) {
      if (e_.notes_) {
        if (!e_.path_.empty()) e_.path_ += '.';
        e_.path_ += segment;
      }
    }
    // Runs as each nested run() returns, so sibling entries start from the parent's path: a.b then
    // a.c, never a.b.c.
    ~Step() { e_.path_.resize(size_); }
    Extrapolation& e_;
    std::size_t size_;
  };

  // For example, a note at path video.bitrate reads "session_settings.video.bitrate: ..." followed
  // by the reason.
  void note(const std::string& what) {
    if (notes_) notes_->push_back("session_settings." + path_ + ": " + what);
  }

  // Used for set, enabled and gui_collapsed: an old non-boolean or a missing old flag gives way to
  // the base's flag.
  static Json flag(const Json& base, const Json& old, std::string_view key) {
    const Json& o = member(old, key);
    return o.is_boolean() ? o : member(base, key);
  }

  // Old members the schema no longer declares are dropped, because only the schema's entries are
  // visited.
  Json section(const Json& base, const Json& old, const SchemaNode& node) {
    Json out = Json::object();
    auto& entries = out.get_ref<Json::object_t&>();
    for (const auto& entry : node.entries) {
      Step step(*this, entry.name);
      entries.insert_or_assign(
          entry.name, run(member(base, entry.name), member(old, entry.name), *entry.content()));
    }
    // gui_collapsed is written only for collapsible sections.
    if (node.collapsible)
      entries.insert_or_assign("gui_collapsed", flag(base, old, "gui_collapsed"));
    return out;
  }

  Json choice(const Json& base, const Json& old, const SchemaNode& node) {
    Json out = Json::object();
    auto& entries = out.get_ref<Json::object_t&>();
    const Json& old_variant = member(old, "variant");
    // The old variant is kept only when it is a string that still names a variant of this choice;
    // otherwise the base's selection stays.
    const bool known =
        old_variant.is_string() && find_variant(node, old_variant.get_ref<const std::string&>());
    entries.insert_or_assign("variant", known ? old_variant : member(base, "variant"));
    // Every variant that has content is carried, not only the selected one, so the settings of
    // unselected variants survive as well.
    for (const auto& variant : node.entries) {
      if (!variant.content()) continue;
      Step step(*this, variant.name);
      entries.insert_or_assign(variant.name, run(member(base, variant.name),
                                                 member(old, variant.name), *variant.content()));
    }
    return out;
  }

  // Shared by Optional ("set") and Switch ("enabled"): the flag and the content are carried
  // independently, so an old disabled switch still passes on its content.
  Json flagged(std::string_view key, const Json& base, const Json& old, const SchemaNode& node) {
    Json out = Json::object();
    auto& entries = out.get_ref<Json::object_t&>();
    entries.insert_or_assign(std::string(key), flag(base, old, key));
    Step step(*this, "content");
    entries.insert_or_assign(
        "content", run(member(base, "content"), member(old, "content"), node.children.front()));
    return out;
  }

  // An old number is taken by the field's number type: a float as it is, a signed integer
  // truncated toward zero, an unsigned one as the truncated absolute value (-3 gives 3). One
  // that then does not fit the field's width (300 for a u8, a float beyond f32) falls back to the
  // base for that field alone: it would otherwise fail the read of the whole settings and lose
  // them all.
  Json number(const Json& base, const Json& old, const SchemaNode& node) {
    if (!old.is_number()) return base;
    // A number_bits of zero is treated as 64 bits wide.
    const int bits = node.number_bits > 0 ? node.number_bits : 64;
    switch (node.number_type) {
      case NumberType::Float: {
        const double d = old.get<double>();
        const double limit = bits == 32 ? static_cast<double>(std::numeric_limits<float>::max())
                                        : std::numeric_limits<double>::max();
        // A 64-bit float keeps any finite old number. A 32-bit one keeps, for example, 1e30 but
        // falls back on 1e39, which is above the largest float.
        if (std::isfinite(d) && std::fabs(d) <= limit) return old;
        note("the number " + old.dump() + " does not fit f32; the default is kept");
        return base;
      }
      case NumberType::SignedInteger: {
        std::int64_t value = 0;
        // JSON unsigned numbers above the i64 maximum cannot be held in value, so they are refused
        // before the cast.
        if (old.is_number_unsigned()) {
          const auto u = old.get<std::uint64_t>();
          if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return out_of_range(base, old, node);
          value = static_cast<std::int64_t>(u);
        } else if (old.is_number_integer()) {
          value = old.get<std::int64_t>();
        } else {
          // A fractional number is truncated toward zero: -2.9 gives -2 and 2.9 gives 2.
          const double t = std::trunc(old.get<double>());
          // 2^63 is exact in double; anything at or past it (or NaN) does not fit.
          if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
            return out_of_range(base, old, node);
          value = static_cast<std::int64_t>(t);
        }
        // For 8 bits this gives max 127 and min -128; for 64 bits it gives the full i64 range.
        const std::int64_t max = bits >= 64 ? std::numeric_limits<std::int64_t>::max()
                                            : (std::int64_t{1} << (bits - 1)) - 1;
        const std::int64_t min = -max - 1;
        if (value < min || value > max) return out_of_range(base, old, node);
        // Non-negative results are written as unsigned JSON numbers and negative ones as signed.
        return value < 0 ? Json(value) : Json(static_cast<std::uint64_t>(value));
      }
      case NumberType::UnsignedInteger: {
        std::uint64_t value = 0;
        if (old.is_number_unsigned()) {
          value = old.get<std::uint64_t>();
        } else if (old.is_number_integer()) {
          // Negative integers become their magnitude, so -3 is read as 3.
          const auto s = old.get<std::int64_t>();
          // The magnitude of the most negative i64 still fits u64.
          value = s < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(s)
                        : static_cast<std::uint64_t>(s);
        } else {
          // -3.7 becomes 3; 2^64 and above, infinities and NaN all fail the check below.
          const double t = std::trunc(std::fabs(old.get<double>()));
          if (!(t < 18446744073709551616.0)) return out_of_range(base, old, node);
          value = static_cast<std::uint64_t>(t);
        }
        // For 8 bits the largest value is 255, so an old 300 falls back to the base and is noted.
        const std::uint64_t max =
            bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
        if (value > max) return out_of_range(base, old, node);
        return Json(value);
      }
    }
    return base;
  }

  // The note gives the declared width as it stands, as in "does not fit u8" for an 8-bit unsigned
  // field.
  Json out_of_range(const Json& base, const Json& old, const SchemaNode& node) {
    const char* kind = node.number_type == NumberType::SignedInteger ? "i" : "u";
    note("the number " + old.dump() + " does not fit " + kind + std::to_string(node.number_bits) +
         "; the default is kept");
    return base;
  }

  // Fixed-length like the schema: each position is carried from the old element at the same index,
  // falling back to the base's when it is missing.
  Json array(const Json& base, const Json& old, const SchemaNode& node) {
    const Json& base_content = member(base, "content");
    const Json& old_content = member(old, "content");
    Json content = Json::array();
    auto& elements = content.get_ref<Json::array_t&>();
    elements.reserve(node.children.size());
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      Step step(*this, std::to_string(i));
      elements.push_back(run(element(base_content, i), element(old_content, i), node.children[i]));
    }
    return Json::object(
        {{"gui_collapsed", flag(base, old, "gui_collapsed")}, {"content", std::move(content)}});
  }

  // The element template is carried first, so that old elements past the base's length are
  // measured against a template that has already kept its old values.
  Json vector(const Json& base, const Json& old, const SchemaNode& node) {
    const SchemaNode& element_node = node.children.front();
    Json element_template;
    {
      Step step(*this, "element");
      element_template = run(member(base, "element"), member(old, "element"), element_node);
    }
    const Json& base_content = member(base, "content");
    const Json& old_content = member(old, "content");
    Json content;
    // An old content array sets the length. Elements up to the base's length are paired with the
    // base element at the same index; later ones are paired with the template.
    if (old_content.is_array()) {
      const auto& old_elements = old_content.get_ref<const Json::array_t&>();
      content = Json::array();
      auto& elements = content.get_ref<Json::array_t&>();
      elements.reserve(old_elements.size());
      for (std::size_t i = 0; i < old_elements.size(); ++i) {
        const Json& b = base_content.is_array() && i < base_content.size()
                            ? element(base_content, i)
                            : element_template;
        Step step(*this, std::to_string(i));
        elements.push_back(run(b, old_elements[i], element_node));
      }
    } else {
      // Without an old array the base's elements are kept as they are, not trimmed or changed.
      content = base_content;
    }
    return Json::object({{"gui_collapsed", flag(base, old, "gui_collapsed")},
                         {"element", std::move(element_template)},
                         {"content", std::move(content)}});
  }

  // The base value of a carried dictionary entry: the base content's member of that key when
  // the content is an object holding it, else the new value template. (The base is written
  // from a typed session, whose content is an array of pairs, so its entries are never a base:
  // an entry that no longer has its old members gets the template's, not those of a default
  // entry that merely shares its key.)
  static const Json* base_entry(const Json& base_content, const std::string& key) {
    if (!base_content.is_object()) return nullptr;
    const auto& entries = base_content.get_ref<const Json::object_t&>();
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
  }

  // Old content may be an object (key to value) or this system's own array of [key, value] pairs;
  // either way the result is the pair array.
  Json dictionary(const Json& base, const Json& old, const SchemaNode& node) {
    const SchemaNode& value_node = node.children.front();
    Json value_template;
    {
      Step step(*this, "value");
      value_template = run(member(base, "value"), member(old, "value"), value_node);
    }
    const Json& old_key = member(old, "key");
    const Json& base_content = member(base, "content");
    const Json& old_content = member(old, "content");

    // Each carried entry is checked against the value schema, with the key added to the note path.
    auto carry = [&](Json::array_t& out, const std::string& key, const Json& old_value) {
      const Json* b = base_entry(base_content, key);
      Step step(*this, key);
      out.push_back(Json::array({Json(key), run(b ? *b : value_template, old_value, value_node)}));
    };

    Json content;
    if (old_content.is_object()) {
      content = Json::array();
      auto& elements = content.get_ref<Json::array_t&>();
      for (const auto& [key, value] : old_content.get_ref<const Json::object_t&>())
        carry(elements, key, value);
    } else if (old_content.is_array()) {
      // The array of [key, value] pairs is the shape this system itself writes: carrying only
      // the object shape would lose every button mapping and decoder option on an upgrade.
      content = Json::array();
      auto& elements = content.get_ref<Json::array_t&>();
      std::size_t index = 0;
      for (const auto& pair : old_content.get_ref<const Json::array_t&>()) {
        // Only a two-member array whose first member is a string counts as a pair. Anything else
        // is dropped and noted under the entry's index, for example content.2.
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string()) {
          carry(elements, pair[0].get_ref<const std::string&>(), pair[1]);
        } else {
          Step step(*this, "content." + std::to_string(index));
          note("an entry that is not a [key, value] pair was dropped");
        }
        ++index;
      }
    } else {
      // When the old content is neither an object nor an array, the base's entries stand.
      content = base_content;
    }
    // The key setting is taken from the old document when it is a string, as for Text nodes.
    return Json::object({{"gui_collapsed", flag(base, old, "gui_collapsed")},
                         {"key", old_key.is_string() ? old_key : member(base, "key")},
                         {"value", std::move(value_template)},
                         {"content", std::move(content)}});
  }

  FallbackNotes* notes_;
  std::string path_;
};

// Every merge error starts with this prefix, which MergeOutcome::error documents.
constexpr std::string_view kExtrapolationError =
    "Error while deserializing extrapolated session settings: ";

// The known clients of a document, carried one by one: a client that does not read is dropped
// and noted, the others keep their addresses and trust.
ClientConnections carry_clients(const Json& clients, const ClientConnections& fallback,
                                FallbackNotes& notes) {
  // The caller passes the current session's own clients when the document has none, so only a
  // document with a non-object value reaches this branch.
  if (!clients.is_object()) {
    notes.push_back("client_connections: not an object (" + engine::describe(clients) +
                    "); the known clients are kept");
    return fallback;
  }
  // The result holds only the clients that read, so a client of the current session that the
  // document leaves out is not kept.
  ClientConnections out;
  for (const auto& [key, value] : clients.get_ref<const Json::object_t&>()) {
    try {
      out.insert_or_assign(key, read<ClientConnectionConfig>(value));
    } catch (const ReadError& e) {
      notes.push_back("client_connections." + key + ": dropped: " + e.what());
    }
  }
  return out;
}

}  // namespace

Json session_settings_to_runtime_json(const Json& stored, const SchemaNode& node) {
  return to_runtime(stored, node);
}

Json extrapolate_session_settings(const Json& base, const Json& old, const SchemaNode& node,
                                  FallbackNotes* notes) {
  return Extrapolation(notes).run(base, old, node);
}

// The schema is rebuilt from fresh defaults on each call, so the conversion always follows the
// declarations of the running build.
Settings session_to_settings(const SessionConfig& session) {
  const Json stored = write(session.session_settings);
  const SchemaNode schema = build_settings_schema(build_default_settings());
  try {
    return read<Settings>(session_settings_to_runtime_json(stored, schema));
  } catch (const ReadError& e) {
    std::fprintf(stderr, "session_to_settings: the stored settings do not convert: %s\n", e.what());
    // A ReadError here means the stored and runtime declarations disagree, and the program stops
    // rather than returning partial settings.
    std::abort();
  }
}

MergeOutcome merge_session_from_json(SessionConfig& session, const Json& document) {
  MergeOutcome outcome;
  // A document that already reads as a SessionConfig replaces the session at once, with no notes
  // and no error.
  try {
    session = read<SessionConfig>(document);
    return outcome;
  } catch (const ReadError&) {
    // Not a current session: carried forward below.
  }

  // From here on, the session's own values are the base: the settings for extrapolation and the
  // fallback for each root member.
  const Json current = write(session);
  const SettingsDefault defaults = build_default_settings();

  std::optional<Json> extrapolated;
  const Json& old_settings = member(document, "session_settings");
  // Without an object document holding session_settings nothing is extrapolated, and the outcome
  // below is the "Unexpected None" error with default settings.
  if (document.is_object() && document.contains("session_settings")) {
    extrapolated = extrapolate_session_settings(member(current, "session_settings"), old_settings,
                                                build_settings_schema(defaults), &outcome.notes);
  }

  const ClientConnections clients =
      carry_clients(document.is_object() && document.contains("client_connections")
                        ? member(document, "client_connections")
                        : member(current, "client_connections"),
                    session.client_connections, outcome.notes);

  // Built from the current session's keys, so a root member of the document that the session does
  // not declare is ignored.
  Json candidate = Json::object();
  auto& entries = candidate.get_ref<Json::object_t&>();
  for (const auto& [key, value] : current.get_ref<const Json::object_t&>()) {
    // Default settings go into the candidate so that this read checks only the other members. The
    // extrapolated settings are read separately below, so a settings failure cannot lose the
    // clients or version.
    if (key == "session_settings")
      entries.insert_or_assign(key, write(defaults));
    else if (key == "client_connections")
      entries.insert_or_assign(key, write(clients));
    else if (document.is_object() && document.contains(key))
      entries.insert_or_assign(key, document.at(key));
    else
      entries.insert_or_assign(key, value);
  }

  // If the candidate fails to read, only server_version and openvr_config come from a fresh
  // session; the carried clients are kept.
  SessionConfig result;
  try {
    result = read<SessionConfig>(std::move(candidate));
  } catch (const ReadError& e) {
    outcome.notes.push_back(std::string("server_version or openvr_config did not read (") +
                            e.what() + "); a fresh session's are taken");
    result = default_session();
    result.client_connections = clients;
  }

  // Any settings failure leaves the session with the default settings and sets the error, while
  // the other members stay as merged and the notes are still returned.
  if (!extrapolated) {
    outcome.error = std::string(kExtrapolationError) + "Unexpected None";
  } else {
    try {
      result.session_settings = read<SettingsDefault>(std::move(*extrapolated));
    } catch (const ReadError& e) {
      outcome.error = std::string(kExtrapolationError) + e.what();
    }
  }
  if (outcome.error) result.session_settings = defaults;
  // The caller's session is assigned only here, once the result is complete.
  session = std::move(result);
  return outcome;
}

}  // namespace quor::session
