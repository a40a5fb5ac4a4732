/*
 * Runs one game session as a bash launch script in its own process group and follows it by reading
 * logs once a second. The constructor builds the script's environment with scriptEnvironment,
 * picks the script with chooseLaunch, sends the script's output to the launcher log and starts a
 * timer that calls poll. pollStatus reads the game log, the launcher log, the encoder log and the
 * streaming core's session log. From them it moves the phase from starting through steamVR to
 * playing and sets the frame rate, the headset state, the problem and the notice. Every observed
 * member changes through assign, which emits only on a real change. stop sends SIGTERM and then
 * SIGKILL to the group; ended runs a last poll and settles the missing functions and the problem,
 * which setProblem also keeps in file-wide state for reports.
 */
#include "app/core/play.h"

#include <regex.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QPromise>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/core/language.h"

namespace kestrova {

namespace {

// How long the encoder's log may stay unwritten while the encoder still counts as running.
constexpr int kEncoderSilenceSeconds = 15;

// This replaces PATH in the scripts' environment, so they find their tools in these fixed folders
// whatever PATH the user has.
const QString kPath =
    QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin");

// Only variables with these prefixes are listed in the dry-run output.
bool isOwnVariable(const QString& name) {
  return name.startsWith("KESTROVA_") || name.startsWith("QZRT_");
}

// The scan runs from the end, so the result is the latest matching line. It is nullopt when no
// line matches or the list is empty.
std::optional<QString> lastLineWith(const QStringList& lines, auto&& test) {
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    if (test(*it)) return *it;
  }
  return std::nullopt;
}

// SkipEmptyParts drops blank lines and the empty part after a final newline, so "a\n\nb\n" gives
// ["a", "b"].
QStringList linesOf(const QString& text) {
  return text.split('\n', Qt::SkipEmptyParts);
}

// Escapes the POSIX extended regular expression metacharacters of a literal.
QString escapeExtended(const QString& literal) {
  // For example, "Game.exe" becomes "Game\.exe", so the dot matches only a dot.
  QString out;
  for (QChar c : literal) {
    if (QStringLiteral("\\^$.|?*+()[]{}").contains(c)) out += '\\';
    out += c;
  }
  return out;
}

// --- Runtime processes by command line -------------------------------------------------

std::vector<std::string> commandLine(const std::filesystem::path& proc) {
  // The cmdline file ends each argument with a NUL, so "bash\0x.sh\0" gives ["bash", "x.sh"]. An
  // unreadable file, such as that of a process that has gone, gives an empty list.
  std::ifstream in(proc / "cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

// Paths are compared part by part and must go deeper than the folder. With folder /a/b, /a/b/c is
// under it, but /a/b and /a/bc are not. Empty parts from a trailing separator are skipped, and an
// empty folder never matches.
bool under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return p != path.end();
}

// Whether the process runs a program of the runtime folder: its program path, or for a
// script run by an interpreter the script's path, lies inside it.
bool runsFromRuntime(const std::filesystem::path& proc, const std::vector<std::string>& args,
                     const std::vector<std::filesystem::path>& runtimeFolders) {
  std::error_code ec;
  // If the link cannot be read, cwd stays empty, so relative arguments stay relative and can never
  // lie under an absolute runtime folder.
  const auto cwd = std::filesystem::read_symlink(proc / "cwd", ec);
  auto resolve = [&](const std::string& arg) {
    std::filesystem::path p(arg);
    if (p.is_relative()) p = cwd / p;
    return p.lexically_normal();
  };
  auto inRuntime = [&](const std::string& arg) {
    const auto p = resolve(arg);
    for (const auto& folder : runtimeFolders) {
      if (under(p, folder)) return true;
    }
    return false;
  };
  if (args.empty()) return false;
  if (inRuntime(args[0])) return true;
  // The interpreter is recognised by the program's file name, so "/bin/bash" and "python3.11" both
  // match, and only the argument that follows is checked.
  static const QRegularExpression interpreter(
      QStringLiteral("^(sh|bash|dash|zsh|env|perl|python[0-9.]*)$"));
  const QString program = QString::fromStdString(std::filesystem::path(args[0]).filename());
  return args.size() > 1 && interpreter.match(program).hasMatch() && inRuntime(args[1]);
}

// Sends `sig` to every process whose full command line matches `pattern` (extended regular
// expression, as pkill -f reads it) and whose program lies under the runtime folder. Never
// this process.
int signalRuntimeProcesses(int sig, const QString& pattern, bool ignoreCase,
                           const QString& runtimeFolder) {
  regex_t re;
  // An invalid pattern signals nothing and returns 0.
  if (::regcomp(&re, pattern.toUtf8().constData(),
                REG_EXTENDED | REG_NOSUB | (ignoreCase ? REG_ICASE : 0)) != 0) {
    return 0;
  }
  // Both the path as given and its form with symlinks resolved are kept, so a process named under
  // either spelling is found.
  std::vector<std::filesystem::path> folders{
      std::filesystem::path(runtimeFolder.toStdString()).lexically_normal()};
  const QString canonical = QFileInfo(runtimeFolder).canonicalFilePath();
  if (!canonical.isEmpty()) folders.emplace_back(canonical.toStdString());
  for (auto& f : folders) {
    // This strips a trailing separator, so /x/rt/ becomes /x/rt.
    if (!f.empty() && f.filename().empty()) f = f.parent_path();
  }

  int signalled = 0;
  std::error_code ec;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only entries with all-digit names are processes; this process's own id is skipped.
    if (name.empty() || name == self ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto args = commandLine(entry.path());
    if (args.empty()) continue;
    std::string joined;
    // The arguments are joined with single spaces, the way pkill -f sees them: ["bash", "a b.sh"]
    // becomes "bash a b.sh".
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    if (::regexec(&re, joined.c_str(), 0, nullptr, 0) != 0) continue;
    if (!runsFromRuntime(entry.path(), args, folders)) continue;
    // Only successful signals are counted, so a process that ended after it was listed is simply
    // not counted.
    if (::kill(std::stoi(name), sig) == 0) ++signalled;
  }
  ::regfree(&re);
  return signalled;
}

// The last line of a log's last `max` bytes that begins with "Pipeline ", and the offset in the
// file where it begins: the same text written again is a new line at a new place.
struct PipelineLine {
  QString text;
  // The byte offset in the file, not within the window that was read.
  qint64 at = 0;
};
// At most max bytes are read from the end, and lines are walked backwards. Trace "Pipeline
// a\nx\n": the empty part after the last newline, then "x", then "Pipeline a", found at offset
// from + 0.
std::optional<PipelineLine> lastPipelineLine(const QString& path, qint64 max) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const qint64 from = std::max<qint64>(0, file.size() - max);
  if (!file.seek(from)) return std::nullopt;
  const QByteArray bytes = file.read(max);
  for (qsizetype end = bytes.size(); end > 0;) {
    const qsizetype start = bytes.lastIndexOf('\n', end - 1) + 1;
    const QByteArray line = bytes.mid(start, end - start);
    if (line.startsWith("Pipeline ")) {
      return PipelineLine{QString::fromUtf8(line), from + start};
    }
    end = start - 1;
  }
  return std::nullopt;
}

template <typename F>
QFuture<void> inBackground(F work) {
  // The shared promise lives as long as the pool task. The future finishes when the work returns,
  // and callers may drop it.
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, work] {
    work();
    promise->finish();
  });
  return future;
}

