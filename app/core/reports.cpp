// The readers and judges of a session's logs: file tails, launch-log advice, headset
// statistics samples and stream advice, and the Windows functions the runtime lacked.

#include <QFile>
#include <QRegularExpression>

#include <algorithm>

#include "app/core/language.h"
#include "app/core/play.h"

namespace kestrova {

namespace {

// The marker searched for in each log line; the function's name is whatever follows it, up to the
// first whitespace.
const QString kUnimplemented = QStringLiteral("called an unimplemented function: ");
// Cap on distinct names gathered; both the text scan and the file scan stop reading once it is
// reached.
constexpr qsizetype kMaxMissingFunctions = 60;

bool isNumberChar(QChar c) {
  return c.isNumber() || c == '.';
}

// Returns the prefix made of number characters, possibly empty: "35 ms" gives "35", while "ms 35"
// gives nothing.
QStringView leadingNumber(QStringView text) {
  qsizetype n = 0;
  while (n < text.size() && isNumberChar(text[n])) ++n;
  return text.left(n);
}

// Gives nothing for an empty run or for one Qt cannot parse as a double, such as "1.2.3" or a lone
// dot.
std::optional<double> toDouble(QStringView run) {
  if (run.isEmpty()) return std::nullopt;
  bool ok = false;
  const double value = run.toDouble(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// Collects the names of missing functions, in order of first appearance, up to the cap.
class MissingFunctions {
 public:
  bool full() const { return names_.size() >= kMaxMissingFunctions; }
  const QStringList& names() const { return names_; }

  // The line is dropped when it lacks the marker or the list is full. The name is cut at the first
  // whitespace, so a trailing newline or argument text is left out. It is kept only when it is not
  // empty and not already listed: "...function: Foo (args)" adds "Foo".
  void add(QStringView line) {
    const qsizetype at = line.indexOf(kUnimplemented);
    if (at < 0 || full()) return;
    // Lines the runtime tagged as written by SteamVR's own programs are not the game's gaps.
    static const char* const steamVRPrograms[] = {"vrwebhelper", "vrcompositor", "vrserver",
                                                  "vrmonitor",   "vrdashboard",  "vrstartup",
                                                  "vrcmd"};
    for (const char* program : steamVRPrograms) {
      if (line.contains(QString("[qzrt ") + program)) return;
    }
    QStringView rest = line.mid(at + kUnimplemented.size());
    qsizetype end = 0;
    while (end < rest.size() && !rest[end].isSpace()) ++end;
    const QString name = rest.left(end).toString();
    if (name.isEmpty() || names_.contains(name)) return;
    names_.append(name);
  }

 private:
  QStringList names_;
};

}  // namespace

// Returns the file's end as text, starting at `offset` but never before the last `max` bytes; an
// unopenable file gives an empty string. For a 1000-byte file with max 300, offset 200 is raised
// to 700 and 300 bytes are read. Offset 900 stays, so 100 bytes are read. Offset 1200 lies past
// the end, so it falls back to 0 and is then raised to 700.
QString Play::tail(const QString& path, qint64 max, quint64 offset) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  qint64 length = file.size();
  if (length < 0) {
    length = 0;
    offset = 0;
  }
  if (static_cast<quint64>(length) < offset) offset = 0;
  max = std::max<qint64>(0, max);
  if (length > max) offset = std::max<quint64>(offset, static_cast<quint64>(length - max));
  file.seek(static_cast<qint64>(offset));
  const QByteArray bytes = file.read(length - static_cast<qint64>(offset));
  return QString::fromUtf8(bytes);
}

// Returns the first advice whose fragment appears anywhere in the text, or nothing when none does.
// Entries are tried in table order, so earlier ones win: a log containing both "is already
// running" and "called an unimplemented function" gets the already-running advice.
std::optional<QString> Play::hint(const QString& text) {
  struct Advice {
    QStringList fragments;
    const char* english;
    const char* japanese;
  };
  static const Advice table[] = {
      {{"Start Steam on the Mac and sign in first", "Mac Steam is not running"},
       "Steam for Mac is not running: open Steam, sign in, and try again.",
       "Steam for Mac が起動していません。Steam を開いてサインインしてから、もう一度。"},
      {{"Steam bridge: cannot load"},
       "The game could not reach Steam for Mac. Open Steam, let it finish updating, sign in, "
       "and try again.",
       "ゲームが Steam for Mac に接続できませんでした。Steam "
       "を開いて更新を終え、サインインしてから、もう一度。"},
      {{"Windows Steam is not running"},
       "Windows Steam is not running: open it (Play page), sign in in its window yourself, and "
       "try again.",
       "Windows 版 Steam "
       "が起動していません。開いて（プレイのページ）、そのウィンドウでご自身でサインインしてから"
       "、もう一度。"},
      {{"No Windows Steam in"},
       "Windows Steam is not installed on QZRuntime (see the repository: "
       "scripts/launch_qzrt_windows_steam.sh).",
       "QZRuntime に Windows 版 Steam が入っていません（リポジトリの "
       "scripts/launch_qzrt_windows_steam.sh を参照）。"},
      {{"is not installed in that Steam"},
       "The game is not installed in your Windows Steam: install it there.",
       "ゲームが Windows 版 Steam に入っていません。そちらでインストールしてください。"},
      {{"No Man's Sky did not start"},
       "The game did not start. Look at Windows Steam's window: it may be waiting for you (an "
       "update, the game's agreement).",
       "ゲームが起動しませんでした。Windows 版 Steam "
       "のウィンドウを見てください。あなたの操作を待っているかもしれません（更新、ゲームの利用規約"
       "など）。"},
      {{"SteamVR not found"},
       "SteamVR is not installed yet (Get started).",
       "SteamVR がまだ入っていません（はじめに）。"},
      {{"No Microsoft runtime DLLs"},
       "The Windows runtime files are missing (Get started).",
       "Windows のランタイムファイルがありません（はじめに）。"},
      {{"is already running"},
       "SteamVR or a game is already running. Stop it first (Help > Stop everything).",
       "SteamVR かゲームがすでに動いています。先に止めてください（ヘルプ > すべて停止）。"},
      {{"called an unimplemented function"},
       "The game called a Windows function QZRuntime does not have yet. Please report it (Help "
       "> Report a problem).",
       "ゲームが QZRuntime にまだない Windows "
       "の機能を呼びました。報告してください（ヘルプ > 問題を報告）。"},
  };
  for (const Advice& advice : table) {
    for (const QString& fragment : advice.fragments) {
      if (text.contains(fragment)) return T(advice.english, advice.japanese);
    }
  }
  return std::nullopt;
}

namespace {
// Compiled once and shared by the line test and the parser; anchored at the start, it requires an
// HH:MM:SS.mmm time before the fixed prefix.
const QRegularExpression& headsetLineShape() {
  static const QRegularExpression shape(
      QStringLiteral(R"(^\d\d:\d\d:\d\d\.\d\d\d \[INFO\] Kestrova: headset: )"));
  return shape;
}
}  // namespace

bool HeadsetReport::isHeadsetLine(const QString& line) {
  return headsetLineShape().match(line).hasMatch();
}

// For a rest of "72 fps shown, latency 35 ms, network 12 ms, 3 video losses", this gives fps 72,
// latency 35, network 12 and losses 3. The losses count is the last space-separated word before "
// video losses", and it is set only when that word parses as an integer.
std::optional<HeadsetReport> HeadsetReport::parse(const QString& line) {
  const QRegularExpressionMatch m = headsetLineShape().match(line);
  if (!m.hasMatch()) return std::nullopt;
  const QStringView rest = QStringView(line).mid(m.capturedEnd());

  HeadsetReport report;
  if (rest.contains(u" fps shown")) report.fps = toDouble(leadingNumber(rest));
  report.latency = Play::number(rest, u"latency ");
  report.network = Play::number(rest, u"network ");
  if (const qsizetype at = rest.indexOf(u" video losses"); at >= 0) {
    const auto pieces = rest.left(at).split(u' ', Qt::SkipEmptyParts);
    if (!pieces.isEmpty()) {
      bool ok = false;
      const qint64 losses = pieces.last().toLongLong(&ok);
      if (ok) report.losses = losses;
    }
  }
  // A line without a frame rate is rejected unless it begins with "no statistics".
  if (!report.fps && !rest.startsWith(u"no statistics")) return std::nullopt;
  return report;
}

// Parses the number directly after the first occurrence of `key`, so the key must carry its own
// trailing space; a missing key or a missing number gives nothing.
std::optional<double> Play::number(QStringView text, QStringView key) {
  const qsizetype at = text.indexOf(key);
  if (at < 0) return std::nullopt;
  return toDouble(leadingNumber(text.mid(at + key.size())));
}

// Needs exactly three samples and a known Mac frame rate of at least 20; otherwise it gives no
// advice. The finding names the first of slow, lagging or lossy, in that order, followed by the
// remedies that fit the quality, headset and connection.
std::optional<QString> Play::headsetHint(const QList<HeadsetReport>& samples,
                                         std::optional<double> mac, Headset headset, bool wired,
                                         Quality quality) {
  if (samples.size() != 3) return std::nullopt;
  if (!mac || *mac < 20) return std::nullopt;
  // Median of one field over the three samples, or nothing unless every sample has that field;
  // once sorted, the median sits at index 1.
  auto median = [&](std::optional<double> HeadsetReport::*field) -> std::optional<double> {
    QList<double> values;
    for (const HeadsetReport& s : samples) {
      if (s.*field) values.append(*(s.*field));
    }
    if (values.size() != 3) return std::nullopt;
    std::sort(values.begin(), values.end());
    return values[1];
  };
  const auto fpsMedian = median(&HeadsetReport::fps);
  const auto networkMedian = median(&HeadsetReport::network);
  // Slow means the headset shows under three quarters of the Mac's rate: with mac 90 the bar is
  // 67.5, so a median of 60 is slow and 70 is not. Lagging means a median network time above 40
  // ms.
  const bool slow = fpsMedian && *fpsMedian < 0.75 * *mac;
  const bool lagging = networkMedian && *networkMedian > 40;
  qint64 losses = 0;
  for (const HeadsetReport& s : samples) losses += s.losses;
  // Losses are summed over all three samples, so six in one sample counts the same as two in each.
  const bool lossy = losses >= 6;
  if (!slow && !lagging && !lossy) return std::nullopt;

  QStringList tries;
  if (quality == Quality::sharp) {
    tries << T("choose the quality Recommended (Headset page)",
               "画質を「おすすめ」にする（ヘッドセットのページ）");
  }
  if (headset == Headset::quest && !wired) {
    tries << T("connect the headset with a USB cable", "ヘッドセットを USB ケーブルでつなぐ");
  }
  if (!wired) {
    tries << T("put the Mac on Ethernet (a cable to the router)",
               "Mac を有線 LAN（ルーターへのケーブル）にする");
    tries << T(
        "have the headset on the router's 5 or 6 GHz band with 80 MHz channels or wider, near "
        "the router",
        "ヘッドセットをルーターの 5 GHz か 6 GHz（チャンネル幅 80 MHz "
        "以上）につなぎ、ルーターの近くで使う");
  }

  QString finding;
  if (slow) {
    finding =
        TF("The headset shows %@ of the %@ frames a second the Mac makes: the stream is held up on "
           "the way.",
           "Mac が毎秒 %2$@ フレーム作っても、ヘッドセットに表示されるのは %1$@ "
           "フレームです。途中の通信で詰まっています。",
           QString::asprintf("%.0f", *fpsMedian), QString::asprintf("%.0f", *mac));
  } else if (lagging) {
    finding =
        TF("Each frame spends %@ ms on the network to the headset: the stream is held up on the "
           "way.",
           "1 フレームがヘッドセットまでの通信に %@ ms かかっています。途中の通信で遅れています。",
           QString::asprintf("%.0f", *networkMedian));
  } else {
    finding = T("Video is lost on the way to the headset.",
                "ヘッドセットへの映像が途中で失われています。");
  }
  // A wired headset at a quality other than sharp gets no remedies, only the finding.
  if (tries.isEmpty()) return finding;
  return TF("%@ Try: %@.", "%@試すこと：%@。", finding, tries.join(T("; ", "、")));
}

QStringList Play::missingFunctions(const QString& text) {
  MissingFunctions found;
  for (QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
    found.add(line);
    if (found.full()) break;
  }
  return found.names();
}

QStringList Play::missingFunctionsInFile(const QString& path) {
  // Read line by line with bounds: a runaway game log must not be taken into memory whole,
  // and one endless line is cut rather than gathered.
  constexpr qint64 kMaxLine = 64 * 1024;
  constexpr qint64 kMaxBytes = 64LL * 1024 * 1024;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  MissingFunctions found;
  qint64 total = 0;
  bool skippingRest = false;
  // Each pass reads one line, or only the first chunk of a longer line. Reading stops at the cap,
  // after 64 MiB in total, at the end of the file, or when a read comes back empty.
  while (!found.full() && total < kMaxBytes && !file.atEnd()) {
    const QByteArray chunk = file.readLine(kMaxLine + 1);
    if (chunk.isEmpty()) break;
    total += chunk.size();
    const bool complete = chunk.endsWith('\n');
    // Only the first chunk of a cut line is examined. The chunks after it are skipped up to and
    // including the one ending in a newline, because `skippingRest` stays set until a chunk is
    // complete.
    if (!skippingRest) found.add(QString::fromUtf8(chunk));
    skippingRest = !complete;
  }
  return found.names();
}

}  // namespace kestrova
