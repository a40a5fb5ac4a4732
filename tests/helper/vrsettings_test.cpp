/*
 * Tests the helper's "vrsettings" command, run as its own process with an in path, an out path, a
 * no-standby flag, a render-scale switch and an extra-settings JSON string, in that order. Each
 * test builds a TempDir, may write an in file, calls runHelper and then checks the exit status,
 * stderr and the out file. Successful runs are checked either byte for byte or through JSON
 * pointers. Failing runs must end with status 2 and one stderr line, and must leave the out file
 * unchanged. folderEntries is checked after runs to show that no temporary file is left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/helper/helper_test_util.h"

namespace kestrova::helper {
namespace {

using Json = nlohmann::json;
using testing::readFile;
using testing::TempDir;

// Returns only the file names of the direct children of dir, not full paths.
std::vector<std::string> folderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// With no in file, the output is the built-in defaults: exactly seven top-level sections, keys
// sorted at every level, two-space indentation and a trailing newline. Nothing is written to
// stderr.
TEST(Vrsettings, MissingInputWritesExactlyTheSevenSectionsSorted) {
  TempDir dir;
  const auto out = dir / "out.vrsettings";
  // A no-standby value of "0" is why the expected text below has no "power" section.
  const HelperRun run =
      runHelper({"vrsettings", (dir / "absent.vrsettings").string(), out.string(), "0", "", ""});
  // Streaming run.err into the message shows the helper's own error when the status check fails.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // This is an exact text comparison, so key order, indentation and the number 0.55 must all
  // match.
  EXPECT_EQ(readFile(out), R"({
  "dashboard": {
    "enableDashboard": false
  },
  "driver_kestrova": {
    "blocked_by_safe_mode": false
  },
  "driver_vrlink": {
    "enable": false
  },
  "kestrova": {
    "enable": true
  },
  "lighthouse": {
    "enable": false
  },
  "oculus": {
    "enable": false
  },
  "steamvr": {
    "activateMultipleDrivers": false,
    "allowDisplayLockedMode": true,
    "enableHomeApp": false,
    "enableSafeMode": false,
    "forceFadeOnBadTracking": false,
    "forcedDriver": "kestrova",
    "motionSmoothing": false,
    "requireHmd": false,
    "showMirrorView": false,
    "startDashboardFromAppLaunch": false,
    "supersampleManualOverride": true,
    "supersampleScale": 0.55
  }
}
)");
  // Written through a temporary file that is gone afterwards.
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"out.vrsettings"});
}

// One merge scenario. in, noStandby, renderScale and extra are passed unchanged as the helper's
// arguments after the two paths.
struct MergeCase {
  const char* name;
  const char* in;  // nullptr: no in file
  const char* noStandby;
  const char* renderScale;
  const char* extra;
  // JSON pointer -> expected value; a null expectation means the pointer must be absent.
  std::vector<std::pair<const char*, Json>> expect;
  // Lets gtest print the case name in failure messages instead of the struct's raw bytes.
  friend void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
};

class VrsettingsMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(VrsettingsMerge, SetsWhatItNamesAndKeepsTheRest) {
  const MergeCase& c = GetParam();
  TempDir dir;
  const auto in = dir / "in.vrsettings";
  const auto out = dir / "out.vrsettings";
  // When c.in is null, no file is written and the helper sees a missing in path.
  if (c.in) writeText(in, c.in);
  const HelperRun run =
      runHelper({"vrsettings", in.string(), out.string(), c.noStandby, c.renderScale, c.extra});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = readFile(out);
  // Escaping "/" as "\/" is valid JSON but unwanted; the "C:/..." strings in
  // UnnamedSectionsAndKeysKept would show it.
  EXPECT_EQ(text.find("\\/"), std::string::npos) << "slashes stay unescaped";
  const Json document = Json::parse(text);
  for (const auto& [pointer, expected] : c.expect) {
    const Json::json_pointer at(pointer);
    // A null expected value means "must be absent", so no case can expect a literal JSON null.
    if (expected.is_null()) {
      EXPECT_FALSE(document.contains(at)) << pointer;
    } else {
      // This is an ASSERT because document.at below throws on a missing pointer.
      ASSERT_TRUE(document.contains(at)) << pointer;
      EXPECT_EQ(document.at(at), expected) << pointer;
      // 1.0 and 3600.0 stay floats, true stays a boolean.
      EXPECT_EQ(document.at(at).is_number_float(), expected.is_number_float()) << pointer;
    }
  }
}

// Rules the cases show. An existing supersampleScale is kept, and supersampleManualOverride is
// added as true unless it is already false. A render-scale argument of "x" (not a number) sets the
// scale to 1.0 and the override to true. allowDisplayLockedMode is forced to true. A no-standby of
// "1" adds two power keys and keeps other ones; "0" and "true" add none. Extra JSON wins over
// fixed values. A non-object section is replaced. Unnamed sections and keys survive.
INSTANTIATE_TEST_SUITE_P(
    Cases, VrsettingsMerge,
    ::testing::Values(
        MergeCase{
            "ScaleKeptOverrideAdded",
            R"({"steamvr": {"supersampleScale": 0.8}})",
            "0",
            "",
            "",
            {{"/steamvr/supersampleScale", 0.8}, {"/steamvr/supersampleManualOverride", true}}},
        MergeCase{
            "RenderScaleIsASwitch",
            R"({"steamvr": {"supersampleScale": 0.8, "supersampleManualOverride": false}})",
            "0",
            "x",
            "",
            {{"/steamvr/supersampleScale", 1.0}, {"/steamvr/supersampleManualOverride", true}}},
        MergeCase{
            "OverrideFalseKept",
            R"({"steamvr": {"supersampleManualOverride": false}})",
            "0",
            "",
            "",
            {{"/steamvr/supersampleManualOverride", false}, {"/steamvr/supersampleScale", 0.55}}},
        MergeCase{"DisplayLockedAlwaysOn",
                  R"({"steamvr": {"allowDisplayLockedMode": false}})",
                  "0",
                  "",
                  "",
                  {{"/steamvr/allowDisplayLockedMode", true}}},
        MergeCase{"NoStandby",
                  R"({"power": {"other": 7}})",
                  "1",
                  "",
                  "",
                  {{"/power/pauseCompositorOnStandby", false},
                   {"/power/turnOffScreensTimeout", 3600.0},
                   {"/power/other", 7}}},
        MergeCase{"StandbyZeroLeavesPower",
                  R"({"power": {"other": 7}})",
                  "0",
                  "",
                  "",
                  {{"/power", {{"other", 7}}}}},
        MergeCase{"StandbyTrueLeavesPowerAbsent", nullptr, "true", "", "", {{"/power", nullptr}}},
        MergeCase{"ExtraOverridesLast",
                  nullptr,
                  "0",
                  "",
                  R"({"steamvr": {"enableHomeApp": true}, "audio": {"k": "v"}})",
                  {{"/steamvr/enableHomeApp", true},
                   {"/steamvr/forcedDriver", "kestrova"},
                   {"/audio/k", "v"}}},
        MergeCase{"SectionNotAnObjectReplaced",
                  R"({"dashboard": "x"})",
                  "0",
                  "",
                  "",
                  {{"/dashboard", {{"enableDashboard", false}}}}},
        MergeCase{"UnnamedSectionsAndKeysKept",
                  R"({"audio": {"list": [1, "C:/a/b"]}, "steamvr": {"mine": "C:/x"}})",
                  "0",
                  "",
                  "",
                  {{"/audio", {{"list", {1, "C:/a/b"}}}},
                   {"/steamvr/mine", "C:/x"},
                   {"/steamvr/forcedDriver", "kestrova"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One failing scenario. When in is null, the in path is created as a directory.
struct FailureCase {
  const char* name;
  const char* in;  // nullptr: the in path is a folder
  const char* extra;
  std::string message;  // "IN" stands for the in path
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class VrsettingsFailure : public ::testing::TestWithParam<FailureCase> {};

// Every failure must end with status 2, exactly one stderr line, nothing on stdout, the out file
// still reading "previous", and no stray files.
TEST_P(VrsettingsFailure, EndsWithStatus2AndLeavesTheOutFileAlone) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const auto in = dir / "in.vrsettings";
  const auto out = dir / "out.vrsettings";
  if (c.in) {
    writeText(in, c.in);
  } else {
    std::filesystem::create_directory(in);
  }
  // Filling the out file first means any write to it, even a partial one, would show up.
  writeText(out, "previous");
  const HelperRun run = runHelper({"vrsettings", in.string(), out.string(), "1", "1", c.extra});
  std::string message = c.message;
  // The TempDir path is only known at run time. For example, "IN: not a JSON object" becomes
  // "<dir>/in.vrsettings: not a JSON object".
  if (message.starts_with("IN")) message.replace(0, 2, in.string());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, message + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readFile(out), "previous");
  // Shows that no temporary file remains and that the in file was not removed.
  EXPECT_EQ(folderEntries(dir.path()),
            (std::vector<std::string>{"in.vrsettings", "out.vrsettings"}));
}

// Empty, array, bare-number and truncated input all give the same message. The extra JSON must be
// an object, and a member that is not an object is named in the message, while an object member
// such as "audio" passes. "Is a directory" is the strerror text for EISDIR.
INSTANTIATE_TEST_SUITE_P(
    Cases, VrsettingsFailure,
    ::testing::Values(
        FailureCase{"EmptyIn", "", "", "IN: not a JSON object"},
        FailureCase{"ArrayIn", "[1]", "", "IN: not a JSON object"},
        FailureCase{"BareValueIn", "5", "", "IN: not a JSON object"},
        FailureCase{"TruncatedIn", R"({"steamvr": {)", "", "IN: not a JSON object"},
        FailureCase{"UnreadableIn", nullptr, "", "IN: cannot be read: Is a directory"},
        FailureCase{"ExtraArray", "{}", "[]", "extra settings: not a JSON object"},
        FailureCase{"ExtraInvalid", "{}", "{\"a\":", "extra settings: not a JSON object"},
        FailureCase{"ExtraMemberNotObject", "{}", R"({"audio": {"k": 1}, "steamvr": 5})",
                    "extra settings: steamvr is not an object"}),
    [](const auto& info) { return std::string(info.param.name); });

// The out file's parent folder does not exist. The error is the out path followed by the ENOENT
// text, and the helper must not create the folder.
TEST(Vrsettings, OutFolderMissingFails) {
  TempDir dir;
  const auto out = dir / "missing" / "out.vrsettings";
  const HelperRun run = runHelper({"vrsettings", (dir / "in").string(), out.string(), "0", "", ""});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, out.string() + ": No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// With in and out the same file, the run overwrites enableHomeApp to false and keeps the unnamed
// key "mine". The file must keep mode 0640 even though it is written through a temporary file.
TEST(Vrsettings, RewritesInPlaceKeepingPermissions) {
  TempDir dir;
  const auto file = dir / "steamvr.vrsettings";
  writeText(file, R"({"steamvr": {"enableHomeApp": true, "mine": 1}})");
  // 0640 differs from the 0644 a new file gets under the common 022 umask, so a mode that was not
  // carried over would show.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const HelperRun run = runHelper({"vrsettings", file.string(), file.string(), "0", "", ""});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json document = Json::parse(readFile(file));
  EXPECT_EQ(document.at("steamvr").at("enableHomeApp"), false);
  EXPECT_EQ(document.at("steamvr").at("mine"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"steamvr.vrsettings"});
}

}  // namespace
}  // namespace kestrova::helper
