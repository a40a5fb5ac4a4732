// The listener's memory of discovered clients, on a clock the test steps.
#include "quor/server_core/discovered_clients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace quor::server_core {
namespace {

using namespace std::chrono_literals;
using events::ConnectionState;
using Instant = DiscoveredClients::Instant;

const Instant t0 = Instant{} + 1000s;

common::IpAddress address(std::uint8_t last) {
  return common::IpAddress::v4(192, 168, 1, last);
}

KnownClient entry(std::string hostname, std::string display_name = "Unknown",
                  ConnectionState state = ConnectionState::Disconnected) {
  KnownClient c;
  c.hostname = std::move(hostname);
  c.display_name = std::move(display_name);
  c.connection_state = state;
  c.trusted = true;
  return c;
}

// Admits every host it can and mirrors the client list the listener would keep.
struct Flood {
  explicit Flood(DiscoveryLimits limits = {}) : memory(limits) {}

  DiscoveredClients memory;
  std::vector<KnownClient> clients;
  std::vector<std::string> removed;

  bool announce(const std::string& hostname, const common::IpAddress& from, Instant now,
                bool repeated = false) {
    memory.update(clients, now);
    if (!memory.admit(from, now, repeated)) return false;
    auto gone = memory.added(hostname, clients, now);
    std::erase_if(clients, [&](const KnownClient& c) {
      return std::find(gone.begin(), gone.end(), c.hostname) != gone.end();
    });
    removed.insert(removed.end(), gone.begin(), gone.end());
    clients.push_back(entry(hostname));
    return true;
  }
};

TEST(DiscoveredClients, EachAddressAddsAFewThenOneASecondAndAllTogetherAreBounded) {
  Flood f;
  int admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += f.announce("a" + std::to_string(i), address(1), t0);
  EXPECT_EQ(admitted, 3) << "the burst of one address";
  EXPECT_FALSE(f.announce("late", address(1), t0 + 999ms));
  EXPECT_TRUE(f.announce("later", address(1), t0 + 1s));
  EXPECT_FALSE(f.announce("again", address(1), t0 + 1s));

  // Many forged addresses: the total's burst, then two a second; names heard only once leave
  // two of it for names heard again.
  int others = 0;
  for (std::uint8_t a = 2; a < 200; ++a)
    others += f.announce("o" + std::to_string(a), address(a), t0 + 1s);
  EXPECT_EQ(others, 4) << "the total's 8 and 2 more a second, less the 2 kept and the 4 taken "
                          "from the first address";
  EXPECT_TRUE(f.announce("p1", address(250), t0 + 1500ms));
  EXPECT_FALSE(f.announce("p2", address(251), t0 + 1500ms));
  // A headset heard again gets what the flood of new names could not take.
  EXPECT_TRUE(f.announce("quest", address(252), t0 + 1500ms, true));
  EXPECT_TRUE(f.announce("pico", address(253), t0 + 1500ms, true));
  EXPECT_FALSE(f.announce("third", address(254), t0 + 1500ms, true));
}

TEST(DiscoveredClients, RefusalsAndFailuresAreReportedThinned) {
  DiscoveryLimits limits;
  limits.failure_thinning = 100;
  limits.flood_lines_every = 10s;
  DiscoveredClients memory(limits);
  // New names from a new (forged) address each, 100 a second for 25 s: one line for the first
  // refusal, then one every 10 s with the count of all addresses together.
  std::vector<std::uint64_t> refusals;
  for (int i = 0; i < 2500; ++i) {
    const Instant now = t0 + i * 10ms;
    const auto from = common::IpAddress::v4(10, 0, static_cast<std::uint8_t>(i / 256),
                                            static_cast<std::uint8_t>(i % 256));
    if (!memory.admit(from, now)) {
      if (auto n = memory.refusal_to_log(now)) refusals.push_back(*n);
    }
  }
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[0], 1u);
  EXPECT_GT(refusals[1], 900u);
  EXPECT_GT(refusals[2], 1900u);

