/*
 * Gives the QML pages the decisions and text they need, without owning any state beyond the model
 * reference and the link hook. The `ViewRules` functions take plain values and return labels,
 * flags or lists. The `Views` members turn QML arguments (variant maps, string lists, ints) into
 * those values, call a rule or a model helper, and turn the result back into variant maps and
 * lists for the page. Actions go to `AppModel` or to `openUrl`, which goes through the replaceable
 * `openURL` hook.
 */
#include "app/views/views.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaEnum>
#include <QUrl>

#include "app/core/language.h"
#include "app/core/support.h"
#include "app/services/console.h"

namespace kestrova {

namespace ViewRules {

QString setupBadge(int done, int of) {
  // Zero of zero also gives no badge; for 3 of 5 the result is "3/5".
  if (done >= of) return {};
  return QString::number(done) + "/" + QString::number(of);
}

QString percent(double fraction) {
  // Rounded to no decimals with a space before the sign: 0.42 gives "42 %".
  return QString::asprintf("%.0f %%", fraction * 100);
}

QString jobDetail(const QString& detail, std::optional<double> progress) {
  // With ("Verifying", 0.5) the result is "Verifying · 50 %". With an empty detail and no progress
  // it is "", and a progress of 0 still shows "0 %".
  QStringList parts;
  if (!detail.isEmpty()) parts << detail;
  if (progress) parts << percent(*progress);
  return parts.join(QStringLiteral(" · "));
}

QString trimmed(const QString& text) {
  qsizetype first = 0;
  qsizetype last = text.size();
  // Only space and tab count as blank, unlike QString::trimmed, so a newline or a non-breaking
  // space keeps an account field from counting as empty.
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (first < last && blank(text.at(first))) ++first;
  while (last > first && blank(text.at(last - 1))) --last;
  return text.mid(first, last - first);
}

bool downloadEnabled(bool jobRunning, const QString& account, const QSet<QString>& wanted,
                     const std::function<bool(const QString&)>& installed) {
  if (jobRunning || trimmed(account).isEmpty()) return false;
  // Only catalog titles are checked, so ids in `wanted` that are not in the catalog can never
  // enable the button.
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
    // Apps unknown to the catalog, or that Windows Steam installs itself, are dropped; the result
    // keeps the order of `apps`.
    if (title && !title->windowsSteam && !installed(app.id)) chosen << app.id;
  }
  return chosen;
}

Chip gameChip(const Game& game) {
  // The order of these tests decides the chip: anti-cheat wins even for a known working title, and
  // an untested title that is `flat()` gets purple before "Not tested".
  if (!game.antiCheat.isEmpty()) return {T("Anti-cheat", "アンチチート"), "red"};
  if (game.title && game.title->works) return {T("Plays", "プレイ可"), "green"};
  if (game.flat()) return {T("Mac screen + VR", "Mac 画面 + VR"), "purple"};
  if (!game.title) return {T("Not tested", "未検証"), "secondary"};
  return {T("Runs", "動作"), "blue"};
}

QString gameDescription(const Game& game) {
  // The anti-cheat text is used only for titles outside the catalog; a catalog title with
  // anti-cheat shows its own summary.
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
    // SteamVR is left out of the list even when it is not installed.
    if (title.id != Title::steamVR && !installed(title.id)) missing << title;
  }
  return missing;
}

QString readinessBanner(bool ready, bool steamRunning) {
  // "setup" takes precedence, so the Steam banner never shows before the setup is ready.
  if (!ready) return QStringLiteral("setup");
  if (!steamRunning) return QStringLiteral("steam");
  return {};
}

