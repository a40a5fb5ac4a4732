// Stand-ins for the Windows kernel services that the driver and the capture shim use, written
// over POSIX. The Windows side's C:\ is a real folder on this machine, shared with the encoder,
// so both sides see one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace win32 {

using DWORD = std::uint32_t;

// $WINEPREFIX/drive_c, or $HOME/Kestrova_VR_Drive/SteamVR_Prefix/drive_c when WINEPREFIX is
// unset: the encoder's default prefix, so both sides meet without configuration.
std::filesystem::path driveC();

// "C:\dir\file" -> <driveC>/dir/file. Other paths only have their backslashes turned into
// slashes.
std::filesystem::path hostPath(std::string_view windowsPath);

// Milliseconds since an arbitrary start, wrapping at 2^32 like the Windows tick count. Every
// process on the machine reads the same clock, so a tick written by one is comparable in another.
DWORD GetTickCount();

// Milliseconds since an arbitrary start, 64 bits: the same clock as GetTickCount without the wrap.
std::uint64_t GetTickCount64();

struct SYSTEMTIME {
  std::uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
// The local wall-clock time.
void GetLocalTime(SYSTEMTIME* out);

// The error of the last failed call of this layer on this thread (an errno value).
DWORD GetLastError();

// An open file, closed with the object. Opened "open-always": created when absent.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Read-write, created with mode 0600 when absent. Invalid on failure (see GetLastError).
  static File openAlways(const std::filesystem::path& path);
  // Read-write, only when the file exists.
  static File openExisting(const std::filesystem::path& path);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Size in bytes, or -1.
  std::int64_t size() const;
  bool setSize(std::uint64_t bytes);
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A shared read-write view of the first `size` bytes of a file. The file must already be at
// least that long: touching a page past the end of a file is SIGBUS here, where Windows would
// have grown it.
class MappedView {
 public:
  MappedView() = default;
  ~MappedView();
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  static MappedView map(const File& file, std::size_t size);

  bool valid() const { return data_ != nullptr; }
  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Process, environment, libraries and memory protection: what the capture shim needs to load the
// real client library beside it and to patch interface tables in place.

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// Windows rules: the value's length without the terminator when it fits in `size` bytes
// (copied with the terminator); the size it needs, terminator included, when it does not
// (nothing copied); 0 when the variable is unset.
DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);

using HMODULE = void*;

// Loads the library at exactly `path`. A relative path is refused (null): the library search
// path and the working folder are never consulted.
HMODULE LoadLibraryAbsolute(const std::filesystem::path& path);
void* GetProcAddress(HMODULE module, const char* name);
// The running program's file, or empty.
std::filesystem::path GetMainExecutablePath();
// The file of the library or program that holds `address`, or empty (also when the loader only
// knows a relative name for it).
std::filesystem::path GetModulePathOf(const void* address);

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_EXECUTE = 0x10;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr DWORD PAGE_GUARD = 0x100;
inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_FREE = 0x10000;

struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress;
  std::size_t RegionSize;
  DWORD State;    // MEM_COMMIT for a mapped region, MEM_FREE otherwise
  DWORD Protect;  // PAGE_* of the region
};

// Describes the mapped region holding `address`; returns sizeof(MEMORY_BASIC_INFORMATION), or
// 0 when `info` is null or too small.
std::size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, std::size_t length);

// Changes the protection of every page touching [address, address + size). `oldProtect`
// receives the previous protection of the first page. False (and nothing changed) when a page
// is not mapped.
bool VirtualProtect(void* address, std::size_t size, DWORD newProtect, DWORD* oldProtect);

}  // namespace win32
