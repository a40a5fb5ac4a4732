/*
 * Tests the JSON writer and reader for server events, and the tag and message each event gets in
 * the log. The writer emits an object with "id" and, except for a unit variant, "data". The reader
 * accepts that object with its members in any order, or as a two-element array, and refuses other
 * shapes with the exact texts the table lists. Two helpers turn writer output and reader errors
 * into plain strings so that cases can compare them directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quor/events/events.h"
#include "tests/support/test_support.h"

namespace quor::events {
namespace {

using kestrova::testing::PrintTo;

std::string json(const EventType& e) {
  std::string out;
  serialize_event(out, e);
  return out;
}

// Returns "(read)" when the text parses, so tests can tell success apart from any failure message.
std::string read_error(const std::string& text) {
  try {
    parse_event_text(text);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(EventWriter, ExactCompactForms) {
  // A unit variant has no data member at all.
  EXPECT_EQ(json(ServerRequestsSelfRestart{}), R"({"id":"ServerRequestsSelfRestart"})");
  // Severity is written by name, and the quote inside the content is escaped.
  EXPECT_EQ(json(LogEntry{LogSeverity::Warning, "disk \"low\""}),
            R"({"id":"Log","data":{"severity":"Warning","content":"disk \"low\""}})");
  // An empty button list still writes data as [].
  EXPECT_EQ(json(Buttons{}), R"({"id":"Buttons","data":[]})");
  // The duration is written as secs and nanos. Frequency 160 comes out as 160.0 because it is a
  // float.
  EXPECT_EQ(json(HapticsEvent{"/user/hand/left/output/haptic", {0, 50'000'000}, 160, 0.5f}),
            R"({"id":"Haptics","data":{"path":"/user/hand/left/output/haptic",)"
            R"("duration":{"secs":0,"nanos":50000000},"frequency":160.0,"amplitude":0.5}})");
  EXPECT_EQ(json(DriversList{{"/opt/a", "/opt/b"}}),
            R"({"id":"DriversList","data":["/opt/a","/opt/b"]})");

  StatisticsSummary s;
  // A NaN statistic is written as null. Integer counters print without a fraction, while float
  // latencies print as 0.0.
  s.video_mbits_per_sec = NAN;
  s.client_fps = 72;
  EXPECT_EQ(
      json(s),
      R"({"id":"StatisticsSummary","data":{"video_packets_total":0,"video_packets_per_sec":0,)"
      R"("video_mbytes_total":0,"video_mbits_per_sec":null,"total_latency_ms":0.0,)"
      R"("network_latency_ms":0.0,"encode_latency_ms":0.0,"decode_latency_ms":0.0,)"
      R"("packets_lost_total":0,"packets_lost_per_sec":0,"client_fps":72,"server_fps":0,)"
      R"("battery_hmd":0,"hmd_plugged":false}})");

  GraphStatistics g;
  g.bitrate_directives.decoder_latency_limiter_bps = 3e7f;
  g.bitrate_directives.requested_bitrate_bps = 3e7f;
  std::string gj = json(g);
  // Directives that are not set show as null and set ones as floats; only the start of the object
  // is checked.
  EXPECT_NE(
      gj.find(R"("bitrate_directives":{"scaled_calculated_throughput_bps":null,)"
              R"("decoder_latency_limiter_bps":30000000.0,"network_latency_limiter_bps":null,)"),
      std::string::npos)
      << gj;

  std::string msg;
  // A message wraps the event under event_type, after its timestamp string.
  serialize_event_message(msg, {"12:00:00.000", AdbEvent{0.25f}});
  EXPECT_EQ(
      msg,
      R"({"timestamp":"12:00:00.000","event_type":{"id":"Adb","data":{"download_progress":0.25}}})");
}

TEST(EventWriter, NonUtf8DriverPathFailsAndLeavesTheBufferAlone) {
  std::string out = "kept";
  // A non-UTF-8 path throws WriteError and the buffer keeps its earlier contents, so nothing is
  // partly written.
  EXPECT_THROW(serialize_event(out, DriversList{{"/opt/\xFF"}}), WriteError);
  EXPECT_EQ(out, "kept");
}

// Sets a device motion, a hand skeleton in the first slot, an eye gaze in the second slot and a
// float list. The round trip therefore covers each part of a tracking event, including a small
// angular velocity of 1e-7.
EventType full_tracking() {
  TrackingEvent t;
  DeviceMotion m;
  m.pose.orientation = {0.5f, -0.5f, 0.5f, 0.5f};
  m.angular_velocity = {1e-7f, 0, 3};
  t.device_motions = {{"/user/head", m}};
  t.hand_skeletons[0] = common::HandSkeleton{};
  t.eye_gazes[1] = Pose{};
  t.htc_eye_expression = std::vector<float>{0.125f};
  return t;
}

// What the writer produces, the reader gives back, for every variant.
TEST(EventReader, ReadsBackEveryVariant) {
  GraphStatistics g;
  g.network_s = 0.004f;
  g.bitrate_directives.manual_max_throughput_bps = 1e8f;
  // Each of the twelve variants appears once, mostly with non-default values, so a field that the
  // reader drops or misreads breaks equality.
  std::vector<EventType> events = {
      LogEntry{LogSeverity::Debug, "x"},
      DebugGroup{"ENCODER", "frame"},
      Session{nlohmann::json{{"server_version", "20.14.1"}, {"session_settings", {{"a", 1}}}}},
      StatisticsSummary{1, 2, 3, 4.5f, 5, 6, 7, 8, 9, 10, 11, 12, 13, true},
      g,
      full_tracking(),
      Buttons{{{"/a", true}, {"/b", 0.75f}}},
      HapticsEvent{"/h", {1, 2}, 3, 4},
      DriversList{{"/d"}},
      ServerRequestsSelfRestart{},
      AdbEvent{0.5f},
      NewVersionFound{"21.0.0", "hello"}};
  for (const auto& e : events) {
    EXPECT_EQ(parse_event_text(json(e)), e) << json(e);
  }
}

TEST(EventReader, IdAndDataInEitherOrderOrAsAnArray) {
  EventType expected = AdbEvent{0.5f};
  // Id and data are accepted in either order, and unknown members are ignored both at the top
  // level and inside the payload.
  EXPECT_EQ(parse_event_text(R"({"data":{"download_progress":0.5},"id":"Adb"})"), expected);
  EXPECT_EQ(parse_event_text(R"({"id":"Adb","data":{"download_progress":0.5}})"), expected);
  // The array form [id, data] reads the same as the object, with surrounding whitespace allowed.
  EXPECT_EQ(parse_event_text(R"( ["Adb",{"download_progress":0.5}] )"), expected);
  EXPECT_EQ(
      parse_event_text(R"({"x":[1,{"y":2}],"id":"Adb","data":{"download_progress":0.5,"z":0}})"),
      expected);
  // A unit variant also accepts "data": null.
  EXPECT_EQ(parse_event_text(R"({"id":"ServerRequestsSelfRestart","data":null})"),
            EventType{ServerRequestsSelfRestart{}});
  EXPECT_EQ(parse_event_text(R"({"data":{"group":"G","message":"m"},"id":"DebugGroup"})"),
            EventType(DebugGroup{"G", "m"}));
  // Directives other than requested_bitrate_bps may be absent and read back as unset, so a text
  // holding only that field equals a default-built value with it set.
  BitrateDirectives only;
  only.requested_bitrate_bps = 5;
  GraphStatistics g;
  g.bitrate_directives = only;
  std::string text = json(g);
  auto at = text.find(R"("bitrate_directives":)");
  // The first '}' after the key closes bitrate_directives because that object holds no nested
  // objects.
  auto end = text.find('}', at);
  text.replace(at, end - at + 1, R"("bitrate_directives":{"requested_bitrate_bps":5})");
  EXPECT_EQ(parse_event_text(text), EventType(g));
}

struct BadEvent {
  const char* name;
  std::string text;
  std::string error;
};

class EventReaderRefuses : public ::testing::TestWithParam<BadEvent> {};

// Each bad text must give exactly the listed message, not just any failure.
TEST_P(EventReaderRefuses, WithTheReadersText) {
  EXPECT_EQ(read_error(GetParam().text), GetParam().error);
}

// Inserts the duplicate just before the closing "}}", so it sits inside the data object.
std::string summary_with_client_fps_twice() {
  std::string text = json(StatisticsSummary{});
  text.insert(text.size() - 2, R"(,"client_fps":1)");
  return text;
}

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Messages cover wrong length or type, missing or duplicate fields, an unknown id listed against
// all twelve accepted ids, and the nesting limit. A third array element reports trailing
// characters. Only requested_bitrate_bps is required inside bitrate_directives, a quaternion needs
// four values, and null is refused where a plain f32 is expected.
INSTANTIATE_TEST_SUITE_P(
    Texts, EventReaderRefuses,
    ::testing::Values(
        BadEvent{"ArrayWithoutPayload", R"(["Adb"])",
                 "invalid length 1, expected adjacently tagged enum EventType"},
        BadEvent{"EmptyArray", "[]", "invalid length 0, expected adjacently tagged enum EventType"},
        BadEvent{"ThirdElement", R"(["Adb",{"download_progress":1},2])", "trailing characters"},
        BadEvent{"MissingData", R"({"id":"Adb"})", "missing field `data`"},
        BadEvent{"MissingId", R"({"data":{"download_progress":1}})", "missing field `id`"},
        BadEvent{"DuplicateId", R"({"id":"Adb","id":"Adb"})", "duplicate field `id`"},
        BadEvent{"DuplicateStatisticsField", summary_with_client_fps_twice(),
                 "duplicate field `client_fps`"},
        BadEvent{"UnknownId", R"({"id":"Nope","data":1})",
                 "unknown variant `Nope`, expected one of `Log`, `DebugGroup`, `Session`, "
                 "`StatisticsSummary`, `GraphStatistics`, `Tracking`, `Buttons`, `Haptics`, "
                 "`DriversList`, `ServerRequestsSelfRestart`, `Adb`, `NewVersionFound`"},
        BadEvent{"NotAnEvent", "5",
                 "invalid type: integer `5`, expected adjacently tagged enum EventType"},
        BadEvent{"IdNotAString", R"({"id":3})",
                 "invalid type: integer `3`, expected variant identifier"},
        BadEvent{"MissingRequestedBitrate",
                 R"({"id":"GraphStatistics","data":{"bitrate_directives":{}}})",
                 "missing field `requested_bitrate_bps`"},
        BadEvent{"ShortQuaternion",
                 R"({"id":"Tracking","data":{"device_motions":[],"hand_skeletons":[null,null],)"
                 R"("eye_gazes":[{"orientation":[0,0,1],"position":[0,0,0]},null]}})",
                 "invalid length 3, expected a sequence of 4 f32 values"},
        BadEvent{"NullStatistic", R"({"id":"Adb","data":{"download_progress":null}})",
                 "invalid type: null, expected f32"},
        BadEvent{"DebugGroupNotAnObject", R"({"id":"DebugGroup","data":"x"})",
                 "invalid type: string \"x\", expected struct variant EventType::DebugGroup"},
        BadEvent{"RestartWithData", R"({"id":"ServerRequestsSelfRestart","data":1})",
                 "invalid type: integer `1`, expected unit"},
        BadEvent{
            "NegativeCount",
            R"({"id":"Haptics","data":{"path":"p","duration":{"secs":-1,"nanos":0},"frequency":1,"amplitude":1}})",
            "invalid value: integer `-1`, expected u64"},
        BadEvent{"TooDeep", nested(200), "recursion limit exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventReader, NestingBudgetAndSyntaxErrors) {
  // 127 levels fit the budget (the payload is then simply the wrong shape).
  EXPECT_NE(read_error(R"(["Adb",)" + nested(126) + "]"), "recursion limit exceeded");
  // One more level, 128 counting the outer array, exceeds the limit.
  EXPECT_EQ(read_error(R"(["Adb",)" + nested(127) + "]"), "recursion limit exceeded");
  // Empty text, an unclosed object, text after a complete event and a trailing comma must all
  // fail.
  for (const char* bad : {"", "{", R"({"id":"ServerRequestsSelfRestart"} x)", "[1,]"}) {
    EXPECT_NE(read_error(bad), "(read)") << bad;
  }
}

struct TagCase {
  const char* name;
  EventType event;
  const char* tag;
  const char* message;
};

class EventLogLine : public ::testing::TestWithParam<TagCase> {};

// Log entries are tagged with the severity in capitals and debug groups with their group name; the
// other events use fixed labels.
TEST_P(EventLogLine, TagAndMessage) {
  EXPECT_EQ(event_log_tag(GetParam().event), GetParam().tag);
  EXPECT_EQ(event_log_message(GetParam().event), GetParam().message);
}

// Statistics and graph events log an empty message. Buttons, drivers and ADB log their data as
// JSON, with button values tagged by kind such as Binary. A session logs "Updated", and a new
// version logs only its version text.
INSTANTIATE_TEST_SUITE_P(
    Events, EventLogLine,
    ::testing::Values(TagCase{"Warning", LogEntry{LogSeverity::Warning, "w"}, "WARNING", "w"},
                      TagCase{"Debug", LogEntry{LogSeverity::Debug, "d"}, "DEBUG", "d"},
                      TagCase{"Group", DebugGroup{"ENCODER", "e"}, "ENCODER", "e"},
                      TagCase{"Session", Session{nlohmann::json::object()}, "SESSION", "Updated"},
                      TagCase{"Stats", StatisticsSummary{}, "STATS", ""},
                      TagCase{"Graph", GraphStatistics{}, "GRAPH", ""},
                      TagCase{"Buttons", Buttons{{{"/p", true}}}, "BUTTONS",
                              R"([{"path":"/p","value":{"Binary":true}}])"},
                      TagCase{"Drivers", DriversList{{"/d"}}, "DRV LIST", R"(["/d"])"},
                      TagCase{"Restart", ServerRequestsSelfRestart{}, "RESTART",
                              "Request for server restart"},
                      TagCase{"Adb", AdbEvent{0.25f}, "ADB", R"({"download_progress":0.25})"},
                      TagCase{"NewVersion", NewVersionFound{"21.0.0", "m"}, "NEW VER", "21.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::events
