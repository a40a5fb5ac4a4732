// Text helpers of the helper: UTF-8 repair and cutting at user-perceived characters (ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::helper {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

// At most the first `count` user-perceived characters (grapheme clusters) of UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace kestrova::helper
