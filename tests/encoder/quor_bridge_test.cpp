// The encoder's side of the streaming bridge against the fake bridge libraries, loaded by path
// as Torvenc loads the real one; encoded frames come from x265 and are checked with libavcodec.
#include "encoder/quor_bridge.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "encoder/log.h"
#include "shared/eye_tangents.h"
#include "tests/encoder/log_capture.h"
#include "tests/support/test_support.h"
#include "tools/fake_quor_bridge/fake_quor_bridge.h"
#include "tools/headset_app_client/hevc_decoder.h"
#include "tools/shared_frame/test_pattern.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::PrintTo;
using kestrova::testing::TempDir;

// The fake loaded at `path` (the same instance the encoder binds), reset to a fresh state.
FakeQuorControl& fakeAt(const char* path) {
  // A path that is already loaded gives back the same handle, so the calls below act on the
  // instance the encoder binds.
  void* library = ::dlopen(path, RTLD_NOW);
  EXPECT_NE(library, nullptr) << ::dlerror();
  auto reset = reinterpret_cast<void (*)()>(::dlsym(library, "fake_quor_reset"));
  auto control = reinterpret_cast<FakeQuorControl* (*)()>(::dlsym(library, "fake_quor_control"));
  // Reset before the reference is handed out, so each test starts fresh even if an earlier one
  // left the fake connected or with calls recorded.
  reset();
  return *control();
}

// ---------------------------------------------------------------------------------------------
// Where the library comes from.

struct PathCase {
  const char* name;
  // The configured library path; both unset and empty fall back to the default.
  std::optional<std::string> setting;
  const char* expected;
};
class QuorBridgePath : public ::testing::TestWithParam<PathCase> {};

