/*
 * Reads Steam app manifests and finds the games they describe. Each manifest field is taken by one
 * case-insensitive pattern match over the whole file, and a manifest counts only when it has an
 * app id. `apps` gathers a library's manifests; `folder` turns an app's install folder name into a
 * folder that must exist. `installed` and `windowsSteamGames` combine the two over their
 * libraries. Each one checks its libraries in a fixed order, and the first entry for an id is
 * kept.
 */
#include "app/services/library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <charconv>

#include "app/core/support.h"

namespace kestrova::Library {
namespace {

// Each pattern is applied once to the whole manifest: the first match wins, whatever block it
// lies in, and keys match in any letter case.
QString capture(const QString& text, const char* key, const char* value = "[^\"]*") {
  // The key in quotes, then whitespace, then the value in quotes. For example, `"appid"  "70"`
  // captures 70. The default value pattern stops at the first quote.
  const QRegularExpression pattern(
      QStringLiteral("\"%1\"\\s+\"(%2)\"").arg(QLatin1String(key), QLatin1String(value)),
      QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = pattern.match(text);
  return match.hasMatch() ? match.captured(1) : QString();
}

std::optional<QString> readText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromUtf8(file.readAll());  // invalid sequences become U+FFFD
}

// An optional sign, then decimal digits only, within the signed 64-bit range; else 0.
qint64 parseSize(const QString& text) {
  QByteArray digits = text.toLatin1();
  if (text.size() != digits.size()) return 0;
  if (digits.startsWith('+')) digits.remove(0, 1);
  const char* begin = digits.constData();
  const char* end = begin + digits.size();
  // A leading '-' stays in the text for from_chars, so "-5" gives -5, while "-", "+" and "12a"
  // give 0.
  const char* first = begin < end && *begin == '-' ? begin + 1 : begin;
  if (first == end) return 0;
  for (const char* p = first; p != end; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  qint64 value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // A number outside the qint64 range makes from_chars report an error and gives 0, for example
  // "9223372036854775808".
  return ec == std::errc{} && ptr == end ? value : 0;
}

QStringList listing(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                    QDir::NoDotAndDotDot,
                                QDir::Name);
}

bool safeInstallDir(const QString& installdir) {
  return !installdir.isEmpty() && !installdir.contains('/') && !installdir.contains('\\') &&
         installdir != QLatin1String("..") && installdir != QLatin1String(".") &&
         !QDir::isAbsolutePath(installdir);
}

}  // namespace

std::optional<SteamApp> manifest(const QString& path) {
  const std::optional<QString> text = readText(path);
  if (!text) return std::nullopt;
  SteamApp app;
  app.id = capture(*text, "appid");
  if (app.id.isEmpty()) return std::nullopt;
  app.name = capture(*text, "name");
  app.installdir = capture(*text, "installdir");
  app.sizeOnDisk = parseSize(capture(*text, "SizeOnDisk"));
  app.manifest = path;
  return app;
}

QMap<QString, SteamApp> apps(const QString& library) {
  QStringList candidates;
  const QString steamapps = Paths::join(library, "steamapps");
  // The top-level manifests come first in the candidate list, so they win over nested ones that
  // have the same id.
  for (const QString& name : listing(steamapps)) candidates.append(Paths::join(steamapps, name));
  const QString common = Paths::join(steamapps, "common");
  for (const QString& entry : listing(common)) {
    const QString nested = Paths::join(Paths::join(common, entry), "steamapps");
    for (const QString& name : listing(nested)) candidates.append(Paths::join(nested, name));
  }

  QMap<QString, SteamApp> result;
  for (const QString& path : candidates) {
    const QString name = QFileInfo(path).fileName();
    // The part after the last dot must be exactly "acf", so "appmanifest_70.acf.bak" is skipped.
    const qsizetype dot = name.lastIndexOf('.');
    if (!name.startsWith(QLatin1String("appmanifest_")) || dot < 0 ||
        name.mid(dot + 1) != QLatin1String("acf")) {
      continue;
    }
    if (std::optional<SteamApp> app = manifest(path); app && !result.contains(app->id)) {
      result.insert(app->id, *app);
    }
  }
  return result;
}

std::optional<QString> folder(const SteamApp& app, const QString& library) {
  if (!safeInstallDir(app.installdir)) return std::nullopt;
  // The folder is only ever a direct child of steamapps/common, because safeInstallDir refuses
  // separators, "." and "..".
  const QString candidate = Paths::join(Paths::join(library, "steamapps/common"), app.installdir);
  return QFileInfo(candidate).isDir() ? std::optional<QString>(candidate) : std::nullopt;
}

QMap<QString, InstalledApp> installed() {
  QMap<QString, InstalledApp> result;
  const QString own = Paths::steamLibrary();
  for (const SteamApp& app : apps(own)) {
    // Apps in the games folder's own library count only when their install folder exists.
    if (std::optional<QString> place = folder(app, own)) result.insert(app.id, {app, *place});
  }
  const QString libraries = Paths::join(Paths::drive(), "qzrt_library");
  for (const QString& entry : listing(libraries)) {
    const QString library = Paths::join(libraries, entry);
    for (const SteamApp& app : apps(library)) {
      if (result.contains(app.id)) continue;
      // An app in a qzrt_library library is listed even without its folder; the library path then
      // stands in as its folder. Ids already found in the own library are not replaced.
      result.insert(app.id, {app, folder(app, library).value_or(library)});
    }
  }
  return result;
}

std::optional<SteamProgress> windowsSteamProgress(const QString& id) {
  const std::optional<QString> text =
      readText(Paths::join(Paths::windowsSteam(), "steamapps/appmanifest_" + id + ".acf"));
  if (!text) return std::nullopt;
  SteamProgress progress;
  bool ok = false;
  // Flags beyond the signed 64-bit range read as 0: the app counts as still installing.
  const qint64 flags = capture(*text, "StateFlags", "[0-9]+").toLongLong(&ok);
  // The app counts as done only when the flag bit with value 4 is set.
  progress.done = ok && (flags & 4) != 0;
  const QString total = capture(*text, "BytesToDownload", "[0-9]+");
  const double totalBytes = total.isEmpty() ? 0 : total.toDouble();
  if (totalBytes > 0) {
    const QString done = capture(*text, "BytesDownloaded", "[0-9]+");
    const double doneBytes = done.isEmpty() ? 0 : done.toDouble();
    // With no total, or a total of 0, the fraction stays empty. Otherwise it is capped at 1, so
    // 300 of 200 bytes gives 1.0.
    progress.fraction = std::min(doneBytes / totalBytes, 1.0);
  }
  return progress;
}

QMap<QString, InstalledApp> windowsSteamGames() {
  QMap<QString, InstalledApp> result;
  const QString library = Paths::windowsSteam();
  for (const SteamApp& app : apps(library)) {
    const std::optional<Title> title = Title::named(app.id);
    // Only catalog titles marked for Windows Steam are kept.
    if (!title || !title->windowsSteam) continue;
    const std::optional<QString> place = folder(app, library);
    if (!place) continue;
    // An app whose manifest reads as unfinished is skipped. When that manifest cannot be read at
    // all, the app is kept.
    if (const auto progress = windowsSteamProgress(app.id); progress && !progress->done) continue;
    result.insert(app.id, {app, *place});
  }
  return result;
}

}  // namespace kestrova::Library