  // Failed attempts: a client that connected before, per address, every 100th; never-connected
  // ones at ever new addresses, together, one line every 10 s.
  std::vector<std::uint64_t> known, fresh;
  for (int i = 0; i < 250; ++i) {
    const Instant now = t0 + 30s + i * 100ms;
    if (auto n = memory.attempt_failed(address(1), now)) known.push_back(*n);
    const auto forged = common::IpAddress::v4(10, 1, 0, static_cast<std::uint8_t>(i));
    if (auto n = memory.attempt_failed(forged, now, true)) fresh.push_back(*n);
  }
  EXPECT_EQ(known, (std::vector<std::uint64_t>{1, 100, 200}));
  EXPECT_EQ(fresh, (std::vector<std::uint64_t>{1, 101, 201}));
  memory.attempt_succeeded(address(1));
  EXPECT_EQ(memory.attempt_failed(address(1), t0 + 60s), 1u) << "a success starts the count again";
}

TEST(DiscoveredClients, NeverConnectedEntriesAreCappedOldestFirst) {
  DiscoveryLimits limits;
  limits.max_never_connected = 4;
  Flood f(limits);
  // One a second from one address, so no limit of the rate gets in the way.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(f.announce("h" + std::to_string(i), address(1), t0 + std::chrono::seconds(i)));
  }
  EXPECT_EQ(f.removed, (std::vector<std::string>{"h0", "h1", "h2"}));
  EXPECT_EQ(f.memory.never_connected_count(), 4u);

  // An entry in a handshake is not taken away; the next oldest goes instead.
  f.clients.front().connection_state = ConnectionState::Connecting;  // h3
  ASSERT_TRUE(f.announce("h7", address(1), t0 + 10s));
  EXPECT_EQ(f.removed.back(), "h4");
  // Once it streamed it is a known client, outside the cap.
  f.clients.front().connection_state = ConnectionState::Streaming;
  ASSERT_TRUE(f.announce("h8", address(1), t0 + 11s));
  EXPECT_FALSE(f.memory.never_connected("h3"));
  EXPECT_EQ(f.memory.never_connected_count(), 4u);
  EXPECT_EQ(f.removed.back(), "h4") << "h3 left the cap, so nothing more had to go";
}

TEST(DiscoveredClients, WhatAnEarlierRunLeftIsCappedFirstAndKnownClientsAreKept) {
  DiscoveryLimits limits;
  limits.max_never_connected = 2;
  Flood f(limits);
  f.clients = {entry("left1"), entry("quest", "Quest 3"), entry("left2"),
               entry(std::string(kWiredClientHostname), "Wired"), entry("left3")};
  KnownClient manual = entry("manual");
  manual.manual_ips = {address(9)};
  f.clients.push_back(manual);
  f.memory.update(f.clients, t0);
  EXPECT_EQ(f.memory.never_connected_count(), 3u);
  ASSERT_TRUE(f.announce("new", address(1), t0 + 1s));
  EXPECT_EQ(f.removed, (std::vector<std::string>{"left1", "left2"}));
  for (const char* kept : {"quest", "manual", "left3", "new"}) {
    EXPECT_TRUE(std::any_of(f.clients.begin(), f.clients.end(), [&](const KnownClient& c) {
      return c.hostname == kept;
    })) << kept;
  }
}

TEST(DiscoveredClients, ClientsThatConnectedBeforeThenNamesHeardAgainAreTriedFirstOncePerAddress) {
  DiscoveryLimits limits;
  limits.attempts_per_pass = 3;
  Flood f(limits);
  f.clients = {entry("quest", "Quest 3")};
  f.memory.update(f.clients, t0);
  ASSERT_TRUE(f.announce("flood1", address(1), t0));
  ASSERT_TRUE(f.announce("flood2", address(1), t0));
  ASSERT_TRUE(f.announce("pico", address(3), t0));
  ASSERT_TRUE(f.announce("silent", address(4), t0));
  f.memory.attempt_failed(address(4), t0);

  const auto order = f.memory.order({{"flood1", address(1)},
                                     {"silent", address(4)},
                                     {"flood2", address(1)},
                                     {"pico", address(3), true},
                                     {"quest", address(2)}});
  std::vector<std::string> names;
  for (const auto& c : order) names.push_back(c.hostname);
  EXPECT_EQ(names, (std::vector<std::string>{"quest", "pico", "flood1"}));
}


