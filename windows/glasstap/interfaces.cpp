/*
 * Adds the module's work to two exports: before init, attaching shared frame memory and setting
 * capture source mode 0; after each interface lookup, logging the first 20 calls and hooking
 * matching objects.
 */
#include <cstring>

#include "windows/glasstap/shim_state.h"

namespace glasstap {
namespace {
constexpr long kLoggedInterfaceCalls = 20;
std::atomic<long> genericInterfaceCalls{0};
}  // namespace

void prepareInit() {
  // The driver's compositor capture stays the frame source until this game's first full pair.
  if (detail::AttachSharedFrameMemory()) kestrova::setCaptureSourceMode(*detail::sharedMemory(), 0);
}

void afterGenericInterface(const char* version, void* object, const vr::EVRInitError* error) {
  const long n = ++genericInterfaceCalls;
  if (n <= kLoggedInterfaceCalls) {
    proxyLogf("VR_GetGenericInterface #%ld version=%s result=%p error=%d", n,
              version ? version : "(null)", object, error ? static_cast<int>(*error) : -1);
  }
  if (!version || !object) return;
  // IVRCompositor may appear anywhere in the version string, but system hooks need the exact
  // IVRSystem_ prefix.
  if (std::strstr(version, "IVRCompositor")) detail::installCompositorHooks(version, object);
  if (std::strncmp(version, "IVRSystem_", 10) == 0) detail::installSystemHooks(version, object);
}

}  // namespace glasstap
