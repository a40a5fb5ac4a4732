// Torvenc, a test writer publishing frames and the headset-app client, all as on a real
// machine: real processes, loopback UDP, a temporary HOME and prefix.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "encoder/log.h"
#include "shared/shared_frame_memory.h"
#include "tests/support/test_support.h"
#include "tools/headset_app_client/hevc_decoder.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::encoder {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;

constexpr std::uint32_t kWidth = 256, kHeight = 128;

// Publishes test-pattern frames, by default at 60 Hz; each frame's timestamp and pattern number
// is its slot sequence.
class Publisher {
 public:
  explicit Publisher(SharedFrameMemory& mem, std::uint32_t width = kWidth,
                     std::uint32_t height = kHeight, std::chrono::milliseconds period = 16ms)
      : thread_([&mem, width, height, period](std::stop_token stop) {
          std::uint32_t counter = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            FrameMeta meta;
            meta.width = width;
            meta.height = height;
            meta.visionTimestamp = counter + 1;
            const auto pixels = testing::testPattern(counter + 1, width, height);
            publishFrame(mem, counter, meta, pixels.data(), width * 4);
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}

 private:
  std::jthread thread_;
};

struct Session {
  explicit Session(std::map<std::string, std::string> extraEnv = {}) {
    std::filesystem::create_directories(dir / "prefix/drive_c");
    opened = createSharedFrameMemory(dir / "prefix/drive_c/vr_shared_frame.dat");
    port = kestrova::testing::freeUdpPort();
    extraEnv.emplace("HOME", dir.path().string());
    extraEnv.emplace("WINEPREFIX", (dir / "prefix").string());
    extraEnv.emplace("KESTROVA_VISION_PORT", std::to_string(port));
    extraEnv.emplace("KESTROVA_STREAM_FIXED_SIZE", "1");
    extraEnv.emplace("KESTROVA_STREAM_WIDTH", std::to_string(kWidth));
    extraEnv.emplace("KESTROVA_STREAM_HEIGHT", std::to_string(kHeight));
    env = extraEnv;
  }
  SharedFrameMemory& memory() { return *opened.mapping.memory(); }
  std::vector<std::string> client(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {HEADSET_CLIENT, "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess process(argv);
    const auto status = process.wait(30s);
    EXPECT_EQ(status, std::optional<int>(0)) << process.output() << process.errorOutput();
    std::vector<std::string> lines;
    std::istringstream in(process.output());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir;
  SharedMapResult opened;
  std::uint16_t port = 0;
  std::map<std::string, std::string> env;
};

int count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix);
  return n;
}

TEST(HeadsetLinkProcess, StreamsDecodableFramesFrustumStatisticsAndTakesPoses) {
  // No D-Bus, so no Avahi: the link must work without its advertisement.
  Session session(std::map<std::string, std::string>{
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrova"}});
  Publisher publisher(session.memory());
  ChildProcess torvenc({TORVENC}, session.env);
  ASSERT_TRUE(torvenc.waitForLine("Starting native read loop and UDP transmission on port", 20s))
      << torvenc.output();
  ASSERT_TRUE(torvenc.waitForLine("HEVC encoder ready: 256x128 Main10", 20s)) << torvenc.output();

  const auto first =
      session.client({"--frames", "20", "--duration-ms", "15000", "--pose-bytes", "271",
                      "--check-pattern", std::to_string(kWidth), std::to_string(kHeight)});
  std::vector<std::string> frames;
  for (const auto& l : first) {
    if (l.starts_with("frame ")) frames.push_back(l);
  }
  ASSERT_EQ(frames.size(), 20u) << ::testing::PrintToString(first);
  EXPECT_NE(frames[0].find("key=1 params=1"), std::string::npos) << frames[0];
  const std::regex psnr(R"(psnr=([0-9.]+))");
  for (const auto& f : frames) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(f, m, psnr)) << f;
    EXPECT_GT(std::stod(m[1]), 30.0) << f;
    EXPECT_NE(f.find("decoded=256x128 depth=10"), std::string::npos) << f;
  }
  EXPECT_EQ(count(first, "decode error"), 0);

  SharedHands hands{};
  ASSERT_TRUE(readSharedHands(session.memory(), hands));
  const auto* record = reinterpret_cast<const std::uint8_t*>(&hands);
  auto sent = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); };
  EXPECT_EQ(record[0], sent(16)) << "head matrix";
  EXPECT_EQ(record[244], sent(8)) << "pose timestamp";
  EXPECT_EQ(record[286], sent(270)) << "head valid";
  EXPECT_EQ(hands.extendedValid, 0);

  // The driver publishes the session's frustum; a second app connection takes over.
  EyeTangentPair tangents{{-1.25f, 1.0f, -1.5f, 1.125f}, {-1.0f, 1.25f, -1.5f, 1.125f}};
  ASSERT_TRUE(writeSourceProjection(session.memory(), tangents));
  const auto second = session.client({"--duration-ms", "3500", "--pose-bytes", "319"});
  const int vtan = count(second, "vtan bytes=36 -1.250 1.000 -1.500 1.125 -1.000 1.250");
  EXPECT_EQ(vtan, count(second, "vtan "));
  EXPECT_GE(vtan, 2);
  EXPECT_LE(vtan, 5);
  const int stat = count(second, "stat bytes=24 ");
  EXPECT_GE(stat, 2);
  EXPECT_LE(stat, 5);
  ASSERT_TRUE(readSharedHands(session.memory(), hands));
  EXPECT_EQ(hands.extendedValid, 1);
  EXPECT_EQ(record[232], sent(271)) << "left velocity";

  const auto frustum = torvenc.waitForLine("SteamVR eye frustum sent to Vision Pro: ", 10s);
  ASSERT_TRUE(frustum) << torvenc.output();
  EXPECT_EQ(*frustum,
            "SteamVR eye frustum sent to Vision Pro: -1.250 1.000 -1.500 1.125 -1.000 1.250 "
            "-1.500 1.125");
  int bonjourLines = 0;
  std::istringstream out(torvenc.output());
  for (std::string line; std::getline(out, line);) bonjourLines += line.starts_with("Bonjour");
  EXPECT_EQ(bonjourLines, 1) << torvenc.output();
}