// A known name's addresses: the one it streamed from first when heard from there, then those
// heard again, then the rest, the latest heard first within each; a failed address waits out a
// back-off that doubles, which for the streamed-from address stays short.
TEST(DiscoveredClients, KnownNamesTryTheLikeliestAddressFirstAndFailedOnesBackOff) {
  DiscoveredClients memory;
  memory.update({entry("quest", "Quest 3")}, t0);
  const auto order = [&](Instant now) {
    std::vector<std::uint8_t> out;
    for (const auto& c : memory.known_candidates("quest", now)) out.push_back(c.address.octets[3]);
    return out;
  };
  memory.heard_known({"quest", address(1), false}, t0);
  memory.heard_known({"quest", address(2), true}, t0 + 1ms);
  memory.heard_known({"quest", address(3), false}, t0 + 2ms);
  memory.heard_known({"quest", address(4), true}, t0 + 3ms);
  EXPECT_EQ(memory.known_due(), std::vector<std::string>{"quest"});
  EXPECT_EQ(order(t0), (std::vector<std::uint8_t>{4, 2, 3, 1}));
  EXPECT_TRUE(memory.known_due().empty()) << "one attempt per hearing";
  EXPECT_TRUE(memory.known_candidates("quest", t0).front().likeliest);

  memory.streamed("quest", address(1), t0);
  EXPECT_EQ(order(t0), (std::vector<std::uint8_t>{1, 4, 2, 3}));

  // Back-offs: 1 s, then 2 s, then 4 s; the streamed-from address never past 2 s.
  struct Step {
    std::chrono::milliseconds at;
    std::uint8_t fails;  // 0: none
    std::vector<std::uint8_t> ready;
  };
  const std::vector<Step> steps = {
      {0ms, 3, {1, 4, 2}},         {999ms, 0, {1, 4, 2}},  {1000ms, 3, {1, 4, 2}},
      {2999ms, 0, {1, 4, 2}},      {3000ms, 0, {1, 4, 2, 3}},
  };
  for (const auto& step : steps) {
    if (step.fails) memory.known_failed("quest", address(step.fails), t0 + step.at);
    EXPECT_EQ(order(t0 + step.at), step.ready) << step.at.count() << " ms";
  }
  for (int i = 0; i < 10; ++i) memory.known_failed("quest", address(1), t0 + 10s);
  EXPECT_NE(order(t0 + 12s - 1ms).front(), 1);
  EXPECT_EQ(order(t0 + 12s).front(), 1) << "the streamed-from address waits at most 2 s";
  for (int i = 0; i < 10; ++i) memory.known_failed("quest", address(2), t0 + 10s);
  EXPECT_EQ(order(t0 + 74s), (std::vector<std::uint8_t>{1, 4, 2, 3}));
  EXPECT_EQ(order(t0 + 74s - 1ms), (std::vector<std::uint8_t>{1, 4, 3}))
      << "others wait up to about a minute";

  // A flood of forged addresses: the list stays bounded and keeps the streamed-from address
  // and those heard again.
  for (int i = 0; i < 1000; ++i) {
    memory.heard_known({"quest",
                        common::IpAddress::v4(10, 9, static_cast<std::uint8_t>(i / 256),
                                              static_cast<std::uint8_t>(i % 256)),
                        false},
                       t0 + 80s + i * 1ms);
  }
  EXPECT_EQ(memory.known_addresses("quest"), DiscoveryLimits{}.max_known_addresses);
  const auto after = memory.known_candidates("quest", t0 + 90s);
  EXPECT_EQ(after.size(), DiscoveryLimits{}.max_known_addresses);
  EXPECT_EQ(after[0].address, address(1));
  EXPECT_EQ(after[1].address, address(4));
  EXPECT_EQ(after[2].address, address(2));

  // Failures over all addresses make one line now and then.
  std::vector<std::uint64_t> lines;
  for (int i = 0; i < 300; ++i) {
    memory.known_failed("quest", common::IpAddress::v4(10, 8, 0, static_cast<std::uint8_t>(i)),
                        t0 + 100s + i * 100ms);
    if (auto n = memory.known_failure_to_log("quest", t0 + 100s + i * 100ms)) lines.push_back(*n);
  }
  EXPECT_EQ(lines.size(), 3u);
}

