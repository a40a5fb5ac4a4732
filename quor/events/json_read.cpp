/*
 * Parses JSON text into a JsonNode tree through SAX callbacks, then reads nodes into booleans,
 * numbers, strings, durations, records and externally tagged enums, throwing ReadError with fixed
 * message texts. TreeBuilder keeps a stack of pointers to the open containers, and each new value
 * is placed in the innermost one, or in root when none is open. The readers share describe,
 * invalid_type and invalid_value, so each failure names what was found and what was expected.
 * read_record and read_external_enum hand each field or variant value to a caller-supplied
 * callback.
 */
#include "quor/events/json_read.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include "quor/common/json_out.h"

namespace quor::events {

namespace {

using Kind = JsonNode::Kind;

// Entering an object or array spends one level of this budget; reaching zero fails.
constexpr std::size_t kNestingBudget = 128;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonNode root;
  std::string error;

  bool null() override { return leaf(Kind::Null); }
  bool boolean(bool v) override {
    JsonNode* n = place();
    n->kind = Kind::Bool;
    n->boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    JsonNode* n = place();
    // Non-negative integers become Unsigned even when reported as signed, so 5 reaches read_u64 as
    // Unsigned and only negatives such as -1 become Signed.
    if (v >= 0) {
      n->kind = Kind::Unsigned;
      n->u = static_cast<std::uint64_t>(v);
    } else {
      n->kind = Kind::Signed;
      n->i = v;
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNode* n = place();
    n->kind = Kind::Unsigned;
    n->u = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    JsonNode* n = place();
    n->kind = Kind::Float;
    n->d = v;
    return true;
  }
  bool string(string_t& v) override {
    JsonNode* n = place();
    n->kind = Kind::String;
    n->s = std::move(v);
    return true;
  }
  // Binary payloads are kept only as Null nodes.
  bool binary(binary_t&) override { return leaf(Kind::Null); }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  // The key waits here until place() moves it into the member created for the next value.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix; the rest names the position.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    error = what;
    return false;
  }

 private:
  // With no container open, the value is the document itself and goes to root. Otherwise it is
  // appended to the innermost container: as an item of an array, or as a member of an object under
  // the pending key.
  JsonNode* place() {
    if (stack_.empty()) {
      last_ = &root;
      return last_;
    }
    JsonNode* top = stack_.back();
    if (top->kind == Kind::Array) {
      last_ = &top->items.emplace_back();
    } else {
      last_ = &top->members.emplace_back(JsonMember{std::move(key_), JsonNode{}}).value;
    }
    return last_;
  }
  bool leaf(Kind k) {
    place()->kind = k;
    return true;
  }
  bool open(Kind k) {
    // The stack size counts the open containers. With 126 open, 127 >= 128 is false, so a 127th
    // container opens; with 127 open, the next one fails.
    if (stack_.size() + 1 >= kNestingBudget) {
      error = "recursion limit exceeded";
      return false;
    }
    // The node is placed before it is pushed, so a new container lands inside its parent rather
    // than inside itself.
    JsonNode* n = place();
    n->kind = k;
    // A node on the stack never moves: only the innermost open container grows.
    stack_.push_back(n);
    return true;
  }

  std::vector<JsonNode*> stack_;
  std::string key_;
  JsonNode* last_ = nullptr;
};

// to_chars writes the shortest text that reads back to the same value. The ".0" keeps 5.0 from
// printing as "5", while "1e+21", inf and nan are left as they are.
std::string format_double(double d) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

[[noreturn]] void fail(std::string text) {
  throw ReadError(std::move(text));
}

[[noreturn]] void invalid_value(const std::string& found, std::string_view expected) {
  fail("invalid value: " + found + ", expected " + std::string(expected));
}

// For example, a Signed -3 gives "integer `-3`" and an Unsigned 7 gives "integer `7`".
std::string integer_text(const JsonNode& n) {
  return "integer `" + (n.kind == Kind::Signed ? std::to_string(n.i) : std::to_string(n.u)) + "`";
}

// For example, {a} gives "`a`", {a,b} gives "`a` or `b`", and {a,b,c} gives "one of `a`, `b`,
// `c`".
std::string backticked_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

}  // namespace

