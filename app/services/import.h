#pragma once

// Bringing a game that already lies in another Steam library (a Windows drive, another
// compatibility tool's folder) into the games folder's own library, so the library scan finds
// it as if steamcmd had installed it.

#include <QFuture>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/probes.h"
#include "app/services/library.h"

namespace kestrova {

// A Steam library found from a picked folder, with the apps whose install folder is there,
// sorted by name.
struct ImportableLibrary {
  QString library;
  QList<SteamApp> apps;

  bool operator==(const ImportableLibrary&) const = default;
};

namespace Library {

// The picked folder or one of its three nearest ancestors, the first that holds a library with
// at least one present app. Reads only; never fails.
std::optional<ImportableLibrary> importable(const QString& from);

// Fraction done, 0 to 1; called from any thread.
using Progress = std::function<void(double)>;

// What an import asks of the machine; tests put another machine behind it.
struct ImportOptions {
  std::shared_ptr<const SystemProbes> probes;  // free space and volume ids; none: this machine
  std::chrono::milliseconds progressPeriod{1000};
  QString copyProgram = QStringLiteral("/bin/cp");
};

// Copies one app into `Paths::steamLibrary()` through a hidden ".partial" folder and one
// rename, then its manifest. Throws `Failure` with the text for the user. Runs on the calling
// thread; the copy's progress arrives on another one, and the final 1.0 comes last.
void importAppBlocking(const SteamApp& app, const QString& library, const Progress& progress,
                       const ImportOptions& options = {});
// The same on a background thread; the future ends when the app is in place or carries the
// `Failure`.
QFuture<void> importApp(const SteamApp& app, const QString& library, Progress progress);

// The progress of a real copy, estimated from the destination volume's shrinking free space:
// 0 when space was freed meanwhile, never above 0.99 (only a finished import reports 1).
double copiedFraction(qint64 freeAtStart, qint64 freeNow, qint64 expected);

}  // namespace Library
}  // namespace kestrova
