/*
 * Keeps bounded per-device motion histories and one skeleton history per hand, keyed by sample
 * timestamp. Lookups return an exact match, or for motions the nearest later sample.
 */
#include <algorithm>

#include "quor/server_core/context.h"

namespace quor::server_core {

namespace {

bool earlier(const Duration& a, const Duration& b) {
  // Compares seconds first, then nanoseconds.
  return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
}

}  // namespace

TrackingManager::TrackingManager(std::size_t history_size)
    : history_size_(std::max<std::size_t>(history_size, 1)) {}

void TrackingManager::store_device_motion(std::uint64_t device_id, const Duration& timestamp,
                                          const DeviceMotion& motion) {
  auto it = device_motions_.find(device_id);
  if (it == device_motions_.end()) {
    // Once the device cap is reached, new ids are dropped silently while known devices keep
    // updating.
    if (device_motions_.size() >= kMaxDevices) return;
    it = device_motions_.emplace(device_id, std::deque<std::pair<Duration, DeviceMotion>>{}).first;
  }
  // Motions keep the newest entry at the front, whereas skeletons keep it at the back; both drop
  // the oldest entry past the bound.
  it->second.emplace_front(timestamp, motion);
  if (it->second.size() > history_size_) it->second.pop_back();
}

void TrackingManager::store_hand_skeleton(std::size_t hand, const Duration& timestamp,
                                          const HandSkeleton& joints) {
  // Only hands 0 and 1 exist; any other index is ignored.
  if (hand > 1) return;
  auto& history = hand_skeletons_[hand];
  history.emplace_back(timestamp, joints);
  if (history.size() > history_size_) history.pop_front();
}

std::optional<DeviceMotion> TrackingManager::device_motion_at(std::uint64_t device_id,
                                                              const Duration& sample_time) const {
  auto it = device_motions_.find(device_id);
  if (it == device_motions_.end()) return std::nullopt;
  const std::pair<Duration, DeviceMotion>* best = nullptr;
  for (const auto& entry : it->second) {
    // An exact match wins; otherwise the earliest stored sample after `sample_time` is returned.
    // With samples at 10, 20 and 30, asking for 15 gives 20 and asking for 35 gives nothing.
    if (entry.first == sample_time) return entry.second;
    if (earlier(sample_time, entry.first) && (!best || earlier(entry.first, best->first))) {
      best = &entry;
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<HandSkeleton> TrackingManager::hand_skeleton_at(std::size_t hand,
                                                              const Duration& sample_time) const {
  if (hand > 1) return std::nullopt;
  // Skeletons are returned only on an exact timestamp match.
  for (const auto& [timestamp, joints] : hand_skeletons_[hand]) {
    if (timestamp == sample_time) return joints;
  }
  return std::nullopt;
}

}  // namespace quor::server_core
