// One whole game session on this machine, run as processes: the application's session code
// (kestrova-play-session) starts the runtime stand-in's script, which starts the SteamVR host
// stand-in with driver_kestrova, the helper, Torvenc and the test game through glasstap; a
// headset stand-in connects over loopback, sends poses with a button held and decodes the
// video; the session then stops itself the application's way. Used by the end-to-end test and
// its bench.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kestrova::e2e {

// The head position the client sends, and how the game prints it back.
inline constexpr const char* kClientHead = "0.125,1.375,-0.25";
inline constexpr const char* kGameHead = "head=0.125,1.375,-0.250";

struct SessionOptions {
  int sessionSeconds = 14;  // the session stops itself after this
  int clientMs = 8000;      // how long the headset stand-in stays
};

// What one session printed and wrote.
struct SessionRun {
  std::string session, client, game, host, encoder;
  std::optional<int> sessionStatus;
  std::vector<std::string> leftOver;  // processes of the session still there after it ended
  std::filesystem::path png;
  // CPU time (user + system, seconds) the encoder used while the client was connected.
  double encoderCpuSeconds = 0;
};

class Session {
 public:
  explicit Session(SessionOptions options = {}) : options_(options) {}
  // Runs the session over the Vision Pro app's link and returns when it has ended.
  SessionRun runVisionLink();

 private:
  SessionOptions options_;
  kestrova::testing::TempDir dir_;
};

// Lines of `text` that start with `prefix`.
std::vector<std::string> linesWith(const std::string& text, const std::string& prefix);
// Processes (pid and command line) whose environment holds `entry` exactly.
std::vector<std::string> processesWithEnvironment(const std::string& entry);
// The pid of a process named `name` whose environment holds `entry`.
std::optional<pid_t> processNamed(const std::string& name, const std::string& entry);
// User + system CPU seconds of a process so far (0 when it is gone).
double cpuSeconds(pid_t pid);

}  // namespace kestrova::e2e
