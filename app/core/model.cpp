/*
 * Implements AppModel. Persisted choices are read once in the constructor, each setter writes back
 * to the user defaults, and observable fields change through update, which emits only on a real
 * change. Refresh passes take numbers from passes_ and chain asynchronous probes whose
 * continuations run on the model's thread; fresh lets a result through only when no newer pass has
 * written that probe. The game list is built on the thread pool, and the per-game choices,
 * canStart and start derive from stored choices and probe results.
 */
#include "app/core/model.h"

#include "app/services/redist.h"

#include <QPromise>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

namespace kestrova {

namespace {

// The one title given no exe: buildGames, canStart and start all let it start without a program
// file.
const QString kAlyx = QStringLiteral("546560");
// Steamworks Common Redistributables: installed beside games, never played.
const QString kRedistributables = QStringLiteral("228980");

namespace Key {
// User-defaults keys of the persisted choices; renaming one leaves the stored value unread, so
// that choice falls back to its default.
const QString account = QStringLiteral("steamAccount");
const QString headset = QStringLiteral("headset");
const QString wired = QStringLiteral("wired");
const QString quality = QStringLiteral("quality");
const QString routes = QStringLiteral("headsetRoutes");
}  // namespace Key

class MainLoopTimer : public RefreshTimer {
 public:
  // The tick is connected without a context object, but the timer is a member, so destroying this
  // object stops further ticks.
  void start(std::chrono::milliseconds interval, std::function<void()> tick) override {
    timer_.setInterval(interval);
    QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
    timer_.start();
  }

