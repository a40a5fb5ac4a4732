/*
 * Builds the prefilled issue-form links of the project's tracker, a text report of the machine and
 * choices, and a zip of the user's logs with names and Steam ids redacted. Each link goes through
 * `form`, which percent-encodes name and value pairs into the query of `newIssue()`.
 * `saveLogsBlocking` gathers the log paths, then, under one process-wide mutex, has `writeZip`
 * read each file through `redactedLog` (tail-limited, then `redact`) into a `QSaveFile`. `start`
 * ties these together: a new report first saves the zip off-thread, then reveals it and opens the
 * form built for its file name.
 */
#include "app/services/report.h"

#include <pwd.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPromise>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextBoundaryFinder>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/core/language.h"
#include "app/core/support.h"

namespace kestrova::Report {

namespace {

using Items = std::vector<std::pair<QString, QString>>;

// Each name and value is encoded as one query component, so that none can end early; a "+"
// is written "%2B" so that no reader takes it for a space.
QUrl form(const Items& items) {
  // Pairs are joined as name=value with "&" between them. The query is kept as bytes so the
  // encoded text is not encoded a second time.
  QByteArray query;
  for (const auto& [name, value] : items) {
    if (!query.isEmpty()) query += '&';
    query += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
  }
  query.replace("+", "%2B");
  QUrl url = newIssue();
  // StrictMode takes the query as already percent-encoded text, so the "&" and "=" written above
  // are the only separators the tracker sees.
  url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  return url;
}

QString headsetTag(Headset headset) {
  switch (headset) {
    case Headset::quest:
      return QStringLiteral("[QUOR] Quest/Pico");
    case Headset::visionApp:
      return QStringLiteral("[Vision Pro app]");
    case Headset::visionQUOR:
      return QStringLiteral("[QUOR] Vision Pro");
  }
  // Reached only for a value outside the enum; the title then starts with " + ".
  return {};
}

QString cable(Headset headset, bool wired, const QString& text) {
  // Only a Quest/Pico headset has a cable choice, so `wired` is ignored for the Vision Pro kinds.
  return headset == Headset::quest && wired ? text : QString();
}

// C's printf rounding (halves to even), which the tracker's earlier reports were written with.
QString zero(double value) {
  char text[64];
  // "%.0f" always fits in 64 bytes for the frame rates and latencies passed here, and it writes no
  // digits after the point.
  std::snprintf(text, sizeof text, "%.0f", value);
  return QString::fromLatin1(text);
}

// The first `count` user-perceived characters of `text`, and whether there are more.
std::pair<QString, bool> leadingCharacters(const QString& text, int count) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int seen = 0;
  qsizetype end = 0;
  // Each step moves past one grapheme, so a base letter with its combining marks, or an emoji
  // sequence, counts as one.
  while (seen < count) {
    const qsizetype next = finder.toNextBoundary();
    // The text ended before `count` graphemes, either because it is shorter or because it has
    // exactly that many, so all of it is returned with nothing more.
    if (next < 0) return {text, false};
    end = next;
    ++seen;
  }
  // With exactly `count` graphemes, `end` equals the size and `more` is false.
  return {text.left(end), end < text.size()};
}

}  // namespace

Machine Machine::of(const SystemProbes& probes) {
  // The values are given in the order of the struct's fields: model, chip, memoryGB, macOS, build.
  return {probes.model(), probes.chip(), probes.memoryGB(), probes.macOS(),
          AppBuild::description()};
}

QString Machine::description() const {
  return model + QStringLiteral(", ") + chip + QStringLiteral(", ") + QString::number(memoryGB) +
         QStringLiteral(" GB, macOS ") + macOS + QStringLiteral(", Kestrova ") + build;
}

Session Session::of(const Play& play) {
  Session session;
  session.title = play.title();
  session.appID = play.appID();
  session.flat = play.flat();
  session.headset = play.headset();
  session.quality = play.quality();
  session.fpsSamples = play.fpsSamples();
  session.headsetSamples = play.headsetSamples();
  session.startedAt = play.startedAt();
  session.endedAt = play.endedAt();
  session.missingFunctions = play.missingFunctions();
  return session;
}

