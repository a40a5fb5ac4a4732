// The core thread's event loop fed through a real event channel, read back through the
// exports' bodies as the encoder would read it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/bridge.h"
#include "bridge/session_logger.h"
#include "quor/common/logging.h"
#include "quor/common/version.h"
#include "tests/support/test_support.h"

namespace kestrova::bridge {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using kestrova::testing::TempDir;
using quor::common::ButtonEntry;
using quor::common::Duration;
using quor::common::Fov;
using quor::common::Pose;
using quor::common::Quat;
using quor::common::Vec3;
using quor::server_core::CoreEvent;
namespace ev = quor::server_core::core_event;

// Turns an input path into the numeric id that core events carry. Building events through the same
// hash the bridge uses is what lets an entry match the path the event loop looks for.
std::uint64_t id(std::string_view path) {
  return quor::common::hash_path_id(path);
}

// Reads a T at a byte offset of the exported snapshot through memcpy, so unaligned offsets such as
// 307 are fine. There is no bounds check: offset plus sizeof(T) must stay within
// kInputSnapshotBytes. Example: field_at<float>(bytes, 248) reads bytes 248 to 251.
template <class T>
T field_at(const std::array<std::uint8_t, kInputSnapshotBytes>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Every record the process logs, kept for the test.
class CapturingLogger : public quor::common::Logger {
 public:
  // Keeps only the message; the level and the middle view are dropped. The lock is needed because
  // the event loop thread logs while the test thread reads.
  void log(quor::common::LogLevel, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  // Returns a copy taken under the lock, so the caller can walk it while the loop thread keeps
  // appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A bridge state with its event loop on a thread of its own, fed through the core's channel.
class Loop {
 public:
  // Members are built in declaration order, so dir exists before state resolves its layout from
  // dir.path(). The thread is started only after both channel halves sit in members, because the
  // lambda reaches receiver_ through this.
  explicit Loop(EventClock now = Clock::now) : state(resolve_data_layout(dir.path())) {
    // The channel holds 256 events. send asserts that try_send succeeded, so a test that queues
    // more than this many unhandled events fails instead of blocking.
    auto [sender, receiver] = quor::server_core::make_bounded_channel<CoreEvent>(256);
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
    thread_ = std::jthread([this, now = std::move(now)](std::stop_token stop) {
      run_event_loop(state, receiver_, stop, now);
    });
  }

  // Counts the events that raise the sequence once handled: every Buttons event, and a
  // tracking update once a core is published.
  void send(CoreEvent event) {
    // raises_ predicts how far input_sequence must climb. Whether a tracking update counts depends
    // on a core being published at the time of sending, so tests publish the core before sending
    // such an update.
    if (std::holds_alternative<ev::Buttons>(event) ||
        (std::holds_alternative<ev::TrackingUpdated>(event) && *state.core.read())) {
      ++raises_;
    }
    // try_send does not block. The ASSERT only leaves send, not the calling test body.
    ASSERT_EQ(sender_.try_send(std::move(event)), quor::server_core::TrySend::Sent);
  }

  // Everything sent so far has been handled: an empty Buttons event changes no value but raises
  // the sequence, and events are handled in order.
  void sync() {
    // The empty Buttons event raises raises_ through send itself. The poll then waits until the
    // loop has handled it, and with it everything before it. Example: two presses followed by sync
    // give raises_ = 3, and the loop waits for sequence 3.
    send(ev::Buttons{});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state.input_sequence.load() < raises_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // After the 10 s deadline this fails with the sequence the loop reached, rather than hanging
    // the test.
    ASSERT_EQ(state.input_sequence.load(), raises_) << "the event loop did not answer";
  }

  std::array<std::uint8_t, kInputSnapshotBytes> snapshot() {
    std::array<std::uint8_t, kInputSnapshotBytes> bytes{};
    // The caller's last seen sequence is all ones, a value the sequence never reaches here, so
    // copy_input always copies.
    copy_input(state, bytes.data(), ~std::uint64_t{0});
    return bytes;
  }

  TempDir dir;
  BridgeState state;

 private:
  quor::server_core::BoundedSender<CoreEvent> sender_;
  quor::server_core::CoreEventReceiver receiver_;
  std::uint64_t raises_ = 0;
  // The jthread destructor requests stop and joins. Because members are destroyed in reverse
  // order, this happens before receiver_ and state go away.
  std::jthread thread_;  // last: stops before the rest goes
};

// A Buttons event holding a single entry for the given path and value.
ev::Buttons press(std::string_view path, quor::common::ButtonValue value) {
  return ev::Buttons{{ButtonEntry{id(path), value}}};
}

struct ButtonCase {
  const char* name;
  const char* path;
  quor::common::ButtonValue value;
  // Byte offset of the field under test: 296 is the right hand's button word, 300 the left hand's,
  // and 307 to 310 are the analog bytes in these cases.
  std::size_t offset;
  std::uint32_t expected;  // the field read at `offset` (u32 word or u8 byte)
  // Chooses between a one-byte and a four-byte read, and sets how wide the span skipped by the
  // unchanged-bytes check is.
  bool byte;
};

class Buttons : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(Buttons, LandAtTheirOffsets) {
  const ButtonCase& c = GetParam();
  Loop loop;
  loop.send(press(c.path, c.value));
  loop.sync();
  const auto bytes = loop.snapshot();
  const std::uint32_t got =
      c.byte ? field_at<std::uint8_t>(bytes, c.offset) : field_at<std::uint32_t>(bytes, c.offset);
  EXPECT_EQ(got, c.expected);
  // Only that field moved.
  const auto initial = initial_snapshot();
  std::array<std::uint8_t, kInputSnapshotBytes> initial_bytes;
  std::memcpy(initial_bytes.data(), &initial, sizeof initial);
  for (std::size_t i = 0; i < kInputSnapshotBytes; ++i) {
    // Skips the one or four bytes of the field under test; every other byte must equal its initial
    // value.
    if (i >= c.offset && i < c.offset + (c.byte ? 1 : 4)) continue;
    ASSERT_EQ(bytes[i], initial_bytes[i]) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Input, Buttons,
    ::testing::Values(
        ButtonCase{"RightA", "/user/hand/right/input/a/click", true, 296, 1u << 0, false},
        ButtonCase{"RightB", "/user/hand/right/input/b/click", 0.51f, 296, 1u << 1, false},
        ButtonCase{"HalfIsNotPressed", "/user/hand/right/input/b/click", 0.5f, 296, 0, false},
        ButtonCase{"RightStickClick", "/user/hand/right/input/thumbstick/click", true, 296, 1u << 2,
                   false},
        ButtonCase{"RightStickTouch", "/user/hand/right/input/thumbstick/touch", true, 296, 1u << 3,
                   false},
        ButtonCase{"RightSystem", "/user/hand/right/input/system/click", true, 296, 1u << 4, false},
        ButtonCase{"LeftX", "/user/hand/left/input/x/click", true, 300, 1u << 8, false},
        ButtonCase{"LeftY", "/user/hand/left/input/y/click", true, 300, 1u << 9, false},
        ButtonCase{"LeftStickClick", "/user/hand/left/input/thumbstick/click", true, 300, 1u << 10,
                   false},
        ButtonCase{"LeftStickTouch", "/user/hand/left/input/thumbstick/touch", true, 300, 1u << 11,
                   false},
        ButtonCase{"LeftMenu", "/user/hand/left/input/menu/click", 1.0f, 300, 1u << 12, false},
        ButtonCase{"UnknownPathSetsNothing", "/user/hand/left/input/a/click", true, 296, 0, false},
        ButtonCase{"RightTriggerHalf", "/user/hand/right/input/trigger/value", 0.5f, 308, 128,
                   true},
        ButtonCase{"RightTriggerOver", "/user/hand/right/input/trigger/value", 1.5f, 308, 255,
                   true},
        ButtonCase{"LeftTriggerNegative", "/user/hand/left/input/trigger/value", -0.2f, 307, 0,
                   true},
        ButtonCase{"LeftTriggerBinary", "/user/hand/left/input/trigger/value", true, 307, 255,
                   true},
        ButtonCase{"LeftGripNaN", "/user/hand/left/input/squeeze/value", std::nanf(""), 309, 0,
                   true},
        ButtonCase{"RightGrip", "/user/hand/right/input/squeeze/value", 0.2f, 310, 51, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the four stick floats at 248, 252, 256 and 260 (left x and y, then right x and y). Values
// are copied unclamped (2.5, -1.0). A disconnect followed by a reconnect leaves held values in
// place.
TEST(EventLoop, SticksAreCopiedAndHeldValuesOutliveAReconnection) {
  Loop loop;
  loop.send(ev::Buttons{{{id("/user/hand/left/input/thumbstick/x"), -0.75f},
                         {id("/user/hand/left/input/thumbstick/y"), 2.5f},
                         {id("/user/hand/right/input/thumbstick/x"), 0.25f},
                         {id("/user/hand/right/input/thumbstick/y"), -1.0f},
                         {id("/user/hand/right/input/trigger/value"), 1.0f}}});
  loop.send(ev::ClientDisconnected{});
  loop.send(ev::ClientConnected{});
  loop.send(press("/user/hand/right/input/a/click", true));
  loop.sync();
  auto bytes = loop.snapshot();
  EXPECT_EQ(field_at<float>(bytes, 248), -0.75f);
  EXPECT_EQ(field_at<float>(bytes, 252), 2.5f);
  EXPECT_EQ(field_at<float>(bytes, 256), 0.25f);
  EXPECT_EQ(field_at<float>(bytes, 260), -1.0f);
  EXPECT_EQ(field_at<std::uint8_t>(bytes, 308), 255) << "the held trigger is still reported";
  // Only bit 0, from the right a/click press, is set in the right hand's word.
  EXPECT_EQ(field_at<std::uint32_t>(bytes, 296), 1u);
  // A Buttons event leaves the poses as they were.
  EXPECT_EQ(field_at<float>(bytes, 8 + 13 * 4), 1.6f);
  EXPECT_EQ(field_at<float>(bytes, 136 + 15 * 4), 1.0f);

  // Releasing the trigger with 0.0 brings its byte back to 0, so held values are replaced by newer
  // ones, not latched.
  loop.send(press("/user/hand/right/input/trigger/value", 0.0f));
  loop.sync();
  EXPECT_EQ(field_at<std::uint8_t>(loop.snapshot(), 308), 0);
}

TEST(EventLoop, InputIsCopiedOnlyWhenNewer) {
  Loop loop;
  std::array<std::uint8_t, kInputSnapshotBytes> buffer;
  buffer.fill(0xAB);
  // The sequence starts at 0, so a caller that last saw 0 gets 0 back and the buffer stays 0xAB.
  EXPECT_EQ(copy_input(loop.state, buffer.data(), 0), 0u) << "nothing newer than the start";
  EXPECT_EQ(buffer[0], 0xAB);

  loop.send(press("/user/hand/right/input/a/click", true));
  loop.sync();
  // One press plus the sync's empty event raise the sequence twice, hence 2.
  const std::uint64_t first = copy_input(loop.state, buffer.data(), 0);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(field_at<std::uint32_t>(buffer, 296), 1u);

  buffer.fill(0xAB);
  // Passing the current sequence returns it unchanged and writes nothing.
  EXPECT_EQ(copy_input(loop.state, buffer.data(), first), first);
  EXPECT_EQ(buffer[0], 0xAB) << "the same sequence copies nothing";
  EXPECT_EQ(copy_input(loop.state, nullptr, 0), 0u)
      << "a null destination returns the caller's value";
}

// An eye at x with a small fixed height and the default orientation, logged as Quat(0.0, 0.0, 0.0,
// 1.0).
Pose eye(float x) {
  Pose p;
  p.position = Vec3{x, 0.01f, 0.0f};
  return p;
}

// The eyes are placed at -ipd/2 and +ipd/2, so their distance is the IPD. The right field of view
// is fixed, and Fov values are given as left, right, up, down.
ev::ViewParams views(float ipd, Fov left_fov) {
  const Fov right_fov{-0.8f, 0.9f, 0.7f, -0.6f};
  return ev::ViewParams{{eye(-ipd / 2), eye(ipd / 2)}, {left_fov, right_fov}};
}

TEST(EventLoop, ViewParametersSetIpdAndTangentsWithinTheirRanges) {
  auto logger = std::make_shared<CapturingLogger>();
  quor::common::set_logger(logger);
  quor::common::set_max_level(static_cast<int>(quor::common::LogLevel::Info));
  Loop loop;
  const Fov good{-0.9f, 0.8f, 0.75f, -0.7f};

  loop.send(views(0.065f, good));
  loop.sync();
  // Eyes at plus and minus 0.0325 give an IPD of 0.065.
  EXPECT_NEAR(loop.state.ipd.load(), 0.065f, 1e-6f);
  auto bytes = loop.snapshot();
  // Byte 311 reads 1 once a valid view has been taken.
  EXPECT_EQ(field_at<std::uint8_t>(bytes, 311), 1);
  EXPECT_FLOAT_EQ(field_at<float>(bytes, 264), std::tan(-0.9f));
  EXPECT_FLOAT_EQ(field_at<float>(bytes, 268), std::tan(0.8f));
  // The export stores tangents per eye as left, right, down, up: the left eye at 264 to 276 and
  // the right eye from 280, with its up tangent at 292.
  EXPECT_FLOAT_EQ(field_at<float>(bytes, 272), std::tan(-0.7f)) << "down before up";
  EXPECT_FLOAT_EQ(field_at<float>(bytes, 276), std::tan(0.75f));
  EXPECT_FLOAT_EQ(field_at<float>(bytes, 280), std::tan(-0.8f));
  EXPECT_FLOAT_EQ(field_at<float>(bytes, 292), std::tan(0.7f));

  loop.send(views(0.065f, good));  // the same views: logged once
  // 0.095 and 0.039 both fall outside the accepted IPD range. The 0.041 to 0.061 steps below show
  // that values between them are taken.
  loop.send(views(0.095f, good));  // too wide: the IPD stays
  loop.send(views(0.039f, good));  // too narrow
  loop.sync();
  EXPECT_NEAR(loop.state.ipd.load(), 0.065f, 1e-6f);

  // A field of view that fails a check leaves the tangents, but the IPD is still taken.
  const Fov rejected[] = {{-0.9f, 0.8f, -0.1f, -0.7f},
                          {0.1f, 0.8f, 0.75f, -0.7f},
                          {-1.5f, 0.8f, 0.75f, -0.7f},
                          {-0.9f, std::nanf(""), 0.75f, -0.7f},
                          {-0.9f, 0.8f, 0.75f, 0.1f}};
  float ipd = 0.041f;
  for (const Fov& fov : rejected) {
    loop.send(views(ipd, fov));
    loop.sync();
    EXPECT_NEAR(loop.state.ipd.load(), ipd, 1e-6f);
    // Comparing the whole export shows that nothing in it moved, tangents included.
    EXPECT_EQ(loop.snapshot(), bytes) << "tangents unchanged";
    ipd += 0.005f;
  }

  // Only the two 0.065 views produce these eye positions. The repeat is identical to the first, so
  // exactly one such line must appear.
  std::size_t eye_lines = 0;
  for (const auto& line : logger->lines()) {
    if (line.starts_with("Kestrova: the client's eyes: left at (-0.0325, 0.0100, 0.0000) turned "
                         "Quat(0.0, 0.0, 0.0, 1.0), right at (0.0325, 0.0100, 0.0000)")) {
      ++eye_lines;
      EXPECT_NE(line.find("; fov Fov { left: -0.9, right: 0.8, up: 0.75, down: -0.7 } / Fov { "
                          "left: -0.8, right: 0.9, up: 0.7, down: -0.6 }"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(eye_lines, 1u);
  // The logger is global, so it is reset to keep later tests from writing into this one.
  quor::common::set_logger(nullptr);
}

// The event loop's clock, stepped by the test.
struct SteppedClock {
  // Atomic, because the test thread advances the clock while the loop thread reads it. The clock
  // starts at the epoch.
  std::atomic<std::int64_t> ns{0};
  Clock::time_point now() const { return Clock::time_point(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds span) { ns += span.count(); }
};

// Splits a file's text into its lines, without the line feeds.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(kestrova::testing::readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A client stepping its lens distance through 1,000 values in 10 s, written by the bridge's own
// logger: a few eyes lines, each in its own words, and none in the crash log.
TEST(EventLoop, ViewsThatKeepChangingAreThinnedByTime) {
  TempDir logs;
  BridgeStatistics statistics;
  constexpr auto kAsCreated = quor::events::LogFileAccess::as_created;
  quor::common::set_logger(std::make_shared<BridgeLogger>(
      LogFile::open_session_log(logs / "session_log.txt", kAsCreated),
      LogFile::open_crash_log(logs / "crash_log.txt", kAsCreated), statistics));
  quor::common::set_max_level(static_cast<int>(quor::common::LogLevel::Info));
  const Fov good{-0.9f, 0.8f, 0.75f, -0.7f};
  const auto eyes_text = [&](float ipd) {
    return "Kestrova: the client's eyes: left at (" + fixed_decimals(-ipd / 2, 4) +
           ", 0.0100, 0.0000) turned Quat(0.0, 0.0, 0.0, 1.0), right at (" +
           fixed_decimals(ipd / 2, 4) +
           ", 0.0100, 0.0000) turned Quat(0.0, 0.0, 0.0, 1.0); fov Fov { left: -0.9, right: 0.8, "
           "up: 0.75, down: -0.7 } / Fov { left: -0.8, right: 0.9, up: 0.7, down: -0.6 }";
  };
  // Steps of 0.0002 from 0.05, so the thousand views all differ. Step 999 gives 0.2498.
  const auto ipd_of = [](int step) { return 0.05f + 0.0002f * static_cast<float>(step); };
  SteppedClock clock;
  {
    Loop loop([&clock] { return clock.now(); });
    constexpr int kViews = 1000;
    for (int i = 0; i < kViews; ++i) {
      loop.send(views(ipd_of(i), good));
      // After every ten views the loop is drained and the clock moves 100 ms, so the thousand
      // views span 10 s.
      if (i % 10 == 9) {
        loop.sync();
        clock.advance(100ms);
      }
    }
    // A window later: the newest view, then the same views again.
    clock.advance(10s);
    loop.send(views(0.065f, good));
    loop.send(views(0.065f, good));
    loop.sync();
  }
  quor::common::set_logger(nullptr);

  std::vector<std::string> eyes;
  for (const auto& line : file_lines(logs / "session_log.txt")) {
    const auto at = line.find(" [INFO] Kestrova: the client's eyes: ");
    // Adding 8 skips " [INFO] ", leaving the text from "Kestrova: " on.
    if (at != std::string::npos) eyes.push_back(line.substr(at + 8));
  }
  // Steps 0 to 2 are written. Steps 3 to 999, 997 views, are held back and counted in the next
  // line, written once the clock is 10 s further on. The repeated 0.065 view adds no line.
  EXPECT_EQ(eyes,
            (std::vector<std::string>{
                eyes_text(ipd_of(0)), eyes_text(ipd_of(1)), eyes_text(ipd_of(2)),
                eyes_text(0.065f) + " (997 other views left out since the last one written)"}));
  // Info lines from the eye logging never reach the crash log.
  EXPECT_TRUE(file_lines(logs / "crash_log.txt").empty());
}

TEST(EventLoop, ConnectionAndKeyFrameFlags) {
  Loop loop;
  EXPECT_FALSE(loop.state.connected.load());
  loop.send(ev::ClientConnected{});
  loop.sync();
  EXPECT_TRUE(loop.state.connected.load());
  // A connect leaves one key-frame request, which take_idr_request consumes. The second call finds
  // none.
  EXPECT_TRUE(take_idr_request(loop.state)) << "a new client needs a key frame";
  EXPECT_FALSE(take_idr_request(loop.state));

  // Two requests in a row still leave a single pending request, and neither the battery report nor
  // the disconnect clears it.
  loop.send(ev::RequestIdr{});
  loop.send(ev::RequestIdr{});
  loop.send(ev::Battery{id("/user/head"), 0.5f, true});
  loop.send(ev::ClientDisconnected{});
  loop.sync();
  EXPECT_FALSE(loop.state.connected.load());
  EXPECT_TRUE(take_idr_request(loop.state));
  EXPECT_FALSE(take_idr_request(loop.state));
}

// A streaming client's name is its own choice: in the line that greets it, what could end the
// line for a reader (a line feed, the line and paragraph separators) or the name (a quote) is
// escaped.
TEST(EventLoop, TheConnectedLineEscapesTheClientsNames) {
  auto logger = std::make_shared<CapturingLogger>();
  quor::common::set_logger(logger);
  quor::common::set_max_level(static_cast<int>(quor::common::LogLevel::Info));
  Loop loop;
  // The layout is in a fresh temporary directory, so the session file's folder has to be created
  // first.
  const auto session_file = quor::common::session_file_path(loop.state.layout);
  std::filesystem::create_directories(session_file.parent_path());
  const nlohmann::json streaming = {{"connection_state", "Streaming"}};
  nlohmann::json session = {
      {"client_connections", {{"a.local", streaming}, {"b.local", streaming}}}};
  // Name a carries a line feed followed by something that looks like a log record. Name b carries
  // U+2028, U+2029 and a quote. The expected line shows each of them escaped.
  session["client_connections"]["a.local"]["display_name"] = "i\n00:00:00.000 [ERROR] FORGED!";
  session["client_connections"]["b.local"]["display_name"] = "j\u2028k\u2029l\"m";
  std::ofstream(session_file) << session.dump();

  loop.send(ev::ClientConnected{});
  loop.sync();
  // The logger is reset before lines() is read, so no later record joins the list.
  quor::common::set_logger(nullptr);
  std::vector<std::string> connected;
  for (const auto& line : logger->lines()) {
    if (line.starts_with("Kestrova: [")) connected.push_back(line);
  }
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_TRUE(connected[0].starts_with(
      R"(Kestrova: ["i\n00:00:00.000 [ERROR] FORGED!", "j\u2028k\u2029l\"m"] connected; )"))
      << connected[0];
}

// A core of the test's own: its session stays in memory and it opens no connection.
struct TestCore {
  // store is declared as a member, so it is built before this body runs and &store is valid when
  // handed to the core.
  TestCore() {
    quor::server_core::CoreOptions options;
    options.session_store = &store;
    auto [created, receiver] = quor::server_core::ServerCore::create(options);
    core = std::move(created);
    events = std::move(receiver);
  }
  quor::server_io::SharedSessionStore store{
      [] { return quor::server_io::load_session(std::nullopt); }};
  std::unique_ptr<quor::server_core::ServerCore> core;
  quor::server_core::CoreEventReceiver events;
};

// One core event and what the encoder reads once it was handled.
struct ClientStep {
  // connects selects the event to send. connected and restart are what the export flag and
  // restart_needed must show afterwards.
  bool connects;  // ClientConnected, else ClientDisconnected
  bool connected;
  bool restart;
};

struct ClientsCase {
  const char* name;
  std::vector<ClientStep> steps;
};

constexpr ClientStep kConnects{true, true, false};
constexpr ClientStep kLeavesAnotherStays{false, true, false};
// Leaving as the last client clears the connected flag and makes restart_needed report true.
constexpr ClientStep kLastLeaves{false, false, true};

class ConnectedClients : public ::testing::TestWithParam<ClientsCase> {};

// Every client's handshake stores its own display settings, here other than those the bridge
// started with. While any client is connected, the export says so, a vibration counts and the
// encoder is not restarted for them; once the last has left, it is.
TEST_P(ConnectedClients, TheExportAndTheDisplayRestartFollowTheCount) {
  TestCore test_core;
  Loop loop;
  const auto session_file = quor::common::session_file_path(loop.state.layout);
  std::filesystem::create_directories(session_file.parent_path());
  // The bridge reads a width of 1832 at start. The file is then rewritten to 1600, so the stored
  // settings differ from those the bridge started with.
  std::ofstream(session_file) << R"({"openvr_config": {"eye_resolution_width": 1832}})";
  loop.state.openvr_config = read_openvr_config(loop.state.layout);
  std::ofstream(session_file, std::ios::trunc)
      << R"({"openvr_config": {"eye_resolution_width": 1600}})";
  *loop.state.core.write() = std::move(test_core.core);
  const CoreVibration vibration{id("/user/hand/left"), {}, 160, 0.5f};
  std::ostringstream err;

  std::size_t i = 0;
  for (const ClientStep& step : GetParam().steps) {
    if (step.connects) {
      loop.send(ev::ClientConnected{});
    } else {
      loop.send(ev::ClientDisconnected{});
    }
    loop.sync();
    EXPECT_EQ(loop.state.connected.load(), step.connected) << "step " << i;
    // send_vibration_to_core reports true only while a client is connected, following the
    // connected flag step by step.
    EXPECT_EQ(send_vibration_to_core(loop.state, vibration), step.connected) << "step " << i;
    EXPECT_EQ(restart_needed(loop.state, Clock::now(), err), step.restart) << "step " << i;
    ++i;
  }
  // No step may write anything to the error stream.
  EXPECT_EQ(err.str(), "");
  // The published core is released from state before the locals go out of scope.
  loop.state.core.write()->reset();
}

INSTANTIATE_TEST_SUITE_P(
    Events, ConnectedClients,
    ::testing::Values(
        ClientsCase{"AnotherLeavesWhileOneStreams",
                    {kConnects, kConnects, kLeavesAnotherStays, kLastLeaves}},
        ClientsCase{"ThreeComeAndGoInTurn",
                    {kConnects, kConnects, kLeavesAnotherStays, kConnects, kConnects,
                     kLeavesAnotherStays, kLeavesAnotherStays, kLastLeaves}},
        ClientsCase{"OneAtATime", {kConnects, kLastLeaves, kConnects, kLastLeaves}},
        // Outside the core's contract: a departure without its arrival takes nobody away.
        ClientsCase{"ADepartureWithoutAnArrival",
                    {kLastLeaves, kConnects, kLastLeaves, kLastLeaves, kConnects, kLastLeaves}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventLoop, TrackingUpdatesWriteThePosesOnlyOnceACoreIsPublished) {
  Loop loop;
  const Duration t{12, 500'000'000};
  loop.send(ev::TrackingUpdated{t});
  loop.sync();
  // With no core published, the tracking update does not raise the sequence. Only the sync did,
  // and the timestamp at offset 0 stays 0.0.
  EXPECT_EQ(loop.state.input_sequence.load(), 1u) << "only the sync moved the sequence";
  EXPECT_EQ(field_at<double>(loop.snapshot(), 0), 0.0);

  // Motion is stored in the core's tracking before the core is published, so the next update finds
  // it.
  TestCore test_core;
  quor::common::DeviceMotion head;
  head.pose.orientation = Quat{0.0f, std::sqrt(0.5f), 0.0f, std::sqrt(0.5f)};  // 90° about y
  head.pose.position = Vec3{0.1f, 1.7f, -0.2f};
  quor::common::DeviceMotion right;
  right.pose.position = Vec3{0.3f, 1.2f, -0.4f};
  right.linear_velocity = Vec3{1.0f, 2.0f, 3.0f};
  right.angular_velocity = Vec3{-1.0f, -2.0f, -3.0f};
  {
    auto tracking = test_core.core->context()->tracking.write();
    tracking->store_device_motion(id("/user/head"), t, head);
    tracking->store_device_motion(id("/user/hand/right"), t, right);
  }
  *loop.state.core.write() = std::move(test_core.core);
  loop.send(ev::TrackingUpdated{t});
  loop.sync();
  // Two syncs plus one tracking update that now counts give 3.
  EXPECT_EQ(loop.state.input_sequence.load(), 3u);
  const auto bytes = loop.snapshot();
  // Duration{12, 500'000'000} is 12 s and 0.5 s, read back as 12.5.
  EXPECT_DOUBLE_EQ(field_at<double>(bytes, 0), 12.5);
  // A 90° turn about y sends x to (0,0,-1) and z to (1,0,0) in the first and third columns. The
  // translation fills elements 12 to 14.
  const float expected_head[16] = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0.1f, 1.7f, -0.2f, 1};
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(field_at<float>(bytes, 8 + 4 * i), expected_head[i], 1e-6f) << i;
  }
  // Presence bytes at 304, 305 and 306 read head 1, left 0 and right 1, matching which devices had
  // motion stored.
  EXPECT_EQ(field_at<std::uint8_t>(bytes, 304), 1);
  EXPECT_EQ(field_at<std::uint8_t>(bytes, 305), 0);
  EXPECT_EQ(field_at<std::uint8_t>(bytes, 306), 1);
  EXPECT_EQ(field_at<float>(bytes, 136 + 12 * 4), 0.3f);
  EXPECT_EQ(field_at<float>(bytes, 72 + 13 * 4), 1.6f) << "an absent controller keeps its pose";
  // Velocities as the headset sent them (no client asked for estimates).
  EXPECT_EQ(field_at<float>(bytes, 212), 1.0f);
  EXPECT_EQ(field_at<float>(bytes, 220), 3.0f);
  EXPECT_EQ(field_at<float>(bytes, 236), -1.0f);
  EXPECT_EQ(field_at<float>(bytes, 244), -3.0f);

  // A later sample without any motion keeps every pose and clears the presence bytes.
  loop.send(ev::TrackingUpdated{Duration{13, 0}});
  loop.sync();
  const auto later = loop.snapshot();
  EXPECT_DOUBLE_EQ(field_at<double>(later, 0), 13.0);
  EXPECT_EQ(field_at<std::uint8_t>(later, 304), 0);
  EXPECT_EQ(field_at<std::uint8_t>(later, 306), 0);
  // Bytes 8 to 295 (poses, velocities, sticks and tangents) equal the earlier snapshot, while the
  // timestamp and presence bytes changed.
  EXPECT_EQ(std::memcmp(later.data() + 8, bytes.data() + 8, 296 - 8), 0);
  loop.state.core.write()->reset();
}

TEST(ExportBodies, ParameterSetsAreKeptAndReachACoreFramesWithoutOneAreDropped) {
  TempDir dir;
  BridgeState state(resolve_data_layout(dir.path()));
  const std::vector<std::uint8_t> config = {0, 0, 0, 1, 0x40, 0x01, 0x0c};
  const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x26, 0x01, 0xaf};
  const auto t0 = Clock::now();
  // Sent before any core is published, so the frame has nowhere to go; the call must still return.
  send_frame(state, frame.data(), static_cast<std::int64_t>(frame.size()), true, 1.0, t0);
  set_config(state, config.data(), static_cast<std::int64_t>(config.size()));
  set_config(state, config.data(), -1);  // outside the contract: ignored
  set_config(state, nullptr, 3);
  // Only the first well-formed config is kept. A negative size and a null pointer leave it as it
  // was.
  EXPECT_EQ(*state.config_nals.lock(), config);
  EXPECT_FALSE(send_vibration_to_core(state, CoreVibration{}));

  TestCore test_core;
  auto* core = test_core.core.get();
  *state.core.write() = std::move(test_core.core);
  const std::vector<std::uint8_t> newer = {0, 0, 0, 1, 0x40, 0x01, 0x0d};
  // Once a core is published, a new config reaches the core's decoder_config.
  set_config(state, newer.data(), static_cast<std::int64_t>(newer.size()));
  {
    const auto stored = core->context()->decoder_config.lock();
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->config_nals, newer);
    EXPECT_EQ((*stored)->codec, 1) << "HEVC";
  }
  // Without a streaming client the core discards frames; the call must still return.
  send_frame(state, frame.data(), static_cast<std::int64_t>(frame.size()), false, 1.5, t0);
  // Nobody to feel it: not counted, so no "Kestrova: " line claims a headset.
  EXPECT_FALSE(send_vibration_to_core(state, CoreVibration{id("/user/hand/left"), {}, 160, 0.5f}));
  // The connected flag is set directly, without a connect event, to show that it alone decides
  // whether a vibration counts.
  state.connected = true;
  EXPECT_TRUE(send_vibration_to_core(state, CoreVibration{id("/user/hand/left"), {}, 160, 0.5f}));
  state.core.write()->reset();
}

TEST(PoseMatrix, ColumnMajorRotationAndTranslation) {
  // 90° about z: x goes to y.
  const auto m = pose_matrix(Quat{0, 0, std::sqrt(0.5f), std::sqrt(0.5f)}, Vec3{1, 2, 3});
  const float expected[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], expected[i], 1e-6f) << i;
  // Not normalised: a quaternion of length 2 scales the diagonal.
  EXPECT_EQ(pose_matrix(Quat{0, 0, 0, 2}, Vec3{})[0], 1.0f);
  EXPECT_EQ(pose_matrix(Quat{2, 0, 0, 0}, Vec3{})[5], -7.0f);
}

TEST(Conversions, AnalogBytes) {
  // 0.5 times 255 is 127.5, which rounds to 128. Out-of-range values clamp to 0 or 255, and NaN
  // gives 0.
  const std::pair<float, int> analog[] = {{0.5f, 128},        {1.5f, 255}, {-0.2f, 0},
                                          {std::nanf(""), 0}, {0.0f, 0},   {1.0f, 255}};
  for (const auto& [value, byte] : analog) EXPECT_EQ(analog_byte(value), byte) << value;
}

}  // namespace
}  // namespace kestrova::bridge
