// The real Kestrova program run as a process with a private HOME, as a user meets it.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A session log: two samples, lines that are not the bridge's own, then samples that make the
// last three lossy and, one line later, no longer.
const char kSessionLog[] =
    "10:04:51.337 [INFO] Kestrova: headset: 71.94 fps shown, latency 48.2 ms (Mac 12.0 ms, "
    "decode 4 ms, headset 2.0 ms), 2 video losses (IDRs asked for), 48.3 Mbps sent\n"
    "10:04:52.000 [INFO] Client log: Kestrova: headset: 90.0 fps shown, 0 video losses\n"
    "\n"
    "not a log line at all\n"
    "10:04:53.001 [INFO] Kestrova: headset: no statistics from the client yet, 3 video losses "
    "(IDRs asked for), 0.0 Mbps sent\n"
    "10:04:54.000 [INFO] Kestrova: headset: 30.0 fps shown, latency 60.4 ms (Mac 12.0 ms, network "
    "45.5 ms, decode 4 ms, headset 2.0 ms), 1 video losses (IDRs asked for), 20.0 Mbps sent\n"
    "10:04:55.000 [INFO] Kestrova: headset: 31.0 fps shown, latency 61.0 ms (Mac 12.0 ms, network "
    "46.0 ms, decode 4 ms, headset 2.0 ms), 0 video losses (IDRs asked for), 20.0 Mbps sent";

// The lines expected from replaying kSessionLog: only the bridge's own lines give a sample, so the
// "Client log:" line, the empty line and the stray text give none. Frame rates keep one decimal
// and times are rounded to whole milliseconds, with "-" where a sample has no value. For example,
// 71.94 fps becomes 71.9, latency 48.2 ms becomes 48, and network 45.5 ms becomes 46.
const Lines kReplayed = {
    "10:04:51.337 71.9 fps, latency 48 ms, network -, losses 2",
    "10:04:53.001 -, latency -, network -, losses 3",
    "10:04:54.000 30.0 fps, latency 60 ms, network 46 ms, losses 1",
    "10:04:55.000 31.0 fps, latency 61 ms, network 46 ms, losses 0",
};

// The MissingFunctions case expects only kernel32.Foo and user32.Bar, once each and in the order
// first seen. So this log checks that the repeated name, the "err: " prefix and the trailing "
// (x)" give no extra entries, and that the vrserver line is not reported.
const char kGameLog[] =
    "[qzrt vrserver:0010] called an unimplemented function: SteamVROnly\n"
    "[qzrt Game.exe:0020] err: called an unimplemented function: kernel32.Foo (x)\n"
    "[qzrt Game.exe:0020] called an unimplemented function: user32.Bar\n"
    "[qzrt Game.exe:0020] called an unimplemented function: kernel32.Foo\n";

// Parent folders are created first, so a fixture can sit at any depth under the private HOME. The
// stream is a temporary, so the file is flushed and closed by the end of the statement, before any
// program starts.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The search resumes just past the inserted text, so a replacement that itself contains `from` is
// not replaced again. For example, "{home}/game.log" with home "/tmp/h" gives "/tmp/h/game.log".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The outcome of one run: `status` is empty when the program was still running at the bound, and
// `lines` is its standard output split at newlines.
struct Finished {
  std::optional<int> status;
  Lines lines;
};

class ProgramTest : public ::testing::Test {
 protected:
  std::string home() const { return home_.path().string(); }
  // The games drive lies inside the private HOME; QZRT_REDIST, install() and exe() all build their
  // paths from it.
  std::string drive() const { return home() + "/Kestrova_VR_Drive"; }
  // The parameter tables are written before any HOME exists, so they say "{home}", and this fills
  // in the path for the current test.
  std::string expand(const std::string& text) const { return replaceAll(text, "{home}", home()); }

