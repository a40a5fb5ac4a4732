// The views' problem reports: the question before a report, the issue-form links and the system
// report on the pasteboard.

#include <QClipboard>
#include <QGuiApplication>

#include "app/core/probes.h"
#include "app/services/report.h"
#include "app/views/views.h"

namespace kestrova {

namespace {

// Report links go where the views send every link, so a test sees them too.
class ViewsDesktop : public Report::Desktop {
 public:
  explicit ViewsDesktop(std::function<void(const QString&)> open) : open_(std::move(open)) {}
  void open(const QUrl& url) const override {
    if (open_) open_(url.toString(QUrl::FullyEncoded));
  }

 private:
  std::function<void(const QString&)> open_;
};

Report::Machine thisMachine() {
  static const SystemProbes probes;
  return Report::Machine::of(probes);
}

}  // namespace

QVariantMap Views::reportAlert() {
  const Report::Alert alert = Report::alert();
  return {
      {"message", alert.message}, {"informative", alert.informative}, {"buttons", alert.buttons}};
}

void Views::report(const QString& answer) {
  const Report::Answer chosen =
      answer == "new" ? Report::Answer::newReport : Report::Answer::existingReports;
  const Headset headset = model_.headset();
  const Quality quality = model_.quality();
  const bool wired = model_.wired();
  auto form = [headset, quality, wired](const std::optional<QString>& logs) {
    return Report::reportURL(headset, quality, wired, Play::lastProblem(), logs, thisMachine());
  };
  Report::start(chosen, form, std::make_shared<ViewsDesktop>(openURL));
}

void Views::openRunsReport() {
  if (play()) {
    openUrl(Report::runsReportURL(Report::Session::of(*play()), model_.wired(), thisMachine())
                .toString(QUrl::FullyEncoded));
  }
}

void Views::openMissingFunctionsReport() {
  if (play()) {
    openUrl(Report::missingFunctionsURL(Report::Session::of(*play()), thisMachine())
                .toString(QUrl::FullyEncoded));
  }
}

void Views::copySystemReport() {
  QStringList names;
  for (const Game& game : model_.games()) names << game.name;
  const QString text =
      Report::systemReport(thisMachine(), model_.headset(), model_.wired(), model_.quality(),
                           model_.steamVR(), names, model_.redistCount());
  QGuiApplication::clipboard()->setText(text);
}

}  // namespace kestrova
