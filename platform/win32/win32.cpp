#include "platform/win32/win32.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace win32 {
namespace {
thread_local DWORD lastError = 0;

void remember(int err) { lastError = static_cast<DWORD>(err); }
}  // namespace

std::filesystem::path driveC() {
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) {
    return std::filesystem::path(prefix) / "drive_c";
  }
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home && *home ? home : "/tmp";
  return base / "Kestrova_VR_Drive" / "SteamVR_Prefix" / "drive_c";
}

std::filesystem::path hostPath(std::string_view windowsPath) {
  std::string rest(windowsPath);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  const bool onDriveC = rest.size() >= 2 && (rest[0] == 'C' || rest[0] == 'c') && rest[1] == ':';
  if (!onDriveC) return rest;
  rest.erase(0, 2);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest.empty() ? driveC() : driveC() / rest;
}

DWORD GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

DWORD GetLastError() { return lastError; }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File File::openAlways(const std::filesystem::path& path) {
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
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    remember(errno);
    return false;
  }
  return true;
}

MappedView::~MappedView() {
  if (data_) ::munmap(data_, size_);
}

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
  if (have < 0 || static_cast<std::uint64_t>(have) < size) {
    remember(have < 0 ? errno : EINVAL);
    return view;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) {
    remember(errno);
    return view;
  }
  view.data_ = p;
  view.size_ = size;
  return view;
}

}  // namespace win32
