/*
 * Parses JSON with a nesting cap, prints it compactly with escaped slashes, and reads or replaces
 * whole files through POSIX calls that report an errno instead of throwing. writeAtomically fills
 * a temporary file beside the target with writeAll, gives it newFileMode's permissions, then
 * renames it over the target.
 */
#include "helper/json_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrova::helper {

std::optional<Json> parseJson(std::string_view text) {
  bool tooDeep = false;
  // Refusing a container at the cap makes the parser skip it without building it.
  const Json::parser_callback_t limitDepth = [&tooDeep](int depth, Json::parse_event_t event,
                                                        Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), limitDepth, /*allow_exceptions=*/false);
  // A syntax error yields a discarded value because exceptions are off, while a refused container
  // only sets tooDeep, so both must be checked.
  if (value.is_discarded() || tooDeep) return std::nullopt;
  return value;
}

std::string compactJsonEscapingSlashes(const Json& value) {
  // Outside strings compact JSON has no '/', so every one in the text belongs to a string.
  const std::string plain = value.dump();
  std::string text;
  text.reserve(plain.size());
  for (char c : plain) {
    // For example the string "a/b" is written as "a\/b".
    if (c == '/') text += '\\';
    text += c;
  }
  return text;
}

FileText readWholeFile(const std::string& path) {
  FileText result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      result.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result.error = errno;
      // A failed read drops what was already read, so callers never get partial text together with
      // an error.
      result.text.clear();
      break;
    }
  }
  ::close(fd);
  return result;
}

namespace {

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

mode_t newFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  // The umask can only be read by setting it, so it is restored at once; with umask 022 a new file
  // gets 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

int writeAtomically(const std::string& path, std::string_view text) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  // mkostemp creates the file with mode 0600, so it is set to the target's mode before any text is
  // written.
  if (::fchmod(fd, newFileMode(path)) != 0) error = errno;
  if (!error) error = writeAll(fd, text);
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error) ::unlink(temp.c_str());
  return error;
}

}  // namespace kestrova::helper
