#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/d3d11/d3d11.h"
#include "platform/win32/win32.h"
#include "tests/support/test_support.h"
#include "windows/glasstap/glasstap.h"
#include "windows/glasstap/shim_state.h"

namespace glasstap {
namespace {

using kestrova::testing::PrintTo;

// PrintTo prints just the version, so gtest reports a failing case by its version string.
struct SlotCase {
  const char* version;
  std::uint64_t submit;
  std::uint64_t handoff;
  friend void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.version; }
};

class CompositorSlotTable : public ::testing::TestWithParam<SlotCase> {};

// The wait slot and first writable slot are 2 for every version, and the writable range ends at
// the handoff slot. 022, 026 and the unsuffixed name use 5 and 7, 027 and 028 use 6 and 8, and 029
// and 031 use 6 and 9.
TEST_P(CompositorSlotTable, FollowsTheVersionNumber) {
  const CompositorSlots slots = compositorSlotsFor(GetParam().version);
  EXPECT_EQ(slots.waitGetPoses, 2u);
  EXPECT_EQ(slots.submit, GetParam().submit);
  EXPECT_EQ(slots.postPresentHandoff, GetParam().handoff);
  EXPECT_EQ(slots.firstWritable, 2u);
  EXPECT_EQ(slots.lastWritable, GetParam().handoff);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CompositorSlotTable,
    ::testing::Values(SlotCase{"IVRCompositor_022", 5, 7}, SlotCase{"IVRCompositor_026", 5, 7},
                      SlotCase{"IVRCompositor", 5, 7}, SlotCase{"IVRCompositor_027", 6, 8},
                      SlotCase{"IVRCompositor_028", 6, 8}, SlotCase{"IVRCompositor_029", 6, 9},
                      SlotCase{"IVRCompositor_031", 6, 9}),
    [](const auto& info) {
      // Keeps the text after the first underscore and appends the case index. "IVRCompositor_027"
      // at index 3 becomes "027_3", and the unsuffixed name at index 2 stays whole as
      // "IVRCompositor_2".
      std::string name = info.param.version;
      return name.substr(name.find('_') == std::string::npos ? 0 : name.find('_') + 1) + "_" +
             std::to_string(info.index);
    });

TEST(RealLibrary, LooksBesideTheGameThenBesideTheShimOnly) {
  EXPECT_EQ(realLibraryCandidates("/games/a/game.exe", "/shim/glasstap.so"),
            (std::vector<std::filesystem::path>{"/games/a/openvr_api_valve.so",
                                                "/shim/openvr_api_valve.so"}));
  // The same folder is tried once; relative or unknown locations are never tried.
  EXPECT_EQ(realLibraryCandidates("/games/a/game.exe", "/games/a/openvr_api.so"),
            (std::vector<std::filesystem::path>{"/games/a/openvr_api_valve.so"}));
  // An empty game path and a relative shim path give no candidates at all.
  EXPECT_EQ(realLibraryCandidates("", "glasstap.so"), std::vector<std::filesystem::path>{});
}

// rotation[0] and rotation[2] come from half the yaw, which the matrix test below reads as a turn
// about y.
kestrova::PoseHistoryEntry entry(double timestamp, float x, float y, float z,
                                 float yawRadians = 0) {
  kestrova::PoseHistoryEntry e{};
  e.visionTimestamp = timestamp;
  e.position[0] = x;
  e.position[1] = y;
  e.position[2] = z;
  e.rotation[0] = std::cos(yawRadians / 2);
  e.rotation[2] = std::sin(yawRadians / 2);
  return e;
}

// Copies the column-major matrix into the first three rows of the game's pose (m[r][c] from m[c *
// 4 + r]). It then adds dx to the x translation and rotationNoise to one rotation term.
vr::TrackedDevicePose_t renderPoseOf(const kestrova::PoseHistoryEntry& e, float dx,
                                     float rotationNoise) {
  float m[16];
  poseEntryToMatrix(e, m);
  vr::TrackedDevicePose_t pose{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) pose.mDeviceToAbsoluteTracking.m[r][c] = m[c * 4 + r];
  }
  pose.mDeviceToAbsoluteTracking.m[0][3] += dx;
  pose.mDeviceToAbsoluteTracking.m[0][1] += rotationNoise;
  pose.bPoseIsValid = true;
  pose.bDeviceIsConnected = true;
  return pose;
}

