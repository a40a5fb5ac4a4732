// Game audio: a fixture tap feeding float buffers through the streamer to the headset-app
// client, the packet layouts for the tap formats there are, and the real capture path: a tone
// played into a private PulseAudio null sink reaching the client through Torvenc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "encoder/game_audio.h"
#include "encoder/log.h"
#include "tests/encoder/log_capture.h"
#include "tests/support/test_support.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using kestrova::testing::ChildProcess;
using kestrova::testing::PulseAudioServer;
using kestrova::testing::TempDir;

// Drives GameAudioStreamer with a hand-fed tap and checks what comes out. FixtureTap reaches the
// streamer through TapHandle's opener, while the test keeps a raw pointer to push buffers into it.
// Harness replaces the streamer's peer lookup, send and clock with plain fields, and parse turns
// each sent datagram back into header fields and int16 samples. Parameterized suites cover packet
// layouts per tap format and the single start-up line per outcome. Later tests run the headset
// client over real UDP and, when a private PulseAudio server starts, the encoder binary and
// makeQUORAudioDevice against a played tone.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A tap the test drives: its format and failures are chosen, its buffers fed by hand.
class FixtureTap final : public GameAudioTap {
 public:
  explicit FixtureTap(GameAudioFormat format) : format_(format) {}
  // Reports formatStatus_ through status and yields no format when it is nonzero; on success
  // status is left untouched, so the caller's initial value stands.
  std::optional<GameAudioFormat> format(std::int32_t& status) override {
    if (formatStatus_ != 0) status = formatStatus_;
    return formatStatus_ != 0 ? std::nullopt : std::optional(format_);
  }
  // With failure_ set, deliver_ stays empty, so feed is only meaningful after a successful start.
  std::optional<TapFailure> start(Deliver deliver) override {
    if (failure_) return failure_;
    deliver_ = std::move(deliver);
    return std::nullopt;
  }
  // Returning false is what makes the start-up line say the speakers stay on.
  bool mutesSpeakers() const override { return false; }
  // Calls the streamer's callback on the calling thread, and the tests check h.sent as soon as
  // feed returns.
  void feed(std::span<const AudioBuffer> buffers) { deliver_(buffers); }
  template <typename T>
  void feedSamples(const std::vector<T>& interleaved) {
    // The size is in bytes, not samples.
    const AudioBuffer buffer{interleaved.data(), interleaved.size() * sizeof(T)};
    feed(std::span(&buffer, 1));
  }

  // Public so a test can set the status or failure before the streamer calls start.
  GameAudioFormat format_;
  std::int32_t formatStatus_ = 0;
  std::optional<TapFailure> failure_;

 private:
  Deliver deliver_;
};

// Opens `tap` (handing it over once) and keeps a pointer for feeding it.
struct TapHandle {
  // tap is taken before owned is moved away, so it keeps pointing at the tap after the streamer
  // takes ownership, for as long as the streamer lives.
  explicit TapHandle(GameAudioFormat format) : owned(std::make_unique<FixtureTap>(format)) {
    tap = owned.get();
  }
  // The opener captures this, so the handle must outlive the start call; each call is counted, and
  // since owned is moved out, a second call would get null.
  OpenGameAudioTap opener() {
    return [this](std::int32_t&) -> std::unique_ptr<GameAudioTap> {
      ++opened;
      return std::move(owned);
    };
  }
  std::unique_ptr<FixtureTap> owned;
  FixtureTap* tap;
  int opened = 0;
};

// Header fields in the order parse reads them; bytes is the whole datagram's size.
struct Packet {
  std::size_t bytes;
  std::uint32_t magic, sequence, rate, channels, frames;
  std::vector<std::int16_t> samples;
};

Packet parse(std::span<const std::uint8_t> d) {
  // Little-endian u32; the top byte is widened to uint32 before the shift by 24, because a
  // promoted int would overflow for bytes of 128 and above.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16) |
           static_cast<std::uint32_t>(d[at + 3]) << 24;
  };
  // Five u32 fields at offsets 0 to 16; the expected packet sizes (1940 = 20 + 480 × 2 × 2) fit a
  // 20-byte header.
  Packet p{d.size(), u32(0), u32(4), u32(8), u32(12), u32(16), {}};
  // Little-endian int16 samples after the header; a trailing odd byte is ignored.
  for (std::size_t i = kAudioHeaderBytes; i + 1 < d.size(); i += 2) {
    p.samples.push_back(static_cast<std::int16_t>(d[i] | d[i + 1] << 8));
  }
  return p;
}

