#include "encoder/pipeline.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "encoder/encode_stage.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_converter.h"
#include "encoder/log.h"
#include "encoder/read_loop.h"

namespace kestrova::encoder {
namespace {

// The conversion shares the machine with the HEVC encoder's own worker threads.
constexpr int kConvertThreads = 4;

double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool fileReady(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) >= kSharedFrameFileSize;
}

}  // namespace

SharedFrameMapping waitForSharedFrameFile(const std::filesystem::path& path) {
  logLine("Waiting for vr_shared_frame.dat...");
  while (!fileReady(path)) sleepSeconds(0.5);
  SharedMapResult opened = openExistingSharedFrameMemory(path);
  if (!opened.mapping.valid()) {
    logLine(opened.error == SharedMapError::open ? "Failed to open file" : "mmap failed");
    std::exit(1);
  }
  return std::move(opened.mapping);
}

int runEncoder(const EncoderConfig& config) {
  PeerState peer;
  Diagnostics diagnostics;
  InFlightFrames inFlight(kEncoderInFlightFrames);

  SharedFrameMapping mapping = waitForSharedFrameFile(config.sharedFramePath);

  OutputSize outputSize(config.configuredOutputWidth, config.configuredOutputHeight,
                        config.hasExplicitOutputSize);
  std::unique_ptr<FrameConverter> converter = makeCpuFrameConverter(kConvertThreads);
  HevcEncodeStage encoder(
      EncodeStageSettings{.videoBitrate = config.videoBitrate,
                          .startBitrate = config.videoBitrate,
                          .keyFrameIntervalSeconds = config.keyFrameIntervalSeconds,
                          .tenBit = config.hevcTenBit,
                          .sendPacingBytesPerSecond = config.sendPacingBytesPerSecond},
      peer, inFlight, [&](const EncodedFrame&, const FrameContext&) {
        diagnostics.update([](PipelineCounters& c) { ++c.compressedFrameCount; });
      });

  ReadLoop loop(ReadLoopParts{
      .memory = *mapping.memory(),
      .converter = *converter,
      .encoder = encoder,
      .peer = peer,
      .diagnostics = diagnostics,
      .inFlight = inFlight,
      .outputSize = outputSize,
      .uptime = uptimeSeconds,
      .sleep = sleepSeconds,
      .beforeStep = {},
      .decorate = {},
  });

  logLine(format("Starting native read loop and UDP transmission on port %u...",
                 static_cast<unsigned>(config.visionPort)));
  while (true) loop.step();
}

}  // namespace kestrova::encoder
