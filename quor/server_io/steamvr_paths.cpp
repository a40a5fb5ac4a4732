/*
 * Reads and edits the SteamVR paths file under the home folder's Library/Application
 * Support/openvr. Its bytes are decoded by byte order mark, parsed with a nesting bound, and read
 * for the runtime folder or the external driver folders. Each call reads the file anew and holds
 * nothing between calls. update_external_drivers reads the list, adds or removes folders, and
 * writes the whole JSON back through an atomic replace, keeping every other key as read.
 */
#include "quor/server_io/steamvr_paths.h"

#include <iconv.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "quor/server_io/files.h"

namespace quor::server_io {

namespace {

using Json = nlohmann::json;

// JSON nesting deeper than this is refused: the file is small and flat.
constexpr int kMaxDepth = 128;

// The error for a value the file or the system does not have: no home folder, or no runtime or
// external_drivers key.
ContextError unexpected_none() {
  return ContextError("Unexpected None");
}

std::string os_error_text(int error) {
  // strerror's text followed by the number, for example "No such file or directory (os error 2)".
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::optional<std::filesystem::path> home_dir() {
  // HOME wins when it is set and not empty. Otherwise the user's entry in the password database is
  // used, giving nullopt when that lookup fails or has no home folder.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

ServiceResult<std::string> utf16_to_utf8(std::string_view bytes, const char* encoding) {
  iconv_t cd = ::iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return ContextError(os_error_text(errno));
  // Each 2-byte UTF-16 unit gives at most 3 UTF-8 bytes and each 4-byte pair gives 4, so twice the
  // input plus 16 is enough: 4 input bytes need at most 6 of the 24. The unused tail is cut off
  // below.
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  const std::size_t r = ::iconv(cd, &in, &in_left, &dst, &out_left);
  ::iconv_close(cd);
  // Any conversion failure, or input left over such as an odd final byte, is reported as invalid
  // text in that encoding.
  if (r == static_cast<std::size_t>(-1) || in_left != 0) {
    return ContextError("invalid " + std::string(encoding) + " text");
  }
  out.resize(out.size() - out_left);
  return out;
}

ServiceResult<std::string> decode_text(std::string bytes) {
  auto starts = [&](std::string_view mark) { return bytes.compare(0, mark.size(), mark) == 0; };
  // A UTF-8 byte order mark is dropped, and the two UTF-16 marks choose the byte order for
  // conversion. Without a mark, the bytes pass as they are.
  if (starts("\xEF\xBB\xBF")) return bytes.substr(3);
  if (starts("\xFF\xFE")) return utf16_to_utf8(std::string_view(bytes).substr(2), "UTF-16LE");
  if (starts("\xFE\xFF")) return utf16_to_utf8(std::string_view(bytes).substr(2), "UTF-16BE");
  return bytes;  // the JSON reader refuses invalid UTF-8
}

// Paths are sometimes written with doubled backslashes; each pair reads as one.
std::string undouble_backslashes(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Two backslashes in a row give one, and three give two: the pair collapses and the third is
    // copied.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

std::vector<std::filesystem::path> path_texts(const Json& array) {
  std::vector<std::filesystem::path> out;
  for (const auto& element : array) {
    // Elements that are not strings are skipped without an error.
    if (element.is_string()) out.emplace_back(undouble_backslashes(element.get<std::string>()));
  }
  return out;
}

ServiceResult<Json> parse_limited(const std::string& text) {
  int depth = 0;
  bool too_deep = false;
  Json::parser_callback_t limit = [&](int d, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      // depth is the nesting of the value being opened, with the top object at 1. Once it passes
      // kMaxDepth, the callback returns false for every later event, and the result is refused
      // below.
      depth = d + 1;
      if (depth > kMaxDepth) too_deep = true;
    }
    return !too_deep;
  };
  try {
    Json value = Json::parse(text, limit);
    // Checked after the parse, since the parse still yields a value; the flag alone decides.
    if (too_deep) return ContextError("JSON nested too deeply");
    return value;
  } catch (const Json::exception& e) {
    return ContextError(e.what());
  }
}

// Every update of the driver list starts here: the file's JSON and its driver folders.
struct DriverList {
  Json value;
  std::vector<std::filesystem::path> folders;
};

ServiceResult<DriverList> read_driver_list() {
  auto value = read_vrpath_json();
  if (!value) return value.error();
  const auto drivers = value->find("external_drivers");
  // A missing key is an error, while a key that is not an array reads as no folders.
  if (drivers == value->end()) return unexpected_none();
  auto folders = drivers->is_array() ? path_texts(*drivers) : std::vector<std::filesystem::path>{};
  return DriverList{std::move(*value), std::move(folders)};
}

}  // namespace

ServiceResult<std::filesystem::path> vrpath_file_path() {
  const auto home = home_dir();
  if (!home) return unexpected_none();
  // The file must already exist even for writing, so write_vrpath_json never creates it.
  auto path = *home / "Library/Application Support" / "openvr/openvrpaths.vrpath";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) {
    return ContextError(path.string() + " does not exist");
  }
  return path;
}

ServiceResult<Json> read_vrpath_json() {
  auto path = vrpath_file_path();
  if (!path) return path.error();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return ContextError(os_error_text(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ContextError(os_error_text(errno));
  auto text = decode_text(std::move(bytes));
  if (!text) return text.error();
  return parse_limited(*text);
}

ServiceResult<void> write_vrpath_json(const Json& value) {
  // Texts that are not UTF-8 (a path taken from the file system) come out with the
  // replacement character.
  const std::string buffer = value.dump(2, ' ', false, Json::error_handler_t::replace);
  auto path = vrpath_file_path();
  if (!path) return path.error();
  if (auto written = write_file_atomically(*path, buffer); !written.ok()) {
    return ContextError(*written.error);
  }
  return {};
}

ServiceResult<std::filesystem::path> steamvr_root_dir() {
  auto value = read_vrpath_json();
  if (!value) return value.error();
  const auto runtime = value->find("runtime");
  if (runtime == value->end() || !runtime->is_array()) return unexpected_none();
  auto folders = path_texts(*runtime);
  if (folders.empty()) return unexpected_none();
  return folders.front();
}

ServiceResult<std::vector<std::filesystem::path>> external_drivers_list() {
  auto list = read_driver_list();
  if (!list) return list.error();
  return std::move(list->folders);
}

ServiceResult<void> update_external_drivers(const std::vector<std::filesystem::path>& paths,
                                            bool register_drivers) {
  auto list = read_driver_list();
  if (!list) return list.error();
  // A set, so duplicates collapse and the list is written back sorted by path. Adding a folder
  // already present, or removing an absent one, is not an error.
  std::set<std::filesystem::path> folders(list->folders.begin(), list->folders.end());
  for (const auto& path : paths) {
    if (register_drivers) {
      folders.insert(path);
    } else {
      folders.erase(path);
    }
  }
  Json drivers = Json::array();
  for (const auto& folder : folders) drivers.push_back(folder.string());
  // Only external_drivers is replaced; every other key is written back as read.
  list->value["external_drivers"] = std::move(drivers);
  return write_vrpath_json(list->value);
}

}  // namespace quor::server_io
