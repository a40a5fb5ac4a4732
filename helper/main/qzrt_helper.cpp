// qzrt-helper: started by the runtime's launch scripts; see helper/helper.h.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "helper/helper.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrova::helper;
  // Each line reaches a pipe or file the moment it is complete.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  HelperState state = startupState([](const char* name) { return std::getenv(name); });
  // Writing to a socket the peer closed must fail with an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc), state, std::cin, std::cout);
  } catch (const Failure& failure) {
    fail(failure.what());
  } catch (const std::exception& error) {
    fail(error.what());
  }
}
