#pragma once

// The reader engine: reads any declared kind from a JSON value, a record from its object form
// or its array form, an enum from a name or a single-key object. Every error text comes from
// the six templates in errors.cpp; nothing here formats a message of its own.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>
#include <unordered_map>

#include "quor/session/engine/declare.h"

namespace quor::session {

// Keys met more than once in one object of a parsed text. A JSON value keeps one entry per
// key, so the text reader notes the repeats here and the object form reports them.
class DuplicateKeys {
 public:
  void add(const Json::object_t* object, const std::string& key) { seen_[object].push_back(key); }
  bool contains(const Json::object_t* object, std::string_view key) const;
  std::size_t count(const Json::object_t* object) const;

 private:
  std::unordered_map<const Json::object_t*, std::vector<std::string>> seen_;
};

// Nesting deeper than this is refused while parsing text, before anything recurses on it.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses JSON text without recursion; repeated keys keep the last value and are noted in
// `duplicates` when given. Throws ReadError on bad syntax or too deep nesting.
Json parse_json_text(std::string_view text, DuplicateKeys* duplicates = nullptr);

struct ReadContext {
  const DuplicateKeys* duplicates = nullptr;
};

namespace engine {

// ---- error texts -----------------------------------------------------------------------------
std::string describe(const Json& value);
[[noreturn]] void invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void invalid_type_text(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
[[noreturn]] void missing_field(std::string_view name);
[[noreturn]] void duplicate_field(std::string_view name);
[[noreturn]] void unknown_variant(std::string_view name, const std::string_view* names,
                                  std::size_t count);
[[noreturn]] void bad_ip_address();
std::string integer_text(std::uint64_t v);
std::string integer_text(std::int64_t v);
inline constexpr std::string_view kFewerElements = "fewer elements in array";

// ---- kind traits -----------------------------------------------------------------------------
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class T>
struct is_pair<std::pair<std::string, T>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class T>
struct is_text_map<std::map<std::string, T>> : std::true_type {};

template <class T>
inline constexpr bool is_integer_kind =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>;

template <class T>
constexpr std::string_view integer_word() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <Record R>
inline constexpr auto fields_of = R::fields();

template <Record R>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_const_t<decltype(fields_of<R>)>>;

template <Record R>
inline constexpr auto field_names = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields_of<R>).name...};
}
(std::make_index_sequence<field_count<R>>{});

template <Record R, std::size_t I>
using field_type = typename std::remove_cvref_t<decltype(std::get<I>(fields_of<R>))>::value_type;

// Calls f(std::integral_constant<size_t, I>, field I) for every field in declaration order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(fields_of<R>)), ...);
  }
  (std::make_index_sequence<field_count<R>>{});
}

template <Record R, class F>
void with_field(std::size_t index, F&& f) {
  for_each_field<R>([&](auto i, const auto& fld) {
    if (i.value == index) f(i, fld);
  });
}

// Position of `key` in the record's key list, or the key count when it names no field.
template <Record R>
std::size_t field_index(std::string_view key) {
  const auto& names = field_names<R>;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == key.size() && names[i] == key) return i;
  return names.size();
}

template <Record R>
std::string record_expectation() {
  return "struct " + std::string(R::record_name);
}

template <Record R>
std::string length_expectation() {
  constexpr std::size_t n = field_count<R>;
  return record_expectation<R>() + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

template <UnitEnum E>
inline constexpr auto enum_name_list = [] {
  constexpr auto table = enum_table<E>();
  std::array<std::string_view, table.names.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = table.names[i].name;
  return out;
}();

template <DataEnum D>
inline constexpr auto variant_name_list = [] {
  std::array<std::string_view, D::variants.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = D::variants[i].name;
  return out;
}();

template <class T>
std::string expecting() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (is_integer_kind<T>)
    return std::string(integer_word<T>());
  else if constexpr (std::is_same_v<T, Usize>)
    return "usize";
  else if constexpr (std::is_same_v<T, float>)
    return "f32";
  else if constexpr (std::is_same_v<T, double>)
    return "f64";
  else if constexpr (is_optional<T>::value)
    return expecting<typename T::value_type>();
  else if constexpr (is_vector<T>::value || std::is_same_v<T, IpAddressSet>)
    return "a sequence";
  else if constexpr (is_text_map<T>::value)
    return "a map";
  else if constexpr (is_std_array<T>::value)
    return "an array of length " + std::to_string(std::tuple_size_v<T>);
  else if constexpr (is_pair<T>::value)
    return "a tuple of size 2";
  else if constexpr (std::is_same_v<T, IpAddress>)
    return "IP address";
  else if constexpr (std::is_same_v<T, SemVer>)
    return "semver version";
  else if constexpr (Record<T>)
    return record_expectation<T>();
  else if constexpr (UnitEnum<T> || DataEnum<T>)
    return "string or map";
  else
    static_assert(sizeof(T) == 0, "not a settings value kind");
}

