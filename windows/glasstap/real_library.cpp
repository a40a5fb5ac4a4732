/*
 * Finds and loads the real client library and serves lookups of its exports. realExport loads it
 * on first need through LoadRealOpenVR, which tries the game's folder and then this shim's. The
 * first module that loads is kept in an atomic pointer that is never cleared.
 */
#include <atomic>

#include "platform/win32/win32.h"
#include "windows/glasstap/shim_state.h"

namespace glasstap {
namespace {
// Never unloaded: the game keeps calling through objects the library handed out.
std::atomic<void*> realLibrary{nullptr};
}  // namespace

std::vector<std::filesystem::path> realLibraryCandidates(const std::filesystem::path& executable,
                                                         const std::filesystem::path& shim) {
  std::vector<std::filesystem::path> candidates;
  for (const auto* file : {&executable, &shim}) {
    // Relative or folderless paths are skipped, so every candidate handed to the loader is
    // absolute.
    if (!file->is_absolute() || !file->has_parent_path()) continue;
    auto candidate = file->parent_path() / kRealLibraryName;
    // Only the front entry is compared, which is enough for two inputs: a folder shared by game
    // and shim is listed once.
    if (candidates.empty() || candidates.front() != candidate) candidates.push_back(candidate);
  }
  return candidates;
}

void* LoadRealOpenVR() {
  const auto candidates =
      realLibraryCandidates(win32::GetMainExecutablePath(),
                            win32::GetModulePathOf(reinterpret_cast<const void*>(&LoadRealOpenVR)));
  for (const auto& candidate : candidates) {
    if (void* module = win32::LoadLibraryAbsolute(candidate)) {
      // Two threads racing here both load it; the loader's reference count absorbs that.
      realLibrary.store(module);
      proxyLogf("Loaded Valve OpenVR client from %s", kRealLibraryName);
      return module;
    }
  }
  proxyLogf("ERROR: could not load %s", kRealLibraryName);
  return nullptr;
}

void* realExport(const char* name) {
  void* module = realLibrary.load();
  // While no load has succeeded, every lookup retries it and logs another error line.
  if (!module) module = LoadRealOpenVR();
  return module ? win32::GetProcAddress(module, name) : nullptr;
}

}  // namespace glasstap
