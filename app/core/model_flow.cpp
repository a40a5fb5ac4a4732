// The get-and-play flow: from a catalog title the user wants to play to a running session,
// fetching SteamVR, the game or Windows Steam's install of it on the way.

#include <signal.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QTimer>

#include "app/core/async.h"
#include "app/core/language.h"
#include "app/core/model.h"

namespace kestrova {

namespace {

using namespace std::chrono_literals;

using Stage = AppModel::Flow::Stage;

// Room left free beyond the download itself.
constexpr qint64 kSpareBytes = 5LL << 30;
// Windows Steam's install is followed every 2 s for about six hours.
constexpr int kInstallPolls = 10800;
constexpr auto kInstallPollEvery = 2s;

// The stop message for a title that needs Windows Steam when none is installed.
QString noWindowsSteam() {
  return T(
      "This game needs Windows Steam on QZRuntime, which is not installed yet. Installing it is a "
      "manual step for now (the repository: QZRuntime/README.md, “The Windows Steam client”).",
      "このゲームには QZRuntime 上の Windows 版 Steam が必要ですが、まだ入っていません。"
      "今のところ導入は手作業です（リポジトリの QZRuntime/README.md「The Windows Steam "
      "client」）。");
}

// Ids as the notes write them: ["250820", "546560"].
QString idList(const QStringList& ids) {
  QStringList quoted;
  for (const QString& id : ids) quoted << '"' + id + '"';
  return '[' + quoted.join(", ") + ']';
}

QString boolText(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

// White space trimmed from both ends, line breaks kept.
QString trimmedExceptLineBreaks(const QString& text) {
  // Any space other than CR and LF is blank, so " \t name \t" becomes "name", while a lone line
  // break stays and is not empty.
  auto blank = [](QChar c) { return c.isSpace() && c != '\n' && c != '\r'; };
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

}  // namespace

// --- notes and stages -----------------------------------------------------------------------

void AppModel::flowNote(const QString& text) {
  // Notes go to the current flow's log, which a new flow or a cancel discards, and always to
  // flowLog_, which is kept across flows.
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
  // A stage change with no flow is dropped, so notes can still be logged after a cancel without
  // bringing the flow back.
  if (!flow_) return;
  flow_->stage = std::move(stage);
  emit flowChanged();
}

void AppModel::stopFlow(const QString& message) {
  // The note is written before the stage, so the stop message is already in the flow's log when
  // the stopped stage is signalled.
  flowNote("stopped: " + message);
  setStage(Stage::stopped(message));
}

void AppModel::cancelFlow() {
  // Clearing the flow also ends a Windows Steam wait, because askWindowsSteam checks flow_ after
  // each sleep and returns.
  setFlow(std::nullopt);
}

// --- the steps ------------------------------------------------------------------------------

void AppModel::getAndPlay(const QString& id, bool flat) {
  if (const auto title = Title::named(id)) getAndPlay(*title, flat);
}

void AppModel::getAndPlay(const Title& title, bool flat) {
  // A working flow or a running session blocks a new start; a flow waiting for confirmation or one
  // that stopped is simply replaced.
  if (flow_ && flow_->stage.kind == Stage::Case::working) return;
  if (play_ && play_->running()) return;

  // Flat play is taken only when it is asked for and the title supports it; otherwise SteamVR is
  // fetched too unless steamVR_ is set.
  const bool flatPlay = flat && title.flat;
  const bool viaWindowsSteam = title.source() == Title::Source::windowsSteam;
  QStringList ids;
  if (!flatPlay && !steamVR_) ids << Title::steamVR;
  bool needsWindowsSteam = false;
  if (!viaWindowsSteam) {
    if (!isInstalled(title.id)) ids << title.id;
  } else {
    needsWindowsSteam = !isInstalled(title.id);
  }

  // The size counts each catalog entry fetched by steamcmd, plus the title itself when Windows
  // Steam must install it; an id the catalog does not name adds nothing.
  qint64 bytes = 0;
  for (const QString& id : ids) {
    if (const auto entry = Title::named(id)) bytes += entry->bytes;
  }
  if (needsWindowsSteam) bytes += title.bytes;

  // Windows Steam puts its installs inside the runtime's own root.
  const QString disk = viaWindowsSteam && ids.isEmpty() ? Paths::windowsSteamRoot() : drive_;
  std::optional<qint64> free = probes_->freeSpace(disk);
  if (!free) free = probes_->freeSpace(drive_);

  Flow flow;
  flow.title = title;
  flow.flat = flatPlay;
  flow.stage = Stage::confirm();
  flow.steamcmd = ids;
  flow.windowsSteam = needsWindowsSteam;
  flow.bytes = bytes;
  flow.free = free;
  setFlow(std::move(flow));
  flowNote(title.name + ": steamcmd " + idList(ids) + ", Windows Steam install " +
           boolText(needsWindowsSteam) + ", " + gigabytes(bytes) + ", free " +
           (free ? gigabytes(*free) : QStringLiteral("?")));

  // Three outcomes: no Windows Steam stops at once, nothing to fetch goes straight to working, and
  // anything else stays at confirm until confirmFlow is called.
  if (viaWindowsSteam && !windowsSteamInstalled_) {
    stopFlow(noWindowsSteam());
  } else if (ids.isEmpty() && !needsWindowsSteam) {
    setStage(Stage::working());
    // Queued so finishFlow runs from the event loop after this call returns; its future is not
    // kept.
    QMetaObject::invokeMethod(
        this, [this] { finishFlow(); }, Qt::QueuedConnection);
  }
}

QFuture<void> AppModel::confirmFlow() {
  if (!flow_ || flow_->stage.kind != Stage::Case::confirm) co_return;
  // Worked from a copy because flow_ can be replaced or cleared while the awaits below are
  // pending.
  Flow copy = *flow_;

  // Unknown free space skips this check. Example: 12 GiB to fetch with 16 GiB free stops, since 16
  // is below 12 + 5.
  if (copy.free && *copy.free < copy.bytes + kSpareBytes) {
    stopFlow(TF("Not enough space: about %@ is needed, %@ is free.",
                "空き容量が足りません。約 %@ 必要で、空きは %@ です。", gigabytes(copy.bytes),
                gigabytes(*copy.free)));
    co_return;
  }
  // The account only matters when steamcmd has something to fetch.
  if (!copy.steamcmd.isEmpty() && trimmedExceptLineBreaks(account_).isEmpty()) {
    stopFlow(T("Enter your Steam account name first (Get started, step 4).",
               "先に Steam のアカウント名を入れてください（「はじめに」の手順 4）。"));
    co_return;
  }

  copy.stage = Stage::working();
  setFlow(copy);

  if (!copy.steamcmd.isEmpty()) {
    flowNote("steamcmd: " + idList(copy.steamcmd));
    const bool landed = co_await download(copy.steamcmd);
    // A failed download keeps download()'s own error when it set one; a dry run and an unexplained
    // false get their own messages.
    if (!landed) {
      if (Play::dryRun()) {
        stopFlow(QStringLiteral("dry run: nothing downloaded"));
      } else if (error_) {
        stopFlow(*error_);
      } else {
        stopFlow(T("The download did not finish.", "ダウンロードが完了しませんでした。"));
      }
      co_return;
    }
  }
  if (copy.windowsSteam) {
    co_await askWindowsSteam();
  } else {
    co_await finishFlow();
  }
}

QFuture<void> AppModel::askWindowsSteam() {
  if (!flow_) co_return;
  const QString id = flow_->title.id;

  bool running = false;
  // Probed only when Windows Steam is installed; otherwise it counts as not running.
  if (windowsSteamInstalled_) running = co_await probes_->windowsSteamRunning();
  setWindowsSteamRunning(running);

  const bool dryRun = Play::dryRun();
  if (!windowsSteamRunning_ && !dryRun) {
    flowNote(QStringLiteral("waiting: Windows Steam is not running"));
    // The flow rests at this stage with nothing pending; this coroutine ends here.
    setStage(Stage::openWindowsSteam());
    co_return;
  }

  setStage(Stage::windowsSteamInstalling(std::nullopt));
  // Built before the await: GCC 12 cannot keep brace-listed temporaries across one.
  QStringList arguments;
  arguments << Paths::join(Paths::runtime(), "scripts/qzrt_windows_steam_ask.sh")
            << QStringLiteral("--") << "steam://install/" + id;
  QFuture<Output> asking = run(QStringLiteral("/bin/bash"), arguments, windowsSteamEnv(dryRun));
  const Output asked = co_await asking;
  flowNote(QStringLiteral("asked Windows Steam: steam://install/%1 (exit %2) %3")
               .arg(id)
               .arg(asked.status)
               .arg(asked.text.trimmed()));
  if (asked.status != 0) {
    // When Play::hint finds a hint for the script's output, that hint is shown instead of the raw
    // text.
    stopFlow(Play::hint(asked.text).value_or(asked.text));
    co_return;
  }
  if (dryRun) {
    stopFlow(QStringLiteral("dry run: would wait for Windows Steam's install"));
    co_return;
  }

  for (int poll = 0; poll < kInstallPolls; ++poll) {
    co_await sleep(kInstallPollEvery);
    // Cancelled, or replaced by a flow for another title: that flow is not ours to move on.
    if (!flow_ || flow_->title.id != id) co_return;
    // With no progress reading yet, the loop just waits for the next poll and the stage keeps its
    // last fraction.
    const std::optional<SteamProgress> progress = Library::windowsSteamProgress(id);
    if (!progress) continue;
    setStage(Stage::windowsSteamInstalling(progress->fraction));
    if (progress->done) {
      flowNote(QStringLiteral("installed by Windows Steam"));
      co_await finishFlow();
      co_return;
    }
  }
  stopFlow(
      T("Windows Steam has not finished installing it. Look at its window; press Play when "
        "it is done.",
        "Windows 版 Steam のインストールが終わっていません。Steam "
        "のウィンドウを見て、終わったらプレイを押してください。"));
}

QFuture<void> AppModel::finishFlow() {
  if (!flow_) co_return;
  // Copied because setStage and the awaits below can change flow_; the copy's title and flat
  // choice are what get started.
  const Flow copy = *flow_;
  setStage(Stage::working());

  // Runtime files are gathered only when none have been counted, and never in a dry run.
  if (redistCount_ == 0) {
    flowNote(QStringLiteral("gathering the runtime files"));
    if (!Play::dryRun()) co_await collect();
  }
  // Reloaded so a game that was just installed is found by gameNamed.
  co_await loadLibrary();

  const std::optional<Game> game = gameNamed(copy.title.id);
  if (!game) {
    stopFlow(TF("%@ is not installed yet.", "%@ はまだ入っていません。", copy.title.name));
    co_return;
  }
  if (canStart(*game, copy.flat)) {
    flowNote("start " + game->name + " flat=" + boolText(copy.flat) +
             " headset=" + headset(game->id).id());
    // The flow is cleared before start so no flow is left open once the session begins.
    setFlow(std::nullopt);
    start(*game, copy.flat);
    co_return;
  }
  // A Windows Steam title that cannot start while Windows Steam is not running gets its own hint;
  // any other reason gets the general one.
  if (game->title && game->title->windowsSteam && !windowsSteamRunning_) {
    stopFlow(
        T("It is installed. Open Windows Steam and sign in, then press Play.",
          "入っています。Windows 版 Steam を開いてサインインしてから、プレイを押してください。"));
  } else {
    stopFlow(
        T("It is installed but cannot start yet: finish what the Play page asks (Steam open, "
          "Get started, nothing else running), then press Play.",
          "入っていますが、まだ起動できません。プレイのページの案内（Steam を開く、"
          "「はじめに」、ほかに動いているものを止める）を済ませてから、プレイを押してください。"));
  }
}

QFuture<void> AppModel::sleep(std::chrono::milliseconds duration) {
  if (sleep_) return sleep_(duration);
  // Shared so the promise outlives this call inside the timer's lambda; the timer uses this as its
  // context, so it does not fire once the model is gone.
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QTimer::singleShot(duration, this, [done] { done->finish(); });
  return done->future();
}

// --- Windows Steam --------------------------------------------------------------------------

Environment AppModel::windowsSteamEnv(bool dryRun) {
  Environment env;
  const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
  for (const QString& name : system.keys()) env.insert(name, system.value(name));
  // KESTROVA_REPO is dropped from the scripts' environment, and PATH is fixed with two more bin
  // folders added.
  env.remove("KESTROVA_REPO");
  env.insert("PATH", "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin");
  env.insert("KESTROVA_VR_DRIVE", Paths::drive());
  env.insert("QZRT_REDIST", Paths::redist());
  env.insert("QZRT_WSTEAM_LOG", Paths::join(Paths::logs(), "qzrt-windows-steam.log"));
  if (dryRun) env.insert("QZRT_WSTEAM_DRY_RUN", "1");
  return env;
}

void AppModel::openWindowsSteam() {
  if (!windowsSteamInstalled_ || windowsSteamRunning_) return;
  // kill with signal 0 sends nothing and only checks that the launched process still exists, so a
  // call while it lives does not start another copy.
  if (windowsSteamProcess_ && ::kill(pid_t(*windowsSteamProcess_), 0) == 0) return;

  // The paths are read before the script's environment is made, which drops KESTROVA_REPO.
  const QString script = Paths::join(Paths::runtime(), "scripts/launch_qzrt_windows_steam.sh");
  const QString logs = Paths::logs();
  if (!QDir().mkpath(logs)) {
    setError(TF("Could not create the folder %@.", "フォルダ %@ を作れませんでした。", logs));
    return;
  }

  Environment env = windowsSteamEnv(false);
  env.insert("QZRT_WSTEAM_GPU", "1");
  env.insert("QZRT_WSTEAM_WEBHELPER_ARGS", "--single-process --disable-gpu-compositing");
  QProcessEnvironment processEnv;
  for (auto it = env.cbegin(); it != env.cend(); ++it) processEnv.insert(it.key(), it.value());

  // Windows Steam runs on by itself: started detached, neither waited for nor watched.
  QProcess process;
  process.setProgram(QStringLiteral("/bin/bash"));
  process.setArguments({script});
  process.setProcessEnvironment(processEnv);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(Paths::join(logs, "qzrt-windows-steam-launch.log"),
                                QIODevice::Truncate);
  process.setProcessChannelMode(QProcess::MergedChannels);
  qint64 pid = 0;
  if (!process.startDetached(&pid)) {
    setError(process.errorString());
    return;
  }
  windowsSteamProcess_ = pid;
  // Marked running as soon as the launch succeeds, without probing Windows Steam.
  setWindowsSteamRunning(true);
}

}  // namespace kestrova
