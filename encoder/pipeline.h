// Torvenc's one wiring place: start-up in order, then source -> convert -> encode -> send,
// with every thread the encoder runs owned here.
#pragma once

#include <filesystem>

#include "encoder/config.h"
#include "shared/shared_frame_memory.h"

namespace kestrova::encoder {

// Waits (printing the waiting line once) until `path` is a file of the full shared size, then
// maps it. Exits the process with status 1 when it cannot be opened or mapped.
SharedFrameMapping waitForSharedFrameFile(const std::filesystem::path& path);

// The whole program: never returns while encoding goes on; the return value is the exit status.
int runEncoder(const EncoderConfig& config);

}  // namespace kestrova::encoder
