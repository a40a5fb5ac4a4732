// openvr_api_valve.so for tests: answers every export of the client library with recognisable
// values and hands out IVRCompositor and IVRSystem objects whose tables are laid out as the shim
// expects per version. Every call prints one "fake-openvr: " line on standard output, so a test
// reading the game's output sees what reached the real library and in which order.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/d3d11/d3d11.h"
#include "platform/openvr/openvr_client.h"
#include "platform/win32/win32.h"
#include "shared/shared_frame_memory.h"
#include "tools/fake_openvr_client/fake_openvr.h"

// Exports use C linkage and default visibility so the loader and dlsym find them under their
// plain, unmangled names.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kestrova::fake_openvr::InterfaceObject;

// The format attribute lets the compiler check each call's arguments against its printf-style
// format string.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // A message longer than 511 characters is cut to fit the buffer rather than overrunning it.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::printf("fake-openvr: %s\n", line);
  // Flushing after every line matters when stdout is a pipe to the test: lines would otherwise
  // wait in a buffer and could arrive late, or not at all if the process is killed.
  std::fflush(stdout);
}

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  // Unset or empty gives the fallback, but text that is not a number gives 0 through atoi, so
  // "abc" acts as 0, not as the fallback.
  return value && *value ? std::atoi(value) : fallback;
}

std::string ownPath() {
  Dl_info info{};
  // dladdr on a function of this library reports the file it was loaded from, so the init lines
  // show which copy of the library the game reached; "?" when the loader cannot say.
  if (!dladdr(reinterpret_cast<void*>(&ownPath), &info) || !info.dli_fname) return "?";
  return info.dli_fname;
}

// Fills every table slot that has no fake behind it, so a call through such a slot returns null
// rather than jumping to an arbitrary address.
void* unusedEntry(void*) {
  return nullptr;
}

// ---- IVRCompositor

template <int V>
void setTrackingSpace(void*, vr::ETrackingUniverseOrigin origin) {
  say("SetTrackingSpace %d", static_cast<int>(origin));
}

template <int V>
vr::ETrackingUniverseOrigin getTrackingSpace(void*) {
  // Read on every call, so a test can change the answer between calls; 1 when unset.
  return static_cast<vr::ETrackingUniverseOrigin>(envInt("KESTROVA_FAKE_TRACKING_SPACE", 1));
}

// Counts WaitGetPoses calls; headPose uses its parity to move the head.
std::atomic<unsigned> waits{0};

// SteamVR hands the game the head pose the driver's pose thread last gave it; those poses are
// the ones the driver also appends to the shared pose ring, so the newest ring entry stands for
// what SteamVR's compositor would answer.
bool driverHeadPose(vr::TrackedDevicePose_t& pose) {
  // Opened lazily and then kept for the life of the process; while opening fails, each call tries
  // again, so shared memory that appears after the game started is still found.
  static kestrova::SharedFrameMapping mapping;
  if (!mapping.valid()) {
    auto opened = kestrova::openExistingSharedFrameMemory(
        win32::hostPath(kestrova::kSharedFrameWindowsPath));
    if (!opened.mapping.valid()) return false;
    mapping = std::move(opened.mapping);
  }
  const auto ring = kestrova::readPoseHistory(*mapping.memory());
  if (ring.empty()) return false;
  const kestrova::PoseHistoryEntry& e = ring.back();
  // rotation holds a unit quaternion as w, x, y, z, turned into a matrix by the standard formula:
  // (1, 0, 0, 0) gives the identity, and (0.7071, 0, 0.7071, 0) a quarter turn about y.
  const float w = e.rotation[0], x = e.rotation[1], y = e.rotation[2], z = e.rotation[3];
  const float r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                         {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                         {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  // Clearing first leaves every field not set below, such as the velocities, at zero.
  pose = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) pose.mDeviceToAbsoluteTracking.m[i][j] = r[i][j];
    pose.mDeviceToAbsoluteTracking.m[i][3] = e.position[i];
  }
  pose.eTrackingResult = vr::TrackingResult_Running_OK;
  pose.bPoseIsValid = true;
  pose.bDeviceIsConnected = true;
  return true;
}

