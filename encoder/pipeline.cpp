/*
 * Builds the encoder's parts in one function and then runs its read loop forever. Frames flow from
 * the shared frame memory through the read loop, which converts them and draws overlays, to the
 * HEVC stage. The stage's output goes to the headset link and from there to UDP or the bridge. The
 * peer state, diagnostics, in-flight frames and hands writer are shared between these parts, and
 * many lambdas capture locals by reference. Those locals stay valid because runEncoder returns
 * only for the prompt self-test, before the loop exists, and otherwise never leaves its final
 * loop.
 */
#include "encoder/pipeline.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "encoder/adaptive_bitrate.h"
#include "encoder/encode_stage.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_converter.h"
#include "encoder/game_audio.h"
#include "encoder/game_prompt.h"
#include "encoder/headset_link.h"
#include "encoder/joycon.h"
#include "encoder/log.h"
#include "encoder/pipeline_report.h"
#include "encoder/prompt_selftest.h"
#include "encoder/quor_bridge.h"
#include "encoder/read_loop.h"
#include "encoder/udp_service.h"
#include "shared/eye_tangents.h"

namespace kestrova::encoder {
namespace {

// Large frames convert in row bands; the conversion shares the machine with x265's workers.
constexpr int kConvertThreads = 4;

// Seconds on the monotonic clock. Its epoch is unspecified, so only differences between these
// values mean anything.
double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool fileReady(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A missing file, or one still shorter than the full shared frame layout, counts as not ready,
  // so a half-created file is never mapped.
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
  // One count of frames in flight, shared by the encode stage and the read loop.
  InFlightFrames inFlight(kEncoderInFlightFrames);
  // The bridge finds the game's sound by the name it is given here.
  if (config.quorMode && makeQUORAudioDevice()) {
    ::setenv("KESTROVA_QUOR_AUDIO_DEVICE", quorAudioDeviceName, 1);
  }
  std::unique_ptr<GameAudioStreamer> gameAudio;

  // Without the bridge the encoder still streams to the headset app over UDP.
  std::optional<QUORBridge> quor;
  // A failed load leaves quor empty, and every part below that depends on the bridge is then
  // skipped.
  if (config.quorMode)
    quor = loadQUORBridge(quorBridgePath(config.quorLibrary, executableFolder()));
  std::optional<QuorFrameSender> quorSender;
  if (quor) quorSender.emplace(*quor, peer);

  AdaptiveBitrate bitrate(config.videoBitrate);
  GamePromptOverlay gamePrompt(config.gamePromptFile);
  // The self-test returns before the shared frame file is waited for, so it runs without that
  // file.
  if (config.promptSelfTest) return runPromptSelfTest(*config.promptSelfTest);

  SharedFrameMapping mapping = waitForSharedFrameFile(config.sharedFramePath);

  SharedFrameMemory& memory = *mapping.memory();
  SharedHandsWriter hands(memory);
  std::optional<BridgeInputThread> bridgeInput;
  if (quor) {
    // _Exit ends the process at once, without running destructors or atexit handlers.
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
  // audioPacketsSent checks for null because gameAudio is created only after the UDP service
  // opens, and it reports 0 until then. Without a bridge, bridgeSend is an empty function.
  HeadsetLink link(HeadsetLinkParts{
      .peer = peer,
      .diagnostics = diagnostics,
      .hands = hands,
      .sendPacingBytesPerSecond = config.sendPacingBytesPerSecond,
      .uptime = uptimeSeconds,
      .sleep = sleepSeconds,
      .onHeadsetStatistics =
          [&bitrate](const std::string& text) { bitrate.noteHeadsetStatistics(text); },
      .currentBitrate = [&bitrate] { return static_cast<double>(bitrate.current()); },
      .audioPacketsSent = [&gameAudio] { return gameAudio ? gameAudio->packetsSent() : 0; },
      .bridgeSend =
          quorSender
              ? [&quorSender](const EncodedFrame& frame,
                              const FrameContext& context) { quorSender->send(frame, context); }
              : std::function<void(const EncodedFrame&, const FrameContext&)>(),
  });
  // The session starts at the adaptive bitrate's current value, and each encoded frame goes
  // straight to the link.
  HevcEncodeStage encoder(
      EncodeStageSettings{.videoBitrate = config.videoBitrate,
                          .startBitrate = bitrate.current(),
                          .keyFrameIntervalSeconds = config.keyFrameIntervalSeconds,
                          .tenBit = config.hevcTenBit,
                          .sendPacingBytesPerSecond = config.sendPacingBytesPerSecond},
      peer, inFlight, [&link](const EncodedFrame& frame, const FrameContext& context) {
        link.processSampleBuffer(frame, context);
      });

  SnapshotWriter snapshots(config.snapshotDirectory);
  std::optional<PipelineReport> report;
  // beforeStep dereferences report, which is emplaced only below because it reads the loop's
  // dropped-frame count. This holds as long as no step runs before the final loop.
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
            report->reportIfDue(now);
            link.sendSourceProjectionIfDue(now, memory);
            link.sendStreamStatsIfDue(now);
          },
      .decorate =
          [&](YuvFrame& picture, double now) {
            gamePrompt.poll(now);
            if (gamePrompt.text()) {
              std::vector<float> tangents;
              const auto projection = readSourceProjection(memory);
              // Tangents go to the prompt only when both eyes' values are valid, four per eye,
              // left then right. Otherwise the vector stays empty.
              if (projection && tangentsValid(projection->left) &&
                  tangentsValid(projection->right)) {
                tangents.assign(projection->left, projection->left + 4);
                tangents.insert(tangents.end(), projection->right, projection->right + 4);
              }
              // A torn or untagged value falls back to a typical adult's distance.
              const std::optional<float> ipd = readHeadsetIpd(memory);
              // A distance outside 0.04 to 0.09, say 0.12, is replaced by 0.063.
              gamePrompt.draw(picture, tangents,
                              ipd && *ipd >= 0.04f && *ipd <= 0.09f ? *ipd : 0.063f);
            }
            // The snapshot is taken after the prompt is drawn, so it shows the prompt.
            snapshots.writeIfDue(picture, now);
          },
  });
  report.emplace(
      PipelineReportParts{
          .memory = memory,
          .diagnostics = diagnostics,
          .bitrate = bitrate,
          .peerText = [&link]() -> std::optional<std::string> {
            const std::optional<Endpoint> peer = link.peerEndpoint();
            if (!peer) return std::nullopt;
            return peer->text();
          },
          .droppedEncoderFrames = [&loop] { return loop.droppedEncoderFrames(); },
          .bridge = quor ? &*quor : nullptr,
          .sessionBitrate = [&encoder]() -> std::function<void(std::int32_t)> {
            // Until the encode stage has a session, the report gets an empty function and has
            // nothing to call.
            if (!encoder.hasSession()) return {};
            return [&encoder](std::int32_t rate) { encoder.setBitrate(rate); };
          },
          .expectedFrameRate = [&encoder](double rate) { encoder.setExpectedFrameRate(rate); }},
      uptimeSeconds());

