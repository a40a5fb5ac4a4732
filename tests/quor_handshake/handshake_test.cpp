/*
 * Checks the server core's negotiation rules one at a time: how the view resolution is rounded,
 * which refresh rate is chosen, how each unsupported capability falls back with its warning line,
 * which addresses count as wired, what session record a client is sent, how the OpenVR record
 * follows the session and the negotiated choice, and when a client script may run. Each
 * parameterized suite reads a table of cases and names each instance after the case's name field.
 * The ClientScript fixture writes a shell script into a temporary folder and polls for the file
 * that script writes.
 */
#include "quor/server_core/handshake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using kestrova::testing::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A FrameSize made from a scale factor, which the core multiplies into the client's size.
session::FrameSize scale(float s) {
  return session::FrameSize{s};
}
// A FrameSize made from an absolute width; with no height, the height comes from the client's
// aspect.
session::FrameSize absolute(std::uint32_t w, std::optional<std::uint32_t> h) {
  return session::FrameSize{session::FrameSizeAbsolute{w, h}};
}

struct ResolutionCase {
  const char* name;
  session::FrameSize size;
  std::uint32_t client_width, client_height;
  ViewResolution expected;
};

class ViewResolutionRule : public ::testing::TestWithParam<ResolutionCase> {};

// Besides the exact expected size, every result is checked to be a multiple of 32 on both sides.
TEST_P(ViewResolutionRule, RoundsEachSideDownToAMultipleOf32) {
  const auto& c = GetParam();
  const auto got = view_resolution_for(c.size, c.client_width, c.client_height);
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(got.width % 32, 0u);
  EXPECT_EQ(got.height % 32, 0u);
}

