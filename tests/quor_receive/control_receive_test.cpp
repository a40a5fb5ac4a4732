#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "quor/common/logging.h"
#include "quor/input/input.h"
#include "quor/server_core/client_threads.h"
#include "tests/quor_receive/receive_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core::testing {
namespace {

using common::ClientControlPacket;
using common::LogLevel;

using ControlReceive = ReceiveTest;

void expect_near(const common::Vec3& a, const common::Vec3& b) {
  EXPECT_NEAR(a.x, b.x, 1e-5f);
  EXPECT_NEAR(a.y, b.y, 1e-5f);
  EXPECT_NEAR(a.z, b.z, 1e-5f);
}

// ---- play space ------------------------------------------------------------------------------

struct SizeCase {
  std::optional<std::pair<float, float>> size;
  LogLevel level;
  std::string line;
  float width, height;
};

TEST_F(ControlReceive, PlayspaceSizesAreCheckedAndTheOriginFollowsTheHead) {
  edit_settings([](session::Settings& s) {
    s.headset.position_recentering_mode.value.emplace<1>();  // LocalFloor
    s.headset.rotation_recentering_mode = session::RotationRecenteringMode::Disabled;
  });
  start_control();
  const std::vector<SizeCase> cases = {
      {std::pair{3.5f, 2.25f}, LogLevel::Info, "Received new playspace with size: [3.5, 2.25]",
       3.5f, 2.25f},
      {std::nullopt, LogLevel::Info, "Received new playspace with size: [2, 2]", 2, 2},
      {std::pair{0.0f, 5.0f}, LogLevel::Warn, "Received invalid playspace size: [0, 5]", 2, 2},
      {std::pair{-1.0f, 3.0f}, LogLevel::Warn, "Received invalid playspace size: [-1, 3]", 2, 2},
      {std::pair{std::numeric_limits<float>::quiet_NaN(), 1.0f}, LogLevel::Warn,
       "Received invalid playspace size: [nan, 1]", 2, 2},
  };
  float x = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    x += 1;
    set_head(Pose{{}, {x, 1.6f, -2}});
    send_control(common::PlayspaceSize{c.size});
    auto sync = next_event<core_event::PlayspaceSync>();
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->width, c.width);
    EXPECT_EQ(sync->height, c.height);
    EXPECT_TRUE(logged(c.level, c.line));
    // On the floor under the head: only the height is kept.
    expect_near(origin().position, {-x, 0, 2});
  }
}

TEST_F(ControlReceive, TrackingReferenceOnlyIgnoresPlayspacePackets) {
  start_control([](ControlReceiveStart& s) { s.tracking_ref_only = true; });
  set_head(Pose{{}, {1, 1.6f, 1}});
  send_control(common::PlayspaceSize{std::pair{3.0f, 3.0f}});
  send_control(common::Log{common::LogSeverity::Info, "after"});
  ASSERT_TRUE(logged(LogLevel::Info, "Client headset.local: [Info] after"));
  for (const auto& e : drain(100ms))
    EXPECT_FALSE(std::holds_alternative<core_event::PlayspaceSync>(e));
  EXPECT_EQ(origin(), Pose{});
}

// ---- key frames, views, battery, losses, logs --------------------------------------------------

TEST_F(ControlReceive, KeyframeRequestResendsTheStoredConfigurationOnlyWhenThereIsOne) {
  start_control();
  send_control(common::KeyframeRequest{});
  EXPECT_TRUE(next_event<core_event::RequestIdr>());
  EXPECT_FALSE(server_message(700ms));

  *context->decoder_config.lock() = DecoderConfig{{0, 0, 0, 1, 0x40, 0x01}, 1};
  send_control(common::KeyframeRequest{});
  auto message = server_message(5000ms);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->index(), 1u);
  EXPECT_EQ(std::get<common::DecoderConfig>(*message),
            (common::DecoderConfig{common::CodecType::Hevc, {0, 0, 0, 1, 0x40, 0x01}}));
  EXPECT_TRUE(next_event<core_event::RequestIdr>());
}

