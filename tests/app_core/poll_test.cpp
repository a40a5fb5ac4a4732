/*
 * Tests Play::poll, which reads the session's log files and probes the SteamVR port to move the
 * phase and to set frame rates, headset state, notices and problems. A Session helper starts a
 * Play whose script by default just sleeps. The test calls poll by hand with times counted from
 * one second after the start, so it controls both what the logs contain and how their dates
 * compare with the poll's clock. The cases cover the phase order, the encoder log's rate and peer,
 * the encoder-silence rules, the headset session log, samples, and launcher-log notices.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <fstream>
#include <memory>

#include "app/core/play.h"
#include "tests/app_core/session_fixture.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

using kestrova::testing::PrintTo;

// A session whose script just waits (or runs `script`), polled by hand with log files the test
// writes.
class Session {
 public:
  // Member order matters here: runtime_ is built before the body creates Play. play_ is declared
  // last, so the session is destroyed before its script folder and game folder.
  explicit Session(Play::Setup setup, const char* program = "Game.exe",
                   const QString& script = "exec sleep 120")
      : runtime_(script) {
    testApp();
    // These logs have fixed paths shared by all tests, so an earlier test's file would otherwise
    // be read as this session's.
    QFile::remove(Paths::join(Paths::logs(), "torvenc.log"));
    QFile::remove(Paths::quorLog());
    setup.exe = QString::fromStdString((folder_ / program).string());
    // The exe's base name, which names the game log qzrt-<stem>.log.
    stem_ = QFileInfo(*setup.exe).completeBaseName();
    // A free port with nothing listening, so the SteamVR probe fails until openSteamVR().
    setup.steamVRPort = port_;
    play_ = std::make_unique<Play>(setup);
    // One second after the start, so logs dated at after() are newer than the session, which the
    // phase tests rely on.
    after_ = play_->startedAt().addSecs(1);
  }
  Play& play() { return *play_; }
  // A moment after the start: logs dated so are this session's.
  QDateTime after() const { return after_; }
  // Opens a listener on the session's port, which is what the probe counts as SteamVR answering.
  void openSteamVR() { steamVR_ = std::make_unique<Listener>(port_); }
  // Polls as if extraSeconds past after(). pollEncoder's t is therefore counted from after(), and
  // so are the log dates it writes.
  void poll(int extraSeconds = 1) { play_->poll(after_.addSecs(extraSeconds)); }
  QString gameLog() const { return Paths::join(Paths::logs(), "qzrt-" + stem_ + ".log"); }

 private:
  FixtureRuntime runtime_;
  TempDir folder_;
  std::uint16_t port_ = freeTcpPort();
  std::unique_ptr<Listener> steamVR_;
  std::unique_ptr<Play> play_;
  QDateTime after_;
  QString stem_;
};

// A VR, non-flat setup named Game for the given headset.
Play::Setup vr(Headset headset = Headset::quest) {
  Play::Setup s;
  s.title = "Game";
  s.headset = headset;
  return s;
}

// One encoder statistics line: capture 59.8 fps, pose 0.0 Hz and no peer. The tests read the Mac's
// rate from capture, and the pose and peer fields decide the app's connection.
const QString kPipelineIdle =
    "Pipeline 5.0s source=1 capture=59.8fps submit=59.8fps encoded=59.8fps sent=0.0fps "
    "UDP=0.00Mbps bitrate=30.0Mbps packets=0 sendErrors=0 networkDrops=0 encoderDrops=0 "
    "pose=0.0Hz poseAge=-1.00s peer=none";

// Replaces only the pose and peer fields of the idle line.
QString pipeline(const char* pose, const char* peer) {
  return QString(kPipelineIdle)
      .replace("pose=0.0Hz", QString("pose=") + pose)
      .replace("peer=none", QString("peer=") + peer);
}

QString headsetLine(const char* fps, const char* network = "20.0") {
  return QString(
             "14:03:07.052 [INFO] Kestrova: headset: %1 fps shown, latency 38.5 ms (Mac 12.0 "
             "ms, network %2 ms, decode 4 ms, headset 2.0 ms), 0 video losses (IDRs asked "
             "for), 48.3 Mbps sent\n")
      .arg(fps, network);
}

// The phase moves from starting, to steamVR when the port answers, to playing when the game log
// has lines dated within this session. A log dated 60 s before the start never counts.
TEST(Poll, SteamVRsPortThenTheSessionsGameLogMoveThePhase) {
  Session s(vr(), "PhaseGame.exe");
  writeLog(s.gameLog(), "[qzrt] an earlier run\n", s.play().startedAt().addSecs(-60));
  s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::starting);
  EXPECT_TRUE(s.play().gameLines().isEmpty());
  s.openSteamVR();
  s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::steamVR);  // the log predates the session
  writeLog(s.gameLog(), "[qzrt] starting\n[qzrt Game.exe:0012] frame 0\n", s.after());
  s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::playing);
  EXPECT_EQ(s.play().gameLines(), (QStringList{"[qzrt] starting", "[qzrt Game.exe:0012] frame 0"}));
}

// Game lines seen before the port answers do not move the phase. Once the port opens, one poll
// moves starting to steamVR and then to playing.
TEST(Poll, GameLinesWaitForSteamVRThenBothStepsHappenInOnePoll) {
  Session s(vr(), "EarlyGame.exe");
  writeLog(s.gameLog(), "[qzrt] starting\n", s.after());
  s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::starting);
  s.openSteamVR();
  s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::playing);
}

// A flat session skips the port probe and reads its rate from the game's present: 59.5 fps line.
// Each poll adds one sample, so two polls give two.
TEST(Poll, FlatSessionsNeverProbeAndReadTheWindowsFrameRate) {
  Play::Setup setup = vr();
  setup.flat = true;
  Title t;
  t.gameExe = "FlatGame.exe";
  setup.known = t;
  Session s(setup, "FlatGame.exe");
  s.openSteamVR();  // even with SteamVR answering, a flat session skips that phase
  writeLog(s.gameLog(), "[qzrt FlatGame.exe:0001] present: 59.5 fps\n[qzrt] other\n", s.after());
  s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::playing);
  EXPECT_TRUE(s.play().gameStarted());
  EXPECT_EQ(s.play().fps(), 59.5);
  s.poll();
  EXPECT_EQ(s.play().fpsSamples(), (QList<double>{59.5, 59.5}));
}

// One encoder log line and whether the headset counts as connected with it.
struct EncoderCase {
  const char* name;
  Headset::Case headset;
  QString line;
  bool connected;
};
class EncoderLine : public ::testing::TestWithParam<EncoderCase> {};
TEST_P(EncoderLine, GivesTheMacsRateAndTheAppsPeer) {
  Session s(vr(GetParam().headset), "EncoderGame.exe");
  writeLog(Paths::join(Paths::logs(), "torvenc.log"),
           "Pipeline 5.0s capture=30.0fps old\nother line\n" + GetParam().line + "\n", s.after());
  s.poll();
  EXPECT_EQ(s.play().fps(), 59.8);
  EXPECT_EQ(s.play().headsetConnected(), GetParam().connected);
}
INSTANTIATE_TEST_SUITE_P(
    Lines, EncoderLine,
    ::testing::Values(EncoderCase{"AppIdle", Headset::visionApp, kPipelineIdle, false},
                      EncoderCase{"AppPosing", Headset::visionApp,
                                  pipeline("90.0Hz", "192.0.2.7:51000"), true},
                      EncoderCase{"AppBarelyPosing", Headset::visionApp,
                                  pipeline("1.0Hz", "192.0.2.7:51000"), false},
                      EncoderCase{"QuorHeadsetIgnoresPeer", Headset::quest,
                                  pipeline("90.0Hz", "192.0.2.7:51000"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The line is dated at after(). A poll 14 s later still uses it. A poll 16 s later is past the 15
// s limit, and both the rate and the peer are gone.
TEST(Poll, AnEncoderLogNoLongerWrittenShowsNeitherFrameRateNorPeer) {
  Session s(vr(Headset::visionApp), "SilentEncoderGame.exe");
  writeLog(Paths::join(Paths::logs(), "torvenc.log"), pipeline("90.0Hz", "192.0.2.7:51000") + "\n",
           s.after());
  s.poll(14);
  EXPECT_EQ(s.play().fps(), 59.8);
  EXPECT_TRUE(s.play().headsetConnected());
  // Three of the encoder's five-second intervals without a line: it died.
  s.poll(16);
  EXPECT_FALSE(s.play().fps());
  EXPECT_FALSE(s.play().headsetConnected());
}

const QString kEncoderStopped = "The encoder stopped. Stop the session and start it again.";

// Fixed path of the encoder's log, shared by every session.
QString encoderLog() {
  return Paths::join(Paths::logs(), "torvenc.log");
}

// Polls once a second from 1 to `last` seconds after the session's start, appending `line` to
// the encoder's log at each of the `written` seconds (dated then); returns the seconds at which
// a poll found a problem.
QList<int> pollEncoder(Session& s, int last, const QList<int>& written, const QString& line) {
  // Holds every second at which a problem was set, so value(0) is the first such second.
  QList<int> problems;
  for (int t = 1; t <= last; ++t) {
    // Each appended line is dated at its own second, so silence is measured from the last write.
    if (written.contains(t)) appendLog(encoderLog(), line + "\n", s.after().addSecs(t));
    s.poll(t);
    if (s.play().problem()) problems << t;
  }
  return problems;
}

TEST(Poll, AnEncoderThatFallsSilentAfterFramesIsAProblem) {
  Session s(vr(Headset::visionApp), "GoneEncoderGame.exe");
  s.openSteamVR();
  writeLog(s.gameLog(), "[qzrt] starting\n", s.after());
  // Lines every five seconds, then the encoder is killed right after its line at 11 s.
  const QList<int> problems = pollEncoder(s, 26, {1, 6, 11}, pipeline("90.0Hz", "192.0.2.7:51000"));
  EXPECT_EQ(s.play().phase(), Play::Phase::playing);
  EXPECT_EQ(problems.value(0), 26) << "first problem 15 s after the last line, not before";
  EXPECT_EQ(s.play().problem(), kEncoderStopped);
  EXPECT_EQ(Play::lastProblem(), kEncoderStopped);
  // The rate is cleared together with the problem being set.
  EXPECT_FALSE(s.play().fps());
}

TEST(Poll, AnEncoderStartedAgainByTheRuntimeIsNoProblem) {
  Session s(vr(), "RestartedEncoderGame.exe");
  s.openSteamVR();
  writeLog(s.gameLog(), "[qzrt] starting\n", s.after());
  // The encoder exits with status 75 just before its line at 16 s; the runtime starts it again
  // and the new one writes its first line within 5 s, the longest gap between two lines.
  const QList<int> problems =
      pollEncoder(s, 60, {1, 6, 11, 21, 26, 31, 36, 41, 46, 51, 56}, kPipelineIdle);
  EXPECT_TRUE(problems.isEmpty()) << problems.first() << ": " << s.play().problem()->toStdString();
  EXPECT_EQ(s.play().fps(), 59.8);
}

TEST(Poll, AnEncoderThatNeverHadFramesIsLeftToTheWaiting) {
  {
    Session s(vr(), "NoEncoderGame.exe");
    s.openSteamVR();
    // No line at all, or lines that capture 0.0 fps, never raise the encoder problem, even 40 s
    // in. A zero capture rate also gives no fps.
    EXPECT_TRUE(pollEncoder(s, 40, {}, {}).isEmpty());
  }
  {
    Session s(vr(), "IdleEncoderGame.exe");
    s.openSteamVR();
    EXPECT_TRUE(
        pollEncoder(s, 40, {1, 6}, QString(kPipelineIdle).replace("capture=59.8", "capture=0.0"))
            .isEmpty());
    EXPECT_EQ(s.play().fps(), std::nullopt);
  }
}

TEST(Poll, TheEncodersNextStatisticsLineTakesBackItsProblem) {
  Session s(vr(Headset::visionApp), "BackEncoderGame.exe");
  s.openSteamVR();
  writeLog(s.gameLog(), "[qzrt] starting\n", s.after());
  const QString line = pipeline("90.0Hz", "192.0.2.7:51000");
  // The first problem comes at 26 s, 15 s after the last line at 11 s.
  ASSERT_EQ(pollEncoder(s, 26, {1, 6, 11}, line).value(0), 26);
  // Lines a network peer can cause are no sign of the encoder.
  appendLog(encoderLog(), "Vision Pro receive failed: message too long\n", s.after().addSecs(27));
  s.poll(27);
  EXPECT_EQ(s.play().problem(), kEncoderStopped);
  EXPECT_FALSE(s.play().fps());
  EXPECT_FALSE(s.play().headsetConnected());
  // Its own statistics line, word for word the last one, is.
  appendLog(encoderLog(), line + "\n", s.after().addSecs(30));
  // A line dated 30 s clears the problem and restores the rate and the peer. Silence is then
  // measured from 30 s: 44 s is 14 s later with no problem, and 45 s is 15 s later with the
  // problem back.
  s.poll(30);
  EXPECT_EQ(s.play().problem(), std::nullopt);
  EXPECT_EQ(s.play().fps(), 59.8);
  EXPECT_TRUE(s.play().headsetConnected());
  // Silent again: shown again.
  s.poll(44);
  EXPECT_EQ(s.play().problem(), std::nullopt);
  s.poll(45);
  EXPECT_EQ(s.play().problem(), kEncoderStopped);
}

// A problem from the launcher log, the Steam advice, is neither replaced nor cleared by the
// encoder. It survives the 20 s gap from 11 to 31 s and the lines that follow it.
TEST(Poll, TheEncodersLineTakesBackNoOtherProblem) {
  Session s(vr(), "OtherProblemGame.exe");
  s.openSteamVR();
  writeLog(s.gameLog(), "[qzrt] starting\n", s.after());
  const QString launcher = s.play().launcherLog();
  appendLog(launcher, "Mac Steam is not running\n", s.after());
  pollEncoder(s, 1, {1}, kPipelineIdle);
  ASSERT_TRUE(s.play().problem());
  const QString steam = *s.play().problem();
  // The advice's line leaves the launcher log's tail: nothing sets the problem again.
  appendLog(launcher, QString("starting SteamVR\n").repeated(500), s.after());
  pollEncoder(s, 40, {6, 11, 31, 36}, kPipelineIdle);
  EXPECT_EQ(s.play().problem(), steam);
}

struct EncoderEndCase {
  const char* name;
  // Lines at 1, 6 and 11 s mean that a lastPoll of 26 or more sets the encoder problem before the
  // end.
  int lastPoll;  // polled by the clock once a second until then; lines at 1, 6 and 11 s
  bool stopped;  // the user stopped the session, else it ended by itself
  // The problem expected once the session has ended.
  std::optional<QString> problem;
};
// Lets gtest print only the case's name in its messages.
void PrintTo(const EncoderEndCase& c, std::ostream* os) {
  *os << c.name;
}
class EncoderEnd : public ::testing::TestWithParam<EncoderEndCase> {};
// The script loops until the file end exists, so the test chooses the moment the session ends.
// setup.clock returns wall, so the final poll at the end judges the logs at after() plus 27 s, 16
// s after the last line. A session that ended by itself gets the stopped-by-itself advice, which
// replaces the encoder's problem. A session the user stopped ends with no problem.
TEST_P(EncoderEnd, TheEndsOwnDiagnosisReplacesTheEncodersProblem) {
  TempDir cue;
  const std::string end = (cue / "end").string();
  QDateTime wall = QDateTime::currentDateTime();
  Play::Setup setup = vr();
  setup.clock = [&wall] { return wall; };
  Session s(setup, "EndEncoderGame.exe",
            QString::fromStdString("while [ ! -e '" + end + "' ]; do sleep 0.05; done"));
  s.openSteamVR();
  writeLog(s.gameLog(), "[qzrt] starting\n", s.after());
  pollEncoder(s, GetParam().lastPoll, {1, 6, 11}, kPipelineIdle);
  // Before the end, a problem exists only if polling reached 26 s.
  EXPECT_EQ(s.play().problem().has_value(), GetParam().lastPoll >= 26);
  // The session's last poll, at its end, finds the encoder silent too.
  wall = s.after().addSecs(27);
  if (GetParam().stopped) s.play().stop();
  // Creating the file ends the script's loop.
  std::ofstream{end};
  ASSERT_TRUE(processEventsUntil([&] { return !s.play().running(); }, 20000));
  EXPECT_EQ(s.play().problem(), GetParam().problem);
}
const QString kStoppedByItself =
    "The game stopped by itself. If it keeps doing so, please report it (Help > Report a "
    "problem) with the logs.";
INSTANTIATE_TEST_SUITE_P(
    Ends, EncoderEnd,
    ::testing::Values(EncoderEndCase{"ByItselfAfterTheProblem", 26, false, kStoppedByItself},
                      EncoderEndCase{"ByItselfWithOnlyTheLastPollSilent", 11, false,
                                     kStoppedByItself},
                      EncoderEndCase{"StoppedAfterTheProblem", 26, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// After stop(), a poll 30 s later, with the encoder long silent, sets no problem.
TEST(Poll, AStoppingSessionIsNotToldItsEncoderStopped) {
  Session s(vr(), "StoppingEncoderGame.exe");
  s.openSteamVR();
  pollEncoder(s, 2, {1}, kPipelineIdle);
  s.play().stop();
  s.poll(30);
  EXPECT_EQ(s.play().problem(), std::nullopt);
}

struct SessionLogCase {
  const char* name;
  QString text;
  int datedSecondsAfterStart;  // when the log was last written
  int polledSecondsAfterStart;
  bool connected;
};
class SessionLog : public ::testing::TestWithParam<SessionLogCase> {};
// Reads the headset session log at Paths::quorLog(). The last connect, disconnect or statistics
// line decides whether the headset is connected. The log must be dated after the start, and no
// more than 12 s old at the poll: dated 2 s and polled 15 s is 13 s old, so not connected.
TEST_P(SessionLog, DecidesWhetherTheHeadsetIsConnected) {
  Session s(vr(), "SessionLogGame.exe");
  const QDateTime start = s.play().startedAt();
  writeLog(Paths::quorLog(), GetParam().text, start.addSecs(GetParam().datedSecondsAfterStart));
  s.play().poll(start.addSecs(GetParam().polledSecondsAfterStart));
  EXPECT_EQ(s.play().headsetConnected(), GetParam().connected);
  // A headset rate is given only while the headset is connected.
  EXPECT_EQ(s.play().headsetFPS().has_value(), GetParam().connected);
}
INSTANTIATE_TEST_SUITE_P(
    Logs, SessionLog,
    ::testing::Values(
        SessionLogCase{"Streaming", "14:03:00.000 [INFO] Client connected\n" + headsetLine("72.0"),
                       2, 3, true},
        SessionLogCase{"DisconnectedAfter",
                       headsetLine("72.0") + "14:03:09.000 [INFO] Client disconnected. Timeout\n",
                       2, 3, false},
        SessionLogCase{"ReconnectedAfterADisconnect",
                       "14:03:09.000 [INFO] Client disconnected. Timeout\n" + headsetLine("72.0"),
                       2, 3, true},
        SessionLogCase{"OlderThanTwelveSeconds", headsetLine("72.0"), 2, 15, false},
        // Left by the previous session, even if only a moment ago.
        SessionLogCase{"WrittenBeforeThisSession", headsetLine("72.0"), -1, 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Before playing, the headset's rate and latency are shown but no samples are kept. Once playing,
// fpsSamples gets one sample per poll, so ten polls give 10. headsetSamples gets one per new line,
// however many polls reread it: the first line gives 1, and two appended lines bring it to 3.
TEST(Poll, EachStatisticsLineIsOneSampleOnceTheGameRuns) {
  Session s(vr(), "SampleGame.exe");
  s.openSteamVR();
  writeLog(Paths::quorLog(), headsetLine("52.0", "10"), s.after());
  s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::steamVR);
  EXPECT_EQ(s.play().headsetFPS(), 52.0);
  EXPECT_EQ(s.play().headsetLatency(), 38.5);
  EXPECT_TRUE(s.play().headsetSamples().isEmpty());  // the game is not running yet

  writeLog(s.gameLog(), "[qzrt] starting\n", s.after());
  // Every 59.8 becomes 90.0, which gives the 90 frames in the hint below.
  writeLog(Paths::join(Paths::logs(), "torvenc.log"),
           QString(kPipelineIdle).replace("59.8", "90.0") + "\n", s.after());
  writeLog(Paths::quorLog(), headsetLine("55.0", "10"), s.after());
  for (int i = 0; i < 10; ++i) s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::playing);
  EXPECT_EQ(s.play().headsetSamples().size(), 1);
  EXPECT_EQ(s.play().fpsSamples().size(), 10);

  appendLog(Paths::quorLog(), headsetLine("50.0", "10"), s.after());
  s.poll();
  appendLog(Paths::quorLog(), headsetLine("52.0", "10").replace("07.052", "12.052"), s.after());
  s.poll();
  EXPECT_EQ(s.play().headsetSamples().size(), 3);
  ASSERT_TRUE(s.play().headsetHint());
  // The hint compares the headset's 52 fps from the last line with the encoder's 90.
  EXPECT_TRUE(s.play().headsetHint()->startsWith("The headset shows 52 of the 90 frames"));
}

// A first-start line in the launcher log sets a notice and a no-headset-yet line clears it. A
// later first-start line sets it again, and starting SteamVR clears it. The Windows Steam line
// becomes a problem.
TEST(Poll, FirstStartNoticeLastsUntilSteamVRStarts) {
  Session s(vr(), "NoticeGame.exe");
  const QString launcher = s.play().launcherLog();
  appendLog(launcher, "First start with this QUOR headset: waiting\n", s.after());
  s.poll();
  ASSERT_TRUE(s.play().notice());
  EXPECT_TRUE(s.play().notice()->startsWith("First start with this headset"));
  appendLog(launcher, "No QUOR headset connected yet\n", s.after());
  s.poll();
  EXPECT_FALSE(s.play().notice());
  appendLog(launcher, "First start with this QUOR headset: again\n", s.after());
  s.poll();
  EXPECT_TRUE(s.play().notice());
  appendLog(launcher, "starting SteamVR\nWindows Steam is not running\n", s.after());
  s.poll();
  EXPECT_FALSE(s.play().notice());
  ASSERT_TRUE(s.play().problem());
  EXPECT_TRUE(s.play().problem()->startsWith("Windows Steam is not running"));
}

// The shared log already holds 2000 lines for NMS.exe dated before the session. Only lines added
// after the start and tagged with the title's gameExe start the game. A steam.exe line does not;
// until a matching line appears, a notice says Windows Steam starts the game.
TEST(Poll, AWindowsSteamTitleReadsOnlyItsOwnLinesOfThisSession) {
  Title nms;
  nms.windowsSteam = true;
  nms.gameExe = "NMS.exe";
  const QString shared = Paths::join(Paths::logs(), "qzrt-windows-steam.log");
  QString earlier;
  for (int i = 0; i < 2000; ++i) earlier += "[qzrt NMS.exe:0001] an earlier session\n";
  writeLog(shared, earlier, QDateTime::currentDateTime().addSecs(-60));
  Play::Setup setup = vr();
  setup.known = nms;
  // The exe stays the default Game.exe. The game is matched through gameExe, NMS.exe.
  Session s(setup);
  s.openSteamVR();
  appendLog(shared, "[qzrt steam.exe:0002] updating\n", s.after());
  s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::steamVR);
  EXPECT_TRUE(s.play().gameLines().isEmpty());
  ASSERT_TRUE(s.play().notice());
  EXPECT_TRUE(s.play().notice()->startsWith("Windows Steam starts the game"));
  appendLog(shared, "[qzrt NMS.exe:0003] started\n", s.after());
  s.poll();
  EXPECT_EQ(s.play().phase(), Play::Phase::playing);
  EXPECT_TRUE(s.play().gameStarted());
  // Only the line added during this session is kept; the 2000 earlier lines are not.
  EXPECT_EQ(s.play().gameLines(), QStringList{"[qzrt NMS.exe:0003] started"});
  EXPECT_FALSE(s.play().notice());
}

}  // namespace
