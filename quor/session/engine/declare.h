#pragma once

// Declaration vocabulary of the settings engine: the value kinds a record member may have and
// the small tables that describe records and enums. Everything the engine derives (readers of
// both JSON forms, record entry, stored writers, schema nodes, error texts) is computed from
// these tables, so a name is written once, beside the member it names.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::session {

using Json = nlohmann::json;

// The one error of every reader: a single message, no path added on the way up.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The data of a variant that carries none.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// A count: read and written exactly like u64, but it names itself "usize" in errors
// (a distinct type because std::size_t and std::uint64_t are the same type here).
struct Usize {
  std::uint64_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
};

// An IPv4 or IPv6 address. Ordered by family then bytes, so sets of addresses iterate (and
// are written) in one deterministic order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // IPv4 dotted decimal; IPv6 in RFC 5952 form, dotted tail only for IPv4-mapped addresses.
  std::string to_string() const;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};
using IpAddressSet = std::set<IpAddress>;

// A Semantic Versioning 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, without the '-'
  std::string build;  // build metadata, without the '+'

  static SemVer parse(std::string_view text);  // throws ReadError with the parser's message
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// ---- presentation data carried into the schema -------------------------------------------

struct Slider {
  double min = 0;
  double max = 0;
  std::optional<double> step;
  bool logarithmic = false;
  friend bool operator==(const Slider&, const Slider&) = default;
};

enum class ChoiceGui { None, DropDown, ButtonGroup };

// Display strings, flags and number GUI of one field or variant. Written with the chained
// setters below, e.g. field("port", &VMCConfig::port).help("...").slider(1024, 65535).
struct Presentation {
  std::string_view display_name, help, notice;
  bool steamvr_restart = false, real_time = false, hidden = false;
  std::optional<Slider> slider;  // none: a number box
  std::string_view suffix;
};

template <class Self>
struct Presented {
  Presentation ui{};
  constexpr Self display_name(std::string_view t) const {
    return with([&](auto& u) { u.display_name = t; });
  }
  constexpr Self help(std::string_view t) const {
    return with([&](auto& u) { u.help = t; });
  }
  constexpr Self notice(std::string_view t) const {
    return with([&](auto& u) { u.notice = t; });
  }
  constexpr Self steamvr_restart() const {
    return with([](auto& u) { u.steamvr_restart = true; });
  }
  constexpr Self real_time() const {
    return with([](auto& u) { u.real_time = true; });
  }
  constexpr Self hidden() const {
    return with([](auto& u) { u.hidden = true; });
  }
  constexpr Self suffix(std::string_view s) const {
    return with([&](auto& u) { u.suffix = s; });
  }
  constexpr Self slider(double min, double max, std::optional<double> step = {},
                        bool logarithmic = false) const {
    return with([&](auto& u) { u.slider = Slider{min, max, step, logarithmic}; });
  }

 private:
  template <class F>
  constexpr Self with(F f) const {
    Self s = static_cast<const Self&>(*this);
    f(s.ui);
    return s;
  }
};

// ---- records --------------------------------------------------------------------------------

// One member of a record: its key name and where it lives.
template <class Owner, class M>
struct Field : Presented<Field<Owner, M>> {
  using owner_type = Owner;
  using value_type = M;
  std::string_view name;
  M Owner::*member = nullptr;
  // An absent optional member is written as null; one marked `left_out_when_absent` is left
  // out instead, for a member that files from before it lack and most records never get: the
  // record is then written as older readers knew it. Both forms read as absent.
  bool omitted_when_absent = false;
  constexpr Field(std::string_view n, M Owner::*m) : name(n), member(m) {}
  constexpr Field left_out_when_absent() const {
    Field f = *this;
    f.omitted_when_absent = true;
    return f;
  }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
  return Field<Owner, M>(name, member);
}

// A record is any struct with a `record_name` and a static `fields()` that returns its Field
// table in declaration order. The key order of both JSON forms is the table's order.
template <class T>
concept Record = requires {
  { T::record_name } -> std::convertible_to<std::string_view>;
  T::fields();
};

// ---- enums ----------------------------------------------------------------------------------

// One variant of a unit-only enum: its name and the enumerator it stands for (which may carry
// a declared number other than its position).
template <class E>
struct EnumName : Presented<EnumName<E>> {
  std::string_view name;
  E value{};
  constexpr EnumName() = default;
  constexpr EnumName(std::string_view n, E v) : name(n), value(v) {}
};

template <class E, std::size_t N>
struct EnumTable {
  std::array<EnumName<E>, N> names;
  ChoiceGui gui = ChoiceGui::None;
  constexpr EnumTable with_gui(ChoiceGui g) const {
    EnumTable t = *this;
    t.gui = g;
    return t;
  }
};

// enum_names<E>({{"Udp", E::Udp}, {"Tcp", E::Tcp}}): the name table of enum E, positions in
// declaration order. Returned from `describe_enum(E*)`, found by argument-dependent lookup.
template <class E, std::size_t N>
constexpr EnumTable<E, N> enum_names(const EnumName<E> (&names)[N]) {
  EnumTable<E, N> t{};
  for (std::size_t i = 0; i < N; ++i) t.names[i] = names[i];
  return t;
}

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires {
  describe_enum(static_cast<E*>(nullptr));
};

template <UnitEnum E>
constexpr auto enum_table() {
  return describe_enum(static_cast<E*>(nullptr));
}

