/*
 * Turns JSON text into a value tree and reads scalar kinds out of it, throwing ReadError with a
 * single message on any failure. parse_json_text drives a SAX builder that refuses deep nesting
 * and, when given a DuplicateKeys, notes every key repeated within one object, keyed by that
 * object's address. split_enum later adds that count to the object's size, so a map whose repeated
 * key was merged into one entry is still refused. The error helpers share one wording, built from
 * describe. IpAddress and SemVer parse and format their text forms here as well.
 */
#include "quor/session/engine/read.h"

#include <arpa/inet.h>

#include <cfloat>
#include <charconv>

namespace quor::session {

// Objects are looked up by address, so this only answers for the very object tree that the builder
// filled; an object with nothing noted has no repeats.
bool DuplicateKeys::contains(const Json::object_t* object, std::string_view key) const {
  auto it = seen_.find(object);
  if (it == seen_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), key) != it->second.end();
}

// The number of entries noted for this object, zero when none; split_enum adds it to the map's
// size to recover the number of keys the text held.
std::size_t DuplicateKeys::count(const Json::object_t* object) const {
  auto it = seen_.find(object);
  return it == seen_.end() ? 0 : it->second.size();
}

namespace {

// Builds a JSON value from SAX events. Unlike the library's own builder it counts depth and
// refuses nesting past kMaxJsonDepth, and it notes repeated keys instead of losing them.
class TextBuilder {
 public:
  // A null `duplicates` is allowed; repeats are then merged without being noted.
  explicit TextBuilder(DuplicateKeys* duplicates) : duplicates_(duplicates) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return put(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(Json(n)); }
  bool number_float(Json::number_float_t n, const std::string&) { return put(Json(n)); }
  bool string(std::string& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // try_emplace leaves a null slot for a new key and returns the existing slot for a repeat, so
  // the later value overwrites it. For example, {"a":1,"a":2} reads as a=2 with one note for "a".
  // The slot pointer stays valid while later keys are added because object entries are map nodes.
  bool key(std::string& k) {
    auto& entries = stack_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = entries.try_emplace(k);
    if (!inserted && duplicates_) duplicates_->add(&entries, k);
    slot_ = &it->second;  // a repeated key keeps the last value, as a JSON object does
    return true;
  }
  // Keeps the library's message; returning false stops the parse, and parse_json_text throws it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // The first value becomes the root, a value inside an array is appended, and otherwise it fills
  // the slot named by the last key. The returned address is what open pushes.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& elements = top->get_ref<Json::array_t&>();
      // The push may move earlier elements, but any container among them is already closed and off
      // the stack, so every pointer on the stack stays valid.
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  // The depth check runs before placing anything: with kMaxJsonDepth containers open, the next one
  // fails and nothing is added.
  bool open(Json::value_t kind) {
    if (stack_.size() >= kMaxJsonDepth)
      return fail("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    stack_.push_back(place(Json(kind)));
    return true;
  }

  // Pairs are balanced by the parser, so the stack is never empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }

  DuplicateKeys* duplicates_;
  Json root_;
  // The open containers, innermost last.
  std::vector<Json*> stack_;
  // Where the next value goes inside the innermost object; it is set by each key.
  Json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

// The SAX parse also fails on text left after the value, reporting the builder's message.
Json parse_json_text(std::string_view text, DuplicateKeys* duplicates) {
  TextBuilder builder(duplicates);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) throw ReadError(builder.error());
  return builder.take();
}

namespace engine {

namespace {
// Compact output that replaces invalid UTF-8 instead of throwing, so an error text can always be
// built.
std::string dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

// The "found" part of error texts. For example, 3.5 gives "floating point `3.5`", and the string
// hi gives "string "hi"", quoted by dump.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return integer_text(v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return integer_text(v.get<std::int64_t>());
    case Json::value_t::number_float:
      return "floating point `" + dump(v) + "`";
    case Json::value_t::string:
      return "string " + dump(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "binary";
  }
}

std::string integer_text(std::uint64_t v) {
  return "integer `" + std::to_string(v) + "`";
}
std::string integer_text(std::int64_t v) {
  return "integer `" + std::to_string(v) + "`";
}

void invalid_type(const Json& found, std::string_view expected) {
  invalid_type_text(describe(found), expected);
}

void invalid_type_text(std::string_view found, std::string_view expected) {
  throw ReadError("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

void invalid_value(std::string_view found, std::string_view expected) {
  throw ReadError("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t length, std::string_view expected) {
  throw ReadError("invalid length " + std::to_string(length) + ", expected " +
                  std::string(expected));
}

void missing_field(std::string_view name) {
  throw ReadError("missing field `" + std::string(name) + "`");
}

void duplicate_field(std::string_view name) {
  throw ReadError("duplicate field `" + std::string(name) + "`");
}

// Lists the expected names by count. {"Udp","Tcp"} gives "`Udp` or `Tcp`", and three names give
// "one of `A`, `B`, `C`".
void unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  std::string expected;
  if (count == 0) {
    expected = "no variants";
  } else if (count == 1) {
    expected = "`" + std::string(names[0]) + "`";
  } else if (count == 2) {
    expected = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) expected += ", ";
      expected += "`" + std::string(names[i]) + "`";
    }
  }
  throw ReadError("unknown variant `" + std::string(name) + "`, expected " + expected);
}

void bad_ip_address() {
  throw ReadError("invalid IP address syntax");
}

// Integers are taken and rounded to the nearest float. A float whose magnitude is beyond FLT_MAX
// (e.g. 1e39) is an invalid value rather than an infinity.
float read_f32(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Beyond the f32 range the value would become an infinity, which is stored as null and
    // then no longer reads back: refuse it here instead.
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) invalid_value(describe(v), "f32");
    return static_cast<float>(d);
  }
  invalid_type(v, "f32");
}

double read_f64(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  invalid_type(v, "f64");
}

IpAddress read_ip_address(const Json& v) {
  if (!v.is_string()) invalid_type(v, "IP address");
  auto parsed = IpAddress::parse(v.get_ref<const std::string&>());
  if (!parsed) bad_ip_address();
  return *parsed;
}

// The set drops repeated addresses and iterates in IpAddress order, not in file order.
IpAddressSet read_ip_address_set(Json&& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  IpAddressSet out;
  for (const auto& e : v.get_ref<const Json::array_t&>()) out.insert(read_ip_address(e));
  return out;
}

SemVer read_semver(const Json& v) {
  if (!v.is_string()) invalid_type(v, "semver version");
  return SemVer::parse(v.get_ref<const std::string&>());
}

// A plain string is a variant without payload. A map must hold exactly one key, counting noted
// repeats: {"Tcp":1,"Tcp":2} has size 1 plus 1 repeat, so it is refused. The payload is moved out
// of `v`.
EnumAccess split_enum(Json&& v, const ReadContext& ctx) {
  if (v.is_string()) return {std::move(v.get_ref<std::string&>()), std::nullopt};
  if (!v.is_object()) invalid_type(v, "string or map");
  auto& entries = v.get_ref<Json::object_t&>();
  const std::size_t count = entries.size() + (ctx.duplicates ? ctx.duplicates->count(&entries) : 0);
  if (count != 1) invalid_value("map", "map with a single key");
  auto& [name, payload] = *entries.begin();
  return {name, std::optional<Json>(std::move(payload))};
}

// Both a missing payload and a null payload count as unit.
void unit_check(const std::optional<Json>& payload) {
  if (payload && !payload->is_null()) invalid_type(*payload, "unit");
}

}  // namespace engine

// ---- addresses ---------------------------------------------------------------------------------

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  return ip;
}

