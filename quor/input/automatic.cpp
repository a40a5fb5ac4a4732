/*
 * Derives a button mapping automatically from two input sets: the source (a reported profile's
 * inputs, or an Oculus Touch controller before one is known) and the emulated controller's set for
 * the current mode. The rules read both sets through RuleContext and append pairs of matching
 * controls to one list. map_input_group turns each pair into bindings from source ids to targets.
 * button_mapping_automatic then folds every pair's bindings into one ButtonMapping. What the
 * source lacks but the destination has is derived: a click or touch from a value by a threshold,
 * or a 0/1 value from a click.
 */
#include "quor/input/input.h"

namespace quor::input {

namespace {

using session::AutomaticButtonMappingConfig;
using session::ButtonMappingType;

// A target with no binary conditions, so it fires whenever its mapping type yields a value.
BindingTarget target(std::uint64_t destination, ButtonMappingType type) {
  return BindingTarget{destination, std::move(type), {}};
}
ButtonMappingType passthrough() {
  return ButtonMappingType{session::Unit{}};
}
ButtonMappingType remap(float min, float max) {
  return ButtonMappingType{session::Range{min, max}};
}

// The two sets the rules test, and the ids of one hand's inputs.
struct RuleContext {
  // Both sets are held by reference, so a context must not outlive the sets it was built from.
  const PathIdSet& source;
  const PathIdSet& destination;

