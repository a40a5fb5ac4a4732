/*
 * Sets up a Direct3D 11 hardware device and a shared BGRA texture the size of the headset's
 * window, found through the headset driver's display components. Then it presents that texture's
 * shared handle to the driver's virtual display. If any step of the constructor fails, `display_`
 * or `texture_` stays empty and `ready()` is false, which makes `present` a no-op. Callers loop
 * `present` then `waitForPresent`, so the virtual display sets the pace.
 */
#include "tools/steamvr_host/compositor.h"

#include "tools/shared_frame/test_pattern.h"

namespace kestrova::host {

TestCompositor::TestCompositor(vr::ITrackedDeviceServerDriver* hmd) {
  if (!hmd) return;
  auto* display =
      static_cast<vr::IVRDisplayComponent*>(hmd->GetComponent(vr::IVRDisplayComponent_Version));
  auto* virtualDisplay =
      static_cast<vr::IVRVirtualDisplay*>(hmd->GetComponent(vr::IVRVirtualDisplay_Version));
  // Both components are needed: the window bounds size the texture, and the virtual display
  // receives the frames. Returning here leaves `display_` null.
  if (!display || !virtualDisplay) return;
  std::int32_t x = 0, y = 0;
  display->GetWindowBounds(&x, &y, &width_, &height_);
  const d3d11::D3D_FEATURE_LEVEL level = d3d11::D3D_FEATURE_LEVEL_11_0;
  if (d3d11::FAILED(d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0,
                                             &level, 1, d3d11::D3D11_SDK_VERSION, device_.put(),
                                             nullptr, context_.put()))) {
    return;
  }
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width_;
  desc.Height = height_;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = d3d11::DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = d3d11::D3D11_USAGE_DEFAULT;
  desc.BindFlags = d3d11::D3D11_BIND_RENDER_TARGET | d3d11::D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = d3d11::D3D11_RESOURCE_MISC_SHARED;
  if (d3d11::FAILED(device_->CreateTexture2D(&desc, nullptr, texture_.put()))) return;
  d3d11::ComPtr<d3d11::IDXGIResource> resource;
  d3d11::HANDLE handle = nullptr;
  if (d3d11::FAILED(texture_->QueryInterface(d3d11::IID_IDXGIResource, resource.putVoid())) ||
      d3d11::FAILED(resource->GetSharedHandle(&handle))) {
    // `display_` is assigned only after a shared handle exists. So every failure path also leaves
    // `presentHandle` and `waitForPresent` doing nothing.
    texture_.reset();
    return;
  }
  handle_ = reinterpret_cast<std::uintptr_t>(handle);
  display_ = virtualDisplay;
}

void TestCompositor::present(std::uint32_t n, std::uint32_t presentInfoSize) {
  if (!ready()) return;
  const std::vector<std::uint8_t> pixels = kestrova::testing::testPattern(n, width_, height_);
  // The row pitch is `width_*4` because the pattern is tightly packed BGRA. A 1920-wide window
  // gives 7680 bytes per row.
  context_->UpdateSubresource(texture_.get(), 0, nullptr, pixels.data(), width_ * 4, 0);
  // `frameId_` is pre-incremented and shared with `presentHandle`. Frame IDs start at 1 and keep
  // rising across both calls.
  vr::PresentInfo_t info{handle_, vr::VSync_WaitRender, ++frameId_, 0};
  display_->Present(&info, presentInfoSize);
}

void TestCompositor::presentHandle(std::uint64_t handle) {
  if (!display_) return;
  vr::PresentInfo_t info{handle, vr::VSync_WaitRender, ++frameId_, 0};
  display_->Present(&info, sizeof info);
}

void TestCompositor::waitForPresent() {
  if (display_) display_->WaitForPresent();
}

}  // namespace kestrova::host
