/*
 * Tests the report service: taking user names, home folder names and Steam ids out of text; the
 * frame-rate summary; the prefilled issue-form links and the system report; the zip of redacted
 * logs saved into a desktop folder; and the report action, which opens links through a replaceable
 * Desktop. machine(), at() and session() give fixed inputs, and at() counts seconds from one fixed
 * instant, so durations come out exact. The LogZip fixture lays out log, support and desktop
 * folders under one temporary folder, passes them to saveLogsBlocking through LogSources, and
 * reads the zip back with libarchive to compare every entry.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>

#include <map>
#include <string>

#include "app/services/report.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;
using namespace Report;

// The login name and this machine's home folder come in separately; home defaults to empty, so
// most cases test only the login rules.
struct RedactCase {
  const char* name;
  const char* user;
  const char* text;
  const char* redacted;
  const char* home = "";  // this machine's home folder
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, TakesOutUserNameAndSteamIds) {
  const RedactCase& c = GetParam();
  EXPECT_EQ(redact(QString::fromUtf8(c.text), QString::fromUtf8(c.user), QString::fromUtf8(c.home)),
            QString::fromUtf8(c.redacted));
}

// A login is replaced only right after a slash or backslash run following Users in that exact
// case, matched literally, and only when a separator, a dot or the end follows. A 17-digit id goes
// even inside a longer digit run, keeping the rest, and so does the number after [U:1:. With a
// home folder, a path under that exact parent loses the home's last name even when it differs from
// the login; a trailing slash on home is ignored, and / has no name to remove.
INSTANTIATE_TEST_SUITE_P(
    Table, Redaction,
    ::testing::Values(
        RedactCase{"MacPath", "alice", "/Users/alice/Library", "/Users/<user>/Library"},
        RedactCase{"WindowsPath", "alice", R"(C:\Users\alice\AppData)",
                   R"(C:\Users\<user>\AppData)"},
        RedactCase{"SlashRunKept", "alice", "Users//alice", "Users//<user>"},
        RedactCase{"LongerNameStays", "alice", "/Users/alice2/ /Users/alice_x/",
                   "/Users/alice2/ /Users/alice_x/"},
        RedactCase{"DotEndsTheName", "alice", "/Users/alice.old/", "/Users/<user>.old/"},
        RedactCase{"LowerCaseUsersStays", "alice", "users/alice", "users/alice"},
        RedactCase{"NameIsLiteral", "a.c", "/Users/abc/ /Users/a.c/", "/Users/abc/ /Users/<user>/"},
        RedactCase{"EveryOccurrence", "bob", "/Users/bob/x /Users/bob",
                   "/Users/<user>/x /Users/<user>"},
        RedactCase{"SteamId", "", "id 76561198012345678 end", "id <steam id> end"},
        RedactCase{"SteamIdInLongerRun", "", "7656119801234567899", "<steam id>99"},
        RedactCase{"AccountId", "", "[U:1:12345]", "[U:1:<steam id>]"},
        RedactCase{"EmptyUserOnlyIds", "", "/Users/alice/76561198012345678",
                   "/Users/alice/<steam id>"},
        // This machine's own home folder: its parent stays, its last name goes.
        RedactCase{"LinuxHome", "alice", "/home/alice/.steam /home/alice",
                   "/home/<user>/.steam /home/<user>", "/home/alice"},
        RedactCase{"LongerHomeNameStays", "alice", "/home/alice2/ /home/alice_x/",
                   "/home/alice2/ /home/alice_x/", "/home/alice"},
        RedactCase{"DotEndsTheHomeName", "alice", "/home/alice.old/", "/home/<user>.old/",
                   "/home/alice"},
        RedactCase{"OnlyThatParentFolder", "alice", "/srv/alice/ /Home/alice/",
                   "/srv/alice/ /Home/alice/", "/home/alice"},
        RedactCase{"HomeNameOtherThanTheLogin", "alice", "cd /var/lib/svc-bob; ls",
                   "cd /var/lib/<user>; ls", "/var/lib/svc-bob/"},
        RedactCase{"HomeMetacharactersAreLiteral", "alice", "/home/abc /home/a.c",
                   "/home/abc /home/<user>", "/home/a.c"},
        RedactCase{"MacRulesStillApply", "alice", "/Users/alice/x users/alice",
                   "/Users/<user>/x users/alice", "/Users/alice"},
        RedactCase{"RootFolderHasNoName", "alice", "/home/alice", "/home/alice", "/"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixed machine facts; their text appears again in kMac and in the expected links.
Machine machine() {
  return {"Mac14,6", "Apple M2 Max", 32, "15.1.0 (24B83)", "1.2 (build 7, commit 3f2a1c9)"};
}

// Seconds after one fixed instant in UTC, so start and end differ by exactly the seconds given.
QDateTime at(int seconds) {
  return QDateTime::fromSecsSinceEpoch(1'800'000'000 + seconds, Qt::UTC);
}

// A 60-second session by default, with the given Mac frame-rate samples and headset samples.
Session session(QList<double> fps, QList<HeadsetReport> headset = {}, int seconds = 60) {
  Session s;
  s.title = "Half-Life: Alyx";
  s.appID = "546560";
  s.fpsSamples = std::move(fps);
  s.headsetSamples = std::move(headset);
  s.startedAt = at(0);
  s.endedAt = at(seconds);
  return s;
}

HeadsetReport sample(std::optional<double> fps, std::optional<double> latency, qint64 losses) {
  HeadsetReport r;
  r.fps = fps;
  r.latency = latency;
  r.losses = losses;
  return r;
}

struct FpsCase {
  const char* name;
  Session session;
  const char* summary;
};

class FrameRates : public ::testing::TestWithParam<FpsCase> {};

// Every summary is taken at at(3600), which matters only for a session still running.
TEST_P(FrameRates, Summarises) {
  EXPECT_EQ(fpsSummary(GetParam().session, at(3600)), QString::fromUtf8(GetParam().summary));
}

// Gives n + 0.5 down to 1.5 in descending order, so the median and range cannot come from the
// input order.
QList<double> oneToN(int n) {
  QList<double> values;
  for (int i = n; i >= 1; --i) values.append(i + 0.5);
  return values;
}

// Minutes round to whole numbers with at least one (20 s gives 1, 150 s gives 3); samples below 1
// are dropped and an empty list gives an empty summary; 10.5 down to 1.5 give median 6. The
// headset part needs a sample with fps, latency and losses ride along only then, and with both
// parts the Mac part gains "on the Mac".
INSTANTIATE_TEST_SUITE_P(
    Table, FrameRates,
    ::testing::Values(
        FpsCase{"OneSample", session({72.4}), "median 72 fps, mostly 72-72, over 1 min"},
        FpsCase{"ShortSessionIsOneMinute", session({60}, {}, 20),
                "median 60 fps, mostly 60-60, over 1 min"},
        FpsCase{"HalfMinuteRoundsUp", session({60}, {}, 150),
                "median 60 fps, mostly 60-60, over 3 min"},
        FpsCase{"TenSamples", session(oneToN(10)), "median 6 fps, mostly 2-10, over 1 min"},
        FpsCase{"TwentyFiveSamples", session(oneToN(25)), "median 14 fps, mostly 4-24, over 1 min"},
        FpsCase{"SmallValuesDropped", session({0.5, 0.9}), ""},
        FpsCase{"HeadsetOnly", session({0.2}, {sample(71, 30, 0), sample(72, 40, 0)}),
                "headset (QUOR): median 72 fps shown, mostly 71-72, latency median 40 ms"},
        FpsCase{"Both",
                session({90}, {sample(70, std::nullopt, 0), sample(72, std::nullopt, 0),
                               sample(std::nullopt, std::nullopt, 2)}),
                "median 90 fps, mostly 90-90, over 1 min on the Mac; headset (QUOR): median 72 "
                "fps shown, mostly 70-72, 2 video losses"},
        FpsCase{"NoHeadsetFpsNoLatencyOrLosses", session({90}, {sample(std::nullopt, 30, 5)}),
                "median 90 fps, mostly 90-90, over 1 min"}),
    [](const auto& info) { return std::string(info.param.name); });

// With endedAt cleared the duration runs to the given now: 600 seconds gives 10 min.
TEST(FrameRates, RunningSessionCountsToNow) {
  Session s = session({60});
  s.endedAt.reset();
  EXPECT_EQ(fpsSummary(s, at(600)), "median 60 fps, mostly 60-60, over 10 min");
}

// The percent-encoded machine field shared by every form link: model, chip, memory in GB, OS and
// app version joined with commas.
const QString kMac =
    "mac=Mac14%2C6%2C%20Apple%20M2%20Max%2C%2032%20GB%2C%20macOS%2015.1.0%20%2824B83%29%2C%"
    "20Kestrova%201.2%20%28build%207%2C%20commit%203f2a1c9%29";

// Title and game carry the app id in parentheses; mode is built from the headset's and quality's
// own name(), so the test follows their wording.
TEST(IssueLinks, ItRunsForm) {
  Session s = session({72.4});
  s.headset = Headset::quest;
  s.quality = Quality::sharp;
  EXPECT_EQ(
      runsReportURL(s, true, machine(), at(0)).toString(QUrl::FullyEncoded),
      Paths::repoURL() +
          "/issues/new?template=works.yml"
          "&title=%5Bruns%5D%20Half-Life%3A%20Alyx%20%28546560%29%20on%20Apple%20M2%20Max%2C%"
          "20quest"
          "&game=Half-Life%3A%20Alyx%20%28546560%29"
          "&mode=" +
          QString::fromLatin1(QUrl::toPercentEncoding(
              Headset(Headset::quest).name() + ", USB cable, " + Quality(Quality::sharp).name())) +
          "&" + kMac + "&fps=median%2072%20fps%2C%20mostly%2072-72%2C%20over%201%20min");

  // A flat session with no app id drops the parentheses and reports the Mac's screen as mode.
  s.flat = true;
  s.appID.reset();
  const QUrlQuery flat(runsReportURL(s, true, machine(), at(0)));
  EXPECT_EQ(flat.queryItemValue("title", QUrl::FullyDecoded),
            "[runs] Half-Life: Alyx on Apple M2 Max, Mac screen");
  EXPECT_EQ(flat.queryItemValue("game", QUrl::FullyDecoded), "Half-Life: Alyx");
  EXPECT_EQ(flat.queryItemValue("mode", QUrl::FullyDecoded), "The Mac's screen");
}

// Functions go one per line in the body field; with a third name the title keeps the first two and
// an ellipsis, while the body keeps all three with + encoded as %2B.
TEST(IssueLinks, MissingFunctionsForm) {
  Session s = session({});
  s.missingFunctions = {"CreateFileW", "Sleep"};
  EXPECT_EQ(missingFunctionsURL(s, machine()).toString(QUrl::FullyEncoded),
            Paths::repoURL() +
                "/issues/new?template=missing-functions.yml"
                "&title=%5Bmissing%5D%20Half-Life%3A%20Alyx%20%28546560%29%3A%20CreateFileW%2C%"
                "20Sleep"
                "&game=Half-Life%3A%20Alyx%20%28546560%29"
                "&functions=CreateFileW%0ASleep&" +
                kMac);
  s.missingFunctions.append("a+b");
  const QUrl three = missingFunctionsURL(s, machine());
  EXPECT_EQ(QUrlQuery(three).queryItemValue("title", QUrl::FullyDecoded),
            "[missing] Half-Life: Alyx (546560): CreateFileW, Sleep, ...");
  EXPECT_TRUE(three.toString(QUrl::FullyEncoded).contains("%0Aa%2Bb&mac="));
}

// With a saved zip the logs field tells the user to drag it in and the title ends in "test
// report"; with a problem text the title takes its first sentence and logs points to the logs
// folder.
TEST(IssueLinks, ProblemReportForm) {
  EXPECT_EQ(reportURL(Headset::quest, Quality::k25, true, std::nullopt,
                      QString("Kestrova-logs-20261214-0705.zip"), machine())
                .toString(QUrl::FullyEncoded),
            Paths::repoURL() +
                "/issues/new?template=quor-headset.yml"
                "&title=%5BQUOR%5D%20Quest%2FPico%20%2B%20Apple%20M2%20Max%2C%20macOS%2015.1.0%20%"
                "2824B83%29%3A%20test%20report"
                "&logs=Attached%3A%20Kestrova-logs-20261214-0705.zip%20%28saved%20on%20the%"
                "20Desktop%20by%20the%20app%3B%20drag%20it%20here%29&" +
                kMac + "&command=Kestrova%20app%3A%20quest%2C%20USB%20cable%2C%202.5k");
  const QUrlQuery vision(reportURL(Headset::visionApp, Quality::max, true,
                                   QString("Stream lost. Try again."), std::nullopt, machine()));
  EXPECT_EQ(vision.queryItemValue("title", QUrl::FullyDecoded),
            "[Vision Pro app] + Apple M2 Max, macOS 15.1.0 (24B83): Stream lost");
  EXPECT_EQ(vision.queryItemValue("logs", QUrl::FullyDecoded),
            "Logs: ~/Library/Logs/Kestrova (Help > Open the logs folder)");
  EXPECT_EQ(vision.queryItemValue("command", QUrl::FullyDecoded), "Kestrova app: visionApp, max");
}

// The summary stops at the first ., 。 or newline; if nothing is left it is "test report". Up to 70
// characters stay whole, and longer text keeps 67 plus "...", counting user-perceived characters.
TEST(IssueLinks, ProblemSummary) {
  const QString seventy(70, 'x');
  struct Case {
    std::optional<QString> problem;
    QString summary;
  };
  for (const Case& c :
       {Case{std::nullopt, "test report"}, Case{QString("..\n"), "test report"},
        Case{QString("First. Second."), "First"},
        Case{QString::fromUtf8("接続できません。もう一度"), QString::fromUtf8("接続できません")},
        Case{seventy, seventy}, Case{seventy + "y", QString(67, 'x') + "..."},
        Case{QString(71, QChar(0x00E9)), QString(67, QChar(0x00E9)) + "..."}}) {
    EXPECT_EQ(problemSummary(c.problem), c.summary) << c.problem.value_or("none").toStdString();
  }
  // A character built of two code points counts once.
  const QString accented = QString("e") + QChar(0x0301);
  EXPECT_EQ(problemSummary(accented.repeated(70)), accented.repeated(70));
}

// The headset line shows the cable only for a headset that uses one, even with the same flag set,
// and without SteamVR the installed line still reads "no SteamVR, " when there are no titles.
TEST(SystemReport, FourLines) {
  EXPECT_EQ(systemReport(machine(), Headset::quest, true, Quality::standard, true,
                         {"Half-Life: Alyx", "The Lab"}, 41),
            "Kestrova app 1.2 (build 7, commit 3f2a1c9)\n"
            "Mac: Mac14,6, Apple M2 Max, 32 GB, macOS 15.1.0 (24B83)\n"
            "Headset: quest (USB cable), quality standard\n"
            "Installed: SteamVR, Half-Life: Alyx, The Lab; runtime DLLs: 41");
  EXPECT_EQ(
      systemReport(machine(), Headset::visionQUOR, true, Quality::k3, false, {}, 0)
          .split('\n')
          .mid(2),
      QStringList({"Headset: visionQUOR, quality 3k", "Installed: no SteamVR, ; runtime DLLs: 0"}));
}

// Reads a zip back: entry name -> content ("" for folders).
std::map<std::string, std::string> unzip(const QString& path) {
  std::map<std::string, std::string> entries;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.toUtf8().constData(), 16384) != ARCHIVE_OK) {
    archive_read_free(a);
    return entries;
  }
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    char buffer[4096];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, n);
    entries[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return entries;
}

// write() places files under the temporary root; sources() names the app log folder, the core's
// session log, the desktop, the login and a fixed local time that names the zip.
class LogZip : public ::testing::Test {
 protected:
  void write(const QString& relative, const QByteArray& content) {
    const QString path = root() + "/" + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  QString root() const { return QString::fromStdString(dir_.path().string()); }
  LogSources sources() const {
    return {root() + "/Logs/Kestrova", root() + "/Support/QUOR/session_log.txt",
            root() + "/Desktop", "alice", QDateTime(QDate(2026, 12, 14), QTime(7, 5, 30))};
  }

  testing::TempDir dir_;
};

TEST_F(LogZip, HoldsRedactedCopiesInOneFolder) {
  write("Logs/Kestrova/app.log", "home /Users/alice/Library id 76561198012345678 [U:1:99]\n");
  write("Logs/Kestrova/bad.log", "ok \xFF\xFE end");
  write("Logs/Kestrova/upper.LOG", "x");
  write("Logs/Kestrova/notes.txt", "x");
  write("Logs/Kestrova/sub/deep.log", "x");
  write("Support/QUOR/session_log.txt", "C:\\Users\\alice\\AppData");
  write("Support/QUOR/session_log.prev.txt", "previous");

  const auto zip = saveLogsBlocking(sources());
  ASSERT_TRUE(zip);
  EXPECT_EQ(*zip, root() + "/Desktop/Kestrova-logs-20261214-0705.zip");
  const auto entries = unzip(*zip);
  const std::string b = "Kestrova-logs-20261214-0705/";
  EXPECT_EQ(entries,
            (std::map<std::string, std::string>{
                {b, ""},
                {b + "app.log", "home /Users/<user>/Library id <steam id> [U:1:<steam id>]\n"},
                {b + "bad.log", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
                {b + "quor-session_log.txt", "C:\\Users\\<user>\\AppData"},
                {b + "quor-session_log.prev.txt", "previous"}}));

  // A later report in the same minute replaces the zip.
  write("Logs/Kestrova/app.log", "second");
  // Saving again in the same minute returns the same path and overwrites, leaving one zip on the
  // desktop.
  ASSERT_EQ(saveLogsBlocking(sources()), zip);
  EXPECT_EQ(unzip(*zip).at(b + "app.log"), "second");
  EXPECT_EQ(QDir(root() + "/Desktop").entryList(QDir::Files),
            QStringList{"Kestrova-logs-20261214-0705.zip"});
}

TEST_F(LogZip, TakesTheUserOutOfThisMachinesHomePath) {
  write("Logs/Kestrova/app.log", "prefix /home/alice/.local/share/Steam\n");
  LogSources onLinux = sources();
  onLinux.home = "/home/alice";
  const auto zip = saveLogsBlocking(onLinux);
  ASSERT_TRUE(zip);
  EXPECT_EQ(unzip(*zip).at("Kestrova-logs-20261214-0705/app.log"),
            "prefix /home/<user>/.local/share/Steam\n");
  // The current user's is the password database's home, whatever HOME says.
  EXPECT_EQ(LogSources::current().home, QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_dir));
}

// The core log alone is enough to make a zip.
TEST_F(LogZip, StreamingCoreLogAlone) {
  write("Support/QUOR/session_log.txt", "core");
  const auto zip = saveLogsBlocking(sources());
  ASSERT_TRUE(zip);
  EXPECT_EQ(unzip(*zip), (std::map<std::string, std::string>{
                             {"Kestrova-logs-20261214-0705/", ""},
                             {"Kestrova-logs-20261214-0705/quor-session_log.txt", "core"}}));
}

// The core's log rolls over into session_log.1.txt when it grows long; the report takes it
// beside the log and the previous run's, and leaves a rollover's unfinished file alone.
TEST_F(LogZip, TakesTheCoreLogsRolledFile) {
  write("Support/QUOR/session_log.txt", "newest");
  write("Support/QUOR/session_log.1.txt",
        "first\n\u2026 (9 bytes of this run's lines left out)\nolder");
  write("Support/QUOR/session_log.1.txt.part", "unfinished");
  write("Support/QUOR/session_log.prev.txt", "previous run");
  const auto zip = saveLogsBlocking(sources());
  ASSERT_TRUE(zip);
  const std::string b = "Kestrova-logs-20261214-0705/";
  // The rolled file is copied byte for byte, note of left-out lines included, while the .part file
  // stays out.
  EXPECT_EQ(unzip(*zip), (std::map<std::string, std::string>{
                             {b, ""},
                             {b + "quor-session_log.txt", "newest"},
                             {b + "quor-session_log.1.txt",
                              "first\n\u2026 (9 bytes of this run's lines left out)\nolder"},
                             {b + "quor-session_log.prev.txt", "previous run"}}));
}

// Keeps the last maxLogBytes and drops the partial first line: the last 14 bytes are
// "345678\nnewest\n", so only "newest\n" survives.
TEST_F(LogZip, LongLogKeepsItsNewestWholeLines) {
  write("Logs/Kestrova/game.log", "old\nid 76561198012345678\nnewest\n");
  LogSources small = sources();
  small.maxLogBytes = 14;  // the cut falls inside the id, which no piece of may survive
  const auto zip = saveLogsBlocking(small);
  ASSERT_TRUE(zip);
  EXPECT_EQ(unzip(*zip).at("Kestrova-logs-20261214-0705/game.log"), "newest\n");
}

// A .txt file alone is not a log, so nothing is saved and the desktop folder is never created.
TEST_F(LogZip, NothingToSaveMakesNothing) {
  write("Logs/Kestrova/notes.txt", "x");
  EXPECT_FALSE(saveLogsBlocking(sources()));
  EXPECT_FALSE(QFileInfo::exists(root() + "/Desktop"));
}

// A file at the desktop path makes the zip unwritable, and the save gives no path.
TEST_F(LogZip, UnwritableDesktopGivesNone) {
  write("Logs/Kestrova/app.log", "x");
  write("Desktop", "a file where the folder should be");
  EXPECT_FALSE(saveLogsBlocking(sources()));
}

// Records what the report action opens, instead of a browser.
class RecordingDesktop : public Desktop {
 public:
  void open(const QUrl& url) const override { opened.append(url); }
  void reveal(const QString& file) const override { revealed.append(file); }
  mutable QList<QUrl> opened;
  mutable QStringList revealed;
};

TEST(ReportStart, ActsOnTheAnswer) {
  testing::testApp();
  auto desktop = std::make_shared<RecordingDesktop>();
  // Nested optional tells "form never called" apart from "called with no logs".
  std::optional<std::optional<QString>> asked;
  auto form = [&](const std::optional<QString>& logs) {
    asked.emplace(logs);
    return QUrl("https://example.invalid/form");
  };
  start(Answer::cancel, form, desktop);
  start(Answer::existingReports, form, desktop);
  // One URL after two calls shows that cancel opened nothing and that existingReports opened
  // issues() without asking the form.
  EXPECT_EQ(desktop->opened, QList<QUrl>{issues()});
  EXPECT_TRUE(issues().toString().endsWith("/issues"));

  // The test's HOME holds no logs: no zip, and the form opens without one.
  start(Answer::newReport, form, desktop);
  // newReport finishes asynchronously, so events are pumped until a second URL opens.
  ASSERT_TRUE(testing::processEventsUntil([&] { return desktop->opened.size() == 2; }, 30000));
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked);
  EXPECT_TRUE(desktop->revealed.isEmpty());
}

// Pins the alert's title and its three buttons in order.
TEST(ReportStart, AlertOffersThreeAnswers) {
  const Alert texts = alert();
  EXPECT_EQ(texts.message, "Before you report");
  EXPECT_EQ(texts.buttons,
            QStringList({"Write a new report", "Look at existing reports", "Cancel"}));
}

}  // namespace
}  // namespace kestrova