// A worn headset never holds perfectly still: the head moves by 0.1 mm every other frame.
// KESTROVA_FAKE_HEAD is "x y z", or "driver" for the driver's newest forwarded pose.
void headPose(vr::TrackedDevicePose_t& pose) {
  // waitGetPoses counts the wait before filling poses, so the first call sees waits 1 and puts x
  // at 0.0001, the second sees 2 and puts it back at 0, and so on.
  float x = (waits.load() % 2) * 0.0001f, y = 1.6f, z = 0;
  if (const char* head = std::getenv("KESTROVA_FAKE_HEAD")) {
    if (std::strcmp(head, "driver") == 0) {
      // When the shared memory cannot be opened or its ring is empty, this falls through to the
      // jittered default pose.
      if (driverHeadPose(pose)) return;
    } else {
      // Fields sscanf cannot read keep their defaults, so "0.5" alone moves only x and leaves y at
      // 1.6 and z at 0.
      std::sscanf(head, "%f %f %f", &x, &y, &z);
    }
  }
  pose = {};
  // Identity rotation, with the chosen position in the translation column.
  for (int i = 0; i < 3; ++i) pose.mDeviceToAbsoluteTracking.m[i][i] = 1;
  pose.mDeviceToAbsoluteTracking.m[0][3] = x;
  pose.mDeviceToAbsoluteTracking.m[1][3] = y;
  pose.mDeviceToAbsoluteTracking.m[2][3] = z;
  pose.eTrackingResult = vr::TrackingResult_Running_OK;
  pose.bPoseIsValid = true;
  pose.bDeviceIsConnected = true;
}

template <int V>
vr::EVRCompositorError waitGetPoses(void*, vr::TrackedDevicePose_t* render,
                                    std::uint32_t renderCount, vr::TrackedDevicePose_t* game,
                                    std::uint32_t gameCount) {
  // SteamVR's compositor blocks here until the next frame is due.
  if (const int ms = envInt("KESTROVA_FAKE_FRAME_MS", 0); ms > 0) usleep(ms * 1000);
  // Counted before the poses are filled, so headPose sees this frame's count; a wait that answers
  // an error is counted too.
  ++waits;
  // The error code to answer is read from the environment on each call; 0 is success.
  const auto result = static_cast<vr::EVRCompositorError>(envInt("KESTROVA_FAKE_WAIT_RESULT", 0));
  say("WaitGetPoses version=%d result=%d", V, static_cast<int>(result));
  // On an error the caller's pose arrays are left untouched, and only the first entry of each
  // array is ever written.
  if (result == vr::VRCompositorError_None) {
    if (render && renderCount > 0) headPose(render[0]);
    if (game && gameCount > 0) headPose(game[0]);
  }
  return result;
}

template <int V>
vr::EVRCompositorError submit(void*, vr::EVREye eye, const vr::Texture_t* texture,
                              const vr::VRTextureBounds_t*, vr::EVRSubmitFlags flags) {
  // A null texture logs type -99 and a null handle instead of being read through.
  say("Submit version=%d eye=%d type=%d handle=%p flags=%u", V, static_cast<int>(eye),
      texture ? static_cast<int>(texture->eType) : -99, texture ? texture->handle : nullptr, flags);
  // SteamVR's side hands a Direct3D texture to its compositor by its shared handle.
  if (texture && texture->eType == vr::TextureType_DirectX && texture->handle) {
    // The handle is taken to be an ID3D11Texture2D pointer and converted to its IUnknown base so
    // QueryInterface can be called on it.
    auto* resource =
        static_cast<d3d11::IUnknown*>(static_cast<d3d11::ID3D11Texture2D*>(texture->handle));
    void* dxgi = nullptr;
    // Only a texture that yields IDXGIResource gets its shared handle logged; any other leaves
    // only the Submit line.
    if (d3d11::SUCCEEDED(resource->QueryInterface(d3d11::IID_IDXGIResource, &dxgi))) {
      d3d11::HANDLE shared = nullptr;
      const d3d11::HRESULT hr = static_cast<d3d11::IDXGIResource*>(dxgi)->GetSharedHandle(&shared);
      say("GetSharedHandle eye=%d hr=0x%08x handle=0x%llx", static_cast<int>(eye),
          static_cast<unsigned>(hr),
          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(shared)));
      // Releases the reference QueryInterface added, leaving the texture's count as the game had
      // it.
      static_cast<d3d11::IDXGIResource*>(dxgi)->Release();
    }
  }
  // Success whatever the texture was.
  return vr::VRCompositorError_None;
}

template <int V>
void postPresentHandoff(void*) {
  say("PostPresentHandoff version=%d", V);
}

// Every compositor table has this many slots; each index written in build must stay below it.
constexpr int kCompositorEntries = 16;