// Text longer than INET6_ADDRSTRLEN cannot be an address, so it is refused before copying. IPv4 is
// tried first, and v6 is set only for the second attempt.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not cut the text short.
  if (text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  auto dotted = [](const std::uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  };
  if (!v6) return dotted(bytes.data());

  // Groups are taken from the bytes big-endian, so bytes 0x20,0x01 become group 0x2001.
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

  // Only an IPv4-mapped address keeps a dotted tail; glibc's formatter would also dot
  // IPv4-compatible addresses (::a.b.c.d), which the canonical form writes in hexadecimal.
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) return "::ffff:" + dotted(bytes.data() + 12);

  // The longest run of two or more zero groups becomes "::"; the first wins a tie.
  int best_start = -1, best_len = 0;
  // Example: 2001:db8:0:0:1:0:0:1 has zero runs at 2 and 5, both of length 2. The first wins,
  // giving 2001:db8::1:0:0:1. A single zero group stays "0", and all zeros give "::".
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  // After "::" the output already ends in ':', so no separator is added. Groups are written in
  // lowercase hex without leading zeros, at most four digits in buf.
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    auto r = std::to_chars(buf, buf + sizeof buf, groups[i], 16);
    out.append(buf, r.ptr);
  }
  return out;
}

// ---- versions ----------------------------------------------------------------------------------

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

