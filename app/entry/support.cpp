/*
 * Holds what all modes share for output and waiting. say hands each line to the test sink once one
 * is set and otherwise writes it to standard output. sleepFor runs a nested event loop so timers
 * keep firing during a wait.
 */
#include <cstdio>

#include "app/entry/modes.h"

namespace kestrova::Modes {

namespace {
std::function<void(const QString&)>& lineSink() {
  static std::function<void(const QString&)> sink;
  return sink;
}
}  // namespace

void setLineSink(std::function<void(const QString& line)> sink) {
  lineSink() = std::move(sink);
}

void say(const QString& line) {
  if (lineSink()) {
    lineSink()(line);
    return;
  }
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fflush(stdout);
}

QString yesNo(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

void sleepFor(std::chrono::milliseconds period) {
  QEventLoop loop;
  QTimer::singleShot(period, &loop, &QEventLoop::quit);
  loop.exec();
}

void waitWhile(int checks, std::chrono::milliseconds period, const std::function<bool()>& holds) {
  // holds is checked before each sleep, so a condition that is already false costs no wait.
  for (int i = 0; i < checks && holds(); ++i) sleepFor(period);
}

}  // namespace kestrova::Modes
