/*
 * Maps a key name to its list position through the stored variant's names.
 */
#include "quor/session/openvr_property_keys.h"

namespace quor::session {

std::size_t openvr_prop_key_index_from_name(std::string_view name) {
  return engine::match_variant(engine::enum_name_list<OpenvrPropKeyDefaultVariant>, name);
}

}  // namespace quor::session
