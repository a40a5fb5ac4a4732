#include "platform/d3d11/d3d11.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace d3d11 {
namespace {

// Rows are padded as a GPU pads them, so readers must honour RowPitch.
constexpr UINT kRowAlignment = 64;
std::atomic<std::uintptr_t> nextSharedHandle{0x1000};

bool fourBytesPerPixel(DXGI_FORMAT f) {
  switch (f) {
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      return true;
    default:
      return false;
  }
}

class Device;

class Texture final : public ID3D11Texture2D, public IDXGIResource1 {
 public:
  Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc);
  ~Texture();

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_ID3D11Texture2D) {
      *object = static_cast<ID3D11Texture2D*>(this);
    } else if (iid == IID_IDXGIResource) {
      *object = static_cast<IDXGIResource*>(this);
    } else if (iid == IID_IDXGIResource1) {
      *object = static_cast<IDXGIResource1*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  void GetDevice(ID3D11Device** device) override;
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    if (desc) *desc = desc_;
  }

  HRESULT SetPrivateData(REFIID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT SetPrivateDataInterface(REFIID, const IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetPrivateData(REFIID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT GetParent(REFIID, void**) override { return E_NOTIMPL; }
  HRESULT GetDevice(REFIID iid, void** device) override;
  HRESULT GetSharedHandle(HANDLE* handle) override {
    if (!handle) return E_POINTER;
    if (!(desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED)) return E_INVALIDARG;
    *handle = reinterpret_cast<HANDLE>(sharedHandle_);
    return S_OK;
  }
  HRESULT GetUsage(UINT* usage) override {
    if (!usage) return E_POINTER;
    *usage = desc_.Usage;
    return S_OK;
  }
  HRESULT SetEvictionPriority(UINT) override { return S_OK; }
  HRESULT GetEvictionPriority(UINT* priority) override {
    if (priority) *priority = 0;
    return S_OK;
  }
  HRESULT CreateSubresourceSurface(UINT, void**) override { return E_NOTIMPL; }
  HRESULT CreateSharedHandle(const void*, std::uint32_t, const wchar_t*, HANDLE* handle) override {
    if (!handle) return E_POINTER;
    return GetSharedHandle(handle);
  }

  const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }
  UINT pitch() const { return pitch_; }
  std::uint8_t* row(UINT y) { return pixels_.data() + static_cast<std::size_t>(y) * pitch_; }
  std::atomic<UINT> busyMaps{0};
  Device* device() const { return device_; }

 private:
  std::atomic<ULONG> refs_{1};
  Device* device_;
  D3D11_TEXTURE2D_DESC desc_;
  UINT pitch_;
  std::vector<std::uint8_t> pixels_;
  std::uintptr_t sharedHandle_ = 0;
};

Texture* textureOf(ID3D11Resource* resource) {
  return resource ? static_cast<Texture*>(static_cast<ID3D11Texture2D*>(resource)) : nullptr;
}

class Multithread final : public ID3D10Multithread {
 public:
  explicit Multithread(IUnknown* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return owner_->QueryInterface(iid, object);
  }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  void Enter() override { lock_.lock(); }
  void Leave() override { lock_.unlock(); }
  bool SetMultithreadProtected(bool on) override { return protected_.exchange(on); }
  bool GetMultithreadProtected() override { return protected_.load(); }

 private:
  IUnknown* owner_;
  std::recursive_mutex lock_;
  std::atomic<bool> protected_{false};
};

class Context final : public ID3D11DeviceContext {
 public:
  explicit Context(Device* device) : device_(device), multithread_(this) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_ID3D10Multithread) {
      *object = static_cast<ID3D10Multithread*>(&multithread_);
    } else if (iid == IID_IUnknown) {
      *object = static_cast<ID3D11DeviceContext*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // The immediate context lives as long as its device.
  ULONG AddRef() override;
  ULONG Release() override;
  void GetDevice(ID3D11Device** device) override;

  void CopySubresourceRegion(ID3D11Resource* destination, UINT destinationSubresource, UINT x,
                             UINT y, UINT, ID3D11Resource* source, UINT sourceSubresource,
                             const D3D11_BOX* box) override {
    Texture* dst = textureOf(destination);
    Texture* src = textureOf(source);
    if (!dst || !src || destinationSubresource != 0 || sourceSubresource != 0) return;
    const auto& s = src->desc();
    const auto& d = dst->desc();
    D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, s.Width, s.Height, 1};
    b.right = std::min(b.right, s.Width);
    b.bottom = std::min(b.bottom, s.Height);
    if (b.left >= b.right || b.top >= b.bottom || x >= d.Width || y >= d.Height) return;
    const UINT width = std::min(b.right - b.left, d.Width - x);
    const UINT height = std::min(b.bottom - b.top, d.Height - y);
    for (UINT row = 0; row < height; ++row) {
      std::memcpy(dst->row(y + row) + x * 4, src->row(b.top + row) + b.left * 4,
                  static_cast<std::size_t>(width) * 4);
    }
    dst->busyMaps.store(stillDrawingMaps());
  }

  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP, UINT flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override {
    Texture* t = textureOf(resource);
    if (!t || !mapped || subresource != 0) return E_INVALIDARG;
    if (t->desc().Usage != D3D11_USAGE_STAGING ||
        !(t->desc().CPUAccessFlags & D3D11_CPU_ACCESS_READ)) {
      return E_INVALIDARG;
    }
    if (flags & D3D11_MAP_FLAG_DO_NOT_WAIT) {
      UINT busy = t->busyMaps.load();
      while (busy > 0) {
        if (t->busyMaps.compare_exchange_weak(busy, busy - 1)) return DXGI_ERROR_WAS_STILL_DRAWING;
      }
    }
    t->busyMaps.store(0);
    *mapped = {t->row(0), t->pitch(), t->pitch() * t->desc().Height};
    return S_OK;
  }

  void Unmap(ID3D11Resource*, UINT) override {}

  void UpdateSubresource(ID3D11Resource* destination, UINT subresource, const D3D11_BOX* box,
                         const void* data, UINT rowPitch, UINT) override {
    Texture* t = textureOf(destination);
    if (!t || !data || subresource != 0) return;
    const auto& d = t->desc();
    D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, d.Width, d.Height, 1};
    b.right = std::min(b.right, d.Width);
    b.bottom = std::min(b.bottom, d.Height);
    for (UINT row = b.top; row < b.bottom; ++row) {
      std::memcpy(
          t->row(row) + b.left * 4,
          static_cast<const std::uint8_t*>(data) + static_cast<std::size_t>(row - b.top) * rowPitch,
          static_cast<std::size_t>(b.right - b.left) * 4);
    }
  }

 private:
  UINT stillDrawingMaps() const;
  Device* device_;
  Multithread multithread_;
};

