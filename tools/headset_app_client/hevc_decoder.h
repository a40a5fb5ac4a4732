// A real HEVC decoder (libavcodec) for checking what the encoder sends: decodes Annex-B access
// units one at a time and says what came out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrova::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool keyFrame = false;
  bool bidirectional = false;  // a B picture
  int bitDepth = 8;
  std::int64_t pts = 0;
  std::vector<std::uint8_t> luma;  // width x height, 8-bit (10-bit samples rounded down to 8)
  // The chroma planes of a 4:2:0 picture, (width + 1) / 2 x (height + 1) / 2, 8-bit likewise.
  std::vector<std::uint8_t> cb, cr;
  std::string colorMatrix;  // as the stream signals it: "bt709", "smpte170m", ...
};

class HevcDecoder {
 public:
  HevcDecoder();
  ~HevcDecoder();
  HevcDecoder(const HevcDecoder&) = delete;
  HevcDecoder& operator=(const HevcDecoder&) = delete;

  // Decodes one access unit. False on a decoder error; pictures that came out are appended.
  bool decode(std::span<const std::uint8_t> accessUnit, std::int64_t pts,
              std::vector<DecodedPicture>& out);
  // "Main", "Main 10", ... once a stream has started.
  std::string profile() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// NAL unit types of an Annex-B access unit, in order.
std::vector<int> nalTypes(std::span<const std::uint8_t> accessUnit);

// The luma plane the encoder makes of a BGRA picture (BT.709, limited range), computed
// independently of the encoder's own fixed-point conversion.
std::vector<std::uint8_t> expectedLuma(const std::vector<std::uint8_t>& bgra, int width,
                                       int height);

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace kestrova::testing