// This is file-wide, so it outlives each Play. Every non-empty problem overwrites it, and clearing
// a problem leaves it in place.
std::optional<QString> lastProblemValue;

}  // namespace

// --- Creation --------------------------------------------------------------------------

Environment Play::scriptEnvironment(const Setup& setup, const Environment& app,
                                    const QString& drive, const QString& logs) {
  // The runtime's scripts get the user's whole environment (proxies, the display, Wine's own
  // settings); only the application's own source tree stays with the application.
  Environment env = app;
  env.remove("KESTROVA_REPO");
  const std::optional<Title>& known = setup.known;
  const bool vr = !setup.flat;
  // QUOR settings apply only in VR and only for headsets that use QUOR.
  const bool quor = vr && setup.headset.usesQUOR();
  env.insert("PATH", kPath);
  env.insert("KESTROVA_VR_DRIVE", drive);
  env.insert("QZRT_NO_WINE", "1");
  env.insert("QZRT_VR_LOG_DIR", logs);
  if (known && known->launcher) env.insert("QZRT_MESSAGEBOX", "auto");
  env.insert("KESTROVA_QUOR", quor ? "1" : "0");
  // The wired flag is passed on only for the Quest in VR; for other headsets it sets nothing.
  if (vr && setup.headset == Headset::quest && setup.wired) env.insert("KESTROVA_QUOR_WIRED", "1");
  // Only sharp quality over QUOR sets these fixed render, stream and bitrate values; any other
  // case leaves them to the script.
  if (quor && setup.quality == Quality::sharp) {
    env.insert("QZRT_VR_RENDER_SCALE", "1.6");
    env.insert("KESTROVA_STREAM_WIDTH", "2560");
    env.insert("KESTROVA_STREAM_HEIGHT", "1440");
    env.insert("KESTROVA_BITRATE_MBPS", "100");
  }
  // Only these three qualities pass their id; any other Vision quality sets no variable.
  if (vr && setup.headset == Headset::visionApp &&
      (setup.quality == Quality::k3 || setup.quality == Quality::k25 ||
       setup.quality == Quality::max)) {
    env.insert("QZRT_VR_QUALITY", setup.quality.id());
  }
  if (vr && known && known->captureProxy) env.insert("QZRT_CAPTURE_PROXY", *known->captureProxy);
  if (setup.flat) {
    env.insert("QZRT_FLAT", "1");
    env.insert("QZRT_STATS", "1");
  }
  // This is the same path chooseLaunch uses as the game log, so the session reads the game's lines
  // from the file Windows Steam shares.
  if (known && known->windowsSteam) {
    env.insert("QZRT_WSTEAM_NO_START", "1");
    env.insert("QZRT_WSTEAM_LOG", Paths::join(logs, "qzrt-windows-steam.log"));
  }
  return env;
}

