// IVRSystem focus hooks, seated re-centring and the shared-handle hooks.
#include <array>
#include <cstring>

#include "platform/d3d11/d3d11.h"
#include "platform/win32/win32.h"
#include "windows/glasstap/shim_state.h"

namespace glasstap {

// Decides which SteamVR events the polling hooks swallow: these four types are treated as the game
// losing focus, and every other event type passes through to the game.
bool isFocusLossEvent(std::uint32_t type) {
  return type == vr::VREvent_InputFocusCaptured || type == vr::VREvent_InputFocusChanged ||
         type == vr::VREvent_SceneApplicationStateChanged || type == vr::VREvent_DashboardActivated;
}

// Called once per frame with the head pose. It returns recenter once the head has been present for
// 2000 ms. It returns headsetOff when a recentred headset's pose stops changing for more than 1000
// ms. Trace: the pose changes every frame from t=0, so presentSince_ is 0 and the call at t=2000
// ms returns recenter.
SeatedPresence::Step SeatedPresence::update(const vr::TrackedDevicePose_t* head,
                                            Clock::time_point now) {
  // A missing, invalid or disconnected head restarts the presence timer but leaves recentered_ as
  // it is. Only a frozen pose allows a later re-centre.
  if (!head || !head->bPoseIsValid || !head->bDeviceIsConnected) {
    presentSince_.reset();
    return Step::none;
  }
  // The matrix is compared byte for byte, so even a tiny float change counts as movement and
  // restarts the 1000 ms stillness window.
  if (!havePose_ || std::memcmp(&lastPose_, &head->mDeviceToAbsoluteTracking, sizeof lastPose_)) {
    lastPose_ = head->mDeviceToAbsoluteTracking;
    lastChange_ = now;
    havePose_ = true;
  } else if (now - lastChange_ > std::chrono::milliseconds(1000)) {
    // A headset taken off keeps reporting its last pose, unchanged.
    const bool wasRecentered = recentered_;
    recentered_ = false;
    presentSince_.reset();
    // After this, every call keeps returning none until the pose changes, because lastChange_ is
    // not advanced here.
    return wasRecentered ? Step::headsetOff : Step::none;
  }
  // Only one recenter is returned per presence; the next one needs the frozen-pose branch to clear
  // recentered_.
  if (recentered_) return Step::none;
  if (!presentSince_) presentSince_ = now;
  if (now - *presentSince_ < std::chrono::milliseconds(2000)) return Step::none;
  recentered_ = true;
  return Step::recenter;
}

namespace detail {
namespace {

using namespace vr::system;

// At most four distinct IVRSystem tables are hooked; further objects are ignored by
// installFocusHooks.
constexpr std::uint32_t kMaxSystemRows = 4;
// Only this many leading vtable entries are copied, so a layout index at or beyond 64 can never be
// found.
constexpr int kCopiedEntries = 64;
// Caps how many consecutive focus events one poll call may swallow before it reports that no event
// is pending.
constexpr int kMaxSuppressedPerCall = 64;

// One row per hooked table, holding the original functions the hooks forward to. The row is looked
// up by the object's table pointer.
struct SystemRow {
  void* const* table;
  PollNextEvent_t pollNextEvent;
  PollNextEventWithPose_t pollNextEventWithPose;
  BoolQuery_t isInputAvailable;
  BoolQuery_t shouldApplicationPause;
  BoolQuery_t shouldApplicationReduceRenderingWork;
};

// Rows are filled under hookTableLock and read without a lock. A row becomes visible only once
// rowCount passes its index.
std::array<SystemRow, kMaxSystemRows> rows;
std::atomic<std::uint32_t> rowCount{0};

// Remembers the last table whose method was hooked, so the same table is not patched twice.
void* const* lastTable012 = nullptr;  // guarded by hookTableLock
BoolQuery_t saved012 = nullptr;
// These counters only throttle logging; they do not affect behaviour.
std::atomic<long> suppressedEvents{0}, focusQueries{0};
// The value -1 matches no real answer (0 or 1), so the first later comparison always sees a
// change.
std::atomic<int> lastFocusAnswer{-1};

// The acquire load pairs with the fence and exchange in installFocusHooks. A row counted here was
// fully written before the count was raised. Returns null for an unknown table.
const SystemRow* findRow(void* self) {
  if (!self) return nullptr;
  void* const* table = vr::functionTable(self);
  const std::uint32_t count = std::min(rowCount.load(std::memory_order_acquire), kMaxSystemRows);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (rows[i].table == table) return &rows[i];
  }
  return nullptr;
}

// Returns true for a focus-loss event so the caller polls again instead of handing it to the game.
// Only the first few occurrences and then every 300th are logged, per shouldLog's arguments.
bool suppress(const vr::VREvent_t* event) {
  if (!isFocusLossEvent(event->eventType)) return false;
  const long n = ++suppressedEvents;
  if (shouldLog(n, 8, 300)) {
    proxyLogf("Suppressed SteamVR focus event %u (#%ld); the game keeps running", event->eventType,
              n);
  }
  return true;
}

// Forwards to the original function of this object's table. Focus-loss events are skipped by
// polling again. If 64 suppressed events arrive in a row, it reports no event, and the rest wait
// for the next call.
bool HookedPollNextEvent(void* self, vr::VREvent_t* event, std::uint32_t size) {
  const SystemRow* row = findRow(self);
  if (!row || !row->pollNextEvent) return false;
  for (int i = 0; i < kMaxSuppressedPerCall; ++i) {
    if (!row->pollNextEvent(self, event, size)) return false;
    // With no event buffer there is nothing to inspect, so the original's true is passed straight
    // through.
    if (!event) return true;
    if (!suppress(event)) return true;
  }
  return false;
}

// The same loop as HookedPollNextEvent, for the variant that also fills a pose.
bool HookedPollNextEventWithPose(void* self, vr::ETrackingUniverseOrigin origin,
                                 vr::VREvent_t* event, std::uint32_t size,
                                 vr::TrackedDevicePose_t* pose) {
  const SystemRow* row = findRow(self);
  if (!row || !row->pollNextEventWithPose) return false;
  for (int i = 0; i < kMaxSuppressedPerCall; ++i) {
    if (!row->pollNextEventWithPose(self, origin, event, size, pose)) return false;
    if (!event) return true;
    if (!suppress(event)) return true;
  }
  return false;
}

// Always reports that input is available and that the game need not pause or render less.
// SteamVR's original answers are saved in the row but not consulted.
bool HookedIsInputAvailable(void*) {
  return true;
}
bool HookedShouldApplicationPause(void*) {
  return false;
}
bool HookedShouldApplicationReduceRenderingWork(void*) {
  return false;
}

// Still calls SteamVR's original method, only to log its answer; the game always receives false.
bool HookedIsInputFocusCapturedByAnotherProcess(void* self) {
  const int answer = saved012 ? static_cast<int>(saved012(self)) : 0;
  const long n = ++focusQueries;
  // After the first three, only a change of SteamVR's answer is worth a line.
  const bool log = n <= 3 || answer != lastFocusAnswer.exchange(answer);
  if (n <= 3) lastFocusAnswer.store(answer);
  if (log) {
    proxyLogf(
        "IVRSystem_012::IsInputFocusCapturedByAnotherProcess #%ld: SteamVR says %d; the game "
        "is told 0",
        n, answer);
  }
  return false;
}

// Masking with 0xFF keeps the base protection and drops modifier bits, so PAGE_GUARD is tested
// separately.
bool entryReadable(const void* address) {
  win32::MEMORY_BASIC_INFORMATION info{};
  if (win32::VirtualQuery(address, &info, sizeof info) != sizeof info) return false;
  return info.State == win32::MEM_COMMIT && (info.Protect & 0xFF) != win32::PAGE_NOACCESS &&
         (info.Protect & 0xFF) != win32::PAGE_EXECUTE && !(info.Protect & win32::PAGE_GUARD);
}

// Copies the first entries of an object's table, checking each entry can be read: an object of
// an unknown version may have a shorter table at the end of its mapping.
bool copyTable(void* object, std::array<void*, kCopiedEntries>& out) {
  // Checks that the object's own first pointer, its table pointer, can be read before it is
  // dereferenced.
  if (!object || !entryReadable(object)) return false;
  void* const* table = vr::functionTable(object);
  // A null end makes the first entry trigger a region query. Later entries re-query only when they
  // cross the end of the region already checked.
  const auto* end = static_cast<const char*>(nullptr);
  for (int i = 0; i < kCopiedEntries; ++i) {
    const char* at = reinterpret_cast<const char*>(&table[i]);
    if (at >= end) {
      win32::MEMORY_BASIC_INFORMATION info{};
      if (!entryReadable(at) || win32::VirtualQuery(at, &info, sizeof info) != sizeof info) {
        return false;
      }
      end = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    }
    out[i] = table[i];
  }
  return true;
}

// Returns the first index holding this pointer, or -1 if it is absent from the 64 copied entries.
int findEntry(const std::array<void*, kCopiedEntries>& table, void* function) {
  for (int i = 0; i < kCopiedEntries; ++i) {
    if (table[i] == function) return i;
  }
  return -1;
}

// Accepts a translated layout only if the indices keep the known relative order:
// PollNextEventWithPose directly after PollNextEvent, and the two other queries at +2 and +3 from
// IsInputAvailable. Any -1 from findEntry fails the first test.
bool plausible(const Layout& l) {
  return l.pollNextEvent > 0 && l.pollNextEventWithPose == l.pollNextEvent + 1 &&
         l.pollNextEventWithPose < l.isInputAvailable &&
         l.shouldApplicationPause == l.isInputAvailable + 2 &&
         l.shouldApplicationReduceRenderingWork == l.isInputAvailable + 3;
}

// Asks the real runtime's VR_GetGenericInterface for an object of that version. The error code is
// ignored; null is returned when the export is missing.
void* realInterface(const char* version) {
  auto get = reinterpret_cast<vr::VR_GetGenericInterface_t>(realExport("VR_GetGenericInterface"));
  vr::EVRInitError error = vr::VRInitError_None;
  return get ? get(version, &error) : nullptr;
}

// The entries of the requested object that hold the five functions, from the first public
// layout that fits it.
std::optional<std::pair<Layout, const char*>> matchLayout(
    const char* version, const std::array<void*, kCopiedEntries>& object) {
  // Layouts are tried in the order of kLayouts, and the first success wins.
  for (const Layout& layout : kLayouts) {
    // An exact version name match is trusted without reading the reference object's table.
    if (std::strcmp(layout.version, version) == 0) return std::pair{layout, layout.version};
    std::array<void*, kCopiedEntries> reference;
    void* referenceObject = realInterface(layout.version);
    if (!copyTable(referenceObject, reference)) continue;
    // An identical copied table means the requested object shares this version's implementation,
    // so the indices carry over unchanged.
    if (reference == object) return std::pair{layout, layout.version};
    // Otherwise each function is located in the requested table by pointer identity with the
    // reference table.
    Layout translated{layout.version,
                      findEntry(object, reference[layout.pollNextEvent]),
                      findEntry(object, reference[layout.pollNextEventWithPose]),
                      findEntry(object, reference[layout.isInputAvailable]),
                      findEntry(object, reference[layout.shouldApplicationPause]),
                      findEntry(object, reference[layout.shouldApplicationReduceRenderingWork])};
    proxyLogf(
        "IVRSystem slot map from %s to %s: PollNextEvent=%d PollNextEventWithPose=%d "
        "IsInputAvailable=%d ShouldApplicationPause=%d ShouldApplicationReduceRenderingWork=%d",
        layout.version, version, translated.pollNextEvent, translated.pollNextEventWithPose,
        translated.isInputAvailable, translated.shouldApplicationPause,
        translated.shouldApplicationReduceRenderingWork);
    if (plausible(translated)) return std::pair{translated, layout.version};
  }
  return std::nullopt;
}

// Called with hookTableLock held.
void installFocusHooks(const char* version, void* object) {
  void** table = const_cast<void**>(vr::functionTable(object));
  // This relaxed-by-default load is enough because writers hold hookTableLock.
  const std::uint32_t count = rowCount.load();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (rows[i].table == table) return;
  }
  // Once four tables are hooked, later objects are skipped without a log line.
  if (count >= kMaxSystemRows) return;
  std::array<void*, kCopiedEntries> copy;
  if (!copyTable(object, copy)) {
    ProxyLog("Not hooking IVRSystem: its vtable could not be read");
    return;
  }
  const auto match = matchLayout(version, copy);
  if (!match) {
    proxyLogf("Not hooking %s: no public IVRSystem layout matched its vtable; focus hooks disabled",
              version);
    return;
  }
  const Layout& l = match->first;
  // plausible guarantees that pollNextEvent is the lowest index and
  // ShouldApplicationReduceRenderingWork the highest, so one protection change covers all five.
  // For example, indices 10 and 16 give 7 entries of pointer size.
  void* first = &table[l.pollNextEvent];
  const std::size_t span =
      static_cast<std::size_t>(l.shouldApplicationReduceRenderingWork - l.pollNextEvent + 1) *
      sizeof(void*);
  win32::DWORD old = 0;
  if (!win32::VirtualProtect(first, span, win32::PAGE_READWRITE, &old)) {
    ProxyLog("ERROR: VirtualProtect failed for IVRSystem vtable entries");
    return;
  }
  // The originals are saved before any entry is overwritten, so the hooks always have something to
  // forward to.
  SystemRow& row = rows[count];
  row.table = table;
  row.pollNextEvent = reinterpret_cast<PollNextEvent_t>(table[l.pollNextEvent]);
  row.pollNextEventWithPose =
      reinterpret_cast<PollNextEventWithPose_t>(table[l.pollNextEventWithPose]);
  row.isInputAvailable = reinterpret_cast<BoolQuery_t>(table[l.isInputAvailable]);
  row.shouldApplicationPause = reinterpret_cast<BoolQuery_t>(table[l.shouldApplicationPause]);
  row.shouldApplicationReduceRenderingWork =
      reinterpret_cast<BoolQuery_t>(table[l.shouldApplicationReduceRenderingWork]);
  table[l.pollNextEvent] = reinterpret_cast<void*>(&HookedPollNextEvent);
  table[l.pollNextEventWithPose] = reinterpret_cast<void*>(&HookedPollNextEventWithPose);
  table[l.isInputAvailable] = reinterpret_cast<void*>(&HookedIsInputAvailable);
  table[l.shouldApplicationPause] = reinterpret_cast<void*>(&HookedShouldApplicationPause);
  table[l.shouldApplicationReduceRenderingWork] =
      reinterpret_cast<void*>(&HookedShouldApplicationReduceRenderingWork);
  win32::VirtualProtect(first, span, old, &old);
  // The fence and the exchange publish the completed row to findRow's acquire load.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  rowCount.exchange(count + 1);
  proxyLogf("Installed IVRSystem focus hooks for %s (layout of %s) object=%p vtable=%p", version,
            match->second, object, static_cast<void*>(table));
}

// Called with hookTableLock held.
void installFocusQueryHook012(void* object) {
  void** table = const_cast<void**>(vr::functionTable(object));
  // Only the most recent table is remembered, so a different table is patched even if it was
  // patched earlier.
  if (table == lastTable012) return;
  void** entry = &table[kIsInputFocusCapturedByAnotherProcess012];
  win32::DWORD old = 0;
  if (!win32::VirtualProtect(entry, sizeof(void*), win32::PAGE_READWRITE, &old)) {
    ProxyLog("ERROR: VirtualProtect failed for IVRSystem_012");
    return;
  }
  // If the entry already points at the hook, saved012 keeps the earlier original, so the hook
  // never forwards to itself.
  if (*entry != reinterpret_cast<void*>(&HookedIsInputFocusCapturedByAnotherProcess)) {
    saved012 = reinterpret_cast<BoolQuery_t>(*entry);
  }
  *entry = reinterpret_cast<void*>(&HookedIsInputFocusCapturedByAnotherProcess);
  win32::VirtualProtect(entry, sizeof(void*), old, &old);
  lastTable012 = table;
  ProxyLog("Installed IVRSystem_012 input focus hook (method 39)");
}

// ---- seated re-centring

struct Seated {
  std::mutex lock;
  SeatedPresence presence;  // guarded by lock
  // ApplySeatedOffset reads active first and reads offset only when active is true. Storing active
  // after offset keeps that order meaningful.
  float offset[3] = {};     // written before `active` is set
  std::atomic<bool> active{false};
} seated;

// Reads SteamVR's seated-to-standing transform and logs its translation column, so the reset can
// be checked in the log.
void logSeatedOrigin(void* system, const char* when) {
  const auto get = reinterpret_cast<GetSeatedZeroPoseToStandingAbsoluteTrackingPose_t>(
      vr::functionTable(system)[kGetSeatedZeroPoseToStandingAbsoluteTrackingPose]);
  const vr::HmdMatrix34_t origin = get(system);
  proxyLogf("Seated origin %s: %.3f %.3f %.3f (standing space)", when, origin.m[0][3],
            origin.m[1][3], origin.m[2][3]);
}

// Setting KESTROVA_RECENTER_SEATED to '0' disables this. Otherwise SteamVR's seated zero pose is
// reset through a fresh IVRSystem_021 object. If the game's tracking space is seated, the head's
// current translation is also stored as an offset for every later pose.
void recenter(const vr::TrackedDevicePose_t& head, void* compositor) {
  if (switchChar("KESTROVA_RECENTER_SEATED") == '0') return;
  const auto& m = head.mDeviceToAbsoluteTracking.m;
  void* system = realInterface("IVRSystem_021");
  if (!system) {
    ProxyLog("Seated origin: no IVRSystem to reset it with");
  } else {
    proxyLogf("Head at %.3f %.3f %.3f; moving the seated origin there", m[0][3], m[1][3], m[2][3]);
    logSeatedOrigin(system, "before");
    reinterpret_cast<ResetSeatedZeroPose_t>(vr::functionTable(system)[kResetSeatedZeroPose])(
        system);
    logSeatedOrigin(system, "after");
  }
  // Without a compositor the game is assumed to use standing space, so no offset is stored.
  const vr::ETrackingUniverseOrigin universe =
      compositor ? reinterpret_cast<vr::compositor::GetTrackingSpace_t>(
                       vr::functionTable(compositor)[vr::compositor::kGetTrackingSpace])(compositor)
                 : vr::TrackingUniverseStanding;
  if (universe == vr::TrackingUniverseSeated) {
    for (int i = 0; i < 3; ++i) seated.offset[i] = m[i][3];
    seated.active.store(true);
    proxyLogf("Seated game: its poses now start from the head (%.3f %.3f %.3f taken off)", m[0][3],
              m[1][3], m[2][3]);
  } else {
    proxyLogf(
        "The game uses tracking universe %d, not the seated one; its poses are left as they "
        "are",
        static_cast<int>(universe));
  }
}

// ---- shared handles

using GetSharedHandle_t = d3d11::HRESULT (*)(void* self, d3d11::HANDLE* handle);
using CreateSharedHandle_t = d3d11::HRESULT (*)(void* self, const void* attributes,
                                                std::uint32_t access, const wchar_t* name,
                                                d3d11::HANDLE* handle);

struct SharedHandleHooks {
  void* const* lastResourceTable = nullptr;   // guarded by hookTableLock
  void* const* lastResource1Table = nullptr;  // guarded by hookTableLock
  std::atomic<void*> savedGet{nullptr};
  std::atomic<void*> savedCreate{nullptr};
  std::atomic<std::uint32_t> counter{0};
  std::atomic<long> substitutes{0};
} sharedHandles;

// Builds a handle from a fresh counter and the texture's size, format and sample count. It is used
// only when the resource is a 2D texture with a non-zero size and format; otherwise the original
// failure code is returned unchanged.
d3d11::HRESULT substitute(void* self, const char* call, d3d11::HRESULT failed, d3d11::HANDLE* out) {
  void* texture = nullptr;
  auto* resource = static_cast<d3d11::IDXGIResource*>(self);
  if (d3d11::FAILED(resource->QueryInterface(d3d11::IID_ID3D11Texture2D, &texture))) return failed;
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  static_cast<d3d11::ID3D11Texture2D*>(texture)->GetDesc(&desc);
  static_cast<d3d11::ID3D11Texture2D*>(texture)->Release();
  if (desc.Width == 0 || desc.Height == 0 || desc.Format == 0) return failed;
  std::uint32_t counter;
  // The counter is kept to its low 18 bits and 0 is skipped. For example, a raw value of 0x40000
  // masks to 0, so the loop takes 0x40001, which gives 1.
  do {
    counter = ++sharedHandles.counter & 0x3FFFF;
  } while (counter == 0);
  const std::uint64_t value =
      substituteSharedHandle(counter, desc.Width, desc.Height, desc.Format, desc.SampleDesc.Count);
  *out = reinterpret_cast<d3d11::HANDLE>(value);
  const long n = ++sharedHandles.substitutes;
  if (shouldLog(n, 6, 600)) {
    proxyLogf(
        "%s failed (0x%08lX); answered with stand-in shared handle %p for %ux%u format=%u "
        "(#%ld)",
        call, static_cast<unsigned long>(static_cast<std::uint32_t>(failed)), *out, desc.Width,
        desc.Height, static_cast<unsigned>(desc.Format), n);
  }
  return d3d11::S_OK;
}

d3d11::HRESULT HookedGetSharedHandle(void* self, d3d11::HANDLE* handle) {
  // The output is cleared first, so a success that leaves a null handle is also caught by the
  // check below.
  if (!handle) return d3d11::E_POINTER;
  *handle = nullptr;
  auto saved = reinterpret_cast<GetSharedHandle_t>(sharedHandles.savedGet.load());
  // If no original was saved, E_NOTIMPL counts as a failure and goes to substitute.
  const d3d11::HRESULT hr = saved ? saved(self, handle) : d3d11::E_NOTIMPL;
  if (d3d11::SUCCEEDED(hr) && *handle) return hr;
  return substitute(self, "IDXGIResource::GetSharedHandle", hr, handle);
}

// The same flow as HookedGetSharedHandle, for IDXGIResource1::CreateSharedHandle; the attributes,
// access and name are passed through unchanged.
d3d11::HRESULT HookedCreateSharedHandle(void* self, const void* attributes, std::uint32_t access,
                                        const wchar_t* name, d3d11::HANDLE* handle) {
  if (!handle) return d3d11::E_POINTER;
  *handle = nullptr;
  auto saved = reinterpret_cast<CreateSharedHandle_t>(sharedHandles.savedCreate.load());
  const d3d11::HRESULT hr =
      saved ? saved(self, attributes, access, name, handle) : d3d11::E_NOTIMPL;
  if (d3d11::SUCCEEDED(hr) && *handle) return hr;
  return substitute(self, "IDXGIResource1::CreateSharedHandle", hr, handle);
}

// Replaces one entry of `object`'s table unless that table was the last one patched; the first
// saved entry is kept. Called with hookTableLock held. True when it patched.
bool patchEntry(void* object, int index, void* const*& lastTable, std::atomic<void*>& saved,
                void* replacement) {
  void** table = const_cast<void**>(vr::functionTable(object));
  if (table == lastTable) return false;
  win32::DWORD old = 0;
  if (!win32::VirtualProtect(&table[index], sizeof(void*), win32::PAGE_READWRITE, &old)) {
    return false;
  }
  // An entry that already holds the hook is left alone. The compare-exchange stores only the first
  // original ever seen, even when several tables are patched.
  if (table[index] != replacement) {
    void* expected = nullptr;
    saved.compare_exchange_strong(expected, table[index]);
    table[index] = replacement;
  }
  win32::VirtualProtect(&table[index], sizeof(void*), old, &old);
  // It still returns true when the entry was already hooked, as long as the table differs from the
  // last one.
  lastTable = table;
  return true;
}

}  // namespace

