// The video mirror's broadcast channel.

#include <algorithm>

#include "quor/web_server/internal.h"

namespace quor::web_server {

void ByteSubscribers::drop_ended() {
  std::erase_if(entries, [](const auto& weak) { return weak.expired(); });
}

ByteSubscription::~ByteSubscription() {
  // A publisher may hold the entries while it copies them: then the entry is left to the next
  // subscription or buffer rather than waited for.
  std::unique_lock lock(subscribers_->mutex, std::try_to_lock);
  if (lock) subscribers_->drop_ended();
}

std::optional<Bytes> ByteSubscription::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Bytes bytes = std::move(queue_.front());
  queue_.pop_front();
  return bytes;
}

void ByteSubscription::push(const Bytes& bytes, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  // A viewer that lags loses its oldest buffers, never the newest.
  if (queue_.size() >= capacity) queue_.pop_front();
  queue_.push_back(bytes);
}

std::shared_ptr<ByteSubscription> ByteBroadcast::subscribe() {
  std::shared_ptr<ByteSubscription> subscription(new ByteSubscription(subscribers_));
  std::lock_guard lock(subscribers_->mutex);
  subscribers_->drop_ended();
  subscribers_->entries.push_back(subscription);
  return subscription;
}

void ByteBroadcast::publish(const std::vector<std::uint8_t>& bytes) {
  // Released after the lock: one of these may turn out to be a subscription's last handle.
  std::vector<std::shared_ptr<ByteSubscription>> live;
  {
    std::lock_guard lock(subscribers_->mutex);
    subscribers_->drop_ended();
    for (const auto& weak : subscribers_->entries) {
      if (auto subscription = weak.lock()) live.push_back(std::move(subscription));
    }
  }
  if (live.empty()) return;
  const Bytes copy = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  for (const auto& subscription : live) subscription->push(copy, kCapacity);
}

std::size_t ByteBroadcast::entries() const {
  std::lock_guard lock(subscribers_->mutex);
  return subscribers_->entries.size();
}

}  // namespace quor::web_server
