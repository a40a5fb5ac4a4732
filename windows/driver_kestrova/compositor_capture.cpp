// Compositor capture: each texture SteamVR presents to the virtual display is copied into a ring
// of three staging textures and read back three presents later, without ever waiting for the
// GPU, into the double buffer of the shared frame file.
#include <atomic>
#include <cstring>

#include "platform/win32/win32.h"
#include "windows/driver_kestrova/driver_kestrova.h"

namespace kestrova::driver {

namespace {
// Recurring failures are logged on their 1st, 121st, 241st, ... occurrence.
bool thinned(std::uint64_t& count) {
  // The counter is post-incremented, so the test sees the previous count: calls with counts 0, 120
  // and 240 return true.
  return (count++ % 120) == 0;
}

// Accepts only single-slice, non-multisampled textures in a shared frame format, at least 1x1 and
// no larger than kMaxFrameWidth by kMaxFrameHeight; a zero width or height fails.
bool supportedTexture(const d3d11::D3D11_TEXTURE2D_DESC& d) {
  return d.Width >= 1 && d.Width <= kMaxFrameWidth && d.Height >= 1 &&
         d.Height <= kMaxFrameHeight && d.ArraySize == 1 && d.SampleDesc.Count == 1 &&
         isSharedFrameFormat(d.Format);
}
}  // namespace

// Only the services reference is stored here; the device, context and staging ring are created
// lazily by the first capture that gets past its early checks.
CompositorCapture::CompositorCapture(DriverServices& services) : services_(services) {}

// Zeroing width_, height_ and format_ makes the next capture's size and format comparison fail, so
// the ring is rebuilt from scratch rather than reused half-empty.
void CompositorCapture::releaseStagingRing() {
  for (RingEntry& entry : ring_) {
    entry.staging.reset();
    entry.pending = false;
  }
  width_ = height_ = 0;
  format_ = d3d11::DXGI_FORMAT_UNKNOWN;
  index_ = 0;
}

// The device and context are created once and reused while both exist; a failure leaves both empty
// so the next present tries again.
bool CompositorCapture::ensureDevice() {
  if (device_ && context_) return true;
  const d3d11::D3D_FEATURE_LEVEL levels[] = {d3d11::D3D_FEATURE_LEVEL_11_1,
                                             d3d11::D3D_FEATURE_LEVEL_11_0};
  d3d11::D3D_FEATURE_LEVEL got{};
  d3d11::HRESULT hr =
      d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2,
                               d3d11::D3D11_SDK_VERSION, device_.put(), &got, context_.put());
  // A runtime that does not know feature level 11.1 rejects the whole list with E_INVALIDARG, so
  // the call is repeated with 11.0 alone.
  if (hr == d3d11::E_INVALIDARG) {
    hr = d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &levels[1],
                                  1, d3d11::D3D11_SDK_VERSION, device_.put(), &got, context_.put());
  }
  if (d3d11::FAILED(hr) || !device_ || !context_) {
    DriverLogf("[Kestrova] D3D11CreateDevice failed: 0x%08lx",
               static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
    // The staging textures belong to the device being discarded, so they are released with it.
    releaseStagingRing();
    context_.reset();
    device_.reset();
    return false;
  }
  DriverLog("[Kestrova] D3D11 capture device ready");
  return true;
}