const QUrl& issues() {
  // A function-local static is built once, on first use, and that first build is thread-safe in
  // C++11 and later.
  static const QUrl url(Paths::repoURL() + QStringLiteral("/issues"));
  return url;
}

const QUrl& newIssue() {
  static const QUrl url(Paths::repoURL() + QStringLiteral("/issues/new"));
  return url;
}

QString gameLabel(const Session& session) {
  if (!session.appID) return session.title;
  return session.title + QStringLiteral(" (") + *session.appID + QStringLiteral(")");
}

QString fpsSummary(const Session& session, const QDateTime& now) {
  QString summary;
  QList<double> mac;
  // Samples below 1 fps are treated as no frame and left out of the Mac figures.
  for (double value : session.fpsSamples) {
    if (value >= 1.0) mac.append(value);
  }
  std::sort(mac.begin(), mac.end());
  // The percentiles come from sorted indices. With n = 10 the median is mac[5], "mostly" runs from
  // mac[1] to mac[9]; with n = 1 all three are mac[0].
  if (const qsizetype n = mac.size(); n > 0) {
    const QDateTime end = session.endedAt.value_or(now);
    const double seconds = static_cast<double>(session.startedAt.msecsTo(end)) / 1000.0;
    // The length is rounded to the nearest minute, but never below 1. For example, 90 s gives 1.5,
    // which rounds to 2 min, and 20 s gives 1 min.
    const qint64 minutes = std::max<qint64>(1, std::llround(seconds / 60.0));
    summary = QStringLiteral("median ") + zero(mac[n / 2]) + QStringLiteral(" fps, mostly ") +
              zero(mac[n / 10]) + '-' + zero(mac[(9 * n) / 10]) + QStringLiteral(", over ") +
              QString::number(minutes) + QStringLiteral(" min");
  }

  QList<double> fps;
  QList<double> latency;
  qint64 losses = 0;
  // Each headset sample may lack fps or latency. Losses are summed over every sample, whether or
  // not it has those values.
  for (const HeadsetReport& sample : session.headsetSamples) {
    if (sample.fps) fps.append(*sample.fps);
    if (sample.latency) latency.append(*sample.latency);
    losses += sample.losses;
  }
  std::sort(fps.begin(), fps.end());
  std::sort(latency.begin(), latency.end());
  // Without any headset fps sample, latency and losses are not reported at all, even when present.
  if (const qsizetype m = fps.size(); m > 0) {
    if (!summary.isEmpty()) summary += QStringLiteral(" on the Mac; ");
    summary += QStringLiteral("headset (QUOR): median ") + zero(fps[m / 2]) +
               QStringLiteral(" fps shown, mostly ") + zero(fps[m / 10]) + '-' +
               zero(fps[(9 * m) / 10]);
    if (const qsizetype k = latency.size(); k > 0) {
      summary += QStringLiteral(", latency median ") + zero(latency[k / 2]) + QStringLiteral(" ms");
    }
    if (losses > 0) summary += QStringLiteral(", ") + QString::number(losses) + " video losses";
  }
  return summary;
}

QString problemSummary(const std::optional<QString>& problem) {
  // Sentences end at a full stop, an ideographic full stop or a newline. SkipEmptyParts drops
  // empty pieces, so ". Crash" yields "Crash".
  static const QRegularExpression separators(QStringLiteral("[.\u3002\n]"));
  const QStringList pieces =
      problem.value_or(QStringLiteral("test report")).split(separators, Qt::SkipEmptyParts);
  const QString first = pieces.isEmpty() ? QStringLiteral("test report") : pieces.first();
  // The limit counts graphemes. For example, 70 graphemes are returned whole, while 71 give the
  // first 67 plus "...", which is 70 in all.
  const auto [whole, more] = leadingCharacters(first, 70);
  if (!more) return whole;
  return leadingCharacters(first, 67).first + QStringLiteral("...");
}

