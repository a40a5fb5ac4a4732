#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "quor/common/logging.h"
#include "quor/events/session_log.h"
#include "quor/wired/run.h"
#include "quor/wired/wired.h"

namespace quor::wired {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultPlatformToolsUrl =
    "https://dl.google.com/android/repository/platform-tools-latest-linux.zip";
// The archive is some ten megabytes; an announced or actual size past this is not taken.
constexpr std::size_t kMaxArchiveBytes = 256 * 1024 * 1024;
// What the archive may unpack to, in all: the platform tools unpack to some twenty megabytes,
// while a download within the size above could otherwise unpack to many gigabytes.
constexpr std::uint64_t kMaxUnpackedBytes = 256 * 1024 * 1024;
// The body arrives in chunks of at most this many bytes, one progress event each.
constexpr long kChunkBytes = 65535;

// ---- download ---------------------------------------------------------------------------------

struct CurlCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  std::string body;
  std::optional<std::uint64_t> announced;
  bool too_large = false;
  const std::function<void(float)>* progress = nullptr;
};

// A "Content-Length" that is visible ASCII and a decimal number; anything else announces
// nothing.
std::optional<std::uint64_t> announced_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  for (char c : value) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return parse_decimal_u64(value);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each response of a redirect chain starts with its status line; only the last one counts.
  if (line.starts_with("HTTP/")) t.announced.reset();
  constexpr std::string_view kName = "content-length:";
  if (line.size() >= kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    t.announced = announced_length(line.substr(kName.size()));
    if (t.announced) t.body.reserve(std::min<std::uint64_t>(*t.announced, kMaxArchiveBytes));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.body.size() + n > kMaxArchiveBytes) {
    t.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t.body.append(data, n);
  if (t.announced && *t.progress) {
    (*t.progress)(
        static_cast<float>(static_cast<double>(t.body.size()) / static_cast<double>(*t.announced)));
  }
  return n;
}

Result<std::string> download(const DownloadOptions& options) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const auto context = "Failed to download ADB from " + options.url;

  std::function<void(float)> progress = options.progress;
  if (!progress) {
    progress = [](float fraction) { events::emit_event(events::AdbEvent{fraction}); };
  }
  Transfer t;
  t.progress = &progress;
  std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
  if (!curl) return ContextError("could not create an HTTP client").context(context);
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kChunkBytes);
  // The announced length only reserves room and scales the progress: a length that does not
  // read (negative, or followed by letters) announces nothing and the body is read to the end of
  // the connection, so the server is asked to close it after the response.
  curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  std::unique_ptr<curl_slist, SlistCloser> headers(curl_slist_append(nullptr, "Connection: close"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode code = curl_easy_perform(c);
  if (t.too_large) {
    return ContextError("the archive is larger than " + std::to_string(kMaxArchiveBytes) + " bytes")
        .context(context);
  }
  if (code != CURLE_OK) {
    return ContextError(error[0] ? error : curl_easy_strerror(code)).context(context);
  }
  return std::move(t.body);
}

// ---- unpacking --------------------------------------------------------------------------------

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;

// libarchive leaves the message unset for some failures (a garbled central directory among
// them); a null text must never become a std::string.
ContextError archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return ContextError(text && *text ? text : "the archive could not be read or written");
}

ContextError too_large() {
  return ContextError("the archive unpacks to more than " + std::to_string(kMaxUnpackedBytes) +
                      " bytes");
}

Result<Reader> open_zip(std::string_view bytes) {
  Reader reader(archive_read_new());
  if (!reader) return ContextError("could not create an archive reader");
  archive_read_support_format_zip(reader.get());
  archive_read_support_filter_all(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return archive_failure(reader.get());
  }
  return reader;
}

// A relative path that stays inside the folder it is taken from.
bool stays_inside(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
    return false;
  }
  for (const auto& part : path.lexically_normal()) {
    if (part == "..") return false;
  }
  return true;
}

// An entry's path inside the top folder `top`, or nothing for an entry elsewhere in the
// archive or for the top folder itself. `name` must stay inside (above), so its normal form
// has no "..".
std::optional<fs::path> below_top(const fs::path& name, const fs::path& top) {
  const fs::path normal = name.lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || *part != top) return std::nullopt;
  fs::path inner;
  for (++part; part != normal.end(); ++part) {
    if (!part->empty()) inner /= *part;  // a trailing "/" reads as an empty part
  }
  if (inner.empty()) return std::nullopt;
  return inner;
}

// What becomes of one entry: written at `inner` below the top folder, skipped (it lies
// elsewhere in the archive), or the reason the whole archive is refused.
struct Placement {
  std::optional<fs::path> inner;
  std::optional<std::string> refused;
};

Placement place(archive_entry* entry, const fs::path& top) {
  const char* name_text = archive_entry_pathname(entry);
  if (!name_text) return {{}, "an entry without a name"};
  const fs::path name(name_text);
  if (!stays_inside(name)) return {{}, "the entry " + name.string() + " points outside the folder"};
  auto inner = below_top(name, top);
  if (!inner) return {};
  const std::string outside = "the link " + name.string() + " points outside the folder";
  if (const char* target = archive_entry_hardlink(entry);
      target && (!stays_inside(target) || !below_top(target, top))) {
    return {{}, outside};
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {inner, std::nullopt};
    case AE_IFLNK: {
      // Measured from the top folder, so a link may not lead up beside it either.
      const char* target = archive_entry_symlink(entry);
      if (!target || !stays_inside(inner->parent_path() / target)) return {{}, outside};
      return {inner, std::nullopt};
    }
    default:
      return {{}, "the entry " + name.string() + " is neither a file, a folder nor a link"};
  }
}

