// Lists the core's server threads build over tracking data and the client list. Each
// helper takes the per-item step it needs as a callable, so it stays free of the managers that
// own the data; none keeps state.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quor/common/motion.h"

namespace quor::common {

namespace detail {
// Lists of unknown length start with room for four entries, or the known lower bound plus one.
inline std::size_t initial_room(std::size_t lower_bound) {
  return lower_bound < 4 ? 4 : lower_bound + 1;
}
}  // namespace detail

// For each id, the (device path, motion) pair `motion_at(id)` gives (a
// std::optional<std::pair<std::string, DeviceMotion>>); ids without a known path are skipped.
// `guard` is the caller's lock over the data `motion_at` reads; it is released as soon as the
// list is built, before the list goes out to the tracking event.
template <class Guard, class MotionAt>
std::vector<std::pair<std::string, DeviceMotion>> collect_named_device_motions(
    Guard guard, const std::vector<std::uint64_t>& ids, MotionAt&& motion_at) {
  std::vector<std::pair<std::string, DeviceMotion>> out;
  out.reserve(detail::initial_room(0));
  for (std::uint64_t id : ids)
    if (auto named = motion_at(id)) out.push_back(std::move(*named));
  if (guard.owns_lock()) guard.unlock();
  return out;
}

// One (device id, motion) pair per entry, from `motion_of(entry)` (a
// std::optional<std::pair<std::uint64_t, DeviceMotion>>), in a list sized for every entry. The
// entries are devices whose motions were just stored, so each has one; an entry without one is
// left out rather than trusted.
template <class Entry, class MotionOf>
std::vector<std::pair<std::uint64_t, DeviceMotion>> collect_vmc_motion_list(
    const std::vector<Entry>& entries, MotionOf&& motion_of) {
  std::vector<std::pair<std::uint64_t, DeviceMotion>> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    if (auto pair = motion_of(e)) out.push_back(std::move(*pair));
  return out;
}

template <class Entry, class MotionOf>
std::vector<std::pair<std::uint64_t, DeviceMotion>> collect_body_tracker_motion_list(
    const std::vector<Entry>& entries, MotionOf&& motion_of) {
  return collect_vmc_motion_list(entries, std::forward<MotionOf>(motion_of));
}

// Every received entry passed through `map_one` (which gives a std::vector of zero or more
// mapped entries), all results in one list in the order of the received entries.
template <class Entry, class MapOne>
std::vector<Entry> collect_mapped_buttons(std::span<const Entry> entries, MapOne&& map_one) {
  std::vector<Entry> out;
  out.reserve(detail::initial_room(0));
  for (const Entry& entry : entries) {
    std::vector<Entry> mapped = map_one(entry);
    out.insert(out.end(), std::make_move_iterator(mapped.begin()),
               std::make_move_iterator(mapped.end()));
  }
  return out;
}

// The host names (keys) of the clients whose `connection_state` is Connecting, Connected or
// Streaming: the ones a shutdown has to set to Disconnecting. Called with the session store's
// write lock held.
template <class ClientMap>
std::vector<std::string> collect_active_client_hosts(const ClientMap& clients) {
  std::vector<std::string> out;
  out.reserve(detail::initial_room(0));
  for (const auto& [host, client] : clients) {
    using State = decltype(client.connection_state);
    const State s = client.connection_state;
    if (s == State::Connecting || s == State::Connected || s == State::Streaming)
      out.push_back(host);
  }
  return out;
}

// The addresses (keys) of an address-keyed map of clients.
template <class ClientMap>
auto collect_client_addresses(const ClientMap& clients) {
  std::vector<typename ClientMap::key_type> out;
  out.reserve(detail::initial_room(0));
  for (const auto& [address, client] : clients) out.push_back(address);
  return out;
}

}  // namespace quor::common