QUrl runsReportURL(const Session& session, bool wired, const Machine& machine,
                   const QDateTime& now) {
  const QString label = gameLabel(session);
  const QString title =
      QStringLiteral("[runs] ") + label + QStringLiteral(" on ") + machine.chip +
      (session.flat ? QStringLiteral(", Mac screen") : QStringLiteral(", ") + session.headset.id());
  const QString mode = session.flat
                           ? QStringLiteral("The Mac's screen")
                           : session.headset.name() + cable(session.headset, wired, ", USB cable") +
                                 QStringLiteral(", ") + session.quality.name();
  return form({{"template", "works.yml"},
               {"title", title},
               {"game", label},
               {"mode", mode},
               {"mac", machine.description()},
               {"fps", fpsSummary(session, now)}});
}

QUrl missingFunctionsURL(const Session& session, const Machine& machine) {
  const QString label = gameLabel(session);
  const QStringList& names = session.missingFunctions;
  // Only the first two names go into the title. With three or more, ", ..." is added, and the full
  // list goes one per line into the functions field.
  QString title = QStringLiteral("[missing] ") + label + QStringLiteral(": ") +
                  names.mid(0, 2).join(QStringLiteral(", "));
  if (names.size() > 2) title += QStringLiteral(", ...");
  return form({{"template", "missing-functions.yml"},
               {"title", title},
               {"game", label},
               {"functions", names.join(u'\n')},
               {"mac", machine.description()}});
}

QUrl reportURL(Headset headset, Quality quality, bool wired,
               const std::optional<QString>& lastProblem, const std::optional<QString>& logs,
               const Machine& machine) {
  const QString title = headsetTag(headset) + QStringLiteral(" + ") + machine.chip +
                        QStringLiteral(", macOS ") + machine.macOS + QStringLiteral(": ") +
                        problemSummary(lastProblem);
  const QString logsText =
      logs ? QStringLiteral("Attached: ") + *logs +
                 QStringLiteral(" (saved on the Desktop by the app; drag it here)")
           : QStringLiteral("Logs: ~/Library/Logs/Kestrova (Help > Open the logs folder)");
  const QString command = QStringLiteral("Kestrova app: ") + headset.id() +
                          cable(headset, wired, ", USB cable") + QStringLiteral(", ") +
                          quality.id();
  return form({{"template", "quor-headset.yml"},
               {"title", title},
               {"logs", logsText},
               {"mac", machine.description()},
               {"command", command}});
}

QString systemReport(const Machine& machine, Headset headset, bool wired, Quality quality,
                     bool steamVR, const QStringList& games, qint64 redistCount) {
  return QStringList{QStringLiteral("Kestrova app ") + machine.build,
                     QStringLiteral("Mac: ") + machine.model + QStringLiteral(", ") + machine.chip +
                         QStringLiteral(", ") + QString::number(machine.memoryGB) +
                         QStringLiteral(" GB, macOS ") + machine.macOS,
                     QStringLiteral("Headset: ") + headset.id() +
                         cable(headset, wired, " (USB cable)") + QStringLiteral(", quality ") +
                         quality.id(),
                     QStringLiteral("Installed: ") +
                         (steamVR ? QStringLiteral("SteamVR") : QStringLiteral("no SteamVR")) +
                         QStringLiteral(", ") + games.join(QStringLiteral(", ")) +
                         QStringLiteral("; runtime DLLs: ") + QString::number(redistCount)}
      .join(u'\n');
}

QString loginName() {
  // 16 KiB holds a typical password record. If getpwuid_r needs more it fails, and the name is
  // then empty, so nothing is redacted by name.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The effective uid is used, so it is the owner of the running process whose name is looked up.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return {};
  }
  return QString::fromLocal8Bit(found->pw_name);
}

QString homeFolder() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return {};
  }
  return QString::fromLocal8Bit(found->pw_dir);
}

QString redact(const QString& text) {
  return redact(text, loginName(), homeFolder());
}

