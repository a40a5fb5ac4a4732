/*
 * Tests prompt handling in two layers: GamePrompt::take on an already parsed message, and the
 * webui-replay command end to end through runHelper. take returns whether the text changed. The
 * cases cover trimming, rewriting the trigger phrase regardless of case, clearing on blank text,
 * non-string text or begin_loading, and ignoring other types. Replay cases feed lines on stdin and
 * expect the prompt file's current content, or "(none)", printed after each line. The file should
 * exist afterwards only if a prompt is left.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/helper.h"
#include "tests/helper/helper_test_util.h"

namespace kestrova::helper {
namespace {

using testing::readFile;
using testing::TempDir;

constexpr const char* kHold = "Hold the trigger to start";
constexpr const char* kHoldJapanese = "Hold the trigger to start\nトリガーを長押しして開始";

struct TakeCase {
  const char* name;
  std::optional<std::string> before;
  const char* message;
  bool japanese;
  std::optional<std::string> after;
  bool changed;
  friend void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }
};

class PromptTake : public ::testing::TestWithParam<TakeCase> {};

TEST_P(PromptTake, UpdatesTheTextAndReportsAChange) {
  const TakeCase& c = GetParam();
  // take starts from before, so the changed flag is judged against that earlier text.
  GamePrompt prompt{c.before};
  EXPECT_EQ(prompt.take(nlohmann::json::parse(c.message), c.japanese), c.changed);
  EXPECT_EQ(prompt.text, c.after);
}

// An empty optional, for cases with no prompt before or after.
const std::optional<std::string> kNone;

// changed is false when the new text equals the old (SameTextAgain) or when an already empty
// prompt stays empty (MissingTextWithoutPrompt, EndLoadingWithoutPrompt). Unknown types such as
// set_language, and a non-string type, leave the text untouched.
INSTANTIATE_TEST_SUITE_P(
    Messages, PromptTake,
    ::testing::Values(TakeCase{"TriggerEnglish", kNone,
                               R"({"type": "show_message", "text": "  PRESS Trigger TO START \n"})",
                               false, kHold, true},
                      TakeCase{"TriggerJapanese", kNone,
                               R"({"type": "show_message", "text": "\tpress trigger to start"})",
                               true, kHoldJapanese, true},
                      TakeCase{"SameTextAgain", kHold,
                               R"({"type": "show_message", "text": "press trigger to start"})",
                               false, kHold, false},
                      TakeCase{"OtherTextTrimmedOnly", kHold,
                               R"({"type": "show_message", "text": " Press A to Skip\r\n"})", false,
                               "Press A to Skip", true},
                      TakeCase{"BlankTextClears", "x",
                               R"({"type": "show_message", "text": " \t\n"})", false, kNone, true},
                      TakeCase{"NonStringTextClears", "x", R"({"type": "show_message", "text": 5})",
                               false, kNone, true},
                      TakeCase{"MissingTextWithoutPrompt", kNone, R"({"type": "show_message"})",
                               false, kNone, false},
                      TakeCase{"BeginLoadingClears", "x", R"({"type": "begin_loading"})", false,
                               kNone, true},
                      TakeCase{"EndLoadingWithoutPrompt", kNone, R"({"type": "end_loading"})",
                               false, kNone, false},
                      TakeCase{"GameVocabularyIgnored", "x",
                               R"({"type": "set_language", "text": "y"})", false, "x", false},
                      TakeCase{"TypeNotAString", "x", R"({"type": 1})", false, "x", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplayCase {
  const char* name;
  const char* leftover;  // content of the prompt file before the run, or nullptr
  const char* input;
  const char* output;
  bool fileAfter;
  friend void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }
};

class Replay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, PrintsThePromptFileAfterEachLine) {
  const ReplayCase& c = GetParam();
  TempDir dir;
  const auto file = dir / "prompt.txt";
  // A leftover file models a prompt from an earlier run; replay shows it until some message
  // changes it.
  if (c.leftover) writeText(file, c.leftover);
  // A Japanese Mac still replays the English words.
  const HelperRun run =
      runHelper({"webui-replay", file.string()}, {{"LANGUAGE", "ja_JP"}}, c.input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, c.output);
  EXPECT_EQ(run.err, "");
  // A cleared prompt removes the file rather than emptying it, and this check tells the two apart.
  EXPECT_EQ(std::filesystem::exists(file), c.fileAfter);
}

// "gone" alone on a line, after CR LF trimming, clears the prompt like a game quitting, but "gone
// " with a trailing space is just an unparsable line. Unparsable lines and non-object JSON still
// reprint the current prompt. A last line without a newline is still handled, an inner line feed
// prints as two lines, and a leftover file that is not valid UTF-8 is printed with the bad byte
// replaced.
INSTANTIATE_TEST_SUITE_P(
    Lines, Replay,
    ::testing::Values(
        ReplayCase{"ShowSameGone", nullptr,
                   "{\"type\":\"show_message\",\"text\":\"press trigger to start\"}\n"
                   "{\"type\":\"show_message\",\"text\":\"press trigger to start\"}\n"
                   "gone\n",
                   "Hold the trigger to start\nHold the trigger to start\n(none)\n", false},
        ReplayCase{"BeginLoadingDeletes", nullptr,
                   "{\"type\":\"show_message\",\"text\":\"X\"}\n{\"type\":\"begin_loading\"}\n",
                   "X\n(none)\n", false},
        ReplayCase{"GoneWithASpaceIsNoWord", nullptr,
                   "{\"type\":\"show_message\",\"text\":\"X\"}\ngone \n", "X\nX\n", true},
        ReplayCase{"InnerLineFeedPrintsTwoLines", nullptr,
                   "{\"type\":\"show_message\",\"text\":\"a\\nb\"}", "a\nb\n", true},
        ReplayCase{"CrLfLines", nullptr, "{\"type\":\"show_message\",\"text\":\"X\"}\r\ngone\r\n",
                   "X\n(none)\n", false},
        ReplayCase{"LeftoverShownUntilChanged", "old", "not json\n{\"type\":\"end_loading\"}\n",
                   "old\nold\n", true},
        ReplayCase{"InvalidUtf8Replaced",
                   "a\xff"
                   "b",
                   "[]\n",
                   "a\xef\xbf\xbd"
                   "b\n",
                   true},
        ReplayCase{"EmptyInput", nullptr, "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::helper
