// kestrova-headset-client: plays the headset app on the encoder's UDP link. Says HELLO_VR,
// reassembles video chunks into access units, decodes each with libavcodec and prints one line
// per frame, eye-frustum ("vtan"), statistics ("stat") and game-audio ("audio") datagram, then
// a summary. The audio summary gives the frequency of the first channel's tone, measured over
// the longest run of packets without a gap.
//   --port N              the encoder's port (default 9999), always on 127.0.0.1
//   --duration-ms N       how long to listen (default 3000)
//   --frames N            stop after N decoded frames (default: no limit)
//   --pose-bytes N        send one pose datagram of N bytes after hello (bytes: see posePattern)
//   --stats TEXT          send "CLIENT_STATS TEXT" after hello
//   --check-pattern W H   compare each picture with the test pattern whose number is the
//                         frame's timestamp (the writer puts it there) and print its PSNR
//   --head X,Y,Z          send a head pose at that position every 10 ms, with both hands
//                         tracked, as the headset app does while worn
//   --right-buttons N     the right controller's button bits held in those poses
//   --check-eyes          say which test pattern each eye half of each picture is (the test
//                         game draws picture 2k in the left eye and 2k+1 in the right)
//   --png PATH            write the first decoded picture's luma there as a grey PNG
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <png.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/headset_app_client/eye_matcher.h"
#include "tools/headset_app_client/hevc_decoder.h"
#include "tools/shared_frame/test_pattern.h"

