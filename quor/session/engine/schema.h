#pragma once

// The settings schema: a tree of nodes built from a stored-shape value and the same field and
// enum tables the readers and writers use, so names, orders and kinds cannot drift apart.

#include <map>
#include <set>

#include "quor/session/engine/write.h"

namespace quor::session {

enum class NumberType { UnsignedInteger, SignedInteger, Float };

struct SchemaNode;

// A section entry (one per record field) or a choice variant.
struct NamedEntry {
  std::string name;
  std::map<std::string, std::string> strings;  // "display_name", "help", "notice"
  std::set<std::string> flags;                 // "steamvr-restart", "real-time", "hidden"
  std::vector<SchemaNode> node;                // one node; none for a variant without data

  const SchemaNode* content() const { return node.empty() ? nullptr : &node.front(); }
};

struct SchemaNode {
  SchemaKind kind = SchemaKind::Boolean;

  // Section: entries in declaration order. Choice: variants in declaration order.
  std::vector<NamedEntry> entries;
  bool collapsible = false;  // section: the stored twin leads with gui_collapsed
  std::string default_variant;
  ChoiceGui gui = ChoiceGui::None;

  // Optional (`set`), switch (`enabled`) and boolean defaults.
  bool default_bool = false;
  // Optional/switch content, array slots, vector element, dictionary value.
  std::vector<SchemaNode> children;

  // Number.
  double default_number = 0;
  NumberType number_type = NumberType::Float;
  int number_bits = 0;           // width of the number kind: 8 to 64, 32 for f32
  std::optional<Slider> slider;  // none: a number box
  std::string suffix;

  // Text default; dictionary default key.
  std::string default_text;
  // Vector default content, in stored shape.
  std::vector<Json> default_content;
  // Dictionary default content, in stored shape.
  std::vector<std::pair<std::string, Json>> default_pairs;
};

namespace engine {

void apply_presentation(NamedEntry& entry, const Presentation& ui);

template <class T>
SchemaNode build_node(const T& v, const Presentation& ui);

template <class T>
constexpr bool is_choice_twin() {
  if constexpr (Record<T>) {
    constexpr std::size_t n = field_count<T>;
    return n > 0 && field_names<T>[n - 1] == "variant" && UnitEnum<field_type<T, n - 1>>;
  } else {
    return false;
  }
}

template <UnitEnum E>
SchemaNode build_unit_choice(E selected) {
  constexpr auto table = enum_table<E>();
  SchemaNode node;
  node.kind = SchemaKind::Choice;
  node.gui = table.gui;
  for (const auto& n : table.names) {
    if (n.value == selected) node.default_variant = n.name;
    NamedEntry entry;
    entry.name = n.name;
    apply_presentation(entry, n.ui);
    node.entries.push_back(std::move(entry));
  }
  return node;
}

// A choice twin: its data members are named like the variants that carry data.
template <Record R>
SchemaNode build_choice(const R& twin) {
  constexpr std::size_t n = field_count<R>;
  SchemaNode node = build_unit_choice(twin.*(std::get<n - 1>(fields_of<R>).member));
  for (auto& entry : node.entries) {
    with_field<R>(field_index<R>(entry.name), [&](auto i, const auto& fld) {
      if constexpr (decltype(i)::value + 1 < n)
        entry.node.push_back(build_node(twin.*(fld.member), fld.ui));
    });
  }
  return node;
}

template <Record R>
SchemaNode build_section(const R& record) {
  SchemaNode node;
  node.kind = SchemaKind::Section;
  for_each_field<R>([&](auto, const auto& fld) {
    if (fld.name == "gui_collapsed") {
      node.collapsible = true;
      return;
    }
    NamedEntry entry;
    entry.name = fld.name;
    apply_presentation(entry, fld.ui);
    entry.node.push_back(build_node(record.*(fld.member), fld.ui));
    node.entries.push_back(std::move(entry));
  });
  return node;
}

template <class T>
SchemaNode build_node(const T& v, const Presentation& ui) {
  SchemaNode node;
  if constexpr (std::is_same_v<T, bool>) {
    node.kind = SchemaKind::Boolean;
    node.default_bool = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    node.kind = SchemaKind::Text;
    node.default_text = v;
  } else if constexpr (is_integer_kind<T> || std::is_same_v<T, Usize> ||
                       std::is_floating_point_v<T>) {
    node.kind = SchemaKind::Number;
    node.number_bits = std::is_same_v<T, Usize> ? 64 : static_cast<int>(sizeof(T) * 8);
    if constexpr (std::is_floating_point_v<T>) {
      node.number_type = NumberType::Float;
      node.default_number = static_cast<double>(v);
    } else if constexpr (std::is_same_v<T, Usize> || std::is_unsigned_v<T>) {
      node.number_type = NumberType::UnsignedInteger;
      node.default_number = static_cast<double>(static_cast<std::uint64_t>(v));
    } else {
      node.number_type = NumberType::SignedInteger;
      node.default_number = static_cast<double>(v);
    }
    node.slider = ui.slider;
    node.suffix = ui.suffix;
  } else if constexpr (UnitEnum<T>) {
    node = build_unit_choice(v);
  } else if constexpr (Record<T>) {
    if constexpr (requires { T::schema_kind; }) {
      node.kind = T::schema_kind;
      if constexpr (T::schema_kind == SchemaKind::Optional) {
        node.default_bool = v.set;
        node.children.push_back(build_node(v.content, ui));
      } else if constexpr (T::schema_kind == SchemaKind::Switch) {
        node.default_bool = v.enabled;
        node.children.push_back(build_node(v.content, ui));
      } else if constexpr (T::schema_kind == SchemaKind::Array) {
        for (const auto& slot : v.content) node.children.push_back(build_node(slot, ui));
      } else if constexpr (T::schema_kind == SchemaKind::Vector) {
        node.children.push_back(build_node(v.element, ui));
        for (const auto& e : v.content) node.default_content.push_back(write_value(e));
      } else {
        node.default_text = v.key;
        node.children.push_back(build_node(v.value, ui));
        for (const auto& [key, value] : v.content)
          node.default_pairs.emplace_back(key, write_value(value));
      }
    } else if constexpr (is_choice_twin<T>()) {
      node = build_choice(v);
    } else {
      node = build_section(v);
    }
  } else {
    static_assert(sizeof(T) == 0, "only stored-shape kinds have a schema");
  }
  return node;
}

}  // namespace engine

// True when the stored twin S has the keys of the runtime record R in the same order, after a
// leading gui_collapsed. Declare `static_assert(twins_match<VMCConfig, VMCConfigDefault>());`
// beside a twin so the two declarations cannot drift apart.
template <Record R, Record S>
constexpr bool twins_match() {
  const auto& runtime = engine::field_names<R>;
  const auto& stored = engine::field_names<S>;
  const std::size_t skip = !stored.empty() && stored[0] == "gui_collapsed" ? 1 : 0;
  if (stored.size() != runtime.size() + skip) return false;
  for (std::size_t i = 0; i < runtime.size(); ++i)
    if (runtime[i] != stored[i + skip]) return false;
  return true;
}

// The schema node of a stored-shape value: a section for a record twin, a choice for an enum
// twin, and so on down; defaults are the value's own.
template <class T>
SchemaNode build_schema(const T& stored) {
  return engine::build_node(stored, Presentation{});
}

}  // namespace quor::session