// The name table of a stored variant selector V whose runtime enum E carries declared numbers:
// E's names, display strings and GUI hint, each variant of V holding its position. V declares
// its enumerators in E's order.
template <class V, UnitEnum E>
constexpr auto selector_names() {
  constexpr auto runtime = enum_table<E>();
  EnumTable<V, runtime.names.size()> t{};
  t.gui = runtime.gui;
  for (std::size_t i = 0; i < runtime.names.size(); ++i) {
    t.names[i] = EnumName<V>(runtime.names[i].name, static_cast<V>(i));
    t.names[i].ui = runtime.names[i].ui;
  }
  return t;
}

// The position of a value in its enum's declaration order (wire formats index variants by it),
// which differs from the value itself where the enumerators carry declared numbers.
template <UnitEnum E>
constexpr std::uint32_t enum_position(E value) {
  constexpr auto table = enum_table<E>();
  for (std::size_t i = 0; i < table.names.size(); ++i)
    if (table.names[i].value == value) return static_cast<std::uint32_t>(i);
  throw std::logic_error("enum value without a name");
}

// One variant of a data enum. `keyed` marks a struct variant: its data is a record read from a
// JSON object only; otherwise a non-Unit alternative is a newtype variant read as its kind.
struct VariantName : Presented<VariantName> {
  std::string_view name;
  bool keyed = false;
  constexpr VariantName(std::string_view n, bool k = false) : name(n), keyed(k) {}
};
inline constexpr bool keyed = true;

// A data enum is a struct with `enum_name`, a `variants` table and a std::variant `value`
// whose alternative i is the data of variant i (Unit for none).
template <class T>
concept DataEnum = requires(T t) {
  { T::enum_name } -> std::convertible_to<std::string_view>;
  T::variants;
  t.value.index();
};

// The runtime switch: variant 0 `Enabled` holds the content, variant 1 `Disabled` nothing.
template <class T>
struct Switch {
  static constexpr std::string_view enum_name = "Switch";
  static constexpr std::array<VariantName, 2> variants{VariantName{"Enabled"},
                                                       VariantName{"Disabled"}};
  std::variant<T, Unit> value{std::in_place_index<1>};

  static Switch enabled(T content) {
    return Switch{std::variant<T, Unit>(std::in_place_index<0>, std::move(content))};
  }
  static Switch disabled() { return Switch{}; }
  bool is_enabled() const { return value.index() == 0; }
  const T* content() const { return std::get_if<0>(&value); }
  friend bool operator==(const Switch&, const Switch&) = default;
};

// ---- the stored-shape containers -------------------------------------------------------------

enum class SchemaKind {
  Section,
  Choice,
  Optional,
  Switch,
  Boolean,
  Number,
  Text,
  Array,
  Vector,
  Dictionary
};

template <class T>
struct OptionalDefault {
  static constexpr std::string_view record_name = "OptionalDefault";
  static constexpr SchemaKind schema_kind = SchemaKind::Optional;
  bool set = false;
  T content{};
  static constexpr auto fields() {
    return std::tuple{field("set", &OptionalDefault::set),
                      field("content", &OptionalDefault::content)};
  }
  friend bool operator==(const OptionalDefault&, const OptionalDefault&) = default;
};

template <class T>
struct SwitchDefault {
  static constexpr std::string_view record_name = "SwitchDefault";
  static constexpr SchemaKind schema_kind = SchemaKind::Switch;
  bool enabled = false;
  T content{};
  static constexpr auto fields() {
    return std::tuple{field("enabled", &SwitchDefault::enabled),
                      field("content", &SwitchDefault::content)};
  }
  friend bool operator==(const SwitchDefault&, const SwitchDefault&) = default;
};

template <class T, std::size_t N>
struct ArrayDefault {
  static constexpr std::string_view record_name = "ArrayDefault";
  static constexpr SchemaKind schema_kind = SchemaKind::Array;
  bool gui_collapsed = false;
  std::array<T, N> content{};
  static constexpr auto fields() {
    return std::tuple{field("gui_collapsed", &ArrayDefault::gui_collapsed),
                      field("content", &ArrayDefault::content)};
  }
  friend bool operator==(const ArrayDefault&, const ArrayDefault&) = default;
};

template <class T>
struct VectorDefault {
  static constexpr std::string_view record_name = "VectorDefault";
  static constexpr SchemaKind schema_kind = SchemaKind::Vector;
  bool gui_collapsed = false;
  T element{};  // template of a new entry
  std::vector<T> content;
  static constexpr auto fields() {
    return std::tuple{field("gui_collapsed", &VectorDefault::gui_collapsed),
                      field("element", &VectorDefault::element),
                      field("content", &VectorDefault::content)};
  }
  friend bool operator==(const VectorDefault&, const VectorDefault&) = default;
};

template <class T>
struct DictionaryDefault {
  static constexpr std::string_view record_name = "DictionaryDefault";
  static constexpr SchemaKind schema_kind = SchemaKind::Dictionary;
  bool gui_collapsed = false;
  std::string key;                                 // template key of a new entry
  T value{};                                       // template value of a new entry
  std::vector<std::pair<std::string, T>> content;  // keys may repeat; list order is kept
  static constexpr auto fields() {
    return std::tuple{field("gui_collapsed", &DictionaryDefault::gui_collapsed),
                      field("key", &DictionaryDefault::key),
                      field("value", &DictionaryDefault::value),
                      field("content", &DictionaryDefault::content)};
  }
  friend bool operator==(const DictionaryDefault&, const DictionaryDefault&) = default;
};

}  // namespace quor::session
