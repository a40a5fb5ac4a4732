#pragma once

// The program's entry: the command line decides, before any window exists, whether the process
// is a command-line tool that prints plain lines and exits, or the window application.

#include <QString>
#include <QStringList>

#include <optional>

namespace kestrova {

// What the command line asks for; the first mode that applies wins, in the order listed.
struct Command {
  enum class Mode {
    collectRedist,
    report,
    missingFunctions,
    headsetReport,
    get,
    play,
    window,
  };
  Mode mode = Mode::window;
  QString value;        // the log file path or the Steam app id
  double number = 0;    // the Mac's frame rate (headset report) or the seconds (play)
  bool flat = false;    // get and play
  bool dryRun = false;  // get (required) and play (optional)
};

// The command-line rules: a flag counts only as a whole argument equal to its text; its value
// is the argument right after its first occurrence, taken unchanged.
class Arguments {
 public:
  // The full argument vector, the program's path first.
  explicit Arguments(QStringList all) : all_(std::move(all)) {}
  bool contains(const QString& flag) const { return all_.contains(flag); }
  // The argument `offset` places after the first occurrence of `flag`, when there is one.
  std::optional<QString> after(const QString& flag, qsizetype offset = 1) const;
  // A whole-argument decimal floating-point number in the C locale ("30", "2.5", "1e2").
  static std::optional<double> number(const QString& text);

 private:
  QStringList all_;
};

namespace Entry {
// Decides the mode from the full argument vector (the program's path included).
Command parse(const QStringList& arguments);
// Runs the mode the process's command line asks for. The command-line modes end the process
// with their exit status and never return.
void main();
}  // namespace Entry

}  // namespace kestrova
