// The bridge's session log as the application's poll reads it: the bridge's real logger writes
// the file, the session's poll decides from it whether a headset is connected. A line about
// anything but a connected headset must never pass for one, whatever text it quotes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/core/play.h"
#include "app/services/report.h"
#include "bridge/bridge.h"
#include "bridge/bridge_statistics.h"
#include "bridge/session_logger.h"
#include "tests/app_core/session_fixture.h"
#include "tests/app_core/test_env.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// The statistics line a connected headset gets, word for word.
const char* const kHeadsetLine =
    "Kestrova: headset: 72.0 fps shown, latency 38 ms (Mac 12 ms, network 20 ms, decode 4 ms, "
    "headset 2 ms), 0 video losses (IDRs asked for), 48.3 Mbps sent";

struct BridgeLogCase {
  const char* name;
  // Writes through the bridge's logger, as a running bridge would.
  void (*write)(bridge::BridgeState& state);
  bool connected;
};

void PrintTo(const BridgeLogCase& c, std::ostream* os) {
  *os << c.name;
}

class BridgeLog : public ::testing::TestWithParam<BridgeLogCase> {
 protected:
  // A fresh session log, as each start of the bridge begins one.
  void SetUp() override {
    testApp();
    QDir().mkpath(QFileInfo(Paths::quorLog()).path());
    quor::common::set_logger(nullptr);
    bridge::set_up_session_log(
        Paths::quorLog().toStdString(),
        QFileInfo(Paths::quorLog()).dir().filePath("crash_log.txt").toStdString());
  }
  void TearDown() override { quor::common::set_logger(nullptr); }
};

TEST_P(BridgeLog, OnlyTheHeadsetsOwnLinesShowAConnectedHeadset) {
  FixtureRuntime runtime;
  TempDir folder;
  Play::Setup setup;
  setup.title = "Game";
  setup.headset = Headset::quest;
  setup.exe = QString::fromStdString((folder / "BridgeLogGame.exe").string());
  setup.steamVRPort = freeTcpPort();
  Play play(setup);

  bridge::BridgeState state(
      bridge::resolve_data_layout(QFileInfo(Paths::quorLog()).path().toStdString()));
  GetParam().write(state);
  const QString text = [] {
    QFile log(Paths::quorLog());
    log.open(QIODevice::ReadOnly);
    return QString::fromUtf8(log.readAll());
  }();
  ASSERT_FALSE(text.isEmpty()) << "the bridge wrote nothing";

  // The kernel dates a file by a clock that can run some milliseconds behind the one the start
  // was read from, so a log written at once may look older than the session. Dated as any line of
  // a running session is, a moment after its start, it is read while recent: a second later.
  {
    QFile log(Paths::quorLog());
    ASSERT_TRUE(log.open(QIODevice::Append));
    ASSERT_TRUE(log.setFileTime(play.startedAt().addSecs(1), QFileDevice::FileModificationTime));
  }
  play.poll(play.startedAt().addSecs(2));
  EXPECT_EQ(play.headsetConnected(), GetParam().connected) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BridgeLog,
    ::testing::Values(
        BridgeLogCase{"CoreThatDidNotStart",
                      [](bridge::BridgeState& state) {
                        // The failure quotes outside words that hold the marker, line feed
                        // included.
                        bridge::core_thread_main(
                            std::shared_ptr<bridge::BridgeState>(&state, [](auto*) {}), [] {
                              throw std::runtime_error(std::string("cannot read /home/Kestrova: ") +
                                                       "x\n" + kHeadsetLine);
                              return std::pair<std::unique_ptr<quor::server_core::ServerCore>,
                                               quor::server_core::CoreEventReceiver>();
                            });
                      },
                      false},
        BridgeLogCase{"CoreLineQuotingAnAnnouncedName",
                      [](bridge::BridgeState&) {
                        // A host name any device on the network may announce.
                        quor::common::log(quor::common::LogLevel::Error,
                                          "quor_server_core::connection",
                                          "Could not initiate connection for Kestrova: headset: "
                                          "72.0 fps: Connection refused");
                      },
                      false},
        BridgeLogCase{"HeadsetStatistics",
                      [](bridge::BridgeState&) { bridge::log_bridge_info(kHeadsetLine); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A session log that the bridge's logger rolled over reaches a problem report whole: a zip
// program other than ours finds the log and its rolled file in the zip, the rolled file
// beginning with the run's first line.
TEST(BridgeLogReport, TakesTheRolledFileWithTheRunsFirstLine) {
  TempDir dir;
  const std::filesystem::path folder = dir / "Support/QUOR";
  std::filesystem::create_directories(folder);
  quor::common::set_logger(nullptr);
  bridge::set_up_session_log(folder / "session_log.txt", folder / "crash_log.txt",
                             {64 * 1024, 4 * 1024});
  bridge::log_bridge_info("Kestrova bridge: the run's first line");
  for (int i = 0; i < 2000; ++i) {
    bridge::log_bridge_info("Kestrova bridge: line " + std::to_string(i) + std::string(100, '.'));
  }
  bridge::log_bridge_info("Kestrova bridge: the newest line");
  quor::common::set_logger(nullptr);

  Report::LogSources sources{QString::fromStdString((dir / "Logs").string()),
                             QString::fromStdString((folder / "session_log.txt").string()),
                             QString::fromStdString((dir / "Desktop").string()), "alice",
                             QDateTime(QDate(2026, 12, 14), QTime(7, 5))};
  const auto zip = Report::saveLogsBlocking(sources);
  ASSERT_TRUE(zip);
  ChildProcess unzip({"python3", "-c",
                      "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                      zip->toStdString(), (dir / "unzipped").string()});
  ASSERT_EQ(unzip.wait(std::chrono::seconds(30)), 0) << unzip.errorOutput();
  const auto bundle = dir / "unzipped/Kestrova-logs-20261214-0705";
  const std::string current = readFile(bundle / "quor-session_log.txt");
  const std::string rolled = readFile(bundle / "quor-session_log.1.txt");
  EXPECT_EQ(current, readFile(folder / "session_log.txt"));
  EXPECT_EQ(rolled, readFile(folder / "session_log.1.txt"));
  EXPECT_NE(current.find("[INFO] Kestrova bridge: the newest line\n"), std::string::npos);
  EXPECT_NE(
      rolled.substr(0, rolled.find('\n')).find("[INFO] Kestrova bridge: the run's first line"),
      std::string::npos)
      << rolled.substr(0, 200);
}

}  // namespace
