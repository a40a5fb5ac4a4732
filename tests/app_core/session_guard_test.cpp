#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/core/session_guard.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

// A program in the guard's place: it notes its process id in a file at each start, then runs
// `body`.
class StandInGuard {
 public:
  explicit StandInGuard(const std::string& body) {
    std::ofstream(program()) << "#!/bin/sh\necho $$ >> '" << (dir_ / "starts").string() << "'\n"
                             << body << "\n";
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  }
  std::string program() const { return (dir_ / "guard").string(); }
  // The process ids of its starts, in order.
  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    std::ifstream in(dir_ / "starts");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

 private:
  TempDir dir_;
};

// A steady clock the test moves by hand.
struct HandClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  SessionGuard::Clock clock() {
    return [this] { return now; };
  }
};

// The application's warnings while the object lives.
class Warnings {
 public:
  Warnings() {
    seen().clear();
    previous_ =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
          if (type == QtWarningMsg) seen() << text;
        });
  }
  ~Warnings() { qInstallMessageHandler(previous_); }
  const QStringList& lines() const { return seen(); }

 private:
  static QStringList& seen() {
    static QStringList lines;
    return lines;
  }
  QtMessageHandler previous_ = nullptr;
};

constexpr std::size_t kRestarts = SessionGuard::kRestarts;

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

TEST(SessionGuard, AGuardThatDiesAtEachStartIsStartedAgainOnlyAFewTimes) {
  testApp();
  Warnings warnings;
  StandInGuard standIn("kill -KILL $$");
  HandClock hand;  // the whole run falls within one minute
  SessionGuard guard(QString::fromStdString(standIn.program()), hand.clock());
  guard.watch(::getpid(), testHome());
  const std::size_t most = 1 + kRestarts;
  ASSERT_TRUE(processEventsUntil([&] { return standIn.starts().size() >= most; }, 20000))
      << standIn.starts().size();
  // Time for more starts, were there any to come.
  processEventsUntil([] { return false; }, 1500);
  EXPECT_EQ(standIn.starts().size(), most);
  ASSERT_EQ(warnings.lines().size(), 1u) << warnings.lines().join("\n").toStdString();
  EXPECT_TRUE(warnings.lines()[0].contains("the session goes on unwatched"))
      << warnings.lines()[0].toStdString();
}

TEST(SessionGuard, AGuardKilledNowAndThenIsStartedAgainButNotAFourthTimeInAMinute) {
  testApp();
  Warnings warnings;
  StandInGuard standIn("exec cat > /dev/null");
  HandClock hand;
  {  // the guard's life, so that its process is gone before the last check
    SessionGuard guard(QString::fromStdString(standIn.program()), hand.clock());
    guard.watch(::getpid(), testHome());
    // Killed every 25 s: never more than the budget's restarts within a minute.
    ASSERT_TRUE(processEventsUntil([&] { return standIn.starts().size() == 1; }, 20000));
    for (std::size_t kills = 1; kills <= 8; ++kills) {
      hand.now += 25s;
      ::kill(standIn.starts().back(), SIGKILL);
      ASSERT_TRUE(processEventsUntil([&] { return standIn.starts().size() == kills + 1; }, 20000))
          << standIn.starts().size();
    }
    // A fourth kill within a minute is one too many.
    hand.now += 61s;
    for (std::size_t kills = 1; kills <= kRestarts; ++kills) {
      hand.now += 1s;
      ::kill(standIn.starts().back(), SIGKILL);
      ASSERT_TRUE(processEventsUntil([&] { return standIn.starts().size() == 9 + kills; }, 20000))
          << standIn.starts().size();
    }
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join("\n").toStdString();
    ::kill(standIn.starts().back(), SIGKILL);
    processEventsUntil([&] { return !warnings.lines().isEmpty(); }, 20000);
    processEventsUntil([] { return false; }, 1500);
    EXPECT_EQ(standIn.starts().size(), 9 + kRestarts);
    EXPECT_EQ(warnings.lines().size(), 1u);
  }
  for (pid_t pid : standIn.starts()) EXPECT_FALSE(alive(pid)) << pid;
}

}  // namespace
