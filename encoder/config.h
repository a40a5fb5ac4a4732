// The encoder is configured only through its environment, read once at start-up through typed
// helpers that keep each variable's default and accepted range together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrova::encoder {

// Looks up one environment variable; the default reads the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnvironment(const char* name);

// The whole text must be a floating-point number inside [low, high]; anything else (missing,
// trailing text, out of range, NaN) gives `fallback`. Nothing is clamped.
double environmentDouble(const EnvLookup& env, const char* name, double fallback, double low,
                         double high);
// An optional sign and decimal digits only; anything else, or an overflow, gives `fallback`.
std::int64_t environmentInteger(const EnvLookup& env, const char* name, std::int64_t fallback);

struct EncoderConfig {
  std::optional<std::string> snapshotDirectory;
  double keyFrameIntervalSeconds = 3.0;
  std::int32_t videoBitrate = 20'000'000;  // bits per second; the adaptive maximum
  bool quorMode = false;
  std::optional<std::string> quorLibrary;  // KESTROVA_QUOR_LIB as set (possibly empty)
  bool hevcTenBit = true;
  double sendPacingBytesPerSecond = 60e6 / 8;
  std::optional<std::string> gamePromptFile;
  std::optional<std::string> promptSelfTest;  // KESTROVA_PROMPT_SELFTEST: output PNG path
  std::filesystem::path sharedFramePath;
  std::int64_t configuredOutputWidth = 1920;
  std::int64_t configuredOutputHeight = 1080;
  bool hasExplicitOutputSize = false;
  // Kept for its meaning on machines with a GPU; with no GPU here every frame converts on the
  // CPU whatever it says.
  std::string gpuConvertSetting = "auto";
  std::uint16_t visionPort = 9999;
};

EncoderConfig readEncoderConfig(const EnvLookup& env = processEnvironment);

// Choices read again at each session creation.
struct SessionOptions {
  bool lowLatency = false;  // KESTROVA_LOW_LATENCY_ENCODER is exactly "1"
  // KESTROVA_HEVC_QUALITY limited to 1.0; unset or unparsable gives 0.9, and 0 or below
  // gives none (nothing applied).
  std::optional<double> quality = 0.9;
};
SessionOptions readSessionOptions(const EnvLookup& env = processEnvironment);

}  // namespace kestrova::encoder
