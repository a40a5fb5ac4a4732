// One run of the test headset: announce, await the server's control connection, answer the
// handshake, stream until told to stop, and print one plain line per event on stdout.
#pragma once

#include <atomic>

#include "tools/quor_headset_client/options.h"

namespace kestrova::quor_client {

// Returns the exit status: 0 when a stream socket was opened (the client streamed), else 1.
// `interrupted` is set from a signal handler to end the run early.
int run_client(const Options& options, const std::atomic<bool>& interrupted);

}  // namespace kestrova::quor_client
