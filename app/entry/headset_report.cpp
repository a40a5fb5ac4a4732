// "--headset-report <log> [Mac fps]": replays a session log's headset statistics lines, each
// followed by the stream advice the window would have shown at that moment.

#include <QFile>

#include "app/core/play.h"
#include "app/entry/modes.h"

namespace kestrova::Modes {

namespace {

QString orDash(const std::optional<double>& value, const char* format) {
  return value ? QString::asprintf(format, *value) : QStringLiteral("-");
}

}  // namespace

int headsetReport(const QString& path, double macFPS) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return 0;

  // The advice looks at the last three samples only, so a long log is read line by line and
  // never held whole; a line too long to be a statistics line is passed over unread.
  constexpr qsizetype kAdviceSamples = 3;
  constexpr qint64 kMaxLine = 64 * 1024;
  QList<HeadsetReport> recent;
  while (!file.atEnd()) {
    QByteArray bytes = file.readLine(kMaxLine);
    if (!bytes.endsWith('\n') && !file.atEnd()) {
      while (!file.atEnd() && !file.readLine(kMaxLine).endsWith('\n')) {
      }
      continue;
    }
    if (bytes.endsWith('\n')) bytes.chop(1);
    if (bytes.isEmpty()) continue;
    const QString line = QString::fromUtf8(bytes);
    const auto sample = HeadsetReport::parse(line);
    if (!sample) continue;
    recent.append(*sample);
    if (recent.size() > kAdviceSamples) recent.removeFirst();

    // The session log's lines start with their time stamp, hours to milliseconds.
    say(line.left(12) + ' ' + orDash(sample->fps, "%.1f fps") + ", latency " +
        orDash(sample->latency, "%.0f ms") + ", network " + orDash(sample->network, "%.0f ms") +
        ", losses " + QString::number(sample->losses));
    const auto advice = Play::headsetHint(recent, macFPS, Headset::quest, false, Quality::standard);
    if (advice) say("    advice: " + *advice);
  }
  return 0;
}

}  // namespace kestrova::Modes
