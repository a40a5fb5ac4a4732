/*
 * Drives the built helper through runHelper to check its command-line contract, and calls
 * startupState directly with a fake environment lookup. Usage cases expect status 2, exactly one
 * usage line on stderr and nothing on stdout. json-get cases write a temporary JSON file and
 * compare stdout and status. Language and Startup cases pass a map-backed getenv replacement and
 * check the returned HelperState. Each parameter struct's name feeds both PrintTo and the
 * instantiation's name generator, so gtest labels each case by name instead of dumping its fields.
 */
#include <gtest/gtest.h>

#include "helper/helper.h"
#include "tests/helper/helper_test_util.h"

namespace kestrova::helper {
namespace {

using testing::TempDir;

// name also becomes the test-name suffix, so it must be unique and made only of letters, digits
// and underscores, as gtest requires.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, PrintsTheUsageTextAndEndsWithStatus2) {
  const HelperRun run = runHelper(GetParam().args);
  EXPECT_EQ(run.status, 2);
  // The usage text is matched exactly, including one trailing newline, so any wording change in
  // the helper must be mirrored in the constants below.
  EXPECT_EQ(run.err, std::string(GetParam().message) + "\n");
  EXPECT_EQ(run.out, "");
}

constexpr const char* kGeneral =
    "usage: qzrt-helper vrsettings|json-get|webui-standin|webui-replay ...";
constexpr const char* kJsonGet = "usage: qzrt-helper json-get <file> <key.key...>";
constexpr const char* kReplay = "usage: qzrt-helper webui-replay <prompt file>";
constexpr const char* kVrsettings =
    "usage: qzrt-helper vrsettings <in> <out> <no standby 1|0> <render scale> <extra JSON>";

// Capitals shows command names are case-sensitive: JSON-GET gets the general usage. Each command
// case is one argument short or one over: json-get wants exactly two arguments, webui-replay one
// and vrsettings five. An empty string still counts as an argument.
INSTANTIATE_TEST_SUITE_P(
    Commands, Usage,
    ::testing::Values(UsageCase{"NoArguments", {}, kGeneral},
                      UsageCase{"Unknown", {"frobnicate"}, kGeneral},
                      UsageCase{"Capitals", {"JSON-GET", "f", "a"}, kGeneral},
                      UsageCase{"JsonGetOne", {"json-get", "f"}, kJsonGet},
                      UsageCase{"JsonGetThree", {"json-get", "f", "a", "b"}, kJsonGet},
                      UsageCase{"ReplayNone", {"webui-replay"}, kReplay},
                      UsageCase{"ReplayTwo", {"webui-replay", "a", "b"}, kReplay},
                      UsageCase{"VrsettingsFour", {"vrsettings", "a", "b", "1", ""}, kVrsettings},
                      UsageCase{
                          "VrsettingsSix", {"vrsettings", "a", "b", "1", "", "", ""}, kVrsettings}),
    [](const auto& info) { return std::string(info.param.name); });

struct JsonGetCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* path;
  int status;
  const char* out;
  friend void PrintTo(const JsonGetCase& c, std::ostream* os) { *os << c.name; }
};

class JsonGet : public ::testing::TestWithParam<JsonGetCase> {};

TEST_P(JsonGet, PrintsTheValueOrEndsWithStatus1) {
  TempDir dir;
  const auto file = dir / "f.json";
  // Null content leaves f.json absent, which drives the MissingFile case.
  if (GetParam().content) writeText(file, GetParam().content);
  const HelperRun run = runHelper({"json-get", file.string(), GetParam().path});
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.out, GetParam().out);
  // Every failing case, including a missing file and bad JSON, expects an empty stderr, so status
  // 1 is the only failure signal.
  EXPECT_EQ(run.err, "");
}

constexpr const char* kFixture = R"({"a": {"z": null, "t": true, "n": 1, "b": "x/y"}})";

// Builds 10000 nested empty arrays once. The static string keeps the returned pointer valid for
// the whole run, because the case table stores only the const char*.
const char* deeplyNested() {
  static const std::string text = std::string(10000, '[') + std::string(10000, ']');
  return text.c_str();
}