// There are three cases. A title run through Windows Steam uses the shared log and starts reading
// at its present size, so only new bytes count. Without an exe, a fixed script is used. Otherwise
// the exe, the title's args and, in VR, its vrArgs are passed, and "/g/Foo.Bar.exe" logs to
// "qzrt-Foo.Bar.log".
Play::Launch Play::chooseLaunch(const Setup& setup, const QString& scriptsFolder,
                                const QString& logs) {
  Launch launch;
  if (setup.known && setup.known->windowsSteam) {
    launch.arguments = {Paths::join(scriptsFolder, "launch_qzrt_nms_vr.sh")};
    launch.gameLog = Paths::join(logs, "qzrt-windows-steam.log");
    const QFileInfo shared(launch.gameLog);
    launch.gameLogStart = shared.exists() ? static_cast<quint64>(shared.size()) : 0;
  } else if (!setup.exe) {
    launch.arguments = {Paths::join(scriptsFolder, "launch_qzrt_alyx.sh")};
    launch.gameLog = Paths::join(logs, "qzrt-alyx.log");
  } else {
    const QFileInfo exe(*setup.exe);
    launch.arguments = {Paths::join(scriptsFolder, "launch_qzrt_game.sh"), *setup.exe};
    if (setup.known) {
      launch.arguments += setup.known->args;
      if (!setup.flat) launch.arguments += setup.known->vrArgs;
    }
    launch.workingFolder = exe.absolutePath();
    launch.gameLog = Paths::join(logs, "qzrt-" + exe.completeBaseName() + ".log");
  }
  return launch;
}