template <int V>
struct CompositorTables {
  // Worked out at compile time per version, so Submit and PostPresentHandoff land at each
  // version's own slots while the three entries written before them use the same index in every
  // version.
  static constexpr vr::compositor::Layout layout = vr::compositor::layoutForVersion(V);
  static void* const* build(void** table) {
    // Every slot starts as unusedEntry, so only the five slots assigned below do anything.
    for (int i = 0; i < kCompositorEntries; ++i) table[i] = reinterpret_cast<void*>(&unusedEntry);
    table[vr::compositor::kSetTrackingSpace] = reinterpret_cast<void*>(&setTrackingSpace<V>);
    table[vr::compositor::kGetTrackingSpace] = reinterpret_cast<void*>(&getTrackingSpace<V>);
    table[vr::compositor::kWaitGetPoses] = reinterpret_cast<void*>(&waitGetPoses<V>);
    table[layout.submit] = reinterpret_cast<void*>(&submit<V>);
    table[layout.postPresentHandoff] = reinterpret_cast<void*>(&postPresentHandoff<V>);
    return table;
  }
};

// ---- IVRSystem

std::mutex eventLock;
std::deque<std::uint32_t>* events = nullptr;  // guarded by eventLock; filled once

// Parses KESTROVA_FAKE_EVENTS on the first poll of any IVRSystem version into one queue that every
// version shares; each later poll hands out the front event type.
bool nextEvent(vr::VREvent_t* event, std::uint32_t size) {
  std::lock_guard lock(eventLock);
  if (!events) {
    events = new std::deque<std::uint32_t>;
    if (const char* list = std::getenv("KESTROVA_FAKE_EVENTS")) {
      for (const char* p = list; *p;) {
        char* end = nullptr;
        // strtoul skips leading spaces, so "256, 700" and "256,700" both queue 256 then 700;
        // parsing stops at the first place no number starts.
        const unsigned long type = std::strtoul(p, &end, 10);
        if (end == p) break;
        events->push_back(static_cast<std::uint32_t>(type));
        // Only a comma is stepped over; any other character after a number ends the list on the
        // next pass.
        p = *end == ',' ? end + 1 : end;
      }
    }
  }
  if (events->empty()) return false;
  // A null or too small buffer still uses up the event: it is popped below without being
  // delivered.
  if (event && size >= sizeof(std::uint32_t)) {
    // Clearing the whole caller-sized event leaves every field but the type at zero.
    std::memset(event, 0, size);
    event->eventType = events->front();
  }
  events->pop_front();
  return true;
}

template <int V>
bool pollNextEvent(void*, vr::VREvent_t* event, std::uint32_t size) {
  // Both poll entries draw on the same queue, so each event goes to whichever is called first.
  return nextEvent(event, size);
}

template <int V>
bool pollNextEventWithPose(void*, vr::ETrackingUniverseOrigin, vr::VREvent_t* event,
                           std::uint32_t size, vr::TrackedDevicePose_t*) {
  // The pose array is left untouched.
  return nextEvent(event, size);
}

template <int V>
bool isInputAvailable(void*) {
  say("IsInputAvailable version=%d", V);
  // These four answers are fixed; each call still prints its line so the order of calls shows in
  // the output.
  return false;
}

template <int V>
bool shouldApplicationPause(void*) {
  say("ShouldApplicationPause version=%d", V);
  return true;
}

template <int V>
bool shouldApplicationReduceRenderingWork(void*) {
  say("ShouldApplicationReduceRenderingWork version=%d", V);
  return true;
}

template <int V>
bool isInputFocusCapturedByAnotherProcess(void*) {
  say("IsInputFocusCapturedByAnotherProcess version=%d", V);
  return true;
}

// Counts ResetSeatedZeroPose calls across every version.
std::atomic<int> seatedResets{0};

template <int V>
void resetSeatedZeroPose(void*) {
  ++seatedResets;
  say("ResetSeatedZeroPose version=%d", V);
}

template <int V>
vr::HmdMatrix34_t seatedZeroPose(void*) {
  vr::HmdMatrix34_t m{};
  for (int i = 0; i < 3; ++i) m.m[i][i] = 1;
  // Height 0 until the seated pose has been reset once and 1.6 from then on, so the answer shows
  // whether a reset came before the query.
  m.m[1][3] = seatedResets.load() > 0 ? 1.6f : 0.0f;
  return m;
}

// Every system table has this many slots; each index written in build must stay below it.
constexpr int kSystemEntries = 64;