namespace {
// The end of a name: what follows may not be a letter, a digit or an underscore, so that
// "alice2" or "alice_x" is another name, while "alice.old" still holds "alice".
const QString kNameEnd = QStringLiteral("(?![A-Za-z0-9_])");
}  // namespace

QString redact(const QString& text, const QString& user, const QString& home) {
  QString result = text;
  if (!user.isEmpty()) {
    // "Users" followed by one or more slashes or backslashes is kept as group 1, and only the name
    // after it becomes "<user>". This covers both "C:\Users\name\" and "/Users/name/".
    const QRegularExpression name(QStringLiteral(R"((Users[/\\]+))") +
                                  QRegularExpression::escape(user) + kNameEnd);
    result.replace(name, QStringLiteral("\\1<user>"));
  }
  // On a system whose home folders are not under "Users" (/home/alice, /root), the name in
  // this machine's own home path: its parent folder stays, the last name goes.
  const QString clean = home.isEmpty() ? QString() : QDir::cleanPath(home);
  // cleanPath drops a trailing slash, so "/home/name/" and "/home/name" both cut at the last "/".
  // Then "/home/" stays and "name" goes.
  const qsizetype cut = clean.lastIndexOf(u'/');
  // A home of "/" is cut at 0 with nothing after it, so no path rule is applied.
  if (cut >= 0 && cut + 1 < clean.size()) {
    const QRegularExpression path('(' + QRegularExpression::escape(clean.left(cut + 1)) + ')' +
                                  QRegularExpression::escape(clean.mid(cut + 1)) + kNameEnd);
    result.replace(path, QStringLiteral("\\1<user>"));
  }
  // The Steam-id rules run after the name rules, so they also apply to text that a name rule has
  // already changed.
  static const QRegularExpression steamID(QStringLiteral("7656119[0-9]{10}"));
  static const QRegularExpression accountID(QStringLiteral(R"(\[U:1:[0-9]+\])"));
  result.replace(steamID, QStringLiteral("<steam id>"));
  // The brackets and "U:1:" prefix are kept so the reader still sees an account id was there.
  result.replace(accountID, QStringLiteral("[U:1:<steam id>]"));
  return result;
}

LogSources LogSources::current() {
  // The five leading fields are filled in declaration order, and maxLogBytes keeps its default.
  // `home` follows maxLogBytes in the struct, so it is set afterwards.
  LogSources sources{Paths::logs(), Paths::quorLog(),
                     Paths::join(Paths::home(), QStringLiteral("Desktop")), loginName(),
                     QDateTime::currentDateTime()};
  sources.home = homeFolder();
  return sources;
}

QString bundleName(const QDateTime& now) {
  return QStringLiteral("Kestrova-logs-") + now.toString(QStringLiteral("yyyyMMdd-HHmm"));
}

