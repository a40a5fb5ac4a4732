#include "encoder/pipeline.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "encoder/encode_stage.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_converter.h"
#include "encoder/headset_link.h"
#include "encoder/joycon.h"
#include "encoder/log.h"
#include "encoder/quor_bridge.h"
#include "encoder/read_loop.h"
#include "encoder/udp_service.h"
#include "shared/eye_tangents.h"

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

  // Without the bridge the encoder still streams to the headset app over UDP.
  std::optional<QUORBridge> quor;
  if (config.quorMode)
    quor = loadQUORBridge(quorBridgePath(config.quorLibrary, executableFolder()));
  std::optional<QuorFrameSender> quorSender;
  if (quor) quorSender.emplace(*quor, peer);

  SharedFrameMapping mapping = waitForSharedFrameFile(config.sharedFramePath);

  SharedFrameMemory& memory = *mapping.memory();
  SharedHandsWriter hands(memory);
  std::optional<BridgeInputThread> bridgeInput;
  if (quor) {
    bridgeInput.emplace(BridgeInputParts{.bridge = *quor,
                                         .hands = hands,
                                         .peer = peer,
                                         .tangentsFile = config.sharedFramePath.parent_path() /
                                                         kEyeTangentsFileName,
                                         .exitProcess = [](int status) { std::_Exit(status); }},
                        uptimeSeconds);
  }

  OutputSize outputSize(config.configuredOutputWidth, config.configuredOutputHeight,
                        config.hasExplicitOutputSize);
  std::unique_ptr<FrameConverter> converter = makeCpuFrameConverter(kConvertThreads);
  HeadsetLink link(HeadsetLinkParts{
      .peer = peer,
      .diagnostics = diagnostics,
      .hands = hands,
      .sendPacingBytesPerSecond = config.sendPacingBytesPerSecond,
      .uptime = uptimeSeconds,
      .sleep = sleepSeconds,
      .onHeadsetStatistics = {},
      .currentBitrate = [&config] { return static_cast<double>(config.videoBitrate); },
      .audioPacketsSent = {},
      .bridgeSend =
          quorSender
              ? [&quorSender](const EncodedFrame& frame,
                              const FrameContext& context) { quorSender->send(frame, context); }
              : std::function<void(const EncodedFrame&, const FrameContext&)>(),
  });
  HevcEncodeStage encoder(
      EncodeStageSettings{.videoBitrate = config.videoBitrate,
                          .startBitrate = config.videoBitrate,
                          .keyFrameIntervalSeconds = config.keyFrameIntervalSeconds,
                          .tenBit = config.hevcTenBit,
                          .sendPacingBytesPerSecond = config.sendPacingBytesPerSecond},
      peer, inFlight, [&link](const EncodedFrame& frame, const FrameContext& context) {
        link.processSampleBuffer(frame, context);
      });

  ReadLoop loop(ReadLoopParts{
      .memory = memory,
      .converter = *converter,
      .encoder = encoder,
      .peer = peer,
      .diagnostics = diagnostics,
      .inFlight = inFlight,
      .outputSize = outputSize,
      .uptime = uptimeSeconds,
      .sleep = sleepSeconds,
      .beforeStep =
          [&](double now) {
            link.sendSourceProjectionIfDue(now, memory);
            link.sendStreamStatsIfDue(now);
          },
      .decorate = {},
  });

  JoyconReceiver joycon(hands);

  std::string error;
  std::unique_ptr<UdpService> udp = openUdpService(
      config.visionPort,
      [&link](const Endpoint& from, std::span<const std::uint8_t> datagram) {
        link.receive(from, datagram);
      },
      [&link](const std::string& failure) { link.receiveFailed(failure); }, error);
  if (!udp) {
    logLine(format("Could not listen for Vision Pro on port %u: %s",
                   static_cast<unsigned>(config.visionPort), error.c_str()));
    std::exit(1);
  }
  link.attach(*udp);
  std::unique_ptr<BonjourAdvertisement> bonjour =
      advertiseBonjour("KestrovaVR", "_kestrovavr._udp", config.visionPort);

  logLine(format("Starting native read loop and UDP transmission on port %u...",
                 static_cast<unsigned>(config.visionPort)));
  while (true) loop.step();
}

}  // namespace kestrova::encoder
