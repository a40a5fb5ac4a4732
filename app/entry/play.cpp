// "--play <app id> [seconds]": plays an installed game without a window, with a status line
// every five seconds, then stops it and prints a summary.

#include <QMetaEnum>
#include <QPointer>

#include "app/core/model.h"
#include "app/entry/modes.h"

namespace kestrova::Modes {

namespace {

using namespace std::chrono_literals;

// Polled through listening on every status line; the steamvr= field shows 1 while something
// listens on this port.
constexpr quint16 kSteamVRPort = 27062;

// Turns a phase into its enumerator's name using Qt's meta-object data, so the printed phase
// follows the enum's spelling.
QString phaseName(Play::Phase phase) {
  return QString::fromLatin1(
      QMetaEnum::fromType<Play::Phase>().valueToKey(static_cast<int>(phase)));
}

QString orDash(const std::optional<QString>& text) {
  return text.value_or(QStringLiteral("-"));
}

QString flag(bool value) {
  return value ? QStringLiteral("1") : QStringLiteral("0");
}

// Elapsed seconds are right-aligned in five places with no fraction, so 5.02 prints as "    5s";
// an fps of 59.6 prints as 60.
QString statusLine(const Play& session, double elapsed) {
  const auto fps = session.fps();
  return QString::asprintf("%5.0fs", elapsed) + " phase=" + phaseName(session.phase()) +
         " steamvr=" + flag(listening(kSteamVRPort)) +
         " headset=" + flag(session.headsetConnected()) +
         " fps=" + (fps ? QString::asprintf("%.0f", *fps) : QStringLiteral("-")) +
         " game=" + flag(session.gameStarted()) + " problem=" + orDash(session.problem()) +
         " notice=" + orDash(session.notice());
}

}  // namespace

// Returns 2 when the id is not among the installed games and 1 when no session started; otherwise
// it returns 0, including after a dry run.
int play(const QString& appID, double seconds, bool flat) {
  AppModel model;
  await(model.refresh());
  // The game list comes from the library load the refresh starts and does not wait for.
  waitWhile(50, 200ms, [&] { return model.games().isEmpty(); });

  QStringList ids;
  for (const Game& game : model.games()) ids << '"' + game.id + '"';
  say("ready=" + yesNo(model.ready()) + " rosetta=" + yesNo(model.rosetta().value_or(false)) +
      " steam=" + yesNo(model.steamRunning()) + " steamVR=" + yesNo(model.steamVR()) +
      " dlls=" + QString::number(model.redistCount()) + " games=[" + ids.join(", ") + "]");

  std::optional<Game> found;
  for (const Game& game : model.games()) {
    if (game.id == appID) {
      found = game;
      break;
    }
  }
  if (!found) {
    say(appID + ": not installed");
    return 2;
  }
  const Game game = *found;
  say("start " + game.name + ": exe=" + game.exe.value_or(QStringLiteral("(own launcher)")) +
      " headset=" + model.headset(game).id() + " quality=" + model.quality(game).id() +
      " flat=" + yesNo(flat));

  model.start(game, flat);
  // A guarded pointer: if the model deletes the session during a wait, it reads as null, and every
  // later use checks for that.
  const QPointer<Play> session = model.play();
  if (!session) {
    say("did not start: " + model.error().value_or(QString()));
    return 1;
  }
  const auto running = [&] { return session && session->running(); };

  if (Play::dryRun()) {
    // Up to 20 checks 100 ms apart, about two seconds, for the dry-run session to stop before its
    // text is printed.
    waitWhile(20, 100ms, running);
    say(session ? session->dryRunText() : QString());
    return 0;
  }

  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  // Time is checked before each five-second sleep, so the run can overshoot: with 12 seconds, the
  // checks fall at 0, 5 and 10, and the loop ends near 15.
  while (elapsed() < seconds && running()) {
    sleepFor(5s);
    const double at = elapsed();
    if (!session) break;
    say(statusLine(*session, at));
  }
  if (running()) {
    session->stop();
    // Gives the stopping session up to 40 half-second waits, about 20 seconds in all.
    waitWhile(40, 500ms, running);
  }
  if (!session) return 0;

  say("ended: phase=" + phaseName(session->phase()) + " problem=" + orDash(session->problem()) +
      " last game log line: " +
      (session->gameLines().isEmpty() ? QStringLiteral("-") : session->gameLines().last()));
  say("fps samples=" + QString::number(session->fpsSamples().size()) +
      " missing functions=" + QString::number(session->missingFunctions().size()));
  // Each link is printed only when its list has entries.
  if (!session->fpsSamples().isEmpty()) {
    say("report: " + model.runsReportURL(session).toString(QUrl::FullyEncoded));
  }
  if (!session->missingFunctions().isEmpty()) {
    say("missing: " + model.missingFunctionsURL(session).toString(QUrl::FullyEncoded));
  }
  return 0;
}

}  // namespace kestrova::Modes