// Client A asks for key frames and reads nothing, until the answer's send waits for it. Client
// B's request meanwhile is answered, and its key frame asked for, at once. When A hangs up, its
// waiting request still asks for its key frame.
TEST_F(ControlReceive, AKeyframeAnswerWaitingForOneClientKeepsNoOtherWaiting) {
  *context->decoder_config.lock() = DecoderConfig{std::vector<std::uint8_t>(16u << 10, 0x40), 1};
  start_control();
  std::optional<sockets::ControlHalves> client_a = std::move(peer);
  constexpr int kRequests = 1000;  // 16 MB of answers: more than any socket buffer holds
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(sockets::control_send(client_a->sender, common::encode(ClientControlPacket{
                                                            common::KeyframeRequest{}}))
                    .ok());
  }
  // Each answered request asks for a key frame; once none comes for a while, A's answer waits.
  int answered = 0;
  while (next_event<core_event::RequestIdr>(1000ms)) ++answered;
  ASSERT_LT(answered, kRequests) << "A took every answer: nothing waited";

  start_control();
  const auto asked = Clock::now();
  send_control(common::KeyframeRequest{});
  EXPECT_TRUE(next_event<core_event::RequestIdr>(1000ms)) << "B's key frame waited for A";
  const auto message = server_message(1000ms);
  ASSERT_TRUE(message) << "B's answer waited for A";
  EXPECT_EQ(message->index(), 1u);
  EXPECT_LT(Clock::now() - asked, 1s);

  client_a.reset();
  EXPECT_TRUE(next_event<core_event::RequestIdr>());
}

TEST_F(ControlReceive, ViewsBatteryLossesAndLogsBecomeEventsStatisticsAndLines) {
  start_control();
  common::ViewsConfig views{
      0.064f, {common::Fov{-0.9f, 0.8f, 0.7f, -0.6f}, common::Fov{-0.8f, 0.9f, 0.7f, -0.6f}}};
  send_control(views);
  auto params = next_event<core_event::ViewParams>();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->view_poses[0], (Pose{{}, {-0.032f, 0, 0}}));
  EXPECT_EQ(params->view_poses[1], (Pose{{}, {0.032f, 0, 0}}));
  EXPECT_EQ(params->fovs, views.fov);

  const auto head = input::device_path_id(input::Device::Head);
  send_control(common::Battery{head, 0.5f, true});
  EXPECT_EQ(next_event<core_event::Battery>(), (core_event::Battery{head, 0.5f, true}));

  send_control(common::VideoError{});
  EXPECT_TRUE(next_event<core_event::RequestIdr>());

  for (auto [severity, name] : {std::pair{common::LogSeverity::Debug, "Debug"},
                                {common::LogSeverity::Warning, "Warning"},
                                {common::LogSeverity::Error, "Error"}}) {
    send_control(common::Log{severity, "decoder says hi"});
    // Always an info line, whatever the client's severity.
    EXPECT_TRUE(logged(LogLevel::Info,
                       std::string("Client headset.local: [") + name + "] decoder says hi"));
  }
  // A client cannot write lines of its own into the server's log.
  send_control(common::Log{common::LogSeverity::Info, "ok\n[Error] forged"});
  EXPECT_TRUE(logged(LogLevel::Info, "Client headset.local: [Info] ok\\n[Error] forged"));
  // Nor fill it with one long message, as long as a frame may carry: the line holds a few
  // kilobytes and the message's length.
  const std::size_t longest =
      sockets::kMaxClientControlFrameBody -
      common::encode(common::ClientControlPacket{common::Log{common::LogSeverity::Info, ""}})
          .size();
  send_control(common::Log{common::LogSeverity::Info, std::string(longest, 'x')});
  EXPECT_TRUE(logged(LogLevel::Info, "Client headset.local: [Info] " + std::string(4096, 'x') +
                                         "\u2026 (" + std::to_string(longest) + " bytes in all)"));

  // The battery and the loss reached the statistics: the next summary carries them.
  advance(1s);
  log->clear();
  {
    auto statistics = context->statistics.write();
    (*statistics)->report_tracking_received(Duration{5, 0}, now.load());
    common::ClientStatistics report;
    report.target_timestamp = Duration{5, 0};
    (*statistics)->update_client_statistics(report, now.load());
  }
  auto summaries = log->events_of<events::StatisticsSummary>();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].battery_hmd, 50u);
  EXPECT_TRUE(summaries[0].hmd_plugged);
  EXPECT_EQ(summaries[0].packets_lost_total, 1u);
}

// ---- buttons and their mapping ---------------------------------------------------------------

common::ButtonEntry press(input::Hand hand, input::InputName name, common::ButtonValue v = true) {
  return {input::input_path_id(hand, name), v};
}

