// The setup actions of the Get started page: Rosetta, the games folder, the Windows runtime
// files and games copied in from another Steam library.

#include "app/core/async.h"
#include "app/core/language.h"
#include "app/core/model.h"
#include "app/services/import.h"
#include "app/services/redist.h"

namespace kestrova {

namespace {

// The text a failed action shows: a Failure's own text, else the error's description.
QString describe(const std::exception& e) {
  if (const auto* failure = dynamic_cast<const Failure*>(&e)) return failure->text();
  return QString::fromLocal8Bit(e.what());
}

}  // namespace

void AppModel::amendJob(std::function<void(Job&)> change) {
  QMetaObject::invokeMethod(
      this,
      [this, change = std::move(change)] {
        // A note that comes after the action ended changes nothing.
        if (!job_) return;
        Job job = *job_;
        change(job);
        setJob(std::move(job));
      },
      Qt::QueuedConnection);
}

QFuture<void> AppModel::installRosetta() {
  setJob(Job{T("Installing Rosetta 2…", "Rosetta 2 をインストール中…"), {}, std::nullopt});
  const Output output = co_await probes_->installRosetta();
  setJob(std::nullopt);
  // -128 is the administrator prompt cancelled: the user knows.
  if (output.status != 0 && !output.text.contains(QLatin1String("-128"))) setError(output.text);
  const quint64 pass = ++passes_;
  const bool rosetta = co_await probes_->rosetta();
  if (fresh(rosettaProbe, pass)) {
    update(rosetta_, std::optional<bool>(rosetta), &AppModel::rosettaChanged, true);
  }
  co_await refreshLight();
  reloadLibrary();
}

void AppModel::chooseDrive() {
  if (!chooseFolder_) return;
  const std::optional<QString> folder = chooseFolder_(FolderPanel{
      T("Use this folder", "このフォルダを使う"),
      T("Where SteamVR and the games go (they take tens of gigabytes; an external SSD is fine)",
        "SteamVR とゲームを置く場所（数十 GB 使います。外付け SSD でも構いません）"),
      true});
  if (folder && !folder->isEmpty()) useDrive(*folder);
}

void AppModel::useDrive(const QString& path) {
  if (path.isEmpty()) return;
  Paths::setDrive(path);
  update(drive_, Paths::drive(), &AppModel::driveChanged);
  // Everything measured on the old folder is measured again: Rosetta, the probes, the games.
  refresh();
}

QFuture<void> AppModel::collect() {
  if (!steamVR_ && games_.isEmpty()) co_return;
  setJob(
      Job{T("Gathering the Windows runtime files…", "Windows のランタイムファイルを集めています…"),
          {},
          std::nullopt});
  // Notes come from the gathering's thread.
  auto note = [this](const QString& text) { amendJob([text](Job& job) { job.detail = text; }); };
  try {
    const int count = co_await Redist::collect(note);
    if (count == 0) {
      setError(
          T("No runtime files found in the installs (is SteamVR there?).",
            "インストールの中にランタイムファイルが見つかりません（SteamVR は入っていますか）。"));
    }
  } catch (const std::exception& e) {
    setError(describe(e));
  }
  setJob(std::nullopt);
  reloadLibrary();
}

void AppModel::chooseImport() {
  if (!chooseFolder_) return;
  const std::optional<QString> folder = chooseFolder_(FolderPanel{
      T("Look here", "ここを見る"),
      T("A Steam library with the Windows versions: the folder that holds “steamapps” (from a "
        "Windows PC's drive, a CrossOver or Whisky bottle, …)",
        "Windows 版の入った Steam ライブラリ：「steamapps」のあるフォルダ（Windows PC "
        "のドライブ、CrossOver や Whisky のボトルなど）"),
      false});
  if (folder && !folder->isEmpty()) lookForImport(*folder);
}

void AppModel::lookForImport(const QString& path) {
  const std::optional<ImportableLibrary> found = Library::importable(path);
  if (!found) {
    setError(T("No Steam apps there (no steamapps/appmanifest_*.acf).",
               "そこには Steam のアプリがありません（steamapps/appmanifest_*.acf がない）。"));
    return;
  }
  setImportChoice(ImportChoice{found->library, found->apps});
}

QFuture<void> AppModel::importChosen(const QStringList& ids) {
  if (!importChoice_) return QtFuture::makeReadyFuture();
  QList<SteamApp> apps;
  for (const SteamApp& app : importChoice_->apps) {
    if (ids.contains(app.id)) apps.append(app);
  }
  return importApps(std::move(apps), importChoice_->library);
}

QFuture<void> AppModel::importApps(QList<SteamApp> apps, QString library) {
  setImportChoice(std::nullopt);
  setError(std::nullopt);
  for (const SteamApp& app : apps) {
    if (isInstalled(app.id)) continue;
    setJob(Job{TF("Copying %@…", "%@ をコピー中…", app.name), {}, std::nullopt});
    auto progress = [this](double fraction) {
      amendJob([fraction](Job& job) { job.progress = fraction; });
    };
    try {
      co_await Library::importApp(app, library, progress);
    } catch (const std::exception& e) {
      // The others are still copied; the alert keeps the latest failure.
      setError(app.name + ": " + describe(e));
    }
    reloadLibrary();
  }
  setJob(std::nullopt);
  co_await collect();
}

}  // namespace kestrova