// The lines logged since the last call.
std::vector<std::string> taken(LogCapture& log) {
  // Returns the lines and leaves the capture empty, so each check sees only what was logged after
  // the previous one.
  return std::exchange(log.lines, {});
}

// A streamer whose datagrams are kept, with a peer that can come and go and a settable clock.
struct Harness {
  // The lambdas capture this and read hasPeer, now and sent, which are declared before streamer
  // and so are built first; Harness must not be copied or moved.
  Harness()
      : streamer(GameAudioStreamerParts{
            .videoPeer = [this] { return hasPeer ? std::optional(Endpoint{}) : std::nullopt; },
            .send =
                [this](const Endpoint&, std::span<const std::uint8_t> d) {
                  sent.push_back(parse(d));
                  return 0;
                },
            .uptime = [this] { return now; }}) {}
  bool hasPeer = true;
  // Seconds reported as uptime; tests move it to cross the 30 s summary boundary.
  double now = 1;
  std::vector<Packet> sent;
  GameAudioStreamer streamer;
};

// Environment lookup for which every variable is unset.
std::optional<std::string> noEnvironment(const char*) {
  return std::nullopt;
}

// --- Packet layouts for the formats a tap may have -------------------------------------------

using Planes = std::vector<std::vector<std::uint8_t>>;

// One tap format, the buffers of one delivery, and the packet that delivery must produce.
struct LayoutCase {
  std::string name;
  GameAudioFormat format;
  // Storage and buffers of one delivery of 480 frames.
  std::function<Planes()> planes;
  bool leaveOutSecond;                    // planar: the second buffer has no data
  std::uint32_t channels;                 // in the packet
  std::size_t bytes;                      // of the packet
  std::vector<std::int16_t> firstFrames;  // the packet's first samples
};

template <typename T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  // Raw bytes of the values in host order, as a tap would hand them over.
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Frame f of channel c holds (c + 1) / 8 + f / 65536 as a float, so every sample tells where
// it came from.
std::vector<float> floatFrames(std::size_t frames, std::size_t channels) {
  std::vector<float> out;
  for (std::size_t f = 0; f < frames; ++f) {
    // Example: channel 1, frame 2 is 2/8 + 2/65536 ≈ 0.25003; the 1/65536 step is under half an
    // int16 step, so neighbouring frames often give the same sample.
    for (std::size_t c = 0; c < channels; ++c) out.push_back((c + 1) / 8.0f + f / 65536.0f);
  }
  return out;
}

class GameAudioLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(GameAudioLayout, OneDeliveryOfAPacketMakesOnePacket) {
  const LayoutCase& c = GetParam();
  LogCapture log;
  Harness h;
  TapHandle handle(c.format);
  // start opens the tap once through the opener; after that, packets follow from feed alone.
  h.streamer.start(noEnvironment, handle.opener());
  auto storage = c.planes();
  std::vector<AudioBuffer> buffers;
  // Each AudioBuffer points into storage, which must stay alive until feed returns.
  for (const auto& plane : storage) buffers.push_back({plane.data(), plane.size()});
  // Keeps the second buffer's size but clears its data, the case the streamer treats as a silent
  // channel.
  if (c.leaveOutSecond) buffers[1].data = nullptr;
  handle.tap->feed(buffers);

  // 480 frames fill exactly one packet, so nothing may be sent early or kept back.
  ASSERT_EQ(h.sent.size(), 1u);
  const Packet& p = h.sent[0];
  EXPECT_EQ(p.bytes, c.bytes);
  EXPECT_EQ(p.magic, audioPacketMagic);
  EXPECT_EQ(p.sequence, 0u);
  EXPECT_EQ(p.rate, static_cast<std::uint32_t>(c.format.sampleRate));
  EXPECT_EQ(p.channels, c.channels);
  EXPECT_EQ(p.frames, 480u);
  // Only the leading samples are compared; the rest follow the same pattern.
  EXPECT_EQ(std::vector(p.samples.begin(), p.samples.begin() + c.firstFrames.size()),
            c.firstFrames);
  EXPECT_EQ(h.streamer.pendingSamples(), 0u);
}

