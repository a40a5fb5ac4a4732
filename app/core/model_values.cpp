// The model's records as plain values for the window's views.

#include "app/core/model.h"

#include <QMetaMethod>

namespace kestrova {

namespace {

// An empty optional becomes an invalid QVariant, so the views see no value at all rather than a
// zero.
QVariant optionalValue(const std::optional<qint64>& value) {
  return value ? QVariant(*value) : QVariant();
}

}  // namespace

// The returned strings are the stage names the views compare against. The final empty return is
// reached only for a kind that no case lists.
QString AppModel::Flow::Stage::name() const {
  switch (kind) {
    case Case::confirm:
      return QStringLiteral("confirm");
    case Case::openWindowsSteam:
      return QStringLiteral("openWindowsSteam");
    case Case::working:
      return QStringLiteral("working");
    case Case::windowsSteamInstalling:
      return QStringLiteral("windowsSteamInstalling");
    case Case::stopped:
      return QStringLiteral("stopped");
  }
  return {};
}

// These keys are the ones the views read. gameValue nests this map under "title", and flowValue
// does the same for the flow's title.
QVariantMap AppModel::titleValue(const Title& title) {
  return {{"id", title.id},       {"name", title.name},
          {"bytes", title.bytes}, {"summary", title.summary},
          {"free", title.free},   {"works", title.works},
          {"flat", title.flat},   {"windowsSteam", title.windowsSteam}};
}

// A missing exe or title becomes an invalid QVariant. playable, flat and viaWindowsSteam are
// computed when this is called, so the map is a snapshot that is not updated later.
QVariantMap AppModel::gameValue(const Game& game) {
  return {{"id", game.id},
          {"name", game.name},
          {"folder", game.folder},
          {"exe", game.exe ? QVariant(*game.exe) : QVariant()},
          {"title", game.title ? QVariant(titleValue(*game.title)) : QVariant()},
          {"antiCheat", game.antiCheat},
          {"bytes", game.bytes},
          {"playable", game.playable()},
          {"flat", game.flat()},
          {"viaWindowsSteam", game.viaWindowsSteam()}};
}

QVariantMap AppModel::steamAppValue(const SteamApp& app) {
  return {{"id", app.id}, {"name", app.name}, {"sizeOnDisk", app.sizeOnDisk}};
}

// The list keeps the order of games_.
QVariantList AppModel::gamesValue() const {
  QVariantList list;
  for (const Game& game : games_) list.append(gameValue(game));
  return list;
}

// This is invalid while no import choice is pending. importApps clears the choice first, so the
// views stop showing it as soon as copying begins.
QVariant AppModel::importChoiceValue() const {
  if (!importChoice_) return {};
  QVariantList apps;
  for (const SteamApp& app : importChoice_->apps) apps.append(steamAppValue(app));
  return QVariantMap{{"library", importChoice_->library}, {"apps", apps}};
}

QVariant AppModel::flowValue() const {
  if (!flow_) return {};
  const Flow& flow = *flow_;
  return QVariantMap{
      {"title", titleValue(flow.title)},
      {"flat", flow.flat},
      {"stage", flow.stage.name()},
      {"fraction", flow.stage.fraction ? QVariant(*flow.stage.fraction) : QVariant()},
      {"reason", flow.stage.reason},
      {"steamcmd", flow.steamcmd},
      {"windowsSteam", flow.windowsSteam},
      {"bytes", flow.bytes},
      {"free", optionalValue(flow.free)},
      {"log", flow.log}};
}

// An id that matches no game answers false instead of failing.
bool AppModel::canStartID(const QString& id, bool flat) const {
  const auto game = gameNamed(id);
  return game && canStart(*game, flat);
}

// An unknown id is ignored.
void AppModel::startID(const QString& id, bool flat) {
  if (const auto game = gameNamed(id)) start(*game, flat);
}

// A raw route that Route::fromRaw does not recognise is ignored.
void AppModel::setRouteForID(const QString& route, const QString& id) {
  if (const auto chosen = Route::fromRaw(route)) setRoute(*chosen, id);
}

// The search is linear and returns a copy of the first game with this id.
std::optional<Game> AppModel::gameNamed(const QString& id) const {
  for (const Game& game : games_) {
    if (game.id == id) return game;
  }
  return std::nullopt;
}

// A changed copy of the set goes to setWanted. Inserting an id that is already there, or removing
// one that is absent, hands over an equal set.
void AppModel::setWantedID(const QString& id, bool wanted) {
  QSet<QString> ids = wanted_;
  if (wanted) {
    ids.insert(id);
  } else {
    ids.remove(id);
  }
  setWanted(std::move(ids));
}

void AppModel::watchStartable() {
  connect(this, &AppModel::gamesChanged, this, &AppModel::installedChanged);
  connect(this, &AppModel::steamVRChanged, this, &AppModel::installedChanged);
  // What `canStart` answers may change with any member the model notifies, and with the phase
  // of its session. Every notification looks again, so no input of the rule can be left out;
  // only a change of the answer is passed on.
  const QMetaObject& meta = staticMetaObject;
  // indexOfSlot finds updateStartable only if it is declared as a slot; otherwise the method is
  // invalid and the connections below do not take.
  const QMetaMethod look = meta.method(meta.indexOfSlot("updateStartable()"));
  // Starting at methodOffset skips QObject's own signals, such as destroyed, so only this class's
  // notifications are watched.
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    const QMetaMethod method = meta.method(i);
    // startableChanged is left out because updateStartable emits it, which would make every answer
    // trigger a look of its own.
    if (method.methodType() == QMetaMethod::Signal && method.name() != "startableChanged") {
      connect(this, method, this, look);
    }
  }
  // A new play also runs updateStartable through the loop above. UniqueConnection keeps a Play
  // that is set again from being connected twice.
  connect(this, &AppModel::playChanged, this, [this] {
    if (play_) {
      connect(play_, &Play::phaseChanged, this, &AppModel::updateStartable, Qt::UniqueConnection);
    }
  });
}

// Both lists are rebuilt in the order of games_, so a reordered list also counts as a change and
// is emitted.
void AppModel::updateStartable() {
  QStringList headset;
  QStringList flat;
  for (const Game& game : games_) {
    if (canStart(game, false)) headset << game.id;
    if (canStart(game, true)) flat << game.id;
  }
  if (headset == startable_ && flat == startableFlat_) return;
  startable_ = std::move(headset);
  startableFlat_ = std::move(flat);
  emit startableChanged();
}

}  // namespace kestrova