[[noreturn]] void bad_version(std::string_view text, std::string_view why) {
  throw ReadError("invalid semver version \"" + std::string(text) + "\": " + std::string(why));
}

// Refuses an empty part, a leading zero such as "01", and any sign, other character or value
// beyond u64.
std::uint64_t version_number(std::string_view text, std::string_view part, const char* what) {
  if (part.empty()) bad_version(text, std::string("empty ") + what + " number");
  if (part.size() > 1 && part[0] == '0')
    bad_version(text, std::string("leading zero in ") + what + " number");
  std::uint64_t n = 0;
  auto r = std::from_chars(part.data(), part.data() + part.size(), n);
  if (r.ec != std::errc() || r.ptr != part.data() + part.size())
    bad_version(text, std::string("bad ") + what + " number");
  return n;
}

// Splits on '.'; each identifier must be non-empty and use only [0-9A-Za-z-]. With numeric_rules,
// an all-digit identifier may not start with 0: "alpha.01" fails as a pre-release but "001" passes
// as build metadata.
void check_identifiers(std::string_view text, std::string_view ids, bool numeric_rules,
                       const char* what) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = ids.find('.', start);
    const std::string_view id =
        ids.substr(start, dot == std::string_view::npos ? ids.npos : dot - start);
    if (id.empty()) bad_version(text, std::string("empty identifier in ") + what);
    bool digits = true;
    for (char c : id) {
      if (!is_identifier_char(c)) bad_version(text, std::string("invalid character in ") + what);
      digits = digits && c >= '0' && c <= '9';
    }
    if (numeric_rules && digits && id.size() > 1 && id[0] == '0')
      bad_version(text, std::string("leading zero in ") + what);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

}  // namespace

// Build metadata is split off first because it may contain '-'. Then the first '-' starts the
// pre-release, so "1.2.3-rc-1+x-y" gives pre "rc-1" and build "x-y". The rest must have exactly
// two dots.
SemVer SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != rest.npos) {
    v.build = rest.substr(plus + 1);
    check_identifiers(text, v.build, false, "build metadata");
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != rest.npos) {
    v.pre = rest.substr(dash + 1);
    check_identifiers(text, v.pre, true, "pre-release");
    rest = rest.substr(0, dash);
  }
  const auto d1 = rest.find('.');
  const auto d2 = d1 == rest.npos ? rest.npos : rest.find('.', d1 + 1);
  if (d1 == rest.npos || d2 == rest.npos || rest.find('.', d2 + 1) != rest.npos)
    bad_version(text, "expected major.minor.patch");
  v.major = version_number(text, rest.substr(0, d1), "major");
  v.minor = version_number(text, rest.substr(d1 + 1, d2 - d1 - 1), "minor");
  v.patch = version_number(text, rest.substr(d2 + 1), "patch");
  return v;
}

// An empty pre-release or build part is left out along with its sign. parse never produces an
// empty one after a sign, so parsed text writes back the same.
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace quor::session
