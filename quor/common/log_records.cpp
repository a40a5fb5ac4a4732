#include "quor/common/log_records.h"

namespace quor::common {

std::optional<LogSeverity> log_severity_from_name(std::string_view name) {
  for (std::uint32_t i = 0; i < kLogSeverityNames.size(); ++i) {
    if (kLogSeverityNames[i] == name) return log_severity_from_index(i);
  }
  return std::nullopt;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence that starts `text` (two to four bytes), or 0.
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not characters.
  if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

// C1 controls and the bidirectional embeddings, overrides and isolates: a terminal acts on
// them, or shows the rest of the line reordered. The line and paragraph separators (U+2028,
// U+2029): a reader that splits lines on them would see the rest as a line of its own.
bool escaped_code_point(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::size_t append_escaped_character(std::string_view text, std::string& out) {
  const char c = text.front();
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
    return 1;
  }
  char32_t code = 0;
  const std::size_t length = utf8_sequence(text, code);
  if (length == 0) {
    // One replacement character for each byte that starts no character.
    out += "\xEF\xBF\xBD";
    return 1;
  }
  if (escaped_code_point(code)) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  } else {
    out.append(text.substr(0, length));
  }
  return length;
}

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) text.remove_prefix(append_escaped_character(text, out));
  return out;
}

}  // namespace quor::common