// Datagrams from thousands of loopback sources, each its own socket on its own address, while
// the headset app streams: the stream goes on and the log stays short.
TEST(HeadsetLinkProcess, SpoofedSourcesNeitherStopTheStreamNorFillTheLog) {
  Session session;
  Publisher publisher(session.memory());
  ChildProcess torvenc({TORVENC}, session.env);
  ASSERT_TRUE(torvenc.waitForLine("HEVC encoder ready: 256x128", 20s)) << torvenc.output();
  ChildProcess client(
      {HEADSET_CLIENT, "--port", std::to_string(session.port), "--duration-ms", "30000"});
  ASSERT_TRUE(client.waitForLine("frame seq=", 20s)) << client.output();

  constexpr int kSources = 5000;
  sockaddr_in encoder{};
  encoder.sin_family = AF_INET;
  encoder.sin_port = htons(session.port);
  encoder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string junk[] = {"x", "CLIENT_STATS incomplete=1", "hello_vr", std::string(300, 'j')};
  int sent = 0;
  for (int i = 0; i < kSources; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F010000u + static_cast<std::uint32_t>(i));  // 127.1.x.y
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
      const std::string& d = junk[i % 4];
      sent += ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&encoder),
                       sizeof encoder) == static_cast<ssize_t>(d.size());
    }
    ::close(fd);
  }
  ASSERT_GT(sent, kSources / 2);

  // Still streaming after the flood: ten more pictures, no decode errors.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.waitForLine("frame seq=", 20s)) << client.output();
  }
  client.stop();
  EXPECT_EQ(client.output().find("decode error"), std::string::npos) << client.output();
  torvenc.stop();
  int flowLines = 0;
  std::istringstream out(torvenc.output());
  for (std::string line; std::getline(out, line);) {
    flowLines += line.starts_with("Vision Pro flow ready: ");
  }
  // The flood's lines are a window's budget, or two when the flood spans a window's end.
  constexpr int kBudget = static_cast<int>(SourceLineThinner::kLinesPerWindow);
  EXPECT_GE(flowLines, kBudget);
  EXPECT_LE(flowLines, 2 * kBudget + 1) << torvenc.output();
}

