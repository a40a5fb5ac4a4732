// The receive threads feeding a real core whose events the bridge's event loop turns into the
// encoder's input snapshot and flags, read back through the exports' bodies.
#include <cmath>
#include <cstring>
#include <stop_token>

#include "bridge/bridge.h"
#include "quor/server_core/core.h"
#include "tests/quor_receive/receive_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core::testing {
namespace {

namespace bridge = kestrova::bridge;
using common::DeviceMotion;
using input::Device;
using input::Hand;
using input::InputName;

// Wires a real ServerCore to the bridge's state and event-loop thread, so each test drives the
// receive side and reads back what the bridge exposes.
class BridgeInput : public ReceiveTest {
 protected:
  void SetUp() override {
    ReceiveTest::SetUp();
    CoreOptions options;
    options.session_store = &store;
    // The core's clock reads the fixture's now, so core time moves only when the test advances it.
    options.clock = [this] { return now.load(); };
    auto [core, core_events] = ServerCore::create(options);
    context = core->context();
    core_events_ = std::move(core_events);
    // The state is built over a layout in a fresh temporary directory, and the core is installed
    // through write() before the loop thread starts.
    state_.emplace(bridge::resolve_data_layout(dir_.path()));
    *state_->core.write() = std::move(core);
    loop_ = std::jthread(
        [this](std::stop_token stop) { bridge::run_event_loop(*state_, core_events_, stop); });
  }
  void TearDown() override {
    // ReceiveTest's teardown runs first. Then the loop is stopped and joined, and only after that
    // is the core released from the state.
    ReceiveTest::TearDown();
    loop_.request_stop();
    loop_.join();
    state_->core.write()->reset();
  }

  // The snapshot once `done` holds for it, or the last one after 10 s.
  InputSnapshot snapshot_when(const std::function<bool(const InputSnapshot&)>& done) {
    InputSnapshot s{};
    const auto until = Clock::now() + 10s;
    // Polls every 5 ms. If done never holds within 10 s, the last snapshot is returned, so the
    // caller's expectations report what was actually seen.
    do {
      bridge::copy_input(*state_, &s, ~std::uint64_t{0});
      if (done(s)) break;
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < until);
    return s;
  }
  bool idr_requested() {
    const auto until = Clock::now() + 10s;
    do {
      // take_idr_request consumes the request, so this returns true on the first poll that finds
      // one.
      if (bridge::take_idr_request(*state_)) return true;
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < until);
    return false;
  }
  bridge::BridgeState& state() { return *state_; }

 private:
  kestrova::testing::TempDir dir_;
  CoreEventReceiver core_events_;
  std::optional<bridge::BridgeState> state_;
  std::jthread loop_;
};

TEST_F(BridgeInput, AHeadPoseReachesTheSnapshot) {
  start_tracking();
  // A unit quaternion with half angle 0.25, which is a turn of 0.5 rad about y, placed 1.7 up.
  const Pose head{{0, std::sin(0.25f), 0, std::cos(0.25f)}, {0.1f, 1.7f, -0.3f}};
  DeviceMotion motion;
  motion.pose = head;
  common::Tracking t;
  t.target_timestamp = {3, 500};
  t.device_motions = {{input::device_path_id(Device::Head), motion}};
  send_tracking(t);
  const auto expected = bridge::pose_matrix(head.orientation, head.position);
  auto s = snapshot_when([&](const InputSnapshot& s) {
    // memcmp demands a bit-exact match with pose_matrix of the same pose, not a near one.
    return s.head_present == 1 &&
           std::memcmp(s.head_transform, expected.data(), sizeof s.head_transform) == 0;
  });
  EXPECT_EQ(s.head_present, 1);
  EXPECT_EQ(std::memcmp(s.head_transform, expected.data(), sizeof s.head_transform), 0);
}

TEST_F(BridgeInput, AKeyFrameRequestResendsTheEncodersConfigurationAndAsksForAKeyFrame) {
  start_control();
  const std::vector<std::uint8_t> nals{0, 0, 0, 1, 0x40, 0x01, 0x0c};
  bridge::set_config(state(), nals.data(), static_cast<std::int64_t>(nals.size()));
  (void)bridge::take_idr_request(state());
  send_control(common::KeyframeRequest{});
  auto message = server_message(10000ms);
  ASSERT_TRUE(message);
  // The answer is a DecoderConfig tagged Hevc carrying exactly the bytes given to set_config.
  EXPECT_EQ(*message, common::ServerControlMessage(
                          common::DecoderConfig{common::CodecType::Hevc, nals}));
  EXPECT_TRUE(idr_requested());
}

TEST_F(BridgeInput, AButtonPressLandsOnTheBitTheMappingSays) {
  // The default emulated controller is a Quest 2 Touch: a Touch client's buttons pass through.
  start_control();
  send_control(common::Buttons{{{input::input_path_id(Hand::Right, InputName::BClick), true},
                                {input::input_path_id(Hand::Left, InputName::XClick), true}}});
  auto s = snapshot_when(
      [](const InputSnapshot& s) { return s.right_buttons != 0 && s.left_buttons != 0; });
  // Both checks are exact, so any extra bit set on either hand fails them.
  EXPECT_EQ(s.right_buttons, kQuorButtonB);
  EXPECT_EQ(s.left_buttons, kQuorButtonX);

  send_control(common::Buttons{{{input::input_path_id(Hand::Right, InputName::BClick), false},
                                {input::input_path_id(Hand::Left, InputName::XClick), false}}});
  // Waits for both masks to return to zero after the release.
  s = snapshot_when(
      [](const InputSnapshot& s) { return s.right_buttons == 0 && s.left_buttons == 0; });
  EXPECT_EQ(s.right_buttons, 0u);
  EXPECT_EQ(s.left_buttons, 0u);
}

}  // namespace
}  // namespace quor::server_core::testing
