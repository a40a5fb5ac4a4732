// The subscriptions of one broadcast channel, for the channels that fan messages out to viewers
// (the event stream, the video mirror).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quor::common {

// The entries of one channel's subscriptions, shared with the subscriptions so that one can drop
// its own entry when it ends, whichever of the two ends first: nothing of an ended subscription
// waits for a message to be sent. Every step that takes the lock drops the entries of
// subscriptions that ended.
template <class Subscription>
class Subscribers {
 public:
  void add(const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard lock(mutex_);
    drop_ended();
    entries_.push_back(subscription);
  }

  // The live subscriptions, copied under the lock so that the caller delivers after it and a
  // slow subscriber holds no one up. A handle that turns out to be a subscription's last is
  // released by the caller, after the lock too.
  std::vector<std::shared_ptr<Subscription>> live() {
    std::vector<std::shared_ptr<Subscription>> out;
    std::lock_guard lock(mutex_);
    drop_ended();
    for (const auto& entry : entries_) {
      if (auto subscription = entry.lock()) out.push_back(std::move(subscription));
    }
    return out;
  }

  // From a subscription's destructor. A sender may hold the lock while it copies the entries:
  // the entry is then left to the next subscription or message rather than waited for.
  void ended() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock) drop_ended();
  }

  // The entries held: one per live subscription, and for a moment one that ended while a
  // message was being sent.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  void drop_ended() {
    std::erase_if(entries_, [](const auto& entry) { return entry.expired(); });
  }

  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Subscription>> entries_;  // guarded by `mutex_`
};

}  // namespace quor::common