template <int V>
struct SystemTables {
  static void* const* build(void** table) {
    for (int i = 0; i < kSystemEntries; ++i) table[i] = reinterpret_cast<void*>(&unusedEntry);
    for (const auto& layout : vr::system::kLayouts) {
      // Reads the number after the first ten characters of each layout's version name, so a name
      // such as IVRSystem_021 yields 21, and fills only the layouts of this table's version.
      if (std::atoi(layout.version + 10) != V) continue;
      table[layout.pollNextEvent] = reinterpret_cast<void*>(&pollNextEvent<V>);
      table[layout.pollNextEventWithPose] = reinterpret_cast<void*>(&pollNextEventWithPose<V>);
      table[layout.isInputAvailable] = reinterpret_cast<void*>(&isInputAvailable<V>);
      table[layout.shouldApplicationPause] = reinterpret_cast<void*>(&shouldApplicationPause<V>);
      table[layout.shouldApplicationReduceRenderingWork] =
          reinterpret_cast<void*>(&shouldApplicationReduceRenderingWork<V>);
    }
    // The seated zero pose entries exist only in version 21 and the input-focus entry only in 12;
    // other versions keep unusedEntry in those slots.
    if (V == 21) {
      table[vr::system::kResetSeatedZeroPose] = reinterpret_cast<void*>(&resetSeatedZeroPose<V>);
      table[vr::system::kGetSeatedZeroPoseToStandingAbsoluteTrackingPose] =
          reinterpret_cast<void*>(&seatedZeroPose<V>);
    }
    if (V == 12) {
      table[vr::system::kIsInputFocusCapturedByAnotherProcess012] =
          reinterpret_cast<void*>(&isInputFocusCapturedByAnotherProcess<V>);
    }
    return table;
  }
};

// ---- objects

// Tables live in their own pages, read-only like a real library's tables, so the shim must
// change the protection to patch them.
struct Interface {
  const char* version;
  int entries;
  void* const* (*build)(void**);
  // The table handed out, in read-only mapped pages; null until the version is first requested.
  void** table = nullptr;
  // A heap copy built by the same function and never patched, to compare the live table against.
  void** pristine = nullptr;
  InterfaceObject object{};
};

// Each version name has its own table builder; a name not listed here gets no object.
Interface interfaces[] = {
    {"IVRCompositor_020", kCompositorEntries, &CompositorTables<20>::build},
    {"IVRCompositor_021", kCompositorEntries, &CompositorTables<21>::build},
    {"IVRCompositor_022", kCompositorEntries, &CompositorTables<22>::build},
    {"IVRCompositor_023", kCompositorEntries, &CompositorTables<23>::build},
    {"IVRCompositor_024", kCompositorEntries, &CompositorTables<24>::build},
    {"IVRCompositor_025", kCompositorEntries, &CompositorTables<25>::build},
    {"IVRCompositor_026", kCompositorEntries, &CompositorTables<26>::build},
    {"IVRCompositor_027", kCompositorEntries, &CompositorTables<27>::build},
    {"IVRCompositor_028", kCompositorEntries, &CompositorTables<28>::build},
    {"IVRCompositor_029", kCompositorEntries, &CompositorTables<29>::build},
    {"IVRSystem_012", kSystemEntries, &SystemTables<12>::build},
    {"IVRSystem_021", kSystemEntries, &SystemTables<21>::build},
    {"IVRSystem_022", kSystemEntries, &SystemTables<22>::build},
};
// Serialises the lazy building in findInterface.
std::mutex interfaceLock;

}  // namespace

namespace {

void** readOnlyTable(int entries, void* const* (*build)(void**)) {
  const std::size_t bytes = static_cast<std::size_t>(entries) * sizeof(void*);
  // mmap gives the table whole pages of its own, so the protection change below touches nothing
  // else; even 16 entries take a full page.
  void* page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  build(static_cast<void**>(page));
  // Made read-only only after build has written every slot.
  mprotect(page, bytes, PROT_READ);
  return static_cast<void**>(page);
}

InterfaceObject* findInterface(const char* version) {
  if (!version) return nullptr;
  std::lock_guard lock(interfaceLock);
  for (Interface& i : interfaces) {
    if (std::strcmp(i.version, version) != 0) continue;
    // Built on the first request for a version; later requests return the same object, so a patch
    // made through one caller is seen by all.
    if (!i.table) {
      i.table = readOnlyTable(i.entries, i.build);
      i.pristine = new void*[i.entries];
      i.build(i.pristine);
      i.object = {i.table, i.pristine, i.entries};
    }
    // When mapping failed the table stays null and the request answers null.
    return i.table ? &i.object : nullptr;
  }
  return nullptr;
}

}  // namespace