 private:
  QTimer timer_;
};

bool offered(Quality quality, Headset headset) {
  const QList<Quality> choices = Quality::choices(headset);
  return std::any_of(choices.begin(), choices.end(),
                     [&](Quality q) { return Quality::Case(q) == Quality::Case(quality); });
}

}  // namespace

std::unique_ptr<RefreshTimer> mainLoopTimer() {
  return std::make_unique<MainLoopTimer>();
}

const QSet<QString>& AppModel::defaultWanted() {
  static const QSet<QString> wanted = {Title::steamVR, kAlyx};
  return wanted;
}

// A null probes or timer argument is replaced by this machine's probes and a main-loop timer. The
// full refresh is queued, so it runs after the constructor returns and after whatever the caller
// connects in the same turn. The first light pass comes one interval later.
AppModel::AppModel(std::shared_ptr<const SystemProbes> probes, std::unique_ptr<RefreshTimer> timer,
                   QObject* parent)
    : QObject(parent),
      probes_(probes ? std::move(probes) : std::make_shared<SystemProbes>()),
      timer_(timer ? std::move(timer) : mainLoopTimer()),
      drive_(Paths::drive()),
      wanted_(defaultWanted()),
      console_(new Console(std::chrono::seconds(5), this)) {
  loadChoices();
  watchStartable();
  QMetaObject::invokeMethod(
      this, [this] { refresh(); }, Qt::QueuedConnection);
  timer_->start(refreshInterval, [this] { refreshLight(); });
}

AppModel::~AppModel() {
  // No tick may start a pass while the members go away.
  timer_.reset();
}

// --- persisted choices ----------------------------------------------------------------------

void AppModel::loadChoices() {
  // A missing or non-string account reads as empty, and unknown headset and quality ids fall back
  // to quest and standard. The stored routes are taken only if every value is text, otherwise none
  // are. Quality is not checked against the headset here; quality(id) narrows it per game.
  const auto store = UserDefaults::store();
  const QVariant account = store->value(Key::account);
  account_ = account.typeId() == QMetaType::QString ? account.toString() : QString();
  headset_ = Headset::fromRaw(store->value(Key::headset).toString()).value_or(Headset::quest);
  wired_ = store->value(Key::wired, false).toBool();
  quality_ = Quality::fromRaw(store->value(Key::quality).toString()).value_or(Quality::standard);
  const QVariant routes = store->value(Key::routes);
  if (routes.typeId() == QMetaType::QVariantMap) {
    const QVariantMap map = routes.toMap();
    const bool allText = std::all_of(map.cbegin(), map.cend(), [](const QVariant& v) {
      return v.typeId() == QMetaType::QString;
    });
    if (allText) {
      for (auto it = map.cbegin(); it != map.cend(); ++it) routes_.insert(it.key(), it->toString());
    }
  }
}

void AppModel::setAccount(const QString& account) {
  UserDefaults::store()->setValue(Key::account, account);
  update(account_, account, &AppModel::accountChanged);
}

void AppModel::setHeadset(Headset headset) {
  UserDefaults::store()->setValue(Key::headset, headset.id());
  if (Headset::Case(headset_) != Headset::Case(headset)) {
    headset_ = headset;
    emit headsetChanged();
  }
  // Checked even when the headset is unchanged. Example: with quality k3 and headset visionApp,
  // setHeadset(quest) finds k3 missing from {standard, sharp}, so standard is stored and set.
  if (!offered(quality_, headset_)) setQuality(Quality::standard);
}

void AppModel::setHeadsetID(const QString& id) {
  if (const auto headset = Headset::fromRaw(id)) setHeadset(*headset);
}

void AppModel::setWired(bool wired) {
  UserDefaults::store()->setValue(Key::wired, wired);
  update(wired_, wired, &AppModel::wiredChanged);
}

void AppModel::setQuality(Quality quality) {
  UserDefaults::store()->setValue(Key::quality, quality.id());
  if (Quality::Case(quality_) != Quality::Case(quality)) {
    quality_ = quality;
    emit qualityChanged();
  }
}

void AppModel::setQualityID(const QString& id) {
  if (const auto quality = Quality::fromRaw(id)) setQuality(*quality);
}

void AppModel::storeRoutes() {
  UserDefaults::store()->setValue(Key::routes, routesValue());
}

QVariantMap AppModel::routesValue() const {
  QVariantMap map;
  for (auto it = routes_.cbegin(); it != routes_.cend(); ++it) map.insert(it.key(), it.value());
  return map;
}

// --- plain state ----------------------------------------------------------------------------

void AppModel::setPage(Page page) {
  update(page_, page, &AppModel::pageChanged);
}

void AppModel::setJob(std::optional<Job> job) {
  job_ = std::move(job);
  emit jobChanged();
}

void AppModel::setError(std::optional<QString> error) {
  update(error_, error, &AppModel::errorChanged);
}

void AppModel::setShowConsole(bool show) {
  update(showConsole_, show, &AppModel::showConsoleChanged);
}

void AppModel::setImportChoice(std::optional<ImportChoice> choice) {
  importChoice_ = std::move(choice);
  emit importChoiceChanged();
}

void AppModel::setWanted(QSet<QString> wanted) {
  update(wanted_, wanted, &AppModel::wantedChanged);
}

void AppModel::setWindowsSteamRunning(bool running) {
  // Claims a new pass number for this probe so that a pass already under way is ignored. With
  // passes_ at 7, shown becomes 8, and pass 7's later answer fails fresh because 7 < 8.
  shown_[windowsSteamRunningProbe] = ++passes_;
  update(windowsSteamRunning_, running, &AppModel::windowsSteamRunningChanged);
}

void AppModel::clearPlay() {
  // play_ is cleared and announced before the old session is touched. A running session gets its
  // phaseChanged handler before stop() is called, so the phase change that stop causes can delete
  // it.
  Play* old = play_;
  play_ = nullptr;
  emit playChanged();
  if (!old) return;
  if (!old->running()) {
    old->deleteLater();
    return;
  }
  // A session let go of while it runs still ends the ordinary way; the object goes once the
  // script has ended.
  connect(old, &Play::phaseChanged, old, [old] {
    if (!old->running()) old->deleteLater();
  });
  old->stop();
}

QVariant AppModel::rosettaValue() const {
  return rosetta_ ? QVariant(*rosetta_) : QVariant();
}
QVariant AppModel::freeBytesValue() const {
  return freeBytes_ ? QVariant(*freeBytes_) : QVariant();
}
QVariant AppModel::jobValue() const {
  return job_ ? QVariant::fromValue(*job_) : QVariant();
}
QVariant AppModel::errorValue() const {
  return error_ ? QVariant(*error_) : QVariant();
}
QStringList AppModel::wantedList() const {
  QStringList list(wanted_.cbegin(), wanted_.cend());
  list.sort();
  return list;
}

// --- refresh passes -------------------------------------------------------------------------

bool AppModel::fresh(Probe probe, quint64 pass) {
  // A result is dropped only when a newer pass has already written this probe. With shown at 5,
  // pass 4 is dropped, and pass 6 is written and recorded as 6.
  if (pass < shown_[probe]) return false;
  shown_[probe] = pass;
  return true;
}

QFuture<void> AppModel::refresh() {
  // Takes its number before refreshLight takes its own, so the rosetta result ranks below that
  // light pass. unwrap flattens refreshLight's future. reloadLibrary only queues the load, so the
  // returned future does not wait for the library.
  const quint64 pass = ++passes_;
  return probes_->rosetta()
      .then(this,
            [this, pass](bool rosetta) {
              if (fresh(rosettaProbe, pass)) {
                update(rosetta_, std::optional<bool>(rosetta), &AppModel::rosettaChanged, true);
              }
              return refreshLight();
            })
      .unwrap()
      .then(this, [this] { reloadLibrary(); });
}

QFuture<void> AppModel::refreshLight() {
  const quint64 pass = ++passes_;
  // Resolved when the pass has written its last result; dropped unresolved (and so
  // cancelled) when the model goes first.
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> result = done->future();

  if (fresh(steamInstalledProbe, pass)) {
    update(steamInstalled_, probes_->steamInstalled(), &AppModel::steamInstalledChanged, true);
  }
  probes_->steamRunning().then(this, [this, pass, done](bool steamRunning) {
    if (fresh(steamRunningProbe, pass)) {
      update(steamRunning_, steamRunning, &AppModel::steamRunningChanged);
    }
    // Read only after the running probe has answered. When it is not installed, a ready false
    // stands in and no running probe starts.
    const bool windowsSteam = probes_->windowsSteamInstalled();
    if (fresh(windowsSteamInstalledProbe, pass)) {
      update(windowsSteamInstalled_, windowsSteam, &AppModel::windowsSteamInstalledChanged);
    }
    QFuture<bool> windowsSteamRunning =
        windowsSteam ? probes_->windowsSteamRunning() : QtFuture::makeReadyFuture(false);
    windowsSteamRunning.then(this, [this, pass, done](bool running) {
      if (fresh(windowsSteamRunningProbe, pass)) {
        update(windowsSteamRunning_, running, &AppModel::windowsSteamRunningChanged);
      }
      if (fresh(freeBytesProbe, pass)) {
        update(freeBytes_, probes_->freeSpace(drive_), &AppModel::freeBytesChanged);
      }
      if (play_ && play_->running()) {
        // The session's own programs are not strays.
        if (fresh(elsewhereProbe, pass)) {
          update(elsewhere_, QStringList(), &AppModel::elsewhereChanged);
        }
        // Finishing here as well as after pgrep resolves the returned future on both paths.
        done->finish();
        return;
      }
      probes_->pgrep(runtimeProgramPattern)
          .then(this, [this, pass, done](const QStringList& lines) {
            if (fresh(elsewhereProbe, pass)) update(elsewhere_, lines, &AppModel::elsewhereChanged);
            done->finish();
          });
    });
  });
  return result;
}

// --- library --------------------------------------------------------------------------------

void AppModel::reloadLibrary() {
  QMetaObject::invokeMethod(
      this, [this] { loadLibrary(); }, Qt::QueuedConnection);
}

QFuture<void> AppModel::loadLibrary() {
  // Takes the pass number and reads the installed apps on the calling thread. SteamVR presence and
  // the redistributable count are written at once; only the game list waits for the worker.
  const quint64 pass = ++passes_;
  const QMap<QString, InstalledApp> installed = Library::installed();
  update(steamVR_, installed.contains(Title::steamVR), &AppModel::steamVRChanged, true);
  update(redistCount_, qint64(Redist::count()), &AppModel::redistCountChanged, true);

  QMap<QString, InstalledApp> entries;
  for (auto it = installed.cbegin(); it != installed.cend(); ++it) {
    if (it.key() == Title::steamVR || it.key() == kRedistributables) continue;
    // Windows Steam installs and starts these; a copy in the Mac library cannot be played.
    const auto title = Title::named(it.key());
    if (title && title->windowsSteam) continue;
    entries.insert(it.key(), it.value());
  }
  const QMap<QString, InstalledApp> windowsSteam = Library::windowsSteamGames();
  // Inserted after the filtered entries, so one of these replaces an entry of the other library
  // that has the same id.
  for (auto it = windowsSteam.cbegin(); it != windowsSteam.cend(); ++it) {
    entries.insert(it.key(), it.value());
  }

  auto promise = std::make_shared<QPromise<QList<Game>>>();
  QFuture<QList<Game>> built = promise->future();
  promise->start();
  // The worker owns its copy of entries and shares the promise, and buildGames reads no model
  // state. The continuation runs on the model's thread and is dropped if the model is gone.
  QThreadPool::globalInstance()->start([promise, entries] {
    promise->addResult(buildGames(entries));
    promise->finish();
  });
  return built.then(this, [this, pass](const QList<Game>& games) {
    if (fresh(gamesProbe, pass)) update(games_, games, &AppModel::gamesChanged, true);
  });
}

QList<Game> AppModel::buildGames(const QMap<QString, InstalledApp>& entries) {
  // An id's rank is its first index in the catalog; ids outside it get 99. Example: catalog ids at
  // indices 0 and 3 lead in that order, then the rest by name. The sort is stable, so equal rank
  // and name keep the QMap's id order.
  constexpr int kOutsideCatalog = 99;
  QHash<QString, int> rank;
  const QList<Title>& catalog = Title::all();
  for (int i = 0; i < catalog.size(); ++i) {
    if (!rank.contains(catalog[i].id)) rank.insert(catalog[i].id, i);
  }

  QList<Game> games;
  for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
    const InstalledApp& entry = it.value();
    Game game;
    game.id = it.key();
    game.title = Title::named(game.id);
    const ScanResult scan =
        Library::scan(entry.folder, entry.app.name, game.title ? game.title->exe : std::nullopt);
    game.name = !entry.app.name.isEmpty() ? entry.app.name
                : game.title              ? game.title->name
                                          : game.id;
    game.folder = entry.folder;
    if (game.id != kAlyx) game.exe = scan.exe;
    game.antiCheat = scan.antiCheat;
    game.bytes = entry.app.sizeOnDisk;
    games.append(std::move(game));
  }
  std::stable_sort(games.begin(), games.end(), [&](const Game& a, const Game& b) {
    const int ra = rank.value(a.id, kOutsideCatalog);
    const int rb = rank.value(b.id, kOutsideCatalog);
    if (ra != rb) return ra < rb;
    // Code-point order: UTF-16 unit order would misplace characters beyond the BMP.
    return a.name.toUcs4() < b.name.toUcs4();
  });
  return games;
}