QStringList Play::dryRunArguments(const QStringList& arguments, const Environment& session,
                                  const Environment& app) {
  // bash takes "dry-run" as $0, so the printf prints each following argument on its own line.
  QStringList out = {"-c", "printf '%s\\n' \"$@\"", "dry-run"};
  for (const QString& a : arguments) out << "arg: " + a;
  // Environment maps are ordered by name.
  for (auto it = session.cbegin(); it != session.cend(); ++it) {
    if (!isOwnVariable(it.key())) continue;
    const auto inherited = app.constFind(it.key());
    // Own variables that the application's environment already holds with the same value are left
    // out; only new or changed ones are listed, such as "env: KESTROVA_QUOR=0".
    if (inherited != app.cend() && *inherited == it.value()) continue;
    out << "env: " + it.key() + "=" + it.value();
  }
  return out;
}

bool Play::dryRun() {
  // Only the exact value "1" turns dry runs on, and it is read again on each call.
  return qEnvironmentVariable("KESTROVA_DRY_RUN") == "1";
}

std::optional<QString> Play::lastProblem() {
  return lastProblemValue;
}

// The constructor throws Failure if the log folder cannot be made, the script is missing, the
// launcher log cannot be written or the process cannot start. In every such case the timer is
// never started.
Play::Play(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {
  startedAt_ = now();
  logs_ = Paths::logs();
  quorLog_ = Paths::quorLog();
  launcherLog_ = Paths::join(logs_, dryRun() ? "launcher-dry-run.log" : "launcher.log");
  const QString runtime = Paths::runtime();
  const QString scripts = Paths::join(runtime, "scripts");

  std::error_code ec;
  std::filesystem::create_directories(logs_.toStdString(), ec);
  if (ec) {
    throw Failure(TF("Could not create the folder %@: %@", "フォルダ %@ を作れませんでした：%@",
                     logs_, QString::fromStdString(ec.message())));
  }

  Environment app;
  const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
  for (const QString& name : system.keys()) app.insert(name, system.value(name));
  const Environment session = scriptEnvironment(setup_, app, Paths::drive(), logs_);

  const Launch launch = chooseLaunch(setup_, scripts, logs_);
  gameLog_ = launch.gameLog;
  gameLogStart_ = launch.gameLogStart;
  // A dry run only prints its arguments, so it needs no script.
  if (!dryRun() && !QFileInfo::exists(launch.arguments.first())) {
    // The runtime ships beside the application; without it there is nothing to start.
    throw Failure(TF("QZRuntime's launch script is missing: %@",
                     "QZRuntime の起動スクリプトがありません：%@", launch.arguments.first()));
  }

  QProcessEnvironment env;
  for (auto it = session.cbegin(); it != session.cend(); ++it) env.insert(it.key(), it.value());
  process_.setProcessEnvironment(env);
  process_.setProgram("/bin/bash");
  process_.setArguments(dryRun() ? dryRunArguments(launch.arguments, session, app)
                                 : launch.arguments);
  if (!launch.workingFolder.isEmpty()) process_.setWorkingDirectory(launch.workingFolder);

  QFile log(launcherLog_);
  // The log is truncated here and then appended to by both output streams, so it holds only this
  // session, with standard output and standard error together.
  if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw Failure(TF("Could not write %@: %@", "%@ に書き込めませんでした：%@", launcherLog_,
                     log.errorString()));
  }
  log.close();
  process_.setStandardInputFile(QProcess::nullDevice());
  process_.setStandardOutputFile(launcherLog_, QIODevice::Append);
  process_.setStandardErrorFile(launcherLog_, QIODevice::Append);
  // Its own process group, so Stop reaches everything the script started.
  process_.setChildProcessModifier([] { ::setpgid(0, 0); });
  // This is connected before start, so even a process that exits at once reaches ended.
  connect(&process_, &QProcess::finished, this, &Play::ended);
  process_.start();
  if (!process_.waitForStarted()) {
    const QString error = process_.errorString();
    // Disconnecting stops ended from running on an object whose construction has failed.
    process_.disconnect(this);
    throw Failure(
        TF("The game could not be started: %@", "ゲームを起動できませんでした：%@", error));
  }

  guard_.watch(static_cast<pid_t>(process_.processId()), runtime);

  // The timer drives poll once a second until ended or the destructor stops it.
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, [this] { poll(now()); });
  timer_.start();
}

