#include <cmath>
#include <cstring>

#include "tests/driver_kestrova/driver_fixture.h"
#include "tests/support/test_support.h"

namespace kestrova::driver::test {
namespace {

using kestrova::testing::PrintTo;

// ---------------------------------------------------------------------------------------------
// Factory and Init.

struct FactoryCase {
  const char* name;
  const char* interfaceName;
  bool answers;
};

class Factory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(Factory, AnswersOnlyTheProviderVersion004) {
  // With WINEPREFIX pointing at this temporary directory, the driver's log lands in its
  // drive_c/vr_shared_frame.log, where the check below reads it.
  kestrova::testing::TempDir dir;
  std::filesystem::create_directories(dir / "drive_c");
  ::setenv("WINEPREFIX", dir.path().c_str(), 1);
  CKestrovaServerProvider provider(ProviderOptions{false, {}, {}});
  int rc = 0;
  // Only the exact name is answered; an older version, a shorter prefix, another interface or a
  // null name gets nullptr, with rc set to VRInitError_Init_InterfaceNotFound.
  void* answer = DriverFactory(provider, GetParam().interfaceName, &rc);
  if (GetParam().answers) {
    EXPECT_EQ(answer, static_cast<vr::IServerTrackedDeviceProvider*>(&provider));
    EXPECT_EQ(rc, 0);
  } else {
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(rc, vr::VRInitError_Init_InterfaceNotFound);
    // A null return-code pointer is accepted and the answer is still nullptr.
    EXPECT_EQ(DriverFactory(provider, GetParam().interfaceName, nullptr), nullptr);
  }
  // Each name asked for is logged after a space and followed by a newline, answered or not; a null
  // name leaves nothing to look for.
  if (GetParam().interfaceName) {
    EXPECT_NE(kestrova::testing::readFile(dir / "drive_c" / "vr_shared_frame.log")
                  .find(std::string(" ") + GetParam().interfaceName + "\n"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, Factory,
    ::testing::Values(FactoryCase{"Version004", "IServerTrackedDeviceProvider_004", true},
                      FactoryCase{"Version003", "IServerTrackedDeviceProvider_003", false},
                      FactoryCase{"Prefix", "IServerTrackedDeviceProvider_00", false},
                      FactoryCase{"Other", "IVRWatchdogProvider_001", false},
                      FactoryCase{"Null", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterfaceVersions, ThirteenNamesEndingInNull) {
  CKestrovaServerProvider provider(ProviderOptions{false, {}, {}});
  const char* const* names = provider.GetInterfaceVersions();
  int count = 0;
  while (names[count]) ++count;
  // Twelve non-null names, then the terminating null, thirteen entries in all.
  EXPECT_EQ(count, 12);
  EXPECT_STREQ(names[5], "IServerTrackedDeviceProvider_004");
  EXPECT_STREQ(names[7], "IVRVirtualDisplay_002");
}

class MissingInterface : public ProviderFixture,
                         public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(MissingInterface, RequiredOnesEndInitWith105) {
  // Each case withholds one interface version from the host through HostOptions.
  host::SteamVrHost host(host::HostOptions{{GetParam().first}, {}});
  CKestrovaServerProvider provider(ProviderOptions{false, {}, {}});
  // Withholding any of the first five makes start return 105 with no devices announced;
  // withholding IVRProperties_001 or IVRDriverInput_004 still lets Init finish with all three
  // devices.
  EXPECT_EQ(host.start(&provider), GetParam().second);
  EXPECT_EQ(host.devices().size(), GetParam().second == 0 ? 3u : 0u);
  host.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Versions, MissingInterface,
    ::testing::Values(std::pair{"IVRServerDriverHost_006", 105}, std::pair{"IVRSettings_003", 105},
                      std::pair{"IVRDriverLog_001", 105}, std::pair{"IVRDriverManager_001", 105},
                      std::pair{"IVRResources_001", 105}, std::pair{"IVRProperties_001", 0},
                      std::pair{"IVRDriverInput_004", 0}),
    [](const auto& info) {
      std::string name = info.param.first;
      // The test name is the part before the first '_', so "IVRSettings_003" yields "IVRSettings".
      return name.substr(0, name.find('_'));
    });

TEST_F(ProviderFixture, AnnouncesTheHeadsetAndBothControllers) {
  startProvider();
  const auto devices = host_->devices();
  // Devices are announced in the order headset, left controller, right controller.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].serial, "kestrova_hmd");
  EXPECT_EQ(devices[0].deviceClass, vr::TrackedDeviceClass_HMD);
  EXPECT_EQ(devices[1].serial, "kestrova_ctrl_l");
  EXPECT_EQ(devices[1].deviceClass, vr::TrackedDeviceClass_Controller);
  EXPECT_EQ(devices[2].serial, "kestrova_ctrl_r");
  EXPECT_EQ(devices[2].deviceClass, vr::TrackedDeviceClass_Controller);
  EXPECT_EQ(logCount("[Kestrova] ServerProvider Init called!"), 1);
  // The provider asks SteamVR to keep standby mode blocked.
  EXPECT_TRUE(provider_->ShouldBlockStandbyMode());
}

// ---------------------------------------------------------------------------------------------
// Pose forwarding (one pass of the pose thread at a time, on a stepped clock).

TEST_F(ProviderFixture, NewPoseIsForwardedOnceAndARepeatAddsNoHistory) {
  startProvider();
  // Timestamp 5.0 with the head at 1.5 m; the check below expects the right controller at x = 0.2
  // from the same call.
  writePose(5.0, 1.5f);
  pass();
  const vr::DriverPose_t head = pose("kestrova_hmd");
  EXPECT_TRUE(head.poseIsValid);
  EXPECT_EQ(head.result, vr::TrackingResult_Running_OK);
  EXPECT_DOUBLE_EQ(head.vecPosition[1], 1.5);
  EXPECT_TRUE(pose("kestrova_ctrl_l").poseIsValid);
  EXPECT_DOUBLE_EQ(pose("kestrova_ctrl_r").vecPosition[0], 0.2f);
  // A new timestamp is counted once in forwardCount, adds one entry to the pose history and is
  // logged as #1.
  EXPECT_EQ(provider_->poseForwarder().forwardCount(), 1u);
  EXPECT_EQ(readPoseHistory(*mem_).size(), 1u);
  EXPECT_EQ(logCount("[Kestrova] Forwarded Vision Pro pose #1 to SteamVR"), 1);

  const std::uint64_t before = poseCount("kestrova_hmd");
  writePose(5.0, 1.5f);
  now_ += 1;
  pass();
  // Rewriting the same timestamp still sends the pose to the host once more, but as a repeat:
  // forwardCount and the history stay at 1.
  EXPECT_EQ(poseCount("kestrova_hmd"), before + 1);
  EXPECT_EQ(provider_->poseForwarder().forwardCount(), 1u);
  EXPECT_EQ(readPoseHistory(*mem_).size(), 1u);

  // Nothing new and less than 20 ms since the last send: nothing is sent.
  now_ += 5;
  pass();
  EXPECT_EQ(poseCount("kestrova_hmd"), before + 1);
}

class UnusableTimestamp : public ProviderFixture, public ::testing::WithParamInterface<double> {};

TEST_P(UnusableTimestamp, IsNeverForwardedAsNew) {
  // An unusable timestamp of 0, NaN or -1 never counts as new and never enters the history.
  startProvider();
  writePose(GetParam());
  pass();
  EXPECT_EQ(provider_->poseForwarder().forwardCount(), 0u);
  EXPECT_EQ(readPoseHistory(*mem_).size(), 0u);
  // It is still sent as a repeat, so SteamVR sees the head.
  EXPECT_TRUE(pose("kestrova_hmd").poseIsValid);
}

INSTANTIATE_TEST_SUITE_P(Values, UnusableTimestamp, ::testing::Values(0.0, NAN, -1.0));

TEST_F(ProviderFixture, ControllersTurnInvalidWhenPosesStopButTheHeadStays) {
  startProvider();
  writePose(1.0);
  pass();
  // 300 ms after the last new pose the controllers are still valid; 600 ms after, both are invalid
  // while the head stays valid at its last height, 1.6 m.
  now_ += 300;
  pass();
  EXPECT_TRUE(pose("kestrova_ctrl_l").poseIsValid);
  now_ += 300;  // 600 ms after the last new pose
  pass();
  EXPECT_FALSE(pose("kestrova_ctrl_l").poseIsValid);
  EXPECT_FALSE(pose("kestrova_ctrl_r").poseIsValid);
  EXPECT_TRUE(pose("kestrova_hmd").poseIsValid);
  EXPECT_DOUBLE_EQ(pose("kestrova_hmd").vecPosition[1], 1.6f);
}

TEST_F(ProviderFixture, NaNInTheHeadMatrixMakesItInvalidEverywhere) {
  startProvider();
  // A single NaN in the head matrix makes the pose invalid both at the host and in the headset's
  // own GetPose, yet the device stays connected.
  writePose(1.0, 1.6f, 1, [](SharedHands& h) { h.headTransform[5] = NAN; });
  pass();
  EXPECT_FALSE(pose("kestrova_hmd").poseIsValid);
  EXPECT_FALSE(provider_->headset()->GetPose().poseIsValid);
  EXPECT_TRUE(provider_->headset()->GetPose().deviceIsConnected);
}

TEST_F(ProviderFixture, RunFrameForwardsPosesWithoutAPoseThread) {
  startProvider();
  // The fixture's startProvider runs without a pose thread, so the host's runFrame alone has to
  // forward the pose and add it to the history.
  ASSERT_FALSE(provider_->poseThreadRunning());
  writePose(2.0, 1.4f);
  host_->runFrame();
  EXPECT_DOUBLE_EQ(pose("kestrova_hmd").vecPosition[1], 1.4f);
  EXPECT_EQ(readPoseHistory(*mem_).size(), 1u);
}

TEST_F(ProviderFixture, PoseThreadForwardsAWriteAsItArrives) {
  // Unlike startProvider, a default-constructed provider on a fresh host starts its own pose
  // thread; mem_ is opened from that provider's shared service so the write lands where it reads.
  host_ = std::make_unique<host::SteamVrHost>();
  provider_ = std::make_unique<CKestrovaServerProvider>();
  ASSERT_EQ(host_->start(provider_.get()), vr::VRInitError_None);
  EXPECT_TRUE(provider_->poseThreadRunning());
  mem_ = provider_->services().shared.open();
  ASSERT_NE(mem_, nullptr);
  writePose(7.0, 1.25f);
  // Real thread on the real clock: waits up to 10 s for the host to see a head height of 1.25.
  EXPECT_TRUE(host_->waitForPose(
      "kestrova_hmd", [](const host::PoseRecord& r) { return r.pose.vecPosition[1] == 1.25f; },
      std::chrono::seconds(10)));
  EXPECT_EQ(logCount("[Kestrova] Pose thread started; poses are forwarded as soon as they arrive"),
            1);
}

// ---------------------------------------------------------------------------------------------
// Vibration.

TEST_F(ProviderFixture, VibrationEventsBecomeHapticPulsesWithThinnedLogLines) {
  startProvider();
  // 1000 pulses for the left hand, one for the right and one for the unknown component handle
  // 9999, all handled by a single runFrame.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(host_->queueHaptic("kestrova_ctrl_l", 0.1f, 160, 0.5f));
  }
  ASSERT_TRUE(host_->queueHaptic("kestrova_ctrl_r", 0.25f, 320, 1.0f));
  // An event for some other component is dropped.
  vr::VREvent_t other{};
  other.eventType = vr::VREvent_Input_HapticVibration;
  other.data.hapticVibration.componentHandle = 9999;
  host_->queueEvent(other);
  host_->runFrame();

  // hapticSequence counts pulses per hand, index 0 left and 1 right; the unknown handle raised
  // neither.
  EXPECT_EQ(hapticSequence(*mem_, 0), 1000u);
  EXPECT_EQ(hapticSequence(*mem_, 1), 1u);
  EXPECT_FLOAT_EQ(mem_->haptics[1].frequencyHz, 320);
  EXPECT_FLOAT_EQ(mem_->haptics[1].durationSeconds, 0.25f);
  EXPECT_EQ(logCount("[Kestrova] Vibration #1, left hand: 0.100 s, 160 Hz, amplitude 0.50"), 1);
  // Log numbering runs across both hands: #1 to #5 are logged, then only #500 and #1000, so the
  // right hand's pulse, #1001, goes unlogged and 7 lines remain.
  for (int n : {2, 3, 4, 5, 500, 1000}) {
    EXPECT_EQ(logCount("[Kestrova] Vibration #" + std::to_string(n) + ", left hand"), 1) << n;
  }
  EXPECT_EQ(logCount("[Kestrova] Vibration #6,"), 0);
  EXPECT_EQ(logCount("[Kestrova] Vibration #1001, right hand: 0.250 s, 320 Hz, amplitude 1.00"), 0);
  EXPECT_EQ(logCount("[Kestrova] Vibration #"), 7);
}

// ---------------------------------------------------------------------------------------------
// IPD and frustum.

TEST_F(ProviderFixture, IpdPropertyFollowsTheHeadsetOnlyForRealChanges) {
  startProvider();
  auto ipdAfter = [this](float meters) {
    // Each step writes the headset's IPD, advances 500 ms, runs one pass and reads back
    // Prop_UserIpdMeters_Float from the host.
    writeHeadsetIpd(*mem_, meters);
    now_ += 500;
    pass();
    return std::get<float>(*host_->property("kestrova_hmd", vr::Prop_UserIpdMeters_Float));
  };
  EXPECT_FLOAT_EQ(ipdAfter(0.063f), 0.063f);
  // A 0.5 mm change is taken; 0.0633 is only 0.2 mm off and 0.095 is too far, so both leave 63.5
  // mm, and only one IPD line is logged, for 63.5 mm.
  EXPECT_FLOAT_EQ(ipdAfter(0.0635f), 0.0635f);
  EXPECT_FLOAT_EQ(ipdAfter(0.0633f), 0.0635f);
  EXPECT_FLOAT_EQ(ipdAfter(0.095f), 0.0635f);
  EXPECT_EQ(logCount("[Kestrova] IPD 63.5 mm (the headset's)"), 1);
  EXPECT_EQ(logCount("[Kestrova] IPD "), 1);
}

TEST_F(ProviderFixture, NewHeadsetFrustumIsSavedForTheNextStart) {
  startProvider();
  const float tangents[4] = {-1.1f, 0.9f, -1.0f, 1.2f};
  auto withTangents = [&](SharedHands& h) {
    // Both eyes get the same four tangents; the saved file is read back and its right[3] is
    // checked against 1.2.
    std::memcpy(h.leftEyeTangents, tangents, sizeof tangents);
    std::memcpy(h.rightEyeTangents, tangents, sizeof tangents);
  };
  writePose(1.0, 1.6f, 1, withTangents);
  pass();
  auto saved = readEyeTangentsFile(driveC() / "vr_kestrova_tangents.txt");
  ASSERT_TRUE(saved);
  EXPECT_FLOAT_EQ(saved->right[3], 1.2f);
  // A second new pose with unchanged tangents, 10 ms later, does not log the save again.
  writePose(2.0, 1.6f, 1, withTangents);
  now_ += 10;
  pass();
  EXPECT_EQ(logCount("[Kestrova] Saved the Vision Pro eye frustum; SteamVR uses it from its next "
                     "start"),
            1);
}

// ---------------------------------------------------------------------------------------------
// Bench mode.

TEST_F(ProviderFixture, BenchModePublishesSyntheticPosesUntilARealOneArrives) {
  ::setenv("KESTROVA_BENCH", "1", 1);
  // Bench mode is fixed when the provider starts, so unsetting the variable right after leaves it
  // on for this provider.
  startProvider();
  ::unsetenv("KESTROVA_BENCH");
  for (int i = 0; i < 110; ++i, ++now_) pass();
  // One every 11 ms: at 0, 11, ..., 99 ms.
  EXPECT_EQ(provider_->poseForwarder().forwardCount(), 10u);
  // Synthetic head height is 1.65 m and the controllers are valid too.
  EXPECT_NEAR(pose("kestrova_hmd").vecPosition[1], 1.65, 1e-6);
  EXPECT_TRUE(pose("kestrova_ctrl_l").poseIsValid);
  EXPECT_EQ(logCount("[Kestrova] Bench mode: no headset poses; publishing synthetic head and "
                     "hand poses"),
            1);

  // The first real pose ends bench mode for good: the next 100 passes add no forwards, neither
  // synthetic nor real.
  writePose(3.0, 1.2f);
  pass();
  EXPECT_DOUBLE_EQ(pose("kestrova_hmd").vecPosition[1], 1.2f);
  EXPECT_EQ(logCount("[Kestrova] Bench mode: headset poses arrived; synthetic poses stopped"), 1);
  const std::uint64_t forwards = provider_->poseForwarder().forwardCount();
  for (int i = 0; i < 100; ++i, ++now_) pass();
  EXPECT_EQ(provider_->poseForwarder().forwardCount(), forwards);
}

class BenchUptime : public ProviderFixture, public ::testing::WithParamInterface<std::uint64_t> {};

// Poses 11 ms apart stay 11 ms apart however long the machine has been up: each has its own
// timestamp, and the head follows its path rather than stepping.
TEST_P(BenchUptime, SyntheticPosesKeepTheirPaceAfterLongUptimes) {
  ::setenv("KESTROVA_BENCH", "1", 1);
  // The stepped clock starts at the uptime in milliseconds.
  now_ = GetParam();
  startProvider();
  ::unsetenv("KESTROVA_BENCH");
  for (int i = 0; i < 110; ++i, ++now_) pass();
  const std::vector<PoseHistoryEntry> ring = readPoseHistory(*mem_);
  ASSERT_EQ(ring.size(), 10u);
  for (std::size_t k = 0; k < ring.size(); ++k) {
    // Entry k's timestamp is (uptime + 11k) / 1000 s and must match exactly; for uptime 10 000 ms
    // and k = 2 that is 10.022 s.
    const double t = static_cast<double>(GetParam() + 11 * k) / 1000.0;
    EXPECT_EQ(ring[k].visionTimestamp, t) << k;
    // The head's x follows 0.02 sin(0.7 t) at each pose's own timestamp, so the path is sampled,
    // not stepped.
    EXPECT_NEAR(ring[k].position[0], 0.02 * std::sin(0.7 * t), 1e-6) << k;
  }
}

// Ten seconds, 30 days and 1000 days of uptime in milliseconds; each instance is named like
// "10000ms".
INSTANTIATE_TEST_SUITE_P(Uptimes, BenchUptime,
                         ::testing::Values(10'000u, 2'592'000'000u, 86'400'000'000u),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace kestrova::driver::test