// Returns without effect on a null pointer or a zero handle value. Each accepted present runs in
// this order: open the shared file, ask whether the driver should capture, drop stale copies, open
// the texture, check it, rebuild the ring if needed, read back the entry at index_, then queue a
// copy of the new texture into that same entry.
void CompositorCapture::capture(const std::uint64_t* handle) {
  if (!handle || *handle == 0) return;
  SharedFrameMemory* mem = services_.shared.open();
  if (!mem) return;
  // The current time in milliseconds is cut to 32 bits for the check; yielded_ is set outside the
  // mutex, so the next accepted present knows to discard its pending copies.
  if (!driverShouldCapture(*mem, static_cast<std::uint32_t>(services_.nowMs()))) {
    yielded_.store(true);
    return;
  }

  std::lock_guard lock(mutex_);
  if (yielded_.exchange(false)) {
    // Copies made before the shim took over are as old as its run: publishing them now would
    // put pictures from then after the game's newer ones.
    for (RingEntry& entry : ring_) entry.pending = false;
  }
  // A new generation means the shared file was mapped afresh, so publishFrame's counter restarts
  // from 0 for it.
  if (generation_ != services_.shared.generation()) {
    generation_ = services_.shared.generation();
    frameCounter_ = 0;
  }
  if (!ensureDevice()) return;

  const auto sharedHandle = reinterpret_cast<d3d11::HANDLE>(static_cast<std::uintptr_t>(*handle));
  d3d11::ComPtr<d3d11::ID3D11Texture2D> source;
  const d3d11::HRESULT first =
      device_->OpenSharedResource(sharedHandle, d3d11::IID_ID3D11Texture2D, source.putVoid());
  // When the plain open fails, OpenSharedResource1 on the ID3D11Device1 interface is tried, since
  // it opens handles that OpenSharedResource refuses.
  if (d3d11::FAILED(first) || !source) {
    d3d11::ComPtr<d3d11::ID3D11Device1> device1;
    d3d11::HRESULT second = device_->QueryInterface(d3d11::IID_ID3D11Device1, device1.putVoid());
    if (d3d11::SUCCEEDED(second) && device1) {
      second =
          device1->OpenSharedResource1(sharedHandle, d3d11::IID_ID3D11Texture2D, source.putVoid());
    } else {
      second = d3d11::E_NOINTERFACE;
    }
    // With both opens failed, the low 32 bits of the handle go into pendingTextureHandle and the
    // request sequence is bumped; the fence keeps the handle store ahead of the increment, so a
    // reader that sees the new sequence also sees the handle.
    if (d3d11::FAILED(second) || !source) {
      std::atomic_ref(mem->header.pendingTextureHandle)
          .exchange(static_cast<std::uint32_t>(*handle));
      std::atomic_thread_fence(std::memory_order_seq_cst);
      std::atomic_ref(mem->header.captureRequestSequence).fetch_add(1);
      if (thinned(openFailures_)) {
        DriverLogf(
            "[Kestrova] Shared texture open failed for handle 0x%016llx: "
            "OpenSharedResource=0x%08lx OpenSharedResource1=0x%08lx pid=%lu",
            static_cast<unsigned long long>(*handle),
            static_cast<unsigned long>(static_cast<std::uint32_t>(first)),
            static_cast<unsigned long>(static_cast<std::uint32_t>(second)),
            static_cast<unsigned long>(win32::GetCurrentProcessId()));
      }
      return;
    }
  }

  d3d11::D3D11_TEXTURE2D_DESC desc{};
  source->GetDesc(&desc);
  if (!supportedTexture(desc)) {
    if (thinned(unsupported_)) {
      DriverLogf("[Kestrova] Unsupported SteamVR texture: %ux%u format=%u samples=%u array=%u",
                 desc.Width, desc.Height, static_cast<unsigned>(desc.Format), desc.SampleDesc.Count,
                 desc.ArraySize);
    }
    return;
  }

  // The ring is incomplete when any entry lacks a staging texture, as after a build that failed
  // partway.
  bool ringComplete = true;
  for (const RingEntry& entry : ring_) ringComplete = ringComplete && entry.staging;
  // A change of size or format discards every pending copy, because releaseStagingRing clears the
  // pending flags.
  if (desc.Width != width_ || desc.Height != height_ || desc.Format != format_ || !ringComplete) {
    releaseStagingRing();
    // The staging texture copies the source description so CopyResource finds matching dimensions
    // and format; staging usage allows CPU reads but no bind or misc flags.
    d3d11::D3D11_TEXTURE2D_DESC staging = desc;
    staging.Usage = d3d11::D3D11_USAGE_STAGING;
    staging.BindFlags = 0;
    staging.CPUAccessFlags = d3d11::D3D11_CPU_ACCESS_READ;
    staging.MiscFlags = 0;
    for (std::uint32_t i = 0; i < kRingSize; ++i) {
      const d3d11::HRESULT hr = device_->CreateTexture2D(&staging, nullptr, ring_[i].staging.put());
      // One failed creation releases the whole ring, so the completeness check forces a full
      // rebuild on the next present.
      if (d3d11::FAILED(hr) || !ring_[i].staging) {
        DriverLogf("[Kestrova] CreateTexture2D staging ring[%u] failed: 0x%08lx", i,
                   static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
        releaseStagingRing();
        return;
      }
    }
    width_ = desc.Width;
    height_ = desc.Height;
    format_ = desc.Format;
    index_ = 0;
  }

  // index_ cycles 0, 1, 2, so the entry reached now was filled three presents ago and its GPU copy
  // has had that long to finish.
  RingEntry& entry = ring_[index_];
  if (entry.pending) {
    d3d11::D3D11_MAPPED_SUBRESOURCE mapped{};
    const d3d11::HRESULT hr = context_->Map(entry.staging.get(), 0, d3d11::D3D11_MAP_READ,
                                            d3d11::D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
    // On still drawing, the call returns before the new copy and without advancing index_: this
    // present is not captured and the same entry is tried again next time.
    if (hr == d3d11::DXGI_ERROR_WAS_STILL_DRAWING) return;
    if (d3d11::FAILED(hr) || !mapped.pData) {
      if (thinned(mapFailures_)) {
        DriverLogf("[Kestrova] Nonblocking staging Map failed: 0x%08lx",
                   static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
      }
      if (d3d11::SUCCEEDED(hr)) context_->Unmap(entry.staging.get(), 0);
      // This frame is lost; the entry takes the new copy below so capture carries on.
      entry.pending = false;
    } else {
      // The current source's description is used for the metadata; it matches the staged copy,
      // because any change in size or format rebuilt the ring.
      FrameMeta meta;
      meta.width = desc.Width;
      meta.height = desc.Height;
      meta.format = desc.Format;
      std::memcpy(meta.renderHeadTransform, entry.head, sizeof entry.head);
      meta.visionTimestamp = entry.time;
      const std::uint32_t sequence =
          publishFrame(*mem, frameCounter_, meta, static_cast<const std::uint8_t*>(mapped.pData),
                       mapped.RowPitch);
      context_->Unmap(entry.staging.get(), 0);
      entry.pending = false;
      // A sequence of 0 is never logged; otherwise the first frame and every 900th are logged.
      if (sequence != 0 && (sequence == 1 || sequence % 900 == 0)) {
        DriverLogf(
            "[Kestrova] Captured SteamVR frame %u (%ux%u, DXGI %u) via async readback "
            "pid=%lu",
            sequence, desc.Width, desc.Height, static_cast<unsigned>(desc.Format),
            static_cast<unsigned long>(win32::GetCurrentProcessId()));
      }
    }
  }

  context_->CopyResource(entry.staging.get(), source.get());
  source.reset();
  // The head pose is stored with the copy and published with its later readback, so each frame
  // carries the pose from the moment it was copied; without hand data it gets the identity
  // transform of a default FrameMeta and time 0.
  SharedHands hands{};
  if (services_.ReadSharedHands(hands)) {
    std::memcpy(entry.head, hands.headTransform, sizeof entry.head);
    entry.time = hands.poseTimestamp;
  } else {
    const FrameMeta identity;
    std::memcpy(entry.head, identity.renderHeadTransform, sizeof entry.head);
    entry.time = 0;
  }
  entry.pending = true;
  index_ = (index_ + 1) % kRingSize;
}

}  // namespace kestrova::driver
