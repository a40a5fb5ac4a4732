// What the threads of one connected client share: the sending half of its control connection,
// the notifier through which any of them tells the pipeline that the connection died, and the
// time of the client's last control packet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "quor/server_core/timing.h"
#include "quor/sockets/sockets.h"

namespace quor::server_core {

// A client that sends no control packet for longer than this is gone.
inline constexpr std::chrono::seconds kControlSilenceLimit{2};

// A flag with a condition variable: a notification given before the pipeline starts waiting is
// kept, not lost, and wakes every later wait at once.
class DisconnectNotifier {
 public:
  // True for the first notification, so that one cause is told, not every thread's.
  bool notify() {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = !std::exchange(notified_, true);
    }
    wake_.notify_all();
    return first;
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

// A send to the client failed (its deadline passed, or the connection broke): the session ends,
// whichever thread sent. Logs the cause when it is the first one the pipeline hears of.
void report_send_failure(DisconnectNotifier& notifier, const sockets::SocketError& error);

// Every failed send on the client's stream socket (video, game audio, vibrations) ends its
// session. For a stream over TCP: a lost datagram ends nothing.
void report_stream_send_failures(sockets::StreamSocket& socket,
                                 std::shared_ptr<DisconnectNotifier> notifier);

// The client's control sender behind one mutex (the innermost lock of the core): the settings
// push, keep-alive and control receive threads send through it, each frame whole. A failed send
// ends the session through `notifier` (when one is given).
class SharedControlSender {
 public:
  explicit SharedControlSender(sockets::ControlSender sender,
                               std::shared_ptr<DisconnectNotifier> notifier = nullptr)
      : sender_(std::move(sender)), notifier_(std::move(notifier)) {}

  sockets::Status send(std::span<const std::uint8_t> body) {
    return reported([&] {
      std::lock_guard lock(mutex_);
      return sockets::control_send(sender_, body);
    }());
  }
  sockets::Status send_with(std::size_t body_size,
                            const std::function<sockets::Status(std::span<std::uint8_t>)>& encode) {
    return reported([&] {
      std::lock_guard lock(mutex_);
      return sockets::control_send_with(sender_, body_size, encode);
    }());
  }

 private:
  // Outside the mutex, which no thread holds while it takes another lock.
  sockets::Status reported(sockets::Status sent) {
    if (!sent && notifier_) report_send_failure(*notifier_, sent.error());
    return sent;
  }
  std::mutex mutex_;
  sockets::ControlSender sender_;
  const std::shared_ptr<DisconnectNotifier> notifier_;
};

// When the client's last control packet came, on the core's clock: the control receive thread
// notes each packet as it takes it in and the watchdog looks, so that a client that falls silent
// ends its session even while that thread is held up (in a send, on a lock).
class ControlSilence {
 public:
  explicit ControlSilence(ClockFn clock) : clock_(std::move(clock)), last_(clock_()) {}
  void packet_arrived() { last_.store(clock_()); }
  // No packet came for longer than the silence limit.
  bool too_long() const { return clock_() - last_.load() > kControlSilenceLimit; }

 private:
  const ClockFn clock_;
  std::atomic<Instant> last_;
};

}  // namespace quor::server_core