// Entries are newest first. A miss falls back to index 0, the newest, with exact false.
TEST(RenderPose, TakesTheEntryTheGameRenderedWithElseTheNewest) {
  const std::vector<kestrova::PoseHistoryEntry> newestFirst = {
      entry(30.0, 0.00f, 1.6f, 0.0f, 0.3f), entry(20.0, 0.05f, 1.6f, 0.0f, 0.2f),
      entry(10.0, 0.10f, 1.6f, 0.0f, 0.1f)};

  // 1 mm and 0.005 of rotation away from the middle entry: that entry.
  RenderPoseMatch m = matchRenderPose(renderPoseOf(newestFirst[1], 0.001f, 0.005f), newestFirst);
  EXPECT_TRUE(m.exact);
  EXPECT_EQ(m.index, 1u);

  // 5 mm from every entry: the newest, as a nearest match.
  m = matchRenderPose(renderPoseOf(newestFirst[2], 0.005f, 0), newestFirst);
  EXPECT_FALSE(m.exact);
  EXPECT_EQ(m.index, 0u);

  // Two entries within tolerance: the closer one wins.
  const std::vector<kestrova::PoseHistoryEntry> close = {entry(2.0, 0.0015f, 1.6f, 0),
                                                         entry(1.0, 0.0002f, 1.6f, 0)};
  // The entries are 1.5 mm and 0.2 mm away, both within tolerance, and index 1 is nearer.
  m = matchRenderPose(renderPoseOf(entry(0, 0, 1.6f, 0), 0, 0), close);
  EXPECT_TRUE(m.exact);
  EXPECT_EQ(m.index, 1u);

  // A game pose that is not valid cannot be matched.
  vr::TrackedDevicePose_t invalid = renderPoseOf(newestFirst[1], 0, 0);
  invalid.bPoseIsValid = false;
  m = matchRenderPose(invalid, newestFirst);
  EXPECT_FALSE(m.exact);
  EXPECT_EQ(m.index, 0u);
}

TEST(RenderPose, QuaternionBecomesAColumnMajorMatrix) {
  // A quarter turn about y maps x to -z.
  float m[16];
  // At yaw π/2, column 0 is (0, 0, -1), so m[0] is 0 and m[2] is -1, and column 2 starts with 1.
  // The translation sits in m[12..14] with m[15] as 1.
  poseEntryToMatrix(entry(0, 1, 2, 3, static_cast<float>(M_PI / 2)), m);
  EXPECT_NEAR(m[0], 0, 1e-6);
  EXPECT_NEAR(m[2], -1, 1e-6);
  EXPECT_NEAR(m[8], 1, 1e-6);
  EXPECT_FLOAT_EQ(m[12], 1);
  EXPECT_FLOAT_EQ(m[13], 2);
  EXPECT_FLOAT_EQ(m[14], 3);
  EXPECT_FLOAT_EQ(m[15], 1);
}

// Identity rotations with column-major translations: head (0.1, 1.7, -0.2), left (-0.3, 1.2,
// -0.4), right (0.3, 1.2, -0.4). The left velocity's y is NaN to test the non-finite case.
kestrova::SharedHands handsWithPoses() {
  kestrova::SharedHands h{};
  const float head[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1f, 1.7f, -0.2f, 1};
  const float left[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.3f, 1.2f, -0.4f, 1};
  const float right[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.3f, 1.2f, -0.4f, 1};
  std::memcpy(h.headTransform, head, sizeof head);
  std::memcpy(h.leftHandTransform, left, sizeof left);
  std::memcpy(h.rightHandTransform, right, sizeof right);
  h.headValid = 1;
  h.leftHandState = 2;
  h.rightHandState = 2;
  const float velocity[3] = {1, NAN, 3};
  std::memcpy(h.leftVelocity, velocity, sizeof velocity);
  h.extendedValid = 1;
  return h;
}

