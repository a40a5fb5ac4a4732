#pragma once

// One entry of the built-in catalog of known games. The record is read by game sessions and the
// model; the catalog itself (`all`, `named`) is compiled into the game library (app/services).

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrova {

struct Title {
  // Who installs a title.
  enum class Source { steamcmd, windowsSteam };

  QString id;  // Steam app id
  QString name;
  qint64 bytes = 0;  // installed size, also the expected download size
  bool free = false;
  std::optional<QString> exe;  // file name of the program, a hint for the scan
  QString summary;             // in the interface language
  bool works = false;          // known to play through
  bool flat = false;           // can be played in a window on the computer
  QStringList args;            // after the program's path in every mode
  QStringList vrArgs;          // after `args` when not flat
  std::optional<QString> captureProxy;  // the game's own OpenVR client library, install-relative
  bool launcher = false;                // opens its own launcher first
  std::optional<QString> gameExe;  // the program as runtime log lines and command lines name it
  bool windowsSteam = false;       // installed and started by Windows Steam in the runtime

  Source source() const { return windowsSteam ? Source::windowsSteam : Source::steamcmd; }

  // A title is its Steam app id: two entries with one id are the same title.
  bool operator==(const Title& other) const { return id == other.id; }

  // The Steam app id of SteamVR.
  static inline const QString steamVR = QStringLiteral("250820");
  // The catalog, in its fixed order (the model sorts installed games by it); built on first use.
  static const QList<Title>& all();
  // The first entry whose id is exactly `id`.
  static std::optional<Title> named(const QString& id);
};

inline size_t qHash(const Title& title, size_t seed = 0) { return qHash(title.id, seed); }

}  // namespace kestrova