QList<Step> sessionSteps(const SessionState& s) {
  using Phase = Play::Phase;
  // After the session ends no step is active, but `done` flags stay as they were.
  const bool running = s.phase != Phase::ended;
  QList<Step> steps;
  if (!s.flat) {
    // Example, not flat, no launcher: in `starting` only SteamVR is active. In `steamVR` with the
    // headset connected, SteamVR and headset are done and "Game" is active.
    steps << Step{QStringLiteral("SteamVR"), s.phase != Phase::starting,
                  s.phase == Phase::starting};
    // The headset step is never active during `starting`, so only one step lights up while SteamVR
    // comes up.
    steps << Step{s.headsetConnected
                      ? T("Headset connected", "ヘッドセット接続")
                      : T("Open the app on the headset", "ヘッドセットでアプリを開く"),
                  s.headsetConnected, running && !s.headsetConnected && s.phase != Phase::starting};
  }
  if (s.usesLauncher) {
    steps << Step{T("Launcher: sign in, PLAY", "ランチャー：サインイン、PLAY"), s.gameStarted,
                  running && !s.gameStarted && (s.flat || s.phase != Phase::starting)};
  }
  // With a launcher, the game counts as done when it is seen started; otherwise it counts as done
  // only once the phase reaches `playing`.
  const bool gameDone = s.usesLauncher ? s.gameStarted : s.phase == Phase::playing;
  // The game step is active only without a launcher, and only in the `steamVR` phase.
  steps << Step{T("Game", "ゲーム"), gameDone, !s.usesLauncher && s.phase == Phase::steamVR};
  return steps;
}

bool shaderNote(const SessionState& s) {
  if (s.phase == Play::Phase::ended) return false;
  // With a launcher the note goes away once the game has started; without one, once the phase is
  // `playing`.
  return s.usesLauncher ? !s.gameStarted : s.phase != Play::Phase::playing;
}

bool confirmEnabled(const QStringList& steamcmd, const QString& account) {
  // When steamcmd fetches nothing the account is irrelevant; otherwise it must be non-blank after
  // trimming spaces and tabs.
  return steamcmd.isEmpty() || !trimmed(account).isEmpty();
}

}  // namespace ViewRules

namespace {

const QStringList& pageIDs() {
  // The position in this list is cast to `AppModel::Page` in `setPage`, and it also indexes
  // `pageName` and the icon list in `pageIcon`, so all four must keep the same order.
  static const QStringList ids{"setup", "play", "headset", "help"};
  return ids;
}

QSet<QString> setOf(const QStringList& list) {
  return QSet<QString>(list.cbegin(), list.cend());
}

// The model's game value back as the record the rules read.
Game gameOf(const QVariantMap& value) {
  Game game;
  game.id = value.value("id").toString();
  game.name = value.value("name").toString();
  const QVariant exe = value.value("exe");
  // A missing or null "exe" leaves the record's default rather than turning into an empty string.
  if (exe.typeId() == QMetaType::QString) game.exe = exe.toString();
  const QVariant title = value.value("title");
  if (title.typeId() == QMetaType::QVariantMap) {
    // The title is looked up again by its id in the catalog; the rest of the map's title fields
    // are not read.
    game.title = Title::named(title.toMap().value("id").toString());
  }
  game.antiCheat = value.value("antiCheat").toStringList();
  game.bytes = value.value("bytes").toLongLong();
  return game;
}

QMap<QString, QString> routesOf(const QVariantMap& routes) {
  QMap<QString, QString> map;
  // Each value is converted with toString, so a value that is not a string becomes an empty route
  // id.
  for (auto it = routes.cbegin(); it != routes.cend(); ++it) map.insert(it.key(), it->toString());
  return map;
}

}  // namespace

Views::Views(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
  // The default link action; tests replace `openURL` with a recorder.
  openURL = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
}

Console* Views::console() const {
  return model_.console();
}

QStringList Views::pages() {
  return pageIDs();
}

void Views::setPage(const QString& page) {
  const qsizetype at = pageIDs().indexOf(page);
  // An unknown id gives -1 and the page stays as it is.
  if (at >= 0) model_.setPage(static_cast<AppModel::Page>(at));
}

