/*
 * Raises a stored batch length of zero to 1 ms; any positive value passes through unchanged.
 */
#include "quor/session/settings_audio.h"

namespace quor::session {

std::uint64_t effective_batch_ms(const AudioBufferingConfig& buffering) {
  return buffering.batch_ms > 0 ? buffering.batch_ms : 1;
}

}  // namespace quor::session