  // The program's environment, with `extra` written over it.
  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& extra = {}) const {
    // HOME and the config folder point into the temporary directory, so the program reads and
    // writes no real user settings. The offscreen platform lets Qt start without a display, and
    // the fixed language and locale keep the printed texts comparable. KESTROVA_REPO is where
    // gameScript and launchScript put the runtime's script.
    std::map<std::string, std::string> env = {{"HOME", home()},
                                              {"XDG_CONFIG_HOME", home() + "/.config"},
                                              {"QT_QPA_PLATFORM", "offscreen"},
                                              {"LANGUAGE", "en"},
                                              {"LC_ALL", "C.UTF-8"},
                                              {"KESTROVA_DRY_RUN", ""},
                                              {"KESTROVA_REPO", home() + "/runtime"},
                                              {"QZRT_REDIST", drive() + "/qzrt_redist"}};
    // operator[] assigns, so an `extra` entry replaces a default of the same name rather than
    // being ignored. The SteamVR port is passed in this way.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // Runs the program with `{home}` expanded in every argument, waits up to `bound`, and returns
  // its exit status and output lines. A program that outlives the bound is stopped and the test
  // fails, but the output it wrote so far is still returned.
  Finished run(const std::vector<std::string>& args, std::chrono::milliseconds bound = 60s,
               const std::map<std::string, std::string>& extraEnv = {}) {
    std::vector<std::string> argv = {KESTROVA_PROGRAM};
    for (const auto& a : args) argv.push_back(expand(a));
    testing::ChildProcess child(argv, environment(extraEnv));
    Finished result;
    result.status = child.wait(bound);
    if (!result.status) {
      // The process is stopped before output is read, so reading has an end.
      child.stop();
      ADD_FAILURE() << "still running after the bound; stdout: " << child.output();
    }
    // Calls readLine until nothing arrives within 100 ms, so that output() below is taken only
    // after the program's last writes.
    while (child.readLine(100ms)) {
    }
    std::string out = child.output();
    // Dropping one final newline keeps the split from adding an empty last line, and empty output
    // gives no lines rather than one empty line. For example, "a\nb\n" gives {"a", "b"}, while
    // "a\n\nb" keeps its inner empty line: {"a", "", "b"}.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.empty()) return result;
    for (std::size_t start = 0;;) {
      const auto end = out.find('\n', start);
      // When no newline is left, `end` is npos, so substr takes the rest of the text as the last
      // line.
      result.lines.push_back(out.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return result;
  }

  // A Steam library entry on the games drive with its program file.
  void install(const std::string& id, const std::string& name,
               const std::string& program = "Game.exe") {
    // The manifest names the title, its id and the install folder "Game<id>", with fixed values
    // for the other keys. The program file holds only two bytes; its path is what the program is
    // expected to print.
    const auto library = std::filesystem::path(drive()) / "qzrt_steam/steamapps";
    write(library / ("appmanifest_" + id + ".acf"),
          "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"name\"\t\t\"" + name +
              "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Game" + id +
              "\"\n\t\"SizeOnDisk\"\t\t\"1000\"\n}\n");
    // exe() rebuilds this same path, so the two must change together.
    write(library / ("common/Game" + id + "/" + program), "MZ");
  }
  std::string exe(const std::string& id, const std::string& program = "Game.exe") const {
    return drive() + "/qzrt_steam/steamapps/common/Game" + id + "/" + program;
  }
  // The runtime's game launch script, as given.
  void gameScript(const std::string& text) {
    // The script sits at the path under KESTROVA_REPO where the program looks for it (see
    // PlayWithoutTheRuntimeDoesNotStart). owner_all makes it executable; without that it could not
    // be started.
    const auto script = home_ / "runtime/scripts/launch_qzrt_game.sh";
    write(script, "#!/bin/bash\n" + text);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // The runtime's game launch script: writes the game's log, then lingers `seconds`.
  void launchScript(int seconds) {
    // The log goes into $QZRT_VR_LOG_DIR, which the script takes from its environment. Its middle
    // line names exactly one missing function, so a session that reads it reports "missing
    // functions=1". Its last line is the one the summary quotes as the last game log line.
    const auto script = home_ / "runtime/scripts/launch_qzrt_game.sh";
    write(script,
          "#!/bin/bash\n"
          "log=\"$QZRT_VR_LOG_DIR/qzrt-Game.log\"\n"
          "echo '[qzrt] starting' >> \"$log\"\n"
          "echo '[qzrt Game.exe:0020] called an unimplemented function: kernel32.Foo' >> \"$log\"\n"
          "echo '[qzrt] the game is up' >> \"$log\"\n"
          "sleep " +
              std::to_string(seconds) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // A fresh temporary directory for each test, used as HOME, so no test sees another's files.
  testing::TempDir home_;
};

// --- modes that end at once ------------------------------------------------------------------

struct ModeCase {
  // Used as the test's name by the instantiation below.
  const char* name;
  std::vector<std::string> args;
  // The exit status expected.
  int status;
  // The expected standard output; "{home}" is expanded before comparing.
  Lines lines;
};

class Modes : public ProgramTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  // The mode cases name these files as "{home}/session.log" and "{home}/game.log"; the "none.log"
  // cases rely on no such file being written.
  void SetUp() override {
    write(home_ / "session.log", kSessionLog);
    write(home_ / "game.log", kGameLog);
  }
};

TEST_P(Modes, PrintsAndExits) {
  const ModeCase& c = GetParam();
  const Finished r = run(c.args);
  EXPECT_EQ(r.status, c.status);
  Lines expected;
  // Expanded here rather than in the table, since home() is known only once the fixture exists.
  for (const auto& line : c.lines) expected.push_back(expand(line));
  EXPECT_EQ(r.lines, expected);
}

// The replay with advice after the third sample. There the last three samples (2, 3 and 1 losses)
// are all lossy, and the fourth, with 0 losses, gets none. begin() + 3 inserts before that fourth
// line.
Lines withAdvice() {
  Lines lines = kReplayed;
  lines.insert(lines.begin() + 3,
               "    advice: Video is lost on the way to the headset. Try: connect "
               "the headset with a USB cable; put the Mac on Ethernet (a cable to the router); "
               "have the headset on the router's 5 or 6 GHz band with 80 MHz channels or wider, "
               "near the router.");
  return lines;
}

// With both modes, only --collect-redist runs, and the empty redist folder counts 0 DLLs. --get is
// refused with status 2 unless --dry-run is given, and an unknown id also gives 2. An unreadable
// log prints nothing and still exits 0. A rate of "fast" gives the advice that a rate of "10" does
// not. The lambda makes each case's name its test name.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Modes,
    ::testing::Values(
        ModeCase{"CollectWinsOverPlay",
                 {"--play", "620", "--collect-redist"},
                 0,
                 {"0 DLLs in {home}/Kestrova_VR_Drive/qzrt_redist"}},
        ModeCase{"GetRefusedWithoutDryRun",
                 {"--get", "546560", "--play", "620"},
                 2,
                 {"--get only with --dry-run (it would download)"}},
        ModeCase{"GetUnknownTitle", {"--get", "nope", "--dry-run"}, 2, {"nope: not a known title"}},
        ModeCase{"MissingFunctions",
                 {"--missing-functions", "{home}/game.log"},
                 0,
                 {"kernel32.Foo", "user32.Bar"}},
        ModeCase{"MissingFunctionsUnreadable", {"--missing-functions", "{home}/none.log"}, 0, {}},
        ModeCase{"HeadsetReportDefaultRate",
                 {"--headset-report", "{home}/session.log", "fast"},
                 0,
                 withAdvice()},
        ModeCase{"HeadsetReportSlowMacGivesNoAdvice",
                 {"--headset-report", "{home}/session.log", "10"},
                 0,
                 kReplayed},
        ModeCase{"HeadsetReportUnreadable", {"--headset-report", "{home}/none.log"}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- report ----------------------------------------------------------------------------------

TEST_F(ProgramTest, ReportSavesTheLogZipAndPrintsTheForm) {
  // The expected output line must start with this form address, including its encoded title; the
  // later checks look for parts anywhere in the line.
  const std::string form =
      "https://github.com/kestrova/kestrova/issues/new?template=quor-headset.yml"
      "&title=%5BQUOR%5D%20Quest%2FPico%20%2B%20";
  // The encoded command part carries the defaults that the dry-run start line also prints: headset
  // quest, quality standard.
  const std::string command = "&command=Kestrova%20app%3A%20quest%2C%20standard";

  // Without logs there is no zip, and the form points at the logs folder.
  Finished r = run({"--missing-functions", "{home}/game.log", "--report"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "no logs");
  // rfind at position 0 returns 0 only when the line starts with `form`.
  EXPECT_EQ(r.lines[1].rfind(form, 0), 0u) << r.lines[1];
  EXPECT_NE(r.lines[1].find("&logs=Logs%3A%20~%2FLibrary%2FLogs%2FKestrova%20%28Help%20%3E%20Open%"
                            "20the%20logs%20folder%29&mac="),
            std::string::npos)
      << r.lines[1];
  EXPECT_NE(r.lines[1].find(command), std::string::npos) << r.lines[1];
  // With nothing to zip, not even the Desktop folder is created.
  EXPECT_FALSE(std::filesystem::exists(home_ / "Desktop"));

  // One file in the logs folder is enough for a zip to be saved.
  write(home_ / "Library/Logs/Kestrova/Kestrova.log", "started\n");
  r = run({"--report"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  std::smatch zip;
  // The zip's name carries digit groups that vary from run to run, so it is matched by pattern and
  // captured. The form line must then name that same file.
  ASSERT_TRUE(std::regex_match(r.lines[0], zip,
                               std::regex(".*/Desktop/(Kestrova-logs-[0-9]{8}-[0-9]{4}\\.zip)")))
      << r.lines[0];
  // The printed path is absolute and lies in the private HOME's Desktop, not just any path ending
  // in one.
  EXPECT_EQ(r.lines[0], home() + "/Desktop/" + zip[1].str());
  EXPECT_TRUE(std::filesystem::is_regular_file(r.lines[0]));
  EXPECT_NE(r.lines[1].find("&logs=Attached%3A%20" + zip[1].str() +
                            "%20%28saved%20on%20the%"
                            "20Desktop%20by%20the%20app%3B%20drag%20it%20here%29&mac="),
            std::string::npos)
      << r.lines[1];
}

// --- play ------------------------------------------------------------------------------------

// The state line's probes of this machine (Rosetta's stand-in, a Steam process) vary; the
// library's part does not.
const std::regex kStateLine(
    R"(ready=false rosetta=(true|false) steam=(true|false) steamVR=false dlls=0 games=\["620"\])");

// Both forms are run: a rate ("30") and --flat. Each prints the state line, the start line, then
// the script and the game's program as the arguments that would be run. ASSERT_GE allows further
// lines after these four.
TEST_F(ProgramTest, DryRunPlayPrintsWhatWouldRun) {
  install("620", "Test Game");
  for (const bool flat : {false, true}) {
    SCOPED_TRACE(flat);
    const Finished r = flat ? run({"--play", "620", "--flat", "--dry-run"})
                            : run({"--play", "620", "30", "--dry-run"});
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(r.lines[0], kStateLine)) << r.lines[0];
    EXPECT_EQ(r.lines[1], "start Test Game: exe=" + exe("620") +
                              " headset=quest quality=standard flat=" + (flat ? "true" : "false"));
    EXPECT_EQ(r.lines[2], "arg: " + home() + "/runtime/scripts/launch_qzrt_game.sh");
    EXPECT_EQ(r.lines[3], "arg: " + exe("620"));
    // A dry run must stop before a session, so neither the periodic status lines ("phase=") nor
    // the summary ("ended:") may appear.
    for (const auto& line : r.lines) {
      EXPECT_EQ(line.find("ended:"), std::string::npos) << "a dry run has no summary";
      EXPECT_EQ(line.find("phase="), std::string::npos) << "a dry run has no status line";
    }
  }
  // Nothing ran: the script is absent and no game log was written.
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library/Logs/Kestrova/qzrt-Game.log"));
}

// An id with no manifest exits with status 2 right after the state line, even in a dry run.
TEST_F(ProgramTest, PlayOfAGameNotInstalled) {
  install("620", "Test Game");
  const Finished r = run({"--play", "999", "--dry-run"});
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(r.lines[0], kStateLine)) << r.lines[0];
  EXPECT_EQ(r.lines[1], "999: not installed");
}

// Without --dry-run and with no script written, the run exits with status 1. The state and start
// lines come first, then the missing path.
TEST_F(ProgramTest, PlayWithoutTheRuntimeDoesNotStart) {
  install("620", "Test Game");
  const Finished r = run({"--play", "620"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[2], "did not start: QZRuntime's launch script is missing: " + home() +
                            "/runtime/scripts/launch_qzrt_game.sh");
}

// The script ends after about a second, but the first status line comes only after five seconds;
// the pattern allows up to 9 s for a slow machine. The six lines are: state, start, status,
// summary, counts, and the missing-function report form. There are no fps samples because the log
// has no frame lines.
TEST_F(ProgramTest, SessionThatEndsByItselfIsReported) {
  install("620", "Test Game");
  launchScript(1);
  const Finished r = run({"--play", "620", "90"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(r.lines[1],
            "start Test Game: exe=" + exe("620") + " headset=quest quality=standard flat=false");
  // One status line after the first five seconds, by which time the script had ended.
  EXPECT_TRUE(std::regex_match(
      r.lines[2], std::regex(R"( +[5-9]s phase=ended steamvr=[01] headset=0 fps=- game=0 )"
                             R"(problem=The game stopped by itself\..* notice=-)")))
      << r.lines[2];
  EXPECT_TRUE(std::regex_match(r.lines[3], std::regex(R"(ended: phase=ended problem=The game )"
                                                      R"(stopped by itself\..* last game log )"
                                                      R"(line: \[qzrt\] the game is up)")))
      << r.lines[3];
  EXPECT_EQ(r.lines[4], "fps samples=0 missing functions=1");
  EXPECT_TRUE(std::regex_match(
      r.lines[5], std::regex(R"(missing: https://github\.com/kestrova/kestrova/issues/new\?)"
                             R"(template=missing-functions\.yml&title=%5Bmissing%5D%20Test%20)"
                             R"(Game%20%28620%29%3A%20kernel32\.Foo&.*)")))
      << r.lines[5];
}

// With a rate of 0 the session is stopped before any status line, so the summary is the third
// line. Its problem is "-", since the game was stopped and did not end by itself.
TEST_F(ProgramTest, ZeroSecondsStopsTheSessionAtOnce) {
  install("620", "Test Game");
  launchScript(60);
  const Finished r = run({"--play", "620", "0"});
  EXPECT_EQ(r.status, 0);
  // The game's script may have written its lines, the missing function among them, before the
  // stop: the report then names it in one more line.
  ASSERT_GE(r.lines.size(), 4u) << ::testing::PrintToString(r.lines);
  EXPECT_EQ(r.lines[2].rfind("ended: phase=ended problem=- last game log line: ", 0), 0u)
      << r.lines[2];
  EXPECT_EQ(r.lines[3].rfind("fps samples=0 missing functions=", 0), 0u) << r.lines[3];
  // The counts line decides how many lines follow, because the script may or may not have written
  // its missing function before the stop.
  const bool missing = r.lines[3] != "fps samples=0 missing functions=0";
  ASSERT_EQ(r.lines.size(), missing ? 5u : 4u) << ::testing::PrintToString(r.lines);
  if (missing) {
    EXPECT_EQ(r.lines[4].rfind("missing: ", 0), 0u) << r.lines[4];
  }
}

// --- get ---------------------------------------------------------------------------------------

// The free space in these lines is this machine's.
const std::string kFree = R"(free [0-9.]+ GB)";

// The first run has only the game installed. The flow asks about SteamVR's download, answers yes,
// lists that download in the plan, then stops. The stop is for the missing account, or for space
// on a machine with too little free.
TEST_F(ProgramTest, GetFollowsTheFlowAsADryRun) {
  install("450390", "The Lab", "TheLab.exe");

  // SteamVR is missing: the flow asks for its download, is answered yes and stops, here for the
  // missing account (or, on a full disk, for the space).
  Finished r = run({"--get", "450390", "--dry-run"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0], "drive=" + drive() +
                            " installed=true steamVR=false windowsSteam installed=false "
                            "running=false account=-");
  EXPECT_TRUE(
      std::regex_match(r.lines[1], std::regex("asks: 5\\.4 GB, " + kFree + "; answered yes")))
      << r.lines[1];
  EXPECT_TRUE(std::regex_match(
      r.lines[2], std::regex(R"(The Lab: steamcmd \["250820"\], Windows Steam install false, )"
                             R"(5\.4 GB, )" +
                             kFree)))
      << r.lines[2];
  const std::string stop = "stopped: Enter your Steam account name first (Get started, step 4).";
  // The stop for space is accepted as it comes; any other stop must be the one for the account.
  if (r.lines[3].rfind("stopped: Not enough space: ", 0) != 0) {
    EXPECT_EQ(r.lines[3], stop);
  }
  // substr(9) removes "stopped: " (9 characters), so the stage line must quote the same reason.
  EXPECT_EQ(r.lines[4], "stage: stopped(\"" + r.lines[3].substr(9) + "\")");

  // Everything is installed: nothing to ask. Steam for Mac is not set up in this HOME, so the
  // flow ends before a session, with what the Play page asks.
  install("250820", "SteamVR", "vrstartup.exe");
  r = run({"--get", "450390", "--dry-run"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0], "drive=" + drive() +
                            " installed=true steamVR=true windowsSteam installed=false "
                            "running=false account=-");
  EXPECT_TRUE(std::regex_match(
      r.lines[1],
      std::regex(R"(The Lab: steamcmd \[\], Windows Steam install false, 0\.0 GB, )" + kFree)))
      << r.lines[1];
  EXPECT_EQ(r.lines[2], "gathering the runtime files");
  const std::string cannot =
      "It is installed but cannot start yet: finish what the Play page asks (Steam open, Get "
      "started, nothing else running), then press Play.";
  EXPECT_EQ(r.lines[3], "stopped: " + cannot);
  EXPECT_EQ(r.lines[4], "stage: stopped(\"" + cannot + "\")");
  // No line may claim a start, even as a dry run.
  for (const auto& line : r.lines) EXPECT_EQ(line.find("started (dry run):"), std::string::npos);
}

// --- sessions that end ----------------------------------------------------------------------

TEST_F(ProgramTest, FlatSessionThatEndsByItselfIsFollowedToItsEndAndReported) {
  // The script writes one frame line at 60.0 every second for 11 seconds, then an end line. The
  // session therefore plays through two status lines before it ends by itself.
  install("359320", "Elite Dangerous", "EDLaunch.exe");
  // The game shows 60 frames a second in its window for about 11 seconds, then ends.
  gameScript(
      "log=\"$QZRT_VR_LOG_DIR/qzrt-EDLaunch.log\"\n"
      "for i in $(seq 11); do\n"
      "  echo \"[qzrt EliteDangerous64.exe:0020] frame $i present: 60.0\" >> \"$log\"\n"
      "  sleep 1\n"
      "done\n"
      "echo '[qzrt] EliteDangerous64.exe ended' >> \"$log\"\n");
  // Rate 90 in --flat mode; the run must end on its own when the game does, well before the 60 s
  // bound.
  const Finished r = run({"--play", "359320", "90", "--flat"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 8u);
  EXPECT_EQ(r.lines[1], "start Elite Dangerous: exe=" + exe("359320", "EDLaunch.exe") +
                            " headset=quest quality=standard flat=true");
  // Status lines at about 5 and 10 seconds while it plays, one more once it has ended, and no
  // stop: the summary follows at once.
  const std::string playing = R"( phase=playing steamvr=[01] headset=0 fps=60 game=1 problem=- )"
                              R"(notice=-)";
  EXPECT_TRUE(std::regex_match(r.lines[2], std::regex(R"( +[5-9]s)" + playing))) << r.lines[2];
  EXPECT_TRUE(std::regex_match(r.lines[3], std::regex(R"( +1[0-4]s)" + playing))) << r.lines[3];
  const std::string byItself = R"(The game stopped by itself\. If it keeps doing so, please )"
                               R"(report it \(Help > Report a problem\) with the logs\.)";
  // After the game ends, one more status line shows the ended phase. The fps and game values are
  // kept from the last sample.
  EXPECT_TRUE(std::regex_match(
      r.lines[4], std::regex(R"( +1[5-9]s phase=ended steamvr=[01] headset=0 fps=60 game=1 )"
                             R"(problem=)" +
                             byItself + " notice=-")))
      << r.lines[4];
  EXPECT_TRUE(std::regex_match(r.lines[5], std::regex("ended: phase=ended problem=" + byItself +
                                                      R"( last game log line: \[qzrt\] )"
                                                      R"(EliteDangerous64\.exe ended)")))
      << r.lines[5];
  std::smatch samples;
  ASSERT_TRUE(std::regex_match(r.lines[6], samples,
                               std::regex(R"(fps samples=([0-9]+) missing functions=0)")))
      << r.lines[6];
  // Only a lower bound on samples, since how many of the 11 frame lines are sampled depends on
  // timing.
  EXPECT_GE(std::stoi(samples[1]), 5);
  EXPECT_TRUE(std::regex_match(
      r.lines[7], std::regex(R"(report: https://github\.com/kestrova/kestrova/issues/new\?)"
                             R"(template=works\.yml&title=%5Bruns%5D%20Elite%20Dangerous%20)"
                             R"(%28359320%29%20on%20.*%2C%20Mac%20screen&.*&fps=.*60.*)")))
      << r.lines[7];
}

// Whether a process is there and not a zombie.
bool alive(int pid) {
  // The stat line is "pid (name) state …". The name may hold spaces or ')', so the state is found
  // two characters past the last ')'. A missing stat file means the process is gone, and a zombie
  // ('Z') counts as gone too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Killing the application with SIGKILL leaves it no cleanup, so the session's processes must be
// ended by a process outside it. Four are checked: the script, a child in its group, a child that
// ignores TERM, and one moved to its own session by setsid.
TEST_F(ProgramTest, KillingTheApplicationEndsTheSessionsProcesses) {
  install("620", "Test Game");
  // The runtime's program, by the name the stop-everything patterns know.
  const auto runtimeProgram = home_ / "runtime/QZRuntime/build/qzrt";
  std::filesystem::create_directories(runtimeProgram.parent_path());
  // A copy of sleep under the runtime program's path and name, so the patterns that stop programs
  // by name match it.
  std::filesystem::copy_file("/bin/sleep", runtimeProgram);
  const std::string pids = home() + "/pids";
  // The script, a child in its group, one there that ignores TERM, and one that left the group.
  gameScript("echo $$ > " + pids + "\n" + runtimeProgram.string() + " 600 &\necho $! >> " + pids +
             "\n(trap '' TERM; exec sleep 600) &\necho $! >> " + pids + "\nsetsid " +
             runtimeProgram.string() + " 601 &\necho $! >> " + pids + "\necho ready\nwait\n");
  // The environment is built by hand: unlike environment(), it sets no offscreen platform, locale
  // or KESTROVA_DRY_RUN.
  std::vector<std::string> argv = {KESTROVA_PROGRAM, "--play", "620", "300"};
  testing::ChildProcess app(argv, {{"HOME", home()},
                                   {"XDG_CONFIG_HOME", home() + "/.config"},
                                   {"LANGUAGE", "en"},
                                   {"KESTROVA_REPO", home() + "/runtime"},
                                   {"QZRT_REDIST", drive() + "/qzrt_redist"}});
  std::vector<int> session;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The pid file is reread in full on each pass and may be partly written, so the list is rebuilt
  // until it holds all four ids or 60 s pass.
  while (session.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    session.clear();
    std::ifstream in(pids);
    for (int pid; in >> pid;) session.push_back(pid);
  }
  ASSERT_EQ(session.size(), 4u) << app.output();
  for (int pid : session) EXPECT_TRUE(alive(pid)) << pid;

  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait(30s).has_value());
  // A few seconds for the guard: TERM, a grace, KILL, then the runtime's programs by name.
  const auto gone = std::chrono::steady_clock::now() + 30s;
  auto anyAlive = [&] {
    return std::any_of(session.begin(), session.end(), [](int pid) { return alive(pid); });
  };
  while (anyAlive() && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(100ms);
  for (int pid : session) {
    EXPECT_FALSE(alive(pid)) << pid;
    // Leftovers are killed here so that a failing run leaves no processes behind.
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

std::vector<std::string> commandLine(int pid) {
  // cmdline holds the arguments separated by NUL bytes. A process that has exited gives an empty
  // list.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// The processes of this machine, by id, with their process group.
std::vector<std::pair<int, int>> processGroups() {
  // Scans /proc for numeric entries, one per process, and keeps each pid with its process group.
  // The fields after the last ')' are state, parent and group. A process that exits during the
  // scan fails getline and is skipped, and stoi only sees all-digit names.
  std::vector<std::pair<int, int>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0, group = 0;
    if (rest >> state >> parent >> group) found.emplace_back(std::stoi(name), group);
  }
  return found;
}

// The guards watching the process group `group`.
std::vector<int> guardsOf(int group) {
  // A guard is matched by its program path ending in "/kestrova-session-guard", exactly three
  // arguments with the group id as the second, and not being a zombie.
  std::vector<int> guards;
  for (const auto& [pid, unused] : processGroups()) {
    const auto args = commandLine(pid);
    if (args.size() == 3 && args[0].ends_with("/kestrova-session-guard") &&
        args[1] == std::to_string(group) && alive(pid)) {
      guards.push_back(pid);
    }
  }
  return guards;
}

TEST_F(ProgramTest, KillingTheGuardAndThenTheApplicationEndsTheSessionsProcesses) {
  // This test runs the real runtime's scripts and program, copied under the private runtime
  // folder. SteamVR's web server gets a free port of its own through QZRT_STEAMVR_PORT, and the
  // same map is reused for the second run.
  install("620", "Test Game");
  // The runtime stand-in, private to this test: its script, a SteamVR web server on a port of
  // its own and the game, all under the runtime folder the stop-everything passes search.
  const auto runtime = home_ / "runtime";
  std::filesystem::create_directories(runtime / "QZRuntime/build");
  std::filesystem::copy(QZRUNTIME_DIR "/scripts", runtime / "scripts");
  std::filesystem::copy_file(QZRUNTIME_DIR "/QZRuntime/build/qzrt",
                             runtime / "QZRuntime/build/qzrt");
  const std::map<std::string, std::string> port = {
      {"QZRT_STEAMVR_PORT", std::to_string(testing::freeTcpPort())}};

  // SIGKILL ends the guard first and then the application, so the session can only be ended by
  // whatever the remaining code does afterwards.
  testing::ChildProcess app({KESTROVA_PROGRAM, "--play", "620", "300"}, environment(port));
  // The session: the script, whose process group it is, and the runtime's program twice in
  // that group, as SteamVR and as the game.
  int group = 0;
  std::vector<int> session;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (session.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    session.clear();
    for (const auto& [pid, pgid] : processGroups()) {
      const auto args = commandLine(pid);
      // The group is the pid of the bash running the launch script with the game's program as its
      // argument. The script leads its group, so its pid is the group id.
      if (group == 0 && args.size() >= 3 && args[0] == "/bin/bash" &&
          args[1].ends_with("/scripts/launch_qzrt_game.sh") && args[2] == exe("620")) {
        group = pid;
      }
    }
    // Polling continues until the script and two runtime programs in its group are alive, or 60 s
    // pass. The list is rebuilt each pass.
    if (group != 0) session.push_back(group);
    for (const auto& [pid, pgid] : processGroups()) {
      const auto args = commandLine(pid);
      if (group != 0 && pgid == group && !args.empty() &&
          args[0] == (runtime / "QZRuntime/build/qzrt").string() && alive(pid)) {
        session.push_back(pid);
      }
    }
  }
  // Whatever the test meets, nothing of the session outlives it.
  struct Reap {
    const int& group;
    const std::vector<int>& session;
    ~Reap() {
      if (group == 0) return;
      for (int guard : guardsOf(group)) ::kill(guard, SIGKILL);
      ::kill(-group, SIGKILL);
      for (int pid : session) ::kill(pid, SIGKILL);
    }
  } reap{group, session};
  ASSERT_EQ(session.size(), 3u) << app.output();

  const std::vector<int> guards = guardsOf(group);
  // Exactly one guard must watch the session's group.
  ASSERT_EQ(guards.size(), 1u);
  ::kill(guards[0], SIGKILL);
  // Whatever the application does about it, it has a moment before it dies too.
  const auto settled = std::chrono::steady_clock::now() + 5s;
  // Waits up to 5 s before killing the application. The wait ends early once guardsOf shows a
  // guard other than the killed one.
  while (std::chrono::steady_clock::now() < settled) {
    const auto now = guardsOf(group);
    if (!now.empty() && now != guards) break;
    std::this_thread::sleep_for(50ms);
  }
  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait(30s).has_value());

  const auto gone = std::chrono::steady_clock::now() + 30s;
  auto left = [&] {
    std::vector<int> still;
    for (int pid : session) {
      if (alive(pid)) still.push_back(pid);
    }
    return still;
  };
  // The guard too: its last passes end the runtime's programs by name, a next session's also.
  while ((!left().empty() || !guardsOf(group).empty()) && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left(), std::vector<int>{});
  EXPECT_EQ(guardsOf(group), std::vector<int>{});

  // The next session finds SteamVR's port free and is not refused.
  const Finished next = run({"--play", "620", "3"}, 60s, port);
  EXPECT_EQ(next.status, 0);
  for (const auto& line : next.lines) {
    EXPECT_EQ(line.find("already running"), std::string::npos) << line;
  }
  ASSERT_GE(next.lines.size(), 3u);
  EXPECT_TRUE(std::any_of(next.lines.begin(), next.lines.end(), [](const std::string& line) {
    return line.rfind("ended: phase=ended problem=- ", 0) == 0;
  })) << next.lines[next.lines.size() - 2];
}

}  // namespace
}  // namespace kestrova
