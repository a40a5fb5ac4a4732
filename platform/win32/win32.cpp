/*
 * Provides Windows-named kernel services over Linux: Windows paths mapped under a drive_c folder,
 * clocks, files with shared mappings, environment lookup, library loading and page protection.
 * Each call that fails stores an errno value in a thread-local slot that GetLastError returns, so
 * the error must be read on the failing thread before that thread makes another failing call. File
 * and MappedView own a descriptor and a mapping and free them on destruction or move-assignment.
 * Page protection is read back by parsing /proc/self/maps and changed with mprotect.
 */
#include "platform/win32/win32.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace win32 {
namespace {
// Per thread, and written only on failure, so a later success leaves the previous error in place.
thread_local DWORD lastError = 0;

void remember(int err) { lastError = static_cast<DWORD>(err); }
}  // namespace

std::filesystem::path driveC() {
  // An empty WINEPREFIX counts as unset.
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) {
    return std::filesystem::path(prefix) / "drive_c";
  }
  const char* home = std::getenv("HOME");
  // A missing or empty HOME falls back to /tmp.
  std::filesystem::path base = home && *home ? home : "/tmp";
  return base / "Kestrova_VR_Drive" / "SteamVR_Prefix" / "drive_c";
}

std::filesystem::path hostPath(std::string_view windowsPath) {
  std::string rest(windowsPath);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // Only drive C is translated; "D:\x" comes back as the relative path "D:/x".
  const bool onDriveC = rest.size() >= 2 && (rest[0] == 'C' || rest[0] == 'c') && rest[1] == ':';
  if (!onDriveC) return rest;
  rest.erase(0, 2);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  // Leading slashes were stripped because joining an absolute path with / would discard driveC().
  // For example, "c:\Games\a.dll" becomes "/Games/a.dll", then "Games/a.dll", then
  // driveC()/Games/a.dll. "C:" alone yields driveC().
  return rest.empty() ? driveC() : driveC() / rest;
}

// Truncating the 64-bit count wraps about every 49.7 days (2^32 ms).
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

std::uint64_t GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // A monotonic clock ignores wall-clock changes. 5 s and 250,000,000 ns give 5 × 1000 + 250 =
  // 5250 ms.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void GetLocalTime(SYSTEMTIME* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted to Windows' calendar values.
  out->wYear = static_cast<std::uint16_t>(local.tm_year + 1900);
  out->wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
  out->wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
  out->wDay = static_cast<std::uint16_t>(local.tm_mday);
  out->wHour = static_cast<std::uint16_t>(local.tm_hour);
  out->wMinute = static_cast<std::uint16_t>(local.tm_min);
  out->wSecond = static_cast<std::uint16_t>(local.tm_sec);
  // The milliseconds come from the same reading as the seconds, so the fields never straddle a
  // second.
  out->wMilliseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

DWORD GetLastError() { return lastError; }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other one is taken over; the self-check
    // keeps a self-move from closing its own file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File File::openAlways(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec; mode 0600 applies only when
  // the file is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) remember(errno);
  return File(fd);
}

File File::openExisting(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) remember(errno);
  return File(fd);
}

std::int64_t File::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    remember(errno);
    return -1;
  }
  return st.st_size;
}

bool File::setSize(std::uint64_t bytes) {
  // ftruncate both grows a file, zero-filled, and shrinks it, which is how a file is made long
  // enough before MappedView::map.
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    remember(errno);
    return false;
  }
  return true;
}

MappedView::~MappedView() {
  if (data_) ::munmap(data_, size_);
}

// The source is left empty, so its destructor unmaps nothing.
MappedView::MappedView(MappedView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedView MappedView::map(const File& file, std::size_t size) {
  MappedView view;
  const std::int64_t have = file.size();
  // Mapping past the file's end would fault on first touch, so this fails early. A 4096-byte file
  // asked for 8192 bytes records EINVAL and returns an invalid view.
  if (have < 0 || static_cast<std::uint64_t>(have) < size) {
    remember(have < 0 ? errno : EINVAL);
    return view;
  }
  // MAP_SHARED at offset 0 makes writes visible to every process mapping the same file.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) {
    remember(errno);
    return view;
  }
  view.data_ = p;
  view.size_ = size;
  return view;
}

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(::getpid());
}

