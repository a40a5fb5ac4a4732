/*
 * Tests the channel-count conversions and float-to-PCM16 conversion on little-endian 16-bit
 * interleaved frames. Each downmix case runs one frame through downmix_frame with the layout
 * looked up for its channel count, and through convert_channel_count, and both must produce the
 * same bytes. The other cases cover keeping the count, duplicating mono into stereo, cutting
 * trailing partial frames, and channel counts that have no layout.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "audio_link.h"
#include "quor/audio/audio.h"
#include "tests/support/test_support.h"

namespace {

using kestrova::testing::PrintTo;
using quor::audio::channel_layout;
using quor::audio::convert_channel_count;
using quor::audio::downmix_frame;
using quor::audio::f32_to_pcm16;
using quor::audio::testing::Bytes;
using quor::audio::testing::floats;
using quor::audio::testing::pcm;

// One downmix case: `frame` holds one interleaved frame of `channels` samples, `expected` the same
// frame at `to` channels, and `name` becomes the test's suffix.
struct MixCase {
  const char* name;
  std::uint16_t channels;
  Bytes frame;
  std::uint16_t to;
  Bytes expected;
};

class Downmix : public ::testing::TestWithParam<MixCase> {};

// 0.25 full scale through a 0.707 gain is 5791.744, 0.125 is 2895.872: truncated toward zero.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Downmix,
    ::testing::Values(
        MixCase{"FivePointOneFrontToItsSideCentreToBoth", 6, pcm({1000, 2000, 8192, 0, 0, 0}), 2,
                pcm({1000 + 5791, 2000 + 5791})},
        MixCase{"FivePointOneDropsTheLowFrequencyChannel", 6, pcm({0, 0, 0, 32767, 0, 0}), 2,
                pcm({0, 0})},
        MixCase{"FivePointOneRearsAtReducedGain", 6, pcm({0, 0, 0, 0, 4096, -4096}), 2,
                pcm({2895, -2895})},
        MixCase{"SevenPointOneRearsAndSidesToTheirSides", 8,
                pcm({0, 0, 0, 32767, 4096, 8192, 4096, -8192}), 2, pcm({5791, 0})},
        MixCase{"QuadRearsToTheirSides", 4, pcm({0, 0, 4096, -4096}), 2, pcm({2895, -2895})},
        MixCase{"TwoPointOneDropsItsThirdChannel", 3, pcm({100, 200, 32767}), 2, pcm({100, 200})},
        MixCase{"LeftPositionsAboveFullScaleClamp", 6, pcm({32767, 0, 32767, 0, 32767, 0}), 2,
                pcm({32767, 23166})},
        MixCase{"NegativeFullScaleClamps", 6, pcm({-32768, 0, -32768, 0, -32768, 0}), 2,
                pcm({-32768, -23166})},
        MixCase{"MonoIsTheMeanOfBothSides", 2, pcm({1000, 3000}), 1, pcm({2000})}),
    [](const auto& info) { return info.param.name; });

TEST_P(Downmix, MixesOneFrame) {
  const auto& c = GetParam();
  auto layout = channel_layout(c.channels);
  ASSERT_TRUE(layout);
  // Both paths must agree, so the layout-based mix and the count-based conversion are checked
  // against the same expected bytes.
  EXPECT_EQ(downmix_frame(*layout, c.frame, c.to), c.expected);
  EXPECT_EQ(convert_channel_count(c.frame, c.channels, c.to), c.expected);
}

TEST(ConvertChannelCount, KeepsDuplicatesOrCutsWholeFrames) {
  const Bytes stereo = pcm({1, -2, 3, -4});
  // Equal source and target counts return the input unchanged.
  EXPECT_EQ(convert_channel_count(stereo, 2, 2), stereo);

  Bytes mono = pcm({100, -200});
  mono.push_back(0x7F);  // half a sample
  // The trailing half sample is dropped before each mono sample is written to both stereo
  // channels.
  EXPECT_EQ(convert_channel_count(mono, 1, 2), pcm({100, 100, -200, -200}));

  Bytes six = pcm({1000, 0, 0, 0, 0, 0, 0, 2000, 0, 0, 0, 0});
  six.push_back(0x01);  // 25 bytes: two frames and a stray byte
  // A six-channel frame is 12 bytes, so 25 bytes hold two whole frames; only the front pair of
  // each survives because the other channels are zero.
  EXPECT_EQ(convert_channel_count(six, 6, 2), pcm({1000, 0, 0, 2000}));

  // Five and seven channels have no layout, so the optional is empty.
  EXPECT_FALSE(channel_layout(5));
  EXPECT_FALSE(channel_layout(7));
}

TEST(F32ToPcm16, ScalesTruncatesAndClamps) {
  Bytes in = floats({1.0f, -1.0f, 0.5f, 1.5f, -3.0f, -0.25f, -0.00001f, 0.99999f});
  in.push_back(0);  // a partial sample is dropped
  // Positive and negative values both scale by 32768 and truncate toward zero: 0.5 gives 16384,
  // -0.25 gives -8192, -0.00001 gives -0.33 and so 0, 0.99999 gives 32767.67 and so 32767, while
  // 1.0 and 1.5 clamp to 32767 and -3.0 to -32768.
  EXPECT_EQ(f32_to_pcm16(in), pcm({32767, -32768, 16384, 32767, -32768, -8192, 0, 32767}));
}

}  // namespace
