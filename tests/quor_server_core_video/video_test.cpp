/*
 * Tests the core's video path. These are: key-frame gating under avoid_video_glitching, full-queue
 * drops with key-frame requests and thinned warning lines, handing the picture and vibrations to
 * another client when one leaves, the mirror and decoder config, single and rolling recordings,
 * recording file names, and scaled haptics sent over a loopback stream. Each test runs on a fresh
 * TestContext whose clock it steps. SetUp installs the log capture, puts peer log thinning on that
 * clock, resets the video state and empties the folder that every test in the process records
 * into, so no test sees another's files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "quor/server_core/client_threads.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/quor_server_core_video/recording_folder.h"
#include "tests/quor_server_core_video/video_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core::testing {
namespace {

using kestrova::testing::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor::testing::CaptureLog;

// count_lines matches these as prefixes, so the thinned summary line that starts with the same
// text is counted too.
constexpr std::string_view kWaitingWarning = "Dropping video packet. Reason: Waiting for IDR frame";
constexpr std::string_view kQueueWarning = "Dropping video packet. Reason: Can't push to network";

// Sorted because directory_iterator yields entries in no set order.
std::vector<fs::path> recordings() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(quor::testing::recording_folder()))
    out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Joins the parts in the order given; the tests use it to build the exact expected bytes of a
// recording.
Bytes concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

// Lines that begin with `text`, whatever their target.
int count_lines(const CaptureLog& log, std::string_view text) {
  int n = 0;
  for (const auto& l : log.log_lines()) n += l.message.starts_with(text);
  return n;
}

// The seconds field equals `n`, so a delivered packet's `timestamp.secs` gives back its frame
// index; ts(3) is {3, 3000}.
Duration ts(std::uint32_t n) {
  return {n, 1000u * n};
}

class VideoTest : public ::testing::Test {
 protected:
  // The log is installed first so nothing written during setup is lost, and old recordings are
  // removed because the folder is shared by every test in the process.
  void SetUp() override {
    log = CaptureLog::install();
    // Thinning on the clock the test steps.
    common::reset_peer_log([this] { return t.now.load(); });
    reset_video_state();
    for (const auto& p : recordings()) fs::remove(p);
  }
  void TearDown() override {
    common::reset_peer_log();  // off the test's clock, which ends with it
    CaptureLog::uninstall();
  }
  void send(std::uint32_t n, Bytes nal, bool idr) {
    send_video_nal(*t.context, ts(n), std::move(nal), idr);
  }
  // Searches the statistics history for the entry whose target timestamp is ts(n), holding the
  // write accessor for the whole search; gives nothing if no entry has that timestamp.
  std::optional<HistoryFrame> history(std::uint32_t n) {
    auto s = t.context->statistics.write();
    for (const auto& f : (*s)->history()) {
      if (f.target_timestamp == ts(n)) return f;
    }
    return std::nullopt;
  }

  TestContext t;
  std::shared_ptr<CaptureLog> log;
};

// `delivered` lists the frame indexes expected on the queue in order, and `warnings` the number of
// waiting-for-IDR lines.
struct GatingCase {
  const char* name;
  bool avoid_video_glitching;
  std::vector<bool> frames;  // is-IDR of each frame sent
  std::vector<std::uint32_t> delivered;
  int warnings;
};

class VideoGating : public VideoTest, public ::testing::WithParamInterface<GatingCase> {};

// With avoid_video_glitching set and frames {no, no, IDR, no}, frames 0 and 1 are dropped while
// the core waits, and frames 2 and 3 go out. Payload sizes of 100 + i tell the frames apart on the
// queue.
TEST_P(VideoGating, DropsUntilAKeyFrameOnlyWhenAsked) {
  const GatingCase& c = GetParam();
  t.edit_settings([&](auto& s) { s.connection.avoid_video_glitching = c.avoid_video_glitching; });
  auto queue = t.install_video_queue(16);
  for (std::uint32_t i = 0; i < c.frames.size(); ++i) {
    // Tracking is reported at each frame's timestamp before the frame is sent, so statistics hold
    // a history entry to record its size in; the loop further down asserts that the entry exists.
    t.context->statistics.write()->value().report_tracking_received(ts(i), t.now.load());
    send(i, Bytes(100 + i, 0xAB), c.frames[i]);
  }
  std::vector<std::uint32_t> delivered;
  while (auto p = queue.try_recv()) {
    EXPECT_EQ(p->payload.size(), 100 + p->timestamp.secs);
    EXPECT_EQ(p->is_idr, c.frames[p->timestamp.secs]);
    delivered.push_back(static_cast<std::uint32_t>(p->timestamp.secs));
  }
  EXPECT_EQ(delivered, c.delivered);
  EXPECT_EQ(count_lines(*log, kWaitingWarning), c.warnings);
  // Dropped or not, every frame is counted for statistics and bitrate control.
  for (std::uint32_t i = 0; i < c.frames.size(); ++i) {
    auto frame = history(i);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame_size, 100 + i);
  }
  // Dropped frames are counted for bitrate too, so this always equals the number sent.
  EXPECT_EQ(t.context->bitrate.lock()->pending_frame_sizes(), c.frames.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoGating,
    ::testing::Values(
        // Both frames before the key frame are dropped; the second drop is counted, not written.
        GatingCase{"AvoidGlitching", true, {false, false, true, false}, {2, 3}, 1},
        GatingCase{"Tolerant", false, {false, false, true, false}, {0, 1, 2, 3}, 0},
        GatingCase{"KeyFrameFirst", true, {true, false, false}, {0, 1, 2}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// No queue is installed, so no client is streaming; history(1) exists only because tracking was
// reported for it first.
TEST_F(VideoTest, WithoutAStreamingClientFramesAreDiscardedUncounted) {
  t.context->statistics.write()->value().report_tracking_received(ts(1), t.now.load());
  send(1, Bytes(50, 1), true);
  EXPECT_EQ(history(1)->frame_size, 0u);
  EXPECT_EQ(t.context->bitrate.lock()->pending_frame_sizes(), 0u);
  EXPECT_TRUE(waiting_for_idr());  // not even the key frame clears the wait
}

// With a queue of one, frame 0 fills it, and frame 1 is dropped with one key-frame request and one
// warning. After frame 0 is taken, frame 2 goes out although it is not a key frame. The request
// count stays 1 because it is cumulative. Frames 0, 1 and 2 all count for bitrate.
TEST_F(VideoTest, AFullQueueDropsTheFrameAndAsksForAKeyFrame) {
  auto queue = t.install_video_queue(1);
  send(0, Bytes(10, 0), true);
  EXPECT_FALSE(waiting_for_idr());
  send(1, Bytes(10, 0), false);  // the queue still holds frame 0
  EXPECT_TRUE(waiting_for_idr());
  EXPECT_EQ(t.request_idr_count(), 1);
  EXPECT_EQ(count_lines(*log, kQueueWarning), 1);
  // Tolerant of glitches, the next frame goes out once there is room.
  ASSERT_TRUE(queue.try_recv());
  send(2, Bytes(10, 0), false);
  auto next = queue.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->timestamp, ts(2));
  EXPECT_EQ(t.request_idr_count(), 1);
  // A frame whose timestamp is in no history still counts, with no encoder latency.
  EXPECT_EQ(t.context->bitrate.lock()->pending_frame_sizes(), 3u);
}

// A holder that takes no frame for 20 s: one drop line, then one a window naming the drops in
// between, however many frames come.
TEST_F(VideoTest, AQueueFullForTwentySecondsWritesAFewDropLines) {
  // Frame 0 is never taken, so each of the 2000 sends, one every 10 ms over 20 s, finds the queue
  // full; at most three warning lines may come of it.
  auto queue = t.install_video_queue(1);
  send(0, Bytes(10, 0), true);
  std::uint32_t n = 1;
  for (const auto end = t.now.load() + 20s; t.now.load() < end; t.now = t.now.load() + 10ms) {
    send(n++, Bytes(10, 0), false);
  }
  EXPECT_LE(count_lines(*log, kQueueWarning), 3);
  const auto lines = log->log_lines();
  const auto first = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message.starts_with(kQueueWarning);
  });
  ASSERT_NE(first, lines.end());
  // The holder's line, thinned among its others.
  EXPECT_EQ(first->message, kQueueWarning);
  EXPECT_EQ(first->level, common::LogLevel::Warn);
  EXPECT_EQ(first->target, common::kPeerInputTarget);
  const auto second = std::find_if(std::next(first), lines.end(), [](const auto& l) {
    return l.message.starts_with(kQueueWarning);
  });
  ASSERT_NE(second, lines.end());
  // The second line is the summary, named for "headset", the client install_video_queue
  // registered.
  EXPECT_NE(second->message.find("more like this from headset"), std::string::npos)
      << second->message;
}

struct HandOnCase {
  const char* name;
  const char* leaves;                     // of "a", "b" and "c", which started streaming in turn
  std::set<std::string> still_streaming;  // as the client list says when it leaves
  const char* then_has_picture;           // nullptr: nobody
  std::map<std::string, std::vector<std::uint32_t>> delivered;
};

class VideoHandOn : public VideoTest, public ::testing::WithParamInterface<HandOnCase> {};

// Frame 0 (a key frame) and vibration 1 go to "c", the newest; then one client leaves, frames 1
// (not a key frame), 2 (a key frame) and 3 follow, and vibration 2 goes to whoever then has the
// picture. A client that gets the picture back missed frames, so it starts at the next key
// frame, which is asked for.
TEST_P(VideoHandOn, TheLeavingClientHandsThePictureAndVibrationsToTheNewestStillStreaming) {
  // Clients a, b and c register in that order, each with queues of eight, so c is the newest and
  // holds the picture at first. `changed_hands` is true only when someone other than c ends up
  // with the picture, and only then is a key frame requested: in "OneWithoutThePicture", a leaves,
  // c keeps the picture, no request is made, and c gets frames 0 to 3.
  const HandOnCase& c = GetParam();
  t.edit_settings([](auto& s) { s.connection.avoid_video_glitching = true; });
  std::map<std::string, BoundedReceiver<VideoPacket>> queues;
  std::map<std::string, BoundedReceiver<common::HapticsPacket>> vibrations;
  std::map<std::string, ClientSenders::Id> ids;
  for (const std::string name : {"a", "b", "c"}) {
    auto [sender, receiver] = make_bounded_channel<VideoPacket>(8);
    auto [vibrations_tx, vibrations_rx] = make_bounded_channel<common::HapticsPacket>(8);
    ids[name] =
        t.context->video_sender.lock()->add(name, std::move(sender), std::move(vibrations_tx));
    queues.emplace(name, std::move(receiver));
    vibrations.emplace(name, std::move(vibrations_rx));
  }
  send(0, Bytes(10, 0), true);
  send_haptics(*t.context, {1, {0, 50'000'000}, 160, 0.5f});
  // The predicate answers, for each hostname, whether the client list still shows it streaming,
  // which decides who may take the picture.
  remove_client_senders(*t.context, ids.at(c.leaves), [&](const std::string& hostname) {
    return c.still_streaming.contains(hostname);
  });
  send_haptics(*t.context, {2, {0, 50'000'000}, 160, 0.5f});
  const bool changed_hands = c.then_has_picture && std::string(c.then_has_picture) != "c";
  EXPECT_EQ(t.request_idr_count(), changed_hands ? 1 : 0);
  // Whichever client leaves, two senders remain.
  EXPECT_EQ(t.context->video_sender.lock()->size(), 2u);
  send(1, Bytes(10, 0), false);
  send(2, Bytes(10, 0), true);
  send(3, Bytes(10, 0), false);
  for (auto& [name, queue] : queues) {
    std::vector<std::uint32_t> got;
    while (auto p = queue.try_recv()) got.push_back(static_cast<std::uint32_t>(p->timestamp.secs));
    const auto expected = c.delivered.find(name);
    EXPECT_EQ(got, expected == c.delivered.end() ? std::vector<std::uint32_t>{} : expected->second)
        << name;
  }
  // Without a client to take the picture, frames are discarded uncounted, as before any client.
  EXPECT_EQ(t.context->bitrate.lock()->pending_frame_sizes(), c.then_has_picture ? 4u : 1u);
  // Vibration 1 reaches c before anyone leaves; vibration 2 reaches only the client holding the
  // picture afterwards, and no client when none does.
  for (auto& [name, queue] : vibrations) {
    std::vector<std::uint64_t> expected;
    if (name == "c") expected.push_back(1);
    if (c.then_has_picture && name == c.then_has_picture) expected.push_back(2);
    std::vector<std::uint64_t> felt;
    while (auto p = queue.try_recv()) felt.push_back(p->device_path_id);
    EXPECT_EQ(felt, expected) << name;
  }
}

// In the first case, c leaves and b, the newest still streaming, takes over; b starts at key frame
// 2 and misses frame 1. In the second, b is no longer streaming, so a takes over.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoHandOn,
    ::testing::Values(
        HandOnCase{
            "TheNewestStillStreaming", "c", {"a", "b", "c"}, "b", {{"c", {0}}, {"b", {2, 3}}}},
        HandOnCase{
            "OneNoLongerStreamingIsPassedOver", "c", {"a", "c"}, "a", {{"c", {0}}, {"a", {2, 3}}}},
        HandOnCase{"NobodyStreaming", "c", {"c"}, nullptr, {{"c", {0}}}},
        HandOnCase{"OneWithoutThePicture", "a", {"b", "c"}, "c", {{"c", {0, 1, 2, 3}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The mirror receives every byte string the core handles, config first and then the frame, in that
// order; the decoder config keeps the config and its codec number.
TEST_F(VideoTest, MirrorAndDecoderConfigSeeEveryByte) {
  std::vector<Bytes> mirrored;
  *t.context->video_mirror_sender.lock() = [&](const Bytes& b) { mirrored.push_back(b); };
  auto queue = t.install_video_queue(4);
  set_video_config_nals(*t.context, Bytes{1, 2, 3}, 1);
  send(0, Bytes{9, 9}, true);
  EXPECT_EQ(mirrored, (std::vector<Bytes>{{1, 2, 3}, {9, 9}}));
  auto config = t.context->decoder_config.lock();
  ASSERT_TRUE(*config);
  EXPECT_EQ((*config)->config_nals, (Bytes{1, 2, 3}));
  EXPECT_EQ((*config)->codec, 1);
}

// A recording started mid-stream holds the parameter sets, then the key frame it asked for and
// what follows: a file libavcodec decodes from its first byte.
TEST_F(VideoTest, ANewRecordingStartsWithTheParameterSetsAndDecodes) {
  // Called first so the recording layout is stored before any recording starts. The three frames
  // sent before start_video_recording must not appear in the file. The one key-frame request comes
  // from starting the recording.
  quor::testing::recording_folder();
  t.edit_settings([](auto& s) { s.video.preferred_codec = session::CodecType::Hevc; });
  HevcEncoder encoder;
  const Bytes headers = encoder.parameter_sets();
  set_video_config_nals(*t.context, headers, 1);
  auto queue = t.install_video_queue(64);
  std::uint32_t n = 0;
  for (bool idr : {true, false, false}) {
    auto [nal, is_idr] = encoder.encode(idr);
    send(n++, nal, is_idr);
  }
  start_video_recording(*t.context, t.store.read()->settings);
  ASSERT_EQ(t.request_idr_count(), 1);
  std::vector<Bytes> recorded;
  for (bool idr : {true, false, false, false}) {
    auto [nal, is_idr] = encoder.encode(idr);
    EXPECT_EQ(is_idr, idr);
    send(n++, nal, is_idr);
    recorded.push_back(nal);
  }
  // The recording file is released before it is read back, so everything written is on disk.
  t.context->video_recording_file.lock()->reset();
  const auto files = recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".h265");
  EXPECT_EQ(files[0].filename().string().rfind("recording.", 0), 0u);
  const Bytes content = read_bytes(files[0]);
  // The file holds the parameter sets followed by exactly the four frames sent after the recording
  // started.
  EXPECT_EQ(content, concat({&headers, &recorded[0], &recorded[1], &recorded[2], &recorded[3]}));
  EXPECT_EQ(decode_hevc_frames(content), 4);
}

// Rolling files of 5 s: past the deadline each frame asks for a key frame until one comes, and
// that key frame opens the next file.
TEST_F(VideoTest, RollingRecordingStartsANewFileOnTheKeyFrameAfterTheDeadline) {
  // With 5 s files: at +4 s no key frame is asked for. At +6 s, frames 2 and 3 each ask for one,
  // making 2 in all, and still no file exists. Key frame 4 opens the file, which then holds the
  // headers, frame 4 and frame 5, decoding to two pictures.
  quor::testing::recording_folder();
  t.edit_settings([](auto& s) {
    s.video.preferred_codec = session::CodecType::Hevc;
    s.extra.capture.rolling_video_files =
        decltype(s.extra.capture.rolling_video_files)::enabled({5});
  });
  HevcEncoder encoder;
  const Bytes headers = encoder.parameter_sets();
  set_video_config_nals(*t.context, headers, 1);
  auto queue = t.install_video_queue(64);
  auto frame = [&](std::uint32_t n, bool idr) {
    auto [nal, is_idr] = encoder.encode(idr);
    send(n, nal, is_idr);
    return nal;
  };
  frame(0, true);  // the first check starts the clock
  t.now = t.now.load() + 4s;
  frame(1, false);
  EXPECT_EQ(t.request_idr_count(), 0);
  EXPECT_TRUE(recordings().empty());
  t.now = t.now.load() + 2s;
  frame(2, false);
  frame(3, false);
  EXPECT_EQ(t.request_idr_count(), 2);
  EXPECT_TRUE(recordings().empty());
  const Bytes key = frame(4, true);
  const Bytes next = frame(5, false);
  t.context->video_recording_file.lock()->reset();
  const auto files = recordings();
  ASSERT_EQ(files.size(), 1u);
  const Bytes content = read_bytes(files[0]);
  EXPECT_EQ(content, concat({&headers, &key, &next}));
  EXPECT_EQ(decode_hevc_frames(content), 2);
}

// With a rolling duration of 0, five key frames sent 10 s apart start no file and ask for no key
// frame.
TEST_F(VideoTest, ZeroRollingDurationStartsNoFiles) {
  quor::testing::recording_folder();
  t.edit_settings([](auto& s) {
    s.extra.capture.rolling_video_files =
        decltype(s.extra.capture.rolling_video_files)::enabled({0});
  });
  auto queue = t.install_video_queue(64);
  for (std::uint32_t n = 0; n < 5; ++n) {
    send(n, Bytes{0, 0, 1}, true);
    t.now = t.now.load() + 10s;
  }
  EXPECT_TRUE(recordings().empty());
  EXPECT_EQ(t.request_idr_count(), 0);
}

// Three files with the same stamp get the suffixes -1 and -2. Each is written in append mode, so a
// reused name would show mixed content in the readFile check. Two more recordings started back to
// back add two files, for five in all. A missing directory fails, with an error that names it.
TEST_F(VideoTest, RecordingNamesNeverReuseAnExistingFile) {
  const fs::path dir = quor::testing::recording_folder();
  std::string error;
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    auto p = create_recording_file(dir, "2026-12-14.02-30-00", session::CodecType::H264, error);
    ASSERT_TRUE(p) << error;
    std::ofstream(*p, std::ios::binary | std::ios::app) << "frame" << i;
    made.push_back(*p);
  }
  EXPECT_EQ(made[0].filename(), "recording.2026-12-14.02-30-00.h264");
  EXPECT_EQ(made[1].filename(), "recording.2026-12-14.02-30-00-1.h264");
  EXPECT_EQ(made[2].filename(), "recording.2026-12-14.02-30-00-2.h264");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kestrova::testing::readFile(made[i]), "frame" + std::to_string(i));
  }
  // Two recordings started within one second are two files.
  start_video_recording(*t.context, t.store.read()->settings);
  start_video_recording(*t.context, t.store.read()->settings);
  EXPECT_EQ(recordings().size(), 5u);
  EXPECT_FALSE(create_recording_file(dir / "missing", "x", session::CodecType::AV1, error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

struct HapticsCase {
  const char* name;
  bool enabled;
  HapticsRequest request;
  float multiplier, curve, min_duration_s;
  std::optional<common::HapticsPacket> expected;
  // Defaults to true; only the case named "NoClientStreaming" registers no client.
  bool client_streaming = true;
};

class Haptics : public VideoTest, public ::testing::WithParamInterface<HapticsCase> {};

// The UdpPeer plays the client, and the LoopbackStream sends to it. The jthread runs
// video_send_thread until its stop is requested, which happens when it is destroyed at the end of
// the test. The haptics event is logged once in every case, including those where nothing is sent;
// those cases wait only 300 ms for a datagram.
TEST_P(Haptics, ScaledPulsesGoOutOnTheHapticsStream) {
  const HapticsCase& c = GetParam();
  UdpPeer client;
  LoopbackStream stream(client.port(), 1400);
  auto [video_tx, video_rx] = make_bounded_channel<VideoPacket>(1);
  auto [vibrations_tx, vibrations_rx] = make_bounded_channel<common::HapticsPacket>(1);
  // The client's send thread sends what is queued for it.
  std::jthread sender(
      [q = std::move(video_rx),
       v = VibrationLink{std::move(vibrations_rx),
                         sockets::StreamSender(*stream.socket, sockets::kHapticsStream)},
       s = sockets::StreamSender(*stream.socket, sockets::kVideoStream)](
          std::stop_token stop) mutable {
        video_send_thread(std::move(q), [&] { return !stop.stop_requested(); }, std::move(s),
                          std::move(v), {.receive_timeout = 50ms});
      });
  if (c.client_streaming) {
    t.context->video_sender.lock()->add("headset", video_tx, std::move(vibrations_tx));
  }
  t.edit_settings([&](auto& s) {
    session::ControllersConfig controllers;
    if (c.enabled) {
      controllers.haptics = session::Switch<session::HapticsConfig>::enabled(
          {c.multiplier, c.curve, c.min_duration_s});
    }
    s.headset.controllers = session::Switch<session::ControllersConfig>::enabled(controllers);
    s.extra.logging.log_haptics = true;
  });
  send_haptics(*t.context, c.request);
  const auto logged = log->events_of<events::HapticsEvent>();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].path, "Unknown (ID:             0xab)");
  EXPECT_EQ(logged[0].duration, c.request.duration);
  EXPECT_EQ(logged[0].amplitude, c.request.amplitude);

  auto datagram = client.recv(c.expected ? 5000 : 300);
  ASSERT_EQ(datagram.has_value(), c.expected.has_value());
  if (!c.expected) return;
  // 46 bytes is the 18-byte shard header plus a 28-byte encoded haptics packet, sent as one shard.
  ASSERT_EQ(datagram->size(), 46u);
  const auto header =
      sockets::ShardHeader::read(std::span<const std::uint8_t, 18>(*datagram).first<18>());
  EXPECT_EQ(header.shard_length, 46u);
  EXPECT_EQ(header.stream_id, sockets::kHapticsStream);
  EXPECT_EQ(header.shard_count, 1u);
  const auto packet = common::decode<common::HapticsPacket>(std::span(*datagram).subspan(18));
  EXPECT_EQ(packet.device_path_id, c.expected->device_path_id);
  EXPECT_EQ(packet.duration, c.expected->duration);
  EXPECT_FLOAT_EQ(packet.frequency, c.expected->frequency);
  EXPECT_FLOAT_EQ(packet.amplitude, c.expected->amplitude);
}

// Expected values: amplitude 0.5 under curve 2 and multiplier 1 comes out 0.25. A 1 ms pulse under
// a 0.25 s minimum comes out as 250 ms, at amplitude 0.5 under multiplier 0.5. A negative minimum
// leaves the 1 s pulse unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Haptics,
    ::testing::Values(
        HapticsCase{"CurveAndMultiplier",
                    true,
                    {0xAB, {0, 50'000'000}, 160, 0.5f},
                    1.0f,
                    2.0f,
                    0.01f,
                    common::HapticsPacket{0xAB, {0, 50'000'000}, 160, 0.25f}},
        HapticsCase{"ShortPulseLengthened",
                    true,
                    {0xAB, {0, 1'000'000}, 80, 1.0f},
                    0.5f,
                    1.0f,
                    0.25f,
                    common::HapticsPacket{0xAB, {0, 250'000'000}, 80, 0.5f}},
        HapticsCase{"NegativeMinimumIgnored",
                    true,
                    {0xAB, {1, 0}, 80, 1.0f},
                    1.0f,
                    1.0f,
                    -3.0f,
                    common::HapticsPacket{0xAB, {1, 0}, 80, 1.0f}},
        HapticsCase{"Disabled", false, {0xAB, {0, 1'000'000}, 80, 1.0f}, 1, 1, 0, std::nullopt},
        HapticsCase{"NoClientStreaming",
                    true,
                    {0xAB, {0, 1'000'000}, 80, 1.0f},
                    1,
                    1,
                    0,
                    std::nullopt,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::server_core::testing
