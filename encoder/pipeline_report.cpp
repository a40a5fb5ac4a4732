/*
 * Turns counter snapshots into the fixed "Pipeline ..." line and the adaptive-bitrate input, and
 * writes pictures as PNG files. PipelineReport keeps the counters and time of its last report and
 * replaces both only after a line has been printed, so each line shows rates over exactly its own
 * interval. PNGs go to a temporary file in the target's folder that is renamed over the target
 * only after encoding and closing both succeed. SnapshotWriter throttles by its own last-attempt
 * time; the YUV overload converts only when a snapshot is due and then hands the pixels to the
 * BGRA overload.
 */
#include "encoder/pipeline_report.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

#include "encoder/log.h"

namespace kestrova::encoder {
namespace {

// Seconds between report lines; the first line comes at least this long after construction,
// because the last-report time starts at the construction time.
constexpr double kReportSpacing = 5;
constexpr double kSnapshotSpacing = 5;

// atomic_ref needs a non-const reference, hence the const_cast; the load itself is a sequentially
// consistent atomic read.
std::uint32_t loadShared(const std::uint32_t& field) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(field)).load();
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng reports errors by longjmp; nothing with a destructor lives between setjmp and the
// calls that may jump.
bool encodePng(std::FILE* file, const BgraFrame& picture) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Each row pointer starts stride bytes after the previous one, so any padding past width * 4
  // bytes is never read. The vector is built before setjmp, so it already exists when a jump lands
  // below.
  std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    rows[static_cast<std::size_t>(y)] =
        const_cast<png_bytep>(picture.pixels.data() + static_cast<std::size_t>(y) * picture.stride);
  }
  // A libpng error returns here with a nonzero value; both structs are freed and the file stays
  // open for the caller to close.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level 1 trades file size for encoding speed.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Rows are B, G, R, A in memory: swap to RGB order and drop the fourth byte.
  png_set_bgr(png);
  // With RGB output, PNG_FILLER_AFTER makes libpng drop the fourth byte of each pixel as it
  // writes.
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

PipelineReport::PipelineReport(PipelineReportParts parts, double now)
    : parts_(std::move(parts)), lastDiagnosticsAt_(now) {}

void PipelineReport::reportIfDue(double now) {
  // Once past the check the interval is at least 5 s, so rate() never divides by zero. Example:
  // 450 more captured frames over 5.0 s gives capture=90.0fps.
  const double interval = now - lastDiagnosticsAt_;
  if (interval < kReportSpacing) return;

  const PipelineCounters c = parts_.diagnostics.snapshot();
  const std::optional<std::string> peer = parts_.peerText();
  const PipelineCounters& last = lastDiagnostics_;
  auto rate = [interval](std::int64_t now, std::int64_t before) {
    return static_cast<double>(now - before) / interval;
  };
  const double capture = rate(c.capturedFrameCount, last.capturedFrameCount);
  const std::int64_t sendErrors = c.videoPacketSendErrorCount - last.videoPacketSendErrorCount;
  const std::int64_t networkDrops = c.droppedTransportFrames - last.droppedTransportFrames;
  // UDP Mbps is the byte delta times 8 over a million per second: 3,125,000 bytes in 5 s gives
  // 5.00. poseAge prints -1 when no pose has been received.
  logLine(format(
      "Pipeline %.1fs source=%u capture=%.1ffps submit=%.1ffps encoded=%.1ffps sent=%.1ffps "
      "UDP=%.2fMbps bitrate=%.1fMbps packets=%lld sendErrors=%lld networkDrops=%lld "
      "encoderDrops=%lld pose=%.1fHz poseAge=%.2fs peer=%s",
      interval, loadShared(parts_.memory.header.captureSourceMode), capture,
      rate(c.submittedFrameCount, last.submittedFrameCount),
      rate(c.compressedFrameCount, last.compressedFrameCount),
      rate(c.transmittedFrameCount, last.transmittedFrameCount),
      rate(c.videoBytesSent, last.videoBytesSent) * 8 / 1'000'000,
      parts_.bitrate.current() / 1'000'000.0,
      static_cast<long long>(c.sentVideoPacketCount - last.sentVideoPacketCount),
      static_cast<long long>(sendErrors), static_cast<long long>(networkDrops),
      static_cast<long long>(parts_.droppedEncoderFrames()),
      rate(c.posePacketCount, last.posePacketCount),
      c.lastPoseReceivedAt > 0 ? now - c.lastPoseReceivedAt : -1.0, peer ? peer->c_str() : "none"));

  const std::function<void(std::int32_t)> session = parts_.sessionBitrate();
  // With a UDP peer, send errors plus network drops are the loss count; otherwise the bridge's
  // link-trouble count is used only when that export is bound and a client is connected. With
  // neither, the bitrate is left alone this round.
  if (peer) {
    parts_.bitrate.update(sendErrors + networkDrops, interval, session);
  } else if (parts_.bridge && parts_.bridge->linkTrouble && parts_.bridge->connected()) {
    parts_.bitrate.update(parts_.bridge->linkTrouble(), interval, session);
  }

  // Each frame's share of the bitrate follows the source's rate.
  if (capture > 0 && parts_.expectedFrameRate) {
    // Example: 59.6 fps becomes 60; 0.3 fps rounds to 0 and is raised to 1.
    parts_.expectedFrameRate(std::clamp(std::round(capture), 1.0, 90.0));
  }

  // Stored only after a line was printed, so the next deltas start where this line ended.
  lastDiagnostics_ = c;
  lastDiagnosticsAt_ = now;
}

