#include "quor/server_core/discovered_clients.h"

#include <algorithm>
#include <functional>
#include <tuple>

namespace quor::server_core {

namespace {

// The name the client list gives an entry until a handshake brings the client's own.
constexpr std::string_view kUnnamedClient = "Unknown";

const KnownClient* find(const std::vector<KnownClient>& clients, const std::string& hostname) {
  const auto it = std::find_if(clients.begin(), clients.end(),
                               [&](const KnownClient& c) { return c.hostname == hostname; });
  return it == clients.end() ? nullptr : &*it;
}

// Only Streaming tells, now or in an earlier run: anyone on the network can answer the control
// port and get as far as a connection result.
bool has_connected(const KnownClient& c) {
  return c.connection_state == events::ConnectionState::Streaming || c.stream_ip.has_value();
}

std::chrono::milliseconds doubled(std::chrono::milliseconds first, std::uint32_t times,
                                  std::chrono::milliseconds most) {
  return std::min(first * (std::int64_t{1} << std::min<std::uint32_t>(times, 20)), most);
}

}  // namespace

void DiscoveredClients::update(const std::vector<KnownClient>& clients, Instant now) {
  // After a restart no address has streamed in this run, so forged addresses announcing the
  // name at a headset's pace would take its places in turn with the headset's own; the one it
  // streamed from before has the place it would have had, but only once heard from there in
  // this run (after a change of network it may be another device's).
  for (const auto& c : clients) {
    Known* const k = c.stream_ip ? &known(c.hostname) : find_known(c.hostname);
    if (k && !k->streamed_at) k->streamed_from = c.stream_ip;
  }
  if (!seeded_) {
    seeded_ = true;
    for (const auto& c : clients) {
      const auto k = known_.find(c.hostname);
      const bool streamed = k != known_.end() && k->second.streamed_from;
      if (c.display_name == kUnnamedClient && c.manual_ips.empty() &&
          c.hostname != kWiredClientHostname && !has_connected(c) && !streamed) {
        never_connected_.try_emplace(c.hostname, Age{now, additions_++});
      }
    }
  }
  for (auto it = never_connected_.begin(); it != never_connected_.end();) {
    const KnownClient* c = find(clients, it->first);
    it = !c || has_connected(*c) ? never_connected_.erase(it) : std::next(it);
  }
  // An entry removed from the list (by the user, say) starts afresh when it is added again.
  std::erase_if(known_, [&](const auto& k) { return !find(clients, k.first); });
}

void DiscoveredClients::streamed(const std::string& hostname, const common::IpAddress& address,
                                 Instant now) {
  never_connected_.erase(hostname);
  Known& k = known(hostname);
  k.streamed_from = address;
  k.streamed_at = now;
  if (KnownAddress* a = k.find(address)) a->failures = 0, a->unanswered = 0, a->retry_at = {};
}

DiscoveredClients::Known& DiscoveredClients::known(const std::string& hostname) {
  return known_[hostname];
}

DiscoveredClients::Known* DiscoveredClients::find_known(const std::string& hostname) {
  const auto it = known_.find(hostname);
  return it == known_.end() ? nullptr : &it->second;
}

DiscoveredClients::KnownAddress* DiscoveredClients::Known::find(const common::IpAddress& address) {
  const auto it = std::find_if(addresses.begin(), addresses.end(),
                               [&](const KnownAddress& a) { return a.address == address; });
  return it == addresses.end() ? nullptr : &*it;
}

void DiscoveredClients::take_in_order(std::vector<HeardClient>& heard) const {
  const auto key = [&](const HeardClient& h) {
    const int level = announcement_regularity(h.repeated, h.in_a_row);
    // Heard at two announcements in a row is what a headset is heard as once, a second after
    // its first; so is a forged address that happened to be picked twice about a second
    // apart. The headset's timer keeps its gap the closer to a second.
    const auto off = level == 2 ? h.off_interval : std::chrono::milliseconds(0);
    const bool wrapped = made_room_for_ && !(*made_room_for_ < h.address);
    return std::tuple(-level, off, wrapped, std::cref(h.address));
  };
  std::stable_sort(heard.begin(), heard.end(),
                   [&](const HeardClient& a, const HeardClient& b) { return key(a) < key(b); });
}

void DiscoveredClients::heard_known(const HeardClient& heard, Instant now) {
  Known& k = known(heard.hostname);
  k.due = true;
  KnownAddress* const found = k.find(heard.address);
  if (!found) {
    if (k.addresses.size() >= std::max<std::size_t>(limits_.max_known_addresses, 1)) {
      // Room is made by an address that is unlikely to be the headset's or has had its
      // chance: one heard only once, then one tried where nobody answered, then one whose
      // handshake failed (which loses its back-off with its place), then one not yet tried
      // whose announcements look less like a headset's than the new one's, the one heard
      // longest ago first; never the one the name streamed from. Any other address heard again
      // and not tried since keeps its place until it is tried, and the new address waits for
      // its next announcement: the order in which a flood's addresses are taken in cannot keep
      // the headset's out of every attempt, and addresses picked at random, heard again only
      // now and then, cannot keep out one heard at each announcement. The address the name
      // streamed from always finds room.
      const bool streamed_from = k.streamed_from && heard.address == *k.streamed_from;
      const int newcomer = announcement_regularity(heard.repeated, heard.in_a_row);
      const auto room_rank = [&](const KnownAddress& a) -> std::optional<int> {
        const int kept = announcement_regularity(a.repeated, a.in_a_row);
        if (kept == 0) return 0;
        if (a.failures > 0) return 2;
        if (a.unanswered > 0) return 1;
        if (kept < newcomer) return 2 + kept;
        if (streamed_from) return 6;
        return std::nullopt;
      };
      auto victim = k.addresses.end();
      std::optional<int> victim_rank;
      for (auto a = k.addresses.begin(); a != k.addresses.end(); ++a) {
        if (k.streamed_from && a->address == *k.streamed_from) continue;
        const auto rank = room_rank(*a);
        if (!rank) continue;
        if (!victim_rank || *rank < *victim_rank ||
            (*rank == *victim_rank && a->heard < victim->heard)) {
          victim = a;
          victim_rank = rank;
        }
      }
      if (victim == k.addresses.end()) return;
      k.addresses.erase(victim);
      made_room_for_ = heard.address;
    }
    k.addresses.push_back({heard.address, heard.repeated, heard.in_a_row, now, 0, 0, {}});
    return;
  }
  found->repeated = found->repeated || heard.repeated;
  found->in_a_row = std::max(found->in_a_row, heard.in_a_row);
  found->heard = std::max(found->heard, now);
}

std::vector<std::string> DiscoveredClients::known_due() const {
  std::vector<std::pair<const std::string*, const Known*>> due;
  for (const auto& [name, k] : known_) {
    if (k.due) due.emplace_back(&name, &k);
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    const auto& x = a.second->streamed_at;
    const auto& y = b.second->streamed_at;
    if (x.has_value() != y.has_value()) return x.has_value();
    return x && *x > *y;
  });
  std::vector<std::string> names;
  for (const auto& d : due) names.push_back(*d.first);
  return names;
}

