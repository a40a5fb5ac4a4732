#pragma once

// The application's one console: a program (steamcmd) run on a pseudo-terminal, so that it
// prints its progress and asks for a password or a sign-in code as it does in a terminal
// window. Its output becomes finished lines plus one live unfinished line; what steamcmd asks
// and how far it has come is read from that text. Main thread only.

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <memory>
#include <optional>

#include "app/core/support.h"

class QSocketNotifier;

namespace kestrova {

// What the program waits for; the label is already in the interface language.
struct ConsoleAsk {
  Q_GADGET
  Q_PROPERTY(Kind kind MEMBER kind)
  Q_PROPERTY(bool secret READ secret)
  Q_PROPERTY(QString label MEMBER label)

 public:
  enum class Kind { secret, code };
  Q_ENUM(Kind)

  Kind kind = Kind::secret;
  QString label;

  // A password, taken in a hidden-entry field.
  static ConsoleAsk secretAsk();
  // A Steam Guard sign-in code, taken in a plain field.
  static ConsoleAsk codeAsk();
  bool secret() const { return kind == Kind::secret; }
  bool operator==(const ConsoleAsk&) const = default;
};

class Console : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList lines READ lines NOTIFY linesChanged)
  Q_PROPERTY(QString partial READ partial NOTIFY partialChanged)
  Q_PROPERTY(QVariant asking READ askingValue NOTIFY askingChanged)
  Q_PROPERTY(QVariant progress READ progressValue NOTIFY progressChanged)
  Q_PROPERTY(QString stage READ stage NOTIFY stageChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(QVariant exitStatus READ exitStatusValue NOTIFY exitStatusChanged)
  Q_PROPERTY(bool phoneConfirmation READ phoneConfirmation NOTIFY phoneConfirmationChanged)

 public:
  using Ask = ConsoleAsk;

  // Finished lines kept; the oldest go first.
  static constexpr qsizetype maxLines = 600;
  // One read of the terminal takes at most this much.
  static constexpr qsizetype readSize = 16384;

  // ESC '[' parameters, intermediates, final byte: an ECMA-48 control sequence.
  static const QRegularExpression& escape();
  // "Update state (0x61) downloading, progress: 45.27 (1000 / 2209)": stage, percentage.
  static const QRegularExpression& progressLine();
  static const QRegularExpression& secretPrompt();
  static const QRegularExpression& codePrompt();

  // `killGrace`: how long `cancel` waits after the interrupt before it kills the program.
  explicit Console(std::chrono::milliseconds killGrace = std::chrono::seconds(5),
                   QObject* parent = nullptr);
  // Closes the terminal (the program then gets a hang-up) and reaps nothing it cannot.
  ~Console() override;

  const QStringList& lines() const { return lines_; }
  const QString& partial() const { return partial_; }
  const std::optional<Ask>& asking() const { return asking_; }
  std::optional<double> progress() const { return progress_; }
  const QString& stage() const { return stage_; }
  bool running() const { return running_; }
  std::optional<int> exitStatus() const { return exitStatus_; }
  bool phoneConfirmation() const { return phoneConfirmation_; }

  // Clears the shown state and starts `command` (program path first, taken literally, then its
  // arguments) on a new 50 x 200 terminal with exactly `environment`. Returns once the child
  // runs; throws Failure when the terminal or the child cannot be made, leaving the console idle.
  void start(const QStringList& command, const Environment& environment);
  // Types `text` and a carriage return into the terminal; the text is kept nowhere. Nothing
  // happens unless a program runs with its terminal open.
  Q_INVOKABLE void send(const QString& text);
  // Interrupts the running program, and kills it `killGrace` later if it has not ended.
  Q_INVOKABLE void cancel();
  // The exit status of the run: at once when it has ended, else when it ends. A signal's end
  // gives 128 + its number. Not to be awaited after a failed `start`.
  QFuture<int> finished();
  // Empties the shown state; the run itself is untouched.
  Q_INVOKABLE void clear();

  // The output path, fed by the terminal reader (and by tests): one chunk of raw bytes.
  void take(const QByteArray& bytes);

 signals:
  void linesChanged();
  void partialChanged();
  void askingChanged();
  void progressChanged();
  void stageChanged();
  void runningChanged();
  void exitStatusChanged();
  void phoneConfirmationChanged();

 private:
  void finishLine();
  void interpret(const QString& line);
  void detectPrompt();
  void readOutput();
  void closeTerminal();
  void ended(int status);

  template <typename T>
  void assign(T& member, const T& value, void (Console::*changed)());

  QVariant askingValue() const;
  QVariant progressValue() const;
  QVariant exitStatusValue() const;

  std::chrono::milliseconds killGrace_;

  QStringList lines_;
  QString partial_;
  std::optional<Ask> asking_;
  std::optional<double> progress_;
  QString stage_;
  bool running_ = false;
  std::optional<int> exitStatus_;
  bool phoneConfirmation_ = false;

  int master_ = -1;
  int pid_ = 0;
  // Counts runs, so that a late kill or a late end report of one run never touches the next.
  quint64 run_ = 0;
  QSocketNotifier* reader_ = nullptr;
  QList<std::shared_ptr<QPromise<int>>> waiters_;
  QByteArray pending_;
};

}  // namespace kestrova
