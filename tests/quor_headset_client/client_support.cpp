/*
 * Encodes test-pattern pictures with x265 into Annex-B video and starts the client binary with
 * fixed ports and hostname. The encoder's length-prefixed units get start codes instead. The
 * parameter sets of the first frame that encodes go into one config buffer and are filtered out of
 * every frame's own bytes.
 */
#include "tests/quor_headset_client/client_support.h"

#include <span>

#include "encoder/hevc_session.h"
#include "tools/shared_frame/test_pattern.h"

namespace quor_client_test {

namespace {

// The vector starts zeroed, so setting byte 3 alone yields the start code 00 00 00 01 ahead of the
// copied unit.
std::vector<std::uint8_t> start_code_unit(std::span<const std::uint8_t> unit) {
  std::vector<std::uint8_t> out(4 + unit.size());
  out[3] = 1;
  std::copy(unit.begin(), unit.end(), out.begin() + 4);
  return out;
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

EncodedVideo encode_video(int count) {
  using namespace kestrova::encoder;
  int status = 0;
  auto session = createX265Session(HevcSettings{.width = kWidth, .height = kHeight}, status,
                                   [](const std::string&, const std::string&) {});
  EncodedVideo video;
  if (!session) return video;
  for (int i = 0; i < count; ++i) {
    BgraFrame picture = makeBgraFrame(kWidth, kHeight);
    picture.pixels =
        kestrova::testing::testPattern(static_cast<std::uint32_t>(i + 1), kWidth, kHeight);
    EncodedFrame frame;
    // A failed encode skips the picture, so callers must check how many frames came back; only
    // picture 0 is forced to be a key frame.
    if (session->encode(picture, i * 11111, i == 0, frame) != 0) continue;
    if (video.config.empty()) {
      for (const auto* set : {&frame.vps, &frame.sps, &frame.pps}) {
        append(video.config, start_code_unit(*set));
      }
    }
    VideoFrame out{{}, frame.keyFrame};
    // Walks big-endian four-byte length prefixes: bytes 00 00 00 1A give a 26-byte unit at at+4,
    // and the next prefix starts at at+30. A zero or overrunning length stops the walk.
    for (std::size_t at = 0; at + 4 <= frame.data.size();) {
      std::size_t length = std::size_t(frame.data[at]) << 24 | frame.data[at + 1] << 16 |
                           frame.data[at + 2] << 8 | frame.data[at + 3];
      if (length == 0 || at + 4 + length > frame.data.size()) break;
      auto unit = std::span(frame.data).subspan(at + 4, length);
      // The HEVC unit type sits in bits 1 to 6 of the first header byte.
      const int type = (unit[0] >> 1) & 0x3f;
      // 32..34: VPS, SPS, PPS
      if (type < 32 || type > 34) append(out.annex_b, start_code_unit(unit));
      at += 4 + length;
    }
    video.frames.push_back(std::move(out));
  }
  return video;
}

std::unique_ptr<kestrova::testing::ChildProcess> start_client(const ClientPorts& ports,
                                                              std::vector<std::string> extra) {
  std::vector<std::string> argv = {QUOR_CLIENT,
                                   "--control-port",
                                   std::to_string(ports.control),
                                   "--discovery-port",
                                   std::to_string(ports.discovery),
                                   "--hostname",
                                   "test-headset"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<kestrova::testing::ChildProcess>(argv);
}

}  // namespace quor_client_test