namespace {

struct ArchiveFree {
  // These deleters let unique_ptr release the libarchive objects on every early return in
  // writeZip.
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// This is libarchive's write callback, and `file` is the QSaveFile given to archive_write_open. A
// short write returns -1, so libarchive reports the failure instead of going on.
la_ssize_t writeToFile(archive*, void* file, const void* data, size_t size) {
  const qint64 written = static_cast<QSaveFile*>(file)->write(static_cast<const char*>(data),
                                                              static_cast<qint64>(size));
  return written == static_cast<qint64>(size) ? static_cast<la_ssize_t>(size) : -1;
}

// A log's redacted text: its newest `maxBytes` at most, from the first line start in them, so
// that a cut never leaves a piece of a Steam id or a path that the redaction would not know.
std::optional<QByteArray> redactedLog(const QString& path, const LogSources& sources) {
  const qint64 maxBytes = sources.maxLogBytes;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes;
  // Example: a 40 MiB log with the 32 MiB default is read from offset 8 MiB, then cut up to and
  // including its first newline.
  if (const qint64 size = file.size(); size > maxBytes) {
    if (!file.seek(size - maxBytes)) return std::nullopt;
    bytes = file.read(maxBytes);
    const qsizetype lineEnd = bytes.indexOf('\n');
    // If the window holds no newline, nothing of it is kept. The log then goes into the zip as an
    // empty file rather than a partial line.
    bytes.remove(0, lineEnd < 0 ? bytes.size() : lineEnd + 1);
  } else {
    bytes = file.readAll();
  }
  // Invalid UTF-8 is replaced during decoding, so the copy is not byte-for-byte even where nothing
  // was redacted.
  return redact(QString::fromUtf8(bytes), sources.user, sources.home).toUtf8();
}

// One zip holding a folder `bundle` with the redacted copies of `files` (name in the bundle,
// path), read one at a time; an unreadable file is left out. Written whole or not at all.
bool writeZip(const QString& path, const QString& bundle,
              const std::vector<std::pair<QString, QString>>& files, const LogSources& sources) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  // `zip` is declared after `file`, so it is freed first. Freeing it may still call writeToFile,
  // which needs the QSaveFile alive.
  std::unique_ptr<archive, ArchiveFree> zip(archive_write_new());
  if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK) return false;
  archive_write_zip_set_compression_deflate(zip.get());
  // The QSaveFile is passed as the callbacks' client data. No open or close callback is given, so
  // the QSaveFile stays open until commit.
  if (archive_write_open(zip.get(), &file, nullptr, writeToFile, nullptr) != ARCHIVE_OK) {
    return false;
  }
  const time_t stamp = static_cast<time_t>(sources.now.toSecsSinceEpoch());
  auto add = [&](const QString& name, const QByteArray* content) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), name.toUtf8().constData());
    // A null content pointer marks the folder entry. It gets a size of 0, no data and folder
    // permissions.
    archive_entry_set_filetype(entry.get(), content ? AE_IFREG : AE_IFDIR);
    archive_entry_set_perm(entry.get(), content ? 0644 : 0755);
    archive_entry_set_size(entry.get(), content ? content->size() : 0);
    // Every entry carries the report's moment as its time, not the log's own modification time.
    archive_entry_set_mtime(entry.get(), stamp, 0);
    if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK) return false;
    if (content && archive_write_data(zip.get(), content->constData(),
                                      static_cast<size_t>(content->size())) != content->size()) {
      return false;
    }
    return true;
  };
  if (!add(bundle + '/', nullptr)) return false;
  for (const auto& [name, source] : files) {
    const std::optional<QByteArray> content = redactedLog(source, sources);
    // A log that cannot be opened or seeked is skipped, but a failed write aborts the whole zip.
    if (content && !add(bundle + '/' + name, &*content)) return false;
  }
  if (archive_write_close(zip.get()) != ARCHIVE_OK) return false;
  // Only commit replaces the target file. On any earlier return, the QSaveFile destructor discards
  // the temporary file and nothing appears at `path`.
  return file.commit();
}

}  // namespace

std::optional<QString> saveLogsBlocking(const LogSources& sources) {
  QStringList paths;
  const QFileInfoList entries =
      QDir(sources.logs).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  for (const QFileInfo& entry : entries) {
    if (entry.suffix() == QLatin1String("log")) paths.append(entry.filePath());
  }
  // The core's log, the file it rolls over into when it grows long (which begins with the run's
  // first lines), and the previous run's log.
  const QFileInfo quor(sources.quorLog);
  // completeBaseName drops only the last suffix. For "<dir>/core.txt" this gives
  // "<dir>/core.1.txt" and "<dir>/core.prev.txt".
  const QString stem = quor.path() + '/' + quor.completeBaseName();
  const QString rolled = stem + ".1." + quor.suffix();
  const QString previous = stem + ".prev.txt";
  for (const QString& path : {sources.quorLog, rolled, previous}) {
    if (QFileInfo(path).isFile()) paths.append(path);
  }
  // Nothing is locked or written when no log exists, and the caller then gets no zip.
  if (paths.isEmpty()) return std::nullopt;

  // Two reports in the same minute share the zip's name: one is made after the other.
  static std::mutex oneAtATime;
  const std::lock_guard lock(oneAtATime);

  const QString bundle = bundleName(sources.now);
  std::vector<std::pair<QString, QString>> files;
  for (const QString& path : paths) {
    const QFileInfo info(path);
    // Logs in a folder named "QUOR" get a "quor-" prefix, so they cannot clash in the bundle with
    // a same-named log from the logs folder.
    const QString name = info.dir().dirName() == QLatin1String("QUOR")
                             ? QStringLiteral("quor-") + info.fileName()
                             : info.fileName();
    files.emplace_back(name, path);
  }

  QDir().mkpath(sources.desktop);
  const QString zip = Paths::join(sources.desktop, bundle + QStringLiteral(".zip"));
  // An earlier zip of the same minute is removed first, so the new one takes its place.
  QFile::remove(zip);
  if (!writeZip(zip, bundle, files, sources)) return std::nullopt;
  return zip;
}

