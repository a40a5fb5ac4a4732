/*
 * Builds the decoder option dictionary a fresh video section starts with, and reads stored
 * frame-rate and history values in the form the core uses, raising any below 1 to 1.
 */
#include "quor/session/settings_video.h"

#include <string>
#include <utility>

namespace quor::session {

MediacodecPropertyDefault mediacodec_int32_property(std::uint32_t n) {
  // The number goes through std::to_string, so 2147483647 is stored as that ten-digit decimal text
  // and 0 as "0".
  return MediacodecPropertyDefault{MediacodecPropTypeDefault{MediacodecPropType::Int32},
                                   std::to_string(n)};
}

DictionaryDefault<MediacodecPropertyDefault> default_mediacodec_extra_options() {
  DictionaryDefault<MediacodecPropertyDefault> options;
  options.gui_collapsed = true;
  options.key = "";
  options.value = MediacodecPropertyDefault{};
  options.content = {{"operating-rate", mediacodec_int32_property(2147483647)},
                     {"priority", mediacodec_int32_property(0)},
                     {"vendor.qti-ext-dec-low-latency.enable", mediacodec_int32_property(1)}};
  return options;
}

float effective_preferred_fps(const VideoConfig& video) {
  // Also catches NaN: the frame interval is 1 / fps.
  return video.preferred_fps >= 1.0f ? video.preferred_fps : 1.0f;
}

std::uint64_t effective_history_size(const BitrateConfig& bitrate) {
  // A stored 0 becomes 1, while 256 passes through unchanged.
  return bitrate.history_size.value > 0 ? bitrate.history_size.value : 1;
}

}  // namespace quor::session
