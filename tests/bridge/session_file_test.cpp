// The session-file patch the bridge applies before the core starts, and its readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "bridge/bridge.h"
#include "tests/support/test_support.h"

namespace kestrova::bridge {
namespace {

using kestrova::testing::PrintTo;
using kestrova::testing::TempDir;

// Turns a fixed map into the environment lookup the patch takes: a name missing from the map reads
// as unset (nullopt), which keeps an unset variable apart from one that is set, as the EmptyDevice
// case needs.
EnvFn env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Walks `path` one key at a time through const references, so a missing member is never created
// and a lookup of one that is absent fails instead of passing quietly.
const Json& at(const Json& doc, std::initializer_list<const char*> path) {
  const Json* node = &doc;
  for (const char* step : path) node = &node->at(step);
  return *node;
}

// The document is taken by value, so the caller's copy is untouched; with no document given, the
// patch starts from an empty object.
Json patched(std::map<std::string, std::string> vars, Json doc = Json::object()) {
  patch_session_json(doc, env_of(std::move(vars)));
  return doc;
}

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> vars;
  const char* protocol;
  bool game_audio;
  // Only read when `game_audio` is true, so cases that leave audio off leave it empty.
  std::optional<std::uint64_t> buffer_ms;  // checked when game audio is on
};

class SessionPatch : public ::testing::TestWithParam<EnvCase> {};

TEST_P(SessionPatch, AppliesTheEnvironmentsEdits) {
  const EnvCase& c = GetParam();
  const Json doc = patched(c.vars);
  const Json& settings = doc.at("session_settings");
  EXPECT_EQ(at(settings, {"connection", "stream_protocol", "variant"}), c.protocol);
  EXPECT_EQ(at(settings, {"audio", "game_audio", "enabled"}), c.game_audio);
  const Json& audio = settings.at("audio").at("game_audio");
  if (c.game_audio) {
    EXPECT_EQ(at(audio, {"content", "device", "set"}), true);
    EXPECT_EQ(at(audio, {"content", "device", "content", "variant"}), "NameSubstring");
    EXPECT_EQ(at(audio, {"content", "device", "content", "NameSubstring"}),
              c.vars.at("KESTROVA_QUOR_AUDIO_DEVICE"));
    // The kind is checked apart from the value, since a signed or floating 120 could still compare
    // equal to an unsigned one.
    const Json& buffer = at(audio, {"content", "buffering", "average_buffering_ms"});
    EXPECT_TRUE(buffer.is_number_unsigned());
    EXPECT_EQ(buffer, *c.buffer_ms);
  } else {
    // With no usable device, the patch must leave `game_audio` without a `content` member at all.
    EXPECT_FALSE(audio.contains("content")) << "the buffer setting must not be touched";
  }
  // The edits every case makes.
  EXPECT_EQ(at(settings, {"connection", "client_discovery", "content", "auto_trust_clients"}),
            true);
  // Both socket buffers become Custom with 4,000,000 stored as an unsigned number, whatever the
  // environment holds.
  for (const char* buffer : {"server_send_buffer_bytes", "server_recv_buffer_bytes"}) {
    EXPECT_EQ(at(settings, {"connection", buffer, "variant"}), "Custom");
    EXPECT_TRUE(at(settings, {"connection", buffer, "Custom"}).is_number_unsigned());
    EXPECT_EQ(at(settings, {"connection", buffer, "Custom"}), 4000000u);
  }
  EXPECT_EQ(at(settings, {"video", "preferred_codec", "variant"}), "Hevc");
  EXPECT_EQ(at(settings, {"video", "foveated_encoding", "enabled"}), false);
}

using Vars = std::map<std::string, std::string>;
// The protocol matches "udp" in any case but is not trimmed, so " udp" and "udp " fall back to
// Tcp, as does a value that is not valid UTF-8. A buffer only counts with a device and is read as
// a whole unsigned number with an optional leading plus: 18446744073709551615 (2^64−1) is kept,
// one more overflows and, like "-120", "120ms", "" or a lone "+", falls back to 250.
INSTANTIATE_TEST_SUITE_P(
    Environment, SessionPatch,
    ::testing::Values(
        EnvCase{"Nothing", {}, "Tcp", false, {}},
        EnvCase{"UdpUpperCase", Vars{{"KESTROVA_QUOR_PROTOCOL", "UDP"}}, "Udp", false, {}},
        EnvCase{"UdpMixedCase", Vars{{"KESTROVA_QUOR_PROTOCOL", "uDp"}}, "Udp", false, {}},
        EnvCase{"UdpLeadingBlank", Vars{{"KESTROVA_QUOR_PROTOCOL", " udp"}}, "Tcp", false, {}},
        EnvCase{"UdpTrailingBlank", Vars{{"KESTROVA_QUOR_PROTOCOL", "udp "}}, "Tcp", false, {}},
        EnvCase{"ProtocolNotUnicode", Vars{{"KESTROVA_QUOR_PROTOCOL", "ud\xff"}}, "Tcp", false, {}},
        EnvCase{"BufferWithoutDevice",
                Vars{{"KESTROVA_QUOR_AUDIO_BUFFER_MS", "120"}},
                "Tcp",
                false,
                {}},
        EnvCase{"EmptyDevice", Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", ""}}, "Tcp", false, {}},
        EnvCase{"DeviceNotUnicode", Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", "\xc3"}}, "Tcp", false, {}},
        EnvCase{"DeviceDefaultBuffer", Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", "kestrova_null"}}, "Tcp",
                true, 250},
        EnvCase{
            "BufferWithPlus",
            Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", "Sink"}, {"KESTROVA_QUOR_AUDIO_BUFFER_MS", "+120"}},
            "Tcp", true, 120},
        EnvCase{
            "BufferNegative",
            Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", "Sink"}, {"KESTROVA_QUOR_AUDIO_BUFFER_MS", "-120"}},
            "Tcp", true, 250},
        EnvCase{"BufferWithLetters",
                Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", "Sink"},
                     {"KESTROVA_QUOR_AUDIO_BUFFER_MS", "120ms"}},
                "Tcp", true, 250},
        EnvCase{"BufferEmpty",
                Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", "Sink"}, {"KESTROVA_QUOR_AUDIO_BUFFER_MS", ""}},
                "Tcp", true, 250},
        EnvCase{
            "BufferPlusOnly",
            Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", "Sink"}, {"KESTROVA_QUOR_AUDIO_BUFFER_MS", "+"}},
            "Tcp", true, 250},
        EnvCase{"BufferLargest",
                Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", "Sink"},
                     {"KESTROVA_QUOR_AUDIO_BUFFER_MS", "18446744073709551615"}},
                "Tcp", true, 18446744073709551615u},
        EnvCase{"BufferOverflow",
                Vars{{"KESTROVA_QUOR_AUDIO_DEVICE", "Sink"},
                     {"KESTROVA_QUOR_AUDIO_BUFFER_MS", "18446744073709551616"}},
                "Tcp", true, 250}),
    [](const auto& info) { return std::string(info.param.name); });

// The wired entry is added only when the variable is exactly "1"; any other value, or none,
// removes it.
TEST(SessionPatch, WiredClientIsAddedOnceAndRemovedByAnyOtherValue) {
  Json doc = patched({{"KESTROVA_QUOR_WIRED", "1"}}, Json::parse("{}"));
  const Json expected = Json::parse(R"({"display_name": "Wired", "current_ip": null,
      "manual_ips": [], "trusted": true, "connection_state": "Disconnected"})");
  EXPECT_EQ(doc.at("client_connections").at("client.wired"), expected);

