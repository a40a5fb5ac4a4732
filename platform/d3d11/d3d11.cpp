/*
 * Implements CPU-backed Direct3D 11 objects. A Device owns one immediate Context, which owns a
 * Multithread lock, and each Texture keeps rows of four-byte pixels either in a vector or, when
 * shared, in a memfd mapping whose descriptor is encoded in its shared handle. Reference counts
 * are atomic; each texture holds a reference to its device, and the context and lock forward their
 * counts to the device. Copies set the destination's count of non-blocking maps that must answer
 * still drawing. Atomic counters set by the testing functions inject map and device-creation
 * failures.
 */
#include "platform/d3d11/d3d11.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace d3d11 {
namespace {

// Rows are padded as a GPU pads them, so readers must honour RowPitch.
constexpr UINT kRowAlignment = 64;

// Still-drawing count for devices from the platform creation call, read at each copy.
std::atomic<UINT> stillDrawingSetting{0};
// Upcoming maps to fail, taken one per map by takeOne.
std::atomic<UINT> failingMaps{0};
std::atomic<HRESULT> failingMapResult{E_FAIL};
// Upcoming device creations to fail, taken the same way.
std::atomic<UINT> failingDevices{0};
std::atomic<HRESULT> failingDeviceResult{E_FAIL};

// Takes one of `count` if any is left.
bool takeOne(std::atomic<UINT>& count) {
  // A failed exchange reloads `left`, so racing threads never take the count below zero and the
  // loop ends once it reads 0.
  for (UINT left = count.load(); left > 0;) {
    if (count.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// A shared texture's pixels live in a memory file whose descriptor is the shared handle; the
// file starts with this header, so any module of the process can open it knowing the handle
// alone. The name tells our files from any other descriptor a stray handle might hit.
constexpr const char* kSharedFileName = "kestrova-d3d11-texture";
// Checked when a handle is opened; a file without it is refused.
constexpr std::uint32_t kSharedMagic = 0x54334B44;  // "DK3T"
constexpr std::size_t kSharedHeaderBytes = 64;
// Handles look like the platform's (multiples of 4 from 0x1000 up) and carry the descriptor.
constexpr std::uintptr_t kSharedHandleBase = 0x1000;
// Descriptor 5 gives 0x1000 + 5*4 = 0x1014.
std::uintptr_t handleOfDescriptor(int fd) {
  return kSharedHandleBase + static_cast<std::uintptr_t>(fd) * 4;
}
// Reverses handleOfDescriptor, so 0x1014 gives 5; a value below the base, not a multiple of 4 or
// above the fixed bound gives -1.
int descriptorOfHandle(std::uintptr_t handle) {
  if (handle < kSharedHandleBase || handle % 4 != 0 || handle - kSharedHandleBase > 0x7ffffff) {
    return -1;
  }
  return static_cast<int>((handle - kSharedHandleBase) / 4);
}

// Written at the start of the memory file so an opener can rebuild the description and row pitch
// from the file alone.
struct SharedHeader {
  std::uint32_t magic;
  std::uint32_t pitch;
  D3D11_TEXTURE2D_DESC desc;
};
// The pixels start at kSharedHeaderBytes, so the header must fit in front of them.
static_assert(sizeof(SharedHeader) <= kSharedHeaderBytes);

// Bytes of the first subresource only, e.g. pitch 256 and height 2 give 512.
std::size_t pixelBytes(UINT pitch, const D3D11_TEXTURE2D_DESC& desc) {
  return static_cast<std::size_t>(pitch) * desc.Height;
}

// A mapping of a shared texture's memory file.
struct SharedMapping {
  // MAP_FAILED marks no mapping, so the destructor unmaps only what was mapped.
  void* base = MAP_FAILED;
  std::size_t size = 0;
  int fd = -1;  // owned only by the texture that created the file
  ~SharedMapping() {
    if (base != MAP_FAILED) ::munmap(base, size);
    if (fd >= 0) ::close(fd);
  }
  // Pixels start after the fixed header size, not right after SharedHeader.
  std::uint8_t* pixels() const { return static_cast<std::uint8_t*>(base) + kSharedHeaderBytes; }
};

// On Linux the /proc/self/fd link of a memfd reads "/memfd:" followed by its creation name; a
// descriptor of any other kind gives false.
bool isOurSharedFile(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[128];
  // readlink does not terminate its output, so the returned length bounds the view.
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string_view name(target, static_cast<std::size_t>(n));
  return name.starts_with("/memfd:") && name.substr(7).starts_with(kSharedFileName);
}

// Only these formats are accepted, because every pitch and copy computation assumes four bytes per
// pixel.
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

// One object answering as ID3D11Texture2D and as IDXGIResource1; each interface pointer comes from
// a static_cast so it sees its own table.
class Texture final : public ID3D11Texture2D, public IDXGIResource1 {
 public:
  Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc);
  ~Texture();

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // IUnknown is answered with the ID3D11Texture2D base, the same pointer textureOf turns back
    // into a Texture.
    if (iid == IID_IUnknown || iid == IID_ID3D11Texture2D) {
      *object = static_cast<ID3D11Texture2D*>(this);
    } else if (iid == IID_IDXGIResource) {
      *object = static_cast<IDXGIResource*>(this);
    } else if (iid == IID_IDXGIResource1) {
      *object = static_cast<IDXGIResource1*>(this);
    } else {
      return E_NOINTERFACE;
    }
    // Each successful query adds a reference the caller must release.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // Deleting at zero also releases the device reference taken by both constructors.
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
    // Only textures whose description has D3D11_RESOURCE_MISC_SHARED have a handle, and opened
    // textures keep that flag from the header; others get E_INVALIDARG.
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
  // Attributes, access and name are ignored; the same handle as GetSharedHandle comes back.
  HRESULT CreateSharedHandle(const void*, std::uint32_t, const wchar_t*, HANDLE* handle) override {
    if (!handle) return E_POINTER;
    return GetSharedHandle(handle);
  }

  const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }
  UINT pitch() const { return pitch_; }
  // Rows are pitch_ bytes apart, not Width*4.
  std::uint8_t* row(UINT y) { return data_ + static_cast<std::size_t>(y) * pitch_; }
  // Non-blocking maps still to answer DXGI_ERROR_WAS_STILL_DRAWING; set by copies into this
  // texture and counted down by Map.
  std::atomic<UINT> busyMaps{0};
  Device* device() const { return device_; }
  // False when a shared texture's memory file could not be made.
  bool usable() const { return data_ != nullptr; }

  // A texture of `device` over the pixels of an existing shared texture.
  Texture(Device* device, const SharedHeader& header, SharedMapping&& mapping,
          std::uintptr_t handle);

 private:
  void createSharedFile();

  // Starts at 1 for the creator's reference.
  std::atomic<ULONG> refs_{1};
  Device* device_;
  D3D11_TEXTURE2D_DESC desc_;
  UINT pitch_;
  // Holds the pixels of unshared textures; empty for shared ones.
  std::vector<std::uint8_t> pixels_;
  SharedMapping shared_;
  // Points into pixels_ or the mapping; null when a shared texture's file could not be made.
  std::uint8_t* data_ = nullptr;
  std::uintptr_t sharedHandle_ = 0;
};

// Assumes every ID3D11Resource here is the ID3D11Texture2D base of a Texture; null passes through
// as null.
Texture* textureOf(ID3D11Resource* resource) {
  return resource ? static_cast<Texture*>(static_cast<ID3D11Texture2D*>(resource)) : nullptr;
}

// The lock exposed by the context; it keeps no count of its own and forwards identity and
// reference counting to its owner.
class Multithread final : public ID3D10Multithread {
 public:
  explicit Multithread(IUnknown* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return owner_->QueryInterface(iid, object);
  }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  // Recursive, so a thread may Enter again while holding it; each Enter needs its own Leave.
  void Enter() override { lock_.lock(); }
  void Leave() override { lock_.unlock(); }
  // Returns the previous setting.
  bool SetMultithreadProtected(bool on) override { return protected_.exchange(on); }
  bool GetMultithreadProtected() override { return protected_.load(); }

 private:
  IUnknown* owner_;
  std::recursive_mutex lock_;
  std::atomic<bool> protected_{false};
};

class Context final : public ID3D11DeviceContext {
 public:
  // The context is the lock's owner, so the lock's counts reach the device through
  // Context::AddRef.
  explicit Context(Device* device) : device_(device), multithread_(this) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Only the lock interface and IUnknown are answered; IUnknown gives the context itself.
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

  // Copies a box of the source to (x, y) of the destination row by row, clipping the box to the
  // source and the copy to the destination; z is ignored and only subresource 0 exists. A 100x50
  // source into a 64x64 destination at (10, 20) copies min(100, 54) = 54 columns and min(50, 44) =
  // 44 rows.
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
    // An empty box or a start outside the destination copies nothing and leaves busyMaps as it
    // was.
    if (b.left >= b.right || b.top >= b.bottom || x >= d.Width || y >= d.Height) return;
    const UINT width = std::min(b.right - b.left, d.Width - x);
    const UINT height = std::min(b.bottom - b.top, d.Height - y);
    for (UINT row = 0; row < height; ++row) {
      std::memcpy(dst->row(y + row) + x * 4, src->row(b.top + row) + b.left * 4,
                  static_cast<std::size_t>(width) * 4);
    }
    // A copy that wrote rows resets the destination's still-drawing count to the device's current
    // setting.
    dst->busyMaps.store(stillDrawingMaps());
  }

  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override {
    Texture* dst = textureOf(destination);
    Texture* src = textureOf(source);
    // Copying a texture onto itself does nothing.
    if (!dst || !src || dst == src) return;
    const auto& d = dst->desc();
    const auto& s = src->desc();
    // Mismatched textures are ignored without any error to the caller.
    if (d.Width != s.Width || d.Height != s.Height || d.Format != s.Format ||
        d.ArraySize != s.ArraySize || d.SampleDesc.Count != s.SampleDesc.Count) {
      return;
    }
    CopySubresourceRegion(destination, 0, 0, 0, 0, source, 0, nullptr);
  }

  // Hands out the texture's own rows; only staging textures with CPU read access map, and the map
  // type is ignored.
  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP, UINT flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override {
    Texture* t = textureOf(resource);
    if (!t || !mapped || subresource != 0) return E_INVALIDARG;
    if (t->desc().Usage != D3D11_USAGE_STAGING ||
        !(t->desc().CPUAccessFlags & D3D11_CPU_ACCESS_READ)) {
      return E_INVALIDARG;
    }
    // Injected failures come before the still-drawing check and zero the out-value.
    if (takeOne(failingMaps)) {
      *mapped = {};
      return failingMapResult.load();
    }
    // With DO_NOT_WAIT, each call takes one from busyMaps and answers still drawing while any are
    // left: with a count of 2, two maps answer still drawing and the third succeeds.
    if (flags & D3D11_MAP_FLAG_DO_NOT_WAIT) {
      UINT busy = t->busyMaps.load();
      while (busy > 0) {
        if (t->busyMaps.compare_exchange_weak(busy, busy - 1)) return DXGI_ERROR_WAS_STILL_DRAWING;
      }
    }
    // A blocking map, or one after the count runs out, clears the count; DepthPitch is the whole
    // image, pitch times height.
    t->busyMaps.store(0);
    *mapped = {t->row(0), t->pitch(), t->pitch() * t->desc().Height};
    return S_OK;
  }

  // Map only hands out a pointer into the texture's rows, so there is nothing to release.
  void Unmap(ID3D11Resource*, UINT) override {}

  // Writes caller rows into a box clipped to the texture; box row i is read from data + i*rowPitch
  // and written at column left.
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

class Device final : public ID3D11Device1 {
 public:
  // `followsTestingSetting`: copies use testing::setStillDrawingMaps instead of the count.
  Device(UINT stillDrawingMaps, bool followsTestingSetting)
      : stillDrawingMaps_(stillDrawingMaps),
        followsTestingSetting_(followsTestingSetting),
        context_(this) {}
  // All three device interfaces answer with the same pointer, since ID3D11Device1 derives from
  // ID3D11Device.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ID3D11Device && iid != IID_ID3D11Device1) {
      return E_NOINTERFACE;
    }
    *object = static_cast<ID3D11Device1*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Accepts 1 to 16384 pixels in each direction, at least one mip level and array slice, and only
  // four-byte formats; storage covers the first subresource only.
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initialData,
                          ID3D11Texture2D** texture) override {
    if (!desc || !texture) return E_INVALIDARG;
    *texture = nullptr;
    if (desc->Width < 1 || desc->Height < 1 || desc->Width > 16384 || desc->Height > 16384 ||
        desc->MipLevels < 1 || desc->ArraySize < 1 || !fourBytesPerPixel(desc->Format)) {
      return E_INVALIDARG;
    }
    // Allocation failure, and a shared texture whose memory file could not be made, both answer
    // E_OUTOFMEMORY; the failed texture is released, which frees whatever it did make.
    auto* t = new (std::nothrow) Texture(this, *desc);
    if (!t) return E_OUTOFMEMORY;
    if (!t->usable()) {
      t->Release();
      return E_OUTOFMEMORY;
    }
    if (initialData) {
      // Initial data is read as tightly packed rows of Width*4 bytes: 100 pixels wide reads
      // 400-byte rows into a texture whose rows are 448 bytes apart.
      context_.UpdateSubresource(t, 0, nullptr, initialData, desc->Width * 4, 0);
    }
    *texture = t;
    return S_OK;
  }
  // The reference is the device's, since the context's count is the device's.
  void GetImmediateContext(ID3D11DeviceContext** context) override {
    if (!context) return;
    AddRef();
    *context = &context_;
  }
  // The handle must decode to a descriptor, name one of these memory files, hold the header, carry
  // the magic number and be large enough for the pitch and height it claims; every failed step
  // answers E_INVALIDARG.
  HRESULT OpenSharedResource(HANDLE handle, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    const int fd = descriptorOfHandle(value);
    if (fd < 0 || !isOurSharedFile(fd)) return E_INVALIDARG;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kSharedHeaderBytes) {
      return E_INVALIDARG;
    }
    SharedMapping mapping;
    mapping.size = static_cast<std::size_t>(st.st_size);
    // A shared mapping of the same file, so writes through either texture are seen by both.
    mapping.base = ::mmap(nullptr, mapping.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping.base == MAP_FAILED) return E_INVALIDARG;
    SharedHeader header;
    std::memcpy(&header, mapping.base, sizeof header);
    if (header.magic != kSharedMagic ||
        mapping.size < kSharedHeaderBytes + pixelBytes(header.pitch, header.desc)) {
      return E_INVALIDARG;
    }
    // The new texture starts with one reference; the query adds the caller's and the Release drops
    // the creator's, so a failed query deletes the texture again.
    auto* t = new (std::nothrow) Texture(this, header, std::move(mapping), value);
    if (!t) return E_OUTOFMEMORY;
    const HRESULT hr = t->QueryInterface(iid, object);
    t->Release();
    return hr;
  }
  HRESULT OpenSharedResource1(HANDLE handle, REFIID iid, void** object) override {
    return OpenSharedResource(handle, iid, object);
  }
  // Read by the context after each copy.
  UINT stillDrawingMaps() const {
    return followsTestingSetting_ ? stillDrawingSetting.load() : stillDrawingMaps_;
  }

 private:
  std::atomic<ULONG> refs_{1};
  UINT stillDrawingMaps_;
  bool followsTestingSetting_;
  Context context_;
};

