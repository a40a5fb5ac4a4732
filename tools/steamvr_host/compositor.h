// The compositor half of the SteamVR stand-in: it renders a test pattern into a shared texture
// the size of the headset's window and hands it to the headset's virtual display, the way
// SteamVR's compositor hands over each finished frame.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/d3d11/d3d11.h"
#include "platform/openvr/openvr_driver.h"

namespace kestrova::host {

class TestCompositor {
 public:
  // `hmd` must be activated; the compositor asks it for its display components.
  explicit TestCompositor(vr::ITrackedDeviceServerDriver* hmd);

  // False when the headset has no virtual display or the texture could not be made.
  bool ready() const { return display_ && texture_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint64_t sharedHandle() const { return handle_; }

  // Draws frame `n`'s test pattern (tools/shared_frame) and presents it with a PresentInfo_t of
  // `presentInfoSize` bytes.
  void present(std::uint32_t n, std::uint32_t presentInfoSize = sizeof(vr::PresentInfo_t));
  // Presents `handle` without drawing (for handles the compositor does not own).
  void presentHandle(std::uint64_t handle);
  void waitForPresent();

 private:
  vr::IVRVirtualDisplay* display_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  d3d11::ComPtr<d3d11::ID3D11Device> device_;
  d3d11::ComPtr<d3d11::ID3D11DeviceContext> context_;
  d3d11::ComPtr<d3d11::ID3D11Texture2D> texture_;
  std::uint64_t handle_ = 0;
  std::uint64_t frameId_ = 0;
};

}  // namespace kestrova::host