  // A second run keeps the entry as the core left it.
  doc["client_connections"]["client.wired"]["connection_state"] = "Streaming";
  doc["client_connections"]["client.wired"]["trusted"] = false;
  doc = patched({{"KESTROVA_QUOR_WIRED", "1"}}, doc);
  EXPECT_EQ(doc.at("client_connections").at("client.wired").at("connection_state"), "Streaming");
  EXPECT_EQ(doc.at("client_connections").at("client.wired").at("trusted"), false);

  // An unrelated client must survive the removal of the wired one.
  doc["client_connections"]["other"] = Json::object();
  // Near misses such as " 1", "true" or "yes" do not count as "1" and take the entry away.
  for (const char* value : {"true", "yes", " 1"}) {
    Json copy = patched({{"KESTROVA_QUOR_WIRED", value}}, doc);
    EXPECT_FALSE(copy.at("client_connections").contains("client.wired")) << value;
    EXPECT_TRUE(copy.at("client_connections").contains("other")) << value;
  }
  EXPECT_FALSE(patched({}, doc).at("client_connections").contains("client.wired"));
  // With no wired client wanted and no `client_connections` to begin with, the patch adds no empty
  // member.
  EXPECT_FALSE(patched({}, Json::object()).contains("client_connections"));
}

TEST(SessionPatch, KeepsEveryOtherMemberAndReplacesWrongKinds) {
  Json doc = Json::parse(R"({
    "server_version": "20.1.0",
    "session_settings": {
      "audio": {"game_audio": {"enabled": true, "content": {"buffering": {"x": 1}}}},
      "connection": {"client_discovery": {"enabled": false, "content": null},
                     "stream_protocol": "not an object"},
      "video": {"preferred_codec": {"variant": "H264", "kept": 5}}
    }})");
  // Here `game_audio.enabled` goes from true to false without a device while its buffering content
  // stays, a null `client_discovery.content` becomes an object holding `auto_trust_clients`, a
  // string `stream_protocol` becomes an object with variant Tcp, and `preferred_codec` gets its
  // variant overwritten while its sibling `kept` stays.
  doc = patched({}, doc);
  EXPECT_EQ(doc.at("server_version"), "20.1.0");
  const Json& settings = doc.at("session_settings");
  EXPECT_EQ(at(settings, {"audio", "game_audio", "enabled"}), false);
  EXPECT_EQ(at(settings, {"audio", "game_audio", "content", "buffering", "x"}), 1);
  EXPECT_EQ(at(settings, {"connection", "client_discovery", "enabled"}), false);
  EXPECT_EQ(at(settings, {"connection", "client_discovery", "content", "auto_trust_clients"}),
            true);
  EXPECT_EQ(at(settings, {"connection", "stream_protocol", "variant"}), "Tcp");
  EXPECT_EQ(at(settings, {"video", "preferred_codec", "variant"}), "Hevc");
  EXPECT_EQ(at(settings, {"video", "preferred_codec", "kept"}), 5);
}

