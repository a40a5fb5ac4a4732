// A CPU-backed stand-in for the Direct3D 11 and DXGI calls a game, the capture shim and SteamVR's
// side make around eye textures: devices, 2D textures of 4-byte formats, staging copies read
// back with non-blocking maps, the multithread lock, and shared handles. Objects are reference
// counted and called through their function tables as on Windows; the DXGI resource tables keep
// the public entry order, since the shim patches them by index.
#pragma once

#include <cstdint>
#include <utility>

namespace d3d11 {

using HRESULT = std::int32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using HANDLE = void*;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = static_cast<HRESULT>(0x887A000A);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001);
inline constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
inline constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

// Interface identities of this stand-in (not the platform's numbers: nothing else implements
// these interfaces here).
struct GUID {
  std::uint32_t value;
  bool operator==(const GUID&) const = default;
};
using REFIID = const GUID&;
inline constexpr GUID IID_IUnknown{1};
inline constexpr GUID IID_ID3D11Texture2D{2};
inline constexpr GUID IID_IDXGIResource{3};
inline constexpr GUID IID_IDXGIResource1{4};
inline constexpr GUID IID_ID3D10Multithread{5};
inline constexpr GUID IID_ID3D11Device{6};
inline constexpr GUID IID_ID3D11Device1{7};

enum DXGI_FORMAT : UINT {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R10G10B10A2_UNORM = 24,
  DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_B8G8R8A8_TYPELESS = 90,
  DXGI_FORMAT_B8G8R8A8_UNORM_SRGB = 91,
};

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

enum D3D11_USAGE : UINT {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

inline constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr UINT D3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;
inline constexpr UINT D3D11_RESOURCE_MISC_SHARED = 0x2;

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

struct D3D11_BOX {
  UINT left, top, front;
  UINT right, bottom, back;
};

enum D3D11_MAP : UINT {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
};
inline constexpr UINT D3D11_MAP_FLAG_DO_NOT_WAIT = 0x100000;

struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

class ID3D11Device;
class ID3D11DeviceContext;

class ID3D11DeviceChild : public IUnknown {
 public:
  virtual void GetDevice(ID3D11Device** device) = 0;
};

class ID3D11Resource : public ID3D11DeviceChild {};

class ID3D11Texture2D : public ID3D11Resource {
 public:
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

class ID3D11DeviceContext : public ID3D11DeviceChild {
 public:
  virtual void CopySubresourceRegion(ID3D11Resource* destination, UINT destinationSubresource,
                                     UINT x, UINT y, UINT z, ID3D11Resource* source,
                                     UINT sourceSubresource, const D3D11_BOX* box) = 0;
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  virtual void UpdateSubresource(ID3D11Resource* destination, UINT subresource,
                                 const D3D11_BOX* box, const void* data, UINT rowPitch,
                                 UINT depthPitch) = 0;
  // Whole-texture copy between textures of equal size, format and sample count; others are
  // ignored, as on the platform.
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
};

class ID3D11Device : public IUnknown {
 public:
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initialData,
                                  ID3D11Texture2D** texture) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
  // Opens the texture behind a shared handle (from GetSharedHandle) as an object of this device
  // sharing the same pixels. Unknown handles answer E_INVALIDARG.
  virtual HRESULT OpenSharedResource(HANDLE handle, REFIID iid, void** object) = 0;
};

class ID3D11Device1 : public ID3D11Device {
 public:
  virtual HRESULT OpenSharedResource1(HANDLE handle, REFIID iid, void** object) = 0;
};

class ID3D10Multithread : public IUnknown {
 public:
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  virtual bool SetMultithreadProtected(bool on) = 0;
  virtual bool GetMultithreadProtected() = 0;
};

// DXGI's view of a texture. Entry order is the public one: GetSharedHandle is entry 8 of
// IDXGIResource and CreateSharedHandle entry 13 of IDXGIResource1.
class IDXGIObject : public IUnknown {
 public:
  virtual HRESULT SetPrivateData(REFIID name, UINT size, const void* data) = 0;
  virtual HRESULT SetPrivateDataInterface(REFIID name, const IUnknown* object) = 0;
  virtual HRESULT GetPrivateData(REFIID name, UINT* size, void* data) = 0;
  virtual HRESULT GetParent(REFIID iid, void** parent) = 0;
};

class IDXGIDeviceSubObject : public IDXGIObject {
 public:
  virtual HRESULT GetDevice(REFIID iid, void** device) = 0;
};

class IDXGIResource : public IDXGIDeviceSubObject {
 public:
  virtual HRESULT GetSharedHandle(HANDLE* handle) = 0;
  virtual HRESULT GetUsage(UINT* usage) = 0;
  virtual HRESULT SetEvictionPriority(UINT priority) = 0;
  virtual HRESULT GetEvictionPriority(UINT* priority) = 0;
};

class IDXGIResource1 : public IDXGIResource {
 public:
  virtual HRESULT CreateSubresourceSurface(UINT index, void** surface) = 0;
  virtual HRESULT CreateSharedHandle(const void* attributes, std::uint32_t access,
                                     const wchar_t* name, HANDLE* handle) = 0;
};

inline constexpr int kGetSharedHandleEntry = 8;
inline constexpr int kCreateSharedHandleEntry = 13;

// A device with its immediate context. `stillDrawingMaps` models GPU latency: after a copy into
// a texture, that many non-blocking maps of it answer DXGI_ERROR_WAS_STILL_DRAWING.
HRESULT D3D11CreateDevice(ID3D11Device** device, UINT stillDrawingMaps = 0);

// Shared textures keep their pixels in a memory file, and their handle names it for the whole
// process: a device in another module (SteamVR's compositor and the driver it loads) opens the
// same pixels. Handles do not cross processes.

enum D3D_DRIVER_TYPE : UINT {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
};

enum D3D_FEATURE_LEVEL : UINT {
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

inline constexpr UINT D3D11_SDK_VERSION = 7;

// The platform's creation call: a hardware device of the first level of `featureLevels` this
// stand-in knows (11_0 or 11_1; none of them answers E_INVALIDARG). Its copies into staging
// textures follow testing::setStillDrawingMaps.
HRESULT D3D11CreateDevice(void* adapter, D3D_DRIVER_TYPE driverType, void* software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount,
                          UINT sdkVersion, ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel,
                          ID3D11DeviceContext** context);

// Owns one reference.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// What the stand-in's "GPU" answers, for tests. Process-wide within one module's copy.
namespace testing {
// After each copy into a staging texture of a device made by the platform's creation call, its
// next `count` maps with D3D11_MAP_FLAG_DO_NOT_WAIT answer DXGI_ERROR_WAS_STILL_DRAWING.
void setStillDrawingMaps(UINT count);
// The next `count` maps of any texture fail with `result`.
void failNextMaps(UINT count, HRESULT result);
// The next `count` calls of the platform's creation call fail with `result`.
void failNextDeviceCreations(UINT count, HRESULT result);
}  // namespace testing

}  // namespace d3d11