// Worked cases: 1832 × 0.5 = 916 rounds down to 896 (28 × 32), and 1920 × 0.5 = 960 stays. A width
// of 2000 becomes 1984 (62 × 32). The 1000:1100 aspect puts the height near 2200, which rounds
// down to 2176. A client of size 0 × 0 gives no aspect, so the height is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewResolutionRule,
    ::testing::Values(
        ResolutionCase{"HalfScale", scale(0.5f), 1832, 1920, {896, 960}},
        ResolutionCase{"AbsoluteWidthKeepsAspect", absolute(2000, std::nullopt), 1000, 1100,
                       {1984, 2176}},
        ResolutionCase{"AbsoluteBoth", absolute(2000, 1000), 1000, 1100, {1984, 992}},
        ResolutionCase{"ExactMultiples", scale(1.0f), 1024, 2048, {1024, 2048}},
        ResolutionCase{"WidthOnlyOnAClientWithoutSize", absolute(2000, std::nullopt), 0, 0,
                       {1984, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
  const char* name;
  std::vector<float> offered;
  float preferred;
  std::optional<float> expected;
};

class RefreshRateChoice : public ::testing::TestWithParam<RateCase> {};

// The rate with the smallest distance to the preferred one wins, and on equal distances the
// earlier offered rate wins.
TEST_P(RefreshRateChoice, NearestOfferedFirstOnATie) {
  const auto& c = GetParam();
  EXPECT_EQ(choose_refresh_rate(c.offered, c.preferred), c.expected);
}

// For 80 Hz, 72 is 8 away and 90 is 10 away, so 72 wins. Between 70 and 90 both are 10 away, so
// list order decides. An empty list gives no rate.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshRateChoice,
    ::testing::Values(RateCase{"NearestBelow", {72, 90, 120}, 80, 72.0f},
                      RateCase{"Exact", {72, 90, 120}, 90, 90.0f},
                      RateCase{"TieTakesFirst", {70, 90}, 80, 70.0f},
                      RateCase{"TieTakesFirstReversed", {90, 70}, 80, 90.0f},
                      RateCase{"NoneOffered", {}, 72, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Settings derived from the default session, the same way the core derives them.
session::Settings default_settings() {
  return session::session_to_settings(session::default_session());
}

// A client of 1832 × 1920; only its offered rates vary between tests.
common::ClientVideoCapabilities client_caps(std::vector<float> rates) {
  common::ClientVideoCapabilities c;
  c.width = 1832;
  c.height = 1920;
  c.refresh_rates = std::move(rates);
  return c;
}

// The warning names the rate actually chosen, and it appears only when the preferred rate is
// missing from the offer.
TEST(Negotiation, WarnsOnlyWhenThePreferredRateIsNotOffered) {
  auto settings = default_settings();
  settings.video.preferred_fps = 80;
  auto choice = negotiate_stream(settings, client_caps({72, 90, 120}));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->refresh_rate, 72.0f);
  EXPECT_EQ(choice->warnings,
            std::vector<std::string>{"Chosen refresh rate not supported. Using 72Hz"});

  settings.video.preferred_fps = 90;
  choice = negotiate_stream(settings, client_caps({72, 90, 120}));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->refresh_rate, 90.0f);
  EXPECT_TRUE(choice->warnings.empty());
}

// With no rates offered there is nothing to negotiate, so no choice is returned.
TEST(Negotiation, AClientWithoutRefreshRatesIsRefused) {
  EXPECT_FALSE(negotiate_stream(default_settings(), client_caps({})));
}

struct DowngradeCase {
  const char* name;
  std::function<void(session::Settings&, common::ClientVideoCapabilities&)> setup;
  std::function<void(const StreamChoice&)> check;
  // Each case also fixes the full warning list: exactly this one line, or none.
  const char* warning;  // nullptr: none expected
};

class CapabilityDowngrade : public ::testing::TestWithParam<DowngradeCase> {};

// Preferring 90 Hz against a client that offers only 90 Hz keeps the refresh rate from adding a
// warning, so any warning comes from the case's own downgrade.
TEST_P(CapabilityDowngrade, FallsBackAndSaysWhy) {
  const auto& c = GetParam();
  auto settings = default_settings();
  settings.video.preferred_fps = 90;
  auto caps = client_caps({90});
  c.setup(settings, caps);
  auto choice = negotiate_stream(settings, caps);
  ASSERT_TRUE(choice);
  c.check(*choice);
  if (c.warning) {
    EXPECT_EQ(choice->warnings, std::vector<std::string>{c.warning});
  } else {
    EXPECT_TRUE(choice->warnings.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityDowngrade,
    ::testing::Values(
        DowngradeCase{"HighProfileBecomesMain",
                      [](auto& s, auto& c) {
                        // High profile falls back to Main when the client's encoder lacks it.
                        s.video.encoder_config.h264_profile = session::H264Profile::High;
                        c.encoder_high_profile = false;
                      },
                      [](const StreamChoice& r) {
                        EXPECT_EQ(r.h264_profile, session::H264Profile::Main);
                      },
                      "High profile encoding is not supported by the client."},
        DowngradeCase{"TenBitsOff",
                      [](auto&, auto& c) {
                        c.prefer_10bit = true;
                        c.encoder_10_bits = false;
                      },
                      [](const StreamChoice& r) { EXPECT_FALSE(r.use_10bit); },
                      "10 bits encoding is not supported by the client."},
        DowngradeCase{"ServerOverridesTenBits",
                      [](auto& s, auto& c) {
                        // When the server overrides 10-bit, its own setting stands against the
                        // client's preference, with no warning.
                        s.video.encoder_config.server_overrides_use_10bit = true;
                        s.video.encoder_config.use_10bit = true;
                        c.prefer_10bit = false;
                      },
                      [](const StreamChoice& r) { EXPECT_TRUE(r.use_10bit); }, nullptr},
        DowngradeCase{"Av1BecomesHevc",
                      [](auto& s, auto& c) {
                        // AV1 falls back to HEVC rather than to H264.
                        s.video.preferred_codec = session::CodecType::AV1;
                        c.encoder_av1 = false;
                      },
                      [](const StreamChoice& r) { EXPECT_EQ(r.codec, session::CodecType::Hevc); },
                      "AV1 encoding is not supported by the client."},
        DowngradeCase{"FoveationOffWithoutClientSupport",
                      [](auto& s, auto& c) {
                        s.video.foveated_encoding =
                            session::Switch<session::FoveatedEncodingConfig>::enabled({});
                        c.supports_foveated_encoding = false;
                      },
                      [](const StreamChoice& r) { EXPECT_FALSE(r.enable_foveated_encoding); },
                      "Foveated encoding is not supported by the client."},
        DowngradeCase{"ForcedFoveationStaysOn",
                      [](auto& s, auto& c) {
                        // force_enable keeps foveation on despite the client, and no warning is
                        // given.
                        session::FoveatedEncodingConfig f;
                        f.force_enable = true;
                        s.video.foveated_encoding =
                            session::Switch<session::FoveatedEncodingConfig>::enabled(f);
                        c.supports_foveated_encoding = false;
                      },
                      [](const StreamChoice& r) { EXPECT_TRUE(r.enable_foveated_encoding); },
                      nullptr},
        DowngradeCase{"ClientGammaUnlessOverridden",
                      [](auto& s, auto& c) {
                        // Without the server override, the client's preferred gamma is used.
                        s.video.encoder_config.server_overrides_encoding_gamma = false;
                        c.preferred_encoding_gamma = 2.2f;
                      },
                      [](const StreamChoice& r) { EXPECT_EQ(r.encoding_gamma, 2.2f); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Any 127.x.y.z address counts, as does ::1. A 127 in another octet does not, nor does any other
// IPv6 address.
TEST(WiredAddress, OnlyLoopbackIsWired) {
  EXPECT_TRUE(is_wired_address(common::IpAddress::v4(127, 0, 0, 1)));
  EXPECT_TRUE(is_wired_address(common::IpAddress::v4(127, 3, 2, 1)));
  EXPECT_TRUE(is_wired_address(*common::IpAddress::parse("::1")));
  EXPECT_FALSE(is_wired_address(common::IpAddress::v4(192, 168, 1, 127)));
  EXPECT_FALSE(is_wired_address(*common::IpAddress::parse("::2")));
}

// A trusted client with a manual IP is added to check that neither its entry nor its address
// leaks.
TEST(SessionForClient, KeepsTheKeyButNoOtherClient) {
  auto session = session::default_session();
  session::ClientConnectionConfig other;
  other.display_name = "Someone else's headset";
  other.trusted = true;
  other.manual_ips.insert(*session::IpAddress::parse("10.1.2.3"));
  session.client_connections.emplace("other.client", other);

  const auto json = session_for_client(session);
  ASSERT_TRUE(json.contains("client_connections"));
  // The key stays present but holds an empty object, so the record keeps its full shape.
  EXPECT_EQ(json["client_connections"], nlohmann::json::object());
  EXPECT_EQ(json.dump().find("10.1.2.3"), std::string::npos);
  // Still a whole session record for the client to read.
  session::SessionConfig read_back;
  // The trimmed JSON must still merge into an empty SessionConfig and give back the same settings.
  auto merge = session::merge_session_from_json(read_back, json);
  EXPECT_TRUE(merge.ok());
  EXPECT_TRUE(read_back.client_connections.empty());
  EXPECT_EQ(read_back.session_settings, session.session_settings);
}

TEST(OpenvrConfig, FollowsTheEncoderSettingsAndKeepsTheNegotiatedFields) {
  auto session = session::default_session();
  session.openvr_config.eye_resolution_width = 1234;
  session.openvr_config.refresh_rate = 120;
  // The negotiated fields stored in the session are copied through unchanged.
  const auto first = openvr_config_from_session(session);
  EXPECT_EQ(first.eye_resolution_width, 1234u);
  EXPECT_EQ(first.refresh_rate, 120u);
  // Rebuilding from unchanged settings gives the same record: no restart.
  EXPECT_EQ(openvr_config_from_session(session), first);

  // Flipping a single encoder flag must be enough to make the record differ.
  session.session_settings.video.encoder_config.enable_vbaq =
      !session.session_settings.video.encoder_config.enable_vbaq;
  const auto changed = openvr_config_from_session(session);
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed.enable_vbaq, !first.enable_vbaq);
}

TEST(OpenvrConfig, NegotiatedValuesAreWrittenOver) {
  auto config = openvr_config_from_session(session::default_session());
  StreamChoice choice;
  choice.stream_view = {896, 960};
  choice.target_view = {1824, 1920};
  choice.refresh_rate = 72.9f;
  choice.codec = session::CodecType::H264;
  // The stream view goes into the eye resolution and the target view into the target fields.
  apply_stream_choice(config, choice);
  EXPECT_EQ(config.eye_resolution_width, 896u);
  EXPECT_EQ(config.target_eye_resolution_height, 1920u);
  // 72.9 becomes 72, so the fraction is truncated, not rounded.
  EXPECT_EQ(config.refresh_rate, 72u);  // the fraction is dropped
  // H264 is written as codec number 0.
  EXPECT_EQ(config.codec, 0);
}

// The script a test installs writes what it was started with into a file next to it.
class ClientScript : public ::testing::Test {
 protected:
  void write_script(fs::perms mode) {
    // The script records its ACTION environment variable and its argument count ($#), so a test
    // can see how it was started.
    std::ofstream(script) << "#!/bin/sh\necho \"$ACTION $#\" > '" << (dir / "ran").string()
                          << "'\n";
    // Permissions are set after the write, so each test decides exactly which users may write the
    // script.
    fs::permissions(script, mode);
  }
  // Polls every 10 ms for up to 10 s. A file that exists but is still empty is not yet finished,
  // so waiting continues.
  std::optional<std::string> wait_for_output() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(dir / "ran")) {
        auto text = kestrova::testing::readFile(dir / "ran");
        // Any non-empty text is returned as soon as it is read.
        if (!text.empty()) return text;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Declared before script, because script's initializer uses dir and members initialize in
  // declaration order.
  kestrova::testing::TempDir dir;
  fs::path script = dir / "on_connect.sh";
};

TEST_F(ClientScript, RunsDirectlyWithTheActionAndNoArguments) {
  write_script(fs::perms::owner_all);
  // No message means the script was started.
  EXPECT_EQ(run_client_script(script, "connect"), std::nullopt);
  // "connect 0" shows the action came through the environment and no arguments were passed.
  EXPECT_EQ(wait_for_output(), "connect 0\n");
}

TEST_F(ClientScript, RefusedWhenOthersMayWriteItOrItIsMissing) {
  // Group write permission alone is enough for a refusal.
  write_script(fs::perms::owner_all | fs::perms::group_write);
  auto refused = run_client_script(script, "connect");
  ASSERT_TRUE(refused);
  // The refusal is a message, and it says why.
  EXPECT_NE(refused->find("written by other users"), std::string::npos);

  write_script(fs::perms::owner_all | fs::perms::others_write);
  // A script others may write to is refused too.
  EXPECT_TRUE(run_client_script(script, "connect"));

  // A missing script is reported rather than run.
  EXPECT_TRUE(run_client_script(dir / "missing.sh", "connect"));
  // The pause gives any script that did start time to write its file, so the check below is
  // meaningful.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

}  // namespace
}  // namespace quor::server_core