Play::~Play() {
  timer_.stop();
  // Disconnecting first keeps ended from running during destruction. The negative pid then kills
  // the whole group, with a wait of up to 5 s.
  process_.disconnect(this);
  if (process_.state() != QProcess::NotRunning) {
    ::kill(-static_cast<pid_t>(process_.processId()), SIGKILL);
    process_.waitForFinished(5000);
  }
  guard_.release();
}

QString Play::dryRunText() const {
  // The dry run's printed lines land in the launcher log, so its tail is what is shown.
  return dryRun() ? tail(launcherLog_, 20000, 0) : QString();
}

// --- Stop ------------------------------------------------------------------------------

void Play::stop() {
  // This does nothing once the process has ended. stopping_ tells ended that the exit was wanted,
  // so no problem is reported for it.
  if (process_.state() == QProcess::NotRunning) return;
  setPhase(Phase::stopping);
  stopping_ = true;
  const pid_t group = static_cast<pid_t>(process_.processId());
  ::kill(-group, SIGTERM);
  const std::optional<Title>& known = setup_.known;
  if (known && known->windowsSteam && known->gameExe) {
    // Windows Steam, not the script, started the game, so it is outside the script's group.
    const QString pattern = "build/qzrt.*/" + escapeExtended(*known->gameExe) + "( |$)";
    const QString runtime = Paths::runtime();
    inBackground([pattern, runtime] { signalRuntimeProcesses(SIGTERM, pattern, true, runtime); });
  }
  // Using this as the context drops the timer if the Play is destroyed first. Once stopGrace has
  // passed and the group is still running, it is killed.
  QTimer::singleShot(setup_.stopGrace, Qt::PreciseTimer, this, [this, group] {
    if (process_.state() == QProcess::NotRunning) return;
    ::kill(-group, SIGKILL);
    stopEverything();
  });
}

void Play::stopEverythingBlocking(const QString& runtimeFolder) {
  static const char* const patterns[] = {"QZRuntime/build/qzrt", "build/Torvenc",
                                         "build/qzrt-helper webui-standin"};
  // There are two rounds, TERM and then KILL, each over every pattern and each followed by a
  // one-second sleep, so the call blocks for at least two seconds.
  for (int sig : {SIGTERM, SIGKILL}) {
    for (const char* pattern : patterns) {
      signalRuntimeProcesses(sig, pattern, false, runtimeFolder);
    }
    QThread::sleep(1);
  }
}

QFuture<void> Play::stopEverything(const QString& runtimeFolder) {
  return inBackground([runtimeFolder] { stopEverythingBlocking(runtimeFolder); });
}

// --- End -------------------------------------------------------------------------------

void Play::ended() {
  // The final poll runs before the phase becomes ended, because pollStatus returns early once
  // ended and the last log lines would otherwise be lost.
  timer_.stop();
  guard_.release();
  const QDateTime now = this->now();
  poll(now);
  setPhase(Phase::ended);
  assign(endedAt_, std::optional<QDateTime>(now), &Play::endedAtChanged);
  assign(headsetConnected_, false, &Play::headsetConnectedChanged);
  assign(headsetHint_, std::optional<QString>(), &Play::headsetHintChanged);

  // A game log not written since the start belongs to an earlier session and is not read.
  const bool logFresh = fresh(gameLog_);
  QStringList missing;
  if (logFresh) {
    missing =
        viaWindowsSteam() ? missingFunctions(gameText(4194304)) : missingFunctionsInFile(gameLog_);
  }
  assign(missingFunctions_, missing, &Play::missingFunctionsChanged);

  // The encoder's silence said to stop and start again; now that the session is over, what its
  // end tells replaces it, also when only this last poll found the encoder silent.
  const bool encoderStopped = encoderStoppedShown_;
  if (encoderStopped && stopping_) setProblem(std::nullopt);
  // A problem is built only when the exit was not asked for. Any problem other than the encoder
  // notice stays; otherwise the launcher tail and the last 40 kept lines go to hint, and the stock
  // text is used when hint finds nothing.
  if (!stopping_ && (!problem_ || encoderStopped)) {
    QString text;
    if (logFresh) text = viaWindowsSteam() ? gameText(12000) : tail(gameLog_, 12000, 0);
    QStringList kept;
    for (const QString& line : linesOf(text)) {
      if (viaWindowsSteam() || line.startsWith("[qzrt] ")) kept << line;
    }
    const QString report = tail(launcherLog_, 6000, 0) + "\n" +
                           kept.mid(std::max<qsizetype>(0, kept.size() - 40)).join("\n");
    setProblem(hint(report).value_or(
        T("The game stopped by itself. If it keeps doing so, please report it (Help > Report a "
          "problem) with the logs.",
          "ゲームが自分で終了しました。繰り返す時は、ログを添えて報告してください（ヘルプ > "
          "問題を報告）。")));
  }
}

