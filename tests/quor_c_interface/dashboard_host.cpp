// A program that hosts the bridge library the way another program would: loads it by path,
// starts the core one of its two ways, prints "ready" and keeps it running until its standard
// input ends.
//
//   dashboard_host <library> bridge <data folder> [exit]        qz_quor_start
//   dashboard_host <library> c-interface <data folder> [exit]   quor_initialize_environment,
//                                                                _logging, quor_initialize
//
// With "exit" it then ends as a program returning from main does, through exit(0), the core still
// running; without, it shuts the core down where the interface has a call for it and leaves at
// once.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "kestrova_quor_bridge.h"
#include "quor_core.h"

namespace {

template <class Fn>
Fn bind(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (!symbol) {
    std::fprintf(stderr, "missing %s\n", name);
    std::fflush(stderr);
    _exit(2);
  }
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

int main(int argc, char** argv) {
  const bool exit_at_end = argc == 5 && std::string(argv[4]) == "exit";
  if (argc != 4 && !exit_at_end) {
    std::fprintf(stderr,
                 "usage: dashboard_host <library> bridge|c-interface <data folder> [exit]\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "cannot load: %s\n", dlerror());
    return 2;
  }
  const std::string mode = argv[2];
  const std::string folder = argv[3];
  bool shut_down_at_end = false;
  if (mode == "bridge") {
    if (!bind<decltype(&qz_quor_start)>(library, "qz_quor_start")(folder.c_str())) return 1;
  } else if (mode == "c-interface") {
    const std::string session_log = folder + "/session_log.txt";
    const std::string crash_log = folder + "/crash_log.txt";
    bind<decltype(&quor_initialize_environment)>(library, "quor_initialize_environment")(
        folder.c_str(), folder.c_str());
    bind<decltype(&quor_initialize_logging)>(library, "quor_initialize_logging")(
        session_log.c_str(), crash_log.c_str());
    bind<decltype(&quor_initialize)>(library, "quor_initialize")();
    shut_down_at_end = true;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  if (exit_at_end) std::exit(0);
  if (shut_down_at_end) bind<decltype(&quor_shutdown)>(library, "quor_shutdown")();
  // The bridge has no stop call: its threads end with the process.
  std::fflush(stdout);
  _exit(0);
}