// Unset or empty gives libkestrova_quor_bridge.so in the bridge folder beside the encoder's
// folder, a relative setting is joined to the encoder's folder, and an absolute one is used as it
// is.
TEST_P(QuorBridgePath, ResolvesAgainstTheEncodersFolder) {
  EXPECT_EQ(quorBridgePath(GetParam().setting, "/opt/kestrova/encoder"),
            std::filesystem::path(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, QuorBridgePath,
    ::testing::Values(PathCase{"Unset", std::nullopt,
                               "/opt/kestrova/bridge/libkestrova_quor_bridge.so"},
                      PathCase{"Empty", "", "/opt/kestrova/bridge/libkestrova_quor_bridge.so"},
                      PathCase{"Relative", "lib/quor.so", "/opt/kestrova/encoder/lib/quor.so"},
                      PathCase{"Absolute", "/srv/quor.so", "/srv/quor.so"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Binding.

struct BindCase {
  const char* name;
  const char* library;  // null: a file that does not exist
  // Makes the fake's start entry point report failure.
  bool startFails;
  const char* line;  // %s is the path
  // Whether loadQUORBridge must return a bridge.
  bool bound;
  // Whether the IPD, haptics and link-trouble entry points must be bound.
  bool optionalBound;
};
class QuorBinding : public ::testing::TestWithParam<BindCase> {};

TEST_P(QuorBinding, SaysHowItWentAndBindsWhatIsThere) {
  const BindCase& c = GetParam();
  TempDir dir;
  // The Missing case points into the fresh temp folder, where the file never exists.
  const std::string path = c.library ? c.library : (dir / "missing.so").string();
  FakeQuorControl* fake = c.library ? &fakeAt(c.library) : nullptr;
  if (fake) fake->startResult = !c.startFails;
  // Created after the fake is reset and before the load, so the one line the load writes is
  // captured.
  LogCapture log;
  const std::optional<QUORBridge> bridge = loadQUORBridge(path);
  ASSERT_EQ(log.lines.size(), 1u);
  // Compared as a prefix because the Missing line goes on with the loader's own error text.
  EXPECT_TRUE(log.lines[0].starts_with(format(c.line, path.c_str()))) << log.lines[0];
  ASSERT_EQ(bridge.has_value(), c.bound);
  if (!bridge) return;
  {
    // startCalls is read under the fake's mutex, which guards its shared fields.
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(fake->startCalls, 1);
  }
  // The minimal library exports only the required functions: a bridge still binds, with these
  // three left null.
  EXPECT_EQ(bridge->ipd != nullptr, c.optionalBound);
  EXPECT_EQ(bridge->haptics != nullptr, c.optionalBound);
  EXPECT_EQ(bridge->linkTrouble != nullptr, c.optionalBound);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, QuorBinding,
    ::testing::Values(
        BindCase{"Full", FAKE_QUOR_BRIDGE, false,
                 "QUOR: streaming core started (%s); open an QUOR client on this network", true,
                 true},
        BindCase{"RequiredOnly", FAKE_QUOR_BRIDGE_MINIMAL, false,
                 "QUOR: streaming core started (%s); open an QUOR client on this network", true,
                 false},
        BindCase{"NoExports", FAKE_QUOR_BRIDGE_EMPTY, false,
                 "QUOR: %s lacks the bridge's functions", false, false},
        BindCase{"Missing", nullptr, false, "QUOR: cannot load %s: ", false, false},
        BindCase{"StartFails", FAKE_QUOR_BRIDGE, true, "QUOR: the streaming core did not start",
                 false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Frame hand-off.

class QuorFrames : public ::testing::Test {
 protected:
  static constexpr int kWidth = 128, kHeight = 64;

  // Loads after the member initialiser has reset the fake; the key-frame request is cleared so
  // that a later true can only come from the sender.
  void SetUp() override {
    bridge = loadQUORBridge(FAKE_QUOR_BRIDGE);
    ASSERT_TRUE(bridge);
    peer.keyFrameRequested = false;
    sender.emplace(*bridge, peer);
  }

  // Real x265 output: frames 0 and `secondKey` are key frames.
  std::vector<EncodedFrame> encode(int count, int secondKey) {
    int status = 0;
    // The log callback throws x265's messages away.
    auto session = createX265Session(HevcSettings{.width = kWidth, .height = kHeight}, status,
                                     [](const std::string&, const std::string&) {});
    EXPECT_TRUE(session);
    std::vector<EncodedFrame> frames;
    for (int i = 0; i < count; ++i) {
      BgraFrame picture = makeBgraFrame(kWidth, kHeight);
      // Seeding the pattern with i + 1 gives each frame different pixels.
      picture.pixels =
          kestrova::testing::testPattern(static_cast<std::uint32_t>(i + 1), kWidth, kHeight);
      EncodedFrame frame;
      // Presentation times step by 11111 per frame. Frames 0 and secondKey are forced key frames,
      // and a secondKey of -1 forces none after the first.
      EXPECT_EQ(session->encode(picture, i * 11111, i == 0 || i == secondKey, frame), 0);
      frames.push_back(std::move(frame));
    }
    return frames;
  }

  // The vision timestamp travels with the frame and comes out as the timestamp of the fake's send
  // call.
  void handOver(const EncodedFrame& frame, double timestamp = 0) {
    FrameContext context;
    context.visionTimestamp = timestamp;
    sender->send(frame, context);
  }

  std::vector<FakeQuorCall> calls(FakeQuorCall::Kind kind) {
    // The fake's call list is read under its mutex, and the copy is taken inside the lock.
    std::lock_guard lock(fake.mutex);
    std::vector<FakeQuorCall> out;
    for (const auto& call : fake.calls) {
      if (call.kind == kind) out.push_back(call);
    }
    return out;
  }

  // Initialised with the fixture, before SetUp loads the bridge, so the load binds the freshly
  // reset fake.
  FakeQuorControl& fake = fakeAt(FAKE_QUOR_BRIDGE);
  LogCapture log;
  std::optional<QUORBridge> bridge;
  PeerState peer;
  std::optional<QuorFrameSender> sender;
};

TEST_F(QuorFrames, ConnectedBridgeGetsDecodableAnnexBWithParameterSetsOnce) {
  fake.connected = true;
  // Six frames with key frames at 0 and 3, handed over with timestamps 100 to 105.
  const std::vector<EncodedFrame> frames = encode(6, 3);
  for (std::size_t i = 0; i < frames.size(); ++i) handOver(frames[i], 100.0 + i);

  const auto configs = calls(FakeQuorCall::setConfig);
  ASSERT_EQ(configs.size(), 1u) << "the same parameter sets go over once";
  const std::vector<std::uint8_t>& sets = configs[0].bytes;
  // HEVC NAL unit types 32, 33 and 34 are the VPS, SPS and PPS; they are sent as the stream
  // configuration once.
  EXPECT_EQ(kestrova::testing::nalTypes(sets), (std::vector<int>{32, 33, 34}));

  const auto sends = calls(FakeQuorCall::send);
  ASSERT_EQ(sends.size(), frames.size());
  kestrova::testing::HevcDecoder decoder;
  std::vector<kestrova::testing::DecodedPicture> pictures;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const bool key = i == 0 || i == 3;
    EXPECT_EQ(sends[i].isKey, key) << i;
    EXPECT_EQ(sends[i].timestamp, 100.0 + i);
    // Key frames go out with the parameter sets in front and other frames without them, so a
    // decoder can start at any key frame.
    EXPECT_EQ(std::equal(sets.begin(), sets.end(), sends[i].bytes.begin()), key)
        << "key frames start with their parameter sets: " << i;
    // Each send is fed to libavcodec in order, and every one must give a picture.
    EXPECT_TRUE(decoder.decode(sends[i].bytes, static_cast<std::int64_t>(i), pictures)) << i;
  }
  ASSERT_EQ(pictures.size(), frames.size());
  EXPECT_EQ(pictures[0].width, kWidth);
  EXPECT_TRUE(pictures[3].keyFrame);
}

TEST_F(QuorFrames, ParameterSetsGoOverWhileNotConnectedAndAgainOnlyWhenChanged) {
  std::vector<EncodedFrame> frames = encode(2, -1);
  // Not connected: the configuration is set from the first frame, but no frame is sent.
  handOver(frames[0]);
  handOver(frames[1]);
  EXPECT_EQ(calls(FakeQuorCall::setConfig).size(), 1u);
  EXPECT_TRUE(calls(FakeQuorCall::send).empty());

  fake.connected = true;
  // Connected, with the parameter sets unchanged: the frame goes out and no second configuration
  // does.
  handOver(frames[0]);
  EXPECT_EQ(calls(FakeQuorCall::setConfig).size(), 1u);
  EXPECT_EQ(calls(FakeQuorCall::send).size(), 1u);

  // Any change to the parameter-set bytes, here one byte added to the PPS, sends a new
  // configuration ending in that byte.
  frames[0].pps.push_back(0x80);
  handOver(frames[0]);
  const auto configs = calls(FakeQuorCall::setConfig);
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[1].bytes.back(), 0x80);
}

struct BrokenCase {
  const char* name;
  // The payload as the encoder gives it: units each led by a four-byte big-endian length, as the
  // trailing-bytes test shows.
  std::vector<std::uint8_t> data;
};
class QuorBrokenFrames : public QuorFrames, public ::testing::WithParamInterface<BrokenCase> {};

// Connected, so only the payload check can stop the send; a rejected frame sets keyFrameRequested
// on the peer state instead.
TEST_P(QuorBrokenFrames, AreNotSentAndAskForAKeyFrame) {
  fake.connected = true;
  EncodedFrame frame;
  frame.data = GetParam().data;
  handOver(frame);
  EXPECT_TRUE(calls(FakeQuorCall::send).empty());
  std::lock_guard lock(peer.peerLock);
  EXPECT_TRUE(peer.keyFrameRequested);
}

// An empty payload; three bytes, too few for a length field; a unit of length zero; a length of 3
// with only two bytes left; a valid one-byte unit followed by a zero length.
INSTANTIATE_TEST_SUITE_P(
    Frames, QuorBrokenFrames,
    ::testing::Values(BrokenCase{"EmptyAccessUnit", {}}, BrokenCase{"OnlyTrailingBytes", {0, 0, 1}},
                      BrokenCase{"ZeroLength", {0, 0, 0, 0, 0x26}},
                      BrokenCase{"LengthPastTheEnd", {0, 0, 0, 3, 0x26, 1}},
                      BrokenCase{"EndsInZeroLength", {0, 0, 0, 1, 0x26, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuorFrames, FewerThanFourTrailingBytesAreLeftOut) {
  fake.connected = true;
  EncodedFrame frame;
  // A two-byte unit followed by three bytes, too few for another length field.
  frame.data = {0, 0, 0, 2, 0x26, 1, 0, 0, 0};
  handOver(frame);
  const auto sends = calls(FakeQuorCall::send);
  ASSERT_EQ(sends.size(), 1u);
  // The length field becomes the 0,0,0,1 start code, and the three leftover bytes are dropped
  // rather than failing the frame.
  EXPECT_EQ(sends[0].bytes, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x26, 1}));
}

// ---------------------------------------------------------------------------------------------
// The input thread's pass.

class BridgeInputTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the fake is reset before the bridge loads. log
  // comes after bridge, so the load's own line is not in log.lines. The library parameter lets a
  // subclass use the minimal fake.
  explicit BridgeInputTest(const char* library = FAKE_QUOR_BRIDGE)
      : fake(fakeAt(library)),
        bridge(loadQUORBridge(library)),
        opened(createSharedFrameMemory(dir / "vr_shared_frame.dat")),
        hands(memory()) {
    peer.keyFrameRequested = false;
  }

  SharedFrameMemory& memory() { return *opened.mapping.memory(); }
  // The SharedHands record as raw bytes, for comparing offsets against the snapshot.
  const std::uint8_t* record() { return reinterpret_cast<const std::uint8_t*>(&memory().hands); }
  // Rises by two for each snapshot written into shared memory.
  std::uint32_t poseSequence() { return memory().header.poseSequence; }

  // Built on first use with the fake clock's value as its start, so a test can prepare the fake
  // and shared memory first; exit requests are recorded instead of ending the process.
  BridgeInput& input() {
    if (!input_) {
      input_.emplace(
          BridgeInputParts{.bridge = *bridge,
                           .hands = hands,
                           .peer = peer,
                           .tangentsFile = dir / kEyeTangentsFileName,
                           .exitProcess = [this](int status) { exits.push_back(status); }},
          now);
    }
    return *input_;
  }
  void poll() { input().poll(now); }

  // Publishes a snapshot in the fake as the bridge's core thread would.
  void publish(const InputSnapshot& snapshot) {
    // The sequence bump is how a poll tells a new snapshot from one it has already copied.
    std::lock_guard lock(fake.mutex);
    fake.snapshot = snapshot;
    ++fake.inputSequence;
  }
  std::vector<FakeQuorCall> haptics() {
    std::lock_guard lock(fake.mutex);
    std::vector<FakeQuorCall> out;
    for (const auto& c : fake.calls) {
      if (c.kind == FakeQuorCall::haptics) out.push_back(c);
    }
    return out;
  }

  FakeQuorControl& fake;
  std::optional<QUORBridge> bridge;
  LogCapture log;
  TempDir dir;
  SharedMapResult opened;
  SharedHandsWriter hands;
  PeerState peer;
  double now = 1000;
  std::vector<int> exits;

 private:
  std::optional<BridgeInput> input_;
};

// Each byte gets a value from its offset (i × 7 + 3, wrapping at 256), so a field copied from the
// wrong place fails the byte comparisons. The tangents flag is then set to 1 so that tangents are
// taken.
InputSnapshot patternSnapshot() {
  InputSnapshot snapshot;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&snapshot);
  for (std::size_t i = 0; i < sizeof snapshot; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  snapshot.eye_tangents_valid = 1;
  return snapshot;
}

TEST_F(BridgeInputTest, NewSnapshotLandsInSharedHandsFieldByField) {
  // A poll before anything is published writes nothing.
  poll();
  const std::uint32_t before = poseSequence();
  EXPECT_EQ(before, 0u) << "nothing new, nothing written";

  const InputSnapshot snapshot = patternSnapshot();
  publish(snapshot);
  poll();
  // One snapshot gives one write and two steps of the sequence.
  EXPECT_EQ(poseSequence(), before + 2);
  const auto* from = reinterpret_cast<const std::uint8_t*>(&snapshot);
  // (snapshot offset, SharedHands offset, bytes)
  const std::size_t moves[][3] = {{8, 0, 64},     {72, 64, 64},  {136, 128, 64}, {305, 192, 1},
                                  {306, 193, 1},  {307, 194, 1}, {308, 195, 1},  {296, 196, 4},
                                  {300, 200, 4},  {256, 204, 8}, {248, 212, 8},  {212, 220, 12},
                                  {200, 232, 12}, {0, 244, 8},   {264, 252, 32}, {309, 284, 1},
                                  {310, 285, 1},  {304, 286, 1}, {224, 287, 24}};
  // Each row must match byte for byte, field by field, between the snapshot and the shared record.
  for (const auto& m : moves) {
    EXPECT_EQ(std::memcmp(record() + m[1], from + m[0], m[2]), 0)
        << "snapshot " << m[0] << " -> hands " << m[1];
  }
  // The snapshot's byte at this offset holds a pattern value, so the 1 here is written by the pass
  // and not copied.
  EXPECT_EQ(record()[311], 1) << "extendedValid";

  // The inputSequence is the same, so the poll copies nothing.
  poll();
  EXPECT_EQ(poseSequence(), before + 2) << "the same snapshot is not written twice";
}

TEST_F(BridgeInputTest, TangentsStayWhenTheSnapshotHasNone) {
  InputSnapshot snapshot = patternSnapshot();
  publish(snapshot);
  poll();
  // Bytes 252 to 284 hold the eight tangent floats, copied from offset 264 of the snapshot.
  std::vector<std::uint8_t> tangents(record() + 252, record() + 284);
  // With the flag cleared, the new tangents of 0.5 must be ignored, while the rest of the
  // snapshot, such as the sample time, is still copied.
  snapshot.eye_tangents_valid = 0;
  std::fill(std::begin(snapshot.left_eye_tangents), std::end(snapshot.left_eye_tangents), 0.5f);
  snapshot.sample_time = 42;
  publish(snapshot);
  poll();
  // A copy: the packed layout leaves the field unaligned, and EXPECT_EQ takes a reference.
  const double stamp = memory().hands.poseTimestamp;
  EXPECT_EQ(stamp, 42);
  EXPECT_EQ(std::vector<std::uint8_t>(record() + 252, record() + 284), tangents);
}

// The first four values go to the left eye and the last four to the right; every other field stays
// zero.
InputSnapshot withTangents(std::array<float, 8> t) {
  InputSnapshot snapshot{};
  snapshot.eye_tangents_valid = 1;
  std::copy(t.begin(), t.begin() + 4, snapshot.left_eye_tangents);
  std::copy(t.begin() + 4, t.end(), snapshot.right_eye_tangents);
  return snapshot;
}

TEST_F(BridgeInputTest, ValidFrustumIsSavedOnceForSteamVRsNextStart) {
  // A valid frustum: in each eye the first value is below the second and the third below the
  // fourth.
  const std::array<float, 8> t = {-1, 1, -1, 1, -1.25f, 1, -1.5f, 1.125f};
  publish(withTangents(t));
  poll();
  const std::string text =
      "-1.000000 1.000000 -1.000000 1.000000 -1.250000 1.000000 -1.500000 1.125000";
  // Written as the eight values with six decimals, separated by spaces and ending in a newline.
  EXPECT_EQ(kestrova::testing::readFile(dir / kEyeTangentsFileName), text + "\n");
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "QUOR headset eye frustum saved for SteamVR's next start: " + text}));
  // The same frustum again is already known, so the log does not change.
  publish(withTangents(t));
  poll();
  EXPECT_EQ(log.lines.size(), 1u);
}

// A client whose field of view changes with every snapshot, ten seconds of them: each is saved
// for SteamVR's next start, and the line about it goes by time.
TEST_F(BridgeInputTest, AFrustumChangingWithEverySnapshotIsSavedAndItsLineGoesByTime) {
  const std::array<float, 8> narrow = {-1, 1, -1, 1, -1, 1, -1, 1};
  const std::array<float, 8> wide = {-1.25f, 1, -1, 1, -1, 1.25f, -1, 1};
  const std::string narrowText =
      "-1.000000 1.000000 -1.000000 1.000000 -1.000000 1.000000 -1.000000 1.000000";
  const std::string wideText =
      "-1.250000 1.000000 -1.000000 1.000000 -1.000000 1.250000 -1.000000 1.000000";
  const std::string saved = "QUOR headset eye frustum saved for SteamVR's next start: ";
  // A thousand snapshots over ten seconds, alternating narrow and wide, so each differs from the
  // one saved before it.
  constexpr int kSnapshots = 1000;
  for (int i = 0; i < kSnapshots; ++i) {
    publish(withTangents(i % 2 == 0 ? narrow : wide));
    poll();
    now += 10.0 / kSnapshots;
  }
  // Only the first save is logged, yet the file follows every change and ends with the 1000th
  // snapshot, which is wide.
  EXPECT_EQ(log.lines, std::vector<std::string>{saved + narrowText});
  EXPECT_EQ(kestrova::testing::readFile(dir / kEyeTangentsFileName), wideText + "\n");

  // Once the thinner's window has passed, the next save is logged again, with the count of the 999
  // saves left out of the log.
  now += SourceLineThinner::kWindowSeconds;
  publish(withTangents(narrow));
  poll();
  EXPECT_EQ(log.lines.back(), saved + narrowText + " (999 more like this in the last 20 s)");
}

struct FrustumCase {
  const char* name;
  std::array<float, 8> tangents;
};
class RejectedFrustum : public BridgeInputTest,
                        public ::testing::WithParamInterface<FrustumCase> {};

TEST_P(RejectedFrustum, IsNotWrittenAndTheSavedOneStays) {
  // One frustum is accepted first, so a saved file and a remembered frustum exist.
  publish(withTangents({-1, 1, -1, 1, -1, 1, -1, 1}));
  poll();
  const std::string saved = kestrova::testing::readFile(dir / kEyeTangentsFileName);
  ASSERT_FALSE(saved.empty());
  publish(withTangents(GetParam().tangents));
  poll();
  EXPECT_EQ(kestrova::testing::readFile(dir / kEyeTangentsFileName), saved);
  // The rejected frustum logs nothing.
  EXPECT_EQ(log.lines.size(), 1u);
  // And the saved one is still known: offering it again writes nothing.
  publish(withTangents({-1, 1, -1, 1, -1, 1, -1, 1}));
  poll();
  EXPECT_EQ(log.lines.size(), 1u);
}

// NaN in the left eye; a left value equal to the right; top and bottom swapped in both eyes; every
// right-eye value above zero.
INSTANTIATE_TEST_SUITE_P(
    Frustums, RejectedFrustum,
    ::testing::Values(FrustumCase{"NaN", {-1, 1, -1, NAN, -1, 1, -1, 1}},
                      FrustumCase{"LeftNotBelowRight", {1, 1, -1, 1, -1, 1, -1, 1}},
                      FrustumCase{"TopAndBottomSwapped", {-1, 1, 1, -1, -1, 1, 1, -1}},
                      FrustumCase{"RightEyeAllPositive", {-1, 1, -1, 1, 0.1f, 1, 0.1f, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeInputTest, VibrationsCollapseToTheLatestPerHandAndOldOnesAreNotReplayed) {
  // A pulse already present at the first poll counts as handled and is never sent.
  writeHapticPulse(memory(), 0, 9, 9, 9);  // before the thread starts
  poll();
  EXPECT_TRUE(haptics().empty());

  // Two pulses for hand 0 and one for hand 1 before a single poll: hand 0 sends only its later
  // pulse (0.2, 320, 0.75).
  writeHapticPulse(memory(), 0, 0.1f, 160, 0.5f);
  writeHapticPulse(memory(), 0, 0.2f, 320, 0.75f);
  writeHapticPulse(memory(), 1, 0.3f, 80, 1);
  poll();
  const auto calls = haptics();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].hand, 0u);
  EXPECT_EQ(calls[0].values[0], 0.2f);
  EXPECT_EQ(calls[0].values[1], 320);
  EXPECT_EQ(calls[0].values[2], 0.75f);
  EXPECT_EQ(calls[1].hand, 1u);
  EXPECT_EQ(calls[1].values[0], 0.3f);
  // A further poll replays nothing.
  poll();
  EXPECT_EQ(haptics().size(), 2u);
}

TEST_F(BridgeInputTest, IpdIsPublishedEveryHalfSecondWhenPositive) {
  // Polls come at 1000, 1000.5 and 1000.51; the IPD is written only once more than 0.5 s has
  // passed since the first.
  fake.ipd = 0.064f;
  poll();
  now += 0.5;
  poll();
  EXPECT_FALSE(readHeadsetIpd(memory())) << "only after more than 0.5 s";
  now += 0.01;
  poll();
  EXPECT_EQ(readHeadsetIpd(memory()), std::optional<float>(0.064f));
  // Zero and negative IPDs are not written, so the 0.064 already published stays.
  for (float ipd : {0.0f, -0.06f}) {
    fake.ipd = ipd;
    now += 0.6;
    poll();
    EXPECT_EQ(readHeadsetIpd(memory()), std::optional<float>(0.064f)) << ipd;
  }
}

TEST_F(BridgeInputTest, KeyFrameRequestsAndRestartAreTakenFromTheBridge) {
  // A pending key-frame request is passed to the peer state on the very first poll.
  fake.idrRequested = true;
  {
    std::lock_guard lock(fake.mutex);
    // restartAfter is set under the fake's mutex, like the other fields that lock guards.
    fake.restartAfter = 1;
  }
  poll();
  {
    std::lock_guard lock(peer.peerLock);
    EXPECT_TRUE(peer.keyFrameRequested);
  }
  EXPECT_TRUE(exits.empty()) << "restart is checked every half second";
  now += 0.6;
  poll();
  // 0.6 s later the restart check runs and asks, through the injected callback, to exit with
  // status 75; the last log line says why.
  EXPECT_EQ(exits, std::vector<int>{75});
  EXPECT_EQ(log.lines.back(),
            "QUOR: the headset brought other display settings (stored), or its handshake hung: "
            "the encoder starts again");
}

class BridgeWithoutOptionals : public BridgeInputTest {
 protected:
  // The minimal library binds only the required functions.
  BridgeWithoutOptionals() : BridgeInputTest(FAKE_QUOR_BRIDGE_MINIMAL) {}
};

TEST_F(BridgeWithoutOptionals, NeverWritesIpdAndIgnoresVibrations) {
  poll();
  writeHapticPulse(memory(), 0, 0.1f, 160, 0.5f);
  publish(patternSnapshot());
  now += 1;
  poll();
  // A second of polling without an IPD entry point writes no IPD, and the pulse goes nowhere.
  EXPECT_FALSE(readHeadsetIpd(memory()));
  EXPECT_EQ(poseSequence(), 2u) << "input still flows";
}

}  // namespace
}  // namespace kestrova::encoder