struct SessionFolder {
  // The layout points at nested folders inside the temporary directory; only `write` creates them,
  // so a case that writes nothing leaves every folder for the patch to create.
  SessionFolder() : layout(resolve_data_layout(dir / "Library/Application Support/QUOR")) {}
  std::filesystem::path file() const { return quor::common::session_file_path(layout); }
  void write(const std::string& text) const {
    std::filesystem::create_directories(layout.config_dir);
    std::ofstream(file(), std::ios::binary) << text;
  }
  Json read() const { return Json::parse(kestrova::testing::readFile(file())); }
  TempDir dir;
  Layout layout;
};

// Keeps the permission bits, including setuid, setgid and sticky, and drops the file-type bits; a
// failed stat fails the test and yields 0, since `st` starts zeroed.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SessionFile, AnEmptyObjectGainsOnlyTheEditsInSortedPrivateForm) {
  SessionFolder folder;
  folder.write("{}");
  ::chmod(folder.file().c_str(), 0644);
  patch_session_file(folder.layout, env_of({{"KESTROVA_QUOR_WIRED", "1"}}));
  const std::string text = kestrova::testing::readFile(folder.file());
  const Json doc = Json::parse(text);
  // Two members: `session_settings` and the `client_connections` that the wired client adds.
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.at("session_settings").size(), 3u);  // audio, connection, video
  // The file must be byte for byte what dump(2) gives, so no line feed follows the closing brace,
  // and keys come out in sorted order.
  EXPECT_EQ(text, doc.dump(2)) << "two-space indentation, keys in order, no final line feed";
  EXPECT_LT(text.find("\"audio\""), text.find("\"connection\""));
  EXPECT_EQ(mode_of(folder.file()), 0600u);
}

// 200,000 levels in 400 kB: deep enough to overflow any reader that recurses.
std::string deeply_nested(const std::string& open, const std::string& close,
                          const std::string& inner = "") {
  // 200,000 levels of one-byte brackets on each side give 400,000 bytes, which the reserve sizes
  // up front.
  constexpr int kLevels = 200'000;
  std::string text;
  text.reserve((open.size() + close.size()) * kLevels + inner.size());
  for (int i = 0; i < kLevels; ++i) text += open;
  text += inner;
  for (int i = 0; i < kLevels; ++i) text += close;
  return text;
}

