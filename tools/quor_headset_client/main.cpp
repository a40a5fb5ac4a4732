// kestrova-quor-client: a headset client for tests and the demo (see options.cpp for its
// options and session.cpp for the lines it prints).
#include <csignal>
#include <cstdio>

#include "tools/quor_headset_client/options.h"
#include "tools/quor_headset_client/session.h"

namespace {

std::atomic<bool> interrupted{false};

void on_signal(int) {
  interrupted.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::quor_client::Options options;
  std::string error;
  if (!kestrova::quor_client::parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), kestrova::quor_client::kUsage);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A server that drops the connection must give a send error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return kestrova::quor_client::run_client(options, interrupted);
}
