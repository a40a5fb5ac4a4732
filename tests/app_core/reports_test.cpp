/*
 * Tests Play's log-reading helpers. tail reads the end of a file under a byte limit and from an
 * offset. hint and headsetHint turn log text and statistics samples into advice for the user.
 * HeadsetReport::parse reads the bridge's headset statistics lines. missingFunctions collects the
 * names of unimplemented functions a game called, and number reads a numeric value that follows a
 * key. Each parameterised suite names its cases by their name field, so a failure shows which row
 * broke.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "app/core/play.h"
#include "tests/support/test_support.h"
#include "tests/app_core/test_env.h"

using namespace kestrova;

namespace {

using kestrova::testing::PrintTo;

QString pathIn(const kestrova::testing::TempDir& dir, const char* name) {
  return QString::fromStdString((dir / name).string());
}

// An ASSERT here returns only from this helper, so the test goes on with a file it could not
// write. The file is closed and flushed when f goes out of scope, before the caller reads it.
void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

TEST(Tail, KeepsTheEndAndNothingBeforeTheOffset) {
  kestrova::testing::TempDir dir;
  const QString file = pathIn(dir, "log.txt");
  QByteArray bytes;
  // 4000 bytes cycling through a to z, so the cut points below can be told apart.
  for (int i = 0; i < 4000; ++i) bytes += char('a' + i % 26);
  write(file, bytes);
  // A limit of 6000, above the 4000-byte size, returns the whole file.
  EXPECT_EQ(Play::tail(file, 6000, 0).toUtf8(), bytes);
  // Offset 1000 skips the first 1000 bytes, leaving 3000.
  EXPECT_EQ(Play::tail(file, 6000, 1000).toUtf8(), bytes.mid(1000));
  // An offset past the end means the file was replaced: it is forgotten.
  EXPECT_EQ(Play::tail(file, 6000, 5000).toUtf8(), bytes);
  // With offset 0 and limit 100, only the last 100 bytes are kept.
  EXPECT_EQ(Play::tail(file, 100, 0).toUtf8(), bytes.right(100));
  EXPECT_EQ(Play::tail(file, 0, 0), "");
  // A missing file gives an empty string, not a failure.
  EXPECT_EQ(Play::tail(pathIn(dir, "absent.txt"), 6000, 0), "");
  // A cut inside a character shows as the replacement character.
  write(file, "\xc3\xa9t\xc3\xa9");
  // The file holds 5 bytes: c3 a9, t, c3 a9. A limit of 4 keeps a9 t c3 a9, and the lone a9
  // decodes to U+FFFD (ef bf bd).
  EXPECT_EQ(Play::tail(file, 4, 0), QString::fromUtf8("\xef\xbf\xbdt\xc3\xa9"));
}

struct HintCase {
  const char* name;
  const char* text;
  const char* starts;  // "" for no advice
};
class Hint : public ::testing::TestWithParam<HintCase> {};
TEST_P(Hint, FirstMatchingRowDecides) {
  const auto advice = Play::hint(GetParam().text);
  // An empty starts string means the row expects no advice at all.
  if (*GetParam().starts == 0) {
    // GoogleTest builds the streamed message only when the expectation fails, so advice is
    // dereferenced only when it holds a value.
    EXPECT_FALSE(advice) << advice->toStdString();
  } else {
    ASSERT_TRUE(advice);
    EXPECT_TRUE(advice->startsWith(GetParam().starts)) << advice->toStdString();
  }
}
// The order of the rows, not the order of the text, decides: in the first case the line about
// SteamVR comes first in the text, but the Mac Steam advice wins. CaseCounts shows that matching
// is case-sensitive, since "steamvr NOT FOUND" gives no advice.
INSTANTIATE_TEST_SUITE_P(
    Texts, Hint,
    ::testing::Values(
        HintCase{"MacSteamBeforeAlreadyRunning",
                 "SteamVR is already running\nMac Steam is not running\n",
                 "Steam for Mac is not running: open Steam"},
        HintCase{"SignInFirst", "Start Steam on the Mac and sign in first", "Steam for Mac is not"},
        HintCase{"Bridge", "Steam bridge: cannot load steamclient", "The game could not reach"},
        HintCase{"WindowsSteamBeforeUnimplemented",
                 "called an unimplemented function: Foo\nWindows Steam is not running",
                 "Windows Steam is not running: open it"},
        HintCase{"NoWindowsSteam", "No Windows Steam in /x", "Windows Steam is not installed"},
        HintCase{"NotInThatSteam", "NMS is not installed in that Steam",
                 "The game is not installed"},
        HintCase{"NmsDidNotStart", "No Man's Sky did not start", "The game did not start."},
        HintCase{"NoSteamVR", "SteamVR not found", "SteamVR is not installed yet"},
        HintCase{"NoDlls", "No Microsoft runtime DLLs", "The Windows runtime files are missing"},
        HintCase{"AlreadyRunning", "vrserver is already running", "SteamVR or a game is already"},
        HintCase{"Unimplemented", "x called an unimplemented function: y", "The game called a"},
        HintCase{"CaseCounts", "steamvr NOT FOUND", ""}, HintCase{"Nothing", "all good", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReportCase {
  const char* name;
  const char* line;
  // std::nullopt for lines that must not parse as a headset report.
  std::optional<HeadsetReport> report;
};
class HeadsetLines : public ::testing::TestWithParam<ReportCase> {};
TEST_P(HeadsetLines, Parse) {
  EXPECT_EQ(HeadsetReport::parse(GetParam().line), GetParam().report);
}
// The Full row shows which numbers are kept: fps 71.9, latency 38.5, network 20.5 and losses 2.
// The Mac and decode times and the Mbps are dropped. A ZeroFps line keeps 0.0 as a value. A report
// must begin right after the "[INFO] " prefix: a quoted marker or a WARNING line gives none.
INSTANTIATE_TEST_SUITE_P(
    Lines, HeadsetLines,
    ::testing::Values(
        ReportCase{"Full",
                   "14:03:07.052 [INFO] Kestrova: headset: 71.9 fps shown, latency 38.5 ms (Mac "
                   "12.0 ms, network 20.5 ms, decode 4 ms, headset 2.0 ms), 2 video losses (IDRs "
                   "asked for), 48.3 Mbps sent",
                   HeadsetReport{71.9, 38.5, 20.5, 2}},
        ReportCase{"NoStatistics",
                   "14:03:07.052 [INFO] Kestrova: headset: no statistics from the client yet, 3 "
                   "video losses (IDRs asked for), 0.0 Mbps sent",
                   HeadsetReport{std::nullopt, std::nullopt, std::nullopt, 3}},
        ReportCase{"ZeroFps",
                   "14:03:07.052 [INFO] Kestrova: headset: 0.0 fps shown, 0 video losses (IDRs "
                   "asked for), 1.0 Mbps sent",
                   HeadsetReport{0.0, std::nullopt, std::nullopt, 0}},
        ReportCase{"NoMarker", "14:03:07.052 [INFO] Kestrova: controllers: 2", std::nullopt},
        ReportCase{"NeitherBeginning", "14:03:07.052 [INFO] Kestrova: headset: waiting",
                   std::nullopt},
        // The marker quoted inside another line (a client's log, a game) is not the bridge's.
        ReportCase{"QuotedByAClient",
                   "14:03:07.052 [INFO] Client log: Kestrova: headset: 90.0 fps shown, 0 video "
                   "losses (IDRs asked for), 1.0 Mbps sent",
                   std::nullopt},
        ReportCase{"NotAnInfoLine",
                   "14:03:07.052 [WARNING] Kestrova: headset: 90.0 fps shown, 0 video losses",
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Latency is fixed at 20.0, so the cases differ only in frame rate, network time and losses.
HeadsetReport sample(std::optional<double> fps, std::optional<double> network, qint64 losses = 0) {
  return HeadsetReport{fps, 20.0, network, losses};
}

struct AdviceCase {
  const char* name;
  QList<HeadsetReport> samples;
  std::optional<double> mac;
  Headset::Case headset;
  bool wired;
  Quality::Case quality;
  const char* advice;  // "" for none
};
class StreamAdvice : public ::testing::TestWithParam<AdviceCase> {};
TEST_P(StreamAdvice, Judges) {
  const AdviceCase& c = GetParam();
  // The arguments are the recent samples, the Mac's own frame rate, the headset kind, whether it
  // is wired and the chosen quality.
  const auto advice = Play::headsetHint(c.samples, c.mac, c.headset, c.wired, c.quality);
  EXPECT_EQ(advice.value_or(""), c.advice);
}
// Frame rates 52, 55 and 50. The advice quotes 52, the middle value once the three are sorted (50,
// 52, 55).
const QList<HeadsetReport> kSlow = {sample(52, 10), sample(55, 10), sample(50, 10)};
// 52 against a Mac rate of 90 gives the slow advice, but against 60 it gives none. No advice is
// given with only two samples, with no Mac rate, or with a Mac rate of 19. In LaggingWiredSharp
// the network times 44, 45 and 50 report 45, the middle one. The wired Quest on sharp quality is
// advised to choose Recommended, while the visionQUOR on standard quality gets the same sentence
// with no "Try:" part. A single sample without a network time is enough to suppress the lag
// advice.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamAdvice,
    ::testing::Values(
        AdviceCase{"SlowQuestOverWifi", kSlow, 90.0, Headset::quest, false, Quality::standard,
                   "The headset shows 52 of the 90 frames a second the Mac makes: the stream is "
                   "held up on the way. Try: connect the headset with a USB cable; put the Mac on "
                   "Ethernet (a cable to the router); have the headset on the router's 5 or 6 GHz "
                   "band with 80 MHz channels or wider, near the router."},
        AdviceCase{"MacAt60IsNotSlow", kSlow, 60.0, Headset::quest, false, Quality::standard, ""},
        AdviceCase{"TwoSamples",
                   {sample(10, 10), sample(10, 10)},
                   90.0,
                   Headset::quest,
                   false,
                   Quality::standard,
                   ""},
        AdviceCase{"NoMacRate", kSlow, std::nullopt, Headset::quest, false, Quality::standard, ""},
        AdviceCase{"MacBelow20", kSlow, 19.0, Headset::quest, false, Quality::standard, ""},
        AdviceCase{"LossyVisionQuor",
                   {sample(72, 30, 2), sample(72, 30, 2), sample(72, 30, 2)},
                   72.0,
                   Headset::visionQUOR,
                   false,
                   Quality::standard,
                   "Video is lost on the way to the headset. Try: put the Mac on Ethernet (a "
                   "cable to the router); have the headset on the router's 5 or 6 GHz band with "
                   "80 MHz channels or wider, near the router."},
        AdviceCase{"LaggingWiredSharp",
                   {sample(72, 44), sample(72, 45), sample(72, 50)},
                   72.0,
                   Headset::quest,
                   true,
                   Quality::sharp,
                   "Each frame spends 45 ms on the network to the headset: the stream is held up "
                   "on the way. Try: choose the quality Recommended (Headset page)."},
        AdviceCase{"WiredWithNothingToTry",
                   {sample(72, 44), sample(72, 45), sample(72, 50)},
                   72.0,
                   Headset::visionQUOR,
                   true,
                   Quality::standard,
                   "Each frame spends 45 ms on the network to the headset: the stream is held up "
                   "on the way."},
        AdviceCase{"MissingNetworkIsNotLagging",
                   {sample(72, std::nullopt), sample(72, 45), sample(72, 50)},
                   72.0,
                   Headset::quest,
                   true,
                   Quality::standard,
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The vrserver line is not gathered. "kernel32.Foo (x)" yields kernel32.Foo, because the name
// stops at the blank. The repeated Foo is kept once, and the empty name is dropped.
TEST(MissingFunctions, GameGapsInOrderOnceEachAndAtMostSixty) {
  QString text =
      "[qzrt vrserver:0010] called an unimplemented function: SteamVROnly\n"
      "[qzrt Game.exe:0020] err: called an unimplemented function: kernel32.Foo (x)\n"
      "[qzrt Game.exe:0020] called an unimplemented function: user32.Bar\n"
      "[qzrt Game.exe:0020] called an unimplemented function: kernel32.Foo\n"
      "[qzrt Game.exe:0020] called an unimplemented function: \n";
  EXPECT_EQ(Play::missingFunctions(text), (QStringList{"kernel32.Foo", "user32.Bar"}));
  // Adds f0 to f69. With the two names above, that makes 72 distinct names, capped at 60:
  // kernel32.Foo, user32.Bar and f0 to f57.
  for (int i = 0; i < 70; ++i) {
    text += QString("[qzrt Game.exe:0020] called an unimplemented function: f%1\n").arg(i);
  }
  const QStringList names = Play::missingFunctions(text);
  ASSERT_EQ(names.size(), 60);
  EXPECT_EQ(names.last(), "f57");

  // Hidden sits at the end of a 200000-byte line, so it is lost when the line is cut. The result
  // equals names only if the lines after it are still read.
  kestrova::testing::TempDir dir;
  const QString file = pathIn(dir, "qzrt-Game.log");
  // An endless line is cut, not gathered whole; the lines after it still count.
  write(file,
        QByteArray(200000, 'x') + " called an unimplemented function: Hidden\n" + text.toUtf8());
  EXPECT_EQ(Play::missingFunctionsInFile(file), names);
  // A missing log file yields an empty list.
  EXPECT_TRUE(Play::missingFunctionsInFile(pathIn(dir, "absent.log")).isEmpty());
}

// The value is the run of digits and dots right after the key, so "59.9fps" gives 59.9. An empty
// run, a second dot ("1.2.3"), a leading minus or a missing key each give std::nullopt.
TEST(Number, ReadsTheRunAfterTheKey) {
  EXPECT_EQ(Play::number(u"x capture=59.9fps submit", u"capture="), 59.9);
  EXPECT_EQ(Play::number(u"latency 12.5 ms", u"latency "), 12.5);
  EXPECT_EQ(Play::number(u"latency ms", u"latency "), std::nullopt);
  EXPECT_EQ(Play::number(u"v=1.2.3", u"v="), std::nullopt);
  EXPECT_EQ(Play::number(u"v=-3", u"v="), std::nullopt);
  EXPECT_EQ(Play::number(u"nothing here", u"latency "), std::nullopt);
}

}  // namespace
