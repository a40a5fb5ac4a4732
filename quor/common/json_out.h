// Small compact-JSON writing helpers shared by every record writer of the core: numbers in the
// form peers read back exactly, strings with the standard escapes, no whitespace anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::common {

// The shortest decimal that reads back to the same single-precision value, always with a
// fraction or exponent ("160.0", "0.25", "1e20", "1.5e-7"); NaN and infinities as null.
void append_f32(std::string& out, float v);
void append_optional_f32(std::string& out, const std::optional<float>& v);
void append_u64(std::string& out, std::uint64_t v);
void append_bool(std::string& out, bool v);
// A JSON string literal: quote, backslash and control characters escaped, other bytes as is.
void append_json_string(std::string& out, std::string_view s);
// "name": with the leading comma when `first` is false.
void append_key(std::string& out, std::string_view name, bool first = false);

}  // namespace quor::common
