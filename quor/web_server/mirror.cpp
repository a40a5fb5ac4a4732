// The video mirror's broadcast channel.

#include <algorithm>

#include "quor/web_server/internal.h"

namespace quor::web_server {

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
  auto subscription = std::make_shared<ByteSubscription>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscription);
  return subscription;
}

void ByteBroadcast::publish(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::shared_ptr<ByteSubscription>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      if (auto subscription = weak.lock()) live.push_back(std::move(subscription));
    }
  }
  if (live.empty()) return;
  const Bytes copy = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  for (const auto& subscription : live) subscription->push(copy, kCapacity);
}

}  // namespace quor::web_server
