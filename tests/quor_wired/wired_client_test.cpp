/*
 * Checks the order in which client package names are tried, which names pass as Android package
 * names, and the adb commands check_wired_client runs in each situation. Each WiredSteps case
 * writes a FakeAdb that answers set command lines and logs every run, then compares the pass's
 * result and the exact logged command lines with the case. A command line with no answer prints
 * nothing, which the pass reads as an empty list or an empty process ID.
 */
#include <gtest/gtest.h>

#include "quor/wired/wired.h"
#include "tests/quor_wired/fake_adb.h"
#include "tests/support/test_support.h"

namespace quor::wired {
namespace {

using kestrova::testing::PrintTo;
using kestrova::testing::TempDir;
using session::ClientFlavor;
using testing::FakeAdb;
using Lines = std::vector<std::string>;

// The variant has two Unit alternatives, so only the index can tell them apart: 0 is the store
// flavor, 1 the github flavor, 2 a custom package name.
ClientFlavor store() {
  return ClientFlavor{
      std::variant<session::Unit, session::Unit, std::string>(std::in_place_index<0>)};
}
ClientFlavor github() {
  return ClientFlavor{
      std::variant<session::Unit, session::Unit, std::string>(std::in_place_index<1>)};
}
ClientFlavor custom(std::string name) {
  return ClientFlavor{std::variant<session::Unit, session::Unit, std::string>(
      std::in_place_index<2>, std::move(name))};
}

// `stable` false selects the dev candidates.
struct CandidatesCase {
  const char* name;
  ClientFlavor flavor;
  bool stable;
  Lines candidates;
};

class Candidates : public ::testing::TestWithParam<CandidatesCase> {};

TEST_P(Candidates, InOrder) {
  EXPECT_EQ(client_package_candidates(GetParam().flavor, GetParam().stable), GetParam().candidates);
}

// A custom name always comes first; stable store puts quor.client before the stable package,
// github the reverse, and dev builds use only quor.client.dev.
INSTANTIATE_TEST_SUITE_P(
    Flavors, Candidates,
    ::testing::Values(
        CandidatesCase{"Store", store(), true, {"quor.client", "quor.client.stable"}},
        CandidatesCase{"Github", github(), true, {"quor.client.stable", "quor.client"}},
        CandidatesCase{
            "Custom", custom("my.app"), true, {"my.app", "quor.client", "quor.client.stable"}},
        CandidatesCase{"StoreDev", store(), false, {"quor.client.dev"}},
        CandidatesCase{"GithubDev", github(), false, {"quor.client.dev"}},
        CandidatesCase{"CustomDev", custom("my.app"), false, {"my.app", "quor.client.dev"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackageNames, FollowAndroidsGrammar) {
  // Accepted: dot-separated segments that each begin with a letter and hold ASCII letters, digits
  // and underscores, even a single segment such as "a".
  for (const char* name : {"quor.client", "quor.client.stable", "my.app", "a", "A_1.b2.c_"}) {
    EXPECT_TRUE(is_android_package_name(name)) << name;
  }
  // Rejected: empty segments, a segment starting with a digit or underscore, hyphens, non-ASCII
  // letters, and shell characters such as ";", "$(", newline or backquote.
  for (const char* name :
       {"", "quor.client;x", "quor.client $(x)", "quor..client", ".quor", "quor.", "1quor.client",
        "quor._client", "quor-client", "quor.clïent", "quor.client\nreboot", "`x`"}) {
    EXPECT_FALSE(is_android_package_name(name)) << name;
  }
}

// A serial in adb's 22-byte column.
std::string device_line(const std::string& serial) {
  // The serial must be at most 22 characters, since the padding is 22 minus its length.
  return serial + std::string(22 - serial.size(), ' ') + "device usb:1-1\n";
}

// The address-style entry comes first, yet passes use SER0001, the first of the two remaining
// serials.
const std::string kDevices = "List of devices attached\n" + device_line("127.0.0.1:5555") +
                             device_line("SER0001") + device_line("SER0002");
const std::string kForwardList = "-s SER0001 forward --list";
const std::string kPackages = "-s SER0001 shell pm list package";
const std::string kForward43 = "-s SER0001 forward tcp:9943 tcp:9943";
const std::string kForward44 = "-s SER0001 forward tcp:9944 tcp:9944";

struct StepsCase {
  const char* name;
  // Is applied with emplace, so a case's own "devices -l" answer replaces the default list.
  std::map<std::string, std::string> answers;  // besides "devices -l"
  ClientFlavor flavor = store();
  bool start_app = true;
  std::uint16_t stream_port = 9944;
  std::string result;  // "Ready", the reason, or "error: " and the error
  Lines calls;         // after "devices -l"
  // "rm -f \"$0\"" deletes the script after that command, so later adb runs fail to start.
  std::map<std::string, std::string> actions = {};
};

class WiredSteps : public ::testing::TestWithParam<StepsCase> {};

TEST_P(WiredSteps, OrderAndResult) {
  const StepsCase& c = GetParam();
  TempDir dir;
  auto answers = c.answers;
  // emplace leaves an existing key alone, which is how NoDevice keeps its own device list.
  answers.emplace("devices -l", kDevices);
  FakeAdb adb(dir.path(), answers, c.actions);
  auto r = check_wired_client(adb.path(), 9943, c.stream_port, c.flavor, c.start_app);
  // A failed pass shows as "error: " plus the full message, a ready one as "Ready", any other as
  // its reason.
  const std::string shown =
      !r ? "error: " + r.error().display() : (r->ready() ? "Ready" : *r->not_ready);
  EXPECT_EQ(shown, c.result);
  Lines expected{"devices -l"};
  expected.insert(expected.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(adb.calls(), expected);
}

const std::string kResumed = "mResumed=true mStopped=false\n";

// Each matching package list costs one "pm list package" per candidate tried: three in
// MissingCustomFallsThrough, one where the first candidate is installed. A 9943 forward listed
// under another serial still counts as in place, and a stream port equal to the control port needs
// only one forward. ForwardFailure's script deletes itself, so the forward never runs and is never
// logged. With start_app false, a client with no process is reported as not running instead of
// being started.
INSTANTIATE_TEST_SUITE_P(
    Passes, WiredSteps,
    ::testing::Values(
        StepsCase{
            "Ready",
            {{kPackages, "package:quor.client\n"},
             {"-s SER0001 shell pidof quor.client", "4321\n"},
             {"-s SER0001 shell dumpsys activity quor.client", kResumed}},
            store(),
            true,
            9944,
            "Ready",
            {kForwardList, kForward43, kForward44, kPackages, "-s SER0001 shell pidof quor.client",
             "-s SER0001 shell dumpsys activity quor.client"}},
        StepsCase{"NoDevice",
                  {{"devices -l", "List of devices attached\n" + device_line("127.0.0.1:5555")}},
                  store(),
                  true,
                  9944,
                  "No wired devices found",
                  {}},
        StepsCase{"OneForwardForOnePort",
                  {},
                  store(),
                  true,
                  9943,
                  "No suitable QUOR client is installed",
                  {kForwardList, kForward43, kPackages, kPackages}},
        StepsCase{"ForwardsInPlaceAlsoForAnotherSerial",
                  {{kForwardList, "OTHER tcp:9943 tcp:9943\nSER0001 tcp:9944 tcp:9944\n"}},
                  store(),
                  true,
                  9944,
                  "No suitable QUOR client is installed",
                  {kForwardList, kPackages, kPackages}},
        StepsCase{"ForwardFailureStopsThePass",
                  {},
                  store(),
                  true,
                  9944,
                  "error: Failed to forward port 9943 of device SER0001: No such file or "
                  "directory (os error 2)",
                  {kForwardList},
                  {{kForwardList, "rm -f \"$0\""}}},
        StepsCase{"GithubPrefersStable",
                  {{kForwardList, "SER0001 tcp:9943 tcp:9943\nSER0001 tcp:9944 tcp:9944\n"},
                   {kPackages, "package:quor.client\npackage:quor.client.stable\n"}},
                  github(),
                  false,
                  9944,
                  "QUOR client is not running",
                  {kForwardList, kPackages, "-s SER0001 shell pidof quor.client.stable"}},
        StepsCase{"InstalledCustomFirst",
                  {{kForwardList, "SER0001 tcp:9943 tcp:9943\nSER0001 tcp:9944 tcp:9944\n"},
                   {kPackages, "package:quor.client\npackage:my.app\n"},
                   {"-s SER0001 shell pidof my.app", "77"},
                   {"-s SER0001 shell dumpsys activity my.app", "mResumed=false x\n"}},
                  custom("my.app"),
                  true,
                  9944,
                  "QUOR client is paused",
                  {kForwardList, kPackages, "-s SER0001 shell pidof my.app",
                   "-s SER0001 shell dumpsys activity my.app"}},
        StepsCase{"MissingCustomFallsThrough",
                  {{kForwardList, "SER0001 tcp:9943 tcp:9943\nSER0001 tcp:9944 tcp:9944\n"},
                   {kPackages, "package:quor.client.stable\n"}},
                  custom("my.app"),
                  true,
                  9944,
                  "Starting QUOR client",
                  {kForwardList, kPackages, kPackages, kPackages,
                   "-s SER0001 shell pidof quor.client.stable",
                   "-s SER0001 shell monkey -p quor.client.stable 1"}},
        // A custom name no Android package could have is never handed to the headset's shell,
        // even when the device lists it: the standard packages are tried instead.
        StepsCase{
            "CustomNameWithASemicolonIsNotInstalled",
            {{kForwardList, "SER0001 tcp:9943 tcp:9943\nSER0001 tcp:9944 tcp:9944\n"},
             {kPackages, "package:quor.client;x\npackage:quor.client $(x)\npackage:quor.client\n"}},
            custom("quor.client;x"),
            true,
            9944,
            "Starting QUOR client",
            {kForwardList, kPackages, "-s SER0001 shell pidof quor.client",
             "-s SER0001 shell monkey -p quor.client 1"}},
        StepsCase{
            "CustomNameWithASubstitutionIsNotInstalled",
            {{kForwardList, "SER0001 tcp:9943 tcp:9943\nSER0001 tcp:9944 tcp:9944\n"},
             {kPackages, "package:quor.client;x\npackage:quor.client $(x)\npackage:quor.client\n"}},
            custom("quor.client $(x)"),
            true,
            9944,
            "Starting QUOR client",
            {kForwardList, kPackages, "-s SER0001 shell pidof quor.client",
             "-s SER0001 shell monkey -p quor.client 1"}},
        StepsCase{"BadProcessId",
                  {{kForwardList, "SER0001 tcp:9943 tcp:9943\nSER0001 tcp:9944 tcp:9944\n"},
                   {kPackages, "package:quor.client\n"},
                   {"-s SER0001 shell pidof quor.client", "12 34\n"}},
                  store(),
                  true,
                  9944,
                  "error: Failed to parse process ID: invalid unsigned 64-bit number: 12 34",
                  {kForwardList, kPackages, "-s SER0001 shell pidof quor.client"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::wired
