#include "quor/session/settings_video.h"

#include <utility>

namespace quor::session {

DictionaryDefault<MediacodecPropertyDefault> default_mediacodec_extra_options() {
  auto int32 = [](std::string value) {
    return MediacodecPropertyDefault{MediacodecPropTypeDefault{MediacodecPropType::Int32},
                                     std::move(value)};
  };
  DictionaryDefault<MediacodecPropertyDefault> options;
  options.gui_collapsed = true;
  options.key = "";
  options.value = MediacodecPropertyDefault{};
  options.content = {{"operating-rate", int32("2147483647")},
                     {"priority", int32("0")},
                     {"vendor.qti-ext-dec-low-latency.enable", int32("1")}};
  return options;
}

float effective_preferred_fps(const VideoConfig& video) {
  // Also catches NaN: the frame interval is 1 / fps.
  return video.preferred_fps >= 1.0f ? video.preferred_fps : 1.0f;
}

std::uint64_t effective_history_size(const BitrateConfig& bitrate) {
  return bitrate.history_size.value > 0 ? bitrate.history_size.value : 1;
}

}  // namespace quor::session