FAKE_EXPORT std::intptr_t VR_InitInternal(vr::EVRInitError* error, vr::EVRApplicationType type) {
  say("VR_InitInternal type=%d from=%s", static_cast<int>(type), ownPath().c_str());
  if (error) *error = vr::VRInitError_None;
  // The two init entries return different nonzero values, so the result shows which one the game
  // called.
  return 0x4B53;
}

FAKE_EXPORT std::intptr_t VR_InitInternal2(vr::EVRInitError* error, vr::EVRApplicationType type,
                                           const char* startupInfo) {
  say("VR_InitInternal2 type=%d info=%s from=%s", static_cast<int>(type),
      startupInfo ? startupInfo : "(null)", ownPath().c_str());
  if (error) *error = vr::VRInitError_None;
  return 0x4B54;
}

FAKE_EXPORT void VR_ShutdownInternal() {
  say("VR_ShutdownInternal");
}

FAKE_EXPORT void* VR_GetGenericInterface(const char* version, vr::EVRInitError* error) {
  InterfaceObject* object = findInterface(version);
  say("VR_GetGenericInterface %s -> %s", version ? version : "(null)", object ? "object" : "null");
  // An unknown or null version name reports InterfaceNotFound along with the null result.
  if (error) *error = object ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
  return object;
}

FAKE_EXPORT std::uint32_t VR_GetInitToken() {
  say("VR_GetInitToken");
  return 77;
}

FAKE_EXPORT bool VR_GetRuntimePath(char* buffer, std::uint32_t size, std::uint32_t* required) {
  say("VR_GetRuntimePath size=%u", size);
  static const char path[] = "/fake/runtime";
  // required counts the terminating zero, 14 bytes for "/fake/runtime"; a smaller or null buffer
  // gets nothing copied and false.
  if (required) *required = sizeof path;
  if (!buffer || size < sizeof path) return false;
  std::memcpy(buffer, path, sizeof path);
  return true;
}

FAKE_EXPORT const char* VR_GetStringForHmdError(vr::EVRInitError error) {
  say("VR_GetStringForHmdError %d", static_cast<int>(error));
  return "fake hmd error";
}

FAKE_EXPORT const char* VR_GetVRInitErrorAsEnglishDescription(vr::EVRInitError error) {
  say("VR_GetVRInitErrorAsEnglishDescription %d", static_cast<int>(error));
  return "fake description";
}

FAKE_EXPORT const char* VR_GetVRInitErrorAsSymbol(vr::EVRInitError error) {
  say("VR_GetVRInitErrorAsSymbol %d", static_cast<int>(error));
  return "VRInitError_Fake";
}

FAKE_EXPORT bool VR_IsHmdPresent() {
  say("VR_IsHmdPresent");
  return true;
}

FAKE_EXPORT bool VR_IsInterfaceVersionValid(const char* version) {
  say("VR_IsInterfaceVersionValid %s", version ? version : "(null)");
  return true;
}

FAKE_EXPORT bool VR_IsRuntimeInstalled() {
  say("VR_IsRuntimeInstalled");
  return true;
}

FAKE_EXPORT const char* VR_RuntimePath() {
  say("VR_RuntimePath");
  return "/fake/runtime";
}

// The shim passes these through without knowing their parameters; integer and floating-point
// arguments are echoed so a test sees they arrived intact.
#define FAKE_PASS_THROUGH(name, tag)                                                 \
  FAKE_EXPORT std::intptr_t name(std::intptr_t a, double b, std::intptr_t c) {       \
    say(#name " a=%ld b=%.2f c=%ld", static_cast<long>(a), b, static_cast<long>(c)); \
    return tag;                                                                      \
  }
// Each pass-through returns its own tag, 101 to 105, so a caller can tell which export answered; b
// prints to two decimals, so 1.234 reads 1.23.
FAKE_PASS_THROUGH(LiquidVR, 101)
FAKE_PASS_THROUGH(VRControlPanel, 102)
FAKE_PASS_THROUGH(VRHeadsetView, 103)
FAKE_PASS_THROUGH(VRPaths, 104)
FAKE_PASS_THROUGH(VRVirtualDisplay, 105)
