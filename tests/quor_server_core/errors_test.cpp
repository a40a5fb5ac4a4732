#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "quor/server_core/server_core.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using testing::CaptureLog;

// Dialogs seen by a test; each stays open until the test closes it. Shared with the detached
// dialog threads, which may outlive the test.
struct Dialogs {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> shown;  // guarded by `mutex`
  std::size_t closed = 0;                                  // guarded by `mutex`
  std::size_t threads = 0;                                 // guarded by `mutex`; running now
  std::size_t most_threads = 0;                            // guarded by `mutex`

  void show(const std::string& title, const std::string& message) {
    std::unique_lock lock(mutex);
    shown.emplace_back(title, message);
    most_threads = std::max(most_threads, ++threads);
    const std::size_t mine = shown.size();
    changed.notify_all();
    changed.wait(lock, [&] { return closed >= mine; });
    --threads;
  }
  void close_all() {
    std::lock_guard lock(mutex);
    closed = shown.size();
    changed.notify_all();
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [title, message] : shown) out.push_back(message);
    return out;
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [title, message] : shown) out.push_back(title);
    return out;
  }
  std::size_t running() {
    std::lock_guard lock(mutex);
    return threads;
  }
  std::size_t most_running() {
    std::lock_guard lock(mutex);
    return most_threads;
  }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t error_lines(const CaptureLog& log) {
  std::size_t n = 0;
  for (const auto& l : log.log_lines()) {
    if (l.level == common::LogLevel::Error && l.target == "quor_common::logging") ++n;
  }
  return n;
}

// One error reported; `close` has the user close every open dialog before the next step.
struct Step {
  std::string error;
  bool close;
};

struct DialogCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> want_dialogs;
  friend void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorDialogsTest : public ::testing::TestWithParam<DialogCase> {};

