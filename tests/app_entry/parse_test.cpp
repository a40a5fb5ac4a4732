/*
 * Table-driven checks of Entry::parse, which turns an argument list into a Command holding a mode,
 * a value, a number and the flat and dry-run flags. The cases fix the precedence: collect-redist
 * wins wherever it appears, report beats everything but collect, and get comes before play. A flag
 * matches only in its exact lower-case double-dash form, and only its first occurrence counts. A
 * trailing seconds or rate argument replaces the default only when it parses whole as a number.
 */
#include <gtest/gtest.h>

#include "app/entry/entry.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;
using Mode = Command::Mode;

// The expected result for one argument list. Value and number are compared only for the modes that
// carry them, so other cases leave them at their defaults.
struct ParseCase {
  const char* name;
  QStringList argv;
  Mode mode;
  QString value = {};
  double number = 0;
  bool flat = false;
  bool dryRun = false;
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, DecidesTheMode) {
  const ParseCase& c = GetParam();
  const Command command = Entry::parse(c.argv);
  EXPECT_EQ(command.mode, c.mode);
  if (c.mode == Mode::missingFunctions || c.mode == Mode::headsetReport || c.mode == Mode::get ||
      c.mode == Mode::play) {
    EXPECT_EQ(command.value, c.value);
  }
  if (c.mode == Mode::headsetReport || c.mode == Mode::play) {
    EXPECT_EQ(command.number, c.number);
  }
  EXPECT_EQ(command.flat, c.flat);
  EXPECT_EQ(command.dryRun, c.dryRun);
}

// The program path comes first; ProgramPathCounts shows that parse reads argv[0] like any other
// argument.
const QString K = "/usr/bin/Kestrova";

// A value flag in last place has no value and is ignored. --play takes the next argument even when
// it is a flag, so --flat becomes both the value and the flat setting. A number that fails to
// parse whole, such as " 30", "30s" or "2,5", leaves the default of 90 seconds for play and 60 for
// headset-report, while "+30", "2.5" and "1e2" are accepted.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Parse,
    ::testing::Values(
        ParseCase{"Nothing", {K}, Mode::window},
        ParseCase{"CollectWinsWherever",
                  {K, "--play", "620", "--report", "--collect-redist"},
                  Mode::collectRedist},
        ParseCase{"ReportOverAllButCollect",
                  {K, "--missing-functions", "a.log", "--report"},
                  Mode::report},
        ParseCase{"ProgramPathCounts", {"--report"}, Mode::report},
        ParseCase{"ValueFlagLastIsAbsent", {K, "--missing-functions"}, Mode::window},
        ParseCase{"LastValueFlagFallsThrough",
                  {K, "--play", "620", "--missing-functions"},
                  Mode::play,
                  "620",
                  90},
        ParseCase{"GetBeforePlay", {K, "--get", "546560", "--play", "620"}, Mode::get, "546560"},
        ParseCase{"DryRunAloneOpensWindow", {K, "--dry-run"}, Mode::window, {}, 0, false, true},
        ParseCase{
            "PlayFlatDefaultSeconds", {K, "--play", "620", "--flat"}, Mode::play, "620", 90, true},
        ParseCase{"PlaySecondsDryRun",
                  {K, "--play", "620", "30", "--dry-run"},
                  Mode::play,
                  "620",
                  30,
                  false,
                  true},
        ParseCase{"PlayValueIsAFlag", {K, "--play", "--flat"}, Mode::play, "--flat", 90, true},
        ParseCase{
            "FirstOccurrenceOnly", {K, "--play", "a", "--play", "b", "5"}, Mode::play, "a", 90},
        ParseCase{"SnapshotDoesNotStopPlay",
                  {K, "--snapshot", "/tmp/s", "--play", "620"},
                  Mode::play,
                  "620",
                  90},
        ParseCase{"OtherCase", {K, "--PLAY", "620"}, Mode::window},
        ParseCase{"OneDash", {K, "-play", "620"}, Mode::window},
        ParseCase{"EqualsValue", {K, "--play=620"}, Mode::window},
        ParseCase{"HeadsetDefaultRate",
                  {K, "--headset-report", "s.log", "fast"},
                  Mode::headsetReport,
                  "s.log",
                  60},
        ParseCase{"HeadsetRate",
                  {K, "--headset-report", "s.log", "72"},
                  Mode::headsetReport,
                  "s.log",
                  72},
        ParseCase{"Fraction", {K, "--play", "1", "2.5"}, Mode::play, "1", 2.5},
        ParseCase{"Exponent", {K, "--play", "1", "1e2"}, Mode::play, "1", 100},
        ParseCase{"LeadingBlank", {K, "--play", "1", " 30"}, Mode::play, "1", 90},
        ParseCase{"TrailingLetters", {K, "--play", "1", "30s"}, Mode::play, "1", 90},
        ParseCase{"TrailingBlank", {K, "--play", "1", "30 "}, Mode::play, "1", 90},
        ParseCase{"DecimalComma", {K, "--play", "1", "2,5"}, Mode::play, "1", 90},
        ParseCase{"Empty", {K, "--play", "1", ""}, Mode::play, "1", 90},
        ParseCase{"PlusSign", {K, "--play", "1", "+30"}, Mode::play, "1", 30},
        ParseCase{"DoubleSign", {K, "--play", "1", "+-30"}, Mode::play, "1", 90}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
