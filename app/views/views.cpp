#include "app/views/views.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>

#include "app/core/language.h"
#include "app/core/support.h"

namespace kestrova {

namespace ViewRules {

QString setupBadge(int done, int of) {
  if (done >= of) return {};
  return QString::number(done) + "/" + QString::number(of);
}

QString percent(double fraction) {
  return QString::asprintf("%.0f %%", fraction * 100);
}

QString jobDetail(const QString& detail, std::optional<double> progress) {
  QStringList parts;
  if (!detail.isEmpty()) parts << detail;
  if (progress) parts << percent(*progress);
  return parts.join(QStringLiteral(" · "));
}

QString trimmed(const QString& text) {
  qsizetype first = 0;
  qsizetype last = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (first < last && blank(text.at(first))) ++first;
  while (last > first && blank(text.at(last - 1))) --last;
  return text.mid(first, last - first);
}

bool downloadEnabled(bool jobRunning, const QString& account, const QSet<QString>& wanted,
                     const std::function<bool(const QString&)>& installed) {
  if (jobRunning || trimmed(account).isEmpty()) return false;
  for (const Title& title : Title::all()) {
    if (wanted.contains(title.id) && !installed(title.id)) return true;
  }
  return false;
}

QStringList importPreselection(const QList<SteamApp>& apps,
                               const std::function<bool(const QString&)>& installed) {
  QStringList chosen;
  for (const SteamApp& app : apps) {
    const auto title = Title::named(app.id);
    if (title && !title->windowsSteam && !installed(app.id)) chosen << app.id;
  }
  return chosen;
}

Chip gameChip(const Game& game) {
  if (!game.antiCheat.isEmpty()) return {T("Anti-cheat", "アンチチート"), "red"};
  if (game.title && game.title->works) return {T("Plays", "プレイ可"), "green"};
  if (game.flat()) return {T("Mac screen + VR", "Mac 画面 + VR"), "purple"};
  if (!game.title) return {T("Not tested", "未検証"), "secondary"};
  return {T("Runs", "動作"), "blue"};
}

QString gameDescription(const Game& game) {
  if (!game.title && !game.antiCheat.isEmpty()) {
    return TF("Uses %@; Kestrova does not run games with anti-cheat.",
              "%@ を使うため、Kestrova では起動しません。", game.antiCheat.join(", "));
  }
  if (!game.title) {
    return T("Not tried on Kestrova yet: it may not start. A report helps.",
             "Kestrova ではまだ試されていません。起動しないかもしれません。報告が助けになります。");
  }
  return game.title->summary;
}

QList<Title> missingTitles(const std::function<bool(const QString&)>& installed) {
  QList<Title> missing;
  for (const Title& title : Title::all()) {
    if (title.id != Title::steamVR && !installed(title.id)) missing << title;
  }
  return missing;
}

QString readinessBanner(bool ready, bool steamRunning) {
  if (!ready) return QStringLiteral("setup");
  if (!steamRunning) return QStringLiteral("steam");
  return {};
}

QList<Step> sessionSteps(const SessionState& s) {
  using Phase = Play::Phase;
  const bool running = s.phase != Phase::ended;
  QList<Step> steps;
  if (!s.flat) {
    steps << Step{QStringLiteral("SteamVR"), s.phase != Phase::starting,
                  s.phase == Phase::starting};
    steps << Step{s.headsetConnected
                      ? T("Headset connected", "ヘッドセット接続")
                      : T("Open the app on the headset", "ヘッドセットでアプリを開く"),
                  s.headsetConnected, running && !s.headsetConnected && s.phase != Phase::starting};
  }
  if (s.usesLauncher) {
    steps << Step{T("Launcher: sign in, PLAY", "ランチャー：サインイン、PLAY"), s.gameStarted,
                  running && !s.gameStarted && (s.flat || s.phase != Phase::starting)};
  }
  const bool gameDone = s.usesLauncher ? s.gameStarted : s.phase == Phase::playing;
  steps << Step{T("Game", "ゲーム"), gameDone, !s.usesLauncher && s.phase == Phase::steamVR};
  return steps;
}

bool shaderNote(const SessionState& s) {
  if (s.phase == Play::Phase::ended) return false;
  return s.usesLauncher ? !s.gameStarted : s.phase != Play::Phase::playing;
}

bool confirmEnabled(const QStringList& steamcmd, const QString& account) {
  return steamcmd.isEmpty() || !trimmed(account).isEmpty();
}

}  // namespace ViewRules

namespace {

const QStringList& pageIDs() {
  static const QStringList ids{"setup", "play", "headset", "help"};
  return ids;
}

QVariant optional(const std::optional<qint64>& value) {
  return value ? QVariant(static_cast<double>(*value)) : QVariant();
}

}  // namespace

Views::Views(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
  openURL = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
  // Every observed member of the model redraws the pages that read it.
  for (auto signal : {&AppModel::pageChanged,
                      &AppModel::rosettaChanged,
                      &AppModel::steamInstalledChanged,
                      &AppModel::steamRunningChanged,
                      &AppModel::windowsSteamInstalledChanged,
                      &AppModel::windowsSteamRunningChanged,
                      &AppModel::freeBytesChanged,
                      &AppModel::driveChanged,
                      &AppModel::gamesChanged,
                      &AppModel::steamVRChanged,
                      &AppModel::redistCountChanged,
                      &AppModel::jobChanged,
                      &AppModel::errorChanged,
                      &AppModel::showConsoleChanged,
                      &AppModel::importChoiceChanged,
                      &AppModel::accountChanged,
                      &AppModel::wantedChanged,
                      &AppModel::headsetChanged,
                      &AppModel::wiredChanged,
                      &AppModel::qualityChanged,
                      &AppModel::routesChanged,
                      &AppModel::playChanged,
                      &AppModel::elsewhereChanged,
                      &AppModel::setupChanged}) {
    connect(&model_, signal, this, &Views::modelChanged);
  }
  connectModelExtras();
}

void Views::modelChanged() {
  ++revision_;
  emit changed();
}

QString Views::page() const {
  return pageIDs().at(static_cast<int>(model_.page()));
}

void Views::setPage(const QString& page) {
  const qsizetype at = pageIDs().indexOf(page);
  // A selection of no page at all leaves the page shown.
  if (at >= 0) model_.setPage(static_cast<AppModel::Page>(at));
}

QStringList Views::pages() {
  return pageIDs();
}

QString Views::setupBadge() const {
  const SetupSteps steps = model_.setupSteps();
  return ViewRules::setupBadge(steps.done, steps.of);
}

QString Views::jobTitle() const {
  return model_.job() ? model_.job()->title : QString();
}

QString Views::jobDetail() const {
  if (!model_.job()) return {};
  return ViewRules::jobDetail(model_.job()->detail, model_.job()->progress);
}

QVariant Views::jobProgress() const {
  return model_.job() ? model_.job()->progressValue() : QVariant();
}

QVariant Views::error() const {
  return model_.error() ? QVariant(*model_.error()) : QVariant();
}

QString Views::importLibrary() const {
  return model_.importChoice() ? model_.importChoice()->library : QString();
}

QVariantList Views::importApps() const {
  QVariantList list;
  if (!model_.importChoice()) return list;
  for (const SteamApp& app : model_.importChoice()->apps) {
    list << QVariantMap{{"id", app.id},
                        {"name", app.name.isEmpty() ? app.id : app.name},
                        {"size", kestrova::gigabytes(app.sizeOnDisk)},
                        {"installed", model_.isInstalled(app.id)}};
  }
  return list;
}

QStringList Views::importPreselection() const {
  if (!model_.importChoice()) return {};
  return ViewRules::importPreselection(
      model_.importChoice()->apps, [this](const QString& id) { return model_.isInstalled(id); });
}

QVariant Views::rosetta() const {
  return model_.rosetta() ? QVariant(*model_.rosetta()) : QVariant();
}

QVariant Views::freeBytes() const {
  return optional(model_.freeBytes());
}

QVariantList Views::catalog() const {
  QVariantList list;
  for (const Title& title : Title::all()) {
    list << QVariantMap{
        {"id", title.id},
        {"name", title.name},
        {"summary", title.summary},
        {"free", title.free},
        {"windowsSteam", title.windowsSteam},
        {"installed", model_.isInstalled(title.id)},
        {"steamVR", title.id == Title::steamVR},
        {"ticked", title.id == Title::steamVR || model_.wanted().contains(title.id)},
        {"size", kestrova::gigabytes(title.bytes)}};
  }
  return list;
}

bool Views::downloadEnabled() const {
  return ViewRules::downloadEnabled(model_.job().has_value(), model_.account(), model_.wanted(),
                                    [this](const QString& id) { return model_.isInstalled(id); });
}

QVariantList Views::games() const {
  QVariantList list;
  for (const Game& game : model_.games()) {
    const ViewRules::Chip chip = ViewRules::gameChip(game);
    list << QVariantMap{{"id", game.id},
                        {"name", game.name},
                        {"description", ViewRules::gameDescription(game)},
                        {"chip", chip.text},
                        {"chipColor", chip.color},
                        {"playable", game.playable()},
                        {"flat", game.flat()},
                        {"size", kestrova::gigabytes(game.bytes)}};
  }
  return list;
}

QVariantList Views::missingTitles() const {
  QVariantList list;
  const auto missing =
      ViewRules::missingTitles([this](const QString& id) { return model_.isInstalled(id); });
  for (const Title& title : missing) {
    list << QVariantMap{{"id", title.id},
                        {"name", title.name},
                        {"summary", title.summary},
                        {"flat", title.flat},
                        {"windowsSteam", title.windowsSteam},
                        {"size", kestrova::gigabytes(title.bytes)}};
  }
  return list;
}

QString Views::readinessBanner() const {
  return ViewRules::readinessBanner(model_.ready(), model_.steamRunning());
}

bool Views::showWindowsSteamCard() const {
  if (model_.windowsSteamInstalled()) return true;
  for (const Game& game : model_.games()) {
    if (game.viaWindowsSteam()) return true;
  }
  return false;
}

void Views::setHeadset(const QString& id) {
  if (const auto headset = Headset::fromRaw(id)) model_.setHeadset(*headset);
}

QVariantList Views::headsets() {
  QVariantList list;
  for (const Headset headset : Headset::allCases()) {
    list << QVariantMap{{"id", headset.id()}, {"name", headset.name()}};
  }
  return list;
}

void Views::setQuality(const QString& id) {
  if (const auto quality = Quality::fromRaw(id)) model_.setQuality(*quality);
}

QVariantList Views::qualityChoices() const {
  QVariantList list;
  for (const Quality quality : Quality::choices(model_.headset())) {
    list << QVariantMap{{"id", quality.id()}, {"name", quality.name()}};
  }
  return list;
}

QVariantList Views::routes() {
  QVariantList list;
  for (const Route route : Route::allCases()) {
    list << QVariantMap{{"id", route.id()}, {"name", route.name()}};
  }
  return list;
}

QVariantList Views::languages() {
  QVariantList list;
  for (const Language::Choice& choice : Language::all()) {
    list << QVariantMap{{"code", choice.code}, {"name", choice.name}};
  }
  return list;
}

QString Views::languageAtStart() {
  return Language::chosenAtStart();
}

QString Views::version() {
  return AppBuild::version();
}

QString Views::buildLine() {
  return "build " + AppBuild::value("CFBundleVersion").value_or("dev") + ", commit " +
         AppBuild::commit();
}

QString Views::questStoreURL() {
  return QStringLiteral("https://www.meta.com/experiences/quor/");
}

QString Views::visionAppURL() {
  return Paths::repoURL() + "#vision-pro-app";
}

QString Views::visionQUORURL() {
  return QStringLiteral("https://apps.apple.com/app/quor/");
}

QString Views::t(const QString& english, const QString& japanese) {
  return T(english, japanese);
}

QString Views::tf(const QString& english, const QString& japanese, const QStringList& args) {
  return TFList(english, japanese, args);
}

QString Views::gigabytes(double bytes) {
  return kestrova::gigabytes(static_cast<qint64>(bytes));
}

QString Views::whole(double value) {
  return QString::asprintf("%.0f", value);
}

QString Views::pageName(const QString& page) {
  switch (pageIDs().indexOf(page)) {
    case 0:
      return T("Get started", "はじめに");
    case 1:
      return T("Play", "プレイ");
    case 2:
      return T("Headset", "ヘッドセット");
    case 3:
      return T("Help", "ヘルプ");
  }
  return {};
}

QString Views::pageIcon(const QString& page) {
  static const QStringList icons{"checklist", "play.circle", "visionpro", "questionmark.circle"};
  const qsizetype at = pageIDs().indexOf(page);
  return at < 0 ? QString() : icons.at(at);
}

QString Views::headsetName(const QString& id) {
  const auto headset = Headset::fromRaw(id);
  return headset ? headset->name() : QString();
}

void Views::setWanted(const QString& id, bool ticked) {
  // SteamVR is always fetched with the games; its box cannot be unticked.
  if (id != Title::steamVR) model_.setWantedID(id, ticked);
}

void Views::openSteam() {
  Steam::open();
}

bool Views::canStart(const QString& id, bool flat) const {
  return model_.canStartID(id, flat);
}

void Views::start(const QString& id, bool flat) {
  model_.startID(id, flat);
}

QString Views::route(const QString& id) const {
  return model_.routeForID(id);
}

void Views::setRoute(const QString& route, const QString& id) {
  model_.setRouteForID(route, id);
}

QString Views::routeCaption(const QString& id) const {
  return TF("%@ · %@", "%@ · %@", model_.headset(id).name(), model_.quality(id).name());
}

QVariantList Views::sessionSteps(int phase, bool headsetConnected, bool gameStarted) const {
  QVariantList list;
  if (!play()) return list;
  const ViewRules::SessionState state{play()->flat(), static_cast<Play::Phase>(phase),
                                      headsetConnected, play()->usesLauncher(), gameStarted};
  for (const ViewRules::Step& step : ViewRules::sessionSteps(state)) {
    list << QVariantMap{{"text", step.text}, {"done", step.done}, {"active", step.active}};
  }
  return list;
}

bool Views::shaderNote(int phase, bool gameStarted) const {
  if (!play()) return false;
  return ViewRules::shaderNote({play()->flat(), static_cast<Play::Phase>(phase), false,
                                play()->usesLauncher(), gameStarted});
}

void Views::stopPlay() {
  if (play()) play()->stop();
}

void Views::openUrl(const QString& url) {
  if (openURL) openURL(url);
}

QString Views::repoURL() const {
  return Paths::repoURL();
}

void Views::openLogs() {
  // Opened even when it could not be made: the viewer then says what is wrong.
  QDir().mkpath(Paths::logs());
  openUrl(QUrl::fromLocalFile(Paths::logs()).toString());
}

void Views::openLicenses() {
  const QString licenses = Paths::join(Paths::resources(), "licenses");
  if (QFileInfo::exists(licenses)) {
    openUrl(QUrl::fromLocalFile(licenses).toString());
  } else {
    openUrl(Paths::repoURL());
  }
}

void Views::stopEverything() {
  // Returns at once; the passes run in the background and report nothing.
  Play::stopEverything();
}

QString Views::storedLanguage() const {
  const QVariant stored = UserDefaults::store()->value("language");
  return stored.typeId() == QMetaType::QString ? stored.toString() : QString();
}

void Views::chooseLanguage(const QString& code) {
  Language::choose(code.isEmpty() ? std::nullopt : std::optional<QString>(code));
}

void Views::relaunch() {
  Language::relaunch();
}

}  // namespace kestrova
