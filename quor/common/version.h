// The core's own version, the protocol text and id derived from it, and path ids: stable 64-bit
// names of input and device paths that travel in packets instead of the texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quor::common {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build_metadata;
};

// Parses "major.minor.patch[-pre][+build]"; nothing for any other text.
bool parse_semantic_version(std::string_view text, SemanticVersion& out);

// Parsed once, on first use, then shared read-only.
const SemanticVersion& server_version();
bool version_is_nightly(const SemanticVersion& v = server_version());
bool version_is_stable(const SemanticVersion& v = server_version());
std::string protocol_id_text(const SemanticVersion& v = server_version());
std::uint64_t protocol_id();

// SipHash-1-3 with a zero key over the text's bytes and one trailing 0xFF: the same text gives
// the same id in every process and on every machine.
std::uint64_t hash_path_id(std::string_view path);

// Containers keyed by path id. Only the ids are stable; container order is not.
using PathIdSet = std::unordered_set<std::uint64_t>;
template <class V>
using PathIdMap = std::unordered_map<std::uint64_t, V>;

// Inserts every (id, value) entry; an id already present gets the new value.
template <class V, class Entries>
void extend_path_id_map(PathIdMap<V>& map, const Entries& entries) {
  for (const auto& [id, value] : entries) map.insert_or_assign(id, value);
}

template <class Entries>
PathIdMap<PathIdSet> path_id_set_from_array(const Entries& entries) {
  PathIdMap<PathIdSet> map;
  extend_path_id_map(map, entries);
  return map;
}

// Returns whether `id` was already present; a present id leaves the set unchanged.
inline bool insert_path_id(PathIdSet& set, std::uint64_t id) {
  return !set.insert(id).second;
}

}  // namespace quor::common
