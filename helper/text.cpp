/*
 * Uses ICU to repair UTF-8 and to cut text at grapheme-cluster boundaries. validUtf8 round-trips
 * the bytes through UTF-16 with substitution; firstCharacters walks a character break iterator
 * over the UTF-8 text.
 */
#include "helper/text.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>
#include <vector>

namespace kestrova::helper {

namespace {
constexpr UChar32 kReplacement = 0xFFFD;
}

std::string validUtf8(std::string_view bytes) {
  // Empty input returns early; any ICU failure below also gives an empty string.
  if (bytes.empty()) return {};
  // Every byte becomes at most one UTF-16 unit, and every unit at most three UTF-8 bytes.
  std::vector<UChar> wide(bytes.size());
  int32_t wideLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, bytes.data(),
                       static_cast<int32_t>(bytes.size()), kReplacement, nullptr, &status);
  if (U_FAILURE(status)) return {};
  // Sized for the worst case of three UTF-8 bytes per UTF-16 unit, then cut to the real length.
  std::string text(static_cast<std::size_t>(wideLength) * 3, '\0');
  int32_t textLength = 0;
  u_strToUTF8(text.data(), static_cast<int32_t>(text.size()), &textLength, wide.data(), wideLength,
              &status);
  if (U_FAILURE(status)) return {};
  text.resize(static_cast<std::size_t>(textLength));
  return text;
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status), &ubrk_close);
  // If ICU cannot open the text or the iterator, the text is returned uncut.
  if (U_FAILURE(status)) return std::string(text);
  ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Over UTF-8 text the boundaries are byte offsets.
  int32_t end = ubrk_first(breaks.get());
  for (std::size_t n = 0; n < count; ++n) {
    const int32_t next = ubrk_next(breaks.get());
    // With fewer than count clusters the whole text is returned.
    if (next == UBRK_DONE) return std::string(text);
    end = next;
  }
  // With count 0 the end stays at the first boundary, 0, giving an empty string.
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

}  // namespace kestrova::helper
