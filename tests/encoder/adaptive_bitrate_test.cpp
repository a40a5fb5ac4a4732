// Adaptive bitrate decisions, stepped interval by interval with the evidence each would bring.
#include "encoder/adaptive_bitrate.h"

#include <gtest/gtest.h>

#include <map>

#include "encoder/log.h"
#include "tests/support/test_support.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::PrintTo;

// Builds an EnvLookup over a fixed map, so the test never reads the real environment. A name
// missing from the map yields nullopt, which the code under test treats as unset. The map is moved
// into the lambda, so the lookup owns its values and outlives the caller's map.
EnvLookup envOf(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// maximumMbps is turned into bits per second before it reaches AdaptiveBitrate. minimumSetting,
// when present, is the text placed in KESTROVA_BITRATE_MIN_MBPS. minimum is the expected result in
// bits per second.
struct MinimumCase {
  const char* name;
  double maximumMbps;
  std::optional<std::string> minimumSetting;
  std::int32_t minimum;
};
class BitrateMinimum : public ::testing::TestWithParam<MinimumCase> {};

TEST_P(BitrateMinimum, FollowsTheMaximumUnlessSetAndNeverExceedsIt) {
  const MinimumCase& c = GetParam();
  std::map<std::string, std::string> env;
  if (c.minimumSetting) env["KESTROVA_BITRATE_MIN_MBPS"] = *c.minimumSetting;
  // For example, 20 Mbps becomes 20'000'000 bits per second.
  AdaptiveBitrate bitrate(static_cast<std::int32_t>(c.maximumMbps * 1e6), envOf(env));
  EXPECT_EQ(bitrate.minimum(), c.minimum);
  // A new AdaptiveBitrate starts at its maximum, whatever its minimum.
  EXPECT_EQ(bitrate.current(), bitrate.maximum());
}

// Without a setting, every case fits 40 % of the maximum, raised to at least 4 Mbps and capped at
// the maximum. So 20 gives 8, 300 gives 120, 5 gives 4, and 2 gives 2. An explicit "80" is taken
// as 80 Mbps. "0.5" is rejected, and 20 Mbps falls back to the 8 Mbps default.
INSTANTIATE_TEST_SUITE_P(
    Settings, BitrateMinimum,
    ::testing::Values(MinimumCase{"Twenty", 20, std::nullopt, 8'000'000},
                      MinimumCase{"Five", 5, std::nullopt, 4'000'000},
                      MinimumCase{"TwoBelowTheDefault", 2, std::nullopt, 2'000'000},
                      MinimumCase{"ThreeHundred", 300, std::nullopt, 120'000'000},
                      MinimumCase{"ThreeHundredSetTo80", 300, "80", 80'000'000},
                      MinimumCase{"OutOfRangeGivesTheDefault", 20, "0.5", 8'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

// Routes every log line into the lines vector for the life of one test. The destructor puts back
// the sink that was active before.
class AdaptiveBitrateTest : public ::testing::Test {
 protected:
  AdaptiveBitrateTest() {
    previous = setLogSink([this](const std::string& line) { lines.push_back(line); });
  }
  ~AdaptiveBitrateTest() override { setLogSink(previous); }

  // Runs one decision over an interval of the given length, 5 s by default. session records each
  // rate handed to the callback. The tests below show the callback runs only when the rate
  // changes.
  void interval(AdaptiveBitrate& bitrate, std::int64_t losses, double seconds = 5) {
    bitrate.update(losses, seconds, [this](std::int32_t rate) { session.push_back(rate); });
  }

  LogSink previous;
  std::vector<std::string> lines;
  std::vector<std::int32_t> session;
};

// Three losses per interval cut the rate by a fifth each time: 20, 16, 12.8, 10.24, 8.192. The
// next cut would give 6.5536, which is below the 8 Mbps minimum, so the rate clamps to 8. The last
// two intervals change nothing, which leaves five rates and five log lines.
TEST_F(AdaptiveBitrateTest, LossesLowerByAFifthDownToTheMinimum) {
  AdaptiveBitrate bitrate(20'000'000, envOf({}));
  for (int i = 0; i < 7; ++i) interval(bitrate, 3);
  EXPECT_EQ(session,
            (std::vector<std::int32_t>{16'000'000, 12'800'000, 10'240'000, 8'192'000, 8'000'000}));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "HEVC bitrate lowered to 16.0 Mbps (3 loss events in the last 5 s)");
  EXPECT_EQ(lines[4], "HEVC bitrate lowered to 8.0 Mbps (3 loss events in the last 5 s)");
}

TEST_F(AdaptiveBitrateTest, ThirtyCleanSecondsRaiseByATenthUpToTheMaximum) {
  AdaptiveBitrate bitrate(20'000'000, envOf({}));
  // Two losses in one interval already lower the rate, so only a single loss is tolerated.
  interval(bitrate, 2);
  ASSERT_EQ(bitrate.current(), 16'000'000);
  // One loss in an interval is tolerated and still counts as clean time.
  for (int i = 0; i < 6; ++i) interval(bitrate, i == 2 ? 1 : 0);
  EXPECT_EQ(bitrate.current(), 17'600'000);
  EXPECT_EQ(lines.back(), "HEVC bitrate raised to 17.6 Mbps (0 loss events in the last 5 s)");
  for (int i = 0; i < 5; ++i) interval(bitrate, 0);
  EXPECT_EQ(bitrate.current(), 17'600'000) << "25 s are not enough";
  interval(bitrate, 0);
  EXPECT_EQ(bitrate.current(), 19'360'000);
  // 19.36 × 1.1 = 21.296, which is capped to 20. After that, twelve more clean intervals leave
  // session at 16, 17.6, 19.36 and 20.
  for (int i = 0; i < 12; ++i) interval(bitrate, 0);
  EXPECT_EQ(session.back(), 20'000'000);
  EXPECT_EQ(session.size(), 4u) << "capped at the maximum, then no further change";
}

// The headset reports a running total of incomplete frames, and only its growth since the last
// report counts as losses. The first report of 12 counts in full; 15 then adds 3.
TEST_F(AdaptiveBitrateTest, HeadsetLossTotalsCountByTheirIncrease) {
  AdaptiveBitrate bitrate(20'000'000, envOf({}));
  bitrate.noteHeadsetStatistics("CLIENT_STATS fps=90.0 incomplete=12 decoded=400");
  interval(bitrate, 0);
  EXPECT_EQ(lines.back(), "HEVC bitrate lowered to 16.0 Mbps (12 loss events in the last 5 s)");
  bitrate.noteHeadsetStatistics("CLIENT_STATS incomplete=15");
  interval(bitrate, 0);
  EXPECT_EQ(lines.back(), "HEVC bitrate lowered to 12.8 Mbps (3 loss events in the last 5 s)");

  // Texts without a readable count leave the total alone rather than resetting it to 0, which
  // would make the next real count look like that many new losses.
  for (const char* text :
       {"CLIENT_STATS fps=90", "CLIENT_STATS incomplete=", "incomplete=x7", "incomplete=-4"}) {
    bitrate.noteHeadsetStatistics(text);
  }
  // With the total still at 15 this interval has no losses, and 5 clean seconds are too few to
  // raise the rate.
  interval(bitrate, 0);
  // 16 against the kept total of 15 is one new loss, within the tolerance.
  bitrate.noteHeadsetStatistics("CLIENT_STATS incomplete=16");
  interval(bitrate, 0);
  EXPECT_EQ(lines.size(), 2u) << "one new loss is tolerated";
  // A headset that started again counts from 0: its first totals bring no negative credit.
  bitrate.noteHeadsetStatistics("CLIENT_STATS incomplete=1");
  // This interval's own single loss is likewise tolerated, so no third line appears.
  interval(bitrate, 1);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(AdaptiveBitrateTest, NothingIsDecidedWhenOffOrWithoutASession) {
  // Only "0" turns adaptation off. Here ten losses leave the rate at its maximum.
  AdaptiveBitrate off(20'000'000, envOf({{"KESTROVA_ADAPTIVE_BITRATE", "0"}}));
  EXPECT_FALSE(off.enabled());
  interval(off, 10);
  EXPECT_EQ(off.current(), 20'000'000);

  // "false" does not count as off, so this instance still adapts.
  AdaptiveBitrate bitrate(20'000'000, envOf({{"KESTROVA_ADAPTIVE_BITRATE", "false"}}));
  EXPECT_TRUE(bitrate.enabled());
  bitrate.noteHeadsetStatistics("incomplete=4");
  // An empty callback stands for having no session. No decision is logged, but the headset's 4
  // losses are kept for the next interval.
  bitrate.update(0, 5, {});
  EXPECT_TRUE(lines.empty());
  interval(bitrate, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "HEVC bitrate lowered to 16.0 Mbps (4 loss events in the last 5 s)"}))
      << "losses from before the first session count at the first decision";
}

}  // namespace
}  // namespace kestrova::encoder