// How an attempt at an address of a known name ended.
enum class End { Unanswered, Standby, Hung };

struct WaitCase {
  const char* name;
  std::vector<End> ends;           // in turn, each once the wait before it is over
  std::chrono::milliseconds wait;  // after the last
};

void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

class AddressWait : public ::testing::TestWithParam<WaitCase> {};

// After a restart nothing has streamed, so no address is the one the name streamed from. How
// long an address then waits depends on how its attempts ended: nobody answering (what a forged
// announcement from the headset's own address causes while it is away) costs at most 2 s from
// the attempt's start; a standby answer costs nothing; answering and failing the handshake
// doubles up to about a minute, and neither of the others takes that back.
TEST_P(AddressWait, ByHowItsAttemptsEnded) {
  const auto& c = GetParam();
  DiscoveredClients memory;
  memory.update({entry("quest", "Quest 3")}, t0);
  memory.heard_known({"quest", address(1), true}, t0);
  Instant at = t0;
  for (const End end : c.ends) {
    at += 100s;
    switch (end) {
      case End::Unanswered:
        memory.known_unanswered("quest", address(1), at);
        break;
      case End::Standby:
        memory.known_standby("quest", address(1));
        break;
      case End::Hung:
        memory.known_failed("quest", address(1), at);
        break;
    }
  }
  if (c.wait > 0ms) {
    EXPECT_TRUE(memory.known_candidates("quest", at + c.wait - 1ms).empty());
  }
  EXPECT_EQ(memory.known_candidates("quest", at + c.wait).size(), 1u);
}

const std::vector<End> kTenUnanswered(10, End::Unanswered);

INSTANTIATE_TEST_SUITE_P(
    DiscoveredClients, AddressWait,
    ::testing::Values(
        WaitCase{"UnansweredOnce", {End::Unanswered}, 1s},
        WaitCase{"UnansweredTenTimes", kTenUnanswered, 2s},
        WaitCase{"StandbyTenTimes", std::vector<End>(10, End::Standby), 0s},
        WaitCase{"UnansweredThenStandby", {End::Unanswered, End::Unanswered, End::Standby}, 0s},
        WaitCase{"HungOnce", {End::Hung}, 1s},
        WaitCase{"HungSevenTimes", std::vector<End>(7, End::Hung), 64s},
        WaitCase{"UnansweredTenTimesThenHung",
                 [] {
                   auto ends = kTenUnanswered;
                   ends.push_back(End::Hung);
                   return ends;
                 }(),
                 1s},
        WaitCase{"HungTwiceStandbyHung", {End::Hung, End::Hung, End::Standby, End::Hung}, 4s},
        WaitCase{"HungTwiceThenUnanswered", {End::Hung, End::Hung, End::Unanswered}, 1s}),
    [](const auto& info) { return std::string(info.param.name); });

