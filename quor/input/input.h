// Controller input of the Quor core: the path ids of every input, device and interaction
// profile it knows, the input sets of the profiles and of the emulated controller, and the
// button mapping that turns a headset's button values into values of the controller SteamVR
// sees (explicit from the settings, or derived automatically from the two input sets).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor/common/packets.h"
#include "quor/common/version.h"
#include "quor/events/events.h"
#include "quor/session/settings_controllers.h"

namespace quor::input {

using common::ButtonEntry;
using common::ButtonValue;
using common::PathIdMap;
using common::PathIdSet;

// ---- path ids --------------------------------------------------------------------------------

enum class Hand : std::uint8_t { Left, Right };

// The 29 inputs of one hand; an input's path is "/user/hand/<hand>/input/" + its name.
enum class InputName : std::uint8_t {
  SystemClick,
  SystemTouch,
  MenuClick,
  BackClick,
  AClick,
  ATouch,
  BClick,
  BTouch,
  XClick,
  XTouch,
  YClick,
  YTouch,
  SqueezeClick,
  SqueezeTouch,
  SqueezeValue,
  SqueezeForce,
  TriggerClick,
  TriggerValue,
  TriggerTouch,
  ThumbstickX,
  ThumbstickY,
  ThumbstickClick,
  ThumbstickTouch,
  TrackpadX,
  TrackpadY,
  TrackpadClick,
  TrackpadForce,
  TrackpadTouch,
  ThumbrestTouch,
};
inline constexpr std::size_t kInputNameCount = 29;

enum class Device : std::uint8_t {
  Head,
  HandLeft,
  HandRight,
  HandTrackerLeft,
  HandTrackerRight,
  BodyChest,
  BodyWaist,
  BodyLeftElbow,
  BodyRightElbow,
  BodyLeftKnee,
  BodyLeftFoot,
  BodyRightKnee,
  BodyRightFoot,
  DetachedControllerMetaLeft,
  DetachedControllerMetaRight,
};
inline constexpr std::size_t kDeviceCount = 15;

enum class Profile : std::uint8_t {
  OculusTouch,
  HtcVive,
  ValveIndex,
  PicoG3,
  PicoNeo3,
  Pico4,
  Pico4s,
  HtcViveFocus3,
  YvrTouch,
};
inline constexpr std::size_t kProfileCount = 9;

std::string_view input_name_text(InputName name);  // "system/click"
std::string input_path_text(Hand hand, InputName name);
std::string_view device_path_text(Device device);
std::string_view profile_path_text(Profile profile);

// Each id is hashed once per process, on first use from any thread, and then only read.
std::uint64_t input_path_id(Hand hand, InputName name);
std::uint64_t device_path_id(Device device);
std::uint64_t profile_path_id(Profile profile);

enum class ButtonValueType : std::uint8_t { Binary, Scalar };

struct InputPathInfo {
  std::string path;
  std::uint64_t device_id = 0;  // the id of "/user/hand/left" or "/user/hand/right"
  ButtonValueType value_type = ButtonValueType::Binary;
};

// Built on first use and never changed: the 58 inputs and the 15 devices by id.
const PathIdMap<InputPathInfo>& input_path_table();
const PathIdMap<std::string>& device_path_table();
const InputPathInfo* find_input_path(std::uint64_t id);
const std::string* find_device_path(std::uint64_t id);

// Names entries for the dashboard: the input's path text, or "Unknown (ID: <0x hex, right-
// aligned to 16>)" for an id that is not one of the 58 inputs.
std::vector<events::ButtonEvent> name_button_entries(std::span<const ButtonEntry> entries);

// ---- interaction profiles and input sets -----------------------------------------------------

struct InteractionProfileInfo {
  std::string path;
  PathIdSet inputs;
};

const PathIdMap<InteractionProfileInfo>& interaction_profile_table();
const InteractionProfileInfo* find_interaction_profile(std::uint64_t profile_id);
// The inputs that hand gestures produce values for.
const PathIdSet& hand_gesture_input_set();
// The inputs of the controller the core emulates in `mode`; a new set owned by the caller.
PathIdSet emulated_input_set(const session::ControllersEmulationMode& mode);

// ---- button mapping --------------------------------------------------------------------------

struct BindingTarget {
  std::uint64_t destination = 0;
  session::ButtonMappingType mapping_type;
  // Inputs whose last binary value must be true for this target to fire.
  std::vector<std::uint64_t> binary_conditions;
  friend bool operator==(const BindingTarget&, const BindingTarget&) = default;
};

// One client's mapping. Owned by one thread (the client's control receiver, or the tracking
// thread for gestures) and used there without locks; replacing it forgets all state.
struct ButtonMapping {
  PathIdMap<std::vector<BindingTarget>> mappings;  // list order is evaluation and output order
  PathIdMap<bool> binary_states;                   // last Binary value per input
  PathIdMap<PathIdMap<bool>> hysteresis_states;    // source -> destination -> on
};

// A client can send any number of distinct ids; inputs the mapping neither binds nor tests in a
// condition stop being remembered past this many, so its state stays bounded. Real controllers
// have 58 inputs at most.
inline constexpr std::size_t kMaxUnusedBinaryStates = 1024;

std::vector<BindingTarget> convert_binding_targets(
    const std::vector<session::ButtonBindingTarget>& targets);
ButtonMapping button_mapping_from_list(const session::ButtonMappings& list);
session::ControllersEmulationMode clone_controllers_emulation_mode(
    const session::ControllersConfig& controllers);

// The entries of the emulated controller that one received entry produces (possibly none).
std::vector<ButtonEntry> map_button(ButtonMapping& mapping, const ButtonEntry& entry);
// Every entry of one buttons packet, the results concatenated in entry order.
std::vector<ButtonEntry> map_button_entries(ButtonMapping& mapping,
                                            std::span<const ButtonEntry> entries);

// ---- automatic mapping -----------------------------------------------------------------------

// The inputs of one control (button, trigger, squeeze, stick axis, rest); absent members are
// inputs the controller lacks.
struct InputGroup {
  std::optional<std::uint64_t> click, touch, value, force;
};

using Binding = std::pair<std::uint64_t, std::vector<BindingTarget>>;

std::vector<Binding> map_input_group(const InputGroup& source, const InputGroup& destination,
                                     const session::AutomaticButtonMappingConfig& config);
ButtonMapping button_mapping_automatic(const PathIdSet& source,
                                       const session::ControllersEmulationMode& mode,
                                       const session::AutomaticButtonMappingConfig& config);
// The first mapping of a newly connected client: the explicit list when the settings have
// one, else the automatic mapping from an Oculus Touch controller.
ButtonMapping button_mapping_for_client(const session::ControllersConfig& controllers);

// The mapping that replaces a client's current one when it reports an interaction profile
// (`inputs` = the profile's set from the table, null for a profile the table lacks) or its own
// input list. `controllers` is null while controllers are off, which gives nothing; else the
// explicit list when the settings have one; else nothing for an unknown profile or when no
// emulation mode was captured at connection; else the automatic mapping.
std::optional<ButtonMapping> rebuilt_button_mapping(
    const session::ControllersConfig* controllers,
    const std::optional<session::ControllersEmulationMode>& mode_at_connect,
    const PathIdSet* inputs);

}  // namespace quor::input