TEST(HandsIntoPoses, WritesHeadAndKnownControllers) {
  kestrova::SharedHands hands = handsWithPoses();
  std::vector<vr::TrackedDevicePose_t> poses(4);
  // The indices are left then right. Left lands in slot 2 and slot 0 takes the head, while the
  // right index 7 is past the four poses and writes nothing.
  writeHandsIntoPoses(poses, &hands, {2, 7});  // right controller index beyond the array

  EXPECT_TRUE(poses[0].bPoseIsValid);
  EXPECT_EQ(poses[0].eTrackingResult, vr::TrackingResult_Running_OK);
  EXPECT_FLOAT_EQ(poses[0].mDeviceToAbsoluteTracking.m[1][3], 1.7f);
  EXPECT_TRUE(poses[2].bPoseIsValid);
  EXPECT_FLOAT_EQ(poses[2].mDeviceToAbsoluteTracking.m[0][3], -0.3f);
  EXPECT_FLOAT_EQ(poses[2].vVelocity.v[0], 1);
  EXPECT_FLOAT_EQ(poses[2].vVelocity.v[1], 0);  // not finite
  EXPECT_FALSE(poses[1].bDeviceIsConnected);
  EXPECT_FALSE(poses[3].bDeviceIsConnected);

  // A head pose that is not finite is reported out of range, still connected.
  hands.headTransform[5] = INFINITY;
  writeHandsIntoPoses(poses, &hands, {});
  EXPECT_FALSE(poses[0].bPoseIsValid);
  EXPECT_TRUE(poses[0].bDeviceIsConnected);
  EXPECT_EQ(poses[0].eTrackingResult, vr::TrackingResult_Running_OutOfRange);
}

// Slots 0 and 2 sit at the origin, far from both hands. A 5 mm offset is near enough to count as
// the right controller, while 2 cm is too far for the left, which stays -1.
TEST(HandsIntoPoses, ControllersAreFoundByPosition) {
  const kestrova::SharedHands hands = handsWithPoses();
  std::vector<vr::TrackedDevicePose_t> poses(4);
  for (auto& p : poses) {
    p.bPoseIsValid = p.bDeviceIsConnected = true;
  }
  poses[1].mDeviceToAbsoluteTracking.m[0][3] = 0.305f;  // 5 mm from the right hand
  poses[1].mDeviceToAbsoluteTracking.m[1][3] = 1.2f;
  poses[1].mDeviceToAbsoluteTracking.m[2][3] = -0.4f;
  poses[3].mDeviceToAbsoluteTracking.m[0][3] = -0.3f;
  poses[3].mDeviceToAbsoluteTracking.m[1][3] = 1.2f;
  poses[3].mDeviceToAbsoluteTracking.m[2][3] = -0.38f;  // 2 cm from the left hand
  const ControllerIndices found = findControllers(poses, hands, {});
  EXPECT_EQ(found.right, 1);
  EXPECT_EQ(found.left, -1);
}

TEST(Thinning, FirstFewThenEveryNth) {
  std::vector<long> logged;
  for (long n = 1; n <= 1200; ++n) {
    if (shouldLog(n, 8, 300)) logged.push_back(n);
  }
  // With a first count of 8 and a step of 300, calls 1 to 8 log and after that only multiples of
  // 300.
  EXPECT_EQ(logged, (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8, 300, 600, 900, 1200}));
}

TEST(Win32Stand_in, ProtectionChangesLetAReadOnlyTableBePatched) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // One private anonymous page, made read-only below, plays a read-only function table.
  void* mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);
  auto* table = static_cast<void**>(mem);

  win32::MEMORY_BASIC_INFORMATION info{};
  ASSERT_EQ(win32::VirtualQuery(table + 3, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.State, win32::MEM_COMMIT);
  EXPECT_EQ(info.Protect, win32::PAGE_READONLY);

  win32::DWORD old = 0;
  // Two pointers from slot 3 stay within the one page, and old receives the page's prior
  // protection.
  ASSERT_TRUE(win32::VirtualProtect(table + 3, 2 * sizeof(void*), win32::PAGE_READWRITE, &old));
  EXPECT_EQ(old, win32::PAGE_READONLY);
  table[3] = table;
  // Passing old as both the new protection and the out value puts back exactly what was there.
  ASSERT_TRUE(win32::VirtualProtect(table + 3, 2 * sizeof(void*), old, &old));
  ASSERT_EQ(win32::VirtualQuery(table, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.Protect, win32::PAGE_READONLY);
  EXPECT_EQ(table[3], table);
  munmap(mem, page);

  // Unmapped memory is reported free and cannot be made writable.
  ASSERT_EQ(win32::VirtualQuery(mem, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.State, win32::MEM_FREE);
  EXPECT_FALSE(win32::VirtualProtect(mem, 8, win32::PAGE_READWRITE, &old));
}

TEST(Win32Stand_in, EnvironmentFollowsTheBufferRules) {
  setenv("GLASSTAP_TEST_VALUE", "12345678", 1);
  char buffer[8] = "x";
  // Eight bytes cannot hold eight characters plus the NUL. The call returns the 9 bytes needed and
  // leaves the buffer as it was, while a large enough buffer gets the 8-character length without
  // the NUL.
  EXPECT_EQ(win32::GetEnvironmentVariableA("GLASSTAP_TEST_VALUE", buffer, sizeof buffer), 9u);
  EXPECT_STREQ(buffer, "x");
  char wide[16] = {};
  EXPECT_EQ(win32::GetEnvironmentVariableA("GLASSTAP_TEST_VALUE", wide, sizeof wide), 8u);
  EXPECT_STREQ(wide, "12345678");
  unsetenv("GLASSTAP_TEST_VALUE");
  EXPECT_EQ(win32::GetEnvironmentVariableA("GLASSTAP_TEST_VALUE", wide, sizeof wide), 0u);
  // A bare file name is refused rather than searched for on a library path.
  EXPECT_EQ(win32::LoadLibraryAbsolute("libc.so.6"), nullptr);  // never searched for
}

}  // namespace
}  // namespace glasstap