// One sender's poses at up to 20 kHz for ten seconds (held below full speed so that tests
// running beside it keep their processors): a few lines in the log, which the application reads
// only the end of, and the Pipeline line still counts them all.
TEST(HeadsetLinkProcess, APoseFloodAddsAFewLinesAndEveryPoseIsCounted) {
  Session session;
  ChildProcess torvenc({TORVENC}, session.env);
  ASSERT_TRUE(torvenc.waitForLine("Starting native read loop", 20s)) << torvenc.output();

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in encoder{};
  encoder.sin_family = AF_INET;
  encoder.sin_port = htons(session.port);
  encoder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string pose(271, '\0');
  std::memcpy(pose.data(), "POSE", 4);
  const auto end = std::chrono::steady_clock::now() + 10s;
  long sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 100; ++i) {
      sent += ::sendto(fd, pose.data(), pose.size(), 0, reinterpret_cast<sockaddr*>(&encoder),
                       sizeof encoder) == static_cast<ssize_t>(pose.size());
    }
    std::this_thread::sleep_for(5ms);
  }
  ::close(fd);
  ASSERT_GT(sent, 20'000);
  // The Pipeline lines of the periods within the flood count what arrived.
  double fastest = 0;
  for (int i = 0; i < 4 && fastest <= 1000; ++i) {
    const auto line = torvenc.waitForLine("Pipeline ", 30s);
    std::smatch rate;
    if (!line || !std::regex_search(*line, rate, std::regex(R"( pose=([0-9.]+)Hz )"))) break;
    fastest = std::max(fastest, std::stod(rate[1]));
  }
  torvenc.stop();
  const std::string out = torvenc.output();
  std::vector<std::string> poseLines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Received Vision Pro pose packet ")) poseLines.push_back(line);
  }
  ASSERT_FALSE(poseLines.empty()) << out;
  EXPECT_EQ(poseLines[0], "Received Vision Pro pose packet #1 (271 bytes)");
  EXPECT_LE(poseLines.size(), 3u) << out.substr(0, 4000);
  EXPECT_GT(fastest, 1000) << out.substr(0, 4000);
}

// The encoder as the runtime's scripts start it: standard output and error appended to
// torvenc.log, which nobody reads while it is written.
class LoggedTorvenc {
 public:
  explicit LoggedTorvenc(const Session& session)
      : log_(session.dir / "torvenc.log"),
        process_({"/bin/sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", TORVENC, log_.string()},
                 session.env) {}
  std::string text() const { return kestrova::testing::readFile(log_); }
  std::size_t size() const {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(log_, error);
    return error ? 0 : static_cast<std::size_t>(bytes);
  }
  bool waitFor(const std::string& needle, std::chrono::milliseconds bound) const {
    return kestrova::testing::eventuallyWithin(
        bound, [&] { return text().find(needle) != std::string::npos; });
  }
  void stop() { process_.stop(); }

 private:
  std::filesystem::path log_;
  ChildProcess process_;
};

// Where each line that begins with "Pipeline " begins.
std::vector<std::size_t> pipelineStarts(const std::string& log) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < log.size();) {
    if (log.compare(at, 9, "Pipeline ") == 0) starts.push_back(at);
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return starts;
}

