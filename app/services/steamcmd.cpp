/*
 * Installs a private copy of steamcmd when no executable one exists at the fixed system-wide path.
 * `install` runs `installBlocking` on a pool thread and turns any thrown `Failure` into an
 * exception on the returned future. `installBlocking` makes the folder, has `fetch` stream the
 * archive into a temporary file through `writeChunk`, and has `unpack` extract it member by
 * member. `unpack` checks each member with `staysInside` and `throughLink` before it writes
 * anything. `scriptIn` and `installedIn` check the file system again at every call, so nothing is
 * cached between an install and a later lookup.
 */
#include "app/services/steamcmd.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

#include <QDir>
#include <QFileInfo>
#include <QPromise>
#include <QTemporaryFile>
#include <QThreadPool>

#include <filesystem>
#include <iterator>
#include <memory>
#include <system_error>

#include "app/core/language.h"
#include "app/core/support.h"

namespace kestrova::SteamCmd {

namespace {

bool executableFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

// One shared refusal for several cases: curl cannot start, the archive is over the size cap, or
// the answer is not 200.
Failure notDownloaded() {
  return Failure(T("steamcmd could not be downloaded from Valve",
                   "Valve から steamcmd をダウンロードできませんでした"));
}

// Transfer state that `fetch` hands to `writeChunk` through `CURLOPT_WRITEDATA`; `bytes` counts
// what has been written so far.
struct Download {
  QFile* file = nullptr;
  qint64 bytes = 0;
  bool tooLarge = false;
};

// Returning anything but `size * count` makes curl abort the transfer with a write error.
// `tooLarge` lets `fetch` report the size cap rather than that write error.
size_t writeChunk(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const qint64 length = static_cast<qint64>(size * count);
  if (download->bytes + length > maxDownloadBytes) {
    download->tooLarge = true;
    return 0;
  }
  // A short disk write also aborts the transfer, and `fetch` then throws curl's own error text.
  if (download->file->write(data, length) != length) return 0;
  download->bytes += length;
  return size * count;
}

struct CurlCloser {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Fetches `from` into `file`; throws the transfer's own error, or the not-downloaded failure
// for any answer but 200.
void fetch(const QUrl& from, QFile& file) {
  // Function-local static, so global curl setup runs once per process. If it fails, every later
  // call throws `notDownloaded`.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, CurlCloser> curl(ready ? curl_easy_init() : nullptr);
  if (!curl) throw notDownloaded();
  // Aggregate initialisation leaves `bytes` at zero and `tooLarge` false; `download` must outlive
  // `curl_easy_perform`, which writes to it through the pointer.
  Download download{&file};
  // curl fills this buffer on failure; it is zeroed first so an empty message can be told apart,
  // and the curl_easy_strerror text is used instead.
  char error[CURL_ERROR_SIZE] = {};
  const QByteArray url = from.toEncoded();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.constData());
  // The first request may be plain http; only redirects are limited further.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may only lead to another secure address.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of holding the download flow for good.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeChunk);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(curl.get());
  // Checked before `code`, because the cap also shows up as a write error from curl.
  if (download.tooLarge) throw notDownloaded();
  if (code != CURLE_OK) {
    throw Failure(error[0] ? QString::fromUtf8(error)
                           : QString::fromUtf8(curl_easy_strerror(code)));
  }
  long status = 0;
  // With redirects followed, this is the status of the last response. Any non-200 answer,
  // including 206 or 304, counts as a failure.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) throw notDownloaded();
  // Buffered bytes must reach the disk before `unpack` reopens the file by name.
  if (!file.flush()) throw Failure(file.errorString());
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
// The disk writer is closed before it is freed, so the pending work libarchive does at close is
// finished.
struct DiskCloser {
  void operator()(archive* a) const {
    archive_write_close(a);
    archive_write_free(a);
  }
};

// A member path that stays inside the destination: relative, without ".." components.
bool staysInside(const char* path) {
  // Examples: "" and null give false, "/usr/x" gives false, "a/../b" gives false, and "a/b" gives
  // true.
  if (!path || !*path) return false;
  const std::filesystem::path p(path);
  if (p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// Whether a folder on the way from `root` to the member is a symbolic link, which a member
// (the archive's own or one left from before) could use to write outside `root`. The folders
// above `root` are the user's and may be links.
bool throughLink(const std::filesystem::path& root, const char* member) {
  // Only folders under `root` are tested, so links in the user's own path above it are allowed.
  std::filesystem::path at = root;
  const std::filesystem::path relative(member);
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    // The last component is skipped, so a member that is itself a symbolic link passes; only the
    // folders leading to it are tested. For "a/b/c", the checks are root/a and root/a/b.
    if (std::next(part) == relative.end()) break;
    at /= *part;
    // A folder that does not exist yet gives an error status that is not a link, so it passes.
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(at, error))) return true;
  }
  return false;
}

QString archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? QString::fromUtf8(text) : QString();
}

// Unpacks a gzip-compressed tar into `folder`. Members that would land outside it, or that are
// neither files, folders nor symbolic links, refuse the whole archive; so does one that unpacks
// beyond `maxUnpackedBytes`.
void unpack(const QString& archivePath, const QString& folder) {
  std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  const QByteArray source = QFile::encodeName(archivePath);
  // 64 KiB is the read block size.
  if (archive_read_open_filename(in.get(), source.constData(), 64 * 1024) != ARCHIVE_OK) {
    throw Failure(archiveError(in.get()));
  }
  std::unique_ptr<archive, DiskCloser> out(archive_write_disk_new());
  // UNLINK removes an existing file before it is replaced; NODOTDOT is a second guard against ".."
  // next to `staysInside`.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // `root` is used to build absolute member paths, so extraction does not depend on the process's
  // working directory.
  const std::filesystem::path root = QFile::encodeName(folder).toStdString();
  const QString unsafe = T("Valve's steamcmd archive holds a file that would land outside %@",
                           "Valve の steamcmd アーカイブに %@ の外へ出るファイルがあります");
  qint64 total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated; only results below ARCHIVE_WARN, failed or fatal, abort the
    // unpacking.
    if (r < ARCHIVE_WARN) throw Failure(archiveError(in.get()));
    const char* name = archive_entry_pathname(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (!staysInside(name) || throughLink(root, name) ||
        (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      throw Failure(formatText(unsafe, {folder}));
    }
    if (const char* link = archive_entry_hardlink(entry)) {
      if (!staysInside(link)) throw Failure(formatText(unsafe, {folder}));
      // A hard-link target is rebased under `root` the same way as the member's own path.
      archive_entry_copy_hardlink(entry, (root / link).c_str());
    }
    archive_entry_copy_pathname(entry, (root / name).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      throw Failure(archiveError(out.get()));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) throw Failure(archiveError(in.get()));
      // `total` adds up data bytes across all members, so many small members together still hit
      // the 1 GiB `maxUnpackedBytes` cap.
      total += static_cast<qint64>(size);
      if (total > maxUnpackedBytes) throw Failure(formatText(unsafe, {folder}));
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
        throw Failure(archiveError(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      throw Failure(archiveError(out.get()));
    }
  }
}

}  // namespace

const QUrl& download() {
  // Built once on first use; later callers get the same object.
  static const QUrl url(
      QStringLiteral("https://steamcdn-a.akamaihd.net/client/installer/steamcmd_osx.tar.gz"));
  return url;
}

QString scriptIn(const QString& systemWidePath, const QString& ownFolder) {
  // Only the system-wide path is checked here. The own-folder path is returned even if nothing is
  // there, and `installedIn` then tests it.
  if (executableFile(systemWidePath)) return systemWidePath;
  return Paths::join(ownFolder, QStringLiteral("steamcmd.sh"));
}

bool installedIn(const QString& systemWidePath, const QString& ownFolder) {
  return executableFile(scriptIn(systemWidePath, ownFolder));
}

QString script() {
  return scriptIn(QString::fromLatin1(systemWide), Paths::steamcmd());
}

bool installed() {
  return installedIn(QString::fromLatin1(systemWide), Paths::steamcmd());
}

void installBlocking(const QUrl& from, const QString& folder) {
  std::error_code error;
  // Succeeds, with no error, when the folder already exists.
  std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
  if (error) throw Failure(folder + QStringLiteral(": ") + QString::fromStdString(error.message()));

  // The XXXXXX is replaced by a unique suffix. The file is deleted when `file` goes out of scope,
  // on success and on a throw alike.
  QTemporaryFile file(QDir::temp().filePath(QStringLiteral("steamcmd-XXXXXX.tar.gz")));
  if (!file.open()) throw Failure(file.errorString());
  fetch(from, file);
  // Closing keeps the temporary file on disk and ends writing before `unpack` opens it by name.
  file.close();
  unpack(file.fileName(), folder);
  // Even a clean unpack fails here unless it produced an executable steamcmd.sh at the top of
  // `folder`.
  if (!executableFile(Paths::join(folder, QStringLiteral("steamcmd.sh")))) {
    throw Failure(T("Valve's steamcmd archive holds no steamcmd.sh",
                    "Valve の steamcmd アーカイブに steamcmd.sh がありません"));
  }
}

QFuture<void> install() {
  // Shared so the promise outlives `install`'s return; the pool task holds the last reference.
  auto promise = std::make_shared<QPromise<void>>();
  // Started before the future is returned, so callers see it as running right away.
  promise->start();
  QFuture<void> future = promise->future();
  // Resolved on the calling thread, not inside the pool task.
  const QString folder = Paths::steamcmd();
  QThreadPool::globalInstance()->start([promise, folder] {
    try {
      installBlocking(download(), folder);
    } catch (...) {
      // Any exception, `Failure` or other, is stored on the future rather than escaping the pool
      // thread.
      promise->setException(std::current_exception());
    }
    // Reached on both paths, so waiters always see the future finish.
    promise->finish();
  });
  return future;
}

}  // namespace kestrova::SteamCmd
