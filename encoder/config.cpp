/*
 * Reads the encoder's settings from the environment through the given lookup, so tests can supply
 * their own variables. Two strict parsers turn any malformed or out-of-range value into that
 * variable's default. readEncoderConfig converts the units the variables are given in: Mbps into
 * bits or bytes per second, and the Wine prefix into the shared-frame path. readSessionOptions
 * reads only the per-session choices.
 */
#include "encoder/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestrova::encoder {

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

double environmentDouble(const EnvLookup& env, const char* name, double fallback, double low,
                         double high) {
  const auto text = env(name);
  // Leading whitespace is refused because strtod would skip it: " 5" gives the fallback.
  if (!text || text->empty() || std::isspace(static_cast<unsigned char>(text->front()))) {
    return fallback;
  }
  char* end = nullptr;
  // errno is cleared so that an ERANGE left by an earlier call is not taken as this one's overflow
  // or underflow.
  errno = 0;
  const double value = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size() || errno == ERANGE) return fallback;
  if (!(value >= low && value <= high)) return fallback;
  return value;
}

std::int64_t environmentInteger(const EnvLookup& env, const char* name, std::int64_t fallback) {
  const auto text = env(name);
  if (!text || text->empty()) return fallback;
  std::size_t i = 0;
  bool negative = false;
  if ((*text)[0] == '+' || (*text)[0] == '-') {
    negative = (*text)[0] == '-';
    i = 1;
  }
  // A sign with no digits, such as "-", gives the fallback.
  if (i == text->size()) return fallback;
  // Accumulate as a negative number so that the most negative value parses too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') return fallback;
    const int digit = c - '0';
    // This holds value*10 - digit at or above kMin. For digit 8, the bound (kMin+8)/10 is
    // -922337203685477580, which multiplies out to exactly kMin; one step lower would overflow.
    if (value < (kMin + digit) / 10) return fallback;
    value = value * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" reaches kMin, but it has no positive int64 counterpart.
    if (value == kMin) return fallback;
    value = -value;
  }
  return value;
}

EncoderConfig readEncoderConfig(const EnvLookup& env) {
  EncoderConfig config;
  config.snapshotDirectory = env("KESTROVA_SNAPSHOT");
  config.keyFrameIntervalSeconds =
      environmentDouble(env, "KESTROVA_KEYFRAME_INTERVAL", 3.0, 0.5, 30);
  config.videoBitrate = static_cast<std::int32_t>(
      environmentDouble(env, "KESTROVA_BITRATE_MBPS", 20, 2, 300) * 1'000'000);
  config.quorMode = env("KESTROVA_QUOR") == std::optional<std::string>("1");
  config.quorLibrary = env("KESTROVA_QUOR_LIB");
  const auto tenBit = env("KESTROVA_HEVC_10BIT");
  // When the variable is unset, 10-bit is used unless quor mode is on; any value other than "0"
  // turns it on.
  config.hevcTenBit = tenBit ? *tenBit != "0" : !config.quorMode;
  config.sendPacingBytesPerSecond =
      environmentDouble(env, "KESTROVA_SEND_PACING_MBPS", 60, 8, 400) * 1'000'000 / 8;
  config.gamePromptFile = env("KESTROVA_GAME_PROMPT_FILE");
  config.promptSelfTest = env("KESTROVA_PROMPT_SELFTEST");

  std::filesystem::path winePrefix;
  if (auto prefix = env("WINEPREFIX")) {
    winePrefix = *prefix;
  } else {
    // With HOME unset, the path starts at the root directory.
    winePrefix = env("HOME").value_or("") + "/Kestrova_VR_Drive/SteamVR_Prefix";
  }
  const auto explicitPath = env("KESTROVA_SHARED_FRAME");
  // An empty KESTROVA_SHARED_FRAME counts as unset.
  config.sharedFramePath = explicitPath && !explicitPath->empty()
                               ? std::filesystem::path(*explicitPath)
                               : winePrefix / "drive_c/vr_shared_frame.dat";

  config.configuredOutputWidth = environmentInteger(env, "KESTROVA_STREAM_WIDTH", 1920);
  config.configuredOutputHeight = environmentInteger(env, "KESTROVA_STREAM_HEIGHT", 1080);
  config.hasExplicitOutputSize =
      env("KESTROVA_STREAM_FIXED_SIZE") == std::optional<std::string>("1");
  config.gpuConvertSetting = env("KESTROVA_GPU_CONVERT").value_or("auto");
  // The headset app always finds the encoder on 9999; tests running side by side need a port
  // of their own.
  const std::int64_t port = environmentInteger(env, "KESTROVA_VISION_PORT", 9999);
  // Out-of-range values such as 0 or 70000 give 9999 rather than being truncated to 16 bits.
  config.visionPort = static_cast<std::uint16_t>(port >= 1 && port <= 65535 ? port : 9999);
  return config;
}

SessionOptions readSessionOptions(const EnvLookup& env) {
  SessionOptions options;
  options.lowLatency = env("KESTROVA_LOW_LATENCY_ENCODER") == std::optional<std::string>("1");
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // The infinite bounds accept any number, including "inf"; only NaN and unparsable text fall back
  // to 0.9.
  const double quality =
      environmentDouble(env, "KESTROVA_HEVC_QUALITY", 0.9, -kInfinity, kInfinity);
  // 1.5 becomes 1.0; 0 or -2 give no quality setting at all.
  options.quality = quality > 0 ? std::optional<double>(std::min(quality, 1.0)) : std::nullopt;
  return options;
}

}  // namespace kestrova::encoder