std::vector<KnownCandidate> DiscoveredClients::known_candidates(const std::string& hostname,
                                                                Instant now) {
  const auto it = known_.find(hostname);
  if (it == known_.end()) return {};
  Known& k = it->second;
  std::vector<const KnownAddress*> ready;
  for (const auto& a : k.addresses) {
    if (a.retry_at <= now) ready.push_back(&a);
  }
  if (k.standby && ready.size() > 1) {
    std::erase_if(ready, [&](const KnownAddress* a) { return a->address == *k.standby; });
  }
  const auto rank = [&](const KnownAddress* a) {
    if (k.streamed_from && a->address == *k.streamed_from) return 0;
    return 4 - announcement_regularity(a->repeated, a->in_a_row);
  };
  std::stable_sort(ready.begin(), ready.end(), [&](const auto* a, const auto* b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a->heard > b->heard;
  });
  std::vector<KnownCandidate> out;
  for (const auto* a : ready) {
    if (out.size() >= limits_.max_known_addresses) break;
    out.push_back({a->address, out.empty()});
  }
  if (!out.empty()) k.due = false, k.standby.reset();
  return out;
}

void DiscoveredClients::known_failed(const std::string& hostname,
                                     const common::IpAddress& address, Instant now) {
  Known* const k = find_known(hostname);
  if (!k) return;
  ++k->failures.count;
  KnownAddress* const a = k->find(address);
  if (!a) return;
  a->failures = std::min<std::uint32_t>(a->failures + 1, 32);
  auto wait = doubled(limits_.first_backoff, a->failures - 1, limits_.max_backoff);
  if (k->streamed_from && address == *k->streamed_from) {
    wait = std::min(wait, limits_.streamed_backoff);
  }
  a->retry_at = now + wait;
}

void DiscoveredClients::known_unanswered(const std::string& hostname,
                                         const common::IpAddress& address, Instant tried) {
  Known* const k = find_known(hostname);
  if (!k) return;
  ++k->failures.count;
  KnownAddress* const a = k->find(address);
  if (!a) return;
  a->unanswered = std::min<std::uint32_t>(a->unanswered + 1, 32);
  const auto most = std::min(limits_.streamed_backoff, limits_.max_backoff);
  a->retry_at =
      std::max(a->retry_at, tried + doubled(limits_.first_backoff, a->unanswered - 1, most));
}

void DiscoveredClients::known_standby(const std::string& hostname,
                                      const common::IpAddress& address) {
  Known* const k = find_known(hostname);
  if (!k) return;
  k->standby = address;
  if (KnownAddress* a = k->find(address)) a->unanswered = 0, a->retry_at = {};
}

std::optional<std::uint64_t> DiscoveredClients::known_failure_to_log(const std::string& hostname,
                                                                     Instant now) {
  const auto it = known_.find(hostname);
  if (it == known_.end()) return std::nullopt;
  return thinned(it->second.failures, now);
}

