/*
 * Maps hand-controller input names, tracked device paths and interaction profile paths to their
 * path texts and hashed ids, and back. Text lookups read the constexpr tables by enum value, while
 * id lookups read `known_ids()`, whose hashes are computed once on the first id request. The
 * reverse tables for inputs and devices are built on first use from those same ids, so a text, its
 * id and its table entry always come from one string. `name_button_entries` uses the input table
 * to turn raw button entries into named events.
 */
#include <cstdio>

#include "quor/input/input.h"

namespace quor::input {

namespace {

// One row of the input table: the name below a hand's `input/` prefix, and whether the input
// reports a binary or a scalar value.
struct InputNameInfo {
  std::string_view text;
  ButtonValueType value_type;
};

// In InputName order, which is also the order the input table is built in.
constexpr std::array<InputNameInfo, kInputNameCount> kInputNames = {{
    {"system/click", ButtonValueType::Binary},     {"system/touch", ButtonValueType::Binary},
    {"menu/click", ButtonValueType::Binary},       {"back/click", ButtonValueType::Binary},
    {"a/click", ButtonValueType::Binary},          {"a/touch", ButtonValueType::Binary},
    {"b/click", ButtonValueType::Binary},          {"b/touch", ButtonValueType::Binary},
    {"x/click", ButtonValueType::Binary},          {"x/touch", ButtonValueType::Binary},
    {"y/click", ButtonValueType::Binary},          {"y/touch", ButtonValueType::Binary},
    {"squeeze/click", ButtonValueType::Binary},    {"squeeze/touch", ButtonValueType::Binary},
    {"squeeze/value", ButtonValueType::Scalar},    {"squeeze/force", ButtonValueType::Scalar},
    {"trigger/click", ButtonValueType::Binary},    {"trigger/value", ButtonValueType::Scalar},
    {"trigger/touch", ButtonValueType::Binary},    {"thumbstick/x", ButtonValueType::Scalar},
    {"thumbstick/y", ButtonValueType::Scalar},     {"thumbstick/click", ButtonValueType::Binary},
    {"thumbstick/touch", ButtonValueType::Binary}, {"trackpad/x", ButtonValueType::Scalar},
    {"trackpad/y", ButtonValueType::Scalar},       {"trackpad/click", ButtonValueType::Binary},
    {"trackpad/force", ButtonValueType::Scalar},   {"trackpad/touch", ButtonValueType::Binary},
    {"thumbrest/touch", ButtonValueType::Binary},
}};

// Indexed by the numeric value of `Device`; the order must match that enum.
constexpr std::array<std::string_view, kDeviceCount> kDevicePaths = {
    "/user/head",
    "/user/hand/left",
    "/user/hand/right",
    "/user/hand_tracker/left",
    "/user/hand_tracker/right",
    "/user/body/chest",
    "/user/body/waist",
    "/user/body/left_elbow",
    "/user/body/right_elbow",
    "/user/body/left_knee",
    "/user/body/left_foot",
    "/user/body/right_knee",
    "/user/body/right_foot",
    "/user/detached_controller_meta/left",
    "/user/detached_controller_meta/right",
};

// Indexed by the numeric value of `Profile`; the order must match that enum.
constexpr std::array<std::string_view, kProfileCount> kProfilePaths = {
    "/interaction_profiles/oculus/touch_controller",
    "/interaction_profiles/htc/vive_controller",
    "/interaction_profiles/valve/index_controller",
    "/interaction_profiles/bytedance/pico_g3_controller",
    "/interaction_profiles/bytedance/pico_neo3_controller",
    "/interaction_profiles/bytedance/pico4_controller",
    "/interaction_profiles/bytedance/pico4s_controller",
    "/interaction_profiles/htc/vive_focus3_controller",
    "/interaction_profiles/yvr/touch_controller",
};

// Every known id, hashed together on the first use of any of them; a function-local static is
// initialised once even when several threads arrive at the same time.
struct KnownIds {
  // Indexed first by the numeric value of the hand, then by the input name, so each name has one
  // id per hand.
  std::array<std::array<std::uint64_t, kInputNameCount>, 2> inputs{};
  std::array<std::uint64_t, kDeviceCount> devices{};
  std::array<std::uint64_t, kProfileCount> profiles{};
};

const KnownIds& known_ids() {
  static const KnownIds ids = [] {
    KnownIds k;
    for (std::size_t n = 0; n < kInputNameCount; ++n) {
      for (Hand hand : {Hand::Left, Hand::Right}) {
        // Hashes the full path, e.g. Left with "trigger/value" hashes
        // "/user/hand/left/input/trigger/value", so the same name gives a different id on each
        // hand.
        k.inputs[static_cast<std::size_t>(hand)][n] =
            common::hash_path_id(input_path_text(hand, static_cast<InputName>(n)));
      }
    }
    for (std::size_t d = 0; d < kDeviceCount; ++d) {
      k.devices[d] = common::hash_path_id(kDevicePaths[d]);
    }
    for (std::size_t p = 0; p < kProfileCount; ++p) {
      k.profiles[p] = common::hash_path_id(kProfilePaths[p]);
    }
    return k;
  }();
  return ids;
}

}  // namespace

std::string_view input_name_text(InputName name) {
  // `at` throws `std::out_of_range` for a value past the table instead of reading outside it.
  return kInputNames.at(static_cast<std::size_t>(name)).text;
}

std::string input_path_text(Hand hand, InputName name) {
  // Any hand other than `Hand::Left` gets the right-hand prefix.
  std::string path = hand == Hand::Left ? "/user/hand/left/input/" : "/user/hand/right/input/";
  path += input_name_text(name);
  return path;
}

std::string_view device_path_text(Device device) {
  return kDevicePaths.at(static_cast<std::size_t>(device));
}

std::string_view profile_path_text(Profile profile) {
  return kProfilePaths.at(static_cast<std::size_t>(profile));
}

std::uint64_t input_path_id(Hand hand, InputName name) {
  // The first call from any thread builds every id; later calls only index the arrays.
  return known_ids().inputs.at(static_cast<std::size_t>(hand)).at(static_cast<std::size_t>(name));
}

std::uint64_t device_path_id(Device device) {
  return known_ids().devices.at(static_cast<std::size_t>(device));
}

std::uint64_t profile_path_id(Profile profile) {
  return known_ids().profiles.at(static_cast<std::size_t>(profile));
}

// The tables are never destroyed: the client threads may look a path up while a host ends the
// process with exit().
const PathIdMap<InputPathInfo>& input_path_table() {
  // Each entry keeps the path text, the id of the hand device that owns it and the value type from
  // `kInputNames`, giving 2 × kInputNameCount entries.
  static const PathIdMap<InputPathInfo>& table = *new PathIdMap<InputPathInfo>([] {
    std::vector<std::pair<std::uint64_t, InputPathInfo>> entries;
    entries.reserve(2 * kInputNameCount);
    for (std::size_t n = 0; n < kInputNameCount; ++n) {
      for (Hand hand : {Hand::Left, Hand::Right}) {
        auto name = static_cast<InputName>(n);
        Device device = hand == Hand::Left ? Device::HandLeft : Device::HandRight;
        entries.emplace_back(input_path_id(hand, name),
                             InputPathInfo{input_path_text(hand, name), device_path_id(device),
                                           kInputNames[n].value_type});
      }
    }
    PathIdMap<InputPathInfo> map;
    map.reserve(entries.size());
    common::extend_path_id_map(map, entries);
    return map;
  }());
  return table;
}

const PathIdMap<std::string>& device_path_table() {
  static const PathIdMap<std::string>& table = *new PathIdMap<std::string>([] {
    std::vector<std::pair<std::uint64_t, std::string>> entries;
    for (std::size_t d = 0; d < kDeviceCount; ++d) {
      entries.emplace_back(device_path_id(static_cast<Device>(d)), std::string(kDevicePaths[d]));
    }
    PathIdMap<std::string> map;
    map.reserve(entries.size());
    common::extend_path_id_map(map, entries);
    return map;
  }());
  return table;
}

// The returned pointer stays valid for the whole process because the table is never freed; it is
// null for an id that no known input path hashes to.
const InputPathInfo* find_input_path(std::uint64_t id) {
  const auto& table = input_path_table();
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

const std::string* find_device_path(std::uint64_t id) {
  const auto& table = device_path_table();
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

std::vector<events::ButtonEvent> name_button_entries(std::span<const ButtonEntry> entries) {
  std::vector<events::ButtonEvent> named;
  named.reserve(entries.size());
  for (const ButtonEntry& entry : entries) {
    std::string path;
    if (const InputPathInfo* info = find_input_path(entry.path_id)) {
      path = info->path;
    } else {
      // printf's '#' drops the prefix for zero, so the prefix is written here.
      char hex[24];
      // The buffer holds "0x", at most 16 hex digits and the terminator, i.e. 19 characters.
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(entry.path_id));
      std::string digits = hex;
      path = "Unknown (ID: ";
      // Right-aligns the hex text to 16 characters. For id 0x1f, "0x1f" is 4 characters, so 12
      // spaces go before it. An id with more than 14 hex digits is wider than 16 characters and
      // gets no padding.
      if (digits.size() < 16) path.append(16 - digits.size(), ' ');
      path += digits + ")";
    }
    named.push_back(events::ButtonEvent{std::move(path), entry.value});
  }
  return named;
}

}  // namespace quor::input
