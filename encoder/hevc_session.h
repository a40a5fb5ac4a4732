// The HEVC compression session: BGRA pictures in, one encoded access unit out per picture,
// never waiting for later pictures. x265 lives behind this header only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/frame_converter.h"

namespace kestrova::encoder {

struct HevcSettings {
  int width = 0;
  int height = 0;
  std::int32_t bitrate = 20'000'000;  // bits per second at start
  double keyFrameIntervalSeconds = 3.0;
  bool tenBit = false;  // Main10 instead of Main
  // Rate control that keeps each frame near its share of the bitrate instead of averaging over
  // a second, for the lowest delay on the link.
  bool lowLatency = false;
};

// One encoded picture as the sending side takes it.
struct EncodedFrame {
  // NAL units of the picture, each behind its 4-byte big-endian length.
  std::vector<std::uint8_t> data;
  // The session's parameter sets (without start codes), current as of this picture.
  std::vector<std::uint8_t> vps, sps, pps;
  bool keyFrame = false;
  std::int64_t presentationMicros = 0;
};

class HevcSession {
 public:
  virtual ~HevcSession() = default;
  // Encodes one picture of the session's size. Returns 0 with `out` filled, 1 when the encoder
  // gave nothing back for it (a dropped frame), or a negative error status.
  virtual int encode(const BgraFrame& picture, std::int64_t presentationMicros, bool forceKeyFrame,
                     EncodedFrame& out) = 0;
  // Changes the average bitrate and its limit from the next picture on, without a key frame.
  // Returns 0 or a negative status.
  virtual int setBitrate(std::int32_t bitsPerSecond) = 0;
};

// Called once per session setting the encoder refused: (label, status text).
using IgnoredSetting = std::function<void(const std::string& label, const std::string& status)>;

// Creates a session on x265; null with `status` set when none can be made.
std::unique_ptr<HevcSession> createX265Session(const HevcSettings& settings, int& status,
                                               const IgnoredSetting& ignored);

// The one converter from the encoder's length-prefixed NAL units to Annex-B, used for both the
// headset app and the bridge. Appends each unit of `lengthPrefixed` to `out` behind a start
// code. Returns nothing on success, or the first length that is 0 or runs past the end (nothing
// more is appended after it); an access unit without any unit returns 0 as well. Fewer than
// four trailing bytes, too short for a length, are left out.
std::optional<std::uint32_t> appendAnnexB(std::span<const std::uint8_t> lengthPrefixed,
                                          std::vector<std::uint8_t>& out);
inline constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace kestrova::encoder