TEST(SessionFile, MissingOrBrokenFilesStartFromTheDefaultSessionInPrivateFolders) {
  // An absent file, text that does not parse, an array instead of an object, a string that is not
  // valid UTF-8, and two nestings far too deep.
  const std::string contents[] = {"",
                                  "{ not json",
                                  "[1, 2]",
                                  "\"\xff\"",
                                  deeply_nested("[", "]"),
                                  deeply_nested("{\"a\":", "}", "1")};
  for (const std::string& content : contents) {
    // Failure messages show only the first 20 characters, so the 400 kB inputs do not flood the
    // log.
    const std::string shown = content.substr(0, 20);
    SessionFolder folder;
    // Empty content means no file is written, so the patch meets a missing file and missing
    // folders rather than an empty file.
    if (!content.empty()) {
      folder.write(content);
      ::chmod(folder.file().c_str(), 0644);
    }
    patch_session_file(folder.layout, env_of({}));
    const Json doc = folder.read();
    EXPECT_TRUE(doc.contains("openvr_config")) << shown;
    EXPECT_TRUE(doc.contains("client_connections")) << shown;
    EXPECT_EQ(at(doc, {"session_settings", "video", "preferred_codec", "variant"}), "Hevc");
    EXPECT_EQ(mode_of(folder.file()), 0600u) << shown;
    // A file that could not be used is kept under this name next to the session; a missing file
    // leaves nothing to keep.
    const auto invalid = folder.layout.config_dir / "session_invalid.json";
    if (content.empty()) {
      // Created by the patch: every missing folder is private.
      EXPECT_EQ(mode_of(folder.layout.config_dir), 0700u);
      EXPECT_EQ(mode_of(folder.layout.config_dir.parent_path()), 0700u);
      EXPECT_FALSE(std::filesystem::exists(invalid));
    } else {
      // Nothing of the user's is lost, and it stays as private as the session.
      EXPECT_EQ(kestrova::testing::readFile(invalid), content) << shown;
      EXPECT_EQ(mode_of(invalid), 0600u) << shown;
    }
  }
}

TEST(SessionFile, EveryReaderRefusesADeeplyNestedFile) {
  SessionFolder folder;
  // The deep array sits inside an otherwise valid session, so every reader must refuse the whole
  // file; even the Streaming client is not reported.
  folder.write(R"({"openvr_config": {"refresh_rate": 72, "x": )" + deeply_nested("[", "]") +
               R"(}, "client_connections": {"a": {"display_name": "Quest",
                   "connection_state": "Streaming"}}})");
  EXPECT_EQ(read_session_json(folder.layout), std::nullopt);
  EXPECT_TRUE(read_openvr_config(folder.layout).is_null());
  EXPECT_EQ(openvr_refresh_rate(folder.layout), std::nullopt);
  EXPECT_TRUE(streaming_client_names(folder.layout).empty());
  EXPECT_EQ(parse_session_text(deeply_nested("{\"a\":", "}", "1")), std::nullopt);
  // Nesting a session really has is read.
  std::string nested = "1";
  // 64 levels of arrays are still read, so refusal only sets in somewhere above that depth.
  for (int i = 0; i < 64; ++i) nested = "[" + nested + "]";
  EXPECT_TRUE(parse_session_text(R"({"openvr_config": )" + nested + "}"));
}

