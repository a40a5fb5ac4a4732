// The bridge's session log as the application's poll reads it: the bridge's real logger writes
// the file, the session's poll decides from it whether a headset is connected. A line about
// anything but a connected headset must never pass for one, whatever text it quotes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <stdexcept>

#include "app/core/play.h"
#include "bridge/bridge.h"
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

  // Read while the log is recent, as the poll a second after it was written.
  play.poll(QFileInfo(Paths::quorLog()).lastModified().addSecs(1));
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

}  // namespace