// Setting KESTROVA_FOCUS_HOOKS to '0' disables both focus hooks. IVRSystem_012 objects
// additionally get the focus-query hook.
void installSystemHooks(const char* version, void* object) {
  if (switchChar("KESTROVA_FOCUS_HOOKS") == '0') return;
  std::lock_guard lock(hookTableLock());
  installFocusHooks(version, object);
  if (std::strcmp(version, "IVRSystem_012") == 0) installFocusQueryHook012(object);
}

// The presence state is updated under seated.lock, but recenter runs after the lock is released.
// When count is 0, update receives null and returns none, so poses[0] is read only when it exists.
void seatedRecenter(const vr::TrackedDevicePose_t* poses, std::uint32_t count, void* compositor,
                    Clock::time_point now) {
  SeatedPresence::Step step;
  {
    std::lock_guard lock(seated.lock);
    step = seated.presence.update(count > 0 ? poses : nullptr, now);
  }
  if (step == SeatedPresence::Step::headsetOff) {
    ProxyLog(
        "Headset off (its pose stopped); the seated origin moves to the head again when it "
        "is back");
  } else if (step == SeatedPresence::Step::recenter) {
    recenter(poses[0], compositor);
  }
}

// Subtracts the head translation stored at re-centring from every pose's translation. For example,
// with an offset of (0.1, 1.2, -0.3), a pose at (0.1, 1.2, -0.3) becomes (0, 0, 0).
void ApplySeatedOffset(vr::TrackedDevicePose_t* poses, std::uint32_t count) {
  if (!poses || !seated.active.load()) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) poses[i].mDeviceToAbsoluteTracking.m[k][3] -= seated.offset[k];
  }
}