bool writePng(const std::filesystem::path& path, const BgraFrame& picture) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() < static_cast<std::size_t>(picture.stride) * picture.height) {
    return false;
  }
  // Written beside the target and renamed over it, so a reader never sees half a picture.
  std::string temp = (path.parent_path() / ".png-XXXXXX").string();
  // A bare file name has an empty parent, so the temporary goes into the working folder, the same
  // folder as the target.
  if (path.parent_path().empty()) temp = ".png-XXXXXX";
  // mkstemp rewrites the XXXXXX in place, so temp holds the real name from here on.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "wb"));
  if (!file) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  const bool encoded = encodePng(file.get(), picture);
  // Released first so the deleter cannot close the file a second time; the result of fclose counts
  // because buffered data is only flushed at close.
  const bool closed = std::fclose(file.release()) == 0;
  // The target is replaced only when encoding and closing both succeeded; on any failure the
  // temporary is removed and the target is left as it was.
  if (!encoded || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

SnapshotWriter::SnapshotWriter(std::optional<std::string> directory,
                               std::function<std::time_t()> wallClock)
    : directory_(std::move(directory)), wallClock_(std::move(wallClock)) {}

void SnapshotWriter::writeIfDue(const BgraFrame& picture, double now) {
  if (!directory_ || now - lastSnapshotAt_ < kSnapshotSpacing) return;
  // Set before trying, so a failing folder is tried again only after the same pause.
  lastSnapshotAt_ = now;
  // An existing file with the same name is replaced by the rename in writePng.
  const std::filesystem::path file =
      std::filesystem::path(*directory_) /
      ("frame-" + std::to_string(static_cast<long long>(wallClock_())) + ".png");
  writePng(file, picture);
}

void SnapshotWriter::writeIfDue(const YuvFrame& picture, double now) {
  if (!directory_ || now - lastSnapshotAt_ < kSnapshotSpacing) return;
  // The check is repeated here so the conversion is paid for only when a snapshot is due; the
  // inner call then passes its own check because `now` and lastSnapshotAt_ are unchanged.
  BgraFrame pixels = makeBgraFrame(picture.width, picture.height);
  yuvToBgra(picture, pixels);
  writeIfDue(pixels, now);
}

}  // namespace kestrova::encoder