// The expected samples fit scaling by 32767 and rounding: channel 0, frame 0 is 0.125 × 32767 =
// 4095.875 → 4096, channel 1 gives 8191.75 → 8192, and MonoFloat's frame 2 gives 4096.875 → 4097.
// Packet bytes are 20 + frames × channels × 2, so 1940 for stereo and 980 for mono.
INSTANTIATE_TEST_SUITE_P(
    Formats, GameAudioLayout,
    ::testing::Values(
        LayoutCase{"StereoFloat",
                   {48000, 2, true, true},
                   [] { return Planes{bytesOf(floatFrames(480, 2))}; },
                   false,
                   2,
                   1940,
                   {4096, 8192, 4096, 8192}},
        // 5.1 keeps its first two channels.
        LayoutCase{"SurroundFloat",
                   {48000, 6, true, true},
                   [] { return Planes{bytesOf(floatFrames(480, 6))}; },
                   false,
                   2,
                   1940,
                   {4096, 8192, 4096, 8192, 4097, 8193}},
        LayoutCase{"MonoFloat",
                   {44100, 1, true, true},
                   [] { return Planes{bytesOf(floatFrames(480, 1))}; },
                   false,
                   1,
                   980,
                   {4096, 4096, 4097, 4097}},
        LayoutCase{"PlanarInt16",
                   {48000, 2, false, false},
                   [] {
                     // Frame 1 of the left plane differs, which shows the planes are interleaved
                     // frame by frame: 1000, -1000, 1001, -1000.
                     std::vector<std::int16_t> left(480, 1000), right(480, -1000);
                     left[1] = 1001;
                     return Planes{bytesOf(left), bytesOf(right)};
                   },
                   false,
                   2,
                   1940,
                   {1000, -1000, 1001, -1000}},
        // A channel without data is silence, so the next frame's samples stay in place.
        LayoutCase{"PlanarMissingChannelIsSilence",
                   {48000, 2, true, false},
                   [] {
                     // 0.25 × 32767 rounds to 8192; the right plane's 0.5 must never appear,
                     // because its data pointer is cleared.
                     return Planes{bytesOf(std::vector<float>(480, 0.25f)),
                                   bytesOf(std::vector<float>(480, 0.5f))};
                   },
                   true,
                   2,
                   1940,
                   {8192, 0, 8192, 0}},
        // A longer second buffer is read only as far as the first goes.
        LayoutCase{"PlanarChannelsOfUnequalLength",
                   {48000, 2, true, false},
                   [] {
                     // The right plane has 960 frames but only 480 are read, so nothing is left
                     // pending.
                     return Planes{bytesOf(std::vector<float>(480, 0.25f)),
                                   bytesOf(std::vector<float>(960, -0.25f))};
                   },
                   false,
                   2,
                   1940,
                   {8192, -8192, 8192, -8192}}),
    [](const auto& info) { return info.param.name; });

TEST(GameAudioStreamer, ShortPlanarBufferBoundsTheFramesRead) {
  Harness h;
  TapHandle handle({48000, 2, true, false});
  LogCapture log;
  h.streamer.start(noEnvironment, handle.opener());
  // Frames read are bounded by the shorter plane: 500 frames × 2 = 1000 samples, one 960-sample
  // packet sent and 40 samples left pending.
  std::vector<float> left(960, 0.25f), right(500, -0.25f);
  // Sizes are in bytes, four per float.
  const AudioBuffer buffers[] = {{left.data(), left.size() * 4}, {right.data(), right.size() * 4}};
  handle.tap->feed(buffers);
  EXPECT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.streamer.pendingSamples(), 2u * 500 - 960);
}

// --- Sequence, the no-peer rule and the summary line ------------------------------------------

