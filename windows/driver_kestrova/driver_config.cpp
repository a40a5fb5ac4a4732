// Log, environment settings, the session frustum and the shared frame file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/win32.h"
#include "windows/driver_kestrova/driver_kestrova.h"

namespace kestrova::driver {

// Opens, appends and closes the file on every call; when the file has reached limitBytes it is
// first renamed to the same name plus ".1", and any failure to rename or open drops the line
// without an error.
void appendLogLine(const std::filesystem::path& path, const char* text, std::uint64_t limitBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= limitBytes) {
    // Two threads may both see the full file; the second rename then moves the first's fresh
    // file aside, which only shortens the kept history.
    std::error_code ec;
    std::filesystem::rename(path, std::filesystem::path(path.string() + ".1"), ec);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  win32::SYSTEMTIME t{};
  win32::GetLocalTime(&t);
  char head[32];
  // The prefix "HH:MM:SS.mmm " is 13 characters, well within the 32-byte buffer.
  const int headLength = std::snprintf(head, sizeof head, "%02u:%02u:%02u.%03u ", t.wHour,
                                       t.wMinute, t.wSecond, t.wMilliseconds);
  std::string line(head, static_cast<std::size_t>(headLength));
  line += text;
  line += '\n';
  // One write per line so that lines from several threads interleave only whole.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void DriverLog(const char* text) {
  // The rotation limit comes from appendLogLine's default argument.
  appendLogLine(win32::hostPath(kDriverLogWindowsPath), text);
}

void DriverLogf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Formatted text longer than 1023 characters is cut off, because vsnprintf always leaves room
  // for the terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  DriverLog(text);
}

double ReadEnvDouble(const char* name, double fallback, double min, double max) {
  char buffer[32];
  const win32::DWORD length = win32::GetEnvironmentVariableA(name, buffer, sizeof buffer);
  // A length of 0 means unset or empty, and a length at or above the buffer size means the value
  // did not fit; both fall back.
  if (length == 0 || length >= sizeof buffer) return fallback;
  char* end = nullptr;
  const double value = std::strtod(buffer, &end);
  if (end == buffer) return fallback;
  // Out-of-range values fall back instead of being clamped: KESTROVA_DISPLAY_HZ=200 gives 60,
  // while a partial parse such as "90abc" is accepted as 90.
  if (!std::isfinite(value) || value < min || value > max) return fallback;
  return value;
}