class Device final : public ID3D11Device {
 public:
  explicit Device(UINT stillDrawingMaps) : stillDrawingMaps_(stillDrawingMaps), context_(this) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ID3D11Device) return E_NOINTERFACE;
    *object = static_cast<ID3D11Device*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initialData,
                          ID3D11Texture2D** texture) override {
    if (!desc || !texture) return E_INVALIDARG;
    *texture = nullptr;
    if (desc->Width < 1 || desc->Height < 1 || desc->Width > 16384 || desc->Height > 16384 ||
        desc->MipLevels < 1 || desc->ArraySize < 1 || !fourBytesPerPixel(desc->Format)) {
      return E_INVALIDARG;
    }
    auto* t = new Texture(this, *desc);
    if (initialData) {
      context_.UpdateSubresource(t, 0, nullptr, initialData, desc->Width * 4, 0);
    }
    *texture = t;
    return S_OK;
  }
  void GetImmediateContext(ID3D11DeviceContext** context) override {
    if (!context) return;
    AddRef();
    *context = &context_;
  }
  UINT stillDrawingMaps() const { return stillDrawingMaps_; }

 private:
  std::atomic<ULONG> refs_{1};
  UINT stillDrawingMaps_;
  Context context_;
};

Texture::Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc)
    : device_(device),
      desc_(desc),
      pitch_((desc.Width * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment),
      pixels_(static_cast<std::size_t>(pitch_) * desc.Height) {
  device_->AddRef();
  if (desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED) sharedHandle_ = nextSharedHandle += 4;
}

Texture::~Texture() {
  device_->Release();
}

void Texture::GetDevice(ID3D11Device** device) {
  if (!device) return;
  device_->AddRef();
  *device = device_;
}

HRESULT Texture::GetDevice(REFIID iid, void** device) {
  return device_->QueryInterface(iid, device);
}

ULONG Context::AddRef() {
  return device_->AddRef();
}
ULONG Context::Release() {
  return device_->Release();
}
void Context::GetDevice(ID3D11Device** device) {
  if (!device) return;
  device_->AddRef();
  *device = device_;
}
UINT Context::stillDrawingMaps() const {
  return device_->stillDrawingMaps();
}

}  // namespace

HRESULT D3D11CreateDevice(ID3D11Device** device, UINT stillDrawingMaps) {
  if (!device) return E_INVALIDARG;
  *device = new Device(stillDrawingMaps);
  return S_OK;
}

}  // namespace d3d11