// --- Poll ------------------------------------------------------------------------------

void Play::poll(const QDateTime& now) {
  pollStatus(now);
  // A frame rate is sampled only while the game counts as running and the session has not ended.
  if (fps_ && phase_ != Phase::ended && gameCountsAsRunning()) fpsSamples_.append(*fps_);
}

QString Play::gameMarker() const {
  if (!setup_.known || !setup_.known->gameExe) return {};
  return "[qzrt " + *setup_.known->gameExe + ":";
}

// Titles with their own launcher count only once the game's marker has appeared, because the
// launcher runs first; the others count from the playing phase.
bool Play::gameCountsAsRunning() const {
  return usesLauncher() ? gameStarted_ : phase_ == Phase::playing;
}

void Play::pollStatus(const QDateTime& now) {
  if (phase_ == Phase::ended) return;
  // 1. SteamVR's web server answers.
  if (phase_ == Phase::starting && !setup_.flat && listening(setup_.steamVRPort)) {
    setPhase(Phase::steamVR);
  }
  // 2. This session's game text.
  const QString game = fresh(gameLog_) ? gameText(8000) : QString();
  const QStringList lines = linesOf(game);
  assign(gameLines_, lines.mid(std::max<qsizetype>(0, lines.size() - 14)), &Play::gameLinesChanged);
  // 3. The game's own program runs.
  const QString marker = gameMarker();
  // The marker is "[qzrt " plus the exe name and a colon. In flat sessions the frame rate comes
  // from the latest marked line that holds "present: ".
  if (!marker.isEmpty() && game.contains(marker)) {
    assign(gameStarted_, true, &Play::gameStartedChanged);
    if (setup_.flat) {
      const auto line = lastLineWith(
          lines, [&](const QString& l) { return l.contains(marker) && l.contains("present: "); });
      if (line) assign(fps_, number(*line, u"present: "), &Play::fpsChanged);
    }
  }
  // 4. Playing.
  if (phase_ == Phase::steamVR || (setup_.flat && phase_ == Phase::starting)) {
    // Any fresh game text counts as up, except through Windows Steam, where the game's marker must
    // have appeared.
    const bool up = viaWindowsSteam() ? gameStarted_ : !game.isEmpty();
    if (up) setPhase(Phase::playing);
  }
  const QString launcher = tail(launcherLog_, 6000, 0);
  // 5. Flat sessions have no headset.
  if (setup_.flat) {
    if (auto advice = hint(launcher)) setProblem(advice);
    assign(notice_, launcherNotice(), &Play::noticeChanged);
    return;
  }
  // 6. The encoder's statistics line.
  readEncoder(now);
  // 7. The streaming core's session log.
  if (setup_.headset.usesQUOR()) {
    const QString session = tail(quorLog_, 6000, 0);
    // Recent, and written during this session: a previous session's last lines must not
    // show a headset that is gone.
    const QDateTime modified = QFileInfo(quorLog_).lastModified();
    // The log must have been changed within 12 s and after this session started.
    const bool recent = modified.isValid() && modified > now.addSecs(-12) && modified > startedAt_;
    const qsizetype bridge = session.lastIndexOf("Kestrova: ");
    const qsizetype disconnected = session.lastIndexOf("Client disconnected");
    // The headset counts as connected when the last bridge line comes after the last disconnect.
    // Bridge at 500 with disconnect at 300 is connected; a disconnect at 700 is not.
    assign(headsetConnected_, recent && bridge >= 0 && (disconnected < 0 || disconnected < bridge),
           &Play::headsetConnectedChanged);
    readHeadset(session);
  }
  // 8. Advice from the launcher log.
  if (auto advice = hint(launcher)) setProblem(advice);
  // 9. Notice.
  const qsizetype firstStart = launcher.lastIndexOf("First start with this QUOR headset");
  qsizetype later = launcher.lastIndexOf("starting SteamVR");
  if (later < 0) later = launcher.lastIndexOf("No QUOR headset connected yet");
  // The first-start notice stays only until a later start line, or else the no-headset line,
  // follows it.
  if (firstStart >= 0 && (later < 0 || firstStart > later)) {
    assign(notice_,
           std::optional<QString>(
               T("First start with this headset: open QUOR on the headset and connect now. SteamVR "
                 "starts once it has, so that the picture lines up in both eyes.",
                 "このヘッドセットで初めての起動です。ヘッドセットで QUOR "
                 "を開いて接続してください。接続すると SteamVR "
                 "が始まり、両目の映像がずれずに表示されます。")),
           &Play::noticeChanged);
  } else {
    assign(notice_, launcherNotice(), &Play::noticeChanged);
  }
}

