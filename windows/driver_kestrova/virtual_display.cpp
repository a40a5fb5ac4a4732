// The virtual display: a refresh clock that paces SteamVR's compositor, and the hand-over of
// each presented frame to the compositor capture.
#include <chrono>
#include <cmath>
#include <thread>

#include "windows/driver_kestrova/driver_kestrova.h"

namespace kestrova::driver {

namespace {
// Started when the library is loaded.
const std::chrono::steady_clock::time_point vsyncStart = std::chrono::steady_clock::now();

// Seconds on the steady clock since vsyncStart, taken at library load, so wall-clock changes do
// not move the vsync grid.
double secondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - vsyncStart).count();
}
}  // namespace

// Splits elapsed time into whole refresh periods and the remainder: at 90 Hz and 0.105 s, 9 frames
// have passed and 0.005 s since the last.
VsyncPosition vsyncAt(double elapsedSeconds, double hz) {
  const double period = 1.0 / hz;
  const auto frames = static_cast<std::uint64_t>(elapsedSeconds / period);
  return {frames, static_cast<float>(elapsedSeconds - static_cast<double>(frames) * period)};
}

void CKestrovaVirtualDisplay::Present(const vr::PresentInfo_t* presentInfo,
                                      std::uint32_t presentInfoSize) {
  if (presentInfo && presentInfoSize >= sizeof(vr::PresentInfo_t)) {
    services_.capture.capture(&presentInfo->backbufferTextureHandle);
  }
}

void CKestrovaVirtualDisplay::WaitForPresent() {
  const double period = 1.0 / services_.config.displayHz;
  const double target = (std::floor(secondsSinceStart() / period) + 1) * period;
  while (true) {
    const double remaining = target - secondsSinceStart();
    if (remaining <= 0) return;
    if (remaining > 0.0015) {
      const auto ms = std::max<long long>(1, static_cast<long long>((remaining - 0.0005) * 1000));
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
      std::this_thread::yield();
    }
  }
}

// Uses the same clock and grid as WaitForPresent, so counters and waits agree.
bool CKestrovaVirtualDisplay::GetTimeSinceLastVsync(float* secondsSinceLastVsync,
                                                    std::uint64_t* frameCounter) {
  const VsyncPosition at = vsyncAt(secondsSinceStart(), services_.config.displayHz);
  if (frameCounter) *frameCounter = at.frames;
  if (secondsSinceLastVsync) *secondsSinceLastVsync = at.sinceVsync;
  return true;
}

}  // namespace kestrova::driver
