#pragma once

// The stored twin of a choice whose variants carry no data: a record holding only `variant`.
// One template serves every such twin; each alias gives its record name, so errors still name
// the twin ("struct CodecTypeDefault with 1 element").

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "quor/session/settings_engine.h"

namespace quor::session {

template <std::size_t N>
struct RecordName {
  char text[N]{};
  constexpr RecordName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <RecordName Name, UnitEnum V>
struct UnitChoiceDefault {
  static constexpr std::string_view record_name = Name.view();
  V variant = enum_table<V>().names[0].value;  // an enum's zero may name no variant
  static constexpr auto fields() {
    return std::tuple{field("variant", &UnitChoiceDefault::variant)};
  }
  friend bool operator==(const UnitChoiceDefault&, const UnitChoiceDefault&) = default;
};

}  // namespace quor::session
