// The library's only export. SteamVR calls it once after loading the library and then Init on
// what it returns; nothing may escape into the host.
#include "windows/driver_kestrova/driver_kestrova.h"

namespace {
kestrova::driver::CKestrovaServerProvider provider;
}  // namespace

extern "C" __attribute__((visibility("default"))) void* HmdDriverFactory(const char* interfaceName,
                                                                         int* returnCode) {
  try {
    return kestrova::driver::DriverFactory(provider, interfaceName, returnCode);
  } catch (...) {
    if (returnCode) *returnCode = vr::VRInitError_Init_InterfaceNotFound;
    return nullptr;
  }
}
