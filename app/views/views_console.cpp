// The steamcmd console the console sheet shows. The model's downloads do not run steamcmd in a
// console of their own yet, so the views hold the one console until the model does.

#include "app/services/console.h"
#include "app/views/views.h"

namespace kestrova {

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
