#include "encoder/quor_bridge.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>

#include "encoder/log.h"
#include "shared/eye_tangents.h"
#include "shared/stage_trace.h"

namespace kestrova::encoder {
namespace {

// Where each snapshot field goes in SharedHands, in the order of the write. Bytes are copied
// as they are; the eye tangents only when the snapshot says they are valid.
struct SnapshotMove {
  std::size_t from, to, bytes;
  bool tangents = false;
};
constexpr SnapshotMove kSnapshotMoves[] = {
    {offsetof(InputSnapshot, head_transform), offsetof(SharedHands, headTransform), 64},
    {offsetof(InputSnapshot, left_transform), offsetof(SharedHands, leftHandTransform), 64},
    {offsetof(InputSnapshot, right_transform), offsetof(SharedHands, rightHandTransform), 64},
    {offsetof(InputSnapshot, left_present), offsetof(SharedHands, leftHandState), 1},
    {offsetof(InputSnapshot, right_present), offsetof(SharedHands, rightHandState), 1},
    {offsetof(InputSnapshot, left_trigger), offsetof(SharedHands, leftTrigger), 1},
    {offsetof(InputSnapshot, right_trigger), offsetof(SharedHands, rightTrigger), 1},
    {offsetof(InputSnapshot, right_buttons), offsetof(SharedHands, rightButtons), 4},
    {offsetof(InputSnapshot, left_buttons), offsetof(SharedHands, leftButtons), 4},
    {offsetof(InputSnapshot, right_stick_x), offsetof(SharedHands, rightStickX), 8},
    {offsetof(InputSnapshot, left_stick_x), offsetof(SharedHands, leftStickX), 8},
    {offsetof(InputSnapshot, right_linear_velocity), offsetof(SharedHands, rightVelocity), 12},
    {offsetof(InputSnapshot, left_linear_velocity), offsetof(SharedHands, leftVelocity), 12},
    {offsetof(InputSnapshot, sample_time), offsetof(SharedHands, poseTimestamp), 8},
    {offsetof(InputSnapshot, left_eye_tangents), offsetof(SharedHands, leftEyeTangents), 32, true},
    {offsetof(InputSnapshot, left_grip), offsetof(SharedHands, leftGrip), 1},
    {offsetof(InputSnapshot, right_grip), offsetof(SharedHands, rightGrip), 1},
    {offsetof(InputSnapshot, head_present), offsetof(SharedHands, headValid), 1},
    {offsetof(InputSnapshot, left_angular_velocity), offsetof(SharedHands, leftAngularVelocity),
     24},
};

constexpr double kPeriodicCheckSeconds = 0.5;
constexpr auto kPollInterval = std::chrono::microseconds(500);
constexpr int kRestartStatus = 75;
// The bridge does not say which client a snapshot came from: its lines share one source.
constexpr const char* kQuorClientSource = "QUOR client";

template <typename Fn>
bool bind(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, name));
  return out != nullptr;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The file's text when it is small enough to be a tangents line; anything else counts as
// different.
std::optional<std::string> smallFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(512, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

float loadSharedFloat(float& field) {
  return std::atomic_ref<float>(field).load(std::memory_order_relaxed);
}

}  // namespace

std::filesystem::path executableFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

std::filesystem::path quorBridgePath(const std::optional<std::string>& setting,
                                     const std::filesystem::path& encoderFolder) {
  std::filesystem::path path = setting && !setting->empty()
                                   ? std::filesystem::path(*setting)
                                   : std::filesystem::path("../bridge") / kQuorBridgeLibraryName;
  if (path.is_relative()) path = encoderFolder / path;
  return path.lexically_normal();
}

std::optional<QUORBridge> loadQUORBridge(const std::filesystem::path& path) {
  // Never closed: the bridge's threads run for the life of the process.
  void* library = ::dlopen(path.c_str(), RTLD_NOW);
  if (library == nullptr) {
    const char* error = ::dlerror();
    logLine("QUOR: cannot load " + path.string() + ": " + (error ? error : "unknown error"));
    return std::nullopt;
  }
  QUORBridge bridge;
  const bool required = bind(library, "qz_quor_start", bridge.start) &&
                        bind(library, "qz_quor_input", bridge.input) &&
                        bind(library, "qz_quor_connected", bridge.connected) &&
                        bind(library, "qz_quor_take_idr_request", bridge.takeIDR) &&
                        bind(library, "qz_quor_set_config", bridge.setConfig) &&
                        bind(library, "qz_quor_send", bridge.send) &&
                        bind(library, "qz_quor_restart_needed", bridge.restartNeeded);
  if (!required) {
    logLine("QUOR: " + path.string() + " lacks the bridge's functions");
    return std::nullopt;
  }
  bind(library, "qz_quor_ipd", bridge.ipd);
  bind(library, "qz_quor_haptics", bridge.haptics);
  bind(library, "qz_quor_link_trouble", bridge.linkTrouble);
  if (!bridge.start(nullptr)) {
    logLine("QUOR: the streaming core did not start");
    return std::nullopt;
  }
  logLine("QUOR: streaming core started (" + path.string() +
          "); open an QUOR client on this network");
  return bridge;
}

void QuorFrameSender::send(const EncodedFrame& frame, const FrameContext& context) {
  unit_.clear();
  if (frame.keyFrame) {
    for (const auto* set : {&frame.vps, &frame.sps, &frame.pps}) {
      if (set->empty()) continue;
      unit_.insert(unit_.end(), kStartCode, kStartCode + 4);
      unit_.insert(unit_.end(), set->begin(), set->end());
    }
    // The bridge keeps the parameter sets for clients that join later, so they go over even
    // while nobody is connected, and only when they changed.
    if (!unit_.empty() && unit_ != quorConfig_) {
      quorConfig_ = unit_;
      bridge_.setConfig(quorConfig_.data(), static_cast<std::int64_t>(quorConfig_.size()));
    }
  }
  if (!bridge_.connected()) return;
  if (appendAnnexB(frame.data, unit_)) {
    peer_.requestKeyFrame();
    return;
  }
  // Stamped before the call: the headset may have the frame before the call returns.
  const std::int64_t handedAt = stageTraceOn() ? monotonicMicros() : 0;
  bridge_.send(unit_.data(), static_cast<std::int64_t>(unit_.size()), frame.keyFrame,
               context.visionTimestamp);
  traceStageAt(handedAt, "bridged stream=%u", context.sequence);
}

BridgeInput::BridgeInput(BridgeInputParts parts, double now)
    : parts_(std::move(parts)), lastPeriodicCheck_(now) {
  const SharedFrameMemory& memory = parts_.hands.memory();
  lastHapticSequence_[0] = hapticSequence(memory, 0);
  lastHapticSequence_[1] = hapticSequence(memory, 1);
}

void BridgeInput::poll(double now) {
  const QUORBridge& bridge = parts_.bridge;
  SharedFrameMemory& memory = parts_.hands.memory();
  if (bridge.takeIDR()) parts_.peer.requestKeyFrame();

  if (now - lastPeriodicCheck_ > kPeriodicCheckSeconds) {
    lastPeriodicCheck_ = now;
    if (bridge.ipd) {
      const float ipd = bridge.ipd();
      if (ipd > 0) writeHeadsetIpd(memory, ipd);
    }
    if (bridge.restartNeeded()) {
      logLine(
          "QUOR: the headset brought other display settings (stored), or its handshake hung: "
          "the encoder starts again");
      parts_.exitProcess(kRestartStatus);
      return;
    }
  }

  if (bridge.haptics) {
    // Requests made between two polls collapse into one call with the latest values.
    for (int side = 0; side < 2; ++side) {
      const std::uint32_t sequence = hapticSequence(memory, side);
      if (sequence == lastHapticSequence_[side]) continue;
      lastHapticSequence_[side] = sequence;
      std::atomic_thread_fence(std::memory_order_seq_cst);
      HapticPulse& pulse = memory.haptics[side];
      bridge.haptics(static_cast<std::uint32_t>(side), loadSharedFloat(pulse.durationSeconds),
                     loadSharedFloat(pulse.frequencyHz), loadSharedFloat(pulse.amplitude));
    }
  }

  const std::uint64_t sequence = bridge.input(snapshot_.data(), lastInputSequence_);
  if (sequence == lastInputSequence_) return;
  moveSnapshot(now);
  lastInputSequence_ = sequence;
}

void BridgeInput::moveSnapshot(double now) {
  const bool tangentsValid = snapshot_[offsetof(InputSnapshot, eye_tangents_valid)] != 0;
  parts_.hands.write([&](SharedHands& hands) {
    auto* record = reinterpret_cast<std::uint8_t*>(&hands);
    for (const SnapshotMove& move : kSnapshotMoves) {
      if (move.tangents && !tangentsValid) continue;
      std::memcpy(record + move.to, snapshot_.data() + move.from, move.bytes);
    }
    hands.extendedValid = 1;
    parts_.hands.mergeButtons(hands, ButtonSource::headset);
  });
  // The file is written after the pose lock is released: disk I/O never holds up the other
  // writers or the readers spinning on the sequence lock.
  if (tangentsValid) {
    float tangents[8];
    std::memcpy(tangents, snapshot_.data() + offsetof(InputSnapshot, left_eye_tangents),
                sizeof tangents);
    saveHeadsetFrustum(tangents, now);
  }
}

void BridgeInput::saveHeadsetFrustum(const float tangents[8], double now) {
  std::array<float, 8> values;
  std::copy(tangents, tangents + 8, values.begin());
  if (savedFrustum_ == values) return;
  EyeTangentPair pair;
  std::copy(tangents, tangents + 4, pair.left);
  std::copy(tangents + 4, tangents + 8, pair.right);
  // The driver only takes a frustum with l < 0 < r and t < 0 < b for both eyes; anything else
  // would be written and then rejected at SteamVR's next start.
  if (!kestrova::tangentsValid(pair.left) || !kestrova::tangentsValid(pair.right)) return;
  savedFrustum_ = values;
  const std::string text = formatEyeTangents(pair);
  if (smallFileText(parts_.tangentsFile) == text) return;
  if (!writeEyeTangentsFile(parts_.tangentsFile, pair)) return;
  // The connected client decides its field of view and may change it with every snapshot.
  for (const std::string& line : frustumLines_.admit(
           kQuorClientSource, kQuorClientSource,
           "QUOR headset eye frustum saved for SteamVR's next start: " + trimmed(text), now)) {
    logLine(line);
  }
}

BridgeInputThread::BridgeInputThread(BridgeInputParts parts, std::function<double()> uptime)
    : input_(std::move(parts), uptime()),
      uptime_(std::move(uptime)),
      thread_([this](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "torvenc-bridge");
        while (!stop.stop_requested()) {
          input_.poll(uptime_());
          std::this_thread::sleep_for(kPollInterval);
        }
      }) {}

}  // namespace kestrova::encoder
