// UTF-8 for text that comes from outside (the headset's statistics, the game prompt file):
// decoding never fails, each broken sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::encoder {

std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view text);

}  // namespace kestrova::encoder
