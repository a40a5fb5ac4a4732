#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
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

// What is left of one top-level unpacking's bounds; nested unpackings draw on the same. Bytes
// count the cabinet copies and everything extracted from them; files count every file and
// folder an extraction creates.
struct Budget {
  int cabinets;
  qint64 bytes;
  int files;
  bool exhausted = false;
  int skipped = 0;

  bool take(qint64 size, int count = 0) {
    if (size > bytes || count > files) return false;
    bytes -= size;
    files -= count;
    return true;
  }
};

enum class Extracted { Whole, Failed, OverBudget };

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

Extracted extractData(archive* a, archive_entry* entry, const QString& target, Budget* budget) {
  const QByteArray name = target.toLocal8Bit();
  // A name repeated in the archive: the later entry wins. Whatever lies there is unlinked, so
  // the file is created new (O_EXCL) and never written through a link in its place.
  if (::unlink(name.constData()) != 0 && errno != ENOENT) return Extracted::Failed;
  Fd out(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return Extracted::Failed;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t end = 0;
  la_int64_t furthest = 0;
  while (true) {
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return Extracted::Failed;
    // A hole skipped over counts like the bytes written, so the file's length stays within
    // what was charged.
    if (budget && !budget->take(qint64(size) + std::max<qint64>(0, offset - end))) {
      return Extracted::OverBudget;
    }
    if (offset != end && ::lseek(out.get(), offset, SEEK_SET) < 0) return Extracted::Failed;
    if (!writeWhole(out.get(), static_cast<const char*>(block), size)) return Extracted::Failed;
    end = offset + la_int64_t(size);
    furthest = std::max(furthest, end);
  }
  // A sparse entry may end in a hole that no block covers.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > furthest) {
    if (budget && !budget->take(archive_entry_size(entry) - furthest)) {
      return Extracted::OverBudget;
    }
    if (::ftruncate(out.get(), archive_entry_size(entry)) != 0) return Extracted::Failed;
  }
  return out.close() ? Extracted::Whole : Extracted::Failed;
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

namespace {

// Extracts as `extract` does; with a budget, an archive that would pass it stops there.
Extracted extractWithin(const QString& archivePath, const QString& folder, Budget* budget) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return Extracted::Failed;
  archive_read_support_format_all(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_filename(a.get(), archivePath.toLocal8Bit().constData(), 1 << 16) !=
      ARCHIVE_OK) {
    return Extracted::Failed;
  }
  const QDir root(folder);
  bool whole = true;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return Extracted::Failed;
    const std::optional<QString> relative = safeRelative(archive_entry_pathname(entry));
    const mode_t type = archive_entry_filetype(entry);
    if (!relative || archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      // Refused, like an extractor refusing an entry: the rest still comes out, but the
      // archive as a whole counts as failed.
      whole = false;
      continue;
    }
    const QString parent = QFileInfo(*relative).path();
    // The entry and, when its folder is new, every folder on the way (at most).
    const int created = 1 + (root.exists(parent) ? 0 : int(relative->count('/')));
    if (budget && !budget->take(0, created)) return Extracted::OverBudget;
    const QString target = root.filePath(*relative);
    if (type == AE_IFDIR) {
      if (!root.mkpath(*relative)) whole = false;
      continue;
    }
    if (!root.mkpath(parent)) {
      whole = false;
      continue;
    }
    switch (extractData(a.get(), entry, target, budget)) {
      case Extracted::Whole:
        break;
      case Extracted::Failed:
        whole = false;
        break;
      case Extracted::OverBudget:
        return Extracted::OverBudget;
    }
  }
  return whole ? Extracted::Whole : Extracted::Failed;
}

}  // namespace

bool extract(const QString& archivePath, const QString& folder) {
  return extractWithin(archivePath, folder, nullptr) == Extracted::Whole;
}

namespace {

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
  // The extents that came out whole. An extent wholly inside one of them holds bytes extracted
  // already (a stored cabinet inside another comes out as a nested file anyway); extracting
  // them again would let one file's headers multiply what the unpacking writes.
  QList<Extent> extracted;
  for (qsizetype k = 0; k < extents.size(); ++k) {
    const Extent& extent = extents[k];
    const bool inside = std::any_of(extracted.cbegin(), extracted.cend(), [&](const Extent& e) {
      return extent.offset >= e.offset && extent.offset + extent.size <= e.offset + e.size;
    });
    if (inside) continue;
    if (!budget.exhausted && (budget.cabinets < 1 || !budget.take(extent.size))) {
      budget.exhausted = true;
    }
    if (budget.exhausted) {
      ++budget.skipped;
      continue;
    }
    --budget.cabinets;

    const QString stem = QStringLiteral("d%1_%2").arg(depth).arg(k);
    const QString cabinet = dir.filePath(stem + ".cab");
    QFile out(cabinet);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      out.write(bytes.data() + extent.offset, extent.size);
      out.close();
    }
    dir.mkpath(stem);
    // A cabinet that does not come out whole gives nothing, not even its readable members.
    const Extracted outcome = extractWithin(cabinet, dir.filePath(stem), &budget);
    if (outcome == Extracted::OverBudget) {
      // Nothing of a stopped extraction is returned, so its part-written files and its
      // cabinet would only hold the disk until the whole collection ends.
      QDir(dir.filePath(stem)).removeRecursively();
      QFile::remove(cabinet);
      budget.exhausted = true;
      ++budget.skipped;
      continue;
    }
    if (outcome == Extracted::Failed) continue;
    extracted.append(extent);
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
  Budget budget{bounds.cabinets, bounds.bytes, bounds.files};
  QStringList result = unpackWithin(file, into, 0, budget);
  if (budget.skipped > 0 && note) {
    note(QStringLiteral("%1: %2 cabinets not unpacked (at most %3 cabinets, %4 files and %5 MiB "
                        "per installer)")
             .arg(QFileInfo(file).fileName())
             .arg(budget.skipped)
             .arg(bounds.cabinets)
             .arg(bounds.files)
             .arg(bounds.bytes >> 20));
  }
  return result;
}

}  // namespace kestrova::Redist
