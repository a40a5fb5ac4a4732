#pragma once

// The game library: Steam app manifests, the libraries the games folder holds, the installed
// games with their program and anti-cheat products. Nothing here reports an error: whatever
// cannot be read is simply absent.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include "app/core/title.h"

namespace kestrova {

// One Steam app manifest ("appmanifest_<id>.acf").
struct SteamApp {
  QString id;
  QString name;
  QString installdir;
  QString manifest;  // the file it was read from
  qint64 sizeOnDisk = 0;

  bool operator==(const SteamApp&) const = default;
};

// An installed app and its folder.
struct InstalledApp {
  SteamApp app;
  QString folder;

  bool operator==(const InstalledApp&) const = default;
};

// Windows Steam's install state of one app.
struct SteamProgress {
  bool done = false;
  std::optional<double> fraction;
};

// An installed game as the Play page lists it.
struct Game {
  QString id;
  QString name;
  QString folder;
  std::optional<QString> exe;  // always none for Half-Life: Alyx, which its own script starts
  std::optional<Title> title;
  QStringList antiCheat;  // sorted, no repeats
  qint64 bytes = 0;

  bool alyx() const { return id == QLatin1String("546560"); }
  bool playable() const { return antiCheat.isEmpty() && (alyx() || exe.has_value()); }
  bool flat() const { return title && title->flat; }
  bool viaWindowsSteam() const { return title && title->windowsSteam; }

  bool operator==(const Game&) const = default;
};

struct ScanResult {
  std::optional<QString> exe;
  QStringList antiCheat;
};

namespace Library {

std::optional<SteamApp> manifest(const QString& path);
// Every readable manifest of a library: its own "steamapps" first, then the "steamapps"
// folders one level below "steamapps/common"; the first manifest of an id wins.
QMap<QString, SteamApp> apps(const QString& library);
// <library>/steamapps/common/<installdir> when it is a folder. An install folder name that
// would lead anywhere else (a separator, "..", an absolute path) is refused.
std::optional<QString> folder(const SteamApp& app, const QString& library);
// The games folder's own Steam library first, then each library inside "qzrt_library".
QMap<QString, InstalledApp> installed();
// Catalog titles that Windows Steam installs, once it has finished installing them.
QMap<QString, InstalledApp> windowsSteamGames();
std::optional<SteamProgress> windowsSteamProgress(const QString& id);

// Words that mark a program as a helper rather than the game.
const QStringList& helpers();
// Lower-case name fragment -> anti-cheat product it reveals.
const QList<std::pair<QString, QString>>& antiCheat();
// Walks the game folder once: the program to start and the anti-cheat products shipped.
ScanResult scan(const QString& folder, const QString& name, const std::optional<QString>& exe);

}  // namespace Library
}  // namespace kestrova