  static std::uint64_t id(Hand hand, InputName name) { return input_path_id(hand, name); }
  bool source_has(Hand hand, InputName name) const { return source.contains(id(hand, name)); }
  bool destination_has(Hand hand, InputName name) const {
    return destination.contains(id(hand, name));
  }
  // The id only when that set has the input; these fill the optional members of an InputGroup.
  std::optional<std::uint64_t> if_source(Hand hand, InputName name) const {
    if (source_has(hand, name)) return id(hand, name);
    return std::nullopt;
  }
  std::optional<std::uint64_t> if_destination(Hand hand, InputName name) const {
    if (destination_has(hand, name)) return id(hand, name);
    return std::nullopt;
  }
  // A button with a click and maybe a touch, taken from the destination when it has the click.
  std::optional<InputGroup> destination_button(Hand hand, InputName click, InputName touch) const {
    if (!destination_has(hand, click)) return std::nullopt;
    return InputGroup{id(hand, click), if_destination(hand, touch), {}, {}};
  }
  // The click is taken as given, since button_rule has already checked the source for it; the
  // touch is included only when the source has it.
  InputGroup source_button(Hand hand, InputName click, InputName touch) const {
    return InputGroup{id(hand, click), if_source(hand, touch), {}, {}};
  }
};

using GroupPair = std::pair<InputGroup, InputGroup>;
using I = InputName;

// Destination choices of a button, tried in order; the first the destination has wins.
void button_rule(const RuleContext& c, Hand hand, InputName click, InputName touch,
                 std::initializer_list<std::pair<InputName, InputName>> choices,
                 std::vector<GroupPair>& pairs) {
  // A source without the click gets no pair even if it has the touch, and a source whose choices
  // all miss on the destination stays unbound.
  if (!c.source_has(hand, click)) return;
  for (const auto& [dest_click, dest_touch] : choices) {
    if (auto d = c.destination_button(hand, dest_click, dest_touch)) {
      pairs.emplace_back(c.source_button(hand, click, touch), *d);
      return;
    }
  }
}

void menu_rule(const RuleContext& c, Hand hand, std::vector<GroupPair>& pairs) {
  if (!c.source_has(hand, I::MenuClick)) return;
  InputGroup source{c.id(hand, I::MenuClick), {}, {}, {}};
  if (c.destination_has(hand, I::MenuClick)) {
    pairs.emplace_back(source, source);
  } else if (c.destination_has(hand, I::SystemClick)) {
    // The touch member follows the source set here, not the destination set.
    pairs.emplace_back(
        source, InputGroup{c.id(hand, I::SystemClick), c.if_source(hand, I::SystemTouch), {}, {}});
  }
}

// A trigger or squeeze qualifies on either side by its click or its value. Each member is then
// filled from what its own set has, so a source with only a value against a destination with
// click, touch and value still pairs, and the missing click and touch are derived later.
void analog_rule(const RuleContext& c, Hand hand, InputName click, InputName touch, InputName value,
                 std::optional<InputName> force, std::vector<GroupPair>& pairs) {
  bool source_ok = c.source_has(hand, click) || c.source_has(hand, value);
  bool destination_ok = c.destination_has(hand, click) || c.destination_has(hand, value);
  if (!source_ok || !destination_ok) return;
  // Triggers pass no force, so their force member stays empty whatever the sets hold.
  auto group = [&](auto member) {
    return InputGroup{member(click), member(touch), member(value),
                      force ? member(*force) : std::nullopt};
  };
  pairs.emplace_back(group([&](InputName n) { return c.if_source(hand, n); }),
                     group([&](InputName n) { return c.if_destination(hand, n); }));
}

// Stick axes are value members with no click or touch, so each maps value to value. Y is paired
// whenever X is, without Y being tested in either set, and a destination without a stick falls
// back to its trackpad axes.
void stick_axes_rule(const RuleContext& c, Hand hand, std::vector<GroupPair>& pairs) {
  if (!c.source_has(hand, I::ThumbstickX)) return;
  InputGroup x{{}, {}, c.id(hand, I::ThumbstickX), {}};
  InputGroup y{{}, {}, c.id(hand, I::ThumbstickY), {}};
  if (c.destination_has(hand, I::ThumbstickX)) {
    pairs.emplace_back(x, x);
    pairs.emplace_back(y, y);
  } else if (c.destination_has(hand, I::TrackpadX)) {
    pairs.emplace_back(x, InputGroup{{}, {}, c.id(hand, I::TrackpadX), {}});
    pairs.emplace_back(y, InputGroup{{}, {}, c.id(hand, I::TrackpadY), {}});
  }
}

void thumbrest_rule(const RuleContext& c, Hand hand, std::vector<GroupPair>& pairs) {
  if (!c.source_has(hand, I::ThumbrestTouch)) return;
  // The rest's touch goes in the value slot, so map_input_group passes it straight through rather
  // than deriving a click or touch from it.
  InputGroup source{{}, {}, c.id(hand, I::ThumbrestTouch), {}};
  if (c.destination_has(hand, I::ThumbrestTouch)) {
    pairs.emplace_back(source, source);
  } else if (c.destination_has(hand, I::TrackpadTouch)) {
    pairs.emplace_back(source, InputGroup{{}, {}, c.id(hand, I::TrackpadTouch), {}});
  }
}

// The sixteen group rules, in order.
std::vector<GroupPair> group_pairs(const RuleContext& c) {
  const Hand l = Hand::Left, r = Hand::Right;
  std::vector<GroupPair> pairs;
  menu_rule(c, l, pairs);
  menu_rule(c, r, pairs);
  // Left X falls back to A and then to the trackpad; every choice uses ids of the same hand as the
  // source.
  button_rule(
      c, l, I::XClick, I::XTouch,
      {{I::XClick, I::XTouch}, {I::AClick, I::ATouch}, {I::TrackpadClick, I::TrackpadTouch}},
      pairs);
  button_rule(c, r, I::AClick, I::ATouch,
              {{I::AClick, I::ATouch}, {I::TrackpadClick, I::TrackpadTouch}}, pairs);
  button_rule(c, l, I::YClick, I::YTouch, {{I::YClick, I::YTouch}, {I::BClick, I::BTouch}}, pairs);
  // B has nowhere else to go: without a B on the emulated controller it stays unbound.
  button_rule(c, r, I::BClick, I::BTouch, {{I::BClick, I::BTouch}}, pairs);
  for (Hand hand : {l, r}) {
    analog_rule(c, hand, I::SqueezeClick, I::SqueezeTouch, I::SqueezeValue, I::SqueezeForce, pairs);
  }
  for (Hand hand : {l, r}) {
    analog_rule(c, hand, I::TriggerClick, I::TriggerTouch, I::TriggerValue, std::nullopt, pairs);
  }
  for (Hand hand : {l, r}) {
    stick_axes_rule(c, hand, pairs);
    button_rule(c, hand, I::ThumbstickClick, I::ThumbstickTouch,
                {{I::ThumbstickClick, I::ThumbstickTouch}, {I::TrackpadClick, I::TrackpadTouch}},
                pairs);
  }
  thumbrest_rule(c, l, pairs);
  thumbrest_rule(c, r, pairs);
  return pairs;
}

}  // namespace

// Each present source member gets one binding, click first, then touch, then value. A click also
// drives the destination's touch when the source lacks one, because pressing implies touching, and
// it drives the destination's value as 0 or 1 when the source lacks a value.
std::vector<Binding> map_input_group(const InputGroup& source, const InputGroup& destination,
                                     const AutomaticButtonMappingConfig& config) {
  const InputGroup& s = source;
  const InputGroup& d = destination;
  std::vector<Binding> bindings;
  if (s.click) {
    std::vector<BindingTarget> targets;
    if (d.click) targets.push_back(target(*d.click, passthrough()));
    if (d.touch && !s.touch) targets.push_back(target(*d.touch, passthrough()));
    if (d.value && !s.value) {
      targets.push_back(
          target(*d.value, ButtonMappingType{session::BinaryToScalarStates{0.0f, 1.0f}}));
    }
    // Added even when it has no target, which leaves the source bound but producing nothing.
    bindings.emplace_back(*s.click, std::move(targets));
  }
  if (s.touch) {
    std::vector<BindingTarget> targets;
    if (d.touch) targets.push_back(target(*d.touch, passthrough()));
    bindings.emplace_back(*s.touch, std::move(targets));
  }
  if (s.value) {
    std::vector<BindingTarget> targets;
    bool touch_derived = false, force_derived = false;
    // Example: a source with only TriggerValue against a destination with click, touch and value
    // gets the click and touch from thresholds. Its value is remapped from the touch threshold to
    // 1, so with a touch threshold of 0.1, a source value of 0.55 gives (0.55 - 0.1) / 0.9 = 0.5.
    // The derived targets precede the value in the list, which is also the order their entries go
    // out.
    if (d.click && !s.click) {
      targets.push_back(target(*d.click, ButtonMappingType{config.click_threshold}));
    }
    if (d.touch && !s.touch) {
      targets.push_back(target(*d.touch, ButtonMappingType{config.touch_threshold}));
      touch_derived = true;
    }
    if (d.force && !s.force) {
      targets.push_back(target(*d.force, remap(config.force_threshold, 1.0f)));
      force_derived = true;
    }
    if (d.value) {
      // The analog range gives way to whatever was derived below and above it.
      if (touch_derived || force_derived) {
        // With the force derived from a threshold of 0.8 and no touch derived, the value range
        // becomes 0 to 0.8, so 0.8 already reads as full.
        targets.push_back(
            target(*d.value, remap(touch_derived ? config.touch_threshold.value : 0.0f,
                                   force_derived ? config.force_threshold : 1.0f)));
      } else {
        targets.push_back(target(*d.value, passthrough()));
      }
    }
    bindings.emplace_back(*s.value, std::move(targets));
  }
  return bindings;
}

ButtonMapping button_mapping_automatic(const PathIdSet& source,
                                       const session::ControllersEmulationMode& mode,
                                       const AutomaticButtonMappingConfig& config) {
  // RuleContext only refers to its sets, so this set must stay alive for the whole loop.
  PathIdSet destination = emulated_input_set(mode);
  ButtonMapping mapping;
  // Across all sixteen rules, and both hands, the source ids never repeat, so no binding replaces
  // another here.
  for (const auto& [s, d] : group_pairs(RuleContext{source, destination})) {
    for (auto& [id, targets] : map_input_group(s, d, config)) {
      mapping.mappings.insert_or_assign(id, std::move(targets));
    }
  }
  return mapping;
}

ButtonMapping button_mapping_for_client(const session::ControllersConfig& controllers) {
  // The explicit list, when present, is used in place of the automatic mapping.
  if (controllers.button_mappings) return button_mapping_from_list(*controllers.button_mappings);
  return button_mapping_automatic(
      find_interaction_profile(profile_path_id(Profile::OculusTouch))->inputs,
      controllers.emulation_mode, controllers.button_mapping_config);
}

std::optional<ButtonMapping> rebuilt_button_mapping(
    const session::ControllersConfig* controllers,
    const std::optional<session::ControllersEmulationMode>& mode_at_connect,
    const PathIdSet* inputs) {
  if (!controllers) return std::nullopt;
  // The explicit list is checked before the inputs, so a profile missing from the table still gets
  // it.
  if (controllers->button_mappings) return button_mapping_from_list(*controllers->button_mappings);
  if (!inputs || !mode_at_connect) return std::nullopt;
  return button_mapping_automatic(*inputs, *mode_at_connect, controllers->button_mapping_config);
}

}  // namespace quor::input
