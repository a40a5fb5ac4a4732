// The streaming bridge as the encoder uses it: the library loaded by path at run time with its
// exports bound by name, every encoded frame handed to it in Annex-B form, and the input thread
// that moves the headset's poses and input from it into SharedHands.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/hevc_session.h"
#include "encoder/log.h"
#include "encoder/read_loop.h"
#include "encoder/shared_hands_writer.h"
#include "kestrova_quor_bridge.h"

namespace kestrova::encoder {

// The bound exports. The first seven are always there; ipd, haptics and linkTrouble may be null.
struct QUORBridge {
  QzQuorStartFn start = nullptr;
  QzQuorInputFn input = nullptr;
  QzQuorConnectedFn connected = nullptr;
  QzQuorTakeIdrRequestFn takeIDR = nullptr;
  QzQuorSetConfigFn setConfig = nullptr;
  QzQuorSendFn send = nullptr;
  QzQuorRestartNeededFn restartNeeded = nullptr;
  QzQuorIpdFn ipd = nullptr;
  QzQuorHapticsFn haptics = nullptr;
  QzQuorLinkTroubleFn linkTrouble = nullptr;
};

// The folder of the running encoder's executable.
std::filesystem::path executableFolder();

// Where the bridge library is loaded from: `setting` (KESTROVA_QUOR_LIB) when set and not
// empty, else the bridge's build output beside the encoder's ("../bridge/" + library name). A
// relative path counts from the encoder's folder, never from the working folder, so the
// library loaded does not depend on where the encoder was started.
std::filesystem::path quorBridgePath(const std::optional<std::string>& setting,
                                     const std::filesystem::path& encoderFolder);

// Loads the library (never unloaded), binds the exports and starts the streaming core. Prints
// one line saying how it went; none when any step failed, and the encoder streams over UDP only.
std::optional<QUORBridge> loadQUORBridge(const std::filesystem::path& path);

// Hands each encoded frame to the bridge. Encode thread, inside the headset link's outputLock.
class QuorFrameSender {
 public:
  QuorFrameSender(const QUORBridge& bridge, PeerState& peer) : bridge_(bridge), peer_(peer) {}
  void send(const EncodedFrame& frame, const FrameContext& context);

 private:
  const QUORBridge& bridge_;
  PeerState& peer_;
  std::vector<std::uint8_t> quorConfig_;  // the parameter sets last handed to setConfig
  std::vector<std::uint8_t> unit_;        // reused for each frame
};

struct BridgeInputParts {
  const QUORBridge& bridge;
  SharedHandsWriter& hands;
  PeerState& peer;
  // vr_kestrova_tangents.txt beside the shared frame file.
  std::filesystem::path tangentsFile;
  // Ends the process at once with `status` (standard output already written).
  std::function<void(int status)> exitProcess;
};

// One pass of the bridge input thread; time is a parameter (seconds, monotonic).
class BridgeInput {
 public:
  // Takes the current haptic sequences so that requests made before the start are not replayed.
  BridgeInput(BridgeInputParts parts, double now);
  void poll(double now);

 private:
  void moveSnapshot(double now);
  void saveHeadsetFrustum(const float tangents[8], double now);

  BridgeInputParts parts_;
  std::array<std::uint8_t, kInputSnapshotBytes> snapshot_{};
  std::uint64_t lastInputSequence_ = 0;
  std::uint32_t lastHapticSequence_[2];
  double lastPeriodicCheck_;
  std::optional<std::array<float, 8>> savedFrustum_;
  SourceLineThinner frustumLines_{"\"eye frustum saved\""};
};

// Runs BridgeInput::poll every 500 µs on the "torvenc-bridge" thread until destroyed.
class BridgeInputThread {
 public:
  BridgeInputThread(BridgeInputParts parts, std::function<double()> uptime);

 private:
  BridgeInput input_;
  std::function<double()> uptime_;
  std::jthread thread_;  // last: stops before the rest goes
};

}  // namespace kestrova::encoder