TEST(GameAudioStreamer, WithoutPeerCompletePacketsAreDroppedAndSequencesRiseOnlyWhenSent) {
  LogCapture log;
  Harness h;
  TapHandle handle({48000, 2, true, true});
  h.streamer.start(noEnvironment, handle.opener());
  // With no peer, complete packets are thrown away: 750 frames × 2 = 1500 samples, one 960-sample
  // packet dropped and 540 kept.
  h.hasPeer = false;
  handle.tap->feedSamples(floatFrames(750, 2));
  EXPECT_EQ(h.streamer.pendingSamples(), 540u);
  EXPECT_TRUE(h.sent.empty());

  h.hasPeer = true;
  handle.tap->feedSamples(floatFrames(1290, 2));  // 540 + 2580 samples: three packets and 240 over
  ASSERT_EQ(h.sent.size(), 3u);
  // The dropped packet took no sequence number, so the sent ones start at 0.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(h.sent[i].sequence, i);
  EXPECT_EQ(h.streamer.pendingSamples(), 240u);
  EXPECT_EQ(h.streamer.packetsSent(), 3);
  // The kept remainder comes first: the last 270 frames of the first delivery.
  EXPECT_EQ(h.sent[0].samples[0], pcmSample(1 / 8.0f + 480 / 65536.0f));
}

TEST(GameAudioStreamer, SummaryEveryThirtySecondsWithPeakOrSilent) {
  LogCapture log;
  Harness h;
  TapHandle handle({48000, 2, true, true});
  h.streamer.start(noEnvironment, handle.opener());
  // Drops the start-up line so that only summaries are compared.
  taken(log);
  // 960 samples make one stereo packet per feed.
  const std::vector<float> silence(960, 0.0f), half(960, -0.5f);

  h.now = 31;  // the first summary comes with the first packet past 30 s, interval 0
  handle.tap->feedSamples(silence);
  h.now = 45;
  // This packet sets the interval's peak: 20 × log10(0.5) ≈ -6.02, printed as -6.0 dBFS.
  handle.tap->feedSamples(half);
  handle.tap->feedSamples(silence);
  // At 45 s only 14 s have passed since the summary at 31, so the packets at 45 log nothing.
  EXPECT_EQ(taken(log),
            std::vector<std::string>{"Game audio: 1 packets sent (1 in the last 0 s, SILENT: "
                                     "nothing on the Mac played sound (check the game's audio "
                                     "device and volume))"});
  // 61 - 31 = 30 s brings the next summary, counting the three packets since the last one: two at
  // 45 and one at 61.
  h.now = 61;
  handle.tap->feedSamples(silence);
  EXPECT_EQ(taken(log), std::vector<std::string>{
                            "Game audio: 4 packets sent (3 in the last 30 s, peak -6.0 dBFS)"});
  // The peak is reset for each interval, so this one silent packet reports SILENT despite the
  // earlier -0.5.
  h.now = 91;
  handle.tap->feedSamples(silence);
  EXPECT_EQ(taken(log), std::vector<std::string>{"Game audio: 5 packets sent (1 in the last 30 "
                                                 "s, SILENT: nothing on the Mac played sound "
                                                 "(check the game's audio device and volume))"});
}

// --- Start-up lines ------------------------------------------------------------------------

struct StartCase {
  std::string name;
  std::optional<std::string> audioVariable;
  bool tapOpens;
  std::int32_t formatStatus;
  double rate;
  std::optional<TapFailure> failure;
  // line is the single expected log line; opened says whether the opener must have been called.
  std::string line;
  bool opened;
};

class GameAudioStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(GameAudioStart, PrintsOneLine) {
  const StartCase& c = GetParam();
  LogCapture log;
  Harness h;
  // c.rate becomes the tap's sample rate, so a rate of 0 tests a format read that succeeds with
  // status 0 but is still rejected.
  TapHandle handle({c.rate, 2, true, true});
  handle.tap->formatStatus_ = c.formatStatus;
  handle.tap->failure_ = c.failure;
  OpenGameAudioTap open = handle.opener();
  if (!c.tapOpens) {
    // Replaces the opener with one that sets a PulseAudio status and returns no tap; the start-up
    // line shows that status as a number.
    open = [&handle](std::int32_t& status) -> std::unique_ptr<GameAudioTap> {
      ++handle.opened;
      status = PA_ERR_CONNECTIONREFUSED;
      return nullptr;
    };
  }
  // Only KESTROVA_AUDIO is set, to c.audioVariable; every other lookup is unset.
  const auto env = [&c](const char* name) {
    return std::string(name) == "KESTROVA_AUDIO" ? c.audioVariable : std::nullopt;
  };
  h.streamer.start(env, open);
  EXPECT_EQ(taken(log), std::vector<std::string>{c.line});
  // Disabled streaming must not reach the opener at all.
  EXPECT_EQ(handle.opened, c.opened ? 1 : 0);
}

