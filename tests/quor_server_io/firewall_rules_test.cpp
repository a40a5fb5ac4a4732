/*
 * Tests write_firewall_rules, which writes a batch script into a scripts folder and runs it
 * through the elevation command given in FirewallOptions. The fixture points HOME at a temporary
 * folder, so the runtime path file is read from there. It also writes an elevate shell script that
 * copies the script it receives to ran.bat and then runs a chosen exit command. Tests compare the
 * ran copy and the left-behind script with the expected netsh text, and map path-file problems,
 * exit codes, signals and an elevation program that cannot start to the returned error code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "quor/server_io/firewall_rules.h"
#include "tests/support/test_support.h"

namespace quor::server_io {
namespace {

using kestrova::testing::PrintTo;

namespace fs = std::filesystem;
using kestrova::testing::readFile;
using kestrova::testing::TempDir;

// Remove deletes the rule by its name only, so no runtime folder is needed to build it.
const std::string kRemoveScript =
    R"(netsh advfirewall firewall delete rule name="SteamVR QUOR vrserver")";
// Add writes one allow rule per server program, joined by a single "\n", each program path being
// the runtime root from the path file with the subpath appended as written.
const std::string kAddScript =
    R"(netsh advfirewall firewall add rule name="SteamVR QUOR vrserver" dir=in )"
    R"(program="C:\SteamVR/bin/win64/vrserver.exe" action=allow)"
    "\n"
    R"(netsh advfirewall firewall add rule name="SteamVR QUOR vrserver" dir=in )"
    R"(program="C:\SteamVR/bin/win32/vrserver.exe" action=allow)";

// A temporary HOME (for SteamVR's path file) and script folder, and a stand-in for the
// privilege prompt that keeps a copy of the script it was given and exits as told.
class FirewallRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous HOME is saved so TearDown can restore it for later tests in the same process.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    // The scripts folder is created up front because write_firewall_rules is handed it as the
    // place to write.
    fs::create_directories(scripts_);
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  void write_vrpath(const std::string& json) const {
    const auto file = home_ / "Library/Application Support/openvr/openvrpaths.vrpath";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << json;
  }
  // The elevate script copies its first argument, the script path the code under test passes, to
  // ran.bat, then runs exit_command, whose exit status or signal becomes the result.
  FirewallOptions options(const std::string& exit_command) const {
    const auto elevate = home_ / "elevate";
    std::ofstream(elevate) << "#!/bin/sh\ncp \"$1\" '" << ran().string() << "'\n"
                           << exit_command << "\n";
    // Without the execute bit the elevation command could not start and every case would end in
    // -1.
    fs::permissions(elevate, fs::perms::owner_all);
    return FirewallOptions{scripts_, {elevate.string()}};
  }
  fs::path script() const { return scripts_ / "quor_firewall_rules.bat"; }
  fs::path ran() const { return home_ / "ran.bat"; }

  TempDir home_;
  fs::path scripts_ = home_ / "tmp";
  std::optional<std::string> old_home_;
};

TEST_F(FirewallRules, RemoveNeedsNoSteamVrFolder) {
  EXPECT_TRUE(write_firewall_rules(FirewallRulesAction::Remove, options("exit 0")));
  EXPECT_EQ(readFile(ran()), kRemoveScript);
  EXPECT_EQ(readFile(script()), kRemoveScript) << "the script stays for the next request";
}

TEST_F(FirewallRules, AddAllowsBothServerPrograms) {
  write_vrpath(R"({"runtime":["C:\\SteamVR"]})");
  EXPECT_TRUE(write_firewall_rules(FirewallRulesAction::Add, options("exit 0")));
  EXPECT_EQ(readFile(ran()), kAddScript);
}

struct FailCase {
  const char* name;
  const char* vrpath;  // nullptr: no file
  const char* exit_command;
  std::int32_t code;
  bool ran;
};

class FirewallFailure : public FirewallRules, public ::testing::WithParamInterface<FailCase> {};

// The ran flag also stands for the script file, since the script is written only once the runtime
// folder is known.
TEST_P(FirewallFailure, EndsInACode) {
  const FailCase& c = GetParam();
  if (c.vrpath) write_vrpath(c.vrpath);
  const auto result = write_firewall_rules(FirewallRulesAction::Add, options(c.exit_command));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.code);
  EXPECT_EQ(fs::exists(ran()), c.ran);
  EXPECT_EQ(fs::exists(script()), c.ran) << "no script is written before SteamVR is found";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirewallFailure,
    ::testing::Values(
        FailCase{"NoPathFile", nullptr, "exit 0", -1, false},
        FailCase{"NoRuntime", R"({"external_drivers":[]})", "exit 0", -1, false},
        FailCase{"ScriptExitCode", R"({"runtime":["C:\\SteamVR"]})", "exit 5", 5, true},
        FailCase{"EndedBySignal", R"({"runtime":["C:\\SteamVR"]})", "kill -9 $$", -1, true},
        // pkexec's answers for a refused or unobtainable authorisation.
        FailCase{"AuthorisationRefused", R"({"runtime":["C:\\SteamVR"]})", "exit 126", -1, true},
        FailCase{"AuthorisationNotObtained", R"({"runtime":["C:\\SteamVR"]})", "exit 127", -1,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the elevation program is swapped for a path that does not exist; starting it fails, which
// counts as -1.
TEST_F(FirewallRules, ElevationThatCannotStartIsMinusOne) {
  auto opts = options("exit 0");
  opts.elevate = {(home_ / "no-such-program").string()};
  const auto result = write_firewall_rules(FirewallRulesAction::Remove, opts);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), -1);
}

// The script runs as the administrator from a shared folder: whatever sits at its name is
// replaced, never written through, and what runs is private to its owner.
TEST_F(FirewallRules, ASymlinkAtTheScriptNameIsReplacedNotFollowed) {
  // A file outside the scripts folder that a symlink at the script name points to must keep its
  // contents.
  const auto victim = home_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, script());
  EXPECT_TRUE(write_firewall_rules(FirewallRulesAction::Remove, options("exit 0")));
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(script()));
  struct stat st {};
  ASSERT_EQ(::stat(script().c_str(), &st), 0);
  // Masking with 077 leaves the group and other permission bits, which must all be clear.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace quor::server_io
