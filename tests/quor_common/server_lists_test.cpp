/*
 * Checks the helpers that build vectors from tracked devices, received entries and client maps.
 * Each helper takes a source plus a callback that returns either an optional item or a sub-list.
 * The tests fix which items are dropped, which order survives, and that a lock passed in is
 * released once the list is built.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quor/common/server_lists.h"

namespace quor::common {
namespace {

// Only the x position varies, so when a motion is built from an id, that id used as x tells the
// expected entries apart.
DeviceMotion at_x(float x) {
  return DeviceMotion{Pose{{}, {x, 0, 0}}, {}, {}};
}

TEST(ServerLists, NamedMotionsSkipUnknownIdsAndReleaseTheGuard) {
  std::mutex tracking;
  const std::map<std::uint64_t, std::string> paths{{1, "/user/head"}, {3, "/user/hand/left"}};
  // The lock is passed by value, so the helper owns it. The try_lock below checks that it was
  // released rather than held past the return.
  const auto motions =
      collect_named_device_motions(std::unique_lock(tracking), {3, 2, 1}, [&](std::uint64_t id) {
        std::optional<std::pair<std::string, DeviceMotion>> named;
        if (auto it = paths.find(id); it != paths.end())
          named.emplace(it->second, at_x(static_cast<float>(id)));
        return named;
      });
  // Id 2 has no path and is dropped. The remaining ids keep the input order 3 then 1, not the
  // map's sorted order.
  EXPECT_EQ(motions, (std::vector<std::pair<std::string, DeviceMotion>>{
                         {"/user/hand/left", at_x(3)}, {"/user/head", at_x(1)}}));
  EXPECT_TRUE(tracking.try_lock());
  tracking.unlock();
}

TEST(ServerLists, MotionListsHaveOnePairPerEntryWithAMotion) {
  const std::vector<int> entries{5, 6, 7};
  const auto motion_of = [](int e) {
    std::optional<std::pair<std::uint64_t, DeviceMotion>> pair;
    if (e != 6) pair.emplace(e, at_x(static_cast<float>(e)));
    return pair;
  };
  const auto vmc = collect_vmc_motion_list(entries, motion_of);
  EXPECT_EQ(vmc, (std::vector<std::pair<std::uint64_t, DeviceMotion>>{{5, at_x(5)}, {7, at_x(7)}}));
  // A capacity of 3 for two results shows that the vector was reserved to the entry count before
  // filtering.
  EXPECT_EQ(vmc.capacity(), 3u);
  // Both motion-list helpers must give the same result for the same callback.
  EXPECT_EQ(collect_body_tracker_motion_list(entries, motion_of), vmc);
}

TEST(ServerLists, MappedButtonsKeepTheOrderOfTheReceivedEntries) {
  const std::vector<int> received{1, 2, 3};
  const auto mapped = collect_mapped_buttons(std::span<const int>(received), [](int e) {
    return e == 2 ? std::vector<int>{} : std::vector<int>{e * 10, e * 10 + 1};
  });
  // Entry 2 maps to nothing and leaves no gap. Each entry's buttons stay together, in received
  // order.
  EXPECT_EQ(mapped, (std::vector<int>{10, 11, 30, 31}));
}

enum class State { Disconnected, Connecting, Connected, Streaming, Disconnecting };
struct Client {
  State connection_state;
};

TEST(ServerLists, ActiveHostsAndAddresses) {
  const std::map<std::string, Client> clients{{"a.client", {State::Disconnected}},
                                              {"b.client", {State::Connecting}},
                                              {"c.client", {State::Connected}},
                                              {"d.client", {State::Streaming}},
                                              {"e.client", {State::Disconnecting}}};
  // Only Connecting, Connected and Streaming count as active. The address list takes every key
  // whatever its state, in map order.
  EXPECT_EQ(collect_active_client_hosts(clients),
            (std::vector<std::string>{"b.client", "c.client", "d.client"}));
  EXPECT_EQ(collect_client_addresses(clients),
            (std::vector<std::string>{"a.client", "b.client", "c.client", "d.client", "e.client"}));
}

}  // namespace
}  // namespace quor::common