std::size_t DiscoveredClients::known_addresses(const std::string& hostname) const {
  const auto it = known_.find(hostname);
  return it == known_.end() ? 0 : it->second.addresses.size();
}

bool DiscoveredClients::take(Bucket& bucket, double burst, double per_second, double keep,
                             Instant now) {
  const double elapsed_s = std::chrono::duration<double>(now - bucket.refilled).count();
  if (elapsed_s > 0) bucket.tokens = std::min(burst, bucket.tokens + elapsed_s * per_second);
  bucket.refilled = std::max(bucket.refilled, now);
  if (bucket.tokens < 1 + keep) return false;
  bucket.tokens -= 1;
  return true;
}

DiscoveredClients::Source& DiscoveredClients::source(const common::IpAddress& address,
                                                     Instant now) {
  const std::string key = address.to_string();
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    if (sources_.size() >= limits_.max_addresses) {
      sources_.erase(std::min_element(
          sources_.begin(), sources_.end(),
          [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; }));
    }
    it = sources_.emplace(key, Source{Bucket{limits_.per_address_burst, now}, 0, now}).first;
  }
  it->second.heard = std::max(it->second.heard, now);
  return it->second;
}

bool DiscoveredClients::admit(const common::IpAddress& address, Instant now, bool repeated) {
  Source& from = source(address, now);
  if (!total_) total_ = Bucket{limits_.total_burst, now};
  // Both limits must allow it; a refusal by the total leaves the address's share untouched.
  Bucket address_share = from.additions;
  const double keep = repeated ? 0 : limits_.reserved_for_repeated;
  if (!take(address_share, limits_.per_address_burst, limits_.per_address_per_second, 0, now) ||
      !take(*total_, limits_.total_burst, limits_.total_per_second, keep, now)) {
    ++refusals_.count;
    return false;
  }
  from.additions = address_share;
  return true;
}

std::optional<std::uint64_t> DiscoveredClients::thinned(FloodLine& line, Instant now) {
  if (line.count == 0) return std::nullopt;
  if (line.logged && now - *line.logged < limits_.flood_lines_every) return std::nullopt;
  line.logged = now;
  return line.count;
}

std::optional<std::uint64_t> DiscoveredClients::refusal_to_log(Instant now) {
  return thinned(refusals_, now);
}

std::vector<std::string> DiscoveredClients::added(const std::string& hostname,
                                                  const std::vector<KnownClient>& clients,
                                                  Instant now) {
  never_connected_.insert_or_assign(hostname, Age{now, additions_++});
  std::vector<std::pair<Age, std::string>> removable;
  for (const auto& [name, age] : never_connected_) {
    if (name == hostname) continue;
    const KnownClient* c = find(clients, name);
    if (c && c->connection_state == events::ConnectionState::Disconnected) {
      removable.emplace_back(age, name);
    }
  }
  std::sort(removable.begin(), removable.end());
  std::vector<std::string> removed;
  for (const auto& [age, name] : removable) {
    if (never_connected_.size() <= limits_.max_never_connected) break;
    never_connected_.erase(name);
    removed.push_back(name);
  }
  return removed;
}

std::vector<DiscoveredCandidate> DiscoveredClients::order(
    std::vector<DiscoveredCandidate> announced) const {
  const auto failures = [&](const common::IpAddress& address) -> std::uint64_t {
    const auto it = sources_.find(address.to_string());
    return it == sources_.end() ? 0 : it->second.failures;
  };
  std::stable_sort(announced.begin(), announced.end(), [&](const auto& a, const auto& b) {
    const bool a_new = never_connected(a.hostname), b_new = never_connected(b.hostname);
    if (a_new != b_new) return !a_new;
    if (a.repeated != b.repeated) return a.repeated;
    return failures(a.address) < failures(b.address);
  });
  std::vector<DiscoveredCandidate> chosen;
  for (auto& c : announced) {
    if (chosen.size() >= limits_.attempts_per_pass) break;
    const bool address_taken = std::any_of(chosen.begin(), chosen.end(),
                                           [&](const auto& t) { return t.address == c.address; });
    if (!address_taken) chosen.push_back(std::move(c));
  }
  return chosen;
}

void DiscoveredClients::attempt_succeeded(const common::IpAddress& address) {
  const auto it = sources_.find(address.to_string());
  if (it != sources_.end()) it->second.failures = 0;
}

std::optional<std::uint64_t> DiscoveredClients::attempt_failed(const common::IpAddress& address,
                                                               Instant now, bool never_connected) {
  Source& from = source(address, now);
  ++from.failures;
  if (never_connected) {
    ++new_failures_.count;
    return thinned(new_failures_, now);
  }
  if (!thinned(from.failures, limits_.failure_thinning)) return std::nullopt;
  return from.failures;
}

bool DiscoveredClients::never_connected(const std::string& hostname) const {
  return never_connected_.contains(hostname);
}

}  // namespace quor::server_core
