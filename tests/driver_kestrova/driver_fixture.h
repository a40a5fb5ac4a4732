// A temporary Windows prefix (C:\ is <dir>/drive_c) and, for provider tests, the real provider
// driven by the host stand-in with a stepped clock and no pose thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/support/test_support.h"
#include "tools/steamvr_host/steamvr_host.h"
#include "windows/driver_kestrova/driver_kestrova.h"

namespace kestrova::driver::test {

class PrefixFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver's defaults, whatever an earlier test or the caller's shell set.
    for (const char* name :
         {"KESTROVA_DISPLAY_HZ", "KESTROVA_RENDER_SCALE", "KESTROVA_DISPLAY_SCALE",
          "KESTROVA_BENCH", "KESTROVA_KEEP_HEIGHT", "KESTROVA_HMD_MANUFACTURER"}) {
      ::unsetenv(name);
    }
    std::filesystem::create_directories(driveC());
    ::setenv("WINEPREFIX", dir_.path().c_str(), 1);
  }
  std::filesystem::path driveC() const { return dir_.path() / "drive_c"; }
  std::string driverLog() const {
    return kestrova::testing::readFile(driveC() / "vr_shared_frame.log");
  }
  int logCount(const std::string& needle) const {
    const std::string text = driverLog();
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

  kestrova::testing::TempDir dir_;
};

inline void setIdentity(float m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

class ProviderFixture : public PrefixFixture {
 protected:
  void startProvider(host::HostOptions options = {}) {
    host_ = std::make_unique<host::SteamVrHost>(std::move(options));
    ProviderOptions po;
    po.startPoseThread = false;
    po.nowMs = [this] { return now_; };
    provider_ = std::make_unique<CKestrovaServerProvider>(po);
    ASSERT_EQ(host_->start(provider_.get()), vr::VRInitError_None);
    mem_ = provider_->services().shared.open();
    ASSERT_NE(mem_, nullptr);
  }
  void TearDown() override {
    if (host_) host_->stop();
  }

  // Writes a full set of poses: head at height `headY`, both hands tracked with state
  // `handState`.
  void writePose(double timestamp, float headY = 1.6f, std::uint8_t handState = 1,
                 const std::function<void(SharedHands&)>& extra = {}) {
    writeSharedHands(*mem_, [&](SharedHands& h) {
      setIdentity(h.headTransform);
      setIdentity(h.leftHandTransform);
      setIdentity(h.rightHandTransform);
      h.headTransform[13] = headY;
      h.leftHandTransform[12] = -0.2f;
      h.rightHandTransform[12] = 0.2f;
      h.leftHandState = h.rightHandState = handState;
      h.headValid = 1;
      h.poseTimestamp = timestamp;
      if (extra) extra(h);
    });
  }
  // One pass of the pose thread at `now_`.
  void pass() { provider_->poseForwarder().pass(now_); }
  vr::DriverPose_t pose(const std::string& serial) {
    auto p = host_->lastPose(serial);
    return p ? p->pose : vr::DriverPose_t{};
  }
  std::uint64_t poseCount(const std::string& serial) {
    auto p = host_->lastPose(serial);
    return p ? p->count : 0;
  }

  std::uint64_t now_ = 10000;
  std::unique_ptr<host::SteamVrHost> host_;
  std::unique_ptr<CKestrovaServerProvider> provider_;
  SharedFrameMemory* mem_ = nullptr;
};

}  // namespace kestrova::driver::test
