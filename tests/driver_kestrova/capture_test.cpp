// The virtual display fed by the host stand-in's compositor, in process, on a stepped clock.
#include "tests/driver_kestrova/driver_fixture.h"
#include "tests/support/test_support.h"
#include "tools/shared_frame/test_pattern.h"
#include "tools/steamvr_host/compositor.h"

namespace kestrova::driver::test {
namespace {

using kestrova::testing::PrintTo;
using kestrova::testing::testPattern;

class CaptureFixture : public ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    startProvider();
    compositor_ = std::make_unique<host::TestCompositor>(provider_->headset());
    ASSERT_TRUE(compositor_->ready());
  }
  void TearDown() override {
    d3d11::testing::setStillDrawingMaps(0);
    d3d11::testing::failNextMaps(0, d3d11::S_OK);
    compositor_.reset();
    ProviderFixture::TearDown();
  }
  // Newest frame published to the shared memory at index 0, or empty when none has been published.
  std::optional<FrameCopy> latest() { return readLatestFrame(*mem_, 0); }
  // A shared texture of any description, owned by the test.
  d3d11::ComPtr<d3d11::ID3D11Texture2D> sharedTexture(std::uint32_t width, std::uint32_t height,
                                                      d3d11::DXGI_FORMAT format,
                                                      std::uint32_t samples = 1,
                                                      std::uint32_t arraySize = 1) {
    // The test's own device is made once, on the first texture request, with the hardware driver
    // type and feature level 11_0; its result is not checked.
    if (!device_) {
      const d3d11::D3D_FEATURE_LEVEL level = d3d11::D3D_FEATURE_LEVEL_11_0;
      d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1,
                               d3d11::D3D11_SDK_VERSION, device_.put(), nullptr, nullptr);
    }
    // One mip level, the given array size and sample count with quality 0, and default usage.
    // There are no bind or CPU flags, and the shared misc flag lets handleOf get a handle from
    // GetSharedHandle.
    d3d11::D3D11_TEXTURE2D_DESC desc{width,
                                     height,
                                     1,
                                     arraySize,
                                     format,
                                     {samples, 0},
                                     d3d11::D3D11_USAGE_DEFAULT,
                                     0,
                                     0,
                                     d3d11::D3D11_RESOURCE_MISC_SHARED};
    d3d11::ComPtr<d3d11::ID3D11Texture2D> texture;
    EXPECT_EQ(device_->CreateTexture2D(&desc, nullptr, texture.put()), d3d11::S_OK);
    return texture;
  }
  // Widens the texture's shared handle to the 64-bit value presentHandle takes.
  static std::uint64_t handleOf(d3d11::ID3D11Texture2D* texture) {
    d3d11::ComPtr<d3d11::IDXGIResource> resource;
    d3d11::HANDLE handle = nullptr;
    texture->QueryInterface(d3d11::IID_IDXGIResource, resource.putVoid());
    resource->GetSharedHandle(&handle);
    return reinterpret_cast<std::uintptr_t>(handle);
  }
  // True when the pixels equal test pattern n at the compositor's size.
  bool holdsPattern(const FrameCopy& frame, std::uint32_t n) {
    return frame.pixels == testPattern(n, compositor_->width(), compositor_->height());
  }

  std::unique_ptr<host::TestCompositor> compositor_;
  d3d11::ComPtr<d3d11::ID3D11Device> device_;
};

// Presents 1 to 3 publish nothing, and present 4 publishes sequence 1 with pattern 1, so a frame
// appears three presents after it was drawn. Present 5 then gives sequence 2 with pattern 2, and
// the capture log names only frame 1.
TEST_F(CaptureFixture, FirstFrameArrivesOnTheFourthPresentWithSequenceOne) {
  writePose(8.0, 1.3f);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    compositor_->present(n);
    EXPECT_FALSE(latest()) << n;
  }
  compositor_->present(4);
  auto frame = latest();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.sequenceNumber, 1u);
  EXPECT_EQ(frame->header.width, 1600u);
  EXPECT_EQ(frame->header.height, 900u);
  EXPECT_EQ(frame->header.format, kFormatB8G8R8A8Unorm);
  EXPECT_TRUE(holdsPattern(*frame, 1));
  // Element 13 of the published head transform carries the 1.3 given to writePose, and the vision
  // timestamp carries the 8.0.
  EXPECT_FLOAT_EQ(frame->header.renderHeadTransform[13], 1.3f);
  EXPECT_EQ(frame->header.visionTimestamp, 8.0);

  compositor_->present(5);
  frame = latest();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.sequenceNumber, 2u);
  EXPECT_TRUE(holdsPattern(*frame, 2));
  EXPECT_EQ(logCount("[Kestrova] D3D11 capture device ready"), 1);
  EXPECT_EQ(logCount("[Kestrova] Captured SteamVR frame 1 (1600x900, DXGI 87) via async readback "
                     "pid="),
            1);
  EXPECT_EQ(logCount("[Kestrova] Captured SteamVR frame 2 "), 0);
}

