// The views' calls into the model's long actions and its get-and-play flow.

#include "app/core/language.h"
#include "app/services/console.h"
#include "app/views/views.h"

namespace kestrova {

// Both the flow's change and the console's two changes are forwarded, so a QML binding on the flow
// or on the console state re-reads it when the model or the console signals.
void Views::connectModelExtras() {
  connect(&model_, &AppModel::flowChanged, this, &Views::modelChanged);
  for (auto signal : {&Console::runningChanged, &Console::askingChanged}) {
    connect(console(), signal, this, &Views::consoleChanged);
  }
}

void Views::installRosetta() {
  model_.installRosetta();
}

// QUrl::toLocalFile gives the folder as a plain path, and an empty string for a URL that is not a
// local file.
void Views::useDrive(const QUrl& folder) {
  model_.useDrive(folder.toLocalFile());
}

void Views::lookForImport(const QUrl& folder) {
  model_.lookForImport(folder.toLocalFile());
}

void Views::importChosen(const QStringList& ids) {
  model_.importChosen(ids);
}

void Views::download() {
  model_.download();
}

void Views::collect() {
  model_.collect();
}

bool Views::hasFlow() const {
  return model_.flow().has_value();
}

// Builds the map the flow sheet reads, or an empty QVariant when no flow is open, which QML sees
// as undefined. Only the steamcmd ids that Title::named resolves add a name, so unknown ids are
// left out of steamcmdNames but still count toward needsSteamcmd.
QVariant Views::flow() const {
  const auto& flow = model_.flow();
  if (!flow) return {};
  QStringList names;
  for (const QString& id : flow->steamcmd) {
    if (const auto title = Title::named(id)) names << title->name;
  }
  using Case = AppModel::Flow::Stage::Case;
  // A stage kind missing from this map comes out as an empty string.
  static const QMap<Case, QString> stages{{Case::confirm, "confirm"},
                                          {Case::openWindowsSteam, "openWindowsSteam"},
                                          {Case::working, "working"},
                                          {Case::windowsSteamInstalling, "windowsSteamInstalling"},
                                          {Case::stopped, "stopped"}};
  return QVariantMap{
      {"name", flow->title.name},
      {"stage", stages.value(flow->stage.kind)},
      {"size", kestrova::gigabytes(flow->bytes)},
      {"free", flow->free ? kestrova::gigabytes(*flow->free) : QStringLiteral("?")},
      {"steamcmdNames", names.join(", ")},
      {"needsSteamcmd", !flow->steamcmd.isEmpty()},
      {"windowsSteam", flow->windowsSteam},
      {"fraction", flow->stage.fraction ? QVariant(*flow->stage.fraction) : QVariant()},
      {"reason", flow->stage.reason}};
}

// The && short-circuit keeps flow() from being dereferenced when no flow is open.
bool Views::flowConfirmEnabled() const {
  return model_.flow() && ViewRules::confirmEnabled(model_.flow()->steamcmd, model_.account());
}

void Views::getAndPlay(const QString& id, bool flat) {
  model_.getAndPlay(id, flat);
}

void Views::confirmFlow() {
  model_.confirmFlow();
}

void Views::askWindowsSteam() {
  model_.askWindowsSteam();
}

void Views::cancelFlow() {
  model_.cancelFlow();
}

void Views::openWindowsSteam() {
  model_.openWindowsSteam();
}

}  // namespace kestrova
