/*
 * Writes whole files through a temporary named "<path>.<pid>.<n>.tmp" beside the target, removes
 * such temporaries whose writer process has died, and turns arbitrary bytes into valid UTF-8. The
 * temporary name is the shared rule: write_file_atomically makes it, and temporary_owner parses it
 * back so remove_stale_temporaries can ask whether its writer still runs.
 */
#include "quor/server_io/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace quor::server_io {

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

bool all_digits(std::string_view text) {
  // At most 18 digits keeps std::stoll below its overflow limit, since eighteen nines is under
  // 2^63; an empty part is rejected.
  return !text.empty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's process id when `name` is "<base>.<pid>.<n>.tmp".
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view base) {
  // Example: base "session.json" and name "session.json.1234.7.tmp" leave "1234.7" after trimming,
  // so the owner is 1234.
  if (!name.starts_with(base) || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_prefix(base.size());
  name.remove_suffix(kTemporarySuffix.size());
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, dot), counter = name.substr(dot + 1);
  if (!all_digits(pid) || !all_digits(counter)) return std::nullopt;
  const long long value = std::stoll(std::string(pid));
  // Zero or negative values would make kill address process groups, and larger ones would not fit
  // pid_t.
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Signal 0 only probes the process; any error but ESRCH counts as running, so a file is kept when
// in doubt.
bool process_runs(pid_t pid) {
  // EPERM: it runs, as another user.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             std::optional<mode_t> mode) {
  // Shared by every call in the process, so concurrent writes of one path get distinct temporary
  // names.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter++) +
         std::string(kTemporarySuffix);
  const auto fail = [&](const char* what) {
    // The text is built before unlink runs, so it carries errno of the failed step, not of the
    // cleanup.
    Status s{std::string(what) + " " + tmp.string() + ": " + std::strerror(errno)};
    ::unlink(tmp.c_str());
    return s;
  };
  // A leftover of an earlier process with the same id would make the exclusive create fail.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Status{"Failed to create " + tmp.string() + ": " + std::strerror(errno)};
  struct stat existing {};
  // An existing target's permission bits are copied; when there is none, the file keeps open's
  // 0666 less the umask.
  if (mode) {
    if (::fchmod(fd, *mode) != 0) {
      ::close(fd);
      return fail("Failed to set the permissions of");
    }
  } else if (::stat(path.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    ::close(fd);
    return fail("Failed to set the permissions of");
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin; a short write advances p and
    // retries the rest.
    if (n <= 0) {
      ::close(fd);
      return fail("Failed to write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the name never points at content not yet on disk.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return fail("Failed to flush");
  }
  if (::close(fd) != 0) return fail("Failed to close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("Failed to rename");
  return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string base = path.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator entries(path.parent_path(), ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto owner = temporary_owner(name, base);
    if (!owner || process_runs(*owner)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after ED
    // and values past U+10FFFF after F4.
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Example: E2 82 then 41 gives valid 2, so one replacement covers both bytes and 41 is read
    // next; C0 gives valid 0 and skips one byte.
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const unsigned char b = byte(i + valid);
      const bool ok = valid == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

}  // namespace quor::server_io
