// The model's long actions: setup, downloads and the get-and-play flow.

#include "app/core/model.h"

namespace kestrova {

QFuture<void> AppModel::installRosetta() {
  // Every future here is already finished, so a caller's co_await on it resumes at once and the
  // call itself does no work.
  return QtFuture::makeReadyFuture();
}
void AppModel::chooseDrive() {}
void AppModel::useDrive(const QString&) {}
QFuture<void> AppModel::collect() {
  return QtFuture::makeReadyFuture();
}
void AppModel::chooseImport() {}
void AppModel::lookForImport(const QString&) {}
QFuture<void> AppModel::importApps(QList<SteamApp>, QString) {
  return QtFuture::makeReadyFuture();
}
QFuture<void> AppModel::importChosen(const QStringList&) {
  return QtFuture::makeReadyFuture();
}
QFuture<void> AppModel::download() {
  return QtFuture::makeReadyFuture();
}
QFuture<bool> AppModel::download(QStringList) {
  // Always answers false, so a caller that awaits it treats the download as not having landed.
  return QtFuture::makeReadyFuture(false);
}
// The text always goes to flowLog_, and also to the current flow's log with a flowChanged signal,
// but only while a flow exists.
void AppModel::flowNote(const QString& text) {
  if (flow_) {
    flow_->log.append(text);
    emit flowChanged();
  }
  flowLog_.append(text);
}
void AppModel::setFlow(std::optional<Flow> flow) {
  flow_ = std::move(flow);
  emit flowChanged();
}
void AppModel::setStage(Flow::Stage stage) {
  // With no flow there is nothing to move, so no signal is sent.
  if (!flow_) return;
  flow_->stage = std::move(stage);
  emit flowChanged();
}
void AppModel::stopFlow(const QString& message) {
  flowNote("stopped: " + message);
  setStage(Flow::Stage::stopped(message));
}
void AppModel::getAndPlay(const Title&, bool) {}
void AppModel::getAndPlay(const QString& id, bool flat) {
  // An id with no catalog title is ignored.
  if (const auto title = Title::named(id)) getAndPlay(*title, flat);
}
QFuture<void> AppModel::confirmFlow() {
  return QtFuture::makeReadyFuture();
}
QFuture<void> AppModel::askWindowsSteam() {
  return QtFuture::makeReadyFuture();
}
QFuture<void> AppModel::finishFlow() {
  return QtFuture::makeReadyFuture();
}
void AppModel::cancelFlow() {
  setFlow(std::nullopt);
}
void AppModel::openWindowsSteam() {}
Environment AppModel::windowsSteamEnv(bool) {
  return {};
}
QFuture<void> AppModel::sleep(std::chrono::milliseconds duration) {
  // An injected sleep_ takes over; otherwise the wait ends at once.
  if (sleep_) return sleep_(duration);
  return QtFuture::makeReadyFuture();
}

}  // namespace kestrova