QVariantList Views::headsets() {
  QVariantList list;
  // Each entry is an id/name map for QML lists; `routes` and `languages` build the same shape from
  // their own cases.
  for (const Headset headset : Headset::allCases()) {
    list << QVariantMap{{"id", headset.id()}, {"name", headset.name()}};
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
  // "dev" stands in when the bundle has no CFBundleVersion value.
  return "build " + AppBuild::value("CFBundleVersion").value_or("dev") + ", commit " +
         AppBuild::commit();
}

QString Views::steamStoreURL() {
  return QStringLiteral("https://store.steampowered.com/about/");
}

QString Views::questStoreURL() {
  return QStringLiteral("https://www.meta.com/experiences/quor/");
}

QString Views::visionAppURL() {
  // A fragment on the repository address, so the link opens that section of the page.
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
  // QML numbers arrive as doubles; the cast drops any fraction before formatting.
  return kestrova::gigabytes(static_cast<qint64>(bytes));
}

QString Views::whole(double value) {
  return QString::asprintf("%.0f", value);
}

QString Views::pageName(const QString& page) {
  // The case numbers follow the order of `pageIDs`; an unknown page gives an empty name.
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
  // `icons` runs parallel to `pageIDs`, and a negative index gives an empty icon name.
  return at < 0 ? QString() : icons.at(at);
}

QString Views::headsetName(const QString& id) {
  const auto headset = Headset::fromRaw(id);
  // An unknown headset id gives an empty name.
  return headset ? headset->name() : QString();
}

QString Views::phaseName(int phase) {
  // An int that names no `Play::Phase` has no key and gives an empty string.
  return QString::fromLatin1(QMetaEnum::fromType<Play::Phase>().valueToKey(phase));
}

QString Views::jobDetail(const QString& detail, const QVariant& progress) {
  // An undefined or null value from QML means there is no progress, so no percentage is shown.
  return ViewRules::jobDetail(detail, progress.isValid() && !progress.isNull()
                                          ? std::optional(progress.toDouble())
                                          : std::nullopt);
}

QVariantList Views::catalog(const QStringList& installed, const QStringList& wanted) {
  QVariantList list;
  for (const Title& title : Title::all()) {
    list << QVariantMap{{"id", title.id},
                        {"name", title.name},
                        {"summary", title.summary},
                        {"free", title.free},
                        {"windowsSteam", title.windowsSteam},
                        {"installed", installed.contains(title.id)},
                        {"steamVR", title.id == Title::steamVR},
                        {"ticked", title.id == Title::steamVR || wanted.contains(title.id)},
                        {"size", kestrova::gigabytes(title.bytes)}};
  }
  return list;
}

bool Views::downloadEnabled(bool jobRunning, const QString& account, const QStringList& wanted,
                            const QStringList& installed) {
  // The lambda captures `installed` by reference; this is sound because the rule calls it only
  // during this call.
  return ViewRules::downloadEnabled(jobRunning, account, setOf(wanted),
                                    [&](const QString& id) { return installed.contains(id); });
}

QVariantMap Views::gameCard(const QVariantMap& value) {
  const Game game = gameOf(value);
  const ViewRules::Chip chip = ViewRules::gameChip(game);
  return {{"chip", chip.text},
          {"chipColor", chip.color},
          {"description", ViewRules::gameDescription(game)}};
}

QVariantList Views::missingTitles(const QStringList& installed) {
  QVariantList list;
  for (const Title& title :
       ViewRules::missingTitles([&](const QString& id) { return installed.contains(id); })) {
    list << QVariantMap{{"id", title.id},
                        {"name", title.name},
                        {"summary", title.summary},
                        {"flat", title.flat},
                        {"windowsSteam", title.windowsSteam},
                        {"size", kestrova::gigabytes(title.bytes)}};
  }
  return list;
}

QVariantList Views::qualityChoices(const QString& headset) {
  QVariantList list;
  // An unknown headset id falls back to Quest, here and in `route` and `routeCaption`.
  for (const Quality quality :
       Quality::choices(Headset::fromRaw(headset).value_or(Headset::quest))) {
    list << QVariantMap{{"id", quality.id()}, {"name", quality.name()}};
  }
  return list;
}

QString Views::qualityDetail(const QString& quality) {
  const auto chosen = Quality::fromRaw(quality);
  return chosen ? chosen->detail() : QString();
}

QString Views::route(const QString& id, const QVariantMap& routes, const QString& headset) {
  return AppModel::routeFor(id, routesOf(routes),
                            Headset::fromRaw(headset).value_or(Headset::quest))
      .id();
}

QString Views::routeCaption(const QString& id, const QVariantMap& routes, const QString& headset,
                            const QString& quality) {
  // The caption follows the chain from the chosen headset to the game's route, then to the headset
  // that route uses, then to the quality that headset allows. An unknown quality starts from
  // `standard`.
  const Headset chosen = Headset::fromRaw(headset).value_or(Headset::quest);
  const Headset used =
      AppModel::headsetFor(AppModel::routeFor(id, routesOf(routes), chosen), chosen);
  const Quality picture =
      AppModel::qualityFor(Quality::fromRaw(quality).value_or(Quality::standard), used);
  return TF("%@ · %@", "%@ · %@", used.name(), picture.name());
}

QStringList Views::importPreselection(const QVariant& choice, const QStringList& installed) {
  QList<SteamApp> apps;
  // Only each app's "id" is read from `choice["apps"]`; any other field in those maps is ignored.
  for (const QVariant& app : choice.toMap().value("apps").toList()) {
    SteamApp entry;
    entry.id = app.toMap().value("id").toString();
    apps << entry;
  }
  return ViewRules::importPreselection(apps,
                                       [&](const QString& id) { return installed.contains(id); });
}

QString Views::titleNames(const QStringList& ids) {
  QStringList names;
  for (const QString& id : ids) {
    // Ids not in the catalog are skipped silently, and the names keep the order of `ids`.
    if (const auto title = Title::named(id)) names << title->name;
  }
  return names.join(", ");
}

QVariantList Views::sessionSteps(bool flat, bool usesLauncher, int phase, bool headsetConnected,
                                 bool gameStarted) {
  QVariantList list;
  // The int from QML is cast to `Play::Phase` with no range check.
  const ViewRules::SessionState state{flat, static_cast<Play::Phase>(phase), headsetConnected,
                                      usesLauncher, gameStarted};
  for (const ViewRules::Step& step : ViewRules::sessionSteps(state)) {
    list << QVariantMap{{"text", step.text}, {"done", step.done}, {"active", step.active}};
  }
  return list;
}

bool Views::shaderNote(bool flat, bool usesLauncher, int phase, bool gameStarted) {
  return ViewRules::shaderNote(
      {flat, static_cast<Play::Phase>(phase), false, usesLauncher, gameStarted});
}

bool Views::hasSamples(const Play* play) {
  // Null when no session exists, which gives false.
  return play && !play->fpsSamples().isEmpty();
}

void Views::openSteam() {
  Steam::open();
}

void Views::getSteam() {
  // Only ever the store page: a program that merely looks like Steam is not started.
  openUrl(steamStoreURL());
}

void Views::useDrive(const QUrl& folder) {
  model_.useDrive(folder.toLocalFile());
}

void Views::lookForImport(const QUrl& folder) {
  model_.lookForImport(folder.toLocalFile());
}

void Views::openUrl(const QString& url) {
  // With an empty hook, links are dropped silently.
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
  // Falls back to the repository page when the bundle has no licenses folder.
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
  // A stored value that is not a string reads as no choice, giving an empty string.
  return stored.typeId() == QMetaType::QString ? stored.toString() : QString();
}

void Views::chooseLanguage(const QString& code) {
  // An empty code from QML means no language is chosen, passed as nullopt.
  Language::choose(code.isEmpty() ? std::nullopt : std::optional<QString>(code));
}

void Views::relaunch() {
  Language::relaunch();
}

}  // namespace kestrova
