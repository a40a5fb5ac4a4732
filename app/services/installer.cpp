#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <string_view>

#include "app/services/mapped_file.h"
#include "app/services/redist.h"

namespace kestrova::Redist {
namespace {

// The cabinet signature "MSCF" followed by its reserved field, which is always zero: requiring
// both skips most chance occurrences of the four letters inside program code.
constexpr std::string_view kCabinetStart("MSCF\0\0\0\0", 8);
constexpr int kDeepestNestedUnpack = 3;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closing reports the write errors a file system may hold back until then.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A relative path of plain components only: nothing absolute, no "..", no empty name.
std::optional<QString> safeRelative(const char* pathname) {
  if (!pathname || !*pathname) return std::nullopt;
  const QString path = QString::fromUtf8(pathname);
  if (path.startsWith('/') || path.contains('\\')) return std::nullopt;
  QStringList parts = path.split('/', Qt::SkipEmptyParts);
  parts.removeAll(QStringLiteral("."));
  if (parts.isEmpty() || parts.contains(QStringLiteral(".."))) return std::nullopt;
  return parts.join('/');
}

bool writeWhole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= std::size_t(written);
  }
  return true;
}

bool extractData(archive* a, archive_entry* entry, const QString& target) {
  const QByteArray name = target.toLocal8Bit();
  // A name repeated in the archive: the later entry wins. Whatever lies there is unlinked, so
  // the file is created new (O_EXCL) and never written through a link in its place.
  if (::unlink(name.constData()) != 0 && errno != ENOENT) return false;
  Fd out(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return false;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t end = 0;
  while (true) {
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return false;
    if (offset != end && ::lseek(out.get(), offset, SEEK_SET) < 0) return false;
    if (!writeWhole(out.get(), static_cast<const char*>(block), size)) return false;
    end = offset + la_int64_t(size);
  }
  // A sparse entry may end in a hole that no block covers.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end &&
      ::ftruncate(out.get(), archive_entry_size(entry)) != 0) {
    return false;
  }
  return out.close();
}

bool startsWithCabinet(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  return file.read(4) == "MSCF";
}

}  // namespace

QList<Extent> cabinets(QByteArrayView data) {
  const std::string_view bytes(data.data(), std::size_t(data.size()));
  QList<Extent> found;
  for (std::size_t at = bytes.find(kCabinetStart); at != std::string_view::npos;
       at = bytes.find(kCabinetStart, at + 4)) {
    if (bytes.size() - at < 12) continue;
    const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(bytes[at + i])); };
    const std::uint32_t size = byte(8) | byte(9) << 8 | byte(10) << 16 | byte(11) << 24;
    if (size == 0 || bytes.size() - at < size) continue;
    found.append({qint64(at), qint64(size)});
  }
  return found;
}

QStringList files(const QString& folder) {
  // Depth first, each folder's entries by name, so two runs over the same tree agree. Links
  // are neither followed nor listed: a link in a game folder must not pull in files from
  // elsewhere.
  QStringList result;
  QStringList pending{folder};
  while (!pending.isEmpty()) {
    const QString current = pending.takeLast();
    const QFileInfoList entries = QDir(current).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    QStringList folders;
    for (const QFileInfo& entry : entries) {
      if (entry.isSymLink()) continue;
      if (entry.isDir()) {
        folders.append(entry.filePath());
      } else if (entry.isFile()) {
        result.append(entry.filePath());
      }
    }
    for (auto it = folders.crbegin(); it != folders.crend(); ++it) pending.append(*it);
  }
  return result;
}

bool extract(const QString& archivePath, const QString& folder) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return false;
  archive_read_support_format_all(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_filename(a.get(), archivePath.toLocal8Bit().constData(), 1 << 16) !=
      ARCHIVE_OK) {
    return false;
  }
  const QDir root(folder);
  bool whole = true;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return false;
    const std::optional<QString> relative = safeRelative(archive_entry_pathname(entry));
    const mode_t type = archive_entry_filetype(entry);
    if (!relative || archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      // Refused, like an extractor refusing an entry: the rest still comes out, but the
      // archive as a whole counts as failed.
      whole = false;
      continue;
    }
    const QString target = root.filePath(*relative);
    if (type == AE_IFDIR) {
      if (!root.mkpath(*relative)) whole = false;
      continue;
    }
    if (!root.mkpath(QFileInfo(*relative).path()) || !extractData(a.get(), entry, target)) {
      whole = false;
    }
  }
  return whole;
}

namespace {

// What is left of one top-level unpacking's bounds; nested unpackings draw on the same.
struct Budget {
  int cabinets;
  qint64 bytes;
  bool exhausted = false;
  int skipped = 0;
};

QStringList unpackWithin(const QString& file, const QString& into, int depth, Budget& budget) {
  const QDir dir(into);
  dir.mkpath(".");
  const MappedFile mapped(file);
  if (!mapped.ok()) return {};
  const std::string_view bytes = mapped.bytes();
  if (bytes.size() < 4) return {};
  QList<Extent> extents;
  if (bytes.substr(0, 4) == "MSCF") {
    extents = {{0, qint64(bytes.size())}};
  } else if (bytes.substr(0, 2) == "MZ") {
    // A self-extracting installer carries its cabinets inside or appended to its program.
    extents = cabinets(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  } else {
    return {};
  }

  QStringList result;
  for (qsizetype k = 0; k < extents.size(); ++k) {
    if (!budget.exhausted && (budget.cabinets < 1 || extents[k].size > budget.bytes)) {
      budget.exhausted = true;
    }
    if (budget.exhausted) {
      budget.skipped += int(extents.size() - k);
      break;
    }
    --budget.cabinets;
    budget.bytes -= extents[k].size;

    const QString stem = QStringLiteral("d%1_%2").arg(depth).arg(k);
    const QString cabinet = dir.filePath(stem + ".cab");
    QFile out(cabinet);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      out.write(bytes.data() + extents[k].offset, extents[k].size);
      out.close();
    }
    dir.mkpath(stem);
    // A cabinet that does not come out whole gives nothing, not even its readable members.
    if (!extract(cabinet, dir.filePath(stem))) continue;
    for (const QString& f : files(dir.filePath(stem))) {
      if (depth < kDeepestNestedUnpack && startsWithCabinet(f)) {
        const QString nested =
            dir.filePath(QStringLiteral("n%1_%2_%3").arg(depth).arg(k).arg(result.size()));
        result.append(unpackWithin(f, nested, depth + 1, budget));
      } else {
        result.append(f);
      }
    }
  }
  return result;
}

}  // namespace

QStringList unpack(const QString& file, const QString& into, const Note& note,
                   UnpackBounds bounds) {
  Budget budget{bounds.cabinets, bounds.cabinetBytes};
  QStringList result = unpackWithin(file, into, 0, budget);
  if (budget.skipped > 0 && note) {
    note(QStringLiteral("%1: %2 cabinets not unpacked (at most %3 cabinets and %4 MiB per "
                        "installer)")
             .arg(QFileInfo(file).fileName())
             .arg(budget.skipped)
             .arg(bounds.cabinets)
             .arg(bounds.cabinetBytes >> 20));
  }
  return result;
}

}  // namespace kestrova::Redist