TEST_F(ControlReceive, ButtonsReachTheCoreThroughTheMappingOfTheEmulatedController) {
  using input::Hand;
  using input::InputName;
  edit_settings([](session::Settings& s) {
    ASSERT_TRUE(s.headset.controllers.content());
    auto c = *s.headset.controllers.content();
    c.button_mappings.reset();
    c.emulation_mode.value.emplace<5>();  // ValveIndex
    s.headset.controllers = session::Switch<session::ControllersConfig>::enabled(c);
    s.extra.logging.log_button_presses = true;
  });
  start_control();
  // A Touch controller's X button is the Index controller's A button.
  send_control(common::Buttons{{press(Hand::Left, InputName::XClick)}});
  auto mapped = next_event<core_event::Buttons>();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->entries,
            (std::vector<common::ButtonEntry>{press(Hand::Left, InputName::AClick)}));
  // The press is logged under the client's own path.
  for (int i = 0; i < 100 && log->events_of<events::Buttons>().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto logged_presses = log->events_of<events::Buttons>();
  ASSERT_EQ(logged_presses.size(), 1u);
  EXPECT_EQ(logged_presses[0].entries,
            (std::vector<events::ButtonEvent>{{"/user/hand/left/input/x/click", true}}));

  // The client reports a Valve Index profile, whose inputs pass through unchanged.
  send_control(common::InteractionProfile{0, input::profile_path_id(input::Profile::ValveIndex)});
  send_control(common::Buttons{{press(Hand::Right, InputName::BClick)}});
  mapped = next_event<core_event::Buttons>();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->entries,
            (std::vector<common::ButtonEntry>{press(Hand::Right, InputName::BClick)}));

  // A profile the table does not hold leaves no mapping: buttons are logged, not forwarded.
  send_control(common::InteractionProfile{0, 0x1234});
  send_control(common::Buttons{{press(Hand::Right, InputName::AClick)}});
  send_control(common::Log{common::LogSeverity::Info, "fence"});
  ASSERT_TRUE(logged(LogLevel::Info, "Client headset.local: [Info] fence"));
  for (const auto& e : drain(100ms)) EXPECT_FALSE(std::holds_alternative<core_event::Buttons>(e));

  // The client's own input list brings a mapping back.
  send_control(common::Reserved{
      R"({"CustomInteractionProfile":{"device_id":1,"input_ids":[)" +
      std::to_string(input::input_path_id(Hand::Right, InputName::TriggerValue)) + "]}}"});
  send_control(common::Buttons{{press(Hand::Right, InputName::TriggerValue, 0.75f)}});
  mapped = next_event<core_event::Buttons>();
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->entries.empty());
}

TEST_F(ControlReceive, ButtonsWithoutControllersAreNeverForwarded) {
  edit_settings([](session::Settings& s) { s.headset.controllers = {}; });
  start_control();
  send_control(common::Buttons{{press(input::Hand::Left, input::InputName::XClick)}});
  send_control(common::InteractionProfile{0, input::profile_path_id(input::Profile::OculusTouch)});
  send_control(common::Buttons{{press(input::Hand::Left, input::InputName::XClick)}});
  send_control(common::Log{common::LogSeverity::Info, "fence"});
  ASSERT_TRUE(logged(LogLevel::Info, "Client headset.local: [Info] fence"));
  for (const auto& e : drain(100ms)) EXPECT_FALSE(std::holds_alternative<core_event::Buttons>(e));
}

// The thinning's clock for the test that floods: it stands still until the test moves it.
std::atomic<std::chrono::steady_clock::time_point> g_peer_now{std::chrono::steady_clock::now()};

