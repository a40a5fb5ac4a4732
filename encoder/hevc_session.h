// The HEVC compression session: 4:2:0 pictures in, one encoded access unit out per picture,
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

struct X265Threads {
  int poolThreads = 1;
  bool wavefront = false;  // rows in parallel, on the pool
};

struct HevcSettings {
  int width = 0;
  int height = 0;
  std::int32_t bitrate = 20'000'000;  // bits per second at start
  double keyFrameIntervalSeconds = 3.0;
  bool tenBit = false;  // Main10 instead of Main
  // Rate control that keeps each frame near its share of the bitrate instead of averaging over
  // a second, for the lowest delay on the link.
  bool lowLatency = false;
  // How hard x265 looks for a good encoding, 0 (exclusive) to 1; none keeps the fastest
  // analysis. Never touches the quantiser: the bitrate alone decides the size of a frame.
  std::optional<double> quality = std::nullopt;
  // Frames a second the source delivers; each frame's share of the bitrate follows it.
  double expectedFrameRate = 30;
  // x265's workers; none sizes them to the picture (x265ThreadsFor), the benches compare.
  std::optional<X265Threads> threads = std::nullopt;
};

// x265's preset for a quality setting: the fastest ("ultrafast") up to 0.9, the default, since
// a software encoder must keep up with the headset first; slower ones above it.
const char* x265PresetFor(std::optional<double> quality);

// The worker threads x265 gets for pictures of this height on a machine of `cores` cores: wavefront
// rows only pay where a picture has enough of them, and a small picture spread over every core
// costs more in hand-offs than it gains (bench/encoder_hevc_bench).
X265Threads x265ThreadsFor(int height, unsigned cores);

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
  virtual int encode(const YuvFrame& picture, std::int64_t presentationMicros, bool forceKeyFrame,
                     EncodedFrame& out) = 0;
  // The same from 4-byte B, G, R, A pixels, converted first (tests and tools).
  int encode(const BgraFrame& picture, std::int64_t presentationMicros, bool forceKeyFrame,
             EncodedFrame& out);
  // Changes the average bitrate and its limit from the next picture on, without a key frame.
  // Returns 0 or a negative status.
  virtual int setBitrate(std::int32_t bitsPerSecond) = 0;
  // The source's frame rate from the next picture on (limited to 1..90).
  virtual void setExpectedFrameRate(double framesPerSecond) = 0;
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