Result<void> check_entries(std::string_view bytes, const fs::path& top) {
  auto reader = open_zip(bytes);
  if (!reader) return reader.error();
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return archive_failure(reader->get());
    if (auto placed = place(entry, top); placed.refused) return ContextError(*placed.refused);
  }
}

// Copies one entry's data, drawing its bytes from `left`.
Result<void> copy_data(archive* in, archive* out, std::uint64_t& left) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return archive_failure(in);
    if (size > left) return too_large();
    left -= size;
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
      return archive_failure(out);
    }
  }
}

// Whether `path` is `root` or lies below it; both absolute and without links.
bool within(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// Where the link `name` leads once every link on the way is resolved: "y -> ." and
// "up1 -> y/.." each read as inside the folder, yet together up1 names the folder's parent.
// Checked once all entries are written, so the order of such links in the archive does not
// matter.
bool link_stays_inside(const fs::path& root, const fs::path& name) {
  std::error_code ec;
  const fs::path at = root / name;
  // A later entry may have put a folder or file in its place.
  if (!fs::is_symlink(fs::symlink_status(at, ec))) return true;
  const fs::path target = fs::read_symlink(at, ec);
  if (ec) return false;
  const fs::path folder = fs::canonical(at.parent_path(), ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(folder / target, ec);
  return !ec && within(root, resolved);
}

// Writes the entries below the archive's top folder `top` into `root`, adding each link it
// writes to `links`.
Result<void> write_entries(archive* reader, const fs::path& top, const fs::path& root,
                           std::vector<fs::path>& links) {
  std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
  if (!writer) return ContextError("could not create an archive writer");
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t left = kMaxUnpackedBytes;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archive_failure(reader);
    const Placement placed = place(entry, top);
    if (placed.refused) return ContextError(*placed.refused);
    if (!placed.inner) continue;  // its data is skipped with the next header
    const fs::path& name = *placed.inner;
    // The writer extends a file to its stated size, so that size counts as well as the data.
    const auto stated = static_cast<std::uint64_t>(
        archive_entry_size_is_set(entry) ? std::max<la_int64_t>(0, archive_entry_size(entry)) : 0);
    if (stated > left) return too_large();
    const bool link = archive_entry_filetype(entry) == AE_IFLNK;
    archive_entry_set_pathname(entry, (root / name).c_str());
    if (const char* target = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (root / *below_top(target, top)).c_str());
    }
    // Downloaded programs never become set-user-id or set-group-id.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return archive_failure(writer.get());
    }
    if (link) links.push_back(name);
    const std::uint64_t before = left;
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(reader, writer.get(), left); !copied) return copied.error();
    }
    left = std::min(left, before - stated);
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return archive_failure(writer.get());
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return archive_failure(writer.get());
  return {};
}

const char* kAdbLogTarget = "quor_adb";

}  // namespace

Result<void> unpack_zip(std::string_view bytes, const fs::path& folder, std::string_view top) {
  const fs::path top_folder(top);
  if (auto checked = check_entries(bytes, top_folder); !checked) return checked.error();
  std::error_code ec;
  fs::create_directories(folder / top_folder, ec);
  // Resolved once, so the checks against links below start inside the real folder.
  const auto root = fs::canonical(folder / top_folder, ec);
  if (ec) return ContextError((folder / top_folder).string() + ": " + ec.message());

  auto reader = open_zip(bytes);
  if (!reader) return reader.error();
  std::vector<fs::path> links;
  const auto written = write_entries(reader->get(), top_folder, root, links);
  // On every way out, also when the writing stopped half-way: nothing may be left that leads
  // out of the folder.
  std::optional<std::string> refused;
  for (const auto& name : links) {
    if (link_stays_inside(root, name)) continue;
    fs::remove(root / name, ec);  // the link itself, not what it leads to
    if (!refused) {
      refused = "the link " + (top_folder / name).string() + " points outside the folder";
    }
  }
  if (!written) return written.error();
  if (refused) return ContextError(*refused);
  return {};
}

std::optional<AdbPath> adb_exe_path(const common::Layout& layout) {
  if (run_program(common::exe_file_name("adb"), {})) return common::exe_file_name("adb");
  const auto local = common::local_adb_exe_path(layout);
  std::error_code ec;
  if (fs::exists(local, ec) && !ec) return local.string();
  return std::nullopt;
}

std::string platform_tools_url() {
  if (const char* url = std::getenv("KESTROVA_PLATFORM_TOOLS_URL"); url && *url) return url;
  return std::string(kDefaultPlatformToolsUrl);
}

Result<AdbPath> download_and_install_adb(const common::Layout& layout,
                                         const DownloadOptions& options) {
  if (auto found = adb_exe_path(layout)) return *found;
  auto body = download(options);
  if (!body) return body.error();
  if (auto unpacked = unpack_zip(*body, layout.executables_dir); !unpacked) {
    // What a failed unpack wrote may hold an adb that the next pass would find and run as if
    // it had been installed.
    std::error_code ec;
    fs::remove_all(common::local_adb_exe_path(layout).parent_path(), ec);
    return unpacked.error().context("Failed to install ADB");
  }
  if (auto found = adb_exe_path(layout)) return *found;
  return ContextError("Failed to get ADB path after installation");
}

void stop_adb_server(const AdbPath& adb) {
  if (auto killed = kill_server(adb); !killed) {
    if (common::level_enabled(common::LogLevel::Error)) {
      common::log(common::LogLevel::Error, kAdbLogTarget, killed.error().display());
    }
  }
}

}  // namespace quor::wired