// KESTROVA_AUDIO=0 disables without opening, while any other value, such as 1, streams. A zero
// rate fails the format read just like a nonzero status and reports (0); each TapStep has its own
// message, followed by the failure's code.
INSTANTIATE_TEST_SUITE_P(
    Lines, GameAudioStart,
    ::testing::Values(
        StartCase{"Disabled", "0", true, 0, 48000, std::nullopt,
                  "Game audio streaming disabled (KESTROVA_AUDIO=0)", false},
        StartCase{"OtherValueStreams", "1", true, 0, 44100, std::nullopt,
                  "Game audio: streaming 44100 Hz 2ch PCM to the headset; Mac speakers stay on",
                  true},
        StartCase{"NoServer", std::nullopt, false, 0, 48000, std::nullopt,
                  "Game audio: could not create the system audio tap (6). Start a PulseAudio "
                  "server for this user, then relaunch.",
                  true},
        StartCase{"FormatUnreadable", std::nullopt, true, PA_ERR_NOENTITY, 48000, std::nullopt,
                  "Game audio: could not read the tap format (5)", true},
        StartCase{"ZeroRate", std::nullopt, true, 0, 0, std::nullopt,
                  "Game audio: could not read the tap format (0)", true},
        StartCase{"DeviceRefused", std::nullopt, true, 0, 48000, TapFailure{TapStep::device, 3},
                  "Game audio: could not create the tap device (3)", true},
        StartCase{"AttachRefused", std::nullopt, true, 0, 48000, TapFailure{TapStep::attach, -2},
                  "Game audio: could not attach to the tap device (-2)", true},
        StartCase{"StartRefused", std::nullopt, true, 0, 48000, TapFailure{TapStep::start, 9},
                  "Game audio: could not start the tap device (9)", true}),
    [](const auto& info) { return info.param.name; });

