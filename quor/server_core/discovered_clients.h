// What the connection listener keeps between passes about the clients discovery finds, in
// memory only (the client list keeps only the address each name last streamed from): the
// entries it added that have never connected, with their age, so that a flood of made-up host
// names stays within a cap, the oldest going first; how fast each source address adds new
// entries, names heard again from their address going before names heard once; how connection
// attempts to each address went, so that clients that connected before are tried first and one
// address that never answers cannot hold up the others; and, for each known name (its client
// streamed in this run, or it carries a display name or a streaming address from an earlier
// one), the addresses it was heard from and how their attempts ended, so that announcements of
// it from forged addresses cost a share of one attempt and cannot keep the headset's own
// address from its turn. Time is always the caller's `now`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quor/common/packets.h"
#include "quor/server_core/listener.h"

namespace quor::server_core {

// One address of a known name to try, and whether it is the one the name is likeliest at.
struct KnownCandidate {
  common::IpAddress address;
  bool likeliest = false;
};

struct DiscoveredCandidate {
  std::string hostname;
  common::IpAddress address;
  bool repeated = false;  // heard again from the same address
};

class DiscoveredClients {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit DiscoveredClients(DiscoveryLimits limits = {}) : limits_(limits) {}

  // Brings the memory in line with the client list: entries that left it are forgotten, and
  // one seen Streaming, or that streamed in an earlier run, has connected. A name that has not
  // streamed in this run takes the address it streamed from in an earlier one as the one it
  // streamed from, with that address's place once heard from there. The first call also takes
  // the entries that look discovered and never connected (still named "Unknown", no manual
  // addresses) as the oldest, so what a flood in an earlier run left in the session file is
  // capped too.
  void update(const std::vector<KnownClient>& clients, Instant now);

  // The client reached Streaming from `address`: its name is known from now on, whatever is
  // heard meanwhile, and is never removed to make room; that address goes first.
  void streamed(const std::string& hostname, const common::IpAddress& address, Instant now);

  // ---- names that are not never-connected ones (known names) ---------------------------------

  // Puts what was heard in the order it is taken in: names heard at three announcements in a
  // row, then at two (the gap closest to an announcement interval first), then heard again,
  // then heard once (the budget of new entries goes to the former first), and within each the
  // addresses in order from the one after the last a known name made room for, round to it. So
  // when more forged addresses are heard like that than a name remembers, each address has its
  // turn at the room a take-in makes, wherever it is in the order of addresses.
  void take_in_order(std::vector<HeardClient>& heard) const;
  // Notes an announcement of a known name; the name is then due for an attempt.
  void heard_known(const HeardClient& heard, Instant now);
  // Known names heard since their last attempt, the one that streamed last first.
  std::vector<std::string> known_due() const;
  // The addresses to try for a due name, at most `max_known_addresses`, in order: the one it
  // last streamed from (when heard from there), then those heard at three announcements in a
  // row, at two, heard again, and the others, the latest heard first within each; addresses
  // backing off after failures are left out. The first is the likeliest. The name is no longer
  // due once it has an address to try: heard while every address waits, it is tried as soon as
  // one may be.
  std::vector<KnownCandidate> known_candidates(const std::string& hostname, Instant now);
  // The address answered and then failed its handshake (it hung, or spoke garbage): it is tried
  // again for this name only after a back-off that doubles with each such failure in a row, so
  // a host that answers and hangs drops out; the address the name streamed from waits at most
  // `streamed_backoff`.
  void known_failed(const std::string& hostname, const common::IpAddress& address, Instant now);
  // Nobody answered at the address in the attempt begun at `tried` (refused, or silent for its
  // share): what a forged announcement causes, from anywhere or from the headset's own address
  // while it is away. It waits at most `streamed_backoff` from then.
  void known_unanswered(const std::string& hostname, const common::IpAddress& address,
                        Instant tried);
  // The headset at the address answered that it is in standby: no failure. It is tried again
  // at the name's next announcement, but when the name has other addresses to try they have
  // that attempt to themselves first: a host answering standby for the name, however fast,
  // cannot keep the headset from its turn.
  void known_standby(const std::string& hostname, const common::IpAddress& address);
  // Failed attempts at the name so far, over all its addresses, when a line should be written:
  // the first, then one at most every `flood_lines_every`.
  std::optional<std::uint64_t> known_failure_to_log(const std::string& hostname, Instant now);
  std::size_t known_addresses(const std::string& hostname) const;

