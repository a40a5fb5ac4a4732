/*
 * Tests the adb layer in two halves: parsers for adb output, and command wrappers that start adb.
 * Table-driven parameterized suites feed raw `devices -l`, `forward --list`, `pidof`, `dumpsys
 * activity` and `pm list package` text to the parsers and compare the parsed values. The command
 * suite runs each wrapper against a FakeAdb in a temporary directory, checks the argument line it
 * recorded, then runs the wrapper on a path that does not exist to check the error text. Each
 * suite names its cases by the case's `name` field.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quor/wired/wired.h"
#include "tests/quor_wired/fake_adb.h"
#include "tests/support/test_support.h"

namespace quor::wired {
namespace {

using kestrova::testing::PrintTo;
using kestrova::testing::TempDir;
using testing::FakeAdb;

// Renders the full error through display(), which the Commands cases show as the context message,
// then ": " and the underlying OS error.
std::string shown_error(const ContextError& e) {
  return "error: " + e.display();
}

// One parse_devices case: raw adb output and the devices expected from it, in order.
struct DevicesCase {
  const char* name;
  std::string output;
  std::vector<AdbDevice> devices;
};

class Devices : public ::testing::TestWithParam<DevicesCase> {};

TEST_P(Devices, Parse) {
  EXPECT_EQ(parse_devices(GetParam().output), GetParam().devices);
}

const std::string kHeading = "List of devices attached\n";

// A bare heading gives no devices, and a line of only 21 bytes is dropped. A "(no serial number)"
// line still gives one device, with a default-built AdbDevice. So does a line whose 22nd and 23rd
// bytes form one two-byte UTF-8 character. CRLF endings are accepted, and a last line without a
// newline is still parsed.
INSTANTIATE_TEST_SUITE_P(
    Outputs, Devices,
    ::testing::Values(
        DevicesCase{"HeadingOnly", kHeading, {}},
        DevicesCase{"Quest",
                    kHeading + "1WMHH000000000         device usb:1-1 product:hollywood\n",
                    {{"1WMHH000000000"}}},
        DevicesCase{"CrLfLines", "List\r\nABC                   device\r\n", {{"ABC"}}},
        DevicesCase{"LineOf21BytesIgnored", kHeading + "123456789012345678901\n", {}},
        DevicesCase{"NoSerialNumber", kHeading + "(no serial number)    device\n", {{}}},
        DevicesCase{
            "CutInsideACharacter", kHeading + std::string(21, 'A') + "\xC3\xA9 device\n", {{}}},
        DevicesCase{"InOrder",
                    kHeading + "first                 device\nsecond                device",
                    {{"first"}, {"second"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ForwardsCase {
  const char* name;
  std::string output;
  std::vector<ForwardedPort> ports;
};

class Forwards : public ::testing::TestWithParam<ForwardsCase> {};

TEST_P(Forwards, Parse) {
  EXPECT_EQ(parse_forwarded_ports(GetParam().output), GetParam().ports);
}

// Ports above 65535 drop the line, as do missing "tcp:" prefixes and lines with fewer than three
// tokens. A leading '+' is accepted, and text after a second colon is ignored. Tabs, repeated
// spaces and extra tokens are tolerated. Unparseable lines such as "noise" are skipped without
// dropping later lines.
INSTANTIATE_TEST_SUITE_P(
    Outputs, Forwards,
    ::testing::Values(
        ForwardsCase{"Same", "SER tcp:9943 tcp:9943\n", {{"SER", 9943, 9943}}},
        ForwardsCase{"PortTooLarge", "SER tcp:70000 tcp:9943\n", {}},
        ForwardsCase{
            "PlusAndSecondColon", "SER  tcp:+9944\ttcp:9945:x extra\n", {{"SER", 9944, 9945}}},
        ForwardsCase{"NoColon", "SER 9943 tcp:9943\n", {}},
        ForwardsCase{"TwoTokens", "SER tcp:9943\n", {}},
        ForwardsCase{"Several", "A tcp:1 tcp:2\nnoise\nB tcp:3 tcp:4", {{"A", 1, 2}, {"B", 3, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
  const char* name;
  std::string output;
  std::string result;  // the value shown, or "error: " and the error
};

class ProcessId : public ::testing::TestWithParam<TextCase> {};

// The value is a Result holding an optional pid, so empty or blank output is a success with no pid
// and prints "none".
TEST_P(ProcessId, Parse) {
  auto r = parse_process_id(GetParam().output);
  const std::string shown =
      !r ? shown_error(r.error()) : (r.value() ? std::to_string(*r.value()) : "none");
  // Error cases compare only text(), the outermost message, while display() goes into the failure
  // message for diagnosis.
  if (std::string_view(GetParam().result).starts_with("error: ")) {
    ASSERT_FALSE(r);
    EXPECT_EQ("error: " + r.error().text(), GetParam().result) << shown;
  } else {
    EXPECT_EQ(shown, GetParam().result);
  }
}

// "+7" parses as 7. Two ids on one line fail, as does a value one past the largest 64-bit unsigned
// number.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ProcessId,
    ::testing::Values(TextCase{"Number", "1234\n", "1234"}, TextCase{"Empty", "", "none"},
                      TextCase{"Blank", " \n", "none"}, TextCase{"Plus", "+7", "7"},
                      TextCase{"TwoIds", "12 34\n", "error: Failed to parse process ID"},
                      TextCase{"TooLarge", "18446744073709551616",
                               "error: Failed to parse process ID"}),
    [](const auto& info) { return std::string(info.param.name); });

class Resumed : public ::testing::TestWithParam<TextCase> {};

TEST_P(Resumed, Parse) {
  auto r = parse_activity_resumed(GetParam().output);
  EXPECT_EQ(!r ? shown_error(r.error()) : (r.value() ? "true" : "false"), GetParam().result);
}

// Only the first line containing mResumed is used. Each distinct failure has its own message: no
// such line, no space after the entry, no '=' in it, or a value that is not a boolean.
INSTANTIATE_TEST_SUITE_P(
    Outputs, Resumed,
    ::testing::Values(
        TextCase{"True", "ACTIVITY x\n    mResumed=true mStopped=false\n", "true"},
        TextCase{"FirstLineWins", "mResumed=false a\nmResumed=true b\n", "false"},
        TextCase{"NoSpace", "  mResumed=true\n", "error: Failed to split resumed state line"},
        TextCase{"NoEquals", "mResumed true\n", "error: Failed to split resumed state entry"},
        TextCase{"NotABoolean", "mResumed=yes x\n", "error: Failed to parse resumed state value"},
        TextCase{"NoLine", "nothing here\n", "error: Failed to find resumed state line"}),
    [](const auto& info) { return std::string(info.param.name); });

// Strips the "package:" prefix and the CR of CRLF lines, and a bare prefix yields an empty name in
// the returned set.
TEST(InstalledPackages, EveryLineWithoutItsPrefix) {
  EXPECT_EQ(parse_installed_packages("package:quor.client\r\npackage:com.a\npackage:\n"),
            (std::set<std::string>{"quor.client", "com.a", ""}));
}

// Each command's line as adb receives it, and its error when adb cannot be started.
struct CommandCase {
  // Names the test instance.
  const char* name;
  std::function<std::string(const AdbPath&)> run;  // the result shown
  // The exact argument string FakeAdb records for one run.
  std::string line;
  // The context message expected before the OS "No such file" error when adb cannot be started.
  std::string error;
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

// Collapses any Result to "ok" or its displayed error, so every case returns one comparable string
// whatever its value type.
template <class T>
std::string shown(const Result<T>& r) {
  return r ? "ok" : shown_error(r.error());
}

TEST_P(Commands, LineAndStartFailure) {
  // Fresh temporary directory per case, so the fake's recorded calls never mix between cases.
  TempDir dir;
  FakeAdb adb(dir.path(), {});
  EXPECT_EQ(GetParam().run(adb.path()), "ok");
  // Exactly one call is expected, so each wrapper starts adb once. is_package_installed issues the
  // same `pm list package` line as list_installed_packages.
  EXPECT_EQ(adb.calls(), std::vector<std::string>{GetParam().line});
  // The path lies inside the temp directory and is never created, so process start fails with
  // ENOENT. The expected message puts the wrapper's context before it; nested contexts are joined
  // with ": ".
  EXPECT_EQ(GetParam().run((dir / "missing/adb").string()),
            "error: " + GetParam().error + ": No such file or directory (os error 2)");
}

INSTANTIATE_TEST_SUITE_P(
    Adb, Commands,
    ::testing::Values(
        CommandCase{"KillServer", [](const AdbPath& a) { return shown(kill_server(a)); },
                    "kill-server", "Failed to kill ADB server"},
        CommandCase{"Devices", [](const AdbPath& a) { return shown(list_devices(a)); },
                    "devices -l", "Failed to list ADB devices"},
        CommandCase{"Forward", [](const AdbPath& a) { return shown(forward_port(a, "S1", 9944)); },
                    "-s S1 forward tcp:9944 tcp:9944", "Failed to forward port 9944 of device S1"},
        CommandCase{"ForwardList",
                    [](const AdbPath& a) { return shown(list_forwarded_ports(a, "S1")); },
                    "-s S1 forward --list", "Failed to list forwarded ports of device S1"},
        CommandCase{"Packages",
                    [](const AdbPath& a) { return shown(list_installed_packages(a, "S1")); },
                    "-s S1 shell pm list package", "Failed to list installed packages"},
        CommandCase{"PackageInstalled",
                    [](const AdbPath& a) { return shown(is_package_installed(a, "S1", "p.q")); },
                    "-s S1 shell pm list package",
                    "Failed to check if package p.q is installed: Failed to list installed "
                    "packages"},
        CommandCase{"ProcessId",
                    [](const AdbPath& a) { return shown(get_process_id(a, "S1", "p.q")); },
                    "-s S1 shell pidof p.q", "Failed to get ID of process p.q"},
        CommandCase{"Start",
                    [](const AdbPath& a) { return shown(start_application(a, "S1", "p.q")); },
                    "-s S1 shell monkey -p p.q 1", "Failed to start p.q"},
        CommandCase{"Resumed",
                    [](const AdbPath& a) {
                      // Success here needs the parse error to be accepted too, since empty output
                      // has no mResumed line.
                      auto r = is_activity_resumed(a, "S1", "p.q");
                      // The fake prints nothing, so a started adb ends in the parse error.
                      return r || r.error().text() == "Failed to find resumed state line"
                                 ? std::string("ok")
                                 : shown_error(r.error());
                    },
                    "-s S1 shell dumpsys activity p.q", "Failed to get state of activity p.q"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::wired
