// kestrova-steamvr-host: plays SteamVR's server for the driver. Loads the driver library, asks
// its factory for the provider, runs Init, activates the devices, calls RunFrame at a steady
// rate and prints one line for each device, property, input component, changed pose, changed
// input value and driver log line. Timed host events come from a script file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tools/steamvr_host/compositor.h"
#include "tools/steamvr_host/steamvr_host.h"

namespace {

// Set only by the SIGTERM/SIGINT handler. Both the frame loop and the compositor thread poll it to
// end the run.
std::atomic<bool> stopRequested{false};
void onSignal(int) {
  stopRequested.store(true);
}

struct Options {
  std::string driver = KESTROVA_DEFAULT_DRIVER;
  std::string interfaceName = vr::IServerTrackedDeviceProvider_Version;
  double seconds = 0;  // 0: until SIGTERM or SIGINT
  double frameHz = 90;
  std::string script;
  bool compositor = false;
};

struct ScriptEvent {
  long long atMs;
  std::string serial;
  float duration, frequency, amplitude;
};

void usage() {
  std::fprintf(
      stderr,
      "usage: kestrova-steamvr-host [--driver PATH] [--seconds N] [--frame-hz HZ]\n"
      "                             [--script FILE] [--interface NAME] [--compositor 0|1]\n"
      "script lines: <ms after start> haptic <serial> <seconds> <hz> <amplitude>\n");
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a trailing flag without one makes the whole command line
    // invalid.
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--driver") {
      o.driver = value;
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value);
    } else if (arg == "--frame-hz") {
      o.frameHz = std::atof(value);
      // The negated test also rejects NaN and the 0 that `atof` returns for non-numbers. That
      // matters because the frame period is `1/frameHz`.
      if (!(o.frameHz > 0 && o.frameHz <= 1000)) return false;
    } else if (arg == "--script") {
      o.script = value;
    } else if (arg == "--interface") {
      o.interfaceName = value;
    } else if (arg == "--compositor") {
      o.compositor = std::string(value) == "1";
    } else {
      return false;
    }
  }
  return true;
}

// Events are kept in file order. The frame loop fires them strictly in that order, so a line timed
// earlier than the line before it waits until that one fires.
bool readScript(const std::string& path, std::vector<ScriptEvent>& events) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    ScriptEvent e;
    std::string kind;
    // The line `500 haptic left 0.1 160 0.5` yields atMs 500, serial left, 0.1 s, 160 Hz and
    // amplitude 0.5. A short line or any other kind fails the whole script.
    if (!(words >> e.atMs >> kind >> e.serial >> e.duration >> e.frequency >> e.amplitude) ||
        kind != "haptic") {
      std::fprintf(stderr, "kestrova-steamvr-host: bad script line: %s\n", line.c_str());
      return false;
    }
    events.push_back(e);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  std::vector<ScriptEvent> script;
  if (!options.script.empty() && !readScript(options.script, script)) return 2;

  std::mutex outMutex;
  // The mutex keeps each line whole, because this function is also handed to the host as its
  // printer.
  auto print = [&outMutex](const std::string& line) {
    std::lock_guard lock(outMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  kestrova::host::DriverLibrary library(options.driver);
  if (!library.loaded()) {
    std::fprintf(stderr, "kestrova-steamvr-host: %s: %s\n", options.driver.c_str(),
                 library.error().c_str());
    return 1;
  }
  int rc = 0;
  // `rc` receives the factory's return code, which is printed whether or not a provider came back.
  void* object = library.create(options.interfaceName.c_str(), &rc);
  print("factory " + options.interfaceName + (object ? " -> provider" : " -> null") +
        " rc=" + std::to_string(rc));
  if (!object) return 1;

  auto* provider = static_cast<vr::IServerTrackedDeviceProvider*>(object);
  kestrova::host::SteamVrHost host;
  host.setPrinter(print);
  if (host.start(provider) != vr::VRInitError_None) return 1;

  // SteamVR's compositor runs on its own thread, paced by the headset's virtual display.
  std::jthread compositorThread;
  std::atomic<std::uint64_t> presented{0};
  if (options.compositor) {
    // An unknown serial passes null, and the constructor turns that into a compositor that is not
    // ready.
    const auto hmd = host.device("kestrova_hmd");
    auto compositor = std::make_shared<kestrova::host::TestCompositor>(hmd ? hmd->driver : nullptr);
    if (!compositor->ready()) {
      std::fprintf(stderr, "kestrova-steamvr-host: the headset has no virtual display\n");
      host.stop();
      return 1;
    }
    char line[128];
    std::snprintf(line, sizeof line, "compositor %ux%u handle=0x%llx", compositor->width(),
                  compositor->height(),
                  static_cast<unsigned long long>(compositor->sharedHandle()));
    print(line);
    // The thread holds its own `shared_ptr` copy, which keeps the compositor alive after this
    // block ends.
    compositorThread = std::jthread([compositor, &presented](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "host-compositor");
      while (!stop.stop_requested() && !stopRequested.load()) {
        // `presented` is pre-incremented, so frame numbers start at 1 and the final count equals
        // the frames presented.
        compositor->present(static_cast<std::uint32_t>(++presented));
        compositor->waitForPresent();
      }
    });
  }

  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::duration<double>(1.0 / options.frameHz);
  std::size_t nextEvent = 0;
  // `next` advances by a fixed period from `start`, not from now, so a slow RunFrame is caught up
  // instead of drifting. At 90 Hz each step is about 11.1 ms.
  auto next = start;
  while (!stopRequested.load()) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (options.seconds > 0 && elapsed >= options.seconds) break;
    // Fires every event that is already due, so several past-due lines all go out before this
    // frame's RunFrame.
    while (nextEvent < script.size() && script[nextEvent].atMs <= elapsed * 1000) {
      const ScriptEvent& e = script[nextEvent++];
      const bool queued = host.queueHaptic(e.serial, e.duration, e.frequency, e.amplitude);
      char line[200];
      std::snprintf(line, sizeof line, "event haptic %s %.3f %.0f %.2f%s", e.serial.c_str(),
                    e.duration, e.frequency, e.amplitude, queued ? "" : " (no haptic component)");
      print(line);
    }
    host.runFrame();
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(next);
  }
  // The compositor thread is joined before `host.stop`, so it no longer presents while the driver
  // shuts down.
  if (compositorThread.joinable()) {
    compositorThread.request_stop();
    compositorThread.join();
    print("compositor presented " + std::to_string(presented.load()) + " frames");
  }
  host.stop();
  print("exit");
  return 0;
}
