// The model's steamcmd console as the console sheet and the job bar read it.

#include "app/services/console.h"
#include "app/views/views.h"

namespace kestrova {

Console* Views::console() const {
  return model_.console();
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
