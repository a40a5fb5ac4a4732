#pragma once

// Stored-form writers: every declared stored kind to a JSON value. Objects come out with their
// keys in byte order (the JSON object keeps them sorted), f32 widened exactly to f64, a
// non-finite f32 as null, signed integers as unsigned numbers unless negative.

#include "quor/session/engine/read.h"

namespace quor::session {

namespace engine {

Json write_f32(float v);

template <class T>
Json write_value(const T& v);

template <Record R>
Json write_record(const R& record) {
  Json out = Json::object();
  auto& entries = out.get_ref<Json::object_t&>();
  for_each_field<R>([&](auto, const auto& fld) {
    const auto& value = record.*(fld.member);
    if constexpr (is_optional<std::remove_cvref_t<decltype(value)>>::value) {
      if (fld.omitted_when_absent && !value) return;
    }
    entries.insert_or_assign(std::string(fld.name), write_value(value));
  });
  return out;
}

template <class T>
Json write_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (std::is_unsigned_v<T> && is_integer_kind<T>) {
    return Json(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, Usize>) {
    return Json(v.value);
  } else if constexpr (std::is_signed_v<T> && is_integer_kind<T>) {
    if (v < 0) return Json(static_cast<std::int64_t>(v));
    return Json(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    return write_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    return v ? write_value(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, IpAddress>) {
    return Json(v.to_string());
  } else if constexpr (std::is_same_v<T, SemVer>) {
    return Json(v.to_string());
  } else if constexpr (is_vector<T>::value || is_std_array<T>::value ||
                       std::is_same_v<T, IpAddressSet>) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(v.size());
    for (const auto& e : v) elements.push_back(write_value(e));
    return out;
  } else if constexpr (is_pair<T>::value) {
    return Json::array({Json(v.first), write_value(v.second)});
  } else if constexpr (is_text_map<T>::value) {
    Json out = Json::object();
    auto& entries = out.get_ref<Json::object_t&>();
    for (const auto& [key, value] : v) entries.insert_or_assign(key, write_value(value));
    return out;
  } else if constexpr (Record<T>) {
    return write_record(v);
  } else if constexpr (UnitEnum<T>) {
    for (const auto& n : enum_table<T>().names)
      if (n.value == v) return Json(std::string(n.name));
    throw std::logic_error("enum value without a name");
  } else {
    static_assert(sizeof(T) == 0, "only stored-shape kinds are written");
  }
}

}  // namespace engine

// Writes a stored-shape value (a record twin, a container, or any stored kind) as JSON.
template <class T>
Json write(const T& value) {
  return engine::write_value(value);
}

}  // namespace quor::session