// UDP sockets bound to loopback sources, closed with the object.
struct Senders {
  ~Senders() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

struct StatisticsFloodCase {
  const char* name;
  bool manyAddresses;  // else many ports of 127.0.0.1
  friend void PrintTo(const StatisticsFloodCase& c, std::ostream* os) { *os << c.name; }
};
class StatisticsFlood : public ::testing::TestWithParam<StatisticsFloodCase> {};

// Ten seconds of 250 senders each sending a pose (which makes it the peer) and then statistics of
// broken bytes, as one host can from many ports or many addresses, while frames are encoded:
// the log grows by a few lines, and the end of it the application reads (its last 6,000 bytes)
// holds a Pipeline line at every moment from the first one on.
TEST_P(StatisticsFlood, TheLogGrowsLittleAndItsEndAlwaysHoldsAPipelineLine) {
  Session session;
  Publisher publisher(session.memory());
  LoggedTorvenc torvenc(session);
  ASSERT_TRUE(torvenc.waitFor("HEVC encoder ready: ", 20s)) << torvenc.text();

  Senders senders;
  for (std::uint32_t i = 0; i < 250; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    senders.fds.push_back(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(GetParam().manyAddresses ? 0x7F050001u + i : INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << i;
  }
  sockaddr_in encoder{};
  encoder.sin_family = AF_INET;
  encoder.sin_port = htons(session.port);
  encoder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string pose = "POSE" + std::string(271 - 4, '\0');
  const std::string statistics = "CLIENT_STATS " + std::string(1200 - 13, '\xFF');

  constexpr std::size_t kGrowthBound = 16 * 1024, kTailBytes = 6000;
  const std::size_t before = torvenc.size();
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Past the bound the test has failed; an encoder that writes a line per pair would go on
  // adding megabytes a second.
  while (std::chrono::steady_clock::now() < end && torvenc.size() - before <= kGrowthBound) {
    for (int fd : senders.fds) {
      for (const std::string* datagram : {&pose, &statistics}) {
        ::sendto(fd, datagram->data(), datagram->size(), 0, reinterpret_cast<sockaddr*>(&encoder),
                 sizeof encoder);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t grown = torvenc.size() - before;
  // The end read after the flood's last lines too: one more Pipeline line.
  const std::size_t seen = pipelineStarts(torvenc.text()).size();
  EXPECT_TRUE(kestrova::testing::eventuallyWithin(
      10s, [&] { return pipelineStarts(torvenc.text()).size() > seen; }));
  torvenc.stop();

  const std::string log = torvenc.text();
  EXPECT_LE(grown, kGrowthBound);
  EXPECT_NE(log.find("Headset diagnostics uptime="), std::string::npos) << "the flood arrived";
  const std::vector<std::size_t> starts = pipelineStarts(log);
  ASSERT_FALSE(starts.empty()) << log.substr(0, 4000);
  std::vector<std::size_t> gaps;
  for (std::size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  gaps.push_back(log.size() - starts.back());
  for (std::size_t gap : gaps) EXPECT_LE(gap, kTailBytes) << ::testing::PrintToString(gaps);
}

INSTANTIATE_TEST_SUITE_P(From, StatisticsFlood,
                         ::testing::Values(StatisticsFloodCase{"PortsOfOneAddress", false},
                                           StatisticsFloodCase{"ManyAddresses", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With nobody else sending, the headset's first statistics are written as they came.
TEST(HeadsetLinkProcess, TheHeadsetsFirstStatisticsAreWritten) {
  Session session;
  ChildProcess torvenc({TORVENC}, session.env);
  ASSERT_TRUE(torvenc.waitForLine("Starting native read loop", 20s)) << torvenc.output();
  ChildProcess client({HEADSET_CLIENT, "--port", std::to_string(session.port), "--duration-ms",
                       "5000", "--stats", "fps=90.0 latency=21.5 incomplete=0"});
  const auto line = torvenc.waitForLine("Headset diagnostics uptime=", 10s);
  ASSERT_TRUE(line) << torvenc.output();
  EXPECT_TRUE(
      std::regex_match(*line, std::regex(R"(Headset diagnostics uptime=[0-9]+\.[0-9]{3} )"
                                         R"(CLIENT_STATS fps=90\.0 latency=21\.5 incomplete=0)")))
      << *line;
}

// The encoder's stage trace: each stage's stamps by key, and each stream sequence's hand-overs
// to x265 (a frame waiting for x265 is replaced by a newer one under the same sequence).
struct StageTrace {
  // stage -> key -> times, in the order written.
  std::map<std::string, std::map<std::uint64_t, std::vector<long long>>> stamps;
  // stream sequence -> {time, slot} of each hand-over, in the order written.
  std::map<std::uint64_t, std::vector<std::pair<long long, std::uint64_t>>> submitted;

  // The slot last handed over under `stream` no later than `at`.
  std::optional<std::uint64_t> slotSubmitted(std::uint64_t stream, long long at) const {
    std::optional<std::pair<long long, std::uint64_t>> last;
    if (const auto found = submitted.find(stream); found != submitted.end()) {
      for (const auto& submit : found->second) {
        if (submit.first <= at && (!last || submit.first >= last->first)) last = submit;
      }
    }
    if (!last) return std::nullopt;
    return last->second;
  }
};

StageTrace readStageTrace(const std::filesystem::path& path) {
  StageTrace trace;
  const std::regex line(
      R"(^(\w+) (slot|stream)=(\d+)(?: stream=(\d+))?(?: ts_us=-?\d+)? us=(\d+)$)");
  std::istringstream in(kestrova::testing::readFile(path));
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const std::uint64_t key = std::stoull(m[3]);
    const long long at = std::stoll(m[5]);
    if (m[4].matched) trace.submitted[std::stoull(m[4])].emplace_back(at, key);
    trace.stamps[m[1]][m[4].matched ? std::stoull(m[4]) : key].push_back(at);
  }
  return trace;
}

// The headset app is the video peer before the game publishes anything: the first frame x265
// encodes is the first picture the app decodes, a key frame with its parameter sets. Which slot
// that is depends on the machine: x265 starts at the first frame, and a slot published meanwhile
// replaces the first while it waits. With the bench's trace on, every picture the app decoded
// can be followed back through the encoder's stamps to its slot.
TEST(HeadsetLinkProcess, FirstFrameTakenIsTheAppsFirstPicture) {
  Session session(std::map<std::string, std::string>{{"KESTROVA_STREAM_WIDTH", "640"},
                                                     {"KESTROVA_STREAM_HEIGHT", "360"}});
  const std::filesystem::path tracePath = session.dir / "stage-trace.txt";
  session.env.emplace("KESTROVA_STAGE_TRACE", tracePath.string());
  ChildProcess torvenc({TORVENC}, session.env);
  ASSERT_TRUE(torvenc.waitForLine("Starting native read loop", 20s)) << torvenc.output();
  ChildProcess client({HEADSET_CLIENT, "--port", std::to_string(session.port), "--duration-ms",
                       "30000", "--frames", "10", "--check-pattern", "640", "360"});
  ASSERT_TRUE(client.waitForLine("client ready", 20s)) << client.output();
  ASSERT_TRUE(torvenc.waitForLine("keyframe requested", 20s)) << torvenc.output();
  Publisher publisher(session.memory(), 640, 360, 50ms);

  const auto first = client.waitForLine("frame seq=", 30s);
  ASSERT_TRUE(first) << client.output();
  std::smatch picture;
  ASSERT_TRUE(std::regex_search(
      *first, picture,
      std::regex(R"(^frame seq=(\d+) bytes=\d+ key=1 params=1 decoded=640x360 depth=10 )"
                 R"(timestamp=(\d+) psnr=([0-9.]+))")))
      << *first;
  EXPECT_GT(std::stod(picture[3]), 30.0) << *first;

  ASSERT_EQ(client.wait(30s), std::optional<int>(0)) << client.output();
  const StageTrace trace = readStageTrace(tracePath);
  const auto& encodes = trace.stamps.find("x265");
  ASSERT_NE(encodes, trace.stamps.end()) << torvenc.output();
  std::optional<std::pair<long long, std::uint64_t>> firstEncode;  // {time, stream}
  for (const auto& [stream, times] : encodes->second) {
    for (long long t : times) {
      if (!firstEncode || t < firstEncode->first) firstEncode = {t, stream};
    }
  }
  ASSERT_TRUE(firstEncode);
  const std::optional<std::uint64_t> firstSlot =
      trace.slotSubmitted(firstEncode->second, firstEncode->first);
  ASSERT_TRUE(firstSlot) << "no hand-over of stream " << firstEncode->second;
  EXPECT_EQ(std::stoull(picture[1]), firstEncode->second) << *first;
  EXPECT_EQ(std::stoull(picture[2]), *firstSlot) << *first;

  const std::regex decoded(R"(^frame seq=(\d+) )");
  int followed = 0;
  std::istringstream lines(client.output());
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, decoded)) continue;
    const std::uint64_t q = std::stoull(m[1]);
    // Back from the send: each stage's newest stamp no later than the next one's, and the read
    // of the slot last handed over under the sequence before x265 took it.
    long long after = std::numeric_limits<long long>::max();
    for (const char* stage : {"sent", "handed", "encoded", "x265", "submit"}) {
      const auto found = trace.stamps.find(stage);
      const std::vector<long long> none;
      const std::vector<long long>& times =
          found != trace.stamps.end() && found->second.contains(q) ? found->second.at(q) : none;
      long long newest = -1;
      for (long long t : times) {
        if (t <= after) newest = std::max(newest, t);
      }
      ASSERT_GE(newest, 0) << "no " << stage << " stamp for " << q << " before " << after << " ("
                           << l << ")";
      if (std::string_view(stage) != "submit") {
        EXPECT_EQ(times.size(), 1u) << stage << " " << q;
      }
      after = newest;
    }
    const std::optional<std::uint64_t> slot = trace.slotSubmitted(q, after);
    ASSERT_TRUE(slot) << l;
    const auto reads = trace.stamps.find("read");
    ASSERT_TRUE(reads != trace.stamps.end() && reads->second.contains(*slot)) << l;
    EXPECT_TRUE(
        std::ranges::any_of(reads->second.at(*slot), [&](long long t) { return t <= after; }))
        << "slot " << *slot << " handed over before it was read (" << l << ")";
    ++followed;
  }
  EXPECT_EQ(followed, 10);
}

TEST(HeadsetLinkProcess, PortInUseEndsWithStatusOne) {
  Session session;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(session.port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ChildProcess torvenc({TORVENC}, session.env);
  const auto status = torvenc.wait(20s);
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(torvenc.output().find("Could not listen for Vision Pro on port " +
                                  std::to_string(session.port) + ": Address already in use"),
            std::string::npos)
      << torvenc.output();
}

TEST(HeadsetLinkProcess, AdvertisedThroughAvahi) {
  Session session;
  ChildProcess torvenc({TORVENC}, session.env);
  // The advertisement reports from its own thread, before or after the read loop starts.
  std::optional<std::string> line = torvenc.waitForLine("Bonjour", 20s);
  ASSERT_TRUE(line) << torvenc.output();
  if (line->starts_with("Bonjour unavailable")) GTEST_SKIP() << "no Avahi daemon: " << *line;
  EXPECT_EQ(*line, "Published Bonjour _kestrovavr._udp on " + std::to_string(session.port) +
                       " using Avahi")
      << torvenc.output();
  // Other tests' Torvenc instances publish and withdraw the same type meanwhile, so one browse
  // can end before this service resolves; look a few times. Resolved lines:
  // =;interface;protocol;name;type;domain;host;address;port;txt
  const std::string wanted = ";_kestrovavr._udp;local;";
  const std::string port = ";" + std::to_string(session.port) + ";";
  std::string seen;
  bool found = false;
  for (int attempt = 0; attempt < 5 && !found; ++attempt) {
    ChildProcess browse({"avahi-browse", "-rpt", "_kestrovavr._udp"});
    const auto status = browse.wait(30s);
    seen += "--- browse " + std::to_string(attempt) + " status " +
            (status ? std::to_string(*status) : std::string("timeout")) + "\n" + browse.output() +
            browse.errorOutput();
    std::istringstream lines(browse.output());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("=;") && line.find(wanted) != std::string::npos &&
          line.find(port) != std::string::npos) {
        found = true;
      }
    }
    if (!found) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(found) << seen << "\n--- Torvenc\n" << torvenc.output();
}

TEST(QuorProcess, WithoutTheBridgeLibraryTheHeadsetAppStillGetsFrames) {
  Session session;
  session.env.emplace("KESTROVA_QUOR", "1");
  session.env.emplace("KESTROVA_QUOR_LIB",
                      (session.dir / "missing/libkestrova_quor_bridge.so").string());
  Publisher publisher(session.memory());
  ChildProcess torvenc({TORVENC}, session.env);
  // The game-audio source for the bridge is made (or reported missing) first.
  const auto line = torvenc.waitForLine("QUOR: cannot load", 20s);
  ASSERT_TRUE(line) << torvenc.output();
  EXPECT_TRUE(line->starts_with(
      "QUOR: cannot load " + (session.dir / "missing/libkestrova_quor_bridge.so").string() + ": "))
      << *line;
  ASSERT_TRUE(torvenc.waitForLine("HEVC encoder ready: 256x128 Main ", 20s)) << torvenc.output();
  const auto lines = session.client({"--frames", "5", "--duration-ms", "15000"});
  EXPECT_EQ(count(lines, "frame "), 5) << ::testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "decode error"), 0);
}

// One record of the fake bridge's stream file: 'C' (set_config) or 'S' (send), key flag, bytes.
struct BridgeCall {
  char kind;
  bool key;
  std::vector<std::uint8_t> bytes;
};

std::vector<BridgeCall> readBridgeCalls(const std::filesystem::path& path) {
  const std::string text = kestrova::testing::readFile(path);
  std::vector<BridgeCall> calls;
  std::size_t at = 0;
  while (at + 10 <= text.size()) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<std::uint8_t>(text[at + 2 + i]);
    if (length > text.size() - at - 10) break;
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data() + at + 10);
    calls.push_back({text[at], text[at + 1] != 0, {begin, begin + length}});
    at += 10 + length;
  }
  return calls;
}

TEST(QuorProcess, ConnectedBridgeGetsDecodableFramesUntilItAsksForARestart) {
  Session session;
  const std::filesystem::path stream = session.dir / "bridge-stream.bin";
  session.env.emplace("KESTROVA_QUOR", "1");
  session.env.emplace("KESTROVA_QUOR_LIB", FAKE_QUOR_BRIDGE);
  session.env.emplace("FAKE_QUOR_CONNECTED", "1");
  session.env.emplace("FAKE_QUOR_STREAM", stream.string());
  session.env.emplace("FAKE_QUOR_RESTART_AFTER_SENDS", "10");
  session.env.emplace("KESTROVA_KEYFRAME_INTERVAL", "30");
  Publisher publisher(session.memory());
  ChildProcess torvenc({TORVENC}, session.env);
  const auto status = torvenc.wait(60s);
  ASSERT_EQ(status, std::optional<int>(75)) << torvenc.output();
  const std::string out = torvenc.output();
  EXPECT_NE(out.find("QUOR: streaming core started (" + std::string(FAKE_QUOR_BRIDGE) +
                     "); open an QUOR client on this network\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(
      out.ends_with("QUOR: the headset brought other display settings (stored), or its "
                    "handshake hung: the encoder starts again\n"))
      << out;

  const std::vector<BridgeCall> calls = readBridgeCalls(stream);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, 'C');
  EXPECT_EQ(kestrova::testing::nalTypes(calls[0].bytes), (std::vector<int>{32, 33, 34}));
  kestrova::testing::HevcDecoder decoder;
  std::vector<kestrova::testing::DecodedPicture> pictures;
  int sends = 0;
  for (const BridgeCall& call : calls) {
    if (call.kind != 'S') continue;
    EXPECT_EQ(call.key, sends == 0) << "only the first frame is a key frame";
    EXPECT_TRUE(decoder.decode(call.bytes, sends, pictures)) << sends;
    ++sends;
  }
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.kind == 'C'; }),
            1);
  ASSERT_GE(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].width, static_cast<int>(kWidth));
  EXPECT_EQ(pictures[0].bitDepth, 8) << "bridge mode streams 8-bit by default";
}