// --- The fixture tap through a real socket to the headset-app client -------------------------

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Splits on newlines; a final line without a newline is still kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(GameAudioToClient, FixtureFloatsArriveAsRisingAudiPackets) {
  LogCapture log;
  std::mutex peerMutex;
  std::optional<Endpoint> peer;
  std::string error;
  // The UDP service learns the client's endpoint from its HELLO_VR datagram; the streamer sends to
  // whatever peer holds at that moment.
  std::unique_ptr<UdpService> udp = openUdpService(
      testing::freeUdpPort(),
      [&](const Endpoint& from, std::span<const std::uint8_t> d) {
        if (std::string_view(reinterpret_cast<const char*>(d.data()), d.size()) == "HELLO_VR") {
          // peer is shared between this receive callback and the streamer's videoPeer lookup, so
          // both take peerMutex.
          std::lock_guard lock(peerMutex);
          peer = from;
        }
      },
      {}, error);
  ASSERT_TRUE(udp) << error;
  GameAudioStreamer streamer(GameAudioStreamerParts{
      .videoPeer =
          [&] {
            std::lock_guard lock(peerMutex);
            return peer;
          },
      .send = [&](const Endpoint& to, std::span<const std::uint8_t> d) { return udp->send(to, d); },
      .uptime = [] { return 1.0; }});
  TapHandle handle({48000, 2, true, true});
  streamer.start(noEnvironment, handle.opener());

  ChildProcess client(
      {HEADSET_CLIENT, "--port", std::to_string(udp->port()), "--duration-ms", "2500"});
  // Waits for the client to start before polling for its hello.
  ASSERT_TRUE(client.waitForLine("client ready", 20s)) << client.errorOutput();
  // Polls for up to 200 × 50 ms = 10 s for the hello; without a peer, complete packets would be
  // dropped and the sequence check would fail.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(peerMutex);
    if (peer) break;
    std::this_thread::sleep_for(50ms);
  }
  // 2400 frames × 2 = 4800 samples, exactly five 960-sample packets.
  std::vector<float> samples = floatFrames(480 * 5, 2);
  const float edges[] = {1.0f, -1.0f, -1.5f, 0.5f, kNaN, -0.5f, 2.0f, 0.25f};
  // The first four frames become out-of-range values, NaN and ordinary values, so packet 0 shows
  // how each is clamped.
  std::copy(std::begin(edges), std::end(edges), samples.begin());
  // Five packets in deliveries that do not line up with packet edges.
  for (std::size_t at = 0; at < samples.size(); at += 700) {
    // 700 samples are 350 frames, so packets fill across deliveries; the last delivery is 4800 - 6
    // × 700 = 600 samples.
    const std::size_t n = std::min<std::size_t>(700, samples.size() - at);
    const AudioBuffer buffer{samples.data() + at, n * sizeof(float)};
    handle.tap->feed(std::span(&buffer, 1));
  }
  // The client exits after its 2500 ms run, and its output is read only after that.
  ASSERT_EQ(client.wait(30s), std::optional<int>(0)) << client.output();

  // Each audio line must describe a full stereo packet at 48000 Hz; lines of any other shape are
  // skipped rather than failing the test.
  const std::regex audio(
      R"(audio seq=(\d+) bytes=1940 rate=48000 channels=2 frames=480 samples=(\S+))");
  std::vector<std::string> seen;
  std::vector<std::uint32_t> sequences;
  for (const auto& line : linesOf(client.output())) {
    std::smatch m;
    if (std::regex_match(line, m, audio)) {
      sequences.push_back(static_cast<std::uint32_t>(std::stoul(m[1])));
      seen.push_back(m[2]);
    }
  }
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 2, 3, 4})) << client.output();
  ASSERT_FALSE(seen.empty()) << client.output();
  // Clamping as expected: 1.0 → 32767, -1.0 → -32767, -1.5 → -32768, 0.5 → 16384, NaN → 32767, 2.0
  // → 32767, 0.25 → 8192.
  EXPECT_EQ(seen[0], "32767,-32767,-32768,16384,32767,-16384,32767,8192");
  EXPECT_EQ(streamer.packetsSent(), 5);
}

// --- The real capture path: PulseAudio into Torvenc into the client --------------------------

// Plays a tone into the server's default sink until destroyed.
class TonePlayer {
 public:
  TonePlayer(const std::string& server, double hz) {
    // 48 kHz stereo float, the same format the chunks below are built in.
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    // A null device name plays to the server's default sink.
    stream_ = pa_simple_new(server.c_str(), "game-audio-test", PA_STREAM_PLAYBACK, nullptr, "tone",
                            &format, nullptr, nullptr, &error);
    if (!stream_) {
      // The constructor does not throw; callers check problem() instead.
      problem_ = pa_strerror(error);
      return;
    }
    // Writes 10 ms chunks of 480 frames, and pa_simple_write blocks, which paces the loop in real
    // time.
    thread_ = std::jthread([this, hz](std::stop_token stop) {
      std::vector<float> chunk(480 * 2);
      std::size_t frame = 0;
      while (!stop.stop_requested()) {
        for (std::size_t f = 0; f < 480; ++f, ++frame) {
          // frame keeps counting across chunks, so the sine has no phase jump; amplitude 0.5 gives
          // a peak of 0.5 on both channels.
          const float v = static_cast<float>(
              0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / 48000));
          chunk[2 * f] = chunk[2 * f + 1] = v;
        }
        int error = 0;
        if (pa_simple_write(stream_, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
          // On a write error the thread ends quietly and the tone simply stops.
          return;
        }
      }
    });
  }
  ~TonePlayer() {
    // Stops and joins before freeing the stream, because the thread writes to it; thread_'s own
    // destructor would join only after pa_simple_free.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (stream_) pa_simple_free(stream_);
  }
  const std::string& problem() const { return problem_; }

 private:
  pa_simple* stream_ = nullptr;
  std::string problem_;
  std::jthread thread_;
};

struct ProcessCase {
  std::string name;
  std::map<std::string, std::string> env;  // "@server" stands for the test's PulseAudio
  std::string audioLine;                   // start of Torvenc's game-audio line
  // Whether the client must receive packets carrying the tone.
  bool toneExpected;
};