namespace {

std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
float f32(const std::uint8_t* p) {
  const std::uint32_t bits = u32(p);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
double f64(const std::uint8_t* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

struct PartialFrame {
  std::uint32_t total = 0;
  std::uint32_t received = 0;
  std::vector<bool> have;
  std::vector<std::uint8_t> bytes;
  double timestamp = 0;
};

// Rising zero crossings of one channel over packets in sequence; a gap starts a new run.
class ToneMeter {
 public:
  void add(std::uint32_t sequence, std::uint32_t rate, const std::int16_t* samples,
           std::size_t frames, std::size_t stride) {
    if (!started_ || sequence != lastSequence_ + 1 || rate != rate_) endRun();
    started_ = true;
    lastSequence_ = sequence;
    rate_ = rate;
    for (std::size_t f = 0; f < frames; ++f, ++index_) {
      const int s = samples[f * stride];
      if (havePrevious_ && previous_ < 0 && s >= 0) {
        const double at = static_cast<double>(index_ - 1) +
                          static_cast<double>(-previous_) / static_cast<double>(s - previous_);
        if (crossings_ == 0) first_ = at;
        last_ = at;
        ++crossings_;
      }
      previous_ = s;
      havePrevious_ = true;
    }
  }
  // Hz, or 0 when no run held two crossings.
  double frequency() {
    endRun();
    return best_;
  }

 private:
  void endRun() {
    if (crossings_ >= 2 && last_ - first_ > bestSpan_) {
      bestSpan_ = last_ - first_;
      best_ = static_cast<double>(crossings_ - 1) * rate_ / bestSpan_;
    }
    crossings_ = 0;
    index_ = 0;
    havePrevious_ = false;
  }
  bool started_ = false, havePrevious_ = false;
  std::uint32_t lastSequence_ = 0, rate_ = 0;
  std::size_t index_ = 0;
  long crossings_ = 0;
  int previous_ = 0;
  double first_ = 0, last_ = 0, best_ = 0, bestSpan_ = 0;
};

// One whole line on standard output; the eye checker prints from its own thread.
std::mutex printLock;
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard lock(printLock);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// printf into a string, for lines built from pieces.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return std::string(
      buffer, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// CLOCK_MONOTONIC in microseconds: the same clock in every process on this machine, so the
// game's submit and this decode can be compared.
long long monotonicMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

void putU32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putF32(std::uint8_t* at, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  putU32(at, bits);
}
void putF64(std::uint8_t* at, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// A 271-byte pose datagram: the head at `head` looking ahead, both hands tracked 0.3 m to
// its sides, the right hand's buttons held.
std::vector<std::uint8_t> poseDatagram(double timestamp, const std::array<float, 3>& head,
                                       std::uint32_t rightButtons) {
  std::vector<std::uint8_t> d(271, 0);
  std::memcpy(d.data(), "POSE", 4);
  putF64(d.data() + 8, timestamp);
  auto matrix = [&](std::size_t at, float x, float y, float z) {
    for (int i = 0; i < 4; ++i) putF32(d.data() + at + 4 * (i * 5), 1.0f);  // diagonal
    putF32(d.data() + at + 48, x);
    putF32(d.data() + at + 52, y);
    putF32(d.data() + at + 56, z);
  };
  matrix(16, head[0], head[1], head[2]);
  matrix(80, head[0] - 0.3f, head[1] - 0.4f, head[2] - 0.3f);
  matrix(144, head[0] + 0.3f, head[1] - 0.4f, head[2] - 0.3f);
  d[208] = 2;  // both hands tracked
  d[209] = 2;
  putU32(d.data() + 212, rightButtons);
  const float tangents[8] = {-1, 1, 1, -1, -1, 1, 1, -1};
  for (int i = 0; i < 8; ++i) putF32(d.data() + 236 + 4 * i, tangents[i]);
  d[270] = 1;  // head valid
  return d;
}

bool writeGreyPng(const std::string& path, const kestrova::testing::DecodedPicture& picture) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (png && info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
      png_write_row(png, picture.luma.data() + static_cast<std::size_t>(y) * picture.width);
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 9999;
  long durationMs = 3000, frameLimit = -1, poseBytes = 0;
  std::string stats;
  int patternWidth = 0, patternHeight = 0;
  std::optional<std::array<float, 3>> head;
  std::uint32_t rightButtons = 0;
  bool checkEyes = false;
  std::string pngPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kestrova-headset-client: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port")
      port = std::atoi(next());
    else if (arg == "--duration-ms")
      durationMs = std::atol(next());
    else if (arg == "--frames")
      frameLimit = std::atol(next());
    else if (arg == "--pose-bytes")
      poseBytes = std::atol(next());
    else if (arg == "--stats")
      stats = next();
    else if (arg == "--head") {
      std::array<float, 3> at{};
      if (std::sscanf(next(), "%f,%f,%f", &at[0], &at[1], &at[2]) != 3) {
        std::fprintf(stderr, "kestrova-headset-client: --head wants X,Y,Z\n");
        return 2;
      }
      head = at;
    } else if (arg == "--right-buttons")
      rightButtons = static_cast<std::uint32_t>(std::strtoul(next(), nullptr, 0));
    else if (arg == "--check-eyes")
      checkEyes = true;
    else if (arg == "--png")
      pngPath = next();
    else if (arg == "--check-pattern") {
      patternWidth = std::atoi(next());
      patternHeight = std::atoi(next());
    } else {
      std::fprintf(stderr,
                   "usage: kestrova-headset-client [--port N] [--duration-ms N] "
                   "[--frames N] [--pose-bytes N] [--stats TEXT] "
                   "[--check-pattern W H] [--head X,Y,Z] [--right-buttons N] "
                   "[--check-eyes] [--png PATH]\n");
      return 2;
    }
  }

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in encoder{};
  encoder.sin_family = AF_INET;
  encoder.sin_port = htons(static_cast<std::uint16_t>(port));
  encoder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&encoder), sizeof encoder) != 0) {
    std::perror("kestrova-headset-client: socket");
    return 1;
  }
  int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::send(fd, "HELLO_VR", 8, 0);
  if (!stats.empty()) {
    const std::string text = "CLIENT_STATS " + stats;
    ::send(fd, text.data(), text.size(), 0);
  }
  if (poseBytes > 0) {
    // Byte i (from 8 on) is (i * 7 + 3) mod 256, so a reader can tell every field's source.
    std::vector<std::uint8_t> pose(static_cast<std::size_t>(poseBytes));
    for (std::size_t i = 0; i < pose.size(); ++i) pose[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::uint8_t magic[4] = {'P', 'O', 'S', 'E'};
    std::memcpy(pose.data(), magic, 4);
    ::send(fd, pose.data(), pose.size(), 0);
  }
  say("client ready");

  kestrova::testing::HevcDecoder decoder;
  std::map<std::uint32_t, PartialFrame> partial;
  long decoded = 0, keyFrames = 0, errors = 0, vtan = 0, stat = 0, audio = 0;
  ToneMeter tone;
  std::vector<std::int16_t> samples;
  std::vector<std::uint8_t> datagram(65536);
  std::optional<kestrova::testing::EyeChecker> eyes;
  if (checkEyes) {
    eyes.emplace(
        [](std::uint64_t seq, const kestrova::testing::EyeMatcher::Match& left,
           const kestrova::testing::EyeMatcher::Match& right, long long decodedUs) {
          say("eyes seq=%" PRIu64 " left=%u right=%u psnr=%.1f,%.1f decoded_us=%lld", seq,
              left.picture, right.picture, left.psnr, right.psnr, decodedUs);
        },
        [](std::uint64_t skipped) { say("eyes-skipped count=%" PRIu64, skipped); });
  }
  bool pngWritten = false;
  long posesSent = 0;
  auto nextPose = std::chrono::steady_clock::now();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
  while (std::chrono::steady_clock::now() < end && (frameLimit < 0 || decoded < frameLimit)) {
    if (head && std::chrono::steady_clock::now() >= nextPose) {
      const auto pose = poseDatagram(static_cast<double>(monotonicMicros()) / 1e6, *head,
                                     rightButtons);
      if (::send(fd, pose.data(), pose.size(), 0) == static_cast<ssize_t>(pose.size())) {
        ++posesSent;
      }
      nextPose += std::chrono::milliseconds(10);
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, head ? 5 : 50) <= 0) continue;
    const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
    if (n < 4) continue;
    const std::uint8_t* d = datagram.data();
    const std::uint32_t magic = u32(d);
    if (magic == 0x4E415456) {  // "VTAN"
      ++vtan;
      std::string line = formatted("vtan bytes=%zd", n);
      for (int i = 0; i < 8 && 4 + 4 * i + 4 <= n; ++i)
        line += formatted(" %.3f", f32(d + 4 + 4 * i));
      say("%s", line.c_str());
    } else if (magic == 0x54415453 && n >= 24) {  // "STAT"
      ++stat;
      say("stat bytes=%zd capture=%.1f encoded=%.1f sent=%.1f bitrate=%.1f audio=%.1f", n,
          f32(d + 4), f32(d + 8), f32(d + 12), f32(d + 16), f32(d + 20));
    } else if (magic == 0x49445541 && n >= 20) {  // "AUDI"
      const std::uint32_t seq = u32(d + 4), rate = u32(d + 8), channels = u32(d + 12);
      const std::uint32_t frames = u32(d + 16);
      if (channels < 1 || channels > 2 || frames != 480 ||
          static_cast<std::size_t>(n) != 20 + static_cast<std::size_t>(channels) * frames * 2) {
        say("bad audio seq=%u bytes=%zd channels=%u frames=%u", seq, n, channels, frames);
        continue;
      }
      ++audio;
      samples.resize(static_cast<std::size_t>(channels) * frames);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(d[20 + 2 * i] | d[21 + 2 * i] << 8);
      }
      std::string line =
          formatted("audio seq=%u bytes=%zd rate=%u channels=%u frames=%u samples=", seq, n, rate,
                    channels, frames);
      for (std::size_t i = 0; i < 8; ++i) line += formatted(i ? ",%d" : "%d", samples[i]);
      say("%s", line.c_str());
      tone.add(seq, rate, samples.data(), frames, channels);
    } else if (magic == 0x4B535452 && n >= 96) {  // video chunk
      const std::uint32_t seq = u32(d + 4), index = u32(d + 8), total = u32(d + 12);
      const std::uint32_t offset = u32(d + 16), size = u32(d + 20);
      if (total == 0 || index >= total || size > 1100 || 96 + size > static_cast<std::size_t>(n) ||
          offset != index * 1100) {
        say("bad chunk seq=%u index=%u total=%u size=%u", seq, index, total, size);
        continue;
      }
      PartialFrame& frame = partial[seq];
      if (frame.total == 0) {
        frame.total = total;
        frame.have.assign(total, false);
        frame.bytes.assign(static_cast<std::size_t>(total) * 1100, 0);
        frame.timestamp = f64(d + 24);
      }
      if (frame.total != total || frame.have[index]) continue;
      frame.have[index] = true;
      ++frame.received;
      std::memcpy(frame.bytes.data() + offset, d + 96, size);
      if (index == total - 1) frame.bytes.resize(static_cast<std::size_t>(offset) + size);
      if (frame.received != frame.total) continue;

      const auto types = kestrova::testing::nalTypes(frame.bytes);
      const bool params = types.size() >= 3 && types[0] == 32 && types[1] == 33 && types[2] == 34;
      std::vector<kestrova::testing::DecodedPicture> pictures;
      const bool ok = decoder.decode(frame.bytes, seq, pictures);
      // Stamped as soon as the picture exists: matching eyes is the client's own work.
      const long long decodedUs = monotonicMicros();
      if (!ok) ++errors;
      for (const auto& picture : pictures) {
        ++decoded;
        keyFrames += picture.keyFrame;
        std::string line = formatted(
            "frame seq=%u bytes=%zu key=%d params=%d decoded=%dx%d depth=%d timestamp=%.0f", seq,
            frame.bytes.size(), picture.keyFrame ? 1 : 0, params ? 1 : 0, picture.width,
            picture.height, picture.bitDepth, frame.timestamp);
        if (patternWidth > 0 && picture.width == patternWidth && picture.height == patternHeight) {
          const auto expected = kestrova::testing::expectedLuma(
              kestrova::testing::testPattern(static_cast<std::uint32_t>(frame.timestamp),
                                             static_cast<std::uint32_t>(patternWidth),
                                             static_cast<std::uint32_t>(patternHeight)),
              patternWidth, patternHeight);
          line += formatted(" psnr=%.1f", kestrova::testing::psnr(picture.luma, expected));
        }
        say("%s", line.c_str());
        if (eyes) eyes->add(seq, picture, decodedUs);
        if (!pngPath.empty() && !pngWritten) {
          pngWritten = writeGreyPng(pngPath, picture);
          say("png %s %s", pngPath.c_str(), pngWritten ? "written" : "not written");
        }
      }
      if (!ok) say("decode error seq=%u", seq);
      // Older frames still missing chunks will not complete now.
      partial.erase(partial.begin(), partial.upper_bound(seq));
    }
  }
  if (eyes) eyes->finish();
  say("audio summary packets=%ld frequency=%.1f", audio, tone.frequency());
  say("summary frames=%ld keyframes=%ld errors=%ld vtan=%ld stat=%ld poses=%ld", decoded, keyFrames,
      errors, vtan, stat, posesSent);
  ::close(fd);
  return errors == 0 ? 0 : 1;
}
