#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quor::sockets {

// An unbounded queue between threads with any number of sending ends and one receiving end.
// A send fails (and hands the value back to be dropped) once the receiving end is gone; a
// receive reports `Closed` once every sending end is gone and the queue is empty.
template <class T>
class ChannelState {
 public:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;  // guarded by `mutex`
  int senders = 0;      // guarded by `mutex`
  bool receiver_alive = true;
};

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // False when the receiving end is gone; the value is then dropped.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

enum class ChannelStatus { Value, Empty, Closed };

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ChannelReceiver() { close(); }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Waits up to `timeout`; `Empty` when it passed, `Closed` when no sender is left.
  ChannelStatus recv_for(std::chrono::nanoseconds timeout, std::optional<T>& out) {
    if (!state_) return ChannelStatus::Closed;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    out = pop_locked();
    if (out) return ChannelStatus::Value;
    return state_->senders == 0 ? ChannelStatus::Closed : ChannelStatus::Empty;
  }

  ChannelSender<T> make_sender() const { return ChannelSender<T>(state_); }

 private:
  // Called with `state_->mutex` held.
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  ChannelReceiver<T> receiver(state);
  return {ChannelSender<T>(state), std::move(receiver)};
}

}  // namespace quor::sockets