bool ReadKeepHeightEnabled() {
  char buffer[8];
  const win32::DWORD length =
      win32::GetEnvironmentVariableA("KESTROVA_KEEP_HEIGHT", buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return true;
  // Only a leading '0' disables: "0" or "00" turn it off, while "false" leaves it on.
  return buffer[0] != '0';
}

std::string ReadHmdManufacturer() {
  char buffer[64];
  const win32::DWORD length =
      win32::GetEnvironmentVariableA("KESTROVA_HMD_MANUFACTURER", buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return "Oculus";
  return std::string(buffer, length);
}

DriverConfig DriverConfig::fromEnvironment() {
  DriverConfig c;
  c.displayHz = ReadEnvDouble("KESTROVA_DISPLAY_HZ", 60, 30, 144);
  c.renderScale = ReadEnvDouble("KESTROVA_RENDER_SCALE", 1, 0.5, 4);
  // The display scale defaults to the already resolved render scale.
  c.displayScale = ReadEnvDouble("KESTROVA_DISPLAY_SCALE", c.renderScale, 0.5, 4);
  // The range 0..1 together with the >= 1 test means only a value of exactly 1 enables
  // benchmarking; 2 is out of range and falls back to 0.
  c.bench = ReadEnvDouble("KESTROVA_BENCH", 0, 0, 1) >= 1;
  c.keepHeight = ReadKeepHeightEnabled();
  return c;
}

bool IsValidEyeTangents(const float lrtb[4]) {
  return tangentsValid(lrtb);
}

std::optional<EyeTangentPair> ReadTangentsFile() {
  return readEyeTangentsFile(win32::hostPath(kEyeTangentsWindowsPath));
}

// Only the left eye's tangents set the aspect. With scale 1 and tangents (-1, 1, -1, 1), the
// aspect is 1, the height is sqrt(720000) = 848.5, which rounds to 849 and is made even at 850, so
// the eye is 850x850.
EyeSize ComputeEyeSize(double scale, const EyeTangentPair& frustum) {
  const double pixels = 720000.0 * scale * scale;
  float aspect = (frustum.left[1] - frustum.left[0]) / (frustum.left[3] - frustum.left[2]);
  // The negated test also turns a NaN aspect into 0.5, so the aspect always ends up between 0.5
  // and 2.
  if (!(aspect > 0.5f)) aspect = 0.5f;
  if (aspect >= 2.0f) aspect = 2.0f;
  const double height = std::sqrt(pixels / aspect);
  const double width = aspect * height;
  auto even = [](double v) {
    auto n = static_cast<std::uint32_t>(std::lround(v));
    // Odd values are rounded up by one; anything below 2 becomes 2.
    n += n & 1u;
    return n < 2 ? 2u : n;
  };
  return {even(width), even(height)};
}

// The frustum is chosen once and cached: live tangents from the shared hands first, then the saved
// file, then the fallback. Only the first call publishes, and it does so after the lock is
// released, because publishSourceProjection takes the same non-recursive mutex.
EyeTangentPair SessionFrustum::choose() {
  EyeTangentPair chosen;
  {
    std::lock_guard lock(mutex_);
    if (chosen_) return frustum_;
    const char* source = "8:9 fallback (no saved Vision Pro frustum yet)";
    frustum_ = kFallbackFrustum;
    SharedHands hands{};
    SharedFrameMemory* mem = link_.open();
    if (mem && readSharedHands(*mem, hands) && IsValidEyeTangents(hands.leftEyeTangents) &&
        IsValidEyeTangents(hands.rightEyeTangents)) {
      std::memcpy(frustum_.left, hands.leftEyeTangents, sizeof frustum_.left);
      std::memcpy(frustum_.right, hands.rightEyeTangents, sizeof frustum_.right);
      source = "live Vision Pro frustum";
    } else if (auto saved = ReadTangentsFile()) {
      frustum_ = *saved;
      source = "Vision Pro frustum saved by a previous session";
    }
    chosen_ = true;
    chosen = frustum_;
    DriverLogf(
        "[Kestrova] Eye frustum for this SteamVR session: %s; left=(%.3f %.3f %.3f %.3f) "
        "right=(%.3f %.3f %.3f %.3f)",
        source, chosen.left[0], chosen.left[1], chosen.left[2], chosen.left[3], chosen.right[0],
        chosen.right[1], chosen.right[2], chosen.right[3]);
  }
  publishSourceProjection();
  return chosen;
}

// Uses current() rather than open(), so it never creates the mapping; it does nothing before a
// frustum has been chosen.
void SessionFrustum::publishSourceProjection() {
  SharedFrameMemory* mem = link_.current();
  if (!mem) return;
  EyeTangentPair frustum;
  {
    std::lock_guard lock(mutex_);
    if (!chosen_) return;
    frustum = frustum_;
  }
  writeSourceProjection(*mem, frustum);
}

// An empty path selects the default host location of the shared frame file.
SharedMemoryLink::SharedMemoryLink(std::filesystem::path path)
    : path_(path.empty() ? win32::hostPath(kSharedFrameWindowsPath) : std::move(path)) {}

// The first check avoids the lock; the second, under the lock, keeps two threads from both
// creating the mapping.
SharedFrameMemory* SharedMemoryLink::open() {
  if (SharedFrameMemory* mem = current()) return mem;
  std::lock_guard lock(mutex_);
  if (SharedFrameMemory* mem = current()) return mem;
  SharedMapResult result = createSharedFrameMemory(path_);
  switch (result.error) {
    case SharedMapError::none:
      break;
    case SharedMapError::open:
      DriverLog("[Kestrova] Failed to open C:\\vr_shared_frame.dat");
      return nullptr;
    case SharedMapError::size:
      DriverLog("[Kestrova] Failed to size the shared frame file");
      return nullptr;
    case SharedMapError::mapping:
      DriverLog("[Kestrova] Failed to map the shared frame file");
      return nullptr;
    case SharedMapError::view:
      DriverLog("[Kestrova] Failed to map the shared frame view");
      return nullptr;
  }
  mapping_ = std::move(result.mapping);
  // The generation is raised before the memory pointer is stored with release ordering, so capture
  // resets its frame counter for each new mapping.
  generation_.fetch_add(1);
  memory_.store(mapping_.memory(), std::memory_order_release);
  DriverLog("[Kestrova] Shared frame memory ready; stale frame metadata cleared");
  return mapping_.memory();
}

}  // namespace kestrova::driver