// Pitch rounds Width*4 up to a multiple of 64: width 20 gives 80 bytes, rounded to 128.
Texture::Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc)
    : device_(device),
      desc_(desc),
      pitch_((desc.Width * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment) {
  // Keeps the device alive for the texture's lifetime; the destructor releases it.
  device_->AddRef();
  if (desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED) {
    createSharedFile();
  } else {
    pixels_.resize(pixelBytes(pitch_, desc_));
    data_ = pixels_.data();
  }
}

// On any failure data_ stays null, so CreateTexture2D reports E_OUTOFMEMORY; a descriptor or
// mapping already made is freed by shared_'s destructor.
void Texture::createSharedFile() {
  // MFD_CLOEXEC keeps the descriptor out of executed programs; the name is what isOurSharedFile
  // looks for.
  const int fd = ::memfd_create(kSharedFileName, MFD_CLOEXEC);
  if (fd < 0) return;
  shared_.fd = fd;
  shared_.size = kSharedHeaderBytes + pixelBytes(pitch_, desc_);
  if (::ftruncate(fd, static_cast<off_t>(shared_.size)) != 0) return;
  shared_.base = ::mmap(nullptr, shared_.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (shared_.base == MAP_FAILED) return;
  const SharedHeader header{kSharedMagic, pitch_, desc_};
  std::memcpy(shared_.base, &header, sizeof header);
  data_ = shared_.pixels();
  // The handle is set last, once the header and pixels are in place.
  sharedHandle_ = handleOfDescriptor(fd);
}

Texture::Texture(Device* device, const SharedHeader& header, SharedMapping&& mapping,
                 std::uintptr_t handle)
    : device_(device), desc_(header.desc), pitch_(header.pitch), sharedHandle_(handle) {
  device_->AddRef();
  // Only base and size are taken, leaving the mapping's destructor nothing to undo; shared_.fd
  // stays -1, so this texture unmaps but never closes the descriptor, which stays with the
  // creating texture.
  std::swap(shared_.base, mapping.base);
  std::swap(shared_.size, mapping.size);
  data_ = shared_.pixels();
}

// The members free pixels and mappings after this; releasing the device may delete it along with
// its context.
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

// The device starts with one reference that the caller owns; its still-drawing count stays fixed.
HRESULT D3D11CreateDevice(ID3D11Device** device, UINT stillDrawingMaps) {
  if (!device) return E_INVALIDARG;
  *device = new Device(stillDrawingMaps, false);
  return S_OK;
}

HRESULT D3D11CreateDevice(void*, D3D_DRIVER_TYPE driverType, void*, UINT,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount,
                          UINT sdkVersion, ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel,
                          ID3D11DeviceContext** context) {
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  // An injected failure comes before any argument check and leaves the out-values null.
  if (takeOne(failingDevices)) return failingDeviceResult.load();
  if (sdkVersion != D3D11_SDK_VERSION || driverType != D3D_DRIVER_TYPE_HARDWARE) {
    return E_INVALIDARG;
  }
  // Without a list, 11_0 is chosen; otherwise the first 11_0 or 11_1 entry in the caller's order.
  D3D_FEATURE_LEVEL chosen = D3D_FEATURE_LEVEL_11_0;
  if (featureLevels && featureLevelCount > 0) {
    const D3D_FEATURE_LEVEL* end = featureLevels + featureLevelCount;
    const D3D_FEATURE_LEVEL* known = std::find_if(featureLevels, end, [](D3D_FEATURE_LEVEL l) {
      return l == D3D_FEATURE_LEVEL_11_0 || l == D3D_FEATURE_LEVEL_11_1;
    });
    if (known == end) return E_INVALIDARG;
    chosen = *known;
  }
  // Its still-drawing count is read from stillDrawingSetting at each copy.
  auto* created = new Device(0, true);
  if (featureLevel) *featureLevel = chosen;
  // The context takes its own device reference, so the device lives while either pointer is held.
  if (context) created->GetImmediateContext(context);
  if (device) {
    *device = created;
  } else {
    // When only a context was asked for, the creation reference is dropped and the context's
    // reference keeps the device; with neither, the device is deleted here.
    created->Release();
  }
  return S_OK;
}

namespace testing {
void setStillDrawingMaps(UINT count) {
  stillDrawingSetting.store(count);
}
// The result is stored before the count, so a map that takes one from the new count reads the new
// result.
void failNextMaps(UINT count, HRESULT result) {
  failingMapResult.store(result);
  failingMaps.store(count);
}
void failNextDeviceCreations(UINT count, HRESULT result) {
  failingDeviceResult.store(result);
  failingDevices.store(count);
}
}  // namespace testing

}  // namespace d3d11