// A client that floods log, playspace and unreadable reserved packets writes each text once and
// no more different lines than a client's share; the next window names what was left out.
TEST_F(ControlReceive, AFloodingClientsLinesAreThinnedByTextWithinItsBudget) {
  common::reset_peer_log([] { return g_peer_now.load(); });
  start_control();
  constexpr int kRounds = 500;
  for (int i = 0; i < kRounds; ++i) {
    send_control(common::Log{common::LogSeverity::Info, "same"});
    send_control(common::Log{common::LogSeverity::Warning, "varied " + std::to_string(i)});
    send_control(common::PlayspaceSize{std::pair{0.0f, 1.0f}});
    send_control(common::PlayspaceSize{std::pair{2.0f, 3.0f}});
    send_control(common::Reserved{"{not json"});
  }
  // Every packet before it has been handled once the key-frame request's event arrives.
  send_control(common::KeyframeRequest{});
  ASSERT_TRUE(next_event<core_event::RequestIdr>());
  std::map<std::string, std::size_t> written;
  std::size_t lines = 0;
  for (const auto& l : log->log_lines()) {
    if (l.target != common::kPeerInputTarget) continue;
    ++lines;
    ++written[l.message.starts_with("Client headset.local: [Warning] varied ")
                  ? std::string("varied")
                  : l.message.substr(0, l.message.find(':') + 1)];
  }
  EXPECT_LE(lines, common::PeerLogThinner::kClientBudget.lines_per_source);
  EXPECT_EQ(written["Received invalid playspace size:"], 1u);
  EXPECT_EQ(written["Received new playspace with size:"], 1u);
  EXPECT_EQ(written["Failed to parse reserved packet:"], 1u);
  EXPECT_TRUE(logged(LogLevel::Info, "Client headset.local: [Info] same", 0ms));
  EXPECT_EQ(written["varied"], lines - 4);

  g_peer_now.store(g_peer_now.load() + common::PeerLogThinner::kWindow);
  send_control(common::Log{common::LogSeverity::Info, "after"});
  EXPECT_TRUE(logged(LogLevel::Info, "Client headset.local: [Info] after"));
  EXPECT_TRUE(logged(LogLevel::Warn,
                     std::to_string(kRounds - written["varied"]) +
                         " more lines caused by connected clients were left out in the last 10 s",
                     0ms));
  common::reset_peer_log();
}

// The largest frame a client may send passes; one larger ends that session at once, with one
// line thinned by client: a client that comes back again and again to send one costs a count.
TEST_F(ControlReceive, AFrameOverTheLimitEndsItsSessionWithOneThinnedLine) {
  common::reset_peer_log([] { return g_peer_now.load(); });
  const std::size_t overhead =
      common::encode(common::ClientControlPacket{common::ReservedBuffer{}}).size();
  const common::ClientControlPacket largest = common::ReservedBuffer{
      std::vector<std::uint8_t>(sockets::kMaxClientControlFrameBody - overhead)};
  ASSERT_EQ(common::encode(largest).size(), sockets::kMaxClientControlFrameBody);
  const std::string line = "Client disconnected. Cause: Control frame over the limit of " +
                           std::to_string(sockets::kMaxClientControlFrameBody) + " bytes";
  for (int session = 0; session < 3; ++session) {
    notifier = std::make_shared<DisconnectNotifier>();
    start_control();
    send_control(largest);
    send_control(common::Log{common::LogSeverity::Info, "fence " + std::to_string(session)});
    ASSERT_TRUE(
        logged(LogLevel::Info, "Client headset.local: [Info] fence " + std::to_string(session)));
    EXPECT_FALSE(notifier->notified());
    ASSERT_TRUE(sockets::control_send(peer->sender, std::vector<std::uint8_t>(
                                                        sockets::kMaxClientControlFrameBody + 1))
                    .ok());
    EXPECT_TRUE(notifier->wait_for(5s)) << "session " << session;
  }
  std::size_t lines = 0;
  for (const auto& l : log->log_lines()) {
    if (l.message == line) {
      ++lines;
      EXPECT_EQ(l.target, common::kPeerInputTarget);
    }
  }
  EXPECT_EQ(lines, 1u);
  common::reset_peer_log();
}

// ---- the link ----------------------------------------------------------------------------------

TEST_F(ControlReceive, PacketsEverySecondKeepTheLinkUpAndTwoSecondsOfSilenceEndIt) {
  start_control();
  // Ten seconds of the context's clock, a do-nothing packet each second and a reserved packet
  // that is not JSON among them.
  for (int i = 0; i < 10; ++i) {
    if (i == 3) send_control(common::Reserved{"{not json"});
    send_control(i % 2 ? ClientControlPacket{common::Signal2{}}
                       : ClientControlPacket{common::ReservedBuffer{}});
    send_control(common::Log{common::LogSeverity::Info, "tick " + std::to_string(i)});
    ASSERT_TRUE(logged(LogLevel::Info, "Client headset.local: [Info] tick " + std::to_string(i)));
    std::this_thread::sleep_for(20ms);
    advance(1s);
    EXPECT_FALSE(notifier->notified());
  }
  EXPECT_TRUE(logged(
      LogLevel::Info,
      "Failed to parse reserved packet: " +
          [] {
            try {
              events::read_reserved_client_packet("{not json");
            } catch (const std::exception& e) {
              return std::string(e.what());
            }
            return std::string();
          }() +
          ". Packet: {not json",
      0ms));
  // Less than the limit is still alive ...
  advance(900ms);
  EXPECT_FALSE(notifier->wait_for(1200ms));
  // ... past it the client is gone.
  advance(200ms);
  EXPECT_TRUE(notifier->wait_for(5s));
  EXPECT_TRUE(logged(LogLevel::Info, "Client disconnected. Timeout"));
  EXPECT_TRUE(clients->streaming);  // the thread only tells; the pipeline decides
}

