// The video mirror's broadcast channel.

#include <algorithm>

#include "quor/web_server/internal.h"

namespace quor::web_server {

// Reports the end of this subscription to the subscriber list it shares with the broadcast that
// made it.
ByteSubscription::~ByteSubscription() {
  subscribers_->ended();
}

// Never waits: an empty queue gives nothing, and buffers come out oldest first.
std::optional<Bytes> ByteSubscription::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Bytes bytes = std::move(queue_.front());
  queue_.pop_front();
  return bytes;
}

// At capacity 2 with two buffers queued, the oldest is dropped before the new one goes in, so the
// queue stays at 2.
void ByteSubscription::push(const Bytes& bytes, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  // A viewer that lags loses its oldest buffers, never the newest.
  if (queue_.size() >= capacity) queue_.pop_front();
  queue_.push_back(bytes);
}

std::shared_ptr<ByteSubscription> ByteBroadcast::subscribe() {
  // The subscription keeps the subscriber list so it can report its own end.
  std::shared_ptr<ByteSubscription> subscription(new ByteSubscription(subscribers_));
  subscribers_->add(subscription);
  return subscription;
}

void ByteBroadcast::publish(const std::vector<std::uint8_t>& bytes) {
  const auto live = subscribers_->live();
  if (live.empty()) return;
  // One immutable copy is made, and only when someone listens; every subscriber queues the same
  // pointer.
  const Bytes copy = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  for (const auto& subscription : live) subscription->push(copy, kCapacity);
}

std::size_t ByteBroadcast::entries() const {
  return subscribers_->size();
}

}  // namespace quor::web_server