namespace glasstap {
namespace {

// The input packs red in bits 0–9, green in 10–19, blue in 20–29 and alpha in 30–31. The output
// puts blue in byte 0, red in byte 2 and alpha in byte 3. 1023 and alpha 3 both scale to 255.
TEST(Pixels, TenBitChannelsRoundToEightBits) {
  const std::uint32_t white = 1023u | (1023u << 10) | (1023u << 20) | (3u << 30);
  EXPECT_EQ(tenBitToBgra8(white), 0xFFFFFFFFu);
  // Red 512 -> 128 in byte 2, green 0, blue 1023 in byte 0, alpha 1 -> 85.
  const std::uint32_t mixed = 512u | (0u << 10) | (1023u << 20) | (1u << 30);
  EXPECT_EQ(tenBitToBgra8(mixed), 0xFFu | (0u << 8) | (128u << 16) | (85u << 24));
}

TEST(SubstituteHandle, CarriesSizeFormatAndSamples) {
  // Tag 0xBE in the top byte, then each 2048 size stored less one as 2047 in 13 bits. The format
  // takes 8 bits at 22, the sample count 4 bits at 18, and the value 5 the low 18 bits.
  const std::uint64_t h = substituteSharedHandle(5, 2048, 2048, 28, 1);
  EXPECT_EQ(h >> 56, 0xBEu);
  EXPECT_EQ((h >> 43) & 0x1FFF, 2047u);
  EXPECT_EQ((h >> 30) & 0x1FFF, 2047u);
  EXPECT_EQ((h >> 22) & 0xFF, 28u);
  EXPECT_EQ((h >> 18) & 0xF, 1u);
  EXPECT_EQ(h & 0x3FFFF, 5u);
}

TEST(Seated, RecentresTwoSecondsAfterTheHeadAppearsAndAgainAfterTakingItOff) {
  using namespace std::chrono_literals;
  SeatedPresence presence;
  vr::TrackedDevicePose_t head{};
  head.bPoseIsValid = head.bDeviceIsConnected = true;
  const auto t0 = SeatedPresence::Clock::time_point{} + 100s;
  auto at = [&](std::chrono::milliseconds ms, float y) {
    head.mDeviceToAbsoluteTracking.m[1][3] = y;
    return presence.update(&head, t0 + ms);
  };
  // The head appears at 0 ms. Movement does not delay the recenter, which comes exactly 2000 ms
  // after the first valid pose.
  EXPECT_EQ(at(0ms, 1.0f), SeatedPresence::Step::none);
  EXPECT_EQ(at(900ms, 1.1f), SeatedPresence::Step::none);
  EXPECT_EQ(at(1999ms, 1.0f), SeatedPresence::Step::none);
  EXPECT_EQ(at(2000ms, 1.1f), SeatedPresence::Step::recenter);
  EXPECT_EQ(at(2500ms, 1.0f), SeatedPresence::Step::none);  // once per presence
  EXPECT_EQ(at(3500ms, 1.0f), SeatedPresence::Step::none);  // still for exactly 1 s
  // The head has stood still at y 1.0 since 2500 ms. Only past a full second does it count as
  // taken off, which also clears the recentered state.
  EXPECT_EQ(at(3501ms, 1.0f), SeatedPresence::Step::headsetOff);
  EXPECT_FALSE(presence.recentered());
  // Back on: moving again, and a pose missing in between restarts the two seconds.
  EXPECT_EQ(at(4000ms, 1.2f), SeatedPresence::Step::none);
  // A missing pose ends the presence, so the two seconds count again from 5000 ms and the recenter
  // falls at 7000 ms.
  EXPECT_EQ(presence.update(nullptr, t0 + 4500ms), SeatedPresence::Step::none);
  EXPECT_EQ(at(5000ms, 1.1f), SeatedPresence::Step::none);
  EXPECT_EQ(at(6999ms, 1.2f), SeatedPresence::Step::none);
  EXPECT_EQ(at(7000ms, 1.1f), SeatedPresence::Step::recenter);
}

}  // namespace
}  // namespace glasstap