void Play::readEncoder(const QDateTime& now) {
  const QString encoderLog = Paths::join(logs_, "torvenc.log");
  const auto line = fresh(encoderLog) ? lastPipelineLine(encoderLog, 6000) : std::nullopt;
  if (!line) return;
  // A line counts as new when its offset changes, so the same text written again still counts. A
  // new line also clears an encoder notice.
  const bool newLine = line->at != pipelineAt_;
  if (newLine) {
    // Written since the last poll, by the log's last change at the latest.
    pipelineAt_ = line->at;
    pipelineWritten_ = QFileInfo(encoderLog).lastModified();
    if (encoderStoppedShown_) setProblem(std::nullopt);
  }
  // The encoder writes a line about every 5 s: none for three of those means the encoder is
  // gone, and its last line no longer tells the frame rate or the app's peer.
  const bool writing =
      pipelineWritten_.isValid() && pipelineWritten_ > now.addSecs(-kEncoderSilenceSeconds);
  const auto capture = number(line->text, u"capture=");
  assign(fps_, writing ? capture : std::nullopt, &Play::fpsChanged);
  // The encoder notice needs frames seen first, so a slow start is not reported as a stop.
  if (writing && capture && *capture > 0) encoderHadFrames_ = true;
  // An encoder that asks to be started again (status 75) writes its next line within 5 s, so
  // silence after frames means nothing streams any more, while the game still plays on. A
  // problem already shown names the likelier cause and stays; a session being stopped ends
  // its encoder on purpose.
  if (!writing && encoderHadFrames_ && !problem_ && phase_ != Phase::stopping) {
    setProblem(T("The encoder stopped. Stop the session and start it again.",
                 "エンコーダーが止まりました。セッションを停止して、もう一度始めてください。"));
    // setProblem clears this flag, so it has to be set after that call.
    encoderStoppedShown_ = true;
  }
  if (setup_.headset == Headset::visionApp) {
    const auto pose = number(line->text, u"pose=");
    // The headset counts as connected only while the line is current, pose is above 1.0 and the
    // line does not end with "peer=none".
    assign(headsetConnected_, writing && pose && *pose > 1.0 && !line->text.endsWith("peer=none"),
           &Play::headsetConnectedChanged);
  }
}

bool Play::fresh(const QString& path) const {
  const QDateTime modified = QFileInfo(path).lastModified();
  // A missing file has an invalid time and counts as not fresh; the file must have been changed
  // after the start.
  return modified.isValid() && modified > startedAt_;
}

QString Play::gameText(qint64 limit) const {
  const QString marker = gameMarker();
  // The shared log is read from this session's offset with a window four times the limit. Only the
  // game's marked lines are kept, and the last limit characters of them are returned.
  if (viaWindowsSteam() && !marker.isEmpty()) {
    QStringList mine;
    for (const QString& line : linesOf(tail(gameLog_, 4 * limit, gameLogStart_))) {
      if (line.contains(marker)) mine << line;
    }
    const QString joined = mine.join("\n");
    return joined.right(limit);
  }
  return tail(gameLog_, limit, 0);
}

