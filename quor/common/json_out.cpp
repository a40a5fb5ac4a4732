/*
 * Appends compact JSON values to a caller's string: floats as the shortest digits that read back
 * to the same single-precision value, unsigned integers, booleans and escaped string literals.
 * Each function only appends, so a record writer builds an object by calling append_key and then
 * one value writer, in turn.
 */
#include "quor/common/json_out.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quor::common {

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0f) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi reads a signed exponent such as "+02" or "-01".
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  // `digits` read as an integer times 10^k; kk is the position of the decimal point.
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);
  // Example: 160.0f gives "1.6e+02", so digits "16", exp10 2, k 1, kk 3, and the first branch
  // writes "160.0". Another: 0.25f gives "2.5e-01", so k -2, kk 0, and the third branch writes
  // "0.25".
  const int kk = length + k;
  if (negative) out += '-';
  // The point lies at or past the last digit: a whole number of up to 13 digits, padded with
  // zeros.
  if (k >= 0 && kk <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_optional_f32(std::string& out, const std::optional<float>& v) {
  if (v) {
    append_f32(out, *v);
  } else {
    out += "null";
  }
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_bool(std::string& out, bool v) {
  out += v ? "true" : "false";
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_key(std::string& out, std::string_view name, bool first) {
  if (!first) out += ',';
  append_json_string(out, name);
  out += ':';
}

}  // namespace quor::common
