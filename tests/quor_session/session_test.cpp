#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quor/session/session.h"

namespace quor::session {
namespace {

Json golden_session() {
  std::ifstream in(std::string(KESTROVA_FIXTURE_DIR) + "/session.json");
  EXPECT_TRUE(in) << "session.json";
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str());
}

// Equal as JSON, numbers by value: 1 and 1.0 compare equal, as do a signed and an unsigned 5.
bool same_json(const Json& a, const Json& b, std::string& where, const std::string& path = "") {
  if (a.is_number() && b.is_number()) {
    if (a.get<double>() == b.get<double>()) return true;
  } else if (a.is_object() && b.is_object()) {
    if (a.size() == b.size()) {
      for (const auto& [key, value] : a.items()) {
        if (!b.contains(key)) {
          where = path + "." + key + " missing";
          return false;
        }
        if (!same_json(value, b.at(key), where, path + "." + key)) return false;
      }
      return true;
    }
  } else if (a.is_array() && b.is_array()) {
    if (a.size() == b.size()) {
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a.at(i), b.at(i), where, path + "[" + std::to_string(i) + "]")) return false;
      return true;
    }
  } else if (a == b) {
    return true;
  }
  where = path + ": " + a.dump() + " vs " + b.dump();
  return false;
}

// ---- defaults and the session file -----------------------------------------------------------

TEST(DefaultSession, WrittenWithIndentTwoEqualsTheGoldenFile) {
  const std::string text = write(default_session()).dump(2);
  std::string where;
  EXPECT_TRUE(same_json(Json::parse(text), golden_session(), where)) << where;
}

TEST(DefaultSession, ReadsBackAndConvertsToRuntimeSettings) {
  const SessionConfig session = default_session();
  EXPECT_EQ(read<SessionConfig>(Json::parse(write(session).dump(2))), session);
  EXPECT_EQ(read_text<SessionConfig>(write(session).dump()), session);

  const Settings settings = session_to_settings(session);
  EXPECT_EQ(settings.video.preferred_fps, 72.0f);
  EXPECT_EQ(settings.connection.stream_port, 9944);
  EXPECT_EQ(settings.connection.wired_client_type.value.index(), 0u);  // Store
  ASSERT_TRUE(settings.extra.new_version_popup.is_enabled());
  EXPECT_EQ(settings.extra.new_version_popup.content()->hide_while_version, "20.14.1");
  EXPECT_FALSE(settings.audio.microphone.is_enabled());
  EXPECT_TRUE(settings.headset.controllers.is_enabled());
  EXPECT_EQ(settings.video.mediacodec_extra_options.size(), 3u);

  // Every record of the runtime tree written back in the runtime shape reads as itself.
  const Json runtime = session_settings_to_runtime_json(
      write(session.session_settings), build_settings_schema(build_default_settings()));
  EXPECT_EQ(read<Settings>(runtime), settings);
}

TEST(DefaultSession, TwoBuildsAreEqualAndIndependent) {
  SessionConfig a = default_session();
  const SessionConfig b = default_session();
  EXPECT_EQ(a, b);

  a.session_settings.video.mediacodec_extra_options.content.front().second.value = "5";
  a.session_settings.headset.extra_openvr_props.content.push_back({});
  a.openvr_config.capture_frame_dir = "/elsewhere";
  EXPECT_NE(a, b);
  EXPECT_EQ(b, default_session());
  // The headset's and the controllers' property lists are separate lists.
  EXPECT_TRUE(a.session_settings.headset.controllers.content.extra_openvr_props.content.empty());
}

struct ChannelCase {
  const char* version;
  ClientFlavorDefaultVariant wired_client_type;
  bool open_setup_wizard;
  bool new_version_popup;
};

class VersionChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(VersionChannel, PicksTheChannelDefaults) {
  const ChannelCase& c = GetParam();
  const SettingsDefault d = build_default_settings(SemVer::parse(c.version));
  EXPECT_EQ(d.connection.wired_client_type.variant, c.wired_client_type);
  EXPECT_EQ(d.connection.wired_client_type.Custom, "quor.client");
  EXPECT_EQ(d.extra.open_setup_wizard, c.open_setup_wizard);
  EXPECT_EQ(d.extra.new_version_popup.enabled, c.new_version_popup);
  EXPECT_EQ(d.extra.new_version_popup.content.hide_while_version, c.version);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, VersionChannel,
    ::testing::Values(
        ChannelCase{"20.14.1", ClientFlavorDefaultVariant::Store, true, true},
        ChannelCase{"20.15.0+nightly.2026.12.13", ClientFlavorDefaultVariant::Github, true, false},
        ChannelCase{"21.0.0-rc.1", ClientFlavorDefaultVariant::Github, false, false}));

TEST(SessionFile, ReaderErrorsNameTheRecords) {
  Json file = write(default_session());
  file.at("openvr_config").erase("enable_vive_tracker_proxy");
  file.at("openvr_config").emplace("unknown_extra", Json::array());
  EXPECT_THROW(read<SessionConfig>(file), ReadError);
  try {
    read<SessionConfig>(file);
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "missing field `enable_vive_tracker_proxy`");
  }

  Json client = {{"display_name", "Quest"},
                 {"manual_ips", {"10.0.0.2", "fe80::1"}},
                 {"trusted", true},
                 {"connection_state", "Streaming"}};
  const auto read_client = read<ClientConnectionConfig>(client);
  EXPECT_FALSE(read_client.current_ip.has_value());
  EXPECT_EQ(read_client.manual_ips.size(), 2u);
  EXPECT_EQ(read_client.connection_state, ConnectionState::Streaming);
  client["current_ip"] = "not an address";
  EXPECT_THROW(read<ClientConnectionConfig>(client), ReadError);
}

}  // namespace
}  // namespace quor::session