  // Whether a host that the client list lacks, announced from `address`, may be added now;
  // the addition is counted when it may. A name heard only once leaves part of the total for
  // names heard again, so a flood of forged names cannot take all of it.
  bool admit(const common::IpAddress& address, Instant now, bool repeated = false);
  // Refusals from all addresses so far when the last one should be logged: the first, then at
  // most one line in `flood_lines_every`. (Forged source addresses are new every time.)
  std::optional<std::uint64_t> refusal_to_log(Instant now);

  // Notes a host just added and returns the never-connected entries to remove with it, oldest
  // first, to stay within the cap: only Disconnected ones, never the new host.
  std::vector<std::string> added(const std::string& hostname,
                                 const std::vector<KnownClient>& clients, Instant now);

  // The announced trusted clients to try this pass, in order: clients that connected before,
  // then the others, names heard again before names heard once; within each, addresses with
  // fewer failed attempts first. One per address and at most `attempts_per_pass`. Clients that
  // are not waiting for a connection must be left out before: they would take places.
  std::vector<DiscoveredCandidate> order(std::vector<DiscoveredCandidate> announced) const;

  void attempt_succeeded(const common::IpAddress& address);
  // Failed attempts so far when this one should be logged: of the address for a client that
  // connected before (the first, then every `failure_thinning`-th); of all addresses together
  // for never-connected ones, thinned like refusals.
  std::optional<std::uint64_t> attempt_failed(const common::IpAddress& address, Instant now,
                                              bool never_connected = false);

  bool never_connected(const std::string& hostname) const;
  std::size_t never_connected_count() const { return never_connected_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Instant refilled{};
  };
  struct Source {
    Bucket additions;
    std::uint64_t failures = 0;  // since its last successful attempt
    Instant heard{};
  };
  // A line a flood repeats from ever new addresses.
  struct FloodLine {
    std::uint64_t count = 0;
    std::optional<Instant> logged;
  };

  Source& source(const common::IpAddress& address, Instant now);
  static bool take(Bucket& bucket, double burst, double per_second, double keep, Instant now);
  static bool thinned(std::uint64_t count, std::uint64_t every) {
    return count == 1 || (every != 0 && count % every == 0);
  }
  std::optional<std::uint64_t> thinned(FloodLine& line, Instant now);

  // When discovery added an entry; the order of addition breaks ties between equal times.
  struct Age {
    Instant added{};
    std::uint64_t order = 0;
    friend bool operator<(const Age& a, const Age& b) {
      return a.added != b.added ? a.added < b.added : a.order < b.order;
    }
  };

  struct KnownAddress {
    common::IpAddress address;
    bool repeated = false;
    std::uint32_t in_a_row = 1;  // the most heard in a row
    Instant heard{};
    std::uint32_t failures = 0;    // failed handshakes in a row
    std::uint32_t unanswered = 0;  // attempts in a row where nobody answered
    Instant retry_at{};
  };
  struct Known {
    // In this run, or else as the client list kept it from an earlier one.
    std::optional<common::IpAddress> streamed_from;
    std::optional<Instant> streamed_at;        // in this run
    std::vector<KnownAddress> addresses;       // at most `max_known_addresses`
    std::optional<common::IpAddress> standby;  // answered standby; the others go next
    bool due = false;
    FloodLine failures;
    // The entry of `address`, when it is remembered.
    KnownAddress* find(const common::IpAddress& address);
  };
  // Made when missing.
  Known& known(const std::string& hostname);
  // Nothing when the name is not known.
  Known* find_known(const std::string& hostname);

  DiscoveryLimits limits_;
  bool seeded_ = false;
  std::map<std::string, Known> known_;  // by host name; only names the client list has
  std::optional<common::IpAddress> made_room_for_;  // the last address a known name took in
  std::map<std::string, Age> never_connected_;  // by host name
  std::uint64_t additions_ = 0;
  std::map<std::string, Source> sources_;  // by the address's text
  std::optional<Bucket> total_;
  FloodLine refusals_;
  FloodLine new_failures_;
};

}  // namespace quor::server_core
