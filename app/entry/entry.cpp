#include "app/entry/entry.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "app/entry/modes.h"

namespace kestrova {

std::optional<QString> Arguments::after(const QString& flag, qsizetype offset) const {
  const qsizetype at = all_.indexOf(flag);
  if (at < 0 || at + offset >= all_.size()) return std::nullopt;
  return all_.at(at + offset);
}

std::optional<double> Arguments::number(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  const char* first = bytes.constData();
  const char* last = first + bytes.size();
  // A sign of its own is allowed ("+30"), but not a sign followed by another sign.
  if (first != last && *first == '+' && first + 1 != last && first[1] != '-' && first[1] != '+') {
    ++first;
  }
  if (first == last) return std::nullopt;
  double value = 0;
  // from_chars ignores the process locale and never skips blanks.
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

namespace Entry {

Command parse(const QStringList& arguments) {
  const Arguments args(arguments);
  Command command;
  command.flat = args.contains("--flat");
  command.dryRun = args.contains("--dry-run");
  auto numberAt = [&](const QString& flag, double fallback) {
    const auto text = args.after(flag, 2);
    return text ? Arguments::number(*text).value_or(fallback) : fallback;
  };

  if (args.contains("--collect-redist")) {
    command.mode = Command::Mode::collectRedist;
  } else if (args.contains("--report")) {
    command.mode = Command::Mode::report;
  } else if (const auto path = args.after("--missing-functions")) {
    command.mode = Command::Mode::missingFunctions;
    command.value = *path;
  } else if (const auto log = args.after("--headset-report")) {
    command.mode = Command::Mode::headsetReport;
    command.value = *log;
    command.number = numberAt("--headset-report", 60);
  } else if (const auto getID = args.after("--get")) {
    command.mode = Command::Mode::get;
    command.value = *getID;
  } else if (const auto playID = args.after("--play")) {
    command.mode = Command::Mode::play;
    command.value = *playID;
    command.number = numberAt("--play", 90);
  }
  return command;
}

namespace {

// Ends the process once the mode has let go of its model and session. Work the thread pool
// still holds (a probe's child process) gets a moment to finish; nothing else is torn down, as
// the modes leave nothing that needs it.
[[noreturn]] void finish(int status) {
  QThreadPool::globalInstance()->waitForDone(5000);
  std::fflush(stdout);
  std::_Exit(status);
}

// Runs `mode` as the one task of the main thread, with the event loop running under it for the
// model's and the session's timers, and ends the process with its status.
[[noreturn]] void runOnEventLoop(std::function<int()> mode) {
  QTimer::singleShot(0, QCoreApplication::instance(), [mode] { finish(mode()); });
  QCoreApplication::exec();
  finish(1);
}

}  // namespace

void main() {
  const Command command = parse(QCoreApplication::arguments());
  switch (command.mode) {
    case Command::Mode::collectRedist:
      runOnEventLoop(Modes::collectRedist);
    case Command::Mode::report:
      runOnEventLoop(Modes::report);
    case Command::Mode::missingFunctions:
      finish(Modes::missingFunctions(command.value));
    case Command::Mode::headsetReport:
      finish(Modes::headsetReport(command.value, command.number));
    case Command::Mode::get:
      if (!command.dryRun) {
        Modes::say("--get only with --dry-run (it would download)");
        finish(2);
      }
      qputenv("KESTROVA_DRY_RUN", "1");
      runOnEventLoop([command] { return Modes::get(command.value, command.flat); });
    case Command::Mode::play:
      if (command.dryRun) qputenv("KESTROVA_DRY_RUN", "1");
      runOnEventLoop(
          [command] { return Modes::play(command.value, command.number, command.flat); });
    case Command::Mode::window:
      finish(Modes::window());
  }
}

}  // namespace Entry
}  // namespace kestrova
