/*
 * Runs one end-to-end session as child processes and gathers what they printed and logged.
 * Session::run builds a separate HOME and WINEPREFIX under the session's temporary directory,
 * starts the play-session program, waits for the encoder's ready line, then runs a headset client
 * while measuring the encoder's CPU time. Afterwards it waits for the session to stop, polls for
 * processes still carrying this session's HOME, and reads the log files into a SessionRun. The
 * /proc helpers find those processes by an exact environment entry, which tells this session's
 * processes from any other.
 */
#include "tests/e2e/e2e_session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace kestrova::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrova::testing::ChildProcess;
using kestrova::testing::readFile;

std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind(prefix, 0) only matches at position 0, so this is a starts-with test; an empty prefix
    // keeps every line, and getline has already dropped each newline.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

namespace {

bool environmentHolds(const fs::path& process, const std::string& entry) {
  // /proc/<pid>/environ holds entries separated by NUL bytes; a file that cannot be read gives an
  // empty string and so false.
  std::ifstream in(process / "environ", std::ios::binary);
  const std::string environ((std::istreambuf_iterator<char>(in)), {});
  std::size_t at = 0;
  while (at < environ.size()) {
    std::size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    // Compares a whole entry: "HOME=/a" does not match "HOME=/a/b", since the span up to the next
    // NUL must equal entry in full.
    if (environ.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

template <typename Visit>
void eachProcess(Visit visit) {
  const pid_t self = ::getpid();
  std::error_code ec;
  // The error_code form means a /proc that cannot be listed gives no iterations rather than an
  // exception.
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename();
    // Only all-digit names are processes; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The test process itself is left out, so the search never reports its own caller.
    if (pid != self) visit(pid, dir.path());
  }
}

}  // namespace

std::vector<std::string> processesWithEnvironment(const std::string& entry) {
  std::vector<std::string> found;
  eachProcess([&](pid_t pid, const fs::path& dir) {
    if (!environmentHolds(dir, entry)) return;
    std::string command = readFile(dir / "cmdline");
    // Arguments in cmdline are NUL-separated; blanks make a readable "pid arg1 arg2 " line.
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.push_back(std::to_string(pid) + " " + command);
  });
  return found;
}

std::optional<pid_t> processNamed(const std::string& name, const std::string& entry) {
  std::optional<pid_t> found;
  eachProcess([&](pid_t pid, const fs::path& dir) {
    std::string comm = readFile(dir / "comm");
    // comm ends in a newline, which must go before the exact comparison.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // The first matching pid is kept and later matches are ignored.
    if (!found && comm == name && environmentHolds(dir, entry)) found = pid;
  });
  return found;
}

double cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which may itself hold blanks and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // close + 2 skips ") ", so the first token read is field 3.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields are numbered from 1 as /proc/<pid>/stat counts them: 14 is utime and 15 stime, both in
  // clock ticks, so 300 ticks at 100 ticks a second give 3.0 s; a process that has gone gives no
  // ')' and 0.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

SessionRun Session::runVisionLink() {
  return run(Link::vision);
}

SessionRun Session::runQuorLink() {
  return run(Link::quor);
}

namespace {

// The game's haptic pulses, one a second, timed from SteamVR's start. The client starts later
// and stays `clientMs`, so the last pulse comes before it leaves: the application counts the
// bridge's vibration lines as signs of a connected headset.
fs::path writeHapticScript(const fs::path& path, int clientMs) {
  std::ofstream out(path);
  // Pulses run from 3000 ms to just under clientMs - 1000: the default 8000 gives 3000 to 6000,
  // four lines, and 11000 gives 3000 to 9000, seven lines.
  for (int ms = 3000; ms < clientMs - 1000; ms += 1000) {
    out << ms << " haptic kestrova_ctrl_r 0.05 160 0.5\n";
  }
  return path;
}

}  // namespace

SessionRun Session::run(Link link) {
  const bool quor = link == Link::quor;
  const fs::path home = dir_ / "home", prefix = dir_ / "prefix";
  const fs::path logs = home / "Library/Logs/Kestrova";
  const fs::path gameDir = dir_ / "games" / "KestrovaTestGame";
  fs::create_directories(prefix / "drive_c");
  fs::create_directories(gameDir);
  // copy_file with default options throws if the target exists, so each Session can run only once.
  fs::copy_file(KESTROVA_TEST_GAME, gameDir / "KestrovaTestGame.exe");
  const std::string visionPort = std::to_string(kestrova::testing::freeUdpPort());
  const std::string steamVRPort = std::to_string(kestrova::testing::freeTcpPort());
  // HOME points at this session's own directory, so this exact entry marks the processes the
  // session started.
  const std::string homeEntry = "HOME=" + home.string();
  std::map<std::string, std::string> environment = {{"HOME", home.string()},
                                                    {"WINEPREFIX", prefix.string()},
                                                    {"KESTROVA_REPO", KESTROVA_RUNTIME_STANDIN},
                                                    {"QZRT_STANDIN_CHAIN", "1"},
                                                    {"QZRT_STEAMVR_PORT", steamVRPort},
                                                    {"QZRT_STANDIN_EYE", "256x256"},
                                                    {"KESTROVA_AUDIO", "0"},
                                                    {"KESTROVA_STREAM_FIXED_SIZE", "1"},
                                                    {"KESTROVA_STREAM_WIDTH", "512"},
                                                    {"KESTROVA_STREAM_HEIGHT", "256"}};
  const fs::path trace = dir_ / "stage-trace.txt";
  if (options_.stageTrace) environment["KESTROVA_STAGE_TRACE"] = trace.string();
  if (quor) {
    environment["QZRT_STANDIN_STEAMVR_SCRIPT"] =
        writeHapticScript(dir_ / "steamvr-events.txt", options_.clientMs).string();
  } else {
    environment["KESTROVA_VISION_PORT"] = visionPort;
  }

  SessionRun run;
  run.png = dir_ / "frame.png";
  {
    ChildProcess session({KESTROVA_PLAY_SESSION, "--exe",
                          (gameDir / "KestrovaTestGame.exe").string(), "--headset",
                          quor ? "quest" : "vision", "--seconds",
                          std::to_string(options_.sessionSeconds), "--steamvr-port", steamVRPort},
                         environment);
    // The headset app is opened once the encoder is up, as a person would.
    const auto ready = std::chrono::steady_clock::now() + 30s;
    // Polls torvenc.log every 100 ms for up to 30 s; on a timeout the run goes on and the client
    // starts anyway.
    while (readFile(logs / "torvenc.log").find("HEVC encoder ready") == std::string::npos &&
           std::chrono::steady_clock::now() < ready) {
      std::this_thread::sleep_for(100ms);
    }
    const std::optional<pid_t> encoder = processNamed("Torvenc", homeEntry);
    // Baseline before the client connects; with no encoder found, no CPU is read and
    // encoderCpuSeconds stays 0.
    const double cpuBefore = encoder ? cpuSeconds(*encoder) : 0;
    const std::string clientMs = std::to_string(options_.clientMs);
    // Read as the client leaves: on the Quor link the encoder ends itself soon after.
    const auto encoderCpuSoFar = [&] {
      // Clamped at zero: once the encoder is gone cpuSeconds gives 0, and the difference would be
      // negative.
      if (encoder) run.encoderCpuSeconds = std::max(0.0, cpuSeconds(*encoder) - cpuBefore);
    };
    {
      // The head pose, the right controller's A button held, and the video checked eye by eye.
      ChildProcess client(
          quor ? std::vector<std::string>{KESTROVA_QUOR_CLIENT, "--duration-ms", clientMs,
                                          "--head-pose", kClientHead, "--button",
                                          "/user/hand/right/input/a/click=true",
                                          "--button-at-ms", "500", "--check-eyes",
                                          "--keyframe-on-loss", "--png", run.png.string()}
               : std::vector<std::string>{KESTROVA_HEADSET_CLIENT, "--port", visionPort,
                                          "--duration-ms", clientMs, "--head", kClientHead,
                                          "--right-buttons", "1", "--check-eyes", "--png",
                                          run.png.string()});
      const auto bound = std::chrono::milliseconds(options_.clientMs) + 30s;
      // On the quor link the launcher log is polled every 20 ms for up to 10 s after the client's
      // "done streamed=" line; if the restart line never shows, restartAfterClientClosed stays
      // empty.
      if (quor && client.waitForLine("done streamed=", bound)) {
        // Its sockets are closed once it says so.
        const auto closed = std::chrono::steady_clock::now();
        encoderCpuSoFar();
        const auto until = closed + 10s;
        while (std::chrono::steady_clock::now() < until) {
          if (readFile(logs / "launcher.log").find("Torvenc asked to be started again") !=
              std::string::npos) {
            run.restartAfterClientClosed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - closed);
            break;
          }
          std::this_thread::sleep_for(20ms);
        }
      }
      client.wait(bound);
      // On the vision link the CPU time is read only after the client has exited.
      if (!quor) encoderCpuSoFar();
      run.client = client.output();
    }
    // Stop waits up to 15 s for the script before it kills it.
    run.sessionStatus = session.wait(std::chrono::seconds(options_.sessionSeconds) + 45s);
    run.session = session.output() + session.errorOutput();
    // Checks for leftover processes up to 50 times, 100 ms apart, about 5 s, keeping the last list
    // seen.
    for (int i = 0; i < 50; ++i) {
      run.leftOver = processesWithEnvironment(homeEntry);
      if (run.leftOver.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  // The logs are read only after the child processes' scope has closed.
  run.game = readFile(logs / "qzrt-KestrovaTestGame.log");
  run.host = readFile(logs / "vrserver.log");
  run.encoder = readFile(logs / "torvenc.log");
  run.launcher = readFile(logs / "launcher.log");
  run.quorLog = readFile(home / "Library/Application Support/Kestrova/QUOR/session_log.txt");
  if (options_.stageTrace) run.stageTrace = readFile(trace);
  return run;
}

}  // namespace kestrova::e2e
