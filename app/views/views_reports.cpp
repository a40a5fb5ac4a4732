// The views' problem reports: the question before a report, the issue-form links and the system
// report on the pasteboard.

#include <QClipboard>
#include <QGuiApplication>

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

}  // namespace

QVariantMap Views::reportAlert() {
  const Report::Alert alert = Report::alert();
  return {
      {"message", alert.message}, {"informative", alert.informative}, {"buttons", alert.buttons}};
}

void Views::report(const QString& answer) {
  const Report::Answer chosen =
      answer == "new" ? Report::Answer::newReport : Report::Answer::existingReports;
  Report::start(
      chosen, [this](const std::optional<QString>& logs) { return model_.reportURL(logs); },
      std::make_shared<ViewsDesktop>(openURL));
}

void Views::openRunsReport() {
  if (play()) openUrl(model_.runsReportURL(play()).toString(QUrl::FullyEncoded));
}

void Views::openMissingFunctionsReport() {
  if (play()) openUrl(model_.missingFunctionsURL(play()).toString(QUrl::FullyEncoded));
}

void Views::copySystemReport() { QGuiApplication::clipboard()->setText(model_.systemReport()); }

}  // namespace kestrova
