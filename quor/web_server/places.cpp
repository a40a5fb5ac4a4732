// The connection table and the viewer places of one server.

#include "quor/web_server/places.h"

#include <boost/asio/post.hpp>
#include <string_view>
#include <utility>

namespace quor::web_server {

std::optional<std::uint64_t> ConnectionTable::admit(const BodyPeer& peer,
                                                    std::shared_ptr<Closer> closer,
                                                    std::size_t capacity) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity && !make_room(peer)) return std::nullopt;
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{peer.address, peer.local, ConnectionUse::Waiting, next_since_++,
                             std::move(closer)});
  ++held_[peer.address];
  return id;
}

void ConnectionTable::use(std::uint64_t id, ConnectionUse use) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second.use == use) return;
  it->second.use = use;
  it->second.since = next_since_++;
}

void ConnectionTable::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it != entries_.end()) erase(it);
}

std::size_t ConnectionTable::places_of(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

std::size_t ConnectionTable::addresses() {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void ConnectionTable::erase(std::map<std::uint64_t, Entry>::iterator it) {
  const auto held = held_.find(it->second.address);
  if (--held->second == 0) held_.erase(held);
  entries_.erase(it);
}

bool ConnectionTable::make_room(const BodyPeer& newcomer) {
  using Iterator = std::map<std::uint64_t, Entry>::iterator;
  const auto goes_first = [](const Entry& a, const Entry& b) {
    if (a.use != b.use) return a.use == ConnectionUse::Waiting;
    return a.since < b.since;
  };
  // Each address's connection that would go first. This machine's are out of reach of a
  // connection from elsewhere.
  std::map<std::string_view, Iterator> first;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& entry = it->second;
    if (entry.use == ConnectionUse::Viewer || (entry.local && !newcomer.local)) continue;
    const auto [at, inserted] = first.try_emplace(entry.address, it);
    if (!inserted && goes_first(entry, at->second->second)) at->second = it;
  }
  // The other address holding the most places; of equals, the one whose connection goes first.
  auto victim = entries_.end();
  std::size_t most = 0;
  for (const auto& [address, it] : first) {
    if (address == newcomer.address) continue;
    const std::size_t held = held_.find(it->second.address)->second;
    if (victim == entries_.end() || held > most ||
        (held == most && goes_first(it->second, victim->second))) {
      victim = it;
      most = held;
    }
  }
  // A newcomer from elsewhere whose address would then hold more than that one takes its own
  // address's place, so a flood from one address turns over only its own connections. This
  // machine's takes from the others whatever it holds: its dashboard opens several connections
  // and the network must not bring it down to one. An address alone keeps every place.
  const auto own_held = held_.find(newcomer.address);
  const std::size_t own = own_held == held_.end() ? 0 : own_held->second;
  if (victim == entries_.end() || (!newcomer.local && own + 1 > most)) {
    const auto own_first = first.find(newcomer.address);
    if (own_first == first.end()) return false;
    victim = own_first->second;
  }
  // Its place is free at once; its socket closes on its strand a moment later.
  std::shared_ptr<Closer> closer = std::move(victim->second.closer);
  erase(victim);
  boost::asio::post(closer->executor, [closer] {
    if (closer->close) closer->close();
  });
  return true;
}

bool ViewerPlaces::take(bool this_machine) {
  std::lock_guard lock(mutex_);
  if (open_ >= capacity_) return false;
  if (!this_machine && open_by_network_ >= capacity_ - kept_) return false;
  ++open_;
  if (!this_machine) ++open_by_network_;
  return true;
}

void ViewerPlaces::give(bool this_machine) {
  std::lock_guard lock(mutex_);
  --open_;
  if (!this_machine) --open_by_network_;
}

}  // namespace quor::web_server
