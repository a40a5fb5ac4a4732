// The real driver_kestrova.so loaded by the host stand-in program, as SteamVR would load it;
// the frames its compositor presents are read back by the encoder's side: the frame reader tool
// (pixels) and Torvenc itself.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/driver_kestrova/driver_fixture.h"
#include "tools/shared_frame/test_pattern.h"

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
  // The host with its test compositor presenting at 90 Hz.
  std::unique_ptr<ChildProcess> startCompositorHost() {
    auto withRate = env();
    withRate["KESTROVA_DISPLAY_HZ"] = "90";
    auto host = std::make_unique<ChildProcess>(
        std::vector<std::string>{KESTROVA_STEAMVR_HOST, "--driver", DRIVER_KESTROVA_SO, "--seconds",
                                 "120", "--compositor", "1"},
        withRate);
    EXPECT_TRUE(host->waitForLine("compositor 1600x900", 30s)) << host->errorOutput();
    return host;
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
  // The host activates the devices after "init rc=0"; a pose that came before the headset's
  // activation would be forwarded later as an old one, without a history entry.
  ASSERT_TRUE(host.waitForLine("pose kestrova_hmd valid=0", 30s));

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

TEST_F(HostProcess, PresentedFramesReachTheSharedFileWithTheirPixels) {
  auto host = startCompositorHost();
  ChildProcess reader({FRAME_READER, "--file", (driveC() / "vr_shared_frame.dat").string(),
                       "--count", "5", "--timeout-ms", "20000"},
                      env());
  ASSERT_EQ(reader.wait(60s), 0) << reader.errorOutput();
  std::istringstream lines(reader.output());
  int frames = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned sequence = 0, width = 0, height = 0, format = 0;
    char checksum[17] = {};
    if (std::sscanf(line.c_str(), "frame sequence=%u width=%u height=%u format=%u checksum=%16s",
                    &sequence, &width, &height, &format, checksum) != 5) {
      continue;
    }
    ++frames;
    EXPECT_EQ(std::tie(width, height, format), std::make_tuple(1600u, 900u, 87u)) << line;
    // Nothing is dropped on the way, so frame n holds the picture of the nth present.
    const auto drawn = kestrova::testing::testPattern(sequence, 1600, 900);
    char expected[17];
    std::snprintf(expected, sizeof expected, "%016" PRIx64,
                  kestrova::testing::checksum(drawn.data(), drawn.size()));
    EXPECT_STREQ(checksum, expected) << line;
  }
  EXPECT_EQ(frames, 5);
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(30s), 0);
  EXPECT_NE(host->output().find("compositor presented "), std::string::npos);
}

#if defined(TORVENC) && defined(HEADSET_CLIENT)
// A loopback interface that is up, in the calling thread's network namespace.
bool bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0 &&
                  (lo.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
  if (fd >= 0) ::close(fd);
  return up;
}

// A Joy-Con datagram: the magic "CYOJ", the two button words, sticks and velocities at rest.
std::vector<std::uint8_t> joyconDatagram(std::uint32_t rightButtons) {
  std::vector<std::uint8_t> d(52, 0);
  std::memcpy(d.data(), "CYOJ", 4);
  std::memcpy(d.data() + 4, &rightButtons, 4);
  return d;
}

// What a user sees: a Joy-Con sender that stops with A held while the headset keeps sending
// poses. Torvenc listens for Joy-Con datagrams on the fixed port 11002, so it runs in a network
// namespace of its own with the headset app beside it; the driver in the SteamVR host stand-in
// shares only the file with it.
TEST_F(HostProcess, AJoyconButtonIsReleasedWhenItsSenderStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ChildProcess host({KESTROVA_STEAMVR_HOST, "--driver", DRIVER_KESTROVA_SO, "--seconds", "240"},
                    env());
  ASSERT_TRUE(host.waitForLine("init rc=0", 30s)) << host.errorOutput();
  ASSERT_TRUE(waitForSharedFile().mapping.valid());

  std::unique_ptr<ChildProcess> torvenc, headset;
  int joycon = -1;
  std::string problem;
  std::thread([&] {
    // The namespace is this thread's; the processes forked here and the socket made here live
    // in it.
    if (::unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) {
      problem = "cannot make a network namespace with loopback";
      return;
    }
    auto torvencEnv = env();
    torvencEnv["KESTROVA_STREAM_FIXED_SIZE"] = "1";
    torvencEnv["KESTROVA_STREAM_WIDTH"] = "256";
    torvencEnv["KESTROVA_STREAM_HEIGHT"] = "128";
    torvenc = std::make_unique<ChildProcess>(std::vector<std::string>{TORVENC}, torvencEnv);
    if (!torvenc->waitForLine("Starting native read loop", 60s)) {
      problem = "Torvenc did not start: " + torvenc->output() + torvenc->errorOutput();
      return;
    }
    headset = std::make_unique<ChildProcess>(
        std::vector<std::string>{HEADSET_CLIENT, "--head", "0,1.6,0", "--duration-ms", "200000"},
        env());
    joycon = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(11002);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(joycon, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      problem = "cannot address the Joy-Con port";
    }
  }).join();
  ASSERT_TRUE(problem.empty()) << problem;
  ASSERT_TRUE(host.waitForLine("pose kestrova_hmd valid=1", 30s)) << headset->errorOutput();

  // The sender reports A held at 100 Hz until it is stopped.
  std::jthread sender([joycon](std::stop_token stop) {
    const std::vector<std::uint8_t> held = joyconDatagram(0x1);
    while (!stop.stop_requested()) {
      ::send(joycon, held.data(), held.size(), 0);
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_TRUE(host.waitForLine("input kestrova_ctrl_r /input/a/click 1.000", 30s));
  sender.request_stop();
  sender.join();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(host.waitForLine("input kestrova_ctrl_r /input/a/click 0.000", 20s))
      << "A stays pressed after the Joy-Con sender stopped";
  const auto releasedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopped);
  RecordProperty("released_after_ms", static_cast<int>(releasedAfter.count()));
  std::printf("A released %lld ms after the Joy-Con sender stopped\n",
              static_cast<long long>(releasedAfter.count()));
  ::close(joycon);
}
#endif

#ifdef TORVENC
TEST_F(HostProcess, TorvencTakesTheCompositorsFrames) {
  auto host = startCompositorHost();
  auto torvencEnv = env();
  torvencEnv["KESTROVA_VISION_PORT"] = std::to_string(kestrova::testing::freeUdpPort());
  torvencEnv["KESTROVA_STREAM_FIXED_SIZE"] = "1";
  torvencEnv["KESTROVA_STREAM_WIDTH"] = "256";
  torvencEnv["KESTROVA_STREAM_HEIGHT"] = "128";
  ChildProcess torvenc({TORVENC}, torvencEnv);
  EXPECT_TRUE(torvenc.waitForLine("source=1600x900 format=87", 60s))
      << torvenc.output() << torvenc.errorOutput();
}
#endif

}  // namespace
}  // namespace kestrova::driver::test
