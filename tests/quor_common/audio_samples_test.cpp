/*
 * Tests the conversion of 16-bit PCM bytes to floats, the StreamingSource that plays interleaved
 * samples from a shared AudioSampleQueue, and draining a sample deque. The source works in whole
 * batches of channels × frames samples. When a batch runs out, it takes the next one from the
 * queue only if the queue holds a full batch, and it plays silence otherwise. The batch that
 * leaves less than a full batch behind is faded out frame by frame. Reading more samples from the
 * source consumes the current batch before the queue is looked at again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quor/common/audio_samples.h"
#include "tests/support/test_support.h"

namespace quor::common {
namespace {

using kestrova::testing::PrintTo;

// One table row: the raw input bytes and the floats they must decode to; name becomes the test's
// suffix.
struct PcmCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::vector<float> samples;
};

class Pcm16 : public ::testing::TestWithParam<PcmCase> {};

TEST_P(Pcm16, ScalesLittleEndianSamples) {
  EXPECT_EQ(pcm16_bytes_to_f32(GetParam().bytes), GetParam().samples);
}

// Each sample is a little-endian int16 divided by 32768. 00 80 is -32768, giving -1. FF 7F is
// 32767. 00 40 is 16384, giving 0.5. FF FF is -1, giving -1/32768. A trailing odd byte forms no
// sample.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pcm16,
    ::testing::Values(PcmCase{"Extremes", {0x00, 0x80, 0xFF, 0x7F}, {-1.0f, 32767.0f / 32768}},
                      PcmCase{
                          "OddByteIgnored", {0x00, 0x40, 0x01, 0x00, 0x7F}, {0.5f, 1.0f / 32768}},
                      PcmCase{"MinusOne", {0xFF, 0xFF}, {-1.0f / 32768}}, PcmCase{"Empty", {}, {}},
                      PcmCase{"OneByte", {0x12}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns n consecutive floats starting at from; counting(2, 5) is {5, 6}, and counting(8) is 1
// through 8.
std::vector<float> counting(std::size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// queued is how many samples of counting() are appended before reading, and left_in_queue is the
// queue size after the first eight samples are read.
struct SourceCase {
  const char* name;
  std::size_t queued;
  std::vector<float> first_batch;
  std::size_t left_in_queue;
};

class Source : public ::testing::TestWithParam<SourceCase> {};

// Two channels, batches of four frames (eight samples), over a queue holding 1, 2, 3, ...
TEST_P(Source, FirstBatch) {
  const auto& c = GetParam();
  auto queue = std::make_shared<AudioSampleQueue>();
  queue->append(counting(c.queued));
  StreamingSource source(queue, 2, 4);
  EXPECT_EQ(collect_source_samples(source, 8), c.first_batch);
  EXPECT_EQ(queue->size(), c.left_in_queue);
}

// A batch is taken only when the queue holds eight samples, so 6 or 7 samples give silence and
// stay queued. With 8 or 15 samples, fewer than a batch remain, so frame i is scaled by (4 - i) /
// 4: 3 × 0.75 = 2.25 and 7 × 0.25 = 1.75. With 16, eight remain and the batch plays unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Source,
    ::testing::Values(SourceCase{"ThreeFramesAreSilence", 6, std::vector<float>(8, 0.0f), 6},
                      SourceCase{"SevenSamplesAreThreeFrames", 7, std::vector<float>(8, 0.0f), 7},
                      SourceCase{"LastBatchFadesOut", 8, {1, 2, 2.25f, 3, 2.5f, 3, 1.75f, 2}, 0},
                      SourceCase{
                          "LessThanABatchLeftFades", 15, {1, 2, 2.25f, 3, 2.5f, 3, 1.75f, 2}, 7},
                      SourceCase{"AFullBatchLeftPlaysUnchanged", 16, {1, 2, 3, 4, 5, 6, 7, 8}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamingSource, LooksAtTheQueueOnlyWhenTheBatchWraps) {
  auto queue = std::make_shared<AudioSampleQueue>();
  StreamingSource source(queue, 2, 4);
  // Reading from the empty queue commits the source to a whole batch of silence, so samples
  // appended now wait until its other seven are read.
  EXPECT_EQ(streaming_source_next_sample(source), 0.0f);  // silence batch taken
  queue->append(counting(16));
  EXPECT_EQ(collect_source_samples(source, 7), std::vector<float>(7, 0.0f));
  EXPECT_EQ(queue->size(), 16u);
  // No fade-in after silence; the batch that empties the queue fades out.
  EXPECT_EQ(collect_source_samples(source, 8), counting(8));
  // Samples 9 to 16 empty the queue and are faded: 11 × 0.75 = 8.25, 13 × 0.5 = 6.5, 15 × 0.25 =
  // 3.75.
  EXPECT_EQ(collect_source_samples(source, 8),
            (std::vector<float>{9, 10, 8.25f, 9, 6.5f, 7, 3.75f, 4}));
  EXPECT_EQ(collect_source_samples(source, 8), std::vector<float>(8, 0.0f));
}

TEST(StreamingSource, LimitedCollectionStopsWhenTheLimitRunsOut) {
  auto queue = std::make_shared<AudioSampleQueue>();
  queue->append(counting(32));
  StreamingSource source(queue, 1, 4);
  // remaining is shared between calls and lowered by what each call returns: asking for 4 with 2
  // left gives 5 and 6, and with 0 left gives nothing.
  std::size_t remaining = 6;
  EXPECT_EQ(collect_source_samples(source, 4, remaining), counting(4));
  EXPECT_EQ(remaining, 2u);
  EXPECT_EQ(collect_source_samples(source, 4, remaining), counting(2, 5));
  EXPECT_EQ(remaining, 0u);
  EXPECT_TRUE(collect_source_samples(source, 4, remaining).empty());
}

TEST(StreamingSource, DegenerateShapesGiveSilenceOrAreRefused) {
  auto queue = std::make_shared<AudioSampleQueue>();
  queue->append(counting(8));
  // A batch of zero samples, from zero channels or zero frames, yields silence and never takes
  // from the queue.
  for (auto [channels, frames] : {std::pair<std::size_t, std::size_t>{0, 4}, {2, 0}}) {
    StreamingSource source(queue, channels, frames);
    EXPECT_EQ(collect_source_samples(source, 3), std::vector<float>(3, 0.0f));
  }
  EXPECT_EQ(queue->size(), 8u);
  // A batch of 4 × (SIZE_MAX / 2) samples is more than size_t can count, and the constructor
  // refuses it.
  EXPECT_THROW(StreamingSource(queue, 4, SIZE_MAX / 2), std::invalid_argument);
}

TEST(AudioSampleQueue, DrainKeepsOrderAndTakesNoMoreThanQueued) {
  std::deque<float> samples{1, 2, 3};
  // Draining takes from the front, at most the count asked for; asking for 5 of the one left
  // returns just that one.
  EXPECT_EQ(drain_audio_samples(samples, 2), (std::vector<float>{1, 2}));
  EXPECT_EQ(drain_audio_samples(samples, 5), (std::vector<float>{3}));
  EXPECT_TRUE(samples.empty());
}

}  // namespace
}  // namespace quor::common