void installSharedHandleHooks(const vr::Texture_t* texture) {
  // The switch is read once, on the first call; later changes have no effect.
  static const bool enabled = switchChar("KESTROVA_FAKE_SHARED_HANDLE") != '0';
  if (!enabled || !texture || !texture->handle) return;
  auto* resource = static_cast<d3d11::ID3D11Texture2D*>(texture->handle);
  std::lock_guard lock(hookTableLock());
  void* dxgi = nullptr;
  // Each QueryInterface adds a reference, which the matching Release gives back once the entry is
  // patched.
  if (d3d11::SUCCEEDED(resource->QueryInterface(d3d11::IID_IDXGIResource, &dxgi))) {
    if (patchEntry(dxgi, d3d11::kGetSharedHandleEntry, sharedHandles.lastResourceTable,
                   sharedHandles.savedGet, reinterpret_cast<void*>(&HookedGetSharedHandle))) {
      ProxyLog(
          "Installed IDXGIResource::GetSharedHandle hook: Submits carry a stand-in handle "
          "when DXVK cannot share the texture");
    }
    static_cast<d3d11::IUnknown*>(dxgi)->Release();
  }
  if (d3d11::SUCCEEDED(resource->QueryInterface(d3d11::IID_IDXGIResource1, &dxgi))) {
    patchEntry(dxgi, d3d11::kCreateSharedHandleEntry, sharedHandles.lastResource1Table,
               sharedHandles.savedCreate, reinterpret_cast<void*>(&HookedCreateSharedHandle));
    static_cast<d3d11::IUnknown*>(dxgi)->Release();
  }
}

}  // namespace detail
}  // namespace glasstap
