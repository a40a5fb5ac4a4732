#pragma once

// One entry of the built-in catalog of known games, as the game sessions read it. The catalog
// itself (its entries and look-ups) belongs to the game library.

#include <QString>
#include <QStringList>

#include <optional>

namespace kestrova {

struct Title {
  QString id;  // Steam app id
  QString name;
  qint64 bytes = 0;                     // download size, for the space checks
  std::optional<QString> exe;           // file name of the program, a hint for the scan
  bool flat = false;                    // can be played in a window on the computer
  bool windowsSteam = false;            // installed and started by Windows Steam in the runtime
  QStringList args;                     // after the program's path in every mode
  QStringList vrArgs;                   // after `args` when not flat
  std::optional<QString> captureProxy;  // the game's own OpenVR client library, install-relative
  bool launcher = false;                // opens its own launcher first
  std::optional<QString> gameExe;  // the program as runtime log lines and command lines name it

  bool operator==(const Title&) const = default;
};

}  // namespace kestrova