// After sequence 1 from the 1600x900 frames, three presents of a 320x200 texture publish nothing
// new, as at startup. The fourth publishes sequence 2 at the new size and format, so the sequence
// carries on across the change.
TEST_F(CaptureFixture, ASizeChangeRebuildsTheRing) {
  for (std::uint32_t n = 1; n <= 4; ++n) compositor_->present(n);
  auto small = sharedTexture(320, 200, d3d11::DXGI_FORMAT_R8G8B8A8_UNORM);
  for (int i = 0; i < 3; ++i) compositor_->presentHandle(handleOf(small.get()));
  EXPECT_EQ(latest()->header.sequenceNumber, 1u);
  compositor_->presentHandle(handleOf(small.get()));
  auto frame = latest();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.sequenceNumber, 2u);
  EXPECT_EQ(frame->header.width, 320u);
  EXPECT_EQ(frame->header.format, kFormatR8G8B8A8Unorm);
}

// A 24-byte present info is below the 32 bytes needed, so nothing is captured and no capture
// device is created.
TEST_F(CaptureFixture, APresentInfoShorterThan32BytesCapturesNothing) {
  for (std::uint32_t n = 1; n <= 5; ++n) compositor_->present(n, 24);
  EXPECT_FALSE(latest());
  EXPECT_EQ(logCount("D3D11 capture device ready"), 0);
}

struct ArbitrationCase {
  const char* name;
  std::uint32_t mode;
  std::uint32_t heartbeatAgeMs;  // heartbeat = now - age; UINT32_MAX: heartbeat 0
  bool captures;
};

class Arbitration : public CaptureFixture, public ::testing::WithParamInterface<ArbitrationCase> {};

// Mode 0 leaves capture to the driver. With mode 2, the driver stays off while the heartbeat is
// under 1500 ms old (here 0 and 1499 ms) and captures from 1500 ms; a heartbeat of 0 also keeps it
// off. The heartbeat is now_ minus the age, truncated to 32 bits.
TEST_P(Arbitration, TheShimsFreshEyesWin) {
  mem_->header.captureSourceMode = GetParam().mode;
  mem_->header.captureHeartbeat =
      GetParam().heartbeatAgeMs == UINT32_MAX
          ? 0
          : static_cast<std::uint32_t>(now_) - GetParam().heartbeatAgeMs;
  // Four presents are enough for the first frame when capture is on.
  for (std::uint32_t n = 1; n <= 4; ++n) compositor_->present(n);
  EXPECT_EQ(latest().has_value(), GetParam().captures);
}

