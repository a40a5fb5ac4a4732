// The model's side of the problem reports: the links and the system report read the model's
// choices, its games and the session; app/services builds the texts.

#include "app/core/model.h"
#include "app/services/report.h"

namespace kestrova {

QString AppModel::systemReport() const {
  QStringList names;
  names.reserve(games_.size());
  for (const Game& game : games_) names.append(game.name);
  return Report::systemReport(Report::Machine::of(*probes_), headset(), wired(), quality(),
                              steamVR(), names, redistCount());
}

QUrl AppModel::runsReportURL(const Play* play) const {
  if (!play) return {};
  return Report::runsReportURL(Report::Session::of(*play), wired(), Report::Machine::of(*probes_));
}

QUrl AppModel::missingFunctionsURL(const Play* play) const {
  if (!play) return {};
  return Report::missingFunctionsURL(Report::Session::of(*play), Report::Machine::of(*probes_));
}

QUrl AppModel::reportURL(const std::optional<QString>& logs) const {
  // The running (or last) session's headset and quality describe the problem best.
  const Play* session = play();
  return Report::reportURL(session ? session->headset() : headset(),
                           session ? session->quality() : quality(), wired(), Play::lastProblem(),
                           logs, Report::Machine::of(*probes_));
}

}  // namespace kestrova
