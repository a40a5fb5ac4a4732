/*
 * Tests how steamvr_root_dir, external_drivers_list and update_external_drivers read and rewrite a
 * vrpath file under HOME. The fixture points HOME at a temporary folder in SetUp and restores it
 * in TearDown, so each test first writes its file there and then calls the functions.
 * Parameterized cases feed raw bytes in several encodings and shapes. Results are flattened by
 * shown into one text, so values and errors compare the same way. Further tests cover a missing
 * file, whole-file rewrites with sorted keys and two-space indentation, and paths that are not
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "quor/server_io/steamvr_paths.h"
#include "tests/support/test_support.h"

namespace quor::server_io {
namespace {

using kestrova::testing::PrintTo;

namespace fs = std::filesystem;
using kestrova::testing::readFile;
using kestrova::testing::TempDir;
using Paths = std::vector<fs::path>;

// Points HOME at a temporary folder for the test and puts it back afterwards.
class VrpathFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the old value only when HOME was set, so TearDown can tell "unset" apart from "set".
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // An unset HOME is unset again rather than left pointing at the temporary folder for later
    // tests.
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // MissingFileNamesThePath expects this exact path inside the error text.
  fs::path file() const { return home_ / "Library/Application Support/openvr/openvrpaths.vrpath"; }
  void write(const std::string& bytes) const {
    fs::create_directories(file().parent_path());
    // Binary mode and truncation write the bytes unchanged, including BOMs and the zero bytes of
    // UTF-16, and replace any earlier content.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  }

  TempDir home_;
  std::optional<std::string> old_home_;
};

// Each character becomes one UTF-16 unit, which holds only for ASCII input: with little_endian,
// "{" becomes FF FE 7B 00.
std::string utf16(const std::string& ascii, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

// A result as one comparable text: the value, or "error: " and the error's text.
template <class T, class F>
std::string shown(const ServiceResult<T>& r, F value_text) {
  // A success gives value_text of the value, and a failure gives "error: " and the displayed
  // error.
  return r ? value_text(r.value()) : "error: " + r.error().display();
}
std::string joined(const Paths& paths) {
  std::string out;
  // {"a","b"} gives "[a][b]", and an empty list gives "", which EmptyRuntimeNullDrivers expects
  // for its drivers.
  for (const auto& p : paths) out += "[" + p.string() + "]";
  return out;
}

struct ReadCase {
  const char* name;
  std::string bytes;
  std::string root;     // `steamvr_root_dir`, shown
  std::string drivers;  // `external_drivers_list`, shown
};

class VrpathRead : public VrpathFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(VrpathRead, RootAndDrivers) {
  write(GetParam().bytes);
  // "error" alone stands for any error.
  const auto check = [](const std::string& actual, const std::string& expected) {
    if (expected == "error") {
      // rfind from position 0 matches only a prefix, so this checks that the text starts with
      // "error: ".
      EXPECT_EQ(actual.rfind("error: ", 0), 0u) << actual;
    } else {
      EXPECT_EQ(actual, expected);
    }
  };
  check(shown(steamvr_root_dir(), [](const fs::path& p) { return p.string(); }), GetParam().root);
  check(shown(external_drivers_list(), joined), GetParam().drivers);
}

// In this raw string, the JSON escape "\\" decodes to a single backslash, so the runtime reads as
// C:\SteamVR.
const std::string kPlain = R"({"runtime":["C:\\SteamVR"],"external_drivers":["D:\\drv"]})";

// The backslash case shows that each doubled backslash collapses after JSON decoding: four
// backslashes in the raw text decode to two and read as one, and six decode to three and read as
// two. A runtime list with nothing usable is an "Unexpected None" error, while null drivers read
// as an empty list. Non-text entries are skipped.
INSTANTIATE_TEST_SUITE_P(
    Files, VrpathRead,
    ::testing::Values(
        ReadCase{"Utf8", kPlain, "C:\\SteamVR", "[D:\\drv]"},
        ReadCase{"Utf8Bom", "\xEF\xBB\xBF" + kPlain, "C:\\SteamVR", "[D:\\drv]"},
        ReadCase{"Utf16LeBom", utf16(kPlain, true), "C:\\SteamVR", "[D:\\drv]"},
        ReadCase{"Utf16BeBom", utf16(kPlain, false), "C:\\SteamVR", "[D:\\drv]"},
        ReadCase{"DoubledBackslashesReadSingle",
                 R"({"runtime":["C:\\\\Steam\\\\VR"],"external_drivers":["a\\\\b\\\\\\c"]})",
                 "C:\\Steam\\VR", "[a\\b\\\\c]"},
        ReadCase{"NonTextsSkipped",
                 R"({"runtime":[1,"C:\\SteamVR"],"external_drivers":[null,"x"]})", "C:\\SteamVR",
                 "[x]"},
        ReadCase{"EmptyRuntimeNullDrivers", R"({"runtime":[],"external_drivers":null})",
                 "error: Unexpected None", ""},
        ReadCase{"NoMembers", R"({"runtime":"C:\\SteamVR"})", "error: Unexpected None",
                 "error: Unexpected None"},
        ReadCase{"InvalidUtf8", "{\"runtime\":[\"\xFF\"]}", "error", "error"},
        ReadCase{"NotJson", "{\"runtime\":", "error", "error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VrpathFile, MissingFileNamesThePath) {
  // Both readers report the absent path in their error. The update fails and must not create the
  // file.
  const std::string expected = "error: " + file().string() + " does not exist";
  EXPECT_EQ(shown(steamvr_root_dir(), [](const fs::path& p) { return p.string(); }), expected);
  EXPECT_EQ(shown(external_drivers_list(), joined), expected);
  EXPECT_FALSE(update_external_drivers({"x"}, true));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(VrpathFile, UpdatesRewriteTheWholeFileSortedAndIndented) {
  write(R"({"version":1,"runtime":["C:\\SteamVR"],"config":[{"b":2,"a":1.5}],)"
        R"("external_drivers":null,"jsonid":"vrpathreg"})");

  // Adding replaces a null driver list with an array, and the rewrite sorts keys at every depth,
  // indents by two spaces, sorts the drivers and ends without a newline.
  ASSERT_TRUE(update_external_drivers({"/opt/driver_b", "/opt/driver_a"}, true));
  EXPECT_EQ(readFile(file()),
            "{\n"
            "  \"config\": [\n"
            "    {\n"
            "      \"a\": 1.5,\n"
            "      \"b\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"external_drivers\": [\n"
            "    \"/opt/driver_a\",\n"
            "    \"/opt/driver_b\"\n"
            "  ],\n"
            "  \"jsonid\": \"vrpathreg\",\n"
            "  \"runtime\": [\n"
            "    \"C:\\\\SteamVR\"\n"
            "  ],\n"
            "  \"version\": 1\n"
            "}");

  // Adding a driver that is already listed keeps one copy, and removing an unlisted path still
  // succeeds and changes nothing.
  ASSERT_TRUE(update_external_drivers({"/opt/driver_a"}, true));
  ASSERT_TRUE(update_external_drivers({"/opt/not_listed"}, false));
  auto drivers = external_drivers_list();
  ASSERT_TRUE(drivers);
  // The list is sorted here because this check does not pin the order after the updates.
  std::sort(drivers->begin(), drivers->end());
  EXPECT_EQ(*drivers, (Paths{"/opt/driver_a", "/opt/driver_b"}));

  // Removing every driver leaves the key with an empty array rather than dropping it.
  ASSERT_TRUE(update_external_drivers({"/opt/driver_a", "/opt/driver_b"}, false));
  EXPECT_NE(readFile(file()).find("\"external_drivers\": [],"), std::string::npos)
      << readFile(file());
}

// Without an external_drivers member, the update fails with "Unexpected None" and leaves the file
// byte-for-byte as it was.
TEST_F(VrpathFile, UpdateWithoutDriverListWritesNothing) {
  const std::string before = R"({"runtime":["C:\\SteamVR"]})";
  write(before);
  const auto result = update_external_drivers({"/opt/driver"}, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Unexpected None");
  EXPECT_EQ(readFile(file()), before);
}

TEST_F(VrpathFile, PathsThatAreNotUtf8AreWrittenWithTheReplacementCharacter) {
  write(R"({"external_drivers":[]})");
  // The lone 0xFF byte is not valid UTF-8, so it comes back as U+FFFD, whose UTF-8 bytes are EF BF
  // BD.
  ASSERT_TRUE(update_external_drivers({fs::path("/opt/dr\xFFver")}, true));
  EXPECT_EQ(shown(external_drivers_list(), joined), "[/opt/dr\xEF\xBF\xBDver]");
}

}  // namespace
}  // namespace quor::server_io
