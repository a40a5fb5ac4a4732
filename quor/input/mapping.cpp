/*
 * Turns each received button entry into entries of the emulated controller through a client's
 * ButtonMapping. It also builds such a mapping from the settings' explicit list by hashing its
 * paths into ids. A binary entry is first compared with the last value stored for its id and is
 * dropped when it repeats, while scalar entries always go on. Each target of the bound source then
 * yields a value by its mapping type, and only targets whose binary conditions all hold emit that
 * value, in list order. All state lives in the mapping, which map_button updates in place.
 */
#include <cmath>

#include "quor/common/logging.h"
#include "quor/common/server_lists.h"
#include "quor/input/input.h"

namespace quor::input {

namespace {

constexpr std::string_view kLogTarget = "quor_server_core::input_mapping";

// Ids the mapping reads back: bound sources and condition inputs. Their binary states are
// always kept; any other id only while there is room.
bool mapping_uses(const ButtonMapping& mapping, std::uint64_t id) {
  // A linear scan of every target's conditions. binary_value_changed reaches it only once the
  // state table is full, because the size test runs first.
  if (mapping.mappings.contains(id)) return true;
  for (const auto& [source, targets] : mapping.mappings) {
    for (const BindingTarget& target : targets) {
      for (std::uint64_t condition : target.binary_conditions) {
        if (condition == id) return true;
      }
    }
  }
  return false;
}

// Step 1 of mapping an entry: false when a binary value repeats the last one.
bool binary_value_changed(ButtonMapping& mapping, std::uint64_t id, bool value) {
  auto it = mapping.binary_states.find(id);
  if (it == mapping.binary_states.end()) {
    if (!value) return false;  // an unseen input counts as released
    // Past the cap an unused id is not stored, so each of its presses counts as a change again;
    // the press is still reported as true.
    if (mapping.binary_states.size() < kMaxUnusedBinaryStates || mapping_uses(mapping, id)) {
      mapping.binary_states.emplace(id, true);
    }
    return true;
  }
  if (it->second == value) return false;
  it->second = value;
  return true;
}

bool conditions_hold(const ButtonMapping& mapping, const BindingTarget& target) {
  for (std::uint64_t condition : target.binary_conditions) {
    auto it = mapping.binary_states.find(condition);
    // An input never seen pressed, or never stored, counts as false.
    if (it == mapping.binary_states.end() || !it->second) return false;
  }
  return true;
}

void log_mapping_failure() {
  if (common::level_enabled(common::LogLevel::Error)) {
    common::log(common::LogLevel::Error, kLogTarget, "Failed to map button!");
  }
}

}  // namespace

std::vector<BindingTarget> convert_binding_targets(
    const std::vector<session::ButtonBindingTarget>& targets) {
  std::vector<BindingTarget> converted;
  converted.reserve(targets.size());
  for (const session::ButtonBindingTarget& target : targets) {
    BindingTarget t{common::hash_path_id(target.destination), target.mapping_type, {}};
    t.binary_conditions.reserve(target.binary_conditions.size());
    for (const std::string& condition : target.binary_conditions) {
      t.binary_conditions.push_back(common::hash_path_id(condition));
    }
    converted.push_back(std::move(t));
  }
  return converted;
}

ButtonMapping button_mapping_from_list(const session::ButtonMappings& list) {
  ButtonMapping mapping;
  for (const auto& [source, targets] : list) {
    // Should the list hold a source twice, the later entry replaces the earlier one.
    mapping.mappings.insert_or_assign(common::hash_path_id(source),
                                      convert_binding_targets(targets));
  }
  return mapping;
}

session::ControllersEmulationMode clone_controllers_emulation_mode(
    const session::ControllersConfig& controllers) {
  return controllers.emulation_mode;
}

std::vector<ButtonEntry> map_button(ButtonMapping& mapping, const ButtonEntry& entry) {
  std::vector<ButtonEntry> out;
  const bool* binary = std::get_if<bool>(&entry.value);
  const float* scalar = std::get_if<float>(&entry.value);
  // Stored before the lookup: an unbound input may still be another target's condition.
  if (binary && !binary_value_changed(mapping, entry.path_id, *binary)) return out;

  auto bound = mapping.mappings.find(entry.path_id);
  if (bound == mapping.mappings.end()) {
    // The path is looked up for the message only while info records are enabled.
    if (common::level_enabled(common::LogLevel::Info)) {
      const InputPathInfo* info = find_input_path(entry.path_id);
      common::log(common::LogLevel::Info, kLogTarget,
                  "Received button not mapped: " + (info ? info->path : std::string("Unknown")));
    }
    return out;
  }

  for (const BindingTarget& target : bound->second) {
    std::optional<ButtonValue> value;
    // An entry carries either a bool or a float; a mapping type that needs the other kind logs a
    // failure and skips only that target.
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, session::Unit>) {
            value = entry.value;
          } else if constexpr (std::is_same_v<K, session::HysteresisThreshold>) {
            if (!scalar) return log_mapping_failure();
            // One switch per source and destination, off at first. Example: a value of 0.5 with a
            // deviation of 0.1 switches on above 0.6 and off below 0.4. Between those bounds, or
            // with no change of state, no entry goes out.
            bool& on = mapping.hysteresis_states.try_emplace(entry.path_id)
                           .first->second.try_emplace(target.destination, false)
                           .first->second;
            // Strict comparisons: a value that is not a number never switches.
            if (on && *scalar < kind.value - kind.deviation) {
              on = false;
              value = ButtonValue(false);
            } else if (!on && *scalar > kind.value + kind.deviation) {
              on = true;
              value = ButtonValue(true);
            }
          } else if constexpr (std::is_same_v<K, session::BinaryToScalarStates>) {
            if (!binary) return log_mapping_failure();
            value = ButtonValue(*binary ? kind.on : kind.off);
          } else {  // Range
            if (!scalar) return log_mapping_failure();
            // Example: with min 0.1 and max 1.0, an input of 0.55 maps to 0.5; inputs below min
            // give 0 and inputs above max give 1.
            float r = (*scalar - kind.min) / (kind.max - kind.min);
            if (r < 0.0f) r = 0.0f;
            if (r > 1.0f) r = 1.0f;
            // A value equal to an empty range (0/0) or not a number is never pressed.
            if (std::isnan(r)) r = 0.0f;
            value = ButtonValue(r);
          }
        },
        target.mapping_type.value);
    if (!value) continue;
    // Conditions are tested after the value is computed, so a hysteresis switch still moves even
    // when its entry is then held back.
    if (!target.binary_conditions.empty() && !conditions_hold(mapping, target)) continue;
    out.push_back(ButtonEntry{target.destination, *value});
  }
  return out;
}

std::vector<ButtonEntry> map_button_entries(ButtonMapping& mapping,
                                            std::span<const ButtonEntry> entries) {
  return common::collect_mapped_buttons(
      entries, [&](const ButtonEntry& entry) { return map_button(mapping, entry); });
}

}  // namespace quor::input