std::optional<QString> Play::launcherNotice() const {
  // The Windows Steam notice comes first; both notices end once the game's marker has appeared.
  if (viaWindowsSteam() && !gameStarted_) {
    return T(
        "Windows Steam starts the game. If its window asks you something (an update, the game's "
        "agreement), answer it there yourself: Kestrova presses nothing in Steam for you.",
        "Windows 版 Steam がゲームを起動します。Steam "
        "のウィンドウで何か聞かれたら（更新、ゲームの利用規約など）、そこでご自身で答えてください。"
        "Kestrova は Steam の中のボタンを代わりに押しません。");
  }
  if (usesLauncher() && !gameStarted_) {
    return T(
        "The game's own launcher opens: use it as on Windows. Sign in, let it update if it asks, "
        "then press PLAY once.",
        "ゲーム専用のランチャーが開きます。Windows "
        "と同じように操作してください。サインインし、更新を求められたら済ませてから、PLAY を 1 "
        "回押します。");
  }
  return std::nullopt;
}

void Play::readHeadset(const QString& text) {
  // Values show only while the headset is connected and a line parses. A line seen again adds no
  // sample, and the hint reads the last three samples.
  if (headsetConnected_) {
    const auto line = lastLineWith(linesOf(text), HeadsetReport::isHeadsetLine);
    if (const auto sample = line ? HeadsetReport::parse(*line) : std::nullopt) {
      assign(headsetFPS_, sample->fps, &Play::headsetFPSChanged);
      assign(headsetLatency_, sample->latency, &Play::headsetLatencyChanged);
      if (*line != lastHeadsetLine_) {
        lastHeadsetLine_ = *line;
        if (gameCountsAsRunning()) {
          headsetSamples_.append(*sample);
          const auto recent =
              headsetSamples_.mid(std::max<qsizetype>(0, headsetSamples_.size() - 3));
          assign(headsetHint_,
                 headsetHint(recent, fps_, setup_.headset, setup_.wired, setup_.quality),
                 &Play::headsetHintChanged);
        }
      }
      return;
    }
  }
  assign(headsetFPS_, std::optional<double>(), &Play::headsetFPSChanged);
  assign(headsetLatency_, std::optional<double>(), &Play::headsetLatencyChanged);
  assign(headsetHint_, std::optional<QString>(), &Play::headsetHintChanged);
}

// --- Observed members ------------------------------------------------------------------

template <typename T>
void Play::assign(T& member, const T& value, void (Play::*changed)()) {
  // Every observed member changes here, so each signal fires only when a value really changes.
  if (member == value) return;
  member = value;
  emit(this->*changed)();
}

QDateTime Play::now() const {
  // A clock given in the setup replaces the current time.
  return setup_.clock ? setup_.clock() : QDateTime::currentDateTime();
}

void Play::setPhase(Phase p) {
  assign(phase_, p, &Play::phaseChanged);
}

void Play::setProblem(const std::optional<QString>& p) {
  // Any call clears the encoder flag, including one that sets a different problem.
  encoderStoppedShown_ = false;
  if (p) lastProblemValue = p;
  assign(problem_, p, &Play::problemChanged);
}

namespace {
template <typename T>
QVariant variantOf(const std::optional<T>& v) {
  return v ? QVariant::fromValue(*v) : QVariant();
}
}  // namespace

QVariant Play::fpsValue() const {
  return variantOf(fps_);
}
QVariant Play::headsetFPSValue() const {
  return variantOf(headsetFPS_);
}
QVariant Play::headsetLatencyValue() const {
  return variantOf(headsetLatency_);
}
QVariant Play::headsetHintValue() const {
  return variantOf(headsetHint_);
}
QVariant Play::problemValue() const {
  return variantOf(problem_);
}
QVariant Play::noticeValue() const {
  return variantOf(notice_);
}
QVariant Play::endedAtValue() const {
  return variantOf(endedAt_);
}

}  // namespace kestrova