class GameAudioProcess : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(GameAudioProcess, ToneReachesTheHeadsetOnlyWhenCaptureRuns) {
  const ProcessCase& c = GetParam();
  PulseAudioServer pulse;
  // Skips rather than fails where no PulseAudio server can be started.
  if (!pulse.problem().empty()) GTEST_SKIP() << pulse.problem();
  TempDir dir;
  // Directory for FRAME_WRITER's file, under the WINEPREFIX given to the encoder.
  std::filesystem::create_directories(dir / "prefix/drive_c");
  const std::uint16_t port = testing::freeUdpPort();
  // Environment shared by every case; each case's variables are merged on top.
  std::map<std::string, std::string> env = {
      {"HOME", dir.path().string()},
      {"WINEPREFIX", (dir / "prefix").string()},
      {"KESTROVA_VISION_PORT", std::to_string(port)},
      {"KESTROVA_STREAM_FIXED_SIZE", "1"},
      {"KESTROVA_STREAM_WIDTH", "256"},
      {"KESTROVA_STREAM_HEIGHT", "128"},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrova"}};
  // "@server" is replaced by the private server's address.
  for (auto [key, value] : c.env) env[key] = value == "@server" ? pulse.address() : value;

  ChildProcess writer({FRAME_WRITER, "--file",
                       (dir / "prefix/drive_c/vr_shared_frame.dat").string(), "--count", "0",
                       "--rate", "30"});
  ChildProcess torvenc({TORVENC}, env);
  // Start-up logging, including the game-audio line, comes before this line.
  ASSERT_TRUE(torvenc.waitForLine("Starting native read loop", 30s)) << torvenc.output();
  std::vector<std::string> audioLines;
  for (const auto& line : linesOf(torvenc.output())) {
    if (line.starts_with("Game audio")) audioLines.push_back(line);
  }
  // Exactly one game-audio line must be printed, however start-up goes.
  ASSERT_EQ(audioLines.size(), 1u) << torvenc.output();
  EXPECT_TRUE(audioLines[0].starts_with(c.audioLine)) << audioLines[0];

  // The tone and the client start only after the encoder is running; the tone plays into the
  // default sink.
  TonePlayer tone(pulse.address(), 440);
  ASSERT_EQ(tone.problem(), "");
  ChildProcess client({HEADSET_CLIENT, "--port", std::to_string(port), "--duration-ms", "3000"});
  ASSERT_EQ(client.wait(30s), std::optional<int>(0)) << client.output() << client.errorOutput();

  // The client's summary gives a packet count and a measured frequency.
  const std::regex summary(R"(audio summary packets=(\d+) frequency=([0-9.]+))");
  const std::regex frames(R"(summary frames=(\d+))");
  std::smatch m;
  const std::string out = client.output();
  ASSERT_TRUE(std::regex_search(out, m, summary)) << out;
  const long packets = std::stol(m[1]);
  const double hz = std::stod(m[2]);
  if (c.toneExpected) {
    EXPECT_GT(packets, 50) << out;  // about 100 a second
    // Within 2 %, that is 431.2 to 448.8 Hz.
    EXPECT_NEAR(hz, 440, 440 * 0.02) << out;
    EXPECT_EQ(out.find("bad audio"), std::string::npos) << out;
  } else {
    // Disabled or failed capture must send nothing.
    EXPECT_EQ(packets, 0) << out;
  }
  ASSERT_TRUE(std::regex_search(out, m, frames)) << out;
  EXPECT_GT(std::stol(m[1]), 10) << "video keeps streaming\n" << out;
}

// NoCaptureDevice points PULSE_SERVER at a socket path that does not exist, so the tap cannot be
// created.
INSTANTIATE_TEST_SUITE_P(
    Capture, GameAudioProcess,
    ::testing::Values(ProcessCase{"NullSinkMonitor",
                                  {{"PULSE_SERVER", "@server"}},
                                  "Game audio: streaming ",
                                  true},
                      ProcessCase{"Disabled",
                                  {{"PULSE_SERVER", "@server"}, {"KESTROVA_AUDIO", "0"}},
                                  "Game audio streaming disabled (KESTROVA_AUDIO=0)",
                                  false},
                      ProcessCase{"NoCaptureDevice",
                                  {{"PULSE_SERVER", "unix:/nonexistent/kestrova/pulse/native"}},
                                  "Game audio: could not create the system audio tap (",
                                  false}),
    [](const auto& info) { return info.param.name; });

// --- The bridge's capture source -----------------------------------------------------------

// Peak of about half a second read from `source`.
float recordedPeak(const std::string& server, const char* source) {
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
  int error = 0;
  pa_simple* in = pa_simple_new(server.c_str(), "game-audio-test", PA_STREAM_RECORD, source,
                                "bridge", &format, nullptr, nullptr, &error);
  // Returns -1 when the source cannot be opened, which is below any real peak.
  if (!in) return -1;
  // 4800 frames per read; five reads make 24000 frames, half a second at 48 kHz.
  std::vector<float> block(4800 * 2);
  float peak = 0;
  for (int i = 0; i < 5; ++i) {
    // A failed read ends the loop and keeps the peak found so far.
    if (pa_simple_read(in, block.data(), block.size() * sizeof(float), &error) < 0) break;
    for (float v : block) peak = std::max(peak, std::abs(v));
  }
  pa_simple_free(in);
  return peak;
}

int sourcesNamed(const std::string& server, const std::string& needle) {
  ChildProcess pactl({"pactl", "--server", server, "list", "sources"});
  // Returns -1 if pactl fails or takes longer than 20 s.
  if (pactl.wait(20s) != std::optional<int>(0)) return -1;
  int n = 0;
  // Counts matching lines, so a needle such as "Name: ..." counts sources.
  for (const auto& line : linesOf(pactl.output())) n += line.find(needle) != std::string::npos;
  return n;
}

TEST(QuorAudioDevice, NamedSourceCarriesTheSinksSoundAndIsMadeOnce) {
  PulseAudioServer pulse;
  if (!pulse.problem().empty()) GTEST_SKIP() << pulse.problem();
  LogCapture log;
  const auto off = [](const char* name) {
    return std::string(name) == "KESTROVA_QUOR_AUDIO" ? std::optional<std::string>("0")
                                                      : std::nullopt;
  };
  // KESTROVA_QUOR_AUDIO=0 makes nothing, logs nothing and leaves no source behind.
  EXPECT_FALSE(makeQUORAudioDevice(off, pulse.address()));
  EXPECT_TRUE(taken(log).empty());
  EXPECT_EQ(sourcesNamed(pulse.address(), quorAudioSourceName), 0);

  // A second run replaces the first one's source.
  for (int run = 0; run < 2; ++run) {
    // Each run logs the same line; the count below shows the second run did not add a source.
    EXPECT_TRUE(makeQUORAudioDevice(noEnvironment, pulse.address()));
    EXPECT_EQ(taken(log), std::vector<std::string>{"QUOR: game audio from \"Kestrova QUOR game "
                                                   "audio\" (the Mac's sound; its speakers stay "
                                                   "on)"});
  }
  EXPECT_EQ(sourcesNamed(pulse.address(), std::string("Name: ") + quorAudioSourceName), 1);
  EXPECT_EQ(sourcesNamed(pulse.address(), std::string("Description: ") + quorAudioDeviceName), 1);

  TonePlayer tone(pulse.address(), 440);
  ASSERT_EQ(tone.problem(), "");
  // The tone's amplitude is 0.5, so a peak above 0.25 shows the sink's sound reaches the named
  // source.
  EXPECT_GT(recordedPeak(pulse.address(), quorAudioSourceName), 0.25f);
}

TEST(QuorAudioDevice, NoServerIsOneLine) {
  LogCapture log;
  // The missing socket gives status 6 in the line, worded the same as the streamer's.
  EXPECT_FALSE(makeQUORAudioDevice(noEnvironment, "unix:/nonexistent/kestrova/pulse/native"));
  EXPECT_EQ(taken(log),
            std::vector<std::string>{"QUOR: could not create the system audio tap (6). Start a "
                                     "PulseAudio server for this user, then relaunch."});
}

}  // namespace
}  // namespace kestrova::encoder
