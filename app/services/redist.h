#pragma once

// The Windows runtime DLLs the games need, gathered from the Steam folders on the games drive:
// which names are wanted, the few facts read from a Windows executable, taking installers
// apart, and the collection into `Paths::redist()` with its "manifest.json". No state is kept;
// every function may be called from any thread.

#include <QByteArrayView>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace kestrova::Redist {

// A file version: four numbers (major, minor, build, revision) when the file holds one.
using Version = std::optional<QList<int>>;

// The facts read from one Windows executable or DLL.
struct PE {
  std::uint16_t machine = 0;  // 0x8664 is x64, the only kind gathered
  Version version;
  std::optional<QString> originalName;  // "OriginalFilename" of the version information

  bool operator==(const PE&) const = default;
};

inline constexpr std::uint16_t kMachineX64 = 0x8664;

// The wanted names, lower-case fnmatch patterns.
const QStringList& wanted();
bool isWanted(const QString& name);
// The facts of the file at `path`, or nothing when it is not a readable PE file.
std::optional<PE> peInfo(const QString& path);
// The name under which a DLL taken out of an installer is gathered.
QString dllName(const QString& path, const PE& pe);
// Whether `a` is strictly newer than `b`; an absent version counts as [0].
bool newer(const Version& a, const Version& b);

// Where a cabinet archive lies inside a larger file, in bytes from the file's start.
struct Extent {
  qint64 offset = 0;
  qint64 size = 0;

  bool operator==(const Extent&) const = default;
};

// Every acceptable cabinet in `data`, by offset; cabinets inside others are listed too.
QList<Extent> cabinets(QByteArrayView data);
// Every regular file below `folder`, hidden ones included, in enumeration order.
QStringList files(const QString& folder);
// Extracts the archive at `archive` below `folder`. Only folders and regular files are
// written: an entry with an absolute path, a ".." component, a link or a device makes the
// whole archive fail. Returns false when the archive cannot be read or extracted whole.
bool extract(const QString& archive, const QString& folder);
// What one top-level unpacking may write, nested ones included: cabinet files, and bytes (the
// cabinet copies and what is extracted from them together) and files (folders included). Every
// "MSCF" whose size field fits is a cabinet, also inside another cabinet's extent, and a small
// compressed member may stand for a large file, so a hostile file would otherwise fill the disk.
struct UnpackBounds {
  int cabinets = 64;
  qint64 bytes = qint64(1) << 30;
  int files = 4096;
};

// Called with a line about the unpacking when cabinets were stopped or skipped; on its thread.
using Note = std::function<void(const QString&)>;

// Takes an installer or cabinet apart below `into` and returns the extracted files, nested
// cabinets (up to four levels in all) replaced by their contents. Never fails: what cannot be
// read or extracted contributes nothing. A cabinet whose extent lies wholly inside one extracted
// already is not extracted again. Once `bounds` is reached the extraction under way stops and
// gives nothing (what it wrote, and its cabinet's copy, are removed), the remaining cabinets
// are skipped, and `note` says how many.
QStringList unpack(const QString& file, const QString& into, const Note& note = {},
                   UnpackBounds bounds = {});

// One candidate copy of a wanted DLL.
struct Found {
  QString name;  // lower case; the key copies compete under and the gathered file's name
  Version version;
  QString file;    // the bytes to copy
  QString source;  // for the manifest: relative to the games drive, " (installer)" appended
                   // for a DLL taken out of an installer

  bool operator==(const Found&) const = default;
};

// `collect` calls its note once per installer, with its file name, just before it is
// unpacked, and with the unpacking's own lines; on the thread that runs the collection.

// `path` relative to the games drive, or whole when it lies elsewhere.
QString relative(const QString& path);
// The copy taken for each name under the roots: the first acceptable one, replaced by each
// later one that is newer. Installers are unpacked below `work`, one at a time, each one's
// folder removed once its DLLs are taken; only taken DLLs are copied out of them (into
// `work`/"keep"), and a kept copy is removed again when a newer one replaces it.
QList<Found> candidates(const QStringList& roots, const QString& work, const Note& note);
// One whole collection on the calling thread: the newest 64-bit copy of each wanted DLL into
// `Paths::redist()` with "manifest.json" beside them. Returns the number gathered; throws
// `Failure` when the destination cannot be written. Two collections must not run at once.
int collectBlocking(const Note& note = {});
// The same on a background thread; the future carries the count or the `Failure`.
QFuture<int> collect(Note note = {});
// The number of DLLs "manifest.json" in `Paths::redist()` lists, read at every call; 0 when
// it is missing or not of the expected form.
int count();

}  // namespace kestrova::Redist