template <class T>
T read_value(Json&& v, ReadContext& ctx);

// ---- simple kinds ----------------------------------------------------------------------------

template <class I>
I read_integer(const Json& v, std::string_view word) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (std::cmp_less_equal(u, std::numeric_limits<I>::max())) return static_cast<I>(u);
    invalid_value(integer_text(u), word);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (std::in_range<I>(s)) return static_cast<I>(s);
    invalid_value(integer_text(s), word);
  }
  invalid_type(v, word);
}

float read_f32(const Json& v);
double read_f64(const Json& v);

// ---- lists and their element storage cap -----------------------------------------------------

// A list reserves at most 1 MiB of elements before its first element is read: the array's
// length says nothing about what its elements will cost, and a huge one must not cost first.
inline constexpr std::size_t kListReserveBytes = 1048576;

template <class T>
constexpr std::size_t list_reservation(std::size_t elements) {
  return std::min(elements, kListReserveBytes / sizeof(T));
}

template <class T>
std::vector<T> read_list(Json&& v, ReadContext& ctx) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  auto& elements = v.get_ref<Json::array_t&>();
  std::vector<T> out;
  out.reserve(list_reservation<T>(elements.size()));
  for (auto& e : elements) out.push_back(read_value<T>(std::move(e), ctx));
  return out;
}

template <class T, std::size_t N>
std::array<T, N> read_fixed_array(Json&& v, ReadContext& ctx) {
  const std::string expected = expecting<std::array<T, N>>();
  if (!v.is_array()) invalid_type(v, expected);
  auto& elements = v.get_ref<Json::array_t&>();
  std::array<T, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= elements.size()) invalid_length(i, expected);
    out[i] = read_value<T>(std::move(elements[i]), ctx);
  }
  if (elements.size() > N) invalid_length(elements.size(), kFewerElements);
  return out;
}

template <class T>
std::pair<std::string, T> read_pair(Json&& v, ReadContext& ctx) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (!v.is_array()) invalid_type(v, expected);
  auto& elements = v.get_ref<Json::array_t&>();
  if (elements.empty()) invalid_length(0, expected);
  std::string key = read_value<std::string>(std::move(elements[0]), ctx);
  if (elements.size() < 2) invalid_length(1, expected);
  T value = read_value<T>(std::move(elements[1]), ctx);
  if (elements.size() > 2) invalid_length(elements.size(), kFewerElements);
  return {std::move(key), std::move(value)};
}

template <class T>
std::map<std::string, T> read_text_map(Json&& v, ReadContext& ctx) {
  if (!v.is_object()) invalid_type(v, "a map");
  std::map<std::string, T> out;
  for (auto& [key, value] : v.get_ref<Json::object_t&>())
    out.insert_or_assign(key, read_value<T>(std::move(value), ctx));
  return out;
}

IpAddress read_ip_address(const Json& v);
IpAddressSet read_ip_address_set(Json&& v);
SemVer read_semver(const Json& v);

// ---- records ---------------------------------------------------------------------------------

template <Record R>
R read_object(Json&& v, ReadContext& ctx) {
  auto& entries = v.get_ref<Json::object_t&>();
  constexpr std::size_t n = field_count<R>;
  R record{};
  std::array<bool, n> seen{};
  // Entries come in ascending byte order of their keys; a wrong value is reported as met.
  for (auto& [key, value] : entries) {
    const std::size_t index = field_index<R>(key);
    if (index == n) continue;
    with_field<R>(index, [&](auto, const auto& fld) {
      using M = typename std::remove_cvref_t<decltype(fld)>::value_type;
      record.*(fld.member) = read_value<M>(std::move(value), ctx);
    });
    if (ctx.duplicates && ctx.duplicates->contains(&entries, key))
      duplicate_field(field_names<R>[index]);
    seen[index] = true;
  }
  for_each_field<R>([&](auto i, const auto& fld) {
    using M = typename std::remove_cvref_t<decltype(fld)>::value_type;
    if (!seen[i.value] && !is_optional<M>::value) missing_field(fld.name);
  });
  return record;
}

template <Record R>
R read_array(Json&& v, ReadContext& ctx) {
  auto& elements = v.get_ref<Json::array_t&>();
  R record{};
  for_each_field<R>([&](auto i, const auto& fld) {
    using M = typename std::remove_cvref_t<decltype(fld)>::value_type;
    if (i.value >= elements.size()) invalid_length(i.value, length_expectation<R>());
    record.*(fld.member) = read_value<M>(std::move(elements[i.value]), ctx);
  });
  if (elements.size() > field_count<R>) invalid_length(elements.size(), kFewerElements);
  return record;
}

