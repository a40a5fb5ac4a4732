// kestrova-play-session: one game session as the application runs it (the application's own
// Play: launch script, one-second poll, Stop), without a window. Prints the poll's verdict every
// second and when the session ends.
//   --exe PATH          the game's program
//   --headset ID        "vision" (the Vision Pro app's link) or "quest" (Quor); default quest
//   --seconds N         stop the session after N seconds (default 20)
//   --steamvr-port N    SteamVR's web-server port to probe (default 27062)
#include <QCoreApplication>
#include <QDateTime>
#include <QMetaEnum>
#include <QTimer>

#include <cstdio>
#include <optional>

#include "app/core/play.h"

namespace {

using kestrova::Play;

QString phaseName(Play::Phase phase) {
  return QString::fromLatin1(
      QMetaEnum::fromType<Play::Phase>().valueToKey(static_cast<int>(phase)));
}

QString number(const std::optional<double>& value, const char* format) {
  return value ? QString::asprintf(format, *value) : QStringLiteral("-");
}

void verdict(const Play& play, const char* when) {
  const QString line = QString::fromLatin1(when) + " phase=" + phaseName(play.phase()) +
                       " mac_fps=" + number(play.fps(), "%.1f") +
                       " headset=" + (play.headsetConnected() ? "connected" : "none") +
                       " headset_fps=" + number(play.headsetFPS(), "%.1f") +
                       " headset_latency_ms=" + number(play.headsetLatency(), "%.1f") +
                       " game=" + (play.gameStarted() || !play.gameLines().isEmpty() ? "1" : "0") +
                       " problem=" + play.problem().value_or(QStringLiteral("-"));
  std::printf("poll %s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: kestrova-play-session --exe PATH [--headset vision|quest] [--seconds N] "
               "[--steamvr-port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Play::Setup setup;
  setup.title = QStringLiteral("Kestrova test game");
  double seconds = 20;
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    const QString& arg = args[i];
    const QString value = args[++i];
    if (arg == "--exe") {
      setup.exe = value;
    } else if (arg == "--headset" && (value == "vision" || value == "quest")) {
      setup.headset = value == "vision" ? kestrova::Headset::visionApp : kestrova::Headset::quest;
    } else if (arg == "--seconds") {
      seconds = value.toDouble();
    } else if (arg == "--steamvr-port") {
      setup.steamVRPort = static_cast<quint16>(value.toUInt());
    } else {
      return usage();
    }
  }
  if (!setup.exe) return usage();

  std::optional<Play> play;
  try {
    play.emplace(setup);
  } catch (const kestrova::Failure& failure) {
    std::printf("poll start failed: %s\n", failure.text().toUtf8().constData());
    return 1;
  }
  const qint64 started = QDateTime::currentMSecsSinceEpoch();
  QTimer every;
  QObject::connect(&every, &QTimer::timeout, [&] {
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - started;
    const QByteArray when = QString::asprintf("%.0fs", static_cast<double>(elapsed) / 1000).toUtf8();
    verdict(*play, when.constData());
    if (elapsed >= seconds * 1000 && play->phase() != Play::Phase::stopping && play->running()) {
      std::printf("poll stopping the session\n");
      std::fflush(stdout);
      play->stop();
    }
  });
  QObject::connect(&*play, &Play::phaseChanged, [&] {
    if (!play->running()) {
      verdict(*play, "ended");
      app.quit();
    }
  });
  every.start(1000);
  if (play->running()) app.exec();
  return play->phase() == Play::Phase::ended && !play->problem() ? 0 : 1;
}