bool AppModel::isInstalled(const QString& id) const {
  if (id == Title::steamVR) return steamVR_;
  return std::any_of(games_.begin(), games_.end(), [&](const Game& g) { return g.id == id; });
}

QStringList AppModel::installedIDs() const {
  QStringList ids;
  if (steamVR_) ids << Title::steamVR;
  for (const Game& game : games_) {
    if (game.id != Title::steamVR) ids << game.id;
  }
  return ids;
}

// --- setup checks ---------------------------------------------------------------------------

bool AppModel::ready() const {
  // rosetta_ == true is false both when the probe said no and while it has not answered.
  return appleSilicon() && rosetta_ == true && steamInstalled_ && steamVR_ && redistCount_ > 0;
}

SetupSteps AppModel::setupSteps() const {
  // of stays 5 while five checks each add one. Example: an Apple silicon Mac on an accepted
  // system, with rosetta_ true and steamInstalled_ set, gives 3 until SteamVR, a game and the
  // redistributables are in.
  SetupSteps steps;
  // The system version is asked only on a machine that can run the runtime at all.
  if (appleSilicon() && macOSOK()) ++steps.done;
  if (rosetta_ == true) ++steps.done;
  if (steamInstalled_) ++steps.done;
  if (steamVR_ && gamesInstalled()) ++steps.done;
  if (redistCount_ > 0) ++steps.done;
  return steps;
}