TEST(PipelineProcess, IdleEncoderPrintsThePipelineLineEveryFiveSeconds) {
  Session session;
  ChildProcess torvenc({TORVENC}, session.env);
  const auto first = torvenc.waitForLine("Pipeline ", 30s);
  ASSERT_TRUE(first) << torvenc.output();
  const std::regex idle(
      R"(Pipeline [0-9]+\.[0-9]s source=0 capture=0\.0fps submit=0\.0fps encoded=0\.0fps )"
      R"(sent=0\.0fps UDP=0\.00Mbps bitrate=20\.0Mbps packets=0 sendErrors=0 networkDrops=0 )"
      R"(encoderDrops=0 pose=0\.0Hz poseAge=-1\.00s peer=none)");
  EXPECT_TRUE(std::regex_match(*first, idle)) << *first;
}

// Who reports the losses: the headset being streamed to, or another app on the same port that
// is not the peer (its statistics count too, but are not printed).
struct LossReporter {
  const char* name;
  bool peer;
  friend void PrintTo(const LossReporter& c, std::ostream* os) { *os << c.name; }
};
class HeadsetLosses : public ::testing::TestWithParam<LossReporter> {};

TEST_P(HeadsetLosses, ReportedInStatisticsLowerTheBitrate) {
  Session session;
  Publisher publisher(session.memory());
  ChildProcess torvenc({TORVENC}, session.env);
  ASSERT_TRUE(torvenc.waitForLine("HEVC encoder ready: 256x128", 20s)) << torvenc.output();
  const std::string statistics = "fps=60.0 incomplete=12";
  std::vector<std::string> argv = {HEADSET_CLIENT, "--port", std::to_string(session.port),
                                   "--duration-ms", "20000"};
  if (GetParam().peer) argv.insert(argv.end(), {"--stats", statistics});
  ChildProcess client(argv);
  ASSERT_TRUE(client.waitForLine("client ready", 20s)) << client.output();
  if (!GetParam().peer) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in encoder{};
    encoder.sin_family = AF_INET;
    encoder.sin_port = htons(session.port);
    encoder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string text = "CLIENT_STATS " + statistics;
    ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&encoder),
                       sizeof encoder),
              static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  const auto lowered = torvenc.waitForLine("HEVC bitrate ", 30s);
  ASSERT_TRUE(lowered) << torvenc.output();
  // The headset's 12, plus whatever the link itself lost on a busy machine.
  std::smatch events;
  ASSERT_TRUE(std::regex_match(
      *lowered, events,
      std::regex(
          R"(HEVC bitrate lowered to 16\.0 Mbps \(([0-9]+) loss events in the last [0-9]+ s\))")))
      << *lowered;
  EXPECT_GE(std::stoi(events[1]), 12) << *lowered;
  const auto next = torvenc.waitForLine("Pipeline ", 30s);
  ASSERT_TRUE(next) << torvenc.output();
  EXPECT_NE(next->find(" bitrate=16.0Mbps "), std::string::npos) << *next;
  const bool printed = torvenc.output().find("Headset diagnostics uptime=") != std::string::npos &&
                       torvenc.output().find("incomplete=12") != std::string::npos;
  EXPECT_EQ(printed, GetParam().peer) << torvenc.output();
}

INSTANTIATE_TEST_SUITE_P(From, HeadsetLosses,
                         ::testing::Values(LossReporter{"ThePeer", true},
                                           LossReporter{"AnotherConnection", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::encoder
