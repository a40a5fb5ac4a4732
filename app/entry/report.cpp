// "--report": saves the redacted log zip and prints the problem-report link.

#include <QFileInfo>

#include "app/core/model.h"
#include "app/entry/modes.h"
#include "app/services/report.h"

namespace kestrova::Modes {

int report() {
  const QFuture<std::optional<QString>> saved = Report::saveLogs();
  await(saved);
  const std::optional<QString> zip = saved.result();
  say(zip.value_or(QStringLiteral("no logs")));

  AppModel model;
  const std::optional<QString> logs =
      zip ? std::optional<QString>(QFileInfo(*zip).fileName()) : std::nullopt;
  say(model.reportURL(logs).toString(QUrl::FullyEncoded));
  return 0;
}

}  // namespace kestrova::Modes
