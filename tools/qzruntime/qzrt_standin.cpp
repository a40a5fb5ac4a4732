// qzrt: the runtime program's stand-in. `qzrt <windows program> [args...]` "runs" the program:
// for SteamVR's server (vrserver.exe) it answers on SteamVR's web-server port; for any other
// program it writes the runtime's game-log lines for it. Either runs until TERM or INT.
//
// Environment: QZRT_VR_LOG_DIR (logs folder, for the game log), QZRT_FLAT (the game reports
// frames presented in its window), QZRT_GAME_LOG (game log name in the logs folder, or a path),
// QZRT_STEAMVR_PORT (default 27062), QZRT_STANDIN_SECONDS (a game ends by itself after that
// many seconds).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) {
  stopRequested = true;
}

std::string env(const char* name, const std::string& fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string baseName(const std::string& windowsPath) {
  const auto cut = windowsPath.find_last_of("/\\");
  return cut == std::string::npos ? windowsPath : windowsPath.substr(cut + 1);
}

int serveSteamVR() {
  const int port = std::atoi(env("QZRT_STEAMVR_PORT", "27062").c_str());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::printf("qzrt: vrserver.exe: port %d is taken: SteamVR is already running\n", port);
    return 1;
  }
  std::printf("qzrt: vrserver.exe: web server on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  while (!stopRequested) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) ::close(client);
    }
  }
  ::close(fd);
  return 0;
}

int runGame(const std::string& program) {
  const std::string name = baseName(program);
  std::string log = env("QZRT_GAME_LOG");
  if (log.empty()) {
    const auto dot = name.find_last_of('.');
    log = "qzrt-" + (dot == std::string::npos ? name : name.substr(0, dot)) + ".log";
  }
  if (log.find('/') == std::string::npos) log = env("QZRT_VR_LOG_DIR", ".") + "/" + log;
  std::FILE* out = std::fopen(log.c_str(), "a");
  if (!out) {
    std::printf("qzrt: cannot write %s: %s\n", log.c_str(), std::strerror(errno));
    return 1;
  }
  const bool flat = env("QZRT_FLAT") == "1";
  const double seconds = std::atof(env("QZRT_STANDIN_SECONDS", "0").c_str());
  const auto start = std::chrono::steady_clock::now();
  std::fprintf(out, "[qzrt] starting %s\n", program.c_str());
  std::fflush(out);
  for (long frame = 0; !stopRequested; ++frame) {
    std::fprintf(out, "[qzrt %s:%04d] frame %ld%s\n", name.c_str(), static_cast<int>(::getpid()),
                 frame, flat ? " present: 60.0" : "");
    std::fflush(out);
    for (int i = 0; i < 10 && !stopRequested; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (seconds > 0 && elapsed.count() >= seconds) break;
  }
  std::fprintf(out, "[qzrt] %s ended\n", name.c_str());
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qzrt <windows program> [args...]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  const std::string program = argv[1];
  if (baseName(program) == "vrserver.exe") return serveSteamVR();
  return runGame(program);
}
