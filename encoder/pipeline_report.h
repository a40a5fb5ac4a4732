// The encoder's health on standard output: the "Pipeline ..." line about every five seconds
// (the application reads it from torvenc.log, so its wording is fixed), the adaptive-bitrate
// decision that follows it, and periodic PNG snapshots of the encoder's input pictures.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "encoder/adaptive_bitrate.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_converter.h"
#include "encoder/quor_bridge.h"
#include "shared/shared_frame_memory.h"

namespace kestrova::encoder {

struct PipelineReportParts {
  const SharedFrameMemory& memory;
  Diagnostics& diagnostics;
  AdaptiveBitrate& bitrate;
  // The headset app's video peer as text, or none (read under peerLock by the callee).
  std::function<std::optional<std::string>()> peerText;
  std::function<std::int64_t()> droppedEncoderFrames;
  const QUORBridge* bridge;  // null when not bound
  // Hands a new rate to the live session; empty while there is no session.
  std::function<std::function<void(std::int32_t)>()> sessionBitrate;
  // Told the capture rate of each line (rounded, 1..90) when frames came in; may be empty.
  std::function<void(double framesPerSecond)> expectedFrameRate = {};
};

// Main thread, at the start of every read-loop step.
class PipelineReport {
 public:
  PipelineReport(PipelineReportParts parts, double now);
  void reportIfDue(double now);

 private:
  PipelineReportParts parts_;
  double lastDiagnosticsAt_;
  PipelineCounters lastDiagnostics_;
};

// Writes `picture` (BGRA; alpha not stored) as an 8-bit RGB PNG, replacing `path` whole.
bool writePng(const std::filesystem::path& path, const BgraFrame& picture);

// At most one snapshot every 5 s into `directory` (KESTROVA_SNAPSHOT), named
// "frame-<seconds since 1970>.png". Failures are silent. Main thread.
class SnapshotWriter {
 public:
  SnapshotWriter(
      std::optional<std::string> directory,
      std::function<std::time_t()> wallClock = [] { return std::time(nullptr); });
  void writeIfDue(const BgraFrame& picture, double now);
  // The encoder's planes, turned back into pixels only when a snapshot is due.
  void writeIfDue(const YuvFrame& picture, double now);

 private:
  std::optional<std::string> directory_;
  std::function<std::time_t()> wallClock_;
  double lastSnapshotAt_ = 0;
};

}  // namespace kestrova::encoder