QFuture<std::optional<QString>> saveLogs() {
  auto promise = std::make_shared<QPromise<std::optional<QString>>>();
  // The promise is started before the task is queued, so the returned future is already running
  // when it reaches the caller.
  promise->start();
  QFuture<std::optional<QString>> future = promise->future();
  // The sources, including the moment that names the zip, are read on the calling thread when
  // saveLogs is called, not when the task runs.
  const LogSources sources = LogSources::current();
  // The shared_ptr keeps the promise alive inside the pool task after this function has returned.
  QThreadPool::globalInstance()->start([promise, sources] {
    promise->addResult(saveLogsBlocking(sources));
    promise->finish();
  });
  return future;
}

Alert alert() {
  return {T("Before you report", "報告の前に"),
          T("Someone may have reported the same problem already: a look at the existing reports "
            "first can save you the time. For a new report, the app saves your logs as a zip file "
            "on the Desktop, with your Mac user name and Steam ID taken out; drag it into the "
            "form's Logs field.",
            "同じ問題がすでに報告されているかもしれません。先に既存の報告を見ると手間が省けます。"
            "新しく報告する時は、アプリがログを zip "
            "ファイルにしてデスクトップに保存します（Mac のユーザー名と Steam ID "
            "は取り除きます）。フォームの「Logs」欄にドラッグしてください。"),
          {T("Write a new report", "新しく報告する"),
           T("Look at existing reports", "既存の報告を見る"), T("Cancel", "キャンセル")}};
}

void Desktop::open(const QUrl& url) const {
  // The encoded form keeps the URL as percent-encoded ASCII, so its query reaches the browser
  // unchanged.
  QProcess::startDetached(QStringLiteral("xdg-open"),
                          {QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded))});
}

void Desktop::reveal(const QString& file) const {
  // The freedesktop file-manager call selects the file; without a session bus the folder opens.
  const QString uri = QString::fromLatin1(QUrl::fromLocalFile(file).toEncoded());
  // The call passes one file URI and an empty startup id. The fallback runs only when dbus-send
  // itself cannot be started, and it opens the file's folder.
  if (!QProcess::startDetached(
          QStringLiteral("dbus-send"),
          {"--session", "--dest=org.freedesktop.FileManager1", "--type=method_call",
           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
           "array:string:" + uri, "string:"})) {
    open(QUrl::fromLocalFile(QFileInfo(file).path()));
  }
}

void start(Answer answer, std::function<QUrl(const std::optional<QString>&)> form,
           std::shared_ptr<const Desktop> desktop) {
  switch (answer) {
    case Answer::existingReports:
      desktop->open(issues());
      return;
    case Answer::cancel:
      return;
    case Answer::newReport:
      // Using the application object as context makes the continuation run on its thread. The zip
      // is revealed before the form opens, and the form gets only the file name.
      saveLogs().then(QCoreApplication::instance(),
                      [form = std::move(form), desktop](const std::optional<QString>& zip) {
                        if (zip) desktop->reveal(*zip);
                        desktop->open(form(zip ? std::optional<QString>(QFileInfo(*zip).fileName())
                                               : std::nullopt));
                      });
      return;
  }
}

}  // namespace kestrova::Report
