/*
 * Tests two things. The first is decoding the legacy video capability record, whose extra switches
 * travel as JSON text packed into the refresh-rate list. The second is building the stream-config
 * record, which pairs a session JSON text with a negotiated-settings JSON text. A table of cases
 * covers well-formed, partial and malformed packed text; whenever the text is absent or unusable,
 * decoding yields the defaults AV1 on, gamma 1.0 and HDR off. Layout tests fix how file paths are
 * joined from their directories.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor/common/common.h"
#include "tests/support/test_support.h"

namespace quor::common {
namespace {

using kestrova::testing::PrintTo;

// The hidden JSON text as negative refresh-rate entries after the real rates.
VideoStreamingCapabilitiesLegacy legacy(std::vector<float> rates, const std::string& hidden = "") {
  // Each character is stored as the negative of its byte value, so '{' (byte 123) becomes -123.
  // The unsigned char cast keeps bytes above 127 from turning into positive rates.
  for (unsigned char c : hidden) rates.push_back(-static_cast<float>(c));
  // Width 2064 and sample rate 48000 are fixed so the test can check that they pass through
  // unchanged.
  return {2064, 2208, rates, 48000};
}

struct CapsCase {
  const char* name;
  VideoStreamingCapabilitiesLegacy in;
  std::vector<float> rates;
  bool av1;
  float gamma;
  bool hdr;
};

class Capabilities : public ::testing::TestWithParam<CapsCase> {};

TEST_P(Capabilities, DecodeRatesAndHiddenSwitches) {
  const auto& c = GetParam();
  ClientVideoCapabilities caps = decode_client_video_capabilities(c.in);
  // Only the non-negative entries come back as rates; the negative ones are consumed as packed
  // text.
  EXPECT_EQ(caps.refresh_rates, c.rates);
  EXPECT_EQ(caps.encoder_av1, c.av1);
  EXPECT_EQ(caps.preferred_encoding_gamma, c.gamma);
  EXPECT_EQ(caps.prefer_hdr, c.hdr);
  // Every row expects foveated encoding on and the multimodal protocol off, so the packed text
  // does not drive either flag.
  EXPECT_TRUE(caps.supports_foveated_encoding);
  EXPECT_FALSE(caps.multimodal_protocol);
  EXPECT_EQ(caps.width, 2064u);
  EXPECT_EQ(caps.sample_rate, 48000u);
}

// Rows with wrongly typed values, non-JSON text, a non-object, or arrays nested 100 deep all fall
// back to the defaults instead of throwing. They still keep their real rates.
INSTANTIATE_TEST_SUITE_P(
    Table, Capabilities,
    ::testing::Values(
        CapsCase{"NoHiddenText", legacy({72, 90}), {72, 90}, true, 1.0f, false},
        CapsCase{"NoRatesAtAll", legacy({}), {}, true, 1.0f, false},
        CapsCase{"EmptyObjectAfterRate", legacy({90}, "{}"), {90}, true, 1.0f, false},
        CapsCase{"Switches",
                 legacy({120},
                        R"({"encoder_av1":false,"preferred_encoding_gamma":2,"prefer_hdr":true})"),
                 {120},
                 false,
                 2.0f,
                 true},
        CapsCase{"NonBooleanSwitch",
                 legacy({}, R"({"encoder_av1":1,"prefer_hdr":"yes"})"),
                 {},
                 true,
                 1.0f,
                 false},
        CapsCase{"NotJson", legacy({60}, "not json"), {60}, true, 1.0f, false},
        CapsCase{"NotAnObject", legacy({}, "[1,2]"), {}, true, 1.0f, false},
        CapsCase{"TooDeep",
                 legacy({}, std::string(100, '[') + std::string(100, ']')),
                 {},
                 true,
                 1.0f,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Packed bytes that are not UTF-8 throw WireError, whereas malformed JSON only falls back to the
// defaults.
TEST(Capabilities, HiddenBytesThatAreNotUtf8Fail) {
  // -300 caps at the byte 255, which alone is not UTF-8.
  EXPECT_THROW(decode_client_video_capabilities({1, 1, {90, -300}, 0}), WireError);
  // A negative infinite entry also throws.
  EXPECT_THROW(decode_client_video_capabilities({1, 1, {-INFINITY}, 0}), WireError);
}

TEST(StreamConfig, NegotiationTextAndRecord) {
  StreamNegotiation n;
  n.width = n.height = 2048;
  n.refresh_rate_hint = 90;
  n.game_audio_sample_rate = 48000;
  // A NaN gamma is written as null in the negotiated text.
  n.encoding_gamma = NAN;
  n.wired = true;
  // The session text is the given object serialized compactly. The negotiated text lists its
  // fields in a fixed order, writing the refresh-rate hint as a float (90.0) and the sample rate
  // as an integer.
  auto record = build_stream_config_texts({{"server_version", "20.14.1"}}, n);
  EXPECT_EQ(record.session, R"({"server_version":"20.14.1"})");
  EXPECT_EQ(
      record.negotiated,
      R"({"view_resolution":[2048,2048],"refresh_rate_hint":90.0,"game_audio_sample_rate":48000,)"
      R"("enable_foveated_encoding":false,"use_multimodal_protocol":false,"use_full_range":false,)"
      R"("encoding_gamma":null,"enable_hdr":false,"wired":true})");
  // The encoded record is exactly 16 bytes longer than the two texts together, which matches an
  // 8-byte count before each text.
  EXPECT_EQ(encode(record).size(), 16 + record.session.size() + record.negotiated.size());
  // A session value holding a non-UTF-8 string throws WireError instead of being written.
  EXPECT_THROW(build_stream_config_texts({{"name", "\xFF"}}, n), WireError);
}

TEST(StreamConfig, SessionTextKeepsTheRecordsMemberOrderAtTheTopOnly) {
  const nlohmann::json session = {{"session_settings", {{"video", 1}, {"audio", 2}}},
                                  {"client_connections", nlohmann::json::object()},
                                  {"openvr_config", {{"refresh_rate", 90}, {"codec", 1}}},
                                  {"server_version", "20.14.1"}};
  // Top-level keys follow the record's own member order (server_version, openvr_config,
  // client_connections, session_settings) whatever order they were given in. Nested objects keep
  // nlohmann::json's sorted key order.
  EXPECT_EQ(build_stream_config_texts(session, {}).session,
            R"({"server_version":"20.14.1","openvr_config":{"codec":1,"refresh_rate":90},)"
            R"("client_connections":{},"session_settings":{"audio":2,"video":1}})");
}

TEST(Layout, FilesAreNamedFromTheirDirectories) {
  Layout l;
  l.executables_dir = l.config_dir = l.log_dir = "/data";
  // Each path is a directory joined with a fixed file name. All three directories are set to the
  // same value, so the test does not fix which directory each file uses.
  EXPECT_EQ(session_log_path(l), "/data/session_log.txt");
  EXPECT_EQ(session_file_path(l), "/data/session.json");
  EXPECT_EQ(on_disconnect_script_path(l), "/data/on_disconnect.sh");
  EXPECT_EQ(local_adb_exe_path(l), "/data/platform-tools/adb");
  // With an empty layout, the crash log is a bare relative file name.
  EXPECT_EQ(crash_log_path(Layout{}), "crash_log.txt");
  // exe_file_name adds nothing to the name here.
  EXPECT_EQ(exe_file_name("adb"), "adb");
}

}  // namespace
}  // namespace quor::common