DWORD GetCurrentThreadId() {
  // The kernel thread id, not the pthread handle; on the main thread it equals the process id.
  return static_cast<DWORD>(::syscall(SYS_gettid));
}

DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size) {
  const char* value = name ? std::getenv(name) : nullptr;
  if (!value) return 0;
  const std::size_t length = std::strlen(value);
  // With value "abc": size 4 copies 4 bytes and returns 3; size 3 copies nothing and returns 4. A
  // null name reads as unset and returns 0.
  if (buffer == nullptr || length + 1 > size) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}

HMODULE LoadLibraryAbsolute(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    remember(EINVAL);
    return nullptr;
  }
  // A name with a slash is opened as it stands; the loader does not search for it.
  HMODULE module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // ENOENT is recorded whatever dlopen's own reason.
  if (!module) remember(ENOENT);
  return module;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) return nullptr;
  return ::dlsym(module, name);
}

std::filesystem::path GetMainExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : exe;
}

std::filesystem::path GetModulePathOf(const void* address) {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded object.
  if (!::dladdr(address, &info) || !info.dli_fname) return {};
  std::filesystem::path path = info.dli_fname;
  return path.is_absolute() ? path : std::filesystem::path{};
}

namespace {

struct Region {
  // A half-open range [begin, end), as listed in /proc/self/maps.
  std::uintptr_t begin = 0, end = 0;
  DWORD protect = PAGE_NOACCESS;
};

DWORD protectFromPerms(const char perms[5]) {
  const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  // "r-xp" gives PAGE_EXECUTE_READ and "rw-p" gives PAGE_READWRITE; write without read still maps
  // to a read-write value, and the fourth character (private or shared) is ignored.
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

int protFromProtect(DWORD protect) {
  // Masking the low byte drops PAGE_GUARD and other high flags: PAGE_READWRITE | PAGE_GUARD
  // becomes PROT_READ | PROT_WRITE. PAGE_NOACCESS and unknown values give PROT_NONE.
  switch (protect & 0xFF) {
    case PAGE_READONLY:
      return PROT_READ;
    case PAGE_READWRITE:
      return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE:
      return PROT_EXEC;
    case PAGE_EXECUTE_READ:
      return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
      return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
      return PROT_NONE;
  }
}

// The kernel's own list of this process's mappings is the only place the current protection
// of a page can be read back.
bool findRegion(std::uintptr_t address, Region& out) {
  // "e" opens the file close-on-exec (a glibc mode flag).
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps)) {
    std::uintptr_t begin = 0, end = 0;
    char perms[5] = {};
    // Lines whose leading "begin-end perms" fields do not parse are skipped.
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, perms) != 3) continue;
    if (address >= begin && address < end) {
      out = {begin, end, protectFromPerms(perms)};
      found = true;
    }
  }
  std::fclose(maps);
  return found;
}

}  // namespace

std::size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, std::size_t length) {
  if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) return 0;
  Region region;
  if (findRegion(reinterpret_cast<std::uintptr_t>(address), region)) {
    *info = {reinterpret_cast<void*>(region.begin), region.end - region.begin, MEM_COMMIT,
             region.protect};
  } else {
    *info = {const_cast<void*>(address), 0, MEM_FREE, PAGE_NOACCESS};
  }
  return sizeof(MEMORY_BASIC_INFORMATION);
}

bool VirtualProtect(void* address, std::size_t size, DWORD newProtect, DWORD* oldProtect) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  Region first;
  if (size == 0 || !findRegion(at, first)) {
    remember(ENOMEM);
    return false;
  }
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounding out to whole pages: with 4096-byte pages, address 0x1ffc and size 8 give begin 0x1000
  // and end (0x2004 + 0xfff) & ~0xfff = 0x3000, so two pages.
  const std::uintptr_t begin = at & ~(page - 1);
  const std::uintptr_t end = (at + size + page - 1) & ~(page - 1);
  if (::mprotect(reinterpret_cast<void*>(begin), end - begin, protFromProtect(newProtect)) != 0) {
    remember(errno);
    return false;
  }
  // This is the protection of the whole region holding the first byte, read before the change, and
  // it is written only on success.
  if (oldProtect) *oldProtect = first.protect;
  return true;
}

}  // namespace win32
