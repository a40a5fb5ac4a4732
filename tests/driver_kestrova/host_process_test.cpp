// The real driver_kestrova.so loaded by the host stand-in program, as SteamVR would load it.
#include <fstream>
#include <thread>

#include "tests/driver_kestrova/driver_fixture.h"

namespace kestrova::driver::test {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::ChildProcess;

class HostProcess : public PrefixFixture {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"WINEPREFIX", dir_.path().string()}, {"HOME", dir_.path().string()}};
  }
  // The shared file once the driver has created it at full size.
  SharedMapResult waitForSharedFile() {
    const auto path = driveC() / "vr_shared_frame.dat";
    for (int i = 0; i < 400; ++i) {
      if (logCount("Shared frame memory ready") > 0) return openExistingSharedFrameMemory(path);
      std::this_thread::sleep_for(25ms);
    }
    return {};
  }
};

TEST_F(HostProcess, FactoryRefusesAnOlderProviderVersion) {
  ChildProcess host({KESTROVA_STEAMVR_HOST, "--driver", DRIVER_KESTROVA_SO, "--interface",
                     "IServerTrackedDeviceProvider_003"},
                    env());
  EXPECT_EQ(host.wait(30s), 1);
  EXPECT_NE(host.output().find("factory IServerTrackedDeviceProvider_003 -> null rc=105"),
            std::string::npos);
}

TEST_F(HostProcess, ForwardsPosesAndVibrationsThroughTheSharedFile) {
  const auto script = dir_.path() / "events.txt";
  std::ofstream(script) << "# a vibration once the devices are up\n"
                           "300 haptic kestrova_ctrl_r 0.1 160 0.5\n";
  ChildProcess host({KESTROVA_STEAMVR_HOST, "--driver", DRIVER_KESTROVA_SO, "--seconds", "60",
                     "--script", script.string()},
                    env());
  ASSERT_TRUE(host.waitForLine("device 2 kestrova_ctrl_r class=2", 30s)) << host.errorOutput();
  ASSERT_TRUE(host.waitForLine("init rc=0", 30s));
  SharedMapResult shared = waitForSharedFile();
  ASSERT_TRUE(shared.mapping.valid());
  SharedFrameMemory& mem = *shared.mapping.memory();

  writeSharedHands(mem, [](SharedHands& h) {
    setIdentity(h.headTransform);
    setIdentity(h.leftHandTransform);
    setIdentity(h.rightHandTransform);
    h.headTransform[12] = 0.1f;
    h.headTransform[13] = 1.5f;
    h.headTransform[14] = -0.2f;
    h.headValid = 1;
    h.leftHandState = h.rightHandState = 1;
    h.poseTimestamp = 42.0;
  });
  EXPECT_TRUE(host.waitForLine(
      "pose kestrova_hmd valid=1 result=200 pos=(0.1000,1.5000,-0.2000) rot=(1.0000,", 30s));
  EXPECT_TRUE(host.waitForLine("event haptic kestrova_ctrl_r 0.100 160 0.50", 30s));
  for (int i = 0; i < 400 && hapticSequence(mem, 1) == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(hapticSequence(mem, 1), 1u);
  EXPECT_FLOAT_EQ(mem.haptics[1].amplitude, 0.5f);
  EXPECT_EQ(readPoseHistory(mem).size(), 1u);

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(30s), 0);
  EXPECT_EQ(logCount(" IServerTrackedDeviceProvider_004\n"), 1);
  EXPECT_EQ(logCount("[Kestrova] ServerProvider Init called!"), 1);
  EXPECT_EQ(logCount("[Kestrova] Vibration #1, right hand: 0.100 s, 160 Hz, amplitude 0.50"), 1);
}

}  // namespace
}  // namespace kestrova::driver::test