INSTANTIATE_TEST_SUITE_P(Cases, Arbitration,
                         ::testing::Values(ArbitrationCase{"DriverSource", 0, 0, true},
                                           ArbitrationCase{"ShimFresh", 2, 0, false},
                                           ArbitrationCase{"Shim1499ms", 2, 1499, false},
                                           ArbitrationCase{"Shim1500ms", 2, 1500, true},
                                           ArbitrationCase{"ShimWithoutHeartbeat", 2, UINT32_MAX,
                                                           false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TextureCase {
  const char* name;
  std::uint32_t width, height;
  d3d11::DXGI_FORMAT format;
  std::uint32_t samples, arraySize;
  bool accepted;
};

class Textures : public CaptureFixture, public ::testing::WithParamInterface<TextureCase> {};

// Accepted textures are at most 8192x4096, 8 bits per channel in BGRA or RGBA order (sRGB
// allowed), single-sampled and not arrays. A refused texture is logged once, although it is
// presented four times.
TEST_P(Textures, OnlyFittingEightBitTexturesAreCaptured) {
  const TextureCase& c = GetParam();
  auto texture = sharedTexture(c.width, c.height, c.format, c.samples, c.arraySize);
  for (int i = 0; i < 4; ++i) compositor_->presentHandle(handleOf(texture.get()));
  EXPECT_EQ(latest().has_value(), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(logCount("[Kestrova] Unsupported SteamVR texture: "), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Textures,
    ::testing::Values(
        TextureCase{"Largest", 8192, 4096, d3d11::DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, 1, 1, true},
        TextureCase{"TooWide", 8193, 16, d3d11::DXGI_FORMAT_B8G8R8A8_UNORM, 1, 1, false},
        TextureCase{"TooHigh", 16, 4097, d3d11::DXGI_FORMAT_B8G8R8A8_UNORM, 1, 1, false},
        TextureCase{"TenBit", 64, 64, d3d11::DXGI_FORMAT_R10G10B10A2_UNORM, 1, 1, false},
        TextureCase{"Multisampled", 64, 64, d3d11::DXGI_FORMAT_B8G8R8A8_UNORM, 4, 1, false},
        TextureCase{"Array", 64, 64, d3d11::DXGI_FORMAT_B8G8R8A8_UNORM, 1, 2, false},
        TextureCase{"Srgb", 64, 64, d3d11::DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 1, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Presents 1 to 3 start copies under driver capture, then a fresh heartbeat hands present 4 to the
// shim. Once the heartbeat is 1500 ms old the driver captures again, and presents 5 to 7 publish
// nothing. The frame at present 8 is sequence 1 with pattern 5, so the earlier copies are dropped,
// not published late.
TEST_F(CaptureFixture, CopiesMadeBeforeTheShimTookOverAreNeverPublished) {
  for (std::uint32_t n = 1; n <= 3; ++n) compositor_->present(n);
  mem_->header.captureHeartbeat = static_cast<std::uint32_t>(now_);
  mem_->header.captureSourceMode = 2;
  compositor_->present(4);
  // Ages the heartbeat to exactly 1500 ms, the age at which the Arbitration cases let the driver
  // capture again.
  now_ += 1500;
  for (std::uint32_t n = 5; n <= 7; ++n) compositor_->present(n);
  EXPECT_FALSE(latest());
  compositor_->present(8);
  auto frame = latest();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.sequenceNumber, 1u);
  EXPECT_TRUE(holdsPattern(*frame, 5));
}

// The first Map reports still drawing, so present 4 publishes nothing. Frame 1 stays in the ring
// and comes out on present 5 instead of being skipped.
TEST_F(CaptureFixture, StillDrawingDropsThePresentAndTheRingWaits) {
  d3d11::testing::setStillDrawingMaps(1);
  for (std::uint32_t n = 1; n <= 4; ++n) compositor_->present(n);
  EXPECT_FALSE(latest());
  compositor_->present(5);  // the copy of frame 1 is ready now
  auto frame = latest();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.sequenceNumber, 1u);
  EXPECT_TRUE(holdsPattern(*frame, 1));
}

// Map fails once where present 4 would publish pattern 1, and the failure is logged with its
// HRESULT. Pattern 1 is lost, but no sequence number is used up: present 5 publishes sequence 1
// with pattern 2. After present 8 the latest holds pattern 5, still three presents behind.
TEST_F(CaptureFixture, AFailedReadBackLosesOneFrameAndCaptureCarriesOn) {
  for (std::uint32_t n = 1; n <= 3; ++n) compositor_->present(n);
  d3d11::testing::failNextMaps(1, d3d11::E_FAIL);
  compositor_->present(4);
  EXPECT_FALSE(latest());
  EXPECT_EQ(logCount("[Kestrova] Nonblocking staging Map failed: 0x80004005"), 1);
  compositor_->present(5);
  auto frame = latest();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.sequenceNumber, 1u);
  EXPECT_TRUE(holdsPattern(*frame, 2));
  for (std::uint32_t n = 6; n <= 8; ++n) compositor_->present(n);
  EXPECT_TRUE(holdsPattern(*latest(), 5));
}

// Each of the 121 presents of a handle that cannot be opened bumps captureRequestSequence and
// leaves the handle's low 32 bits, 0xABCC, in pendingTextureHandle. The failure is logged twice in
// all, not once per present, and no frame is published.
TEST_F(CaptureFixture, AHandleThatCannotBeOpenedIsReportedToTheEncoder) {
  const std::uint64_t unknown = 0x123450000000ABCCull;
  for (int i = 0; i < 121; ++i) compositor_->presentHandle(unknown);
  EXPECT_EQ(mem_->header.pendingTextureHandle, 0xABCCu);
  EXPECT_EQ(mem_->header.captureRequestSequence, 121u);
  EXPECT_EQ(logCount("[Kestrova] Shared texture open failed for handle 0x123450000000abcc: "
                     "OpenSharedResource=0x80070057 OpenSharedResource1=0x80070057 pid="),
            2);
  EXPECT_FALSE(latest());
}

// Device creation fails on present 1, which is logged and lost. Present 2 tries again and works,
// so after present 5 the latest frame holds pattern 2.
TEST_F(CaptureFixture, ADeviceThatCannotBeCreatedIsTriedAgainOnTheNextPresent) {
  d3d11::testing::failNextDeviceCreations(1, d3d11::E_FAIL);
  compositor_->present(1);
  EXPECT_EQ(logCount("[Kestrova] D3D11CreateDevice failed: 0x80004005"), 1);
  for (std::uint32_t n = 2; n <= 5; ++n) compositor_->present(n);
  EXPECT_TRUE(holdsPattern(*latest(), 2));
}

// ---------------------------------------------------------------------------------------------

TEST(VirtualVsync, CountsWholePeriodsSinceTheClockStarted) {
  // At 90 Hz a period is 11.1 ms, so 12.5 ms holds one whole period and lies 12.5 - 11.1 = 1.4 ms
  // past that vsync. Time 0 is frame 0.
  const VsyncPosition at = vsyncAt(0.0125, 90);
  EXPECT_EQ(at.frames, 1u);
  EXPECT_NEAR(at.sinceVsync, 0.0125 - 1.0 / 90, 1e-6);
  EXPECT_EQ(vsyncAt(0.0, 60).frames, 0u);
}

}  // namespace
}  // namespace kestrova::driver::test