// A standby answer is no failure, so it makes no line; when the name has other addresses, they
// have the next attempt to themselves, then it is tried with them again. A name heard while
// every address waits is tried as soon as one may be, without another announcement, and only
// once.
TEST(DiscoveredClients, AStandbyAnswerIsNoFailureAndAHearingWaitsForTheBackOff) {
  DiscoveredClients memory;
  memory.update({entry("quest", "Quest 3")}, t0);
  memory.heard_known({"quest", address(1), true}, t0);
  const auto tried = [&](Instant now) {
    std::vector<std::uint8_t> out;
    for (const auto& c : memory.known_candidates("quest", now)) out.push_back(c.address.octets[3]);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(tried(t0), std::vector<std::uint8_t>{1});
  memory.known_standby("quest", address(1));
  EXPECT_FALSE(memory.known_failure_to_log("quest", t0));
  EXPECT_EQ(tried(t0), std::vector<std::uint8_t>{1}) << "alone, it is tried at once";
  memory.known_standby("quest", address(1));
  memory.heard_known({"quest", address(2), true}, t0);
  EXPECT_EQ(tried(t0), std::vector<std::uint8_t>{2});
  EXPECT_EQ(tried(t0), (std::vector<std::uint8_t>{1, 2}));
  memory.known_standby("quest", address(2));
  EXPECT_EQ(tried(t0), std::vector<std::uint8_t>{1});

  memory = DiscoveredClients();
  memory.update({entry("quest", "Quest 3")}, t0);
  memory.heard_known({"quest", address(1), true}, t0);
  memory.known_unanswered("quest", address(1), t0);
  memory.heard_known({"quest", address(1), true}, t0 + 500ms);
  EXPECT_EQ(memory.known_due(), std::vector<std::string>{"quest"});
  EXPECT_TRUE(memory.known_candidates("quest", t0 + 500ms).empty());
  EXPECT_EQ(memory.known_due(), std::vector<std::string>{"quest"}) << "still due";
  EXPECT_EQ(memory.known_candidates("quest", t0 + 1s).size(), 1u);
  EXPECT_TRUE(memory.known_due().empty());
}

// More forged addresses heard again than a name remembers, all heard each second (in either
// order), with an attempt at every address remembered in between where nobody answers: an
// address keeps its place until it has been tried, and each take-in starts where the last one
// made room, so every address, the headset's among them, has its turn within as many attempts
// as it takes to try them all. The address the name streamed from always finds room.
TEST(DiscoveredClients, ForgedAddressesHeardAgainCannotKeepAnotherFromItsTurn) {
  DiscoveryLimits limits;
  limits.max_known_addresses = 4;
  for (const std::uint8_t addresses : {7, 13}) {
    const int turn = (addresses + 3) / 4;  // attempts to try them all
    for (const bool ascending : {true, false}) {
      DiscoveredClients memory(limits);
      memory.update({entry("quest", "Quest 3")}, t0);
      std::map<std::uint8_t, int> last_tried;  // attempt number, by address
      for (int attempt = 1; attempt <= 20; ++attempt) {
        const Instant now = t0 + std::chrono::seconds(attempt);
        std::vector<HeardClient> heard;
        for (std::uint8_t i = 1; i <= addresses; ++i) {
          heard.push_back({"quest", address(ascending ? i : addresses + 1 - i), true});
        }
        memory.take_in_order(heard);
        for (const auto& h : heard) memory.heard_known(h, now);
        for (const auto& c : memory.known_candidates("quest", now)) {
          last_tried[c.address.octets[3]] = attempt;
          memory.known_unanswered("quest", c.address, now);
        }
        if (attempt <= turn) continue;
        for (std::uint8_t i = 1; i <= addresses; ++i) {
          EXPECT_GT(last_tried[i], attempt - turn - 1)
              << int(i) << " of " << int(addresses) << " addresses at attempt " << attempt
              << (ascending ? "" : " (descending)");
        }
      }
    }
  }

  DiscoveredClients memory(limits);
  memory.update({entry("quest", "Quest 3")}, t0);
  memory.streamed("quest", address(9), t0);
  for (std::uint8_t i = 1; i <= 4; ++i) memory.heard_known({"quest", address(i), true}, t0 + 1s);
  memory.heard_known({"quest", address(9), true}, t0 + 2s);
  EXPECT_EQ(memory.known_addresses("quest"), 4u);
  EXPECT_EQ(memory.known_candidates("quest", t0 + 2s).front().address, address(9));
}

// After a restart no address of a name has streamed in this run, but its entry keeps the one it
// streamed from before. Once heard from there in this run, whatever else was heard, that
// address has the place an address that streamed in this run has: it finds room among a full
// list of addresses heard at announcements in a row, goes first, and waits at most a short
// back-off; never while it is not heard. A name that streams in this run goes by where it
// streamed now, and one that comes back at another address is tried there as before.
TEST(DiscoveredClients, AfterARestartTheAddressANameStreamedFromGoesFirstOnceHeardFromThere) {
  DiscoveryLimits limits;
  limits.max_known_addresses = 4;
  DiscoveredClients memory(limits);
  auto quest = entry("quest", "Quest 3");
  quest.stream_ip = address(9);
  const auto candidates = [&](Instant now) {
    std::vector<std::uint8_t> out;
    for (const auto& c : memory.known_candidates("quest", now)) out.push_back(c.address.octets[3]);
    return out;
  };
  memory.update({quest}, t0);
  for (std::uint8_t i = 1; i <= 4; ++i) memory.heard_known({"quest", address(i), true, 3}, t0);
  EXPECT_EQ(candidates(t0), (std::vector<std::uint8_t>{1, 2, 3, 4})) << "not heard from there yet";

  memory.heard_known({"quest", address(9), false, 1}, t0 + 1s);  // its first announcement
  EXPECT_EQ(memory.known_addresses("quest"), 4u);
  const auto tried = memory.known_candidates("quest", t0 + 1s);
  ASSERT_FALSE(tried.empty());
  EXPECT_EQ(tried.front().address, address(9));
  EXPECT_TRUE(tried.front().likeliest);
  for (int i = 0; i < 10; ++i) memory.known_failed("quest", address(9), t0 + 2s);
  EXPECT_EQ(candidates(t0 + 4s).front(), 9) << "it waits at most 2 s";
  // Nobody answered at any of them; the forged addresses heard next take the others' places.
  for (const auto& c : memory.known_candidates("quest", t0 + 4s)) {
    memory.known_unanswered("quest", c.address, t0 + 4s);
  }
  for (std::uint8_t i = 10; i <= 20; ++i) {
    memory.heard_known({"quest", address(i), true, 3}, t0 + 5s);
  }
  EXPECT_EQ(candidates(t0 + 6s), (std::vector<std::uint8_t>{9, 10, 11, 12}));

  // Streaming in this run from another address: that one goes first from then on.
  memory.streamed("quest", address(5), t0 + 6s);
  memory.update({quest}, t0 + 6s);
  memory.heard_known({"quest", address(5), false, 1}, t0 + 7s);
  EXPECT_EQ(candidates(t0 + 7s).front(), 5);

  // Back at another address after a restart: tried as any address heard like it.
  memory = DiscoveredClients(limits);
  memory.update({quest}, t0);
  memory.heard_known({"quest", address(30), false, 1}, t0);
  EXPECT_EQ(candidates(t0), std::vector<std::uint8_t>{30});
}

// What was heard from an address decides what it may push out of a name's full list of
// addresses not yet tried: one heard at announcements in a row takes the place of one only heard
// again (as forged addresses picked at random are now and then), one heard at three in a row the
// place of one heard at two; one heard like all the others waits for its next announcement. They
// are taken in and tried in that order too, those heard at two in a row the closest to a second
// apart first.
TEST(DiscoveredClients, AnAddressHeardInARowTakesThePlaceOfOnesHeardLessLikeAHeadset) {
  DiscoveryLimits limits;
  limits.max_known_addresses = 4;
  DiscoveredClients memory(limits);
  memory.update({entry("quest", "Quest 3")}, t0);
  const auto hear = [&](std::uint8_t last, bool repeated, std::uint32_t in_a_row, Instant at) {
    memory.heard_known({"quest", address(last), repeated, in_a_row}, at);
  };
  const auto candidates = [&](Instant now) {
    std::vector<std::uint8_t> out;
    for (const auto& c : memory.known_candidates("quest", now)) out.push_back(c.address.octets[3]);
    return out;
  };
  for (std::uint8_t i = 1; i <= 4; ++i) hear(i, true, 1, t0);
  hear(5, true, 1, t0 + 1s);  // no room
  hear(6, true, 2, t0 + 2s);  // for 1, heard again longest ago
  hear(7, true, 2, t0 + 3s);  // for 2
  hear(8, true, 3, t0 + 4s);  // for 3
  EXPECT_EQ(candidates(t0 + 4s), (std::vector<std::uint8_t>{8, 7, 6, 4}));
  hear(9, true, 2, t0 + 5s);    // for 4
  hear(10, true, 2, t0 + 6s);   // no room
  hear(11, true, 3, t0 + 7s);   // for 6, heard at two in a row longest ago
  hear(12, false, 1, t0 + 8s);  // no room
  EXPECT_EQ(candidates(t0 + 8s), (std::vector<std::uint8_t>{11, 8, 9, 7}));

  std::vector<HeardClient> heard = {
      {"quest", address(1), true, 2, 250ms}, {"quest", address(2), true, 2, 10ms},
      {"quest", address(3), true, 3},        {"quest", address(4), true, 1},
      {"quest", address(5), false, 1},       {"quest", address(6), true, 2, 100ms}};
  DiscoveredClients().take_in_order(heard);
  std::vector<std::uint8_t> order;
  for (const auto& h : heard) order.push_back(h.address.octets[3]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{3, 2, 6, 1, 4, 5}));
}