QStringList AppModel::elsewhereBesidesWindowsSteam() const {
  QStringList lines;
  for (const QString& line : elsewhere_) {
    // Lines WindowsSteam::isOwn accepts are left out, so that client's own processes do not block
    // a start.
    if (!WindowsSteam::isOwn(line)) lines.append(line);
  }
  return lines;
}

// --- per-game choices and session start -----------------------------------------------------

Route AppModel::route(const QString& id) const {
  return routeFor(id, routes_, headset_);
}

// A stored route counts only if it parses; otherwise the headset's own route applies. Example: no
// entry with headset visionQUOR gives quor, and an entry "visionApp" gives visionApp.
Route AppModel::routeFor(const QString& id, const QMap<QString, QString>& routes, Headset headset) {
  const auto it = routes.constFind(id);
  if (it != routes.cend()) {
    if (const auto route = Route::fromRaw(*it)) return *route;
  }
  return headset.route();
}

void AppModel::setRoute(Route route, const QString& id) {
  // An equal route removes the entry, so that game follows later headset changes. The routes are
  // stored and announced on every call.
  if (route.id() == headset_.route().id()) {
    routes_.remove(id);
  } else {
    routes_.insert(id, route.id());
  }
  storeRoutes();
  emit routesChanged();
}

Headset AppModel::headset(const QString& id) const {
  return headsetFor(route(id), headset_);
}