JsonNode parse_json_node(std::string_view text) {
  TreeBuilder builder;
  // The final true makes sax_parse demand that only whitespace follows the value. A false return
  // comes from a failed callback, open() or parse_error, which sets the message.
  bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

nlohmann::json to_json_value(const JsonNode& n) {
  switch (n.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return n.boolean;
    case Kind::Unsigned:
      return n.u;
    case Kind::Signed:
      return n.i;
    case Kind::Float:
      return n.d;
    case Kind::String:
      return n.s;
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : n.items) out.push_back(to_json_value(item));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      // nlohmann::json objects are keyed maps by default, so members come out sorted by key, not
      // in input order.
      for (const auto& [k, v] : n.members) out[k] = to_json_value(v);
      return out;
    }
  }
  // Reached only if kind holds a value outside the enumerators.
  return nullptr;
}

std::string describe(const JsonNode& n) {
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
    case Kind::Signed:
      return integer_text(n);
    case Kind::Float:
      return "floating point `" + format_double(n.d) + "`";
    case Kind::String: {
      std::string out = "string ";
      // The string is shown quoted and escaped as JSON, while containers are named without their
      // contents.
      common::append_json_string(out, n.s);
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

void invalid_type_text(std::string_view found, std::string_view expected) {
  fail("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

void invalid_type(const JsonNode& n, std::string_view expected) {
  invalid_type_text(describe(n), expected);
}

void unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  fail("unknown variant `" + std::string(name) + "`, expected " + backticked_list(names));
}

bool read_bool(const JsonNode& n) {
  if (n.kind != Kind::Bool) invalid_type(n, "a boolean");
  return n.boolean;
}

float read_f32(const JsonNode& n) {
  double d;
  switch (n.kind) {
    // Integers are accepted as well. They go through double first, so a u64 above 2^53 is already
    // rounded before the float conversion.
    case Kind::Unsigned:
      d = static_cast<double>(n.u);
      break;
    case Kind::Signed:
      d = static_cast<double>(n.i);
      break;
    case Kind::Float:
      d = n.d;
      break;
    default:
      invalid_type(n, "f32");
  }
  // Out of float's range a plain conversion is undefined; round as the hardware would.
  constexpr double kRoundsToMax = 3.4028235677973366e38;  // FLT_MAX plus half an ulp
  if (std::fabs(d) <= FLT_MAX) return static_cast<float>(d);
  // For example, 3.4028235e38 gives FLT_MAX and 3.5e38 gives +infinity.
  if (std::fabs(d) < kRoundsToMax) return d > 0 ? FLT_MAX : -FLT_MAX;
  return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

std::uint64_t read_u64(const JsonNode& n) {
  // The Signed check comes first, so -1 gives "invalid value: integer `-1`, expected u64" rather
  // than an invalid-type message.
  if (n.kind == Kind::Signed) invalid_value(integer_text(n), "u64");
  if (n.kind != Kind::Unsigned) invalid_type(n, "u64");
  return n.u;
}

std::uint32_t read_u32(const JsonNode& n) {
  if (n.kind == Kind::Signed) invalid_value(integer_text(n), "u32");
  if (n.kind != Kind::Unsigned) invalid_type(n, "u32");
  // For example, 4294967296 fits u64 but is reported as an invalid value for u32.
  if (n.u > std::numeric_limits<std::uint32_t>::max()) invalid_value(integer_text(n), "u32");
  return static_cast<std::uint32_t>(n.u);
}

std::string read_string(const JsonNode& n) {
  if (n.kind != Kind::String) invalid_type(n, "a string");
  return n.s;
}

common::Duration read_duration(const JsonNode& n) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  // Both fields are required. The record may be an object or a two-element array [secs, nanos].
  read_record(n, "struct Duration",
              {{"secs", false, [&](const JsonNode& v) { secs = read_u64(v); }},
               {"nanos", false, [&](const JsonNode& v) { nanos = read_u32(v); }}});
  constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  // Whole seconds held in nanos carry into secs. For example, secs 1 and nanos 2'500'000'000 give
  // secs 3 and nanos 500'000'000.
  if (nanos >= kNanosPerSec) {
    if (secs == std::numeric_limits<std::uint64_t>::max()) fail("overflow deserializing Duration");
    secs += nanos / kNanosPerSec;
    nanos %= kNanosPerSec;
  }
  return {secs, nanos};
}

const std::vector<JsonNode>& fixed_array(const JsonNode& n, std::size_t size,
                                         std::string_view expecting) {
  if (n.kind != Kind::Array) invalid_type(n, expecting);
  // Too few elements give "invalid length"; too many give "trailing characters". For example, with
  // size 2, three items fail as trailing characters.
  if (n.items.size() < size) {
    fail("invalid length " + std::to_string(n.items.size()) + ", expected " +
         std::string(expecting));
  }
  if (n.items.size() > size) fail("trailing characters");
  return n.items;
}

void read_record(const JsonNode& n, std::string_view expecting,
                 std::initializer_list<Field> fields) {
  if (n.kind == Kind::Array) {
    // For example, two fields and "struct Duration" give "struct Duration with 2 elements". Fields
    // are then read by position.
    std::string with = std::string(expecting) + " with " + std::to_string(fields.size()) +
                       (fields.size() == 1 ? " element" : " elements");
    const auto& items = fixed_array(n, fields.size(), with);
    std::size_t i = 0;
    for (const Field& f : fields) f.read(items[i++]);
    return;
  }
  if (n.kind != Kind::Object) invalid_type(n, expecting);
  // seen is indexed by each field's position in `fields`. Members are read in input order, so the
  // first bad member is the one reported.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : n.members) {
    std::size_t i = 0;
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
      ++i;
    }
    // Keys that match no field are skipped without error.
    if (!match) continue;
    if (seen[i]) fail("duplicate field `" + key + "`");
    seen[i] = true;
    match->read(value);
  }
  // Missing required fields are reported only after every present member has been read.
  std::size_t i = 0;
  for (const Field& f : fields) {
    if (!seen[i++] && !f.optional) fail("missing field `" + std::string(f.name) + "`");
  }
}

void read_external_enum(const JsonNode& n, std::span<const Variant> variants) {
  std::vector<std::string_view> names;
  for (const auto& v : variants) names.push_back(v.name);
  // unknown_variant never returns, so the lambda needs no return after its loop.
  auto find = [&](const std::string& name) -> const Variant& {
    for (const auto& v : variants) {
      if (v.name == name) return v;
    }
    unknown_variant(name, names);
  };
  if (n.kind == Kind::String) {
    const Variant& v = find(n.s);
    // A bare name is accepted only for Unit variants, whose callback receives a Null node.
    if (v.shape == Variant::Shape::Newtype) invalid_type_text("unit variant", "newtype variant");
    if (v.shape == Variant::Shape::Struct) invalid_type_text("unit variant", "struct variant");
    v.read(JsonNode{});
    return;
  }
  if (n.kind != Kind::Object || n.members.empty()) fail("expected value");
  // The first member names the variant, and a Unit variant's value must be null. Extra members are
  // rejected only after reading the first, so {"A":null,"B":1} runs A's callback and then fails.
  const auto& [key, value] = n.members.front();
  const Variant& v = find(key);
  if (v.shape == Variant::Shape::Unit && value.kind != Kind::Null) invalid_type(value, "unit");
  v.read(value);
  if (n.members.size() > 1) fail("expected value");
}

}  // namespace quor::events
