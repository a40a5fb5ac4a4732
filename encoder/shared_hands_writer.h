// The encoder's writers of SharedHands (headset-app poses, the streaming bridge, Joy-Con) take
// turns here, each write one sequence-locked update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "shared/shared_frame_memory.h"

namespace kestrova::encoder {

// Who wrote a pair of button words. The headset (app or bridge) and the Joy-Con both carry
// buttons; each keeps its own bits and the words hold the union, so a source that reports a
// button released never clears one the other holds, and input does not chatter between them.
enum class ButtonSource { headset = 0, joycon = 1 };

// A source's buttons count only while it keeps writing: both send many times a second while
// they run, so a quarter of a second of silence means it stopped, and a button it held then
// must not stay pressed for as long as the other source carries on.
inline constexpr std::chrono::milliseconds kButtonHoldWithoutWrites{250};

class SharedHandsWriter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SharedHandsWriter(SharedFrameMemory& memory,
                             std::function<Clock::time_point()> now = &Clock::now)
      : memory_(memory), now_(std::move(now)) {}

  // Runs `fill(SharedHands&)` as one sequence-locked write under sharedHandsWriteLock. No other
  // lock is ever taken while it is held.
  template <typename Fill>
  void write(Fill&& fill) {
    std::lock_guard lock(sharedHandsWriteLock_);
    writeSharedHands(memory_, std::forward<Fill>(fill));
  }

  // Called inside a write body right after `source` put its two button words into `hands`:
  // remembers them as that source's and leaves in the words the union with the other source's
  // bits, unless the other source has written nothing for kButtonHoldWithoutWrites.
  void mergeButtons(SharedHands& hands, ButtonSource source) {
    const Clock::time_point now = now_();
    Buttons& own = buttons_[static_cast<int>(source)];
    const Buttons& other = buttons_[1 - static_cast<int>(source)];
    own = {hands.rightButtons, hands.leftButtons, now};
    const bool otherLive = other.writtenAt && now - *other.writtenAt < kButtonHoldWithoutWrites;
    hands.rightButtons = own.right | (otherLive ? other.right : 0);
    hands.leftButtons = own.left | (otherLive ? other.left : 0);
  }

  SharedFrameMemory& memory() { return memory_; }

 private:
  struct Buttons {
    std::uint32_t right = 0, left = 0;
    std::optional<Clock::time_point> writtenAt;
  };
  SharedFrameMemory& memory_;
  std::function<Clock::time_point()> now_;
  std::mutex sharedHandsWriteLock_;
  Buttons buttons_[2];  // guarded by sharedHandsWriteLock_
};

}  // namespace kestrova::encoder