// The record entry: an object goes to the object form, an array to the array form.
template <Record R>
R read_record(Json&& v, ReadContext& ctx) {
  if (v.is_object()) return read_object<R>(std::move(v), ctx);
  if (v.is_array()) return read_array<R>(std::move(v), ctx);
  invalid_type(v, record_expectation<R>());
}

// ---- enums -----------------------------------------------------------------------------------

struct EnumAccess {
  std::string name;
  std::optional<Json> payload;  // none when the variant was named by a bare text
};

// Checks run in a fixed order: the value's kind, then the object's entry count.
EnumAccess split_enum(Json&& v, const ReadContext& ctx);
void unit_check(const std::optional<Json>& payload);

template <std::size_t N>
std::size_t match_variant(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i].size() == name.size() && names[i] == name) return i;
  unknown_variant(name, names.data(), N);
}

template <UnitEnum E>
E read_unit_enum(Json&& v, ReadContext& ctx) {
  EnumAccess access = split_enum(std::move(v), ctx);
  const std::size_t index = match_variant(enum_name_list<E>, access.name);
  unit_check(access.payload);
  return enum_table<E>().names[index].value;
}

template <DataEnum D>
D read_data_enum(Json&& v, ReadContext& ctx) {
  EnumAccess access = split_enum(std::move(v), ctx);
  const std::size_t index = match_variant(variant_name_list<D>, access.name);
  D out{};
  using V = decltype(out.value);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)([&] {
       using A = std::variant_alternative_t<I, V>;
       if constexpr (std::is_same_v<A, Unit>) {
         unit_check(access.payload);
         out.value.template emplace<I>();
       } else if constexpr (D::variants[I].keyed) {
         if (!access.payload) invalid_type_text("unit variant", "struct variant");
         if (!access.payload->is_object()) invalid_type(*access.payload, "struct variant");
         out.value.template emplace<I>(read_object<A>(std::move(*access.payload), ctx));
       } else {
         if (!access.payload) invalid_type_text("unit variant", "newtype variant");
         out.value.template emplace<I>(read_value<A>(std::move(*access.payload), ctx));
       }
     }())
                 : (void)0),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

// ---- dispatch on the kind --------------------------------------------------------------------

template <class T>
T read_value(Json&& v, ReadContext& ctx) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) invalid_type(v, "a string");
    return std::move(v.get_ref<std::string&>());
  } else if constexpr (is_integer_kind<T>) {
    return read_integer<T>(v, integer_word<T>());
  } else if constexpr (std::is_same_v<T, Usize>) {
    return Usize{read_integer<std::uint64_t>(v, "usize")};
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return std::move(v);
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return std::nullopt;
    return read_value<typename T::value_type>(std::move(v), ctx);
  } else if constexpr (std::is_same_v<T, IpAddress>) {
    return read_ip_address(v);
  } else if constexpr (std::is_same_v<T, IpAddressSet>) {
    return read_ip_address_set(std::move(v));
  } else if constexpr (std::is_same_v<T, SemVer>) {
    return read_semver(v);
  } else if constexpr (is_vector<T>::value) {
    return read_list<typename T::value_type>(std::move(v), ctx);
  } else if constexpr (is_std_array<T>::value) {
    return read_fixed_array<typename T::value_type, std::tuple_size_v<T>>(std::move(v), ctx);
  } else if constexpr (is_pair<T>::value) {
    return read_pair<typename T::second_type>(std::move(v), ctx);
  } else if constexpr (is_text_map<T>::value) {
    return read_text_map<typename T::mapped_type>(std::move(v), ctx);
  } else if constexpr (Record<T>) {
    return read_record<T>(std::move(v), ctx);
  } else if constexpr (UnitEnum<T>) {
    return read_unit_enum<T>(std::move(v), ctx);
  } else if constexpr (DataEnum<T>) {
    return read_data_enum<T>(std::move(v), ctx);
  } else {
    static_assert(sizeof(T) == 0, "not a settings value kind");
  }
}

}  // namespace engine

// Reads T from a JSON value it takes over. Throws ReadError with the first error's text.
template <class T>
T read(Json value) {
  ReadContext ctx;
  return engine::read_value<T>(std::move(value), ctx);
}

// Reads T straight from JSON text: as from a value, and a key given twice in an object is
// "duplicate field" when it names a field of the record read from that object.
template <class T>
T read_text(std::string_view text) {
  DuplicateKeys duplicates;
  Json value = parse_json_text(text, &duplicates);
  ReadContext ctx{&duplicates};
  return engine::read_value<T>(std::move(value), ctx);
}

}  // namespace quor::session