// A sending half that holds every send until the test lets it go, as a send to a client that
// reads nothing holds the thread that makes it.
class HeldSendHalf final : public sockets::SendHalf {
 public:
  sockets::Status send_before(std::span<const std::uint8_t>,
                              std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return {};
  }
  int fd() const override { return -1; }
  bool wait_until_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
};

// The silence limit ends the session even while the receive thread is held up answering the
// client (here by a send that never returns): the watchdog sees the time of the last packet.
TEST_F(ControlReceive, TwoSecondsOfSilenceEndTheSessionWhileTheThreadIsHeld) {
  *context->decoder_config.lock() = DecoderConfig{{0, 0, 0, 1, 0x40, 0x01}, 1};
  auto held = std::make_unique<HeldSendHalf>();
  HeldSendHalf& half = *held;
  auto silence = std::make_shared<ControlSilence>([this] { return now.load(); });
  start_control([&](ControlReceiveStart& s) {
    s.control_sender =
        std::make_shared<SharedControlSender>(sockets::ControlSender(std::move(held)), notifier);
    s.silence = silence;
  });
  auto lifecycle = std::make_shared<Lifecycle>();
  lifecycle->set(CoreLifecycle::Running);
  threads.emplace_back([this, lifecycle, silence] {
    connection_watchdog_thread([c = clients] { return is_client_streaming(*c, kHost); }, lifecycle,
                               notifier, silence, {.watchdog_interval = 10ms});
  });
  send_control(common::KeyframeRequest{});
  ASSERT_TRUE(half.wait_until_held(5s));
  advance(1900ms);
  EXPECT_FALSE(notifier->wait_for(300ms));
  advance(200ms);
  EXPECT_TRUE(notifier->wait_for(5s));
  EXPECT_TRUE(logged(LogLevel::Info, "Client disconnected. Timeout"));
  half.release();
}

TEST_F(ControlReceive, AClosedConnectionEndsTheThreadWithItsCause) {
  start_control();
  send_control(common::Signal3{});
  peer.reset();
  EXPECT_TRUE(notifier->wait_for(5s));
  // The thread that woke the session first writes its cause, after the wake.
  EXPECT_TRUE(kestrova::testing::eventuallyWithin(5s, [&] {
    for (const auto& l : log->log_lines()) {
      if (l.level == LogLevel::Info && l.message.rfind("Client disconnected. Cause: ", 0) == 0) {
        return true;
      }
    }
    return false;
  }));
}

struct BrokenFrame {
  const char* name;
  std::vector<std::uint8_t> body;
  std::string cause;
  friend void PrintTo(const BrokenFrame& c, std::ostream* os) { *os << c.name; }
};

class ControlReceiveBrokenFrame : public ReceiveTest,
                                  public ::testing::WithParamInterface<BrokenFrame> {};

// A frame whose body is no control packet ends the connection at once, with the decoding
// error as its cause; the link does not wait for the silence limit.
TEST_P(ControlReceiveBrokenFrame, EndsTheConnectionWithTheDecodingError) {
  start_control();
  send_control(common::Signal2{});
  ASSERT_TRUE(sockets::control_send(peer->sender, GetParam().body).ok());
  EXPECT_TRUE(notifier->wait_for(5s));
  EXPECT_TRUE(logged(LogLevel::Info, "Client disconnected. Cause: " + GetParam().cause));
  for (const auto& l : log->log_lines()) {
    EXPECT_EQ(l.message.find("Timeout"), std::string::npos) << l.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ControlReceiveBrokenFrame,
    ::testing::Values(
        // Buttons, one entry whose value names variant 2 of a two-variant enum.
        BrokenFrame{"ButtonValueVariantTwo",
                    {7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1},
                    "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        BrokenFrame{"PacketVariantTwelve",
                    {12, 0, 0, 0},
                    "invalid value: integer `12`, expected variant index 0 <= i < 12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlReceive, LeavingStreamingEndsTheThread) {
  start_control();
  clients->streaming = false;
  EXPECT_TRUE(notifier->wait_for(5s));
  for (const auto& l : log->log_lines()) {
    EXPECT_EQ(l.message.find("Client disconnected"), std::string::npos) << l.message;
  }
}

}  // namespace
}  // namespace quor::server_core::testing