// The key path is split on dots with empty pieces dropped, so ".a..b." means a then b, and "" or
// "..." selects the whole document. Strings print raw, numbers in short form (3600.0 prints 3600),
// objects and arrays as compact JSON with sorted keys and escaped slashes. Null, a missing key,
// stepping into a non-object and an array index all expect status 1 with no output.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonGet,
    ::testing::Values(JsonGetCase{"String", kFixture, "a.b", 0, "x/y\n"},
                      JsonGetCase{"Integer", kFixture, "a.n", 0, "1\n"},
                      JsonGetCase{"Boolean", kFixture, "a.t", 0, "true\n"},
                      JsonGetCase{"Null", kFixture, "a.z", 1, ""},
                      JsonGetCase{"MissingKey", kFixture, "a.q", 1, ""},
                      JsonGetCase{"ThroughAString", kFixture, "a.b.c", 1, ""},
                      JsonGetCase{"ObjectCompactSortedSlashEscaped", kFixture, "a", 0,
                                  "{\"b\":\"x\\/y\",\"n\":1,\"t\":true,\"z\":null}\n"},
                      JsonGetCase{"EmptyPiecesDropped", kFixture, ".a..b.", 0, "x/y\n"},
                      JsonGetCase{"BareNumberWholeDocument", "5", "", 0, "5\n"},
                      JsonGetCase{"OnlyDotsWholeDocument", "false", "...", 0, "false\n"},
                      JsonGetCase{"WholeFloat", R"({"s": 3600.0})", "s", 0, "3600\n"},
                      JsonGetCase{"ShortDecimal", R"({"s": 0.55})", "s", 0, "0.55\n"},
                      JsonGetCase{"Negative", R"({"s": -7})", "s", 0, "-7\n"},
                      JsonGetCase{"FalseIsNotZero", R"({"s": false})", "s", 0, "false\n"},
                      JsonGetCase{"MultiLineString", R"({"s": "one\ntwo"})", "s", 0, "one\ntwo\n"},
                      JsonGetCase{"ArrayNotIndexed", R"({"s": [1, 2]})", "s.0", 1, ""},
                      JsonGetCase{"ArrayCompact", R"({"s": ["a/b", {"y": 2, "x": 1}]})", "s", 0,
                                  "[\"a\\/b\",{\"x\":1,\"y\":2}]\n"},
                      JsonGetCase{"MissingFile", nullptr, "a", 1, ""},
                      JsonGetCase{"InvalidJson", "{\"a\": ", "a", 1, ""},
                      JsonGetCase{"TooDeep", deeplyNested(), "", 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct LanguageCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool japanese;
  friend void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }
};

class Language : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(Language, JapaneseOnlyWhenFirst) {
  const auto& env = GetParam().env;
  // Stands in for getenv by returning the mapped value or nullptr. The pointers stay valid because
  // env outlives the startupState call.
  const HelperState state = startupState([&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(state.japaneseMac, GetParam().japanese);
}

// The cases expect japaneseMac only when Japanese leads the first source that is set. LANGUAGE's
// colon list is read before the locale variables, so "en" there beats ja_JP in LC_ALL, and LANG
// decides only when nothing earlier is set.
INSTANTIATE_TEST_SUITE_P(
    Preferred, Language,
    ::testing::Values(
        LanguageCase{"JapaneseFirst", {{"LANGUAGE", "ja_JP:en"}}, true},
        LanguageCase{"JapaneseSecond", {{"LANGUAGE", "en_US:ja_JP"}}, false},
        LanguageCase{"LocaleOnly", {{"LANG", "ja_JP.UTF-8"}}, true},
        LanguageCase{"ListBeforeLocale", {{"LANGUAGE", "en"}, {"LC_ALL", "ja_JP.UTF-8"}}, false},
        LanguageCase{"Empty", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, PromptFileFromTheEnvironment) {
  const auto lookup = [](const char* value) {
    return [value](const char* name) -> const char* {
      return std::string_view(name) == "KESTROVA_GAME_PROMPT_FILE" ? value : nullptr;
    };
  };
  // A lookup that returns nullptr gives no prompt file; any other value is passed through
  // unchanged.
  EXPECT_EQ(startupState(lookup(nullptr)).promptFile, std::nullopt);
  EXPECT_EQ(startupState(lookup("/tmp/p.txt")).promptFile, "/tmp/p.txt");
}

}  // namespace
}  // namespace kestrova::helper