// Example: route quor with headset visionApp gives visionQUOR, since visionApp does not use QUOR;
// route visionApp always gives visionApp.
Headset AppModel::headsetFor(Route route, Headset headset) {
  if (Route::Case(route) == Route::visionApp) return Headset::visionApp;
  return headset.usesQUOR() ? headset : Headset(Headset::visionQUOR);
}

Quality AppModel::quality(const QString& id) const {
  return qualityFor(quality_, headset(id));
}

Quality AppModel::qualityFor(Quality quality, Headset headset) {
  return offered(quality, headset) ? quality : Quality(Quality::standard);
}

bool AppModel::canStart(const Game& game, bool flat) const {
  if (!game.antiCheat.isEmpty()) return false;
  // Half-Life: Alyx is started by its own script and needs no program file.
  if (game.id != kAlyx && !game.exe) return false;
  if (play_ && play_->running()) return false;
  if (flat && !(game.title && game.title->flat)) return false;
  // Other games need ready(), steamRunning_ and no runtime programs at all. Catalog titles marked
  // windowsSteam instead need windowsSteamRunning_, tolerate that client's own processes, and need
  // SteamVR only when not flat.
  if (!game.title || !game.title->windowsSteam) {
    return ready() && steamRunning_ && elsewhere_.isEmpty();
  }
  // Windows Steam inside the runtime stands in for Steam for Mac here.
  if (!appleSilicon() || rosetta_ != true || redistCount_ < 1 || !windowsSteamRunning_ ||
      !elsewhereBesidesWindowsSteam().isEmpty()) {
    return false;
  }
  return flat || steamVR_;
}

void AppModel::start(const Game& game, bool flat) {
  // The error is cleared first so a failure shows only its own text. An exception from the Play
  // constructor goes into error and leaves play_ as it was.
  if (play_ && play_->running()) return;
  setError(std::nullopt);
  Play::Setup setup;
  setup.title = game.name;
  setup.appID = game.id;
  if (game.id != kAlyx) setup.exe = game.exe;
  setup.headset = headset(game.id);
  setup.wired = wired_;
  setup.quality = quality(game.id);
  setup.known = game.title;
  setup.flat = flat && game.title && game.title->flat;
  Play* session = nullptr;
  try {
    session = new Play(std::move(setup), this);
  } catch (const Failure& failure) {
    setError(failure.text());
    return;
  } catch (const std::exception& e) {
    setError(QString::fromLocal8Bit(e.what()));
    return;
  }
  Play* old = play_;
  play_ = session;
  // The replaced session is not running here and is deleted on a later turn.
  if (old) old->deleteLater();
  emit playChanged();
}

}  // namespace kestrova