TEST(SessionFile, ReadersOfTheOpenvrConfig) {
  SessionFolder folder;
  EXPECT_TRUE(read_openvr_config(folder.layout).is_null());
  EXPECT_EQ(openvr_refresh_rate(folder.layout), std::nullopt);
  // A JSON number is read as a float: 1e300 overflows to infinity, and a negative or fractional
  // rate is kept as it is. A string, a missing member, a config that is not an object, or a file
  // that does not parse gives nullopt.
  const std::pair<const char*, std::optional<float>> rates[] = {
      {R"({"openvr_config": {"refresh_rate": 120}})", 120.0f},
      {R"({"openvr_config": {"refresh_rate": -72}})", -72.0f},
      {R"({"openvr_config": {"refresh_rate": 89.5}})", 89.5f},
      {R"({"openvr_config": {"refresh_rate": 1e300}})", std::numeric_limits<float>::infinity()},
      {R"({"openvr_config": {"refresh_rate": "90"}})", std::nullopt},
      {R"({"openvr_config": {}})", std::nullopt},
      {R"({"openvr_config": 5})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, rate] : rates) {
    folder.write(text);
    EXPECT_EQ(openvr_refresh_rate(folder.layout), rate) << text;
  }
  // The config is returned as stored, with integer and floating members intact.
  folder.write(R"({"openvr_config": {"a": [1, 2.5]}})");
  EXPECT_EQ(read_openvr_config(folder.layout), Json::parse(R"({"a": [1, 2.5]})"));
}

TEST(SessionFile, StreamingClientNamesInKeyOrder) {
  SessionFolder folder;
  EXPECT_TRUE(streaming_client_names(folder.layout).empty());
  // Only entries whose state is "Streaming" and whose display name is a string count. "a.client"
  // comes before "b.client" by key, not by position in the file, and the escaped quotes come back
  // decoded.
  folder.write(R"({"client_connections": {
      "b.client": {"display_name": "Pico 4", "connection_state": "Streaming"},
      "a.client": {"display_name": "Quest \"3\"", "connection_state": "Streaming"},
      "c.client": {"display_name": "Idle", "connection_state": "Connecting"},
      "d.client": {"display_name": 5, "connection_state": "Streaming"}}})");
  EXPECT_EQ(streaming_client_names(folder.layout),
            (std::vector<std::string>{"Quest \"3\"", "Pico 4"}));
}

TEST(JsonStrictEqual, NumberKindsAndStructure) {
  // Number kinds must match as well as values: unsigned 1 differs from signed 1, 1 differs from
  // 1.0, and NaN differs from itself. Arrays are compared in order, and objects must have the same
  // keys.
  const std::tuple<Json, Json, bool> cases[] = {
      {Json(1u), Json(1u), true},
      {Json(1u), Json(1), false},
      {Json(1), Json(1.0), false},
      {Json(1.5), Json(1.5), true},
      {Json(std::nan("")), Json(std::nan("")), false},
      {Json("a"), Json("a"), true},
      {Json(nullptr), Json::object(), false},
      {Json::parse(R"({"a": [1, {"b": 2}]})"), Json::parse(R"({"a": [1, {"b": 2}]})"), true},
      {Json::parse(R"({"a": [1, {"b": 2}]})"), Json::parse(R"({"a": [1, {"b": 2.0}]})"), false},
      {Json::parse(R"({"a": 1})"), Json::parse(R"({"a": 1, "b": 1})"), false},
      {Json::parse("[1, 2]"), Json::parse("[2, 1]"), false},
  };
  // Each pair is checked both ways, so the comparison must not depend on argument order.
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(json_strict_equal(a, b), equal) << a.dump() << " vs " << b.dump();
    EXPECT_EQ(json_strict_equal(b, a), equal) << b.dump() << " vs " << a.dump();
  }
}

TEST(RestartNeeded, NewDisplaySettingsWhileNobodyIsConnected) {
  SessionFolder folder;
  folder.write(R"({"openvr_config": {"refresh_rate": 90, "eye_resolution_width": 1832}})");
  BridgeState state(folder.layout);
  state.openvr_config = read_openvr_config(folder.layout);
  std::ostringstream err;
  const Instant now = Clock::now();
  EXPECT_FALSE(restart_needed(state, now, err));

  folder.write(R"({"openvr_config": {"refresh_rate": 90.0, "eye_resolution_width": 1832}})");
  // The strict comparison treats the rewritten 90.0 as new display settings and asks for a
  // restart.
  EXPECT_TRUE(restart_needed(state, now, err)) << "90 and 90.0 are different numbers";
  state.connected = true;
  // While a headset streams, the stored config is not compared, so no restart is asked.
  EXPECT_FALSE(restart_needed(state, now, err)) << "not compared while a headset streams";
  state.connected = false;
  folder.write("broken");
  // A file that cannot be read yields a null config, which differs from the stored one and asks
  // for a restart.
  EXPECT_TRUE(restart_needed(state, now, err)) << "null differs from the configuration";
  // A restart asked for new display settings writes nothing to `err`.
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kestrova::bridge
