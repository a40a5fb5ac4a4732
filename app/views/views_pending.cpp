// The calls into the model's long actions and its get-and-play flow, until the model offers
// them: each does nothing, and the flow is never open. The console is the views' own for now.

#include "app/services/console.h"
#include "app/views/views.h"

namespace kestrova {

void Views::connectModelExtras() {
  for (auto signal : {&Console::runningChanged, &Console::askingChanged}) {
    connect(console(), signal, this, &Views::consoleChanged);
  }
}

void Views::installRosetta() {}
void Views::useDrive(const QUrl&) {}
void Views::lookForImport(const QUrl&) {}
void Views::importChosen(const QStringList&) {}
void Views::download() {}
void Views::collect() {}
bool Views::hasFlow() const {
  return false;
}
QVariant Views::flow() const {
  return {};
}
bool Views::flowConfirmEnabled() const {
  return false;
}
void Views::getAndPlay(const QString&, bool) {}
void Views::confirmFlow() {}
void Views::askWindowsSteam() {}
void Views::cancelFlow() {}
void Views::openWindowsSteam() {}

Console* Views::console() const {
  static Console* const steamcmd = new Console();
  return steamcmd;
}

QObject* Views::consoleObject() const {
  return console();
}

bool Views::consoleRunning() const {
  return console()->running();
}

QVariant Views::consoleAsk() const {
  const auto& ask = console()->asking();
  if (!ask) return {};
  return QVariantMap{{"secret", ask->secret()}, {"label", ask->label}};
}

}  // namespace kestrova