TEST_P(ErrorDialogsTest, OneDialogAtATimeAndNeverTheSameTwiceInARow) {
  auto log = CaptureLog::install();
  auto dialogs = std::make_shared<Dialogs>();
  ErrorReporter reporter([dialogs](const std::string& title, const std::string& message) {
    dialogs->show(title, message);
  });
  // The user closes the dialog on the screen, once its thread has shown it.
  const auto close_dialog = [&] {
    ASSERT_TRUE(wait_until([&] { return !reporter.dialog_open() || dialogs->running() > 0; }));
    dialogs->close_all();
    ASSERT_TRUE(wait_until([&] { return !reporter.dialog_open(); }));
  };
  for (const Step& step : GetParam().steps) {
    reporter.notify_error_text(step.error);
    if (step.close) close_dialog();
  }
  close_dialog();
  EXPECT_EQ(dialogs->messages(), GetParam().want_dialogs);
  for (const auto& title : dialogs->titles()) EXPECT_EQ(title, "QUOR error");
  EXPECT_EQ(error_lines(*log), GetParam().steps.size()) << "every error is logged";
  CaptureLog::uninstall();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorDialogsTest,
    ::testing::Values(
        DialogCase{
            "DistinctErrorsEachClosed", {{"A", true}, {"B", true}, {"A", true}}, {"A", "B", "A"}},
        DialogCase{"RepeatAfterClosingIsSuppressed", {{"A", true}, {"A", true}}, {"A"}},
        DialogCase{"OthersWhileOneIsOpenAreOnlyLogged",
                   {{"A", false}, {"B", false}, {"C", true}, {"D", true}},
                   {"A", "D"}},
        DialogCase{"ASuppressedErrorShowsOnceTheDialogClosed",
                   {{"A", false}, {"B", true}, {"B", true}},
                   {"A", "B"}},
        DialogCase{"None", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A burst of distinct errors from many threads, as bad requests would cause: every one is
// logged, one dialog opens, and no thread is left waiting on another dialog.
TEST(ErrorDialogs, AStormOpensOneDialogAndOneThread) {
  auto log = CaptureLog::install();
  auto dialogs = std::make_shared<Dialogs>();
  ErrorReporter reporter([dialogs](const std::string& title, const std::string& message) {
    dialogs->show(title, message);
  });
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        reporter.notify_error_text("error " + std::to_string(t) + "." + std::to_string(i));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(wait_until([&] { return dialogs->messages().size() == 1; }));
  EXPECT_TRUE(reporter.dialog_open());
  dialogs->close_all();
  ASSERT_TRUE(wait_until([&] { return !reporter.dialog_open(); }));
  EXPECT_EQ(dialogs->messages().size(), 1u);
  EXPECT_EQ(dialogs->most_running(), 1u);
  EXPECT_EQ(error_lines(*log), std::size_t(kThreads * kEach));
  CaptureLog::uninstall();
}

TEST(ErrorDialogs, LoggedErrorsNeverOpenADialog) {
  auto log = CaptureLog::install();
  auto dialogs = std::make_shared<Dialogs>();
  set_error_dialog([dialogs](const std::string& title, const std::string& message) {
    dialogs->show(title, message);
  });
  log_error_text("bad request body");
  log_error_text("another bad request body");
  set_error_dialog([](const std::string&, const std::string&) {});
  EXPECT_FALSE(error_reporter().dialog_open());
  EXPECT_TRUE(dialogs->messages().empty());
  EXPECT_EQ(error_lines(*log), 2u);
  CaptureLog::uninstall();
}

// A stand-in for zenity on a desktop: records its arguments, then stays open like a dialog until
// the test ends it.
struct DialogStandIn {
  DialogStandIn() {
    std::filesystem::create_directories(dir / "bin");
    const auto script = dir / "bin/zenity";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log.string()
                          << "'\nexec sleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::map<std::string, std::string> environment() const {
    return {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
            {"DISPLAY", ":kestrova-test"}};
  }
  kestrova::testing::TempDir dir;
  std::filesystem::path log = dir / "dialogs.txt";
};

// The process ends only once the "QUOR panicked" dialog is on the screen, and it stays there.
TEST(FatalErrorDialog, IsUpBeforeTheProcessEnds) {
  DialogStandIn zenity;
  kestrova::testing::ChildProcess probe({DIALOG_PROBE}, zenity.environment());
  EXPECT_EQ(probe.wait(60s), std::optional<int>(128 + SIGABRT)) << probe.errorOutput();
  ASSERT_TRUE(wait_until([&] { return !kestrova::testing::readFile(zenity.log).empty(); }))
      << "no dialog was started";
  const std::string dialogs = kestrova::testing::readFile(zenity.log);
  EXPECT_NE(dialogs.find("--error --title QUOR panicked --text "), std::string::npos) << dialogs;
  EXPECT_NE(dialogs.find("the frame queue is gone"), std::string::npos) << dialogs;
  EXPECT_EQ(dialogs.find("Backtrace"), std::string::npos) << dialogs;
}

// A client that reconnects with other display settings asks for a restart each time, as often
// as it likes: without a dashboard, each client's first line is written at once, its repeats
// within the window are only counted, and none of them is the core's own failure.
TEST(RestartViaDashboard, WithoutADashboardTheLineIsEachClientsAndThinned) {
  auto log = CaptureLog::install();
  std::atomic<std::int64_t> now_ms{0};
  common::reset_peer_log([&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
  });
  const auto no_dashboard = [] { return std::vector<std::string>{"bash", "quor_dash", "steam"}; };
  constexpr std::string_view kText =
      "Cannot restart SteamVR. No dashboard process found on local device.";
  // Ten seconds of a client reconnecting twice a second, then another client.
  for (int i = 0; i < 20; ++i) {
    restart_via_dashboard("headset-a", no_dashboard);
    now_ms += 490;
  }
  restart_via_dashboard("headset-b", no_dashboard);
  now_ms += 1000;
  restart_via_dashboard("headset-a", no_dashboard);
  EXPECT_TRUE(log->events().empty());
  const auto lines = log->log_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, common::LogLevel::Error);
    EXPECT_EQ(line.target, common::kPeerInputTarget) << "kept out of the crash log";
    EXPECT_TRUE(line.message.starts_with(kText)) << line.message;
  }
  EXPECT_EQ(lines[0].message, kText);
  EXPECT_EQ(lines[1].message, kText);
  EXPECT_NE(lines[2].message.find("19 more like this from headset-a"), std::string::npos)
      << lines[2].message;
  common::reset_peer_log();
  CaptureLog::uninstall();
}

// A real process named like the dashboard, found in the machine's process list.
TEST(RestartViaDashboard, ARunningDashboardIsAskedToRestart) {
  kestrova::testing::TempDir dir;
  const auto program = dir / "quor_dashboard";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  kestrova::testing::ChildProcess dashboard({program.string(), "60"});
  ASSERT_TRUE(wait_until([] {
    for (const auto& name : local_process_names()) {
      if (name == "quor_dashboard") return true;
    }
    return false;
  }));
  auto log = CaptureLog::install();
  restart_via_dashboard("headset-a");
  EXPECT_EQ(log->events_of<events::ServerRequestsSelfRestart>().size(), 1u);
  EXPECT_TRUE(log->log_lines().empty());
  CaptureLog::uninstall();
}

}  // namespace
}  // namespace quor::server_core
