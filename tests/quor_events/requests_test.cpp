/*
 * Checks the JSON readers for server requests, button events and reserved client packets, both the
 * shapes they accept and the exact ReadError messages they give. It also checks that
 * reserved_packet_failure_message turns a failed packet into a single bounded log line.
 */
#include <gtest/gtest.h>

#include <string>

#include "quor/common/logging.h"
#include "quor/events/events.h"

namespace quor::events {
namespace {

// Returns the reader's error message, or "(read)" when the text reads without error, so a
// comparison with an expected message fails visibly if the request was accepted.
std::string request_error(const std::string& text) {
  try {
    read_server_request(text);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(ServerRequestReader, UnitNewtypeAndStructVariants) {
  // A variant without data reads both as a bare string and as an object whose value is null.
  EXPECT_TRUE(std::holds_alternative<request::InsertIdr>(read_server_request(R"("InsertIdr")")));
  EXPECT_TRUE(
      std::holds_alternative<request::InsertIdr>(read_server_request(R"({"InsertIdr":null})")));
  EXPECT_EQ(
      std::get<request::FirewallRules>(read_server_request(R"({"FirewallRules":"Add"})")).change,
      FirewallRuleChange::Add);
  auto u = std::get<request::UpdateClientList>(
      read_server_request(R"({"UpdateClientList":{"hostname":"quest.client","action":"Trust"}})"));
  EXPECT_EQ(u.hostname, "quest.client");
  EXPECT_TRUE(std::holds_alternative<client_list::Trust>(u.action));

  // The struct variant's fields may also come positionally, as an array in field order: hostname,
  // then action.
  auto add = std::get<request::UpdateClientList>(read_server_request(
      R"({"UpdateClientList":["h",{"AddIfMissing":{"trusted":true,"manual_ips":["10.0.0.2","::1"]}}]})"));
  auto a = std::get<client_list::AddIfMissing>(add.action);
  EXPECT_TRUE(a.trusted);
  ASSERT_EQ(a.manual_ips.size(), 2u);
  EXPECT_EQ(a.manual_ips[1].to_string(), "::1");

  // A path step of Name becomes a string and one of Index becomes a std::uint64_t inside PathStep.
  auto sv = std::get<request::SetValues>(read_server_request(
      R"({"SetValues":[{"path":[{"Name":"session_settings"},{"Name":"video"},{"Index":0}],"value":42}]})"));
  ASSERT_EQ(sv.values.size(), 1u);
  EXPECT_EQ(sv.values[0].path,
            (std::vector<PathStep>{"session_settings", "video", std::uint64_t{0}}));
  EXPECT_EQ(sv.values[0].value, 42);
}

TEST(ServerRequestReader, UpdateCurrentIpSetsOrClears) {
  auto action = [](const std::string& body) {
    auto u = std::get<request::UpdateClientList>(
        read_server_request(R"({"UpdateClientList":{"hostname":"h","action":)" + body + "}}"));
    return std::get<client_list::UpdateCurrentIp>(u.action).ip;
  };
  // A null clears the current IP and a string sets it.
  EXPECT_EQ(action(R"({"UpdateCurrentIp":null})"), std::nullopt);
  EXPECT_EQ(action(R"({"UpdateCurrentIp":"192.168.1.9"})"), common::IpAddress::v4(192, 168, 1, 9));
  // A bare name is refused for this action because it must carry a value, even if that value is
  // null.
  EXPECT_EQ(request_error(R"({"UpdateClientList":{"hostname":"h","action":"UpdateCurrentIp"}})"),
            "invalid type: unit variant, expected newtype variant");
}

TEST(ServerRequestReader, Refusals) {
  EXPECT_EQ(request_error(R"("SetValues")"),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(request_error(R"("UpdateClientList")"),
            "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(request_error(R"({"FirewallRules":"Open"})"),
            "unknown variant `Open`, expected `Add` or `Remove`");
  // An object naming two variants is refused rather than read by its first key.
  EXPECT_EQ(request_error(R"({"InsertIdr":null,"GetSession":null})"), "expected value");
  EXPECT_EQ(request_error(R"({"UpdateClientList":{"hostname":"h"}})"), "missing field `action`");
}

TEST(ButtonEventsReader, ReadsTheSetButtonsBody) {
  auto events = read_button_events(
      R"([{"path":"/user/hand/right/input/a/click","value":{"Binary":true}},)"
      R"({"path":"/user/hand/right/input/trigger/value","value":{"Scalar":0.75}}])");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].value, ButtonReading(0.75f));
  // The Binary reading must be a JSON boolean, so 1 is refused.
  EXPECT_THROW(read_button_events(R"([{"path":"/p","value":{"Binary":1}}])"), ReadError);
}

TEST(ReservedPacket, ReadsTheProfileAndEscapesAFailedText) {
  auto p = read_reserved_client_packet(
      R"({"CustomInteractionProfile":{"device_id":123,"input_ids":[1,2,2,3]}})");
  EXPECT_EQ(p.device_id, 123u);
  // The duplicate 2 in input_ids collapses because the ids go into a set.
  EXPECT_EQ(p.input_ids, (common::PathIdSet{1, 2, 3}));

  std::string text = "not json\n12:00:00.000 [ERROR] forged";
  try {
    read_reserved_client_packet(text);
    FAIL();
  } catch (const ReadError& e) {
    std::string line = reserved_packet_failure_message(e.what(), text);
    EXPECT_TRUE(line.starts_with("Failed to parse reserved packet: "));
    // The packet's line break appears as the two characters backslash and n, so the forged text
    // cannot begin a line of its own.
    EXPECT_NE(line.find(". Packet: not json\\n12:00:00.000 [ERROR] forged"), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }

  // The reader's error quotes the packet's variant name, line break and all.
  text = R"({"Nope\nKestrova: headset: forged":null})";
  try {
    read_reserved_client_packet(text);
    FAIL();
  } catch (const ReadError& e) {
    // The reader's message holds a real line break, which the failure message must escape.
    ASSERT_NE(std::string(e.what()).find('\n'), std::string::npos);
    std::string line = reserved_packet_failure_message(e.what(), text);
    EXPECT_NE(line.find("Nope\\nKestrova: headset: forged"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }

  // A packet of megabytes makes a line of a few kilobytes that names its length.
  text = "[" + std::string(8 << 20, '1');
  try {
    read_reserved_client_packet(text);
    FAIL();
  } catch (const ReadError& e) {
    std::string line = reserved_packet_failure_message(e.what(), text);
    EXPECT_LT(line.size(), 3 * common::kMaxPeerTextBytes);
    EXPECT_TRUE(line.ends_with(" (8388609 bytes in all)")) << line.substr(line.size() - 100);
  }
}

}  // namespace
}  // namespace quor::events
