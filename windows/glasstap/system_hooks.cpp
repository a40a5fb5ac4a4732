// IVRSystem focus hooks, seated re-centring and the shared-handle hooks.
#include "windows/glasstap/shim_state.h"

namespace glasstap::detail {

void installSystemHooks(const char*, void*) {}

void installSharedHandleHooks(const vr::Texture_t*) {}

void seatedRecenter(const vr::TrackedDevicePose_t*, std::uint32_t, void*, Clock::time_point) {}

void ApplySeatedOffset(vr::TrackedDevicePose_t*, std::uint32_t) {}

}  // namespace glasstap::detail