// The flood that kept a headset out after a restart, as the listener takes it in: each second
// 2,300 forged announcements of its name from random addresses of one /16, where nobody answers,
// of which hundreds come from addresses heard before (some of them a second before, some long
// ago) and a few dozen from addresses heard a second before; then the headset's own address is
// heard for the second time, a second after the first. Its address is among those tried in the
// next attempt, whatever the flood's addresses and however long it has been going on.
TEST(DiscoveredClients, AHeadsetHeardASecondAfterItsFirstAnnouncementIsTriedNextUnderAFlood) {
  const auto quest = common::IpAddress::v4(192, 168, 1, 20);
  std::mt19937 random(2300);
  for (int seconds = 1; seconds <= 12; ++seconds) {
    DiscoveredClients memory;
    memory.update({entry("quest", "Quest 3")}, t0);
    bool tried = false;
    for (int s = 0; s <= seconds; ++s) {
      const Instant now = t0 + std::chrono::seconds(s);
      std::vector<HeardClient> heard;
      for (int i = 0; i < 2300; ++i) {
        const auto r = random();
        // As the reader tells them at that point of the flood: heard again, and in a row.
        const int share = static_cast<int>(r % 1000);
        const bool repeated = share < std::min(40 * s, 400);
        const bool in_a_row = repeated && share < 24;
        heard.push_back({"quest", common::IpAddress::v4(10, 9, (r >> 16) & 0xff, (r >> 8) & 0xff),
                         repeated, in_a_row ? 2u : 1u,
                         std::chrono::milliseconds(in_a_row ? (r >> 24) % 300 : 0)});
      }
      if (s == seconds) heard.push_back({"quest", quest, true, 2, 120ms});
      memory.take_in_order(heard);
      for (const auto& h : heard) memory.heard_known(h, now);
      for (const auto& c : memory.known_candidates("quest", now)) {
        tried = tried || c.address == quest;
        memory.known_unanswered("quest", c.address, now);
      }
    }
    EXPECT_TRUE(tried) << "after " << seconds << " s of the flood";
  }
}

// A client that streamed is known from then on: nothing needs to be heard while it streams,
// and a flood of new names never removes its entry.
TEST(DiscoveredClients, AClientThatStreamedIsNeverRemovedToMakeRoom) {
  DiscoveryLimits limits;
  limits.max_never_connected = 2;
  Flood f(limits);
  ASSERT_TRUE(f.announce("quest", address(1), t0));
  f.memory.streamed("quest", address(1), t0 + 1s);  // and left: Disconnected again
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f.announce("n" + std::to_string(i), address(2), t0 + std::chrono::seconds(2 + i)));
  }
  EXPECT_TRUE(std::find(f.removed.begin(), f.removed.end(), "quest") == f.removed.end());
  EXPECT_EQ(f.removed.size(), 4u);
}

}  // namespace
}  // namespace quor::server_core