namespace glasstap {
namespace {

// A Submit that finds another thread capturing is not copied, yet it still beats for the driver
// when the shim could have used its texture, and only then.
TEST(CaptureHeartbeat, ASubmitSkippedForTheBusyFlagStampsOnlyAUsableTexture) {
  kestrova::testing::TempDir dir;
  setenv("WINEPREFIX", (dir.path() / "prefix").c_str(), 1);
  std::filesystem::create_directories(win32::driveC());
  auto created =
      kestrova::createSharedFrameMemory(win32::driveC() / kestrova::kSharedFrameFileName);
  ASSERT_TRUE(created.mapping.valid());
  ASSERT_TRUE(detail::AttachSharedFrameMemory());
  kestrova::SharedFrameMemory& mem = *created.mapping.memory();

  d3d11::ComPtr<d3d11::ID3D11Device> device;
  ASSERT_EQ(d3d11::D3D11CreateDevice(device.put()), d3d11::S_OK);
  std::vector<d3d11::ComPtr<d3d11::ID3D11Texture2D>> owned;
  const auto texture = [&](d3d11::DXGI_FORMAT format) {
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 64;
    desc.Height = 32;
    desc.MipLevels = desc.ArraySize = desc.SampleDesc.Count = 1;
    desc.Format = format;
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, owned.emplace_back().put()), d3d11::S_OK);
    return vr::Texture_t{owned.back().get(), vr::TextureType_DirectX, vr::ColorSpace_Auto};
  };
  const vr::Texture_t rgba = texture(d3d11::DXGI_FORMAT_R8G8B8A8_UNORM);
  // A format value the capture does not take, so a texture in it must not stamp.
  const vr::Texture_t unsupported = texture(static_cast<d3d11::DXGI_FORMAT>(90));
  const vr::VRTextureBounds_t leftHalf{0, 0, 0.5f, 1}, notANumber{NAN, 0, 1, 1},
      belowZero{0, -0.5f, 1, 1};
  struct Case {
    const char* name;
    const vr::Texture_t& texture;
    const vr::VRTextureBounds_t* bounds;
    bool stamps;
  };
  const Case cases[] = {{"Usable", rgba, nullptr, true},
                        {"UsableHalf", rgba, &leftHalf, true},
                        {"Format", unsupported, nullptr, false},
                        {"NaNBounds", rgba, &notANumber, false},
                        {"NegativeBounds", rgba, &belowZero, false}};
  // With the flag held, every Submit takes the contended path: it copies nothing and only decides
  // whether to stamp.
  ASSERT_TRUE(detail::tryTakeBusy());  // as another thread would hold it
  // A stamp 100 seconds old, set again before each Submit, so any change means this Submit
  // stamped.
  const std::uint32_t old = win32::GetTickCount() - 100000;
  for (const Case& c : cases) {
    for (const vr::EVREye eye : {vr::Eye_Left, vr::Eye_Right}) {
      kestrova::stampCaptureHeartbeat(mem, old);
      detail::captureOnSubmit(nullptr, eye, &c.texture, c.bounds, vr::Submit_Default);
      EXPECT_EQ(mem.header.captureHeartbeat != old, c.stamps) << c.name << " eye " << eye;
    }
  }
  detail::releaseBusy();
  // Five cases times two eyes, with every skipped Submit counted whether it stamped or not.
  EXPECT_EQ(detail::metrics().contention.load(), 10);
  unsetenv("WINEPREFIX");
}

}  // namespace
}  // namespace glasstap
