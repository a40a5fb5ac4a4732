// What the threads of one connected client share: the sending half of its control connection
// and the notifier through which any of them tells the pipeline that the connection died.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <utility>

#include "quor/sockets/sockets.h"

namespace quor::server_core {

// A flag with a condition variable: a notification given before the pipeline starts waiting is
// kept, not lost, and wakes every later wait at once.
class DisconnectNotifier {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      notified_ = true;
    }
    wake_.notify_all();
  }
  // True once notified; false when `timeout` passed first.
  bool wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [&] { return notified_; });
  }
  bool notified() {
    std::lock_guard lock(mutex_);
    return notified_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool notified_ = false;
};

// The client's control sender behind one mutex (the innermost lock of the core): the settings
// push, keep-alive and control receive threads send through it, each frame whole.
class SharedControlSender {
 public:
  explicit SharedControlSender(sockets::ControlSender sender) : sender_(std::move(sender)) {}

  sockets::Status send(std::span<const std::uint8_t> body) {
    std::lock_guard lock(mutex_);
    return sockets::control_send(sender_, body);
  }
  sockets::Status send_with(std::size_t body_size,
                            const std::function<sockets::Status(std::span<std::uint8_t>)>& encode) {
    std::lock_guard lock(mutex_);
    return sockets::control_send_with(sender_, body_size, encode);
  }

 private:
  std::mutex mutex_;
  sockets::ControlSender sender_;
};

}  // namespace quor::server_core
