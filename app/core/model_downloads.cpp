// Catalog titles downloaded with the user's own Steam account through steamcmd, run in the
// model's console so that the user can answer its password and Steam Guard prompts.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTimer>

#include "app/core/async.h"
#include "app/core/language.h"
#include "app/core/model.h"
#include "app/services/console.h"
#include "app/services/steamcmd.h"

namespace kestrova {

namespace {

// Kept free on the disk beyond the titles' own sizes: 5 << 30 bytes, that is 5 GiB.
constexpr qint64 kSpareBytes = 5LL << 30;
// How often the job bar copies steamcmd's progress from the console while a download runs.
constexpr auto kWatchEvery = std::chrono::milliseconds(300);

// Only spaces and tabs count as blank, so "  name\t" becomes "name" and a string made only of them
// becomes empty.
QString trimmedSpacesAndTabs(const QString& text) {
  auto blank = [](QChar c) { return c == ' ' || c == '\t'; };
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// A Failure's own text is used as written; any other exception gives its what() read in the local
// 8-bit encoding.
QString describe(const std::exception& e) {
  if (const auto* failure = dynamic_cast<const Failure*>(&e)) return failure->text();
  return QString::fromLocal8Bit(e.what());
}

// mkpath also succeeds when the folder is already there, so only a real failure to create it
// throws.
void makeFolder(const QString& path) {
  if (!QDir().mkpath(path)) {
    throw Failure(TF("Could not create the folder %@.", "フォルダ %@ を作れませんでした。", path));
  }
}

// The manifest names the folder steamcmd's game belongs in; one that would lead out of the
// library's "common" folder is not followed.
bool plainFolderName(const QString& name) {
  return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
         !name.contains('\\') && !name.contains(QChar(0));
}

// For id 250820 this gives appmanifest_250820.acf, the file the library reads for that title.
QString manifestName(const QString& id) {
  return "appmanifest_" + id + ".acf";
}

}  // namespace

QFuture<void> AppModel::download() {
  // Ids are gathered in catalog order, keeping only titles in wanted_; the list overload's true or
  // false answer is dropped.
  QStringList ids;
  for (const Title& title : Title::all()) {
    if (wanted_.contains(title.id)) ids << title.id;
  }
  co_await download(ids);
}

QFuture<bool> AppModel::download(QStringList ids) {
  QList<Title> work;
  for (const Title& title : Title::all()) {
    // Windows Steam installs its own titles; steamcmd never does.
    if (!ids.contains(title.id) || isInstalled(title.id) || title.windowsSteam) continue;
    work << title;
  }
  // Here true means nothing in the list still needs steamcmd; the false answers below cover a
  // missing account, too little space, a dry run and a failed run.
  if (work.isEmpty()) co_return true;
  // The get-and-play flow words its own message for a missing account.
  const QString account = trimmedSpacesAndTabs(account_);
  if (account.isEmpty()) co_return false;
  setError(std::nullopt);

  qint64 needed = 0;
  for (const Title& title : work) needed += title.bytes;
  const std::optional<qint64> free = probes_->freeSpace(drive_);
  // Unknown free space skips the check. Example: 30 GiB needed with 34 GiB free stops here, since
  // 34 is below 30 + 5.
  if (free && *free < needed + kSpareBytes) {
    setError(
        TF("Not enough space: these need about %@, %@ is free on that disk. Choose another "
           "place in step 3, or fewer games.",
           "空き容量が足りません。約 %@ 必要で、そのディスクの空きは %@ です。手順 3 "
           "で別の場所を選ぶか、ゲームを減らしてください。",
           gigabytes(needed), gigabytes(*free)));
    co_return false;
  }

  const QString library = Paths::steamLibrary();
  if (Play::dryRun()) {
    for (const Title& title : work) {
      flowNote("dry run: would download " + title.id + " with steamcmd (+login " + account +
               " +app_update " + title.id + " validate) into " + library);
    }
    // A dry run answers false so callers treat nothing as downloaded.
    co_return false;
  }

  const QString steamapps = Paths::join(library, "steamapps");
  const QString common = Paths::join(steamapps, "common");
  std::optional<QString> failure;
  // An exception in any step below ends all remaining titles; its text becomes the error after the
  // loop.
  try {
    if (!SteamCmd::installed()) {
      setJob(Job{
          T("Getting steamcmd from Valve…", "Valve から steamcmd を取得中…"), {}, std::nullopt});
      co_await SteamCmd::install();
    }
    makeFolder(common);
    setShowConsole(true);

    for (const Title& title : work) {
      setJob(Job{TF("Downloading %@…", "%@ をダウンロード中…", title.name), {}, std::nullopt});

      // A new title gets a folder named app_<id>; a title the library already lists keeps its own
      // folder, so steamcmd is pointed at that install.
      QString dir = Paths::join(common, "app_" + title.id);
      const QMap<QString, SteamApp> known = Library::apps(library);
      if (const auto app = known.constFind(title.id); app != known.cend()) {
        if (const auto folder = Library::folder(*app, library)) dir = *folder;
      }
      makeFolder(dir);

      Environment env;
      const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
      // The user's environment is copied whole, then only PATH and TERM are replaced.
      for (const QString& name : system.keys()) env.insert(name, system.value(name));
      env.insert("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
      env.insert("TERM", "dumb");
      // One console, one steamcmd: a second run would take the first one's terminal and exit.
      if (console_->running()) {
        throw Failure(T("steamcmd is already running in the console; wait for it to finish.",
                        "steamcmd はすでにコンソールで動いています。終わるまで待ってください。"));
      }
      // No password here: steamcmd asks for it, and for a Steam Guard code, in the console.
      console_->start({SteamCmd::script(), "+@sSteamCmdForcePlatformType", "windows",
                       "+force_install_dir", dir, "+login", account, "+app_license_request",
                       title.id, "+app_update", title.id, "validate", "+quit"},
                      env);

      // The job bar follows steamcmd's own progress lines while it runs.
      auto copyProgress = [this] {
        // Ticks after steamcmd exits or after the job is cleared change nothing.
        if (!job_ || !console_->running()) return;
        Job job = *job_;
        job.progress = console_->progress();
        job.detail = console_->stage();
        setJob(std::move(job));
      };
      auto watcher = std::make_unique<QTimer>();
      watcher->setInterval(kWatchEvery);
      connect(watcher.get(), &QTimer::timeout, this, copyProgress);
      // Copied once right away so the bar does not wait a full interval for its first reading.
      copyProgress();
      watcher->start();
      const int status = co_await console_->finished();
      // Dropping the timer stops its ticks before the title's result is looked at.
      watcher.reset();

      const QString installed = Paths::join(dir, "steamapps/" + manifestName(title.id));
      // The manifest is read only after exit 0; a non-zero exit counts as a failure even if a
      // manifest exists.
      const std::optional<SteamApp> manifest =
          status == 0 ? Library::manifest(installed) : std::nullopt;
      if (!manifest) {
        QString line;
        const QStringList& lines = console_->lines();
        // Searched from the end, so the latest ERROR or FAILED line is quoted; with none, the
        // message ends after the exit code.
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
          if (it->contains(QLatin1String("ERROR")) || it->contains(QLatin1String("FAILED"))) {
            line = *it;
            break;
          }
        }
        throw Failure(TF("steamcmd did not finish %@ (exit %@). %@",
                         "steamcmd が %@ を完了しませんでした（終了コード %@）。%@", title.name,
                         QString::number(status), line));
      }

      if (!plainFolderName(manifest->installdir)) {
        throw Failure(TF("steamcmd named an unusable install folder for %@: “%@”.",
                         "steamcmd が %@ に使えないインストール先を指定しました：「%@」。",
                         title.name, manifest->installdir));
      }
      const QString target = Paths::join(common, manifest->installdir);
      // Compared as clean absolute paths so a folder already named as the manifest says is not
      // renamed onto itself.
      if (QDir::cleanPath(QFileInfo(dir).absoluteFilePath()) !=
          QDir::cleanPath(QFileInfo(target).absoluteFilePath())) {
        if (!QDir().rename(dir, target)) {
          throw Failure(
              TF("Could not move %@ to %@.", "%@ を %@ に移せませんでした。", dir, target));
        }
      }
      const QString listed = Paths::join(steamapps, manifestName(title.id));
      // The old copy is removed first because QFile::copy does not overwrite an existing file.
      QFile::remove(listed);
      const QString source = Paths::join(target, "steamapps/" + manifestName(title.id));
      if (!QFile::copy(source, listed)) {
        throw Failure(
            TF("Could not copy %@ to %@.", "%@ を %@ にコピーできませんでした。", source, listed));
      }
      // Listed while the next title downloads.
      reloadLibrary();
    }
  } catch (const std::exception& e) {
    failure = describe(e);
  }

  // The job bar is cleared on every outcome, failed or not.
  setJob(std::nullopt);
  if (failure) {
    setError(*failure);
    // The library is reloaded even after a failure so titles finished earlier in the run still
    // show.
    co_await loadLibrary();
    co_return false;
  }
  co_await collect();
  co_await loadLibrary();
  co_return true;
}

}  // namespace kestrova
