#pragma once

// Where steamcmd, Valve's command-line Steam client, is found, and the installation of the
// application's own copy from Valve's archive when none is there.

#include <QFuture>
#include <QString>
#include <QUrl>

namespace kestrova::SteamCmd {

// A steamcmd installed system-wide; used when it is an executable file.
inline constexpr char systemWide[] = "/opt/homebrew/bin/steamcmd";
// The archive is refused beyond this size; Valve's is a few megabytes.
inline constexpr qint64 maxDownloadBytes = 256LL * 1024 * 1024;
// And what it unpacks to beyond this.
inline constexpr qint64 maxUnpackedBytes = 1024LL * 1024 * 1024;

// Valve's steamcmd archive for macOS (a gzip-compressed tar).
const QUrl& download();
// The program to run: `systemWide` when executable, else "steamcmd.sh" in `Paths::steamcmd()`.
QString script();
// `script()` names an executable file; tested anew at every call.
bool installed();

// The same two for other locations.
QString scriptIn(const QString& systemWidePath, const QString& ownFolder);
bool installedIn(const QString& systemWidePath, const QString& ownFolder);

// Downloads `download()` and unpacks it into `Paths::steamcmd()`, off the calling thread. The
// future ends with a Failure (the text the user reads) when the folder cannot be made, the
// download fails or is not answered 200, the archive cannot be unpacked safely, or no
// executable steamcmd.sh came out of it.
QFuture<void> install();
// The same from any address into any folder; blocks the caller.
void installBlocking(const QUrl& from, const QString& folder);

}  // namespace kestrova::SteamCmd
