// The connection table and the viewer places of one server.

#include "quor/web_server/places.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace quor::web_server {

std::optional<std::uint64_t> ConnectionTable::admit(const BodyPeer& peer,
                                                    std::shared_ptr<Closer> closer,
                                                    std::size_t capacity) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity && !make_room(peer)) return std::nullopt;
  const auto holder = held_.try_emplace(peer.address, 0).first;
  ++holder->second;
  const std::uint64_t id = next_id_++;
  entries_.emplace(
      id, Entry{holder, peer.local, ConnectionUse::Waiting, next_since_++, std::move(closer)});
  return id;
}

bool ConnectionTable::use(std::uint64_t id, ConnectionUse use) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.use == use) return true;
  it->second.use = use;
  it->second.since = next_since_++;
  return true;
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
  const auto holder = it->second.holder;
  if (--holder->second == 0) held_.erase(holder);
  entries_.erase(it);
}

bool ConnectionTable::make_room(const BodyPeer& newcomer) {
  const auto goes_first = [](const Entry& a, const Entry& b) {
    if (a.use != b.use) return a.use == ConnectionUse::Waiting;
    return a.since < b.since;
  };
  const auto own = held_.find(newcomer.address);
  // Of the other addresses, the one holding the most places and, of equals, the connection that
  // goes first; of the newcomer's own, the connection that goes first. This machine's are out of
  // reach of a connection from elsewhere.
  auto victim = entries_.end();
  auto own_victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& entry = it->second;
    if (entry.use == ConnectionUse::Viewer || (entry.local && !newcomer.local)) continue;
    if (entry.holder == own) {
      if (own_victim == entries_.end() || goes_first(entry, own_victim->second)) own_victim = it;
      continue;
    }
    if (victim == entries_.end()) {
      victim = it;
      continue;
    }
    const std::size_t held = entry.holder->second;
    const std::size_t most = victim->second.holder->second;
    if (held > most || (held == most && goes_first(entry, victim->second))) victim = it;
  }
  // A newcomer from elsewhere whose address would then hold more than that one takes its own
  // address's place, so a flood from one address turns over only its own connections. This
  // machine's takes from the others whatever it holds: its dashboard opens several connections
  // and the network must not bring it down to one. An address alone keeps every place.
  const std::size_t own_held = own == held_.end() ? 0 : own->second;
  if (victim == entries_.end() ||
      (!newcomer.local && own_held + 1 > victim->second.holder->second)) {
    victim = own_victim;
  }
  if (victim == entries_.end()) return false;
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
