// One whole game session on this machine, run as processes: the application's session code
// (kestrova-play-session) starts the runtime stand-in's script, which starts the SteamVR host
// stand-in with driver_kestrova, the helper, Torvenc and the test game through glasstap; a
// headset stand-in connects over loopback, sends poses with a button held and decodes the
// video; the session then stops itself the application's way. Two links: the Vision Pro app's
// UDP link, and the Quor link (Torvenc with the bridge library, kestrova-quor-client as the
// headset; its core uses the fixed Quor ports 9943/9944, so such runs must not overlap). Used
// by the end-to-end test and its bench.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kestrova::e2e {

// The head position the client sends, and how the game prints it back.
// (The Quor client takes the same text.)
inline constexpr const char* kClientHead = "0.125,1.375,-0.25";
inline constexpr const char* kGameHead = "head=0.125,1.375,-0.250";

struct SessionOptions {
  int sessionSeconds = 14;  // the session stops itself after this
  int clientMs = 8000;      // how long the headset stand-in stays
  bool stageTrace = false;  // the shim and the encoder stamp each frame's stages (the bench)
};

// A haptic pulse the game asks SteamVR for (the host stand-in replays it from a script while
// the Quor client is connected): right controller, 50 ms, 160 Hz, amplitude 0.5.
inline constexpr const char* kHapticLine = "duration_ms=50.000 frequency=160 amplitude=0.5";

// What one session printed and wrote.
struct SessionRun {
  std::string session, client, game, host, encoder;
  std::optional<int> sessionStatus;
  std::vector<std::string> leftOver;  // processes of the session still there after it ended
  std::filesystem::path png;
  // CPU time (user + system, seconds) the encoder used while the client was connected.
  double encoderCpuSeconds = 0;
  // Quor link only: the launcher's log and the core's session log.
  std::string launcher, quorLog;
  // Quor link only: from the client closing its connection to the encoder ending itself to be
  // started again, which it does only once the bridge says no headset is connected.
  std::optional<std::chrono::milliseconds> restartAfterClientClosed;
  // With SessionOptions::stageTrace: the lines the session's processes stamped.
  std::string stageTrace;
};

class Session {
 public:
  explicit Session(SessionOptions options = {}) : options_(options) {}
  // Runs the session over the Vision Pro app's link and returns when it has ended.
  SessionRun runVisionLink();
  // The same over the Quor link.
  SessionRun runQuorLink();

 private:
  enum class Link { vision, quor };
  SessionRun run(Link link);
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
