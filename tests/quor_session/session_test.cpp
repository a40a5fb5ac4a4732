/*
 * Tests the session file end to end: the default session written with indent two must match a
 * golden fixture, read back to itself and convert to runtime settings, and its defaults depend on
 * the version channel. Reader errors and the optional members of a client entry are checked next.
 * A table then drives merge_session_from_json, which carries an old document onto a fresh default:
 * each case removes and sets JSON pointers on the written default, merges, and checks chosen
 * pointers, the ok flag and the number of notes. same_json compares numbers by value so that a
 * written float and an integer in the expectations agree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quor/session/session.h"
#include "tests/support/test_support.h"

namespace quor::session {
namespace {

using kestrova::testing::PrintTo;

// KESTROVA_FIXTURE_DIR comes from the build; EXPECT rather than ASSERT because the helper returns
// a value, so a missing file records a failure and then the parse of empty text throws.
Json golden_session() {
  std::ifstream in(std::string(KESTROVA_FIXTURE_DIR) + "/session.json");
  EXPECT_TRUE(in) << "session.json";
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str());
}

// Equal as JSON, numbers by value: 1 and 1.0 compare equal, as do a signed and an unsigned 5.
bool same_json(const Json& a, const Json& b, std::string& where, const std::string& path = "") {
  // Two numbers of different kinds fall through to the mismatch report when their double values
  // differ.
  if (a.is_number() && b.is_number()) {
    if (a.get<double>() == b.get<double>()) return true;
  } else if (a.is_object() && b.is_object()) {
    // Equal sizes plus every key of a found in b with an equal value means both objects have the
    // same key set.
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
  // Dumped and parsed again so the comparison sees exactly what a file written with indent two
  // would hold.
  const std::string text = write(default_session()).dump(2);
  std::string where;
  EXPECT_TRUE(same_json(Json::parse(text), golden_session(), where)) << where;
}

TEST(DefaultSession, ReadsBackAndConvertsToRuntimeSettings) {
  const SessionConfig session = default_session();
  // Both the Json reader and the text reader, the latter on compact output, must return the
  // session unchanged.
  EXPECT_EQ(read<SessionConfig>(Json::parse(write(session).dump(2))), session);
  EXPECT_EQ(read_text<SessionConfig>(write(session).dump()), session);

  const Settings settings = session_to_settings(session);
  EXPECT_EQ(settings.video.preferred_fps, 72.0f);
  EXPECT_EQ(settings.connection.stream_port, 9944);
  EXPECT_EQ(settings.connection.wired_client_type.value.index(), 0u);  // Store
  ASSERT_TRUE(settings.extra.new_version_popup.is_enabled());
  // The default session carries the version of the first channel case below, a plain release, so
  // the popup is enabled.
  EXPECT_EQ(settings.extra.new_version_popup.content()->hide_while_version, "20.14.1");
  EXPECT_FALSE(settings.audio.microphone.is_enabled());
  EXPECT_TRUE(settings.headset.controllers.is_enabled());
  EXPECT_EQ(settings.video.mediacodec_extra_options.size(), 3u);

  // Every record of the runtime tree written back in the runtime shape reads as itself.
  const Json runtime = session_settings_to_runtime_json(
      write(session.session_settings), build_settings_schema(build_default_settings()));
  // The schema-driven runtime JSON must read into the same Settings as session_to_settings, so
  // both conversion routes agree.
  EXPECT_EQ(read<Settings>(runtime), settings);
}

// Changing one build must leave another and any later build untouched, so builds share no storage.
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

// One expectation per version string: the wired client flavour, and whether the setup wizard and
// the update popup start enabled.
struct ChannelCase {
  const char* version;
  ClientFlavorDefaultVariant wired_client_type;
  bool open_setup_wizard;
  bool new_version_popup;
  // Prints only the version, which identifies the case in gtest output.
  friend void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.version; }
};

class VersionChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(VersionChannel, PicksTheChannelDefaults) {
  const ChannelCase& c = GetParam();
  // Per the table, a plain release picks Store with the wizard and popup on, a build-metadata
  // version picks Github with only the wizard on, and a prerelease picks Github with both off.
  const SettingsDefault d = build_default_settings(SemVer::parse(c.version));
  EXPECT_EQ(d.connection.wired_client_type.variant, c.wired_client_type);
  EXPECT_EQ(d.connection.wired_client_type.Custom, "quor.client");
  EXPECT_EQ(d.extra.open_setup_wizard, c.open_setup_wizard);
  EXPECT_EQ(d.extra.new_version_popup.enabled, c.new_version_popup);
  // The full version string, suffix included, becomes hide_while_version, e.g. "21.0.0-rc.1".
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
  // Removes a required field and adds an unknown key; the expected message names the missing
  // field.
  file.at("openvr_config").erase("enable_vive_tracker_proxy");
  file.at("openvr_config").emplace("unknown_extra", Json::array());
  EXPECT_THROW(read<SessionConfig>(file), ReadError);
  // The read is repeated to inspect the message; had it not thrown, the EXPECT_THROW above has
  // already failed.
  try {
    read<SessionConfig>(file);
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "missing field `enable_vive_tracker_proxy`");
  }

  Json client = {{"display_name", "Quest"},
                 {"manual_ips", {"10.0.0.2", "fe80::1"}},
                 {"trusted", true},
                 {"connection_state", "Streaming"}};
  // An absent current_ip reads as empty, the state reads from its name, and manual_ips accepts
  // both IPv4 and IPv6 text.
  const auto read_client = read<ClientConnectionConfig>(client);
  EXPECT_FALSE(read_client.current_ip.has_value());
  EXPECT_EQ(read_client.manual_ips.size(), 2u);
  EXPECT_EQ(read_client.connection_state, ConnectionState::Streaming);
  // A current_ip that is not an address is refused instead of being dropped.
  client["current_ip"] = "not an address";
  EXPECT_THROW(read<ClientConnectionConfig>(client), ReadError);
}

// Members of a client's entry that files from before they were kept lack (when it last streamed,
// and from which address): such an entry reads without them and is written back as it was; one
// that has a member carries it among the other keys, in byte order, and reads back the same.
struct LaterMemberCase {
  const char* name;
  const char* key;
  Json value;
  std::vector<Json> wrong;
};

void PrintTo(const LaterMemberCase& c, std::ostream* os) {
  *os << c.name;
}

class LaterMember : public ::testing::TestWithParam<LaterMemberCase> {};

TEST_P(LaterMember, IsLeftOutWhileAbsentAndOlderFilesLackIt) {
  const auto& c = GetParam();
  // Keys already in byte order, so the written form can be compared to this object directly.
  const Json today = {{"connection_state", "Disconnected"},
                      {"current_ip", nullptr},
                      {"display_name", "Quest"},
                      {"manual_ips", Json::array()},
                      {"trusted", true}};
  const auto entry = read<ClientConnectionConfig>(today);
  EXPECT_FALSE(entry.stream_sequence);
  EXPECT_FALSE(entry.stream_ip);
  // Writing the entry back gives exactly today's object, so the absent members are left out rather
  // than written as null.
  EXPECT_EQ(write(entry), today);
  Json with_null = today;
  // An explicit null reads the same as an absent member.
  with_null[c.key] = nullptr;
  EXPECT_EQ(read<ClientConnectionConfig>(with_null), entry);

  Json with = today;
  with[c.key] = c.value;
  const auto member = read<ClientConnectionConfig>(with);
  EXPECT_NE(member, entry);
  const std::string text = write(member).dump(2);
  EXPECT_EQ(Json::parse(text), with);
  EXPECT_EQ(read<ClientConnectionConfig>(Json::parse(text)), member);
  const std::string quoted = std::string("\"") + c.key + "\"";
  // The member must sit between manual_ips and trusted, which is where byte order puts both
  // "stream_ip" and "stream_sequence".
  EXPECT_LT(text.find("\"manual_ips\""), text.find(quoted));
  EXPECT_LT(text.find(quoted), text.find("\"trusted\""));

  // Each wrong value for the member makes the whole entry fail to read.
  for (const Json& wrong : c.wrong) {
    Json bad = today;
    bad[c.key] = wrong;
    EXPECT_THROW(read<ClientConnectionConfig>(bad), ReadError) << wrong;
  }
}

// StreamSequence uses the largest 64-bit unsigned value to cover the whole unsigned range and
// refuses a numeric string, a negative and a fraction; StreamIpV6 only checks that an IPv6 address
// reads and writes back.
INSTANTIATE_TEST_SUITE_P(
    SessionFile, LaterMember,
    ::testing::Values(LaterMemberCase{"StreamSequence",
                                      "stream_sequence",
                                      Json(std::numeric_limits<std::uint64_t>::max()),
                                      {Json("7"), Json(-1), Json(1.5)}},
                      LaterMemberCase{"StreamIp",
                                      "stream_ip",
                                      Json("192.168.1.20"),
                                      {Json("not an address"), Json(7), Json::array()}},
                      LaterMemberCase{"StreamIpV6", "stream_ip", Json("fe80::1"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- carrying an old file forward --------------------------------------------------------------

struct CarryCase {
  const char* name;
  std::vector<std::string> removed;                  // pointers removed from the written default
  std::vector<std::pair<std::string, Json>> set;     // pointers set, after the removals
  std::vector<std::pair<std::string, Json>> expect;  // pointers into the merged session
  bool carried = true;                               // the old settings were carried forward
  std::size_t notes = 0;                             // values reported as fallen back
};

class CarryForward : public ::testing::TestWithParam<CarryCase> {};

// Starting from the written default means each case only has to state what differs from a current
// file.
TEST_P(CarryForward, KeepsWhatFitsAndFallsBackMemberByMember) {
  const CarryCase& c = GetParam();
  Json document = write(default_session());
  // Each removal erases the last token from its parent, so the parent path must exist in the
  // written default.
  for (const auto& pointer : c.removed) {
    const Json::json_pointer p(pointer);
    document.at(p.parent_pointer()).erase(p.back());
  }
  // operator[] with a pointer creates any missing objects on the way, as for the new client
  // entries.
  for (const auto& [pointer, value] : c.set) document[Json::json_pointer(pointer)] = value;

  SessionConfig session = default_session();
  // Merges in place onto a fresh default; ok() reports whether the old settings were carried, and
  // notes lists the values that fell back.
  const MergeOutcome outcome = merge_session_from_json(session, document);
  EXPECT_EQ(outcome.ok(), c.carried) << outcome.error.value_or("");
  EXPECT_EQ(outcome.notes.size(), c.notes) << ::testing::PrintToString(outcome.notes);

  // Expectations are checked on the written session, so pointers follow the file's shape rather
  // than the C++ members.
  const Json merged = write(session);
  std::string where;
  for (const auto& [pointer, value] : c.expect)
    EXPECT_TRUE(same_json(merged.at(Json::json_pointer(pointer)), value, where))
        << pointer << where;
  // Whatever happened, the session left behind is a complete one that converts.
  EXPECT_EQ(read<SessionConfig>(merged), session);
  // The result is discarded; the only check is that the conversion does not throw.
  session_to_settings(session);
}

// Pointer prefixes into the written session shared by the table.
const std::string kVideo = "/session_settings/video";
const std::string kHeadset = "/session_settings/headset";
const std::string kControllers = "/session_settings/headset/controllers/content";
const std::string kConnection = "/session_settings/connection";
const std::string kExtra = "/session_settings/extra";

// A dictionary value in the written shape, a type tag plus its value as text.
const Json kInt32Option = {{"ty", {{"variant", "Int32"}}}, {"value", "60"}};

// Worked cases: a float read into an integer field is truncated (1500.7 to 1500, and -2.7 to 2
// after its sign is dropped), while a string port or an integer for a flag keeps the base value
// without a note. Out-of-range values fall back alone, one note each: 300 for ClassSelector gives
// 7, 70000 and -70000 for the port give 9944, and 1e300 gives 1.0. Extra vector or dictionary
// entries fill their missing or unknown members from the template. When openvr_config lacks codec,
// refresh_rate stays 60 despite the document's 120.
INSTANTIATE_TEST_SUITE_P(
    Cases, CarryForward,
    ::testing::Values(
        CarryCase{"MissingKeyTakesTheBase",
                  {kVideo + "/preferred_codec"},
                  {{kVideo + "/preferred_fps", 90}},
                  {{kVideo + "/preferred_fps", 90.0},
                   {kVideo + "/preferred_codec", {{"variant", "H264"}}}}},
        CarryCase{"UnknownVariantKeepsTheOtherVariantsData",
                  {},
                  {{kVideo + "/bitrate/mode/variant", "Gone"},
                   {kVideo + "/bitrate/mode/ConstantMbps", 50}},
                  {{kVideo + "/bitrate/mode/variant", "ConstantMbps"},
                   {kVideo + "/bitrate/mode/ConstantMbps", 50}}},
        CarryCase{"SwitchFlagOfTheWrongKind",
                  {},
                  {{kExtra + "/capture/rolling_video_files/enabled", "yes"},
                   {kExtra + "/capture/rolling_video_files/content/duration_s", 9}},
                  {{kExtra + "/capture/rolling_video_files/enabled", false},
                   {kExtra + "/capture/rolling_video_files/content/duration_s", 9}}},
        CarryCase{"NumbersTakeTheirFieldsKind",
                  {},
                  {{kConnection + "/packet_size", 1500.7},
                   {kExtra + "/velocities_multiplier", 5},
                   {kConnection + "/stream_port", "5"},
                   {kHeadset + "/max_prediction_ms", 20.9},
                   {kControllers + "/gui_collapsed", 1}},
                  {{kConnection + "/packet_size", 1500},
                   {kExtra + "/velocities_multiplier", 5.0},
                   {kConnection + "/stream_port", 9944},
                   {kHeadset + "/max_prediction_ms", 20},
                   {kControllers + "/gui_collapsed", false}}},
        CarryCase{"NumbersOutOfTheirFieldsRangeFallBackAlone",
                  {},
                  {{kConnection + "/dscp/content/ClassSelector", 300},
                   {kConnection + "/stream_port", 70000},
                   {kExtra + "/velocities_multiplier", 1e300},
                   {kConnection + "/web_server_port", 8083}},
                  {{kConnection + "/dscp/content/ClassSelector", 7},
                   {kConnection + "/stream_port", 9944},
                   {kExtra + "/velocities_multiplier", 1.0},
                   {kConnection + "/web_server_port", 8083}},
                  true,
                  3},
        // An unsigned field takes the magnitude of an old negative number.
        CarryCase{"NegativeUnsignedNumbersTakeTheirAbsoluteValue",
                  {},
                  {{kHeadset + "/max_prediction_ms", -3},
                   {kConnection + "/statistics_history_size", -2.7},
                   {kConnection + "/stream_port", -70000}},
                  {{kHeadset + "/max_prediction_ms", 3},
                   {kConnection + "/statistics_history_size", 2},
                   {kConnection + "/stream_port", 9944}},
                  true,
                  1},
        CarryCase{
            "LongerVectorUsesTheTemplate",
            {},
            {{kHeadset + "/extra_openvr_props/content",
              Json::array({{{"key", {{"variant", "ModelNumberString"}}}, {"value", "A"}},
                           {{"value", "B"}},
                           {{"key", {{"variant", "NoSuchKey"}}}}})}},
            {{kHeadset + "/extra_openvr_props/content",
              Json::array({{{"key", {{"variant", "ModelNumberString"}}}, {"value", "A"}},
                           {{"key", {{"variant", "TrackingSystemNameString"}}}, {"value", "B"}},
                           {{"key", {{"variant", "TrackingSystemNameString"}}}, {"value", ""}}})}}},
        CarryCase{"VectorContentOfTheWrongShape",
                  {},
                  {{kControllers + "/emulation_mode/Custom/button_set/content", Json::object()}},
                  {{kControllers + "/emulation_mode/Custom/button_set/content", Json::array()}}},
        CarryCase{
            "DictionaryInTheShapeThisSystemWrites",
            {},
            {{kVideo + "/mediacodec_extra_options/content",
              Json::array({Json::array({"operating-rate", kInt32Option}),
                           Json::array({"latency", {{"value", "1"}}}), Json::array({5})})},
             {kControllers + "/button_mappings/set", true},
             {kControllers + "/button_mappings/content/content",
              Json::array({Json::array({"/user/hand/left/input/b/click",
                                        {{"content", Json::array({{{"destination", "/x"}}})}}})})}},
            {{kVideo + "/mediacodec_extra_options/content",
              Json::array({Json::array({"operating-rate", kInt32Option}),
                           Json::array({"latency",
                                        {{"ty", {{"variant", "Int32"}}}, {"value", "1"}}})})},
             {kControllers + "/button_mappings/set", true},
             {kControllers + "/button_mappings/content/content/0/1/content/0/destination", "/x"}},
            true,
            1},
        CarryCase{"DictionaryAsAnObject",
                  {},
                  {{kVideo + "/mediacodec_extra_options/content", {{"priority", kInt32Option}}}},
                  {{kVideo + "/mediacodec_extra_options/content",
                    Json::array({Json::array({"priority", kInt32Option})})}}},
        // A member missing from an old entry comes from the new value template, not from a
        // default entry that shares the key (whose value is 2147483647).
        CarryCase{"DictionaryEntriesTakeTheTemplate",
                  {},
                  {{kVideo + "/mediacodec_extra_options/content",
                    {{"operating-rate", {{"ty", {{"variant", "Int64"}}}}}}}},
                  {{kVideo + "/mediacodec_extra_options/content",
                    Json::array({Json::array(
                        {"operating-rate", {{"ty", {{"variant", "Int64"}}}, {"value", "0"}}})})}}},
        CarryCase{"WithoutSettingsTheOtherMembersAreTaken",
                  {"/session_settings"},
                  {{"/openvr_config/refresh_rate", 120}},
                  {{"/openvr_config/refresh_rate", 120}, {kVideo + "/preferred_fps", 72.0}},
                  false},
        CarryCase{"ClientsAreCarriedOneByOne",
                  {"/openvr_config/codec", kVideo + "/preferred_codec"},
                  {{"/client_connections/good",
                    {{"display_name", "Quest"},
                     {"manual_ips", {"10.0.0.7"}},
                     {"trusted", true},
                     {"connection_state", "Disconnected"}}},
                   {"/client_connections/bad", {{"display_name", "no trust field"}}},
                   {"/openvr_config/refresh_rate", 120}},
                  {{"/client_connections",
                    {{"good",
                      {{"display_name", "Quest"},
                       {"current_ip", nullptr},
                       {"manual_ips", {"10.0.0.7"}},
                       {"trusted", true},
                       {"connection_state", "Disconnected"}}}}},
                   {"/openvr_config/refresh_rate", 60}},
                  true,
                  2}),
    [](const auto& info) { return std::string(info.param.name); });

// A document that reads whole replaces the session, even with an older server_version and an
// unknown key in openvr_config.
TEST(CarryForward, ASessionThatReadsReplacesTheSessionAsRead) {
  Json document = write(default_session());
  document["server_version"] = "19.0.0";
  document["openvr_config"]["unknown"] = 1;
  document["session_settings"]["video"]["preferred_fps"] = 120;
  SessionConfig session = default_session();
  EXPECT_TRUE(merge_session_from_json(session, document).ok());
  EXPECT_EQ(session.server_version.to_string(), "19.0.0");
  EXPECT_EQ(session.session_settings.video.preferred_fps, 120.0f);
}

// For a document that is not an object, openvr_config is left as it was (the 90 stays), while
// session_settings is reset to the built defaults, dropping the 120.
TEST(CarryForward, ADocumentThatIsNoObjectGivesTheDefaults) {
  SessionConfig session = default_session();
  session.openvr_config.refresh_rate = 90;
  session.session_settings.video.preferred_fps = 120;
  const MergeOutcome outcome = merge_session_from_json(session, Json::array({1, 2}));
  EXPECT_EQ(outcome.error,
            "Error while deserializing extrapolated session settings: Unexpected None");
  EXPECT_EQ(session.openvr_config.refresh_rate, 90u);
  EXPECT_EQ(session.session_settings, build_default_settings());
}

// The runtime JSON follows the schema: unknown and GUI-only keys are dropped, a short array is
// padded with null to the schema's length of three, a disabled switch becomes "Disabled", and an
// unset optional becomes null. A switch without its enabled flag makes the conversion throw.
TEST(RuntimeConversion, FollowsTheSchemaNotTheStoredKeys) {
  const SchemaNode schema = build_settings_schema(build_default_settings());
  Json stored = write(build_default_settings());
  stored["headset"]["controllers"]["content"]["unknown"] = true;
  stored["headset"]["controllers"]["content"]["left_controller_rotation_offset"]["content"] =
      Json::array({1.0});
  const Json runtime = session_settings_to_runtime_json(stored, schema);

  EXPECT_EQ(runtime.at("audio").at("microphone"), "Disabled");  // switch off: content dropped
  EXPECT_TRUE(runtime.at("connection").at("dscp").is_null());   // optional not set
  EXPECT_EQ(runtime.at("headset").at("rotation_recentering_mode"), "Yaw");
  EXPECT_EQ(runtime.at("video").at("bitrate").at("mode"), Json({{"ConstantMbps", 30}}));
  const Json& controllers = runtime.at("headset").at("controllers").at("Enabled");
  EXPECT_FALSE(controllers.contains("gui_collapsed"));
  EXPECT_FALSE(controllers.contains("unknown"));
  EXPECT_EQ(controllers.at("left_controller_rotation_offset"),
            Json::array({1.0, nullptr, nullptr}));

  stored["extra"]["capture"]["rolling_video_files"].erase("enabled");
  EXPECT_THROW(session_settings_to_runtime_json(stored, schema), ReadError);
}

}  // namespace
}  // namespace quor::session
