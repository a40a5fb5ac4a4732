#include "quor/input/input.h"

namespace quor::input {

namespace {

// Which hands of an input a set holds.
enum Hands : std::uint8_t { N = 0, L = 1, R = 2, LR = 3 };

// Columns: the nine profiles in Profile order, then the hand-gesture set.
constexpr std::size_t kSetCount = kProfileCount + 1;
constexpr std::size_t kGestureColumn = kProfileCount;

// Rows in InputName order.
constexpr std::array<std::array<Hands, kSetCount>, kInputNameCount> kMembership = {{
    {R, LR, LR, N, LR, LR, LR, R, R, N},       // system/click
    {N, N, LR, N, N, N, N, N, N, N},           // system/touch
    {L, LR, N, LR, LR, L, L, L, L, L},         // menu/click
    {N, N, N, N, N, N, N, N, N, N},            // back/click
    {R, N, LR, N, R, R, R, R, R, R},           // a/click
    {R, N, LR, N, R, R, R, N, R, R},           // a/touch
    {R, N, LR, N, R, R, R, R, R, R},           // b/click
    {R, N, LR, N, R, R, R, N, R, R},           // b/touch
    {L, N, N, N, L, L, L, L, L, L},            // x/click
    {L, N, N, N, L, L, L, N, L, L},            // x/touch
    {L, N, N, N, L, L, L, L, L, L},            // y/click
    {L, N, N, N, L, L, L, N, L, L},            // y/touch
    {N, LR, N, N, LR, LR, LR, LR, LR, N},      // squeeze/click
    {N, N, N, N, N, N, N, N, N, N},            // squeeze/touch
    {LR, N, LR, N, LR, LR, LR, LR, N, LR},     // squeeze/value
    {N, N, LR, N, N, N, N, N, N, N},           // squeeze/force
    {N, LR, LR, LR, LR, LR, LR, LR, N, N},     // trigger/click
    {LR, LR, LR, LR, LR, LR, LR, LR, LR, LR},  // trigger/value
    {LR, N, LR, N, LR, LR, LR, LR, LR, LR},    // trigger/touch
    {LR, N, LR, N, LR, LR, LR, LR, LR, LR},    // thumbstick/x
    {LR, N, LR, N, LR, LR, LR, LR, LR, LR},    // thumbstick/y
    {LR, N, LR, N, LR, LR, LR, LR, LR, LR},    // thumbstick/click
    {LR, N, LR, N, LR, LR, LR, LR, LR, LR},    // thumbstick/touch
    {N, LR, LR, LR, N, N, N, N, N, N},         // trackpad/x
    {N, LR, LR, LR, N, N, N, N, N, N},         // trackpad/y
    {N, LR, N, LR, N, N, N, N, N, N},          // trackpad/click
    {N, N, LR, N, N, N, N, N, N, N},           // trackpad/force
    {N, LR, LR, LR, N, N, N, N, N, N},         // trackpad/touch
    {LR, N, N, N, LR, LR, LR, LR, LR, N},      // thumbrest/touch
}};

PathIdSet build_set(std::size_t column) {
  std::vector<std::uint64_t> ids;
  for (std::size_t n = 0; n < kInputNameCount; ++n) {
    Hands hands = kMembership[n][column];
    auto name = static_cast<InputName>(n);
    if (hands & L) ids.push_back(input_path_id(Hand::Left, name));
    if (hands & R) ids.push_back(input_path_id(Hand::Right, name));
  }
  PathIdSet set;
  set.reserve(ids.size());
  for (std::uint64_t id : ids) common::insert_path_id(set, id);
  return set;
}

std::optional<Profile> profile_of(const session::ControllersEmulationMode& mode) {
  switch (mode.value.index()) {
    case 0:  // RiftSTouch
    case 1:  // Quest2Touch
    case 2:  // Quest3Plus
    case 3:  // QuestPro
      return Profile::OculusTouch;
    case 4:
      return Profile::Pico4;
    case 5:
      return Profile::ValveIndex;
    case 6:
      return Profile::HtcVive;
    default:  // ViveTracker has no inputs; Custom names its own
      return std::nullopt;
  }
}

}  // namespace

// The tables are never destroyed: the client threads may look a profile up while a host ends the
// process with exit().
const PathIdMap<InteractionProfileInfo>& interaction_profile_table() {
  static const auto& table = *new PathIdMap<InteractionProfileInfo>([] {
    std::vector<std::pair<std::uint64_t, InteractionProfileInfo>> entries;
    for (std::size_t p = 0; p < kProfileCount; ++p) {
      auto profile = static_cast<Profile>(p);
      entries.emplace_back(
          profile_path_id(profile),
          InteractionProfileInfo{std::string(profile_path_text(profile)), build_set(p)});
    }
    PathIdMap<InteractionProfileInfo> map;
    map.reserve(entries.size());
    common::extend_path_id_map(map, entries);
    return map;
  }());
  return table;
}

const InteractionProfileInfo* find_interaction_profile(std::uint64_t profile_id) {
  const auto& table = interaction_profile_table();
  auto it = table.find(profile_id);
  return it == table.end() ? nullptr : &it->second;
}

const PathIdSet& hand_gesture_input_set() {
  static const PathIdSet& set = *new PathIdSet(build_set(kGestureColumn));
  return set;
}

PathIdSet emulated_input_set(const session::ControllersEmulationMode& mode) {
  if (const auto* custom = std::get_if<session::ControllersEmulationModeCustom>(&mode.value)) {
    PathIdSet set;
    set.reserve(custom->button_set.size());
    for (const std::string& text : custom->button_set) {
      common::insert_path_id(set, common::hash_path_id(text));
    }
    return set;
  }
  std::optional<Profile> profile = profile_of(mode);
  if (!profile) return {};
  return find_interaction_profile(profile_path_id(*profile))->inputs;
}

}  // namespace quor::input
