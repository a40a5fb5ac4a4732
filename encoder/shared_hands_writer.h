// The encoder's writers of SharedHands (headset-app poses, the streaming bridge, Joy-Con) take
// turns here, each write one sequence-locked update.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "shared/shared_frame_memory.h"

namespace kestrova::encoder {

// Who wrote a pair of button words. The headset (app or bridge) and the Joy-Con both carry
// buttons; each keeps its own bits and the words hold the union, so a source that reports a
// button released never clears one the other holds, and input does not chatter between them.
enum class ButtonSource { headset = 0, joycon = 1 };

class SharedHandsWriter {
 public:
  explicit SharedHandsWriter(SharedFrameMemory& memory) : memory_(memory) {}

  // Runs `fill(SharedHands&)` as one sequence-locked write under sharedHandsWriteLock. No other
  // lock is ever taken while it is held.
  template <typename Fill>
  void write(Fill&& fill) {
    std::lock_guard lock(sharedHandsWriteLock_);
    writeSharedHands(memory_, std::forward<Fill>(fill));
  }

  // Called inside a write body right after `source` put its two button words into `hands`:
  // remembers them as that source's and leaves the union of both sources in the words.
  void mergeButtons(SharedHands& hands, ButtonSource source) {
    Buttons& own = buttons_[static_cast<int>(source)];
    const Buttons& other = buttons_[1 - static_cast<int>(source)];
    own = {hands.rightButtons, hands.leftButtons};
    hands.rightButtons = own.right | other.right;
    hands.leftButtons = own.left | other.left;
  }

  SharedFrameMemory& memory() { return memory_; }

 private:
  struct Buttons {
    std::uint32_t right = 0, left = 0;
  };
  SharedFrameMemory& memory_;
  std::mutex sharedHandsWriteLock_;
  Buttons buttons_[2];  // guarded by sharedHandsWriteLock_
};

}  // namespace kestrova::encoder
