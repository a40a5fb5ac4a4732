#include "app/services/import.h"

#include <QDir>
#include <QFileInfo>
#include <QPromise>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/core/language.h"
#include "app/core/support.h"

namespace kestrova::Library {
namespace {

namespace fs = std::filesystem;

// The picked folder may be the library itself, its "steamapps", its "steamapps/common" or a
// game folder inside that.
constexpr int kCandidates = 4;
// A game copy has no time limit; cp's messages about a whole game tree are kept to 1 MiB.
constexpr RunLimits kCopyLimits{std::nullopt, 1 << 20};

Failure fileError(const QString& path, const std::error_code& error) {
  return Failure(path + ": " + QString::fromStdString(error.message()));
}

// The manifest's id becomes part of a file name in the library; a Steam app id is a number,
// and anything else could name a file outside it.
bool plainID(const QString& id) {
  return !id.isEmpty() &&
         std::all_of(id.begin(), id.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Reports the estimated progress of a real copy until it is stopped; one last estimate follows
// the stop request, so the final sleep cut short still counts.
class CopyWatcher {
 public:
  CopyWatcher(std::shared_ptr<const SystemProbes> probes, qint64 freeAtStart, qint64 expected,
              Progress progress, std::chrono::milliseconds period)
      : thread_([=, this](std::stop_token stop) {
          run(stop, probes, freeAtStart, expected, progress, period);
        }) {}

  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  ~CopyWatcher() { stop(); }

 private:
  void run(std::stop_token stop, const std::shared_ptr<const SystemProbes>& probes,
           qint64 freeAtStart, qint64 expected, const Progress& progress,
           std::chrono::milliseconds period) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, stop, period, [] { return false; });
      }
      const qint64 freeNow = probes->freeSpace(Paths::steamLibrary()).value_or(freeAtStart);
      if (progress) progress(copiedFraction(freeAtStart, freeNow, expected));
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: starts after the members it uses exist
};

}  // namespace

std::optional<ImportableLibrary> importable(const QString& from) {
  QString candidate = QDir::cleanPath(from);
  for (int i = 0; i < kCandidates; ++i) {
    QList<SteamApp> present;
    for (const SteamApp& app : apps(candidate)) {
      if (folder(app, candidate)) present.append(app);
    }
    if (!present.isEmpty()) {
      // By Unicode scalar values, so capitals come first and no locale rule applies.
      std::stable_sort(present.begin(), present.end(), [](const SteamApp& a, const SteamApp& b) {
        return a.name.toUcs4() < b.name.toUcs4();
      });
      return ImportableLibrary{candidate, present};
    }
    candidate = QFileInfo(candidate).path();
  }
  return std::nullopt;
}

double copiedFraction(qint64 freeAtStart, qint64 freeNow, qint64 expected) {
  const double copied = std::max(double(freeAtStart) - double(freeNow), 0.0);
  return std::min(copied / double(std::max<qint64>(expected, 1)), 0.99);
}

void importAppBlocking(const SteamApp& app, const QString& library, const Progress& progress,
                       const ImportOptions& options) {
  const std::optional<QString> source = folder(app, library);
  if (!source || !plainID(app.id)) {
    throw Failure(TF("%@ is not in that folder", "%@ はそのフォルダにありません", app.name));
  }
  const QString parent = Paths::join(Paths::steamLibrary(), "steamapps/common");
  std::error_code error;
  fs::create_directories(parent.toStdString(), error);
  if (error) throw fileError(parent, error);

  const QString destination = Paths::join(parent, app.installdir);
  if (fs::exists(fs::symlink_status(destination.toStdString(), error))) {
    throw Failure(TF("%@ is already there", "%@ はもう入っています", app.name));
  }
  // Hidden and unfinished until the rename below: the library scan never sees half a game.
  const QString partial = Paths::join(parent, "." + app.installdir + ".partial");
  fs::remove_all(partial.toStdString(), error);

  const std::shared_ptr<const SystemProbes> probes =
      options.probes ? options.probes : std::make_shared<const SystemProbes>();
  const std::optional<quint64> sourceVolume = probes->volumeID(*source);
  const std::optional<quint64> destinationVolume = probes->volumeID(parent);
  Output copy;
  if (sourceVolume && destinationVolume && *sourceVolume == *destinationVolume) {
    // A clone where the file system shares blocks between copies, a plain copy elsewhere.
    copy = runBlocking(options.copyProgram, {"--reflink=auto", "-R", "--", *source, partial},
                       std::nullopt, kCopyLimits);
  } else {
    const qint64 freeAtStart = probes->freeSpace(parent).value_or(0);
    CopyWatcher watcher(probes, freeAtStart, std::max<qint64>(app.sizeOnDisk, 1), progress,
                        options.progressPeriod);
    copy =
        runBlocking(options.copyProgram, {"-R", "--", *source, partial}, std::nullopt, kCopyLimits);
    watcher.stop();
  }
  if (copy.status != 0) {
    fs::remove_all(partial.toStdString(), error);
    throw Failure(
        copy.text.trimmed().isEmpty()
            ? QStringLiteral("%1: exit status %2").arg(options.copyProgram).arg(copy.status)
            : copy.text);
  }

  fs::rename(partial.toStdString(), destination.toStdString(), error);
  if (error) throw fileError(destination, error);

  const QString manifest =
      Paths::join(Paths::steamLibrary(), "steamapps/appmanifest_" + app.id + ".acf");
  fs::remove(manifest.toStdString(), error);
  fs::copy_file(app.manifest.toStdString(), manifest.toStdString(), error);
  if (error) throw fileError(manifest, error);
  if (progress) progress(1.0);
}

QFuture<void> importApp(const SteamApp& app, const QString& library, Progress progress) {
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, app, library, progress = std::move(progress)] {
    try {
      importAppBlocking(app, library, progress);
    } catch (...) {
      promise->setException(std::current_exception());
    }
    promise->finish();
  });
  return future;
}

}  // namespace kestrova::Library
