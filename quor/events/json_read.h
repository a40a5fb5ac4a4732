// Reading records from JSON text with the error texts peers and the dashboard rely on. The text
// is first read with nlohmann's SAX interface into a small tree that keeps every object member
// in order, duplicates included, so a record reader can report "duplicate field" and name the
// first problem in input order. Nesting deeper than 127 levels is refused while reading.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor/common/wire.h"

namespace quor::events {

class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;  // in input order, duplicates kept
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// One JSON value with nothing but whitespace after it.
JsonNode parse_json_node(std::string_view text);
// A generic value: for duplicate keys the last one wins.
nlohmann::json to_json_value(const JsonNode& node);

// "integer `5`", "string \"x\"", "map", ...: what a reader found instead of what it expected.
std::string describe(const JsonNode& node);
[[noreturn]] void invalid_type(const JsonNode& node, std::string_view expected);
[[noreturn]] void invalid_type_text(std::string_view found, std::string_view expected);

bool read_bool(const JsonNode& n);
float read_f32(const JsonNode& n);
std::uint32_t read_u32(const JsonNode& n);
std::uint64_t read_u64(const JsonNode& n);
std::string read_string(const JsonNode& n);
common::Duration read_duration(const JsonNode& n);

template <class T, class Read>
std::optional<T> read_optional(const JsonNode& n, Read read) {
  if (n.kind == JsonNode::Kind::Null) return std::nullopt;
  return read(n);
}

// Elements of a JSON array; anything else is "invalid type ..., expected a sequence".
template <class T, class Read>
std::vector<T> read_list(const JsonNode& n, Read read) {
  if (n.kind != JsonNode::Kind::Array) invalid_type(n, "a sequence");
  std::vector<T> out;
  for (const auto& item : n.items) out.push_back(read(item));
  return out;
}

// An array of exactly `size` elements (quaternions, vectors, fixed pairs).
const std::vector<JsonNode>& fixed_array(const JsonNode& n, std::size_t size,
                                         std::string_view expecting);

struct Field {
  std::string_view name;
  bool optional;
  std::function<void(const JsonNode&)> read;
};

// A record in object form (names matched exactly, unknown keys skipped, duplicates and missing
// required fields reported) or in array form (exactly the fields, in order). `expecting` is
// "struct Name" or "struct variant Enum::Name".
void read_record(const JsonNode& n, std::string_view expecting,
                 std::initializer_list<Field> fields);

// An externally tagged enum: a bare name for a variant without data, or a one-key object.
struct Variant {
  std::string_view name;
  enum class Shape { Unit, Newtype, Struct } shape;
  std::function<void(const JsonNode&)> read;  // reads the value (null for Unit)
};
void read_external_enum(const JsonNode& n, std::span<const Variant> variants);

// "unknown variant `x`, expected one of `a`, `b`"
[[noreturn]] void unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace quor::events