  // Lives until the process ends, since the final loop never returns.
  JoyconReceiver joycon(hands);

  std::string error;
  std::unique_ptr<UdpService> udp = openUdpService(
      config.visionPort,
      [&link](const Endpoint& from, std::span<const std::uint8_t> datagram) {
        link.receive(from, datagram);
      },
      [&link](const std::string& failure) { link.receiveFailed(failure); }, error);
  // Without the socket the encoder cannot reach the headset, so it exits with status 1.
  if (!udp) {
    logLine(format("Could not listen for Vision Pro on port %u: %s",
                   static_cast<unsigned>(config.visionPort), error.c_str()));
    std::exit(1);
  }
  link.attach(*udp);
  std::unique_ptr<BonjourAdvertisement> bonjour =
      advertiseBonjour("KestrovaVR", "_kestrovavr._udp", config.visionPort);
  // Created after the UDP service because its sender calls udp.
  gameAudio = std::make_unique<GameAudioStreamer>(GameAudioStreamerParts{
      .videoPeer = [&link] { return link.peerEndpoint(); },
      .send = [&udp](const Endpoint& to,
                     std::span<const std::uint8_t> datagram) { return udp->send(to, datagram); },
      .uptime = uptimeSeconds});
  gameAudio->start(processEnvironment, pulseAudioMonitorTap());

  logLine(format("Starting native read loop and UDP transmission on port %u...",
                 static_cast<unsigned>(config.visionPort)));
  while (true) loop.step();
}

}  // namespace kestrova::encoder
