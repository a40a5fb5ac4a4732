/*
 * Checks the Headset, Route and Quality choice types. Every raw id parses back to the same value,
 * and near-miss strings are refused by all three parsers. A parameterized table then fixes, for
 * each headset, whether it uses QUOR, its route and the quality choices it offers.
 */
#include <gtest/gtest.h>

#include "app/core/choices.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

using namespace kestrova;

namespace {

using kestrova::testing::PrintTo;

TEST(Choices, RawValuesRoundTripExactly) {
  for (Headset h : Headset::allCases()) EXPECT_EQ(Headset::fromRaw(h.id()), h);
  for (Route r : Route::allCases()) EXPECT_EQ(Route::fromRaw(r.id()), r);
  for (Quality q : Quality::allCases()) EXPECT_EQ(Quality::fromRaw(q.id()), q);
  // "2.5k" is Quality::k25's id and "2.5K" is its name. Ids and display names are kept apart, so
  // the name below must not parse.
  EXPECT_EQ(Quality::fromRaw("2.5k"), Quality::k25);
  EXPECT_EQ(Quality(Quality::k25).id(), "2.5k");
  EXPECT_EQ(Quality(Quality::k25).name(), "2.5K");
  EXPECT_EQ(Quality(Quality::k3).name(), "3K");
  // Each of these is refused by every parser. The check covers case ("2.5K"), a leading space and
  // the empty string, so fromRaw matches exact ids only.
  for (const char* bad : {"2.5K", "Quest", "", "visionapp", "QUOR", " max"}) {
    EXPECT_FALSE(Headset::fromRaw(bad)) << bad;
    EXPECT_FALSE(Route::fromRaw(bad)) << bad;
    EXPECT_FALSE(Quality::fromRaw(bad)) << bad;
  }
}

// One row per headset. The choices list is compared with QList equality, so the qualities must
// come in the same order as Quality::choices returns them.
struct HeadsetCase {
  Headset::Case headset;
  bool usesQUOR;
  Route::Case route;
  QList<Quality> choices;
  friend void PrintTo(const HeadsetCase& c, std::ostream* os) {
    *os << Headset(c.headset).id().toStdString();
  }
};
class HeadsetTable : public ::testing::TestWithParam<HeadsetCase> {};
TEST_P(HeadsetTable, LinkRouteAndQualities) {
  const Headset h = GetParam().headset;
  EXPECT_EQ(h.usesQUOR(), GetParam().usesQUOR);
  EXPECT_EQ(h.route(), GetParam().route);
  EXPECT_EQ(Quality::choices(h), GetParam().choices);
}
INSTANTIATE_TEST_SUITE_P(
    Headsets, HeadsetTable,
    ::testing::Values(
        HeadsetCase{Headset::quest, true, Route::quor, {Quality::standard, Quality::sharp}},
        HeadsetCase{Headset::visionQUOR, true, Route::quor, {Quality::standard, Quality::sharp}},
        HeadsetCase{Headset::visionApp,
                    false,
                    Route::visionApp,
                    {Quality::standard, Quality::k3, Quality::k25, Quality::max}}),
    [](const auto& info) { return Headset(info.param.headset).id().toStdString(); });

}  // namespace
