/*
 * Converts a pair of per-eye tangent sets (left eye, then right) to and from one text line, and
 * stores that line in a file. The writer formats the line, writes it to a temporary file and
 * renames it over the target. The reader reads at most 4096 bytes and passes them to the parser,
 * which accepts only eight numbers that give two valid eyes.
 */
#include "shared/eye_tangents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kestrova {

std::string formatEyeTangents(const EyeTangentPair& t) {
  char line[256];
  std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", t.left[0],
                t.left[1], t.left[2], t.left[3], t.right[0], t.right[1], t.right[2], t.right[3]);
  return line;
}

std::optional<EyeTangentPair> parseEyeTangents(std::string_view text) {
  float values[8];
  int count = 0;
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                                 text[pos] == '\r')) {
      ++pos;
    }
    if (pos == text.size()) break;
    // This check comes after the whitespace skip, so trailing spaces or newlines after the eighth
    // number are accepted, but any ninth token is rejected without being parsed.
    if (count == 8) return std::nullopt;  // a ninth number
    float value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    // from_chars takes no leading '+', so a token it cannot parse rejects the whole text. "inf"
    // and "nan" do parse here and are rejected later by tangentsValid.
    if (ec != std::errc{}) return std::nullopt;
    values[count++] = value;
    pos = static_cast<std::size_t>(end - text.data());
  }
  // Empty or whitespace-only text ends here with count 0.
  if (count != 8) return std::nullopt;
  EyeTangentPair pair;
  std::copy(values, values + 4, pair.left);
  std::copy(values + 4, values + 8, pair.right);
  if (!tangentsValid(pair.left) || !tangentsValid(pair.right)) return std::nullopt;
  return pair;
}

bool writeEyeTangentsFile(const std::filesystem::path& path, const EyeTangentPair& tangents) {
  const std::string line = formatEyeTangents(tangents);
  std::filesystem::path temp = path;
  // The process id in the temporary name keeps two writing processes from sharing one temporary
  // file.
  temp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool closed = ::close(fd) == 0;
  // rename replaces the target in one step. On any failure the temporary file is deleted and the
  // target keeps its old contents.
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

std::optional<EyeTangentPair> readEyeTangentsFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount trims the buffer to the bytes actually read, so a short file leaves no zero bytes for
  // the parser to fail on. A file longer than 4096 bytes is cut off at that point.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parseEyeTangents(text);
}

}  // namespace kestrova
