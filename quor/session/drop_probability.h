#pragma once

#include "quor/session/settings_engine.h"

namespace quor::session {

// Drop precedence of an Assured Forwarding DSCP mark (RFC 2597): AFxy has x the class and y
// this number, so the marking is class << 3 | number << 1 and the numbers must be 1, 2, 3.
enum class DropProbability : std::uint8_t { Low = 1, Medium = 2, High = 3 };
constexpr auto describe_enum(DropProbability*) {
  using E = DropProbability;
  return enum_names<E>({{"Low", E::Low}, {"Medium", E::Medium}, {"High", E::High}})
      .with_gui(ChoiceGui::ButtonGroup);
}

// The stored shape names the same variants by position.
enum class DropProbabilityDefaultVariant { Low, Medium, High };
constexpr auto describe_enum(DropProbabilityDefaultVariant*) {
  return selector_names<DropProbabilityDefaultVariant, DropProbability>();
}

}  // namespace quor::session
