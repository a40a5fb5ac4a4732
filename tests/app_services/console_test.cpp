/*
 * Tests `Console`, which turns raw terminal bytes handed to `take` into finished lines and a
 * partial tail. While reading them it notices password or code prompts (`asking`), "Update state"
 * stage and progress, and a phone confirmation. The table-driven cases feed byte chunks to an idle
 * console and compare the resulting state. The `ConsoleRun` tests run small shell scripts through
 * `start`, then answer with `send`, stop them with `cancel`, and wait on `finished`.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFutureWatcher>

#include <optional>
#include <string>
#include <vector>

#include "app/services/console.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;
using testing::processEventsUntil;
using Kind = ConsoleAsk::Kind;

// Output chunks as the terminal delivers them, and what the console shows afterwards.
struct OutputCase {
  // Becomes the gtest name through the naming lambda at the end of the table, so it must be a
  // valid identifier and unique.
  const char* name = "";
  std::vector<QByteArray> chunks = {};
  QStringList lines = {};
  QString partial = {};
  // Empty means no question is expected; only the kind of question is compared.
  std::optional<Kind> asking = {};
  QString stage = {};
  // A fraction, not a percent: "progress: 45.27" is expected as 0.4527, and 150 as 1.5.
  std::optional<double> progress = {};
  bool phone = false;
};

class ConsoleOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ConsoleOutput, ShowsLinesQuestionsAndProgress) {
  const OutputCase& c = GetParam();
  Console console;
  // Each case starts from a fresh console, and chunks are fed in order, as separate reads would
  // arrive. `running` stays false because no program is ever started.
  for (const QByteArray& chunk : c.chunks) console.take(chunk);
  EXPECT_EQ(console.lines(), c.lines);
  EXPECT_EQ(console.partial(), c.partial);
  EXPECT_EQ(console.asking() ? std::optional(console.asking()->kind) : std::nullopt, c.asking);
  EXPECT_EQ(console.stage(), c.stage);
  EXPECT_EQ(console.progress().has_value(), c.progress.has_value());
  if (c.progress && console.progress()) {
    EXPECT_DOUBLE_EQ(*console.progress(), *c.progress);
  }
  EXPECT_EQ(console.phoneConfirmation(), c.phone);
  EXPECT_FALSE(console.running());
}

// A three-byte UTF-8 character, split across reads in the cases to show that nothing of it appears
// until the whole sequence has arrived.
const char kEuro[] = "\xE2\x82\xAC";

// Notable cases: "\r" then "\n" in separate reads yield an empty line, while "\r\n" in one read
// ends "abc" once. A bad byte followed by only one more byte shows nothing yet, but with three
// more bytes it becomes U+FFFD. A prompt counts only while it ends the partial line: typed text
// after it, or a line end, withdraws it. A control sequence does not, and one split across reads
// stays visible until complete.
INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleOutput,
    ::testing::Values(
        OutputCase{"ReturnRestartsTheLine", {"abc\rdef\n"}, {"def"}, ""},
        OutputCase{"ReturnLineFeedIsOneLineEnd", {"abc\r\n"}, {"abc"}, ""},
        OutputCase{"ReturnAndLineFeedInTwoReads", {"abc\r", "\ndef"}, {""}, "def"},
        OutputCase{"LoneLineFeed", {"\n"}, {""}, ""},
        OutputCase{"CharacterSplitOverReads", {"x\xE2", "\x82\xAC"}, {}, QString("x") + kEuro},
        OutputCase{"NeverUtf8IsReplaced",
                   {"\xFF"
                    "abc"},
                   {},
                   QString(QChar(0xFFFD)) + "abc"},
        OutputCase{"ShortUndecodableWaits",
                   {"\xFF"
                    "a"},
                   {},
                   ""},
        OutputCase{"ControlSequenceRemoved", {"a\x1B[2Kb\x1B[?25l\n"}, {"ab"}, ""},
        OutputCase{"ControlSequenceAloneChangesNothing", {"\x1B[0m"}, {}, ""},
        OutputCase{"SplitControlSequenceStays", {"\x1B[", "2K"}, {}, "\x1B[2K"},
        OutputCase{"TabsStay", {"a\tb"}, {}, "a\tb"},
        OutputCase{"Progress",
                   {"Update state (0x61) downloading, progress: 45.27 (1000 / 2209)\n"},
                   {"Update state (0x61) downloading, progress: 45.27 (1000 / 2209)"},
                   "",
                   std::nullopt,
                   "downloading",
                   0.4527},
        OutputCase{"ProgressNotClamped",
                   {"Update state (0x5) verifying install, progress: 150\n"},
                   {"Update state (0x5) verifying install, progress: 150"},
                   "",
                   std::nullopt,
                   "verifying install",
                   1.5},
        OutputCase{"CapitalStageIgnored",
                   {"Update state (0x5) verifying install, progress: 100.00\n",
                    "Update state (0x3) Downloading, progress: 10.0\n"},
                   {"Update state (0x5) verifying install, progress: 100.00",
                    "Update state (0x3) Downloading, progress: 10.0"},
                   "",
                   std::nullopt,
                   "verifying install",
                   1.0},
        OutputCase{"NotANumber",
                   {"Update state (0x5) verifying install, progress: 1.2.3\n"},
                   {"Update state (0x5) verifying install, progress: 1.2.3"}},
        OutputCase{"UnfinishedProgressWaits",
                   {"Update state (0x61) downloading, progress: 45.27"},
                   {},
                   "Update state (0x61) downloading, progress: 45.27"},
        OutputCase{"PasswordPrompt", {"Password: "}, {}, "Password: ", Kind::secret},
        OutputCase{"PasswordAnyCase", {"PASSWORD:"}, {}, "PASSWORD:", Kind::secret},
        OutputCase{"PasswordFollowedByText", {"Password: x"}, {}, "Password: x"},
        OutputCase{"PromptOverTwoReads", {"pass", "word: "}, {}, "password: ", Kind::secret},
        OutputCase{"FinishedPromptAsksNothing", {"password:\n"}, {"password:"}, ""},
        OutputCase{"SteamGuardCode", {"Steam Guard code:"}, {}, "Steam Guard code:", Kind::code},
        OutputCase{"TwoFactorCode",
                   {"Please enter your two-factor code: "},
                   {},
                   "Please enter your two-factor code: ",
                   Kind::code},
        OutputCase{"CurrentCodeWithoutColon",
                   {"Enter the current code from your Steam Mobile app"},
                   {},
                   "Enter the current code from your Steam Mobile app",
                   Kind::code},
        OutputCase{"SteamGuardWithoutCode", {"Steam Guard:"}, {}, "Steam Guard:"},
        OutputCase{"ControlSequenceKeepsQuestion",
                   {"Password: ", "\x1B[K"},
                   {},
                   "Password: ",
                   Kind::secret},
        OutputCase{"FinishedLineWithdrawsQuestion", {"Password: ", "\n"}, {"Password: "}, ""},
        OutputCase{"PhoneOnInAnyCase",
                   {"Please confirm the login in the STEAM MOBILE APP\n", "logged in ok\n"},
                   {"Please confirm the login in the STEAM MOBILE APP", "logged in ok"},
                   "",
                   std::nullopt,
                   "",
                   std::nullopt,
                   true},
        OutputCase{"PhoneOffOnLogin",
                   {"confirm the login in the Steam Mobile app\n", "Logged in OK\n"},
                   {"confirm the login in the Steam Mobile app", "Logged in OK"}},
        OutputCase{"PhoneOnAndOffInOneLine",
                   {"confirm the login in the Steam Mobile app... Waiting for user info...OK\n"},
                   {"confirm the login in the Steam Mobile app... Waiting for user info...OK"}}),
    [](const auto& info) { return std::string(info.param.name); });

// After the first byte alone the tail is still empty; the character appears only once the rest
// arrives.
TEST(ConsoleOutput, CharacterSplitOverReadsShowsOnceWhole) {
  Console console;
  console.take("\xE2");
  EXPECT_EQ(console.partial(), "");
  console.take("\x82\xAC");
  EXPECT_EQ(console.partial(), QString::fromUtf8(kEuro));
}

// 1000 lines in, `maxLines` (600) kept: the oldest 400 are dropped, so lines run from 400 to 999.
TEST(ConsoleOutput, KeepsTheNewest600Lines) {
  Console console;
  QByteArray text;
  for (int i = 0; i < 1000; ++i) text += "line " + QByteArray::number(i) + "\n";
  console.take(text);
  ASSERT_EQ(console.lines().size(), Console::maxLines);
  EXPECT_EQ(console.lines().first(), "line 400");
  EXPECT_EQ(console.lines().last(), "line 999");
}

// Without a running program, `send` and `cancel` change nothing; the password question read from
// the bytes stays open.
TEST(ConsoleOutput, NothingIsSentOrCancelledWhileIdle) {
  Console console;
  console.take("Password: ");
  console.send("secret");
  console.cancel();
  ASSERT_TRUE(console.asking());
  EXPECT_TRUE(console.asking()->secret());
  EXPECT_FALSE(console.running());
}

// A stand-in for steamcmd: a script the test writes, run on the console's real terminal.
class ConsoleRun : public ::testing::Test {
 protected:
  void SetUp() override { testing::testApp(); }

  // Writes the interpreter line and the body under the test's temporary folder, readable, writable
  // and executable by the owner only.
  QString script(const QString& name, const QString& body,
                 const QString& interpreter = "#!/bin/sh\n") {
    const QString path = QString::fromStdString((dir_ / name.toStdString()).string());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write((interpreter + body).toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }

  // The whole environment the program gets. `HOME` is not in it, which is why the script prints
  // "[]" for it.
  static Environment env() { return {{"PATH", "/usr/bin:/bin"}, {"ANSWER", "forty-two"}}; }

  // Pumps events for up to 30 s. A timeout gives `nullopt`, which fails any comparison with a
  // status.
  static std::optional<int> await(Console& console) {
    QFuture<int> status = console.finished();
    if (!processEventsUntil([&] { return status.isFinished(); }, 30000)) return std::nullopt;
    return status.result();
  }

  testing::TempDir dir_;
};

TEST_F(ConsoleRun, AnswersPromptsOnATerminalAndReportsTheEnd) {
  // The script proves it runs on a terminal sized 50 rows by 200 columns. It reads a password with
  // echo off, then reads a code, writes a progress line and 300 rows, and exits 3 with an
  // unfinished line.
  const QString program =
      script("steamcmd.sh",
             "[ -t 0 ] && echo \"terminal $(stty size)\"\n"
             "echo \"env [$ANSWER] [$HOME]\"\n"
             "stty -echo\n"
             "printf 'Password: '\n"
             "read -r pw\n"
             "stty echo\n"
             "echo\n"
             "echo \"password [$pw]\"\n"
             "printf 'Steam Guard code: '\n"
             "read -r code\n"
             "echo \"code [$code]\"\n"
             "echo 'Update state (0x61) downloading, progress: 45.27 (1000 / 2209)'\n"
             "i=0; while [ $i -lt 300 ]; do echo \"row $i\"; i=$((i+1)); done\n"
             "printf 'unfinished'\n"
             "exit 3\n");
  Console console;
  console.start({program}, env());
  EXPECT_TRUE(console.running());

  ASSERT_TRUE(processEventsUntil(
      [&] { return console.asking() && console.asking()->kind == Kind::secret; }, 30000));
  console.send("hunter2");
  // Sending withdraws the question at once, before the program prints anything more.
  EXPECT_FALSE(console.asking());
  ASSERT_TRUE(processEventsUntil(
      [&] { return console.asking() && console.asking()->kind == Kind::code; }, 30000));
  console.send("AB12C");

  // Two callers waiting for the end get the same status.
  QFuture<int> first = console.finished();
  ASSERT_EQ(await(console), 3);
  ASSERT_TRUE(first.isFinished());
  EXPECT_EQ(first.result(), 3);
  EXPECT_FALSE(console.running());
  EXPECT_EQ(console.exitStatus(), 3);
  // Asking for `finished` after the end still yields the status.
  EXPECT_EQ(await(console), 3);

  const QStringList& lines = console.lines();
  EXPECT_TRUE(lines.contains("terminal 50 200")) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.contains("env [forty-two] []"));
  EXPECT_TRUE(lines.contains("password [hunter2]"));
  // With echo off on the terminal, the typed password never shows in the output.
  EXPECT_FALSE(lines.join('\n').contains("Password: hunter2"));
  EXPECT_TRUE(lines.contains("code [AB12C]"));
  EXPECT_EQ(console.stage(), "downloading");
  // Output written just before the end is not lost, and the unfinished line is kept.
  EXPECT_TRUE(lines.contains("row 299"));
  // The tail left without a newline becomes the last line when the program ends, and `partial` is
  // cleared.
  EXPECT_EQ(lines.last(), "unfinished");
  EXPECT_EQ(console.partial(), "");

  // A new run starts from a clean slate.
  console.start({script("quiet.sh", "exit 0\n")}, env());
  EXPECT_TRUE(console.lines().isEmpty());
  EXPECT_FALSE(console.exitStatus());
  EXPECT_FALSE(console.progress());
  EXPECT_EQ(console.stage(), "");
  EXPECT_EQ(await(console), 0);
}

TEST_F(ConsoleRun, CancelInterruptsThenKills) {
  struct Case {
    const char* body;
    int status;
  };
  // 130 is 128 plus SIGINT: the interrupt ended the plain script. The second script ignores
  // SIGINT, and `sleep` inherits that through `exec`. Cancel then falls back to a kill after the
  // 300 ms given to the constructor, and 137 is 128 plus SIGKILL.
  for (const Case& c : {Case{"echo ready\nexec sleep 60\n", 130},
                        Case{"trap '' INT\necho ready\nexec sleep 60\n", 137}}) {
    Console console(std::chrono::milliseconds(300));
    console.start({script("stubborn.sh", c.body)}, env());
    ASSERT_TRUE(processEventsUntil([&] { return console.lines().contains("ready"); }, 30000));
    console.cancel();
    EXPECT_EQ(await(console), c.status) << c.body;
  }
}

// steamcmd.sh is a bash script that runs the real steamcmd as its child. bash waits for that
// child before it acts on an interrupt, so an interrupt that reached the script alone would
// leave the download running until the kill.
TEST_F(ConsoleRun, CancelReachesTheProgramsOwnChildren) {
  // The kill is 20 s away, so status 130 within the test shows the interrupt reached `sleep`
  // itself. The missing "after" shows the script did not run on.
  Console console(std::chrono::seconds(20));
  console.start({script("steamcmd.sh", "echo ready\nsleep 60\necho after\n", "#!/bin/bash\n")},
                env());
  ASSERT_TRUE(processEventsUntil([&] { return console.lines().contains("ready"); }, 30000));
  console.cancel();
  EXPECT_EQ(await(console), 130);
  EXPECT_FALSE(console.lines().contains("after"));
}

// A failed start throws `Failure` with the path and the system's error text. The console still
// clears its old lines and is left idle.
TEST_F(ConsoleRun, MissingProgramFailsAndStaysIdle) {
  Console console;
  console.take("old line\n");
  const QString missing = QString::fromStdString((dir_ / "no-such-steamcmd").string());
  try {
    console.start({missing}, env());
    FAIL() << "started a missing program";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.text(), missing + ": No such file or directory");
  }
  EXPECT_FALSE(console.running());
  EXPECT_TRUE(console.lines().isEmpty());
}

}  // namespace
}  // namespace kestrova
