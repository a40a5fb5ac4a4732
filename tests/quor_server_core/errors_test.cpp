#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "quor/server_core/server_core.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;

// Dialogs seen by a test; shared with the detached dialog threads, which may outlive the test.
struct Dialogs {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return shown.size();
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

struct RepeatCase {
  const char* name;
  std::vector<std::string> errors;
  std::size_t want_dialogs;
};

class ErrorDialogsTest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(ErrorDialogsTest, OnlyARepeatOfTheLastShownErrorIsSuppressed) {
  auto log = CaptureLog::install();
  auto dialogs = std::make_shared<Dialogs>();
  ErrorReporter reporter([dialogs](const std::string& title, const std::string& message) {
    std::lock_guard lock(dialogs->mutex);
    dialogs->shown.emplace_back(title, message);
  });
  for (const auto& e : GetParam().errors) reporter.notify_error_text(e);
  // A last, different error: once its dialog is in, every earlier dialog thread was started.
  reporter.notify_error_text("end");
  const std::size_t want = GetParam().want_dialogs + 1;
  ASSERT_TRUE(wait_until([&] { return dialogs->count() >= want; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dialogs->count(), want);
  {
    std::lock_guard lock(dialogs->mutex);
    for (const auto& [title, message] : dialogs->shown) EXPECT_EQ(title, "QUOR error");
  }
  std::size_t error_lines = 0;
  for (const auto& l : log->log_lines()) {
    if (l.level == common::LogLevel::Error && l.target == "quor_common::logging") ++error_lines;
  }
  EXPECT_EQ(error_lines, GetParam().errors.size() + 1);
  CaptureLog::uninstall();
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorDialogsTest,
                         ::testing::Values(RepeatCase{"a_b_a", {"A", "B", "A"}, 3},
                                           RepeatCase{"a_a", {"A", "A"}, 1},
                                           RepeatCase{"none", {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RestartViaDashboard, WithoutADashboardOnlyLogsTheError) {
  auto log = CaptureLog::install();
  restart_via_dashboard([] { return std::vector<std::string>{"bash", "quor_dash", "steam"}; });
  EXPECT_TRUE(log->events().empty());
  auto lines = log->log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, common::LogLevel::Error);
  EXPECT_EQ(lines[0].target, "quor_server_core");
  EXPECT_EQ(lines[0].message,
            "Cannot restart SteamVR. No dashboard process found on local device.");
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
  restart_via_dashboard();
  EXPECT_EQ(log->events_of<events::ServerRequestsSelfRestart>().size(), 1u);
  EXPECT_TRUE(log->log_lines().empty());
  CaptureLog::uninstall();
}

}  // namespace
}  // namespace quor::server_core
