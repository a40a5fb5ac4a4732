/*
 * Renders a test picture for the game prompt: a grey BGRA picture of the configured size, red
 * crosses on the eye centres computed with zero IPD, then the prompt drawn by GamePromptOverlay
 * using the test IPD, written as a PNG. The prompt text reaches the overlay through a file in a
 * private temporary folder; the overlay is created and polled while that file exists, and the file
 * and folder are removed when the block ends. The exit status is 0 only when both the drawing and
 * the PNG write succeed.
 */
#include "encoder/prompt_selftest.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "encoder/game_prompt.h"
#include "encoder/log.h"
#include "encoder/pipeline_report.h"

namespace kestrova::encoder {
namespace {

// Used when the size setting is missing or does not give exactly two integers.
constexpr int kDefaultWidth = 2880, kDefaultHeight = 1620;
// Larger pictures than any frame slot holds are not a test of anything.
constexpr int kMaxSide = 16384;
// Half-length of each cross arm in pixels, so each cross spans 81 pixels.
constexpr int kCrossArm = 40;
constexpr float kTestIpd = 0.063f;

// Empty pieces are skipped, so "1920xx1080" still gives two pieces. Trace of "1920x1080": the
// first piece ends at 4, start becomes 5; no separator is found, so end is 9, giving "1080", and
// start becomes 10, which ends the loop.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::optional<long long> parseInteger(std::string_view text) {
  // from_chars does not take a leading '+', so one is removed first; the whole text must be
  // consumed, and an out-of-range value gives an error, not a clipped number.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::pair<long long, long long> selfTestSize(const std::optional<std::string>& setting) {
  std::vector<long long> numbers;
  // Named, so that the pieces do not outlive the text they point into.
  const std::string text = setting.value_or("2880x1620");
  for (std::string_view piece : split(text, 'x')) {
    if (auto n = parseInteger(piece)) numbers.push_back(*n);
  }
  // "3840x2160" gives {3840, 2160}; "3840" or "1x2x3" gives the defaults. Negative values pass
  // here and are rejected by the caller's range check.
  if (numbers.size() != 2) return {kDefaultWidth, kDefaultHeight};
  return {numbers[0], numbers[1]};
}

// A private folder (mode 0700) holding one file made with mkstemp; both go when it ends.
class PrivateTempFile {
 public:
  // Each step stops at the first failure and leaves path_ empty; the destructor removes only what
  // was actually made, file before folder so rmdir finds it empty. An empty TMPDIR counts as
  // unset.
  PrivateTempFile() {
    const char* base = std::getenv("TMPDIR");
    std::string folder =
        (std::filesystem::path(base && *base ? base : "/tmp") / "kestrova-prompt-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    std::string file = folder + "/prompt-XXXXXX";
    const int fd = ::mkstemp(file.data());
    if (fd < 0) return;
    fd_ = fd;
    path_ = file;
  }
  ~PrivateTempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;

  // Writes `text` whole; a failed write leaves the file empty or short, which the overlay
  // reads as it is.
  void write(std::string_view text) {
    // Partial writes are continued from where they stopped; an error or a zero-byte write ends the
    // loop.
    for (std::size_t done = 0; fd_ >= 0 && done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string folder_, path_;
  int fd_ = -1;
};

}  // namespace

std::vector<float> parseFloatList(std::string_view text) {
  std::vector<float> values;
  for (std::string_view piece : split(text, ' ')) {
    // strtof needs a terminated string, so each piece is copied.
    const std::string owned(piece);
    char* end = nullptr;
    const float value = std::strtof(owned.c_str(), &end);
    // A value counts only when strtof consumed the whole piece, and since strtof skips leading
    // whitespace, a piece starting with a tab or newline is refused. Example: "0.1 -0.2 x 3" gives
    // 0.1, -0.2, 3.
    if (end == owned.c_str() + owned.size() &&
        !std::isspace(static_cast<unsigned char>(owned[0]))) {
      values.push_back(value);
    }
  }
  return values;
}

int runPromptSelfTest(const std::string& outputPath, const EnvLookup& env) {
  const auto [width, height] = selfTestSize(env("KESTROVA_PROMPT_SELFTEST_SIZE"));
  std::vector<float> tangents;
  if (const auto text = env("KESTROVA_PROMPT_SELFTEST_TANGENTS")) tangents = parseFloatList(*text);

  // Checked on the 64-bit values before the casts to int, so a huge setting cannot wrap into a
  // valid-looking size.
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    logLine("no pixel buffer");
    return 1;
  }
  BgraFrame picture = makeBgraFrame(static_cast<int>(width), static_cast<int>(height));
  // Each 4-byte group gets B, G and R of 0x30 and an opaque alpha.
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
    picture.pixels[i] = picture.pixels[i + 1] = picture.pixels[i + 2] = 0x30;
    picture.pixels[i + 3] = 0xFF;
  }
  // Points outside the picture are ignored, so crosses near an edge are clipped rather than
  // written out of bounds.
  auto mark = [&](long long x, long long y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::uint8_t* px = &picture.pixels[static_cast<std::size_t>(y) * picture.stride +
                                       static_cast<std::size_t>(x) * 4];
    px[0] = 0x20;
    px[1] = 0x20;
    px[2] = 0xFF;
    px[3] = 0xFF;
  };
  for (const PicturePoint& centre : GamePromptOverlay::centers(width, height, tangents, 0)) {
    // Non-finite or huge centres are skipped so that the conversion to long long is well defined.
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || std::abs(centre.x) > 1e9 ||
        std::abs(centre.y) > 1e9) {
      continue;
    }
    const auto x = static_cast<long long>(centre.x), y = static_cast<long long>(centre.y);
    for (int k = -kCrossArm; k <= kCrossArm; ++k) {
      mark(x + k, y);
      mark(x, y + k);
    }
  }

  // Held in an optional so the overlay can be built inside the block and still be used after the
  // file is gone.
  std::optional<GamePromptOverlay> overlay;
  {
    PrivateTempFile file;
    file.write(env("KESTROVA_PROMPT_SELFTEST_TEXT").value_or("Hold the trigger to start"));
    // An empty path means the temporary file could not be made, and the overlay then gets no file.
    overlay.emplace(file.path().empty() ? std::nullopt : std::optional<std::string>(file.path()));
    overlay->poll(0);
  }

  // writePng runs only when draw reported that it drew something.
  if (overlay->draw(picture, tangents, kTestIpd) && writePng(outputPath, picture)) {
    const auto centres = GamePromptOverlay::centers(width, height, tangents, kTestIpd);
    logLine(format("prompt selftest: %lldx%lld, centres (%.1f, %.1f) and (%.1f, %.1f) -> %s", width,
                   height, centres[0].x, centres[0].y, centres[1].x, centres[1].y,
                   outputPath.c_str()));
    return 0;
  }
  logLine("prompt selftest: nothing drawn");
  return 1;
}

}  // namespace kestrova::encoder
