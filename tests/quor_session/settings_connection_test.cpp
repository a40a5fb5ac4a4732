/*
 * Checks the connection settings against the settings engine. It writes the stored defaults to
 * JSON and reads them back, then walks the schema built from them: entry order, flags, GUI hints,
 * sliders and nested choice defaults. It converts stored JSON to runtime JSON with
 * session_settings_to_runtime_json and checks the exact read error a negative count produces in
 * both forms. It reads the runtime shapes of choice values. A parameterized table checks how
 * bounded_for_use reshapes out-of-range values before they are used.
 */
#include <gtest/gtest.h>

#include "quor/session/session.h"
#include "quor/session/settings_connection.h"
#include "tests/support/test_support.h"

namespace quor::session {
namespace {

using kestrova::testing::PrintTo;

// Returns the flags of the named entry. A missing name adds a non-fatal failure and yields an
// empty set, so the calling test keeps running.
std::set<std::string> flags_of(const SchemaNode& section, const std::string& name) {
  for (const auto& e : section.entries)
    if (e.name == name) return e.flags;
  ADD_FAILURE() << "no entry " << name;
  return {};
}

// Must return a reference, so a missing name throws instead; gtest reports the uncaught exception
// as a failure of the test. The entry is assumed to have content, since content() is dereferenced
// unchecked.
const SchemaNode& content_of(const SchemaNode& section, const std::string& name) {
  for (const auto& e : section.entries)
    if (e.name == name) return *e.content();
  throw std::runtime_error("no entry " + name);
}

TEST(ConnectionSettings, StoredDefaultsAndSchema) {
  const ConnectionConfigDefault stored;
  const Json json = write(stored);
  // The stored form of a choice keeps each variant's value next to the selected "variant": Custom
  // still holds 100000 while Maximum is the one chosen.
  EXPECT_EQ(json["server_send_buffer_bytes"], Json::parse(R"({"Custom":100000,"variant":"Maximum"})"));
  // An optional is stored as {"set", "content"}, and the content is written even when "set" is
  // false.
  EXPECT_EQ(json["dscp"]["set"], false);
  EXPECT_EQ(json["dscp"]["content"],
            Json::parse(R"({"ClassSelector":7,"AssuredForwarding":{"class":4,
              "drop_probability":{"variant":"Low"}},"variant":"ExpeditedForwarding"})"));
  // Round trip: reading the written JSON must give back a value equal to the defaults.
  EXPECT_EQ(read<ConnectionConfigDefault>(json), stored);

  const SchemaNode node = build_schema(stored);
  ASSERT_EQ(node.kind, SchemaKind::Section);
  EXPECT_FALSE(node.collapsible);
  ASSERT_EQ(node.entries.size(), 20u);
  EXPECT_EQ(node.entries.front().name, "stream_protocol");
  EXPECT_EQ(node.entries.back().name, "dscp");
  // Every entry has an expected flag set; any entry not named in the three checks below must carry
  // none.
  for (const auto& e : node.entries) {
    std::set<std::string> expected;
    if (e.name == "enable_on_disconnect_script" || e.name == "allow_untrusted_http")
      expected = {"real-time"};
    if (e.name == "minimum_idr_interval_ms") expected = {"steamvr-restart"};
    EXPECT_EQ(e.flags, expected) << e.name;
  }
  const SchemaNode& protocol = content_of(node, "stream_protocol");
  EXPECT_EQ(protocol.gui, ChoiceGui::ButtonGroup);
  // entries[1] is the second variant by position, so this also pins the variant order.
  EXPECT_EQ(protocol.entries[1].strings.at("display_name"), "TCP");
  const SchemaNode& packet = content_of(node, "packet_size");
  EXPECT_EQ(packet.number_type, NumberType::SignedInteger);
  ASSERT_TRUE(packet.slider);
  EXPECT_TRUE(packet.slider->logarithmic);
  const SchemaNode& dscp = content_of(node, "dscp");
  EXPECT_EQ(dscp.kind, SchemaKind::Optional);
  EXPECT_FALSE(dscp.default_bool);
  EXPECT_EQ(dscp.children.at(0).default_variant, "ExpeditedForwarding");
  const SchemaNode& tos = dscp.children.at(0);
  EXPECT_EQ(tos.gui, ChoiceGui::None);
  // Takes the third variant by position; content_of then finds drop_probability only if that
  // variant is AssuredForwarding.
  const SchemaNode& assured = *tos.entries.at(2).content();
  const SchemaNode& drop = content_of(assured, "drop_probability");
  EXPECT_EQ(drop.kind, SchemaKind::Choice);
  EXPECT_EQ(drop.gui, ChoiceGui::ButtonGroup);
  EXPECT_EQ(drop.default_variant, "Low");
  EXPECT_EQ(flags_of(node, "enable_on_connect_script"), std::set<std::string>{});
}

// Returns the ReadError message, or "no error" when reading succeeds. Exceptions of any other type
// propagate to the test.
template <class R>
std::string read_error(Json v) {
  try {
    (void)read<R>(std::move(v));
  } catch (const ReadError& e) {
    return e.what();
  }
  return "no error";
}

// The two sizes are counts: their errors name "usize" in both forms; the interval stays "u64".
TEST(ConnectionSettings, SizesNameTheirExpectation) {
  const ConnectionConfigDefault defaults;
  const Json stored = write(defaults);
  const Json runtime = session_settings_to_runtime_json(stored, build_schema(defaults));
  // The unmodified runtime JSON must read cleanly, so any error below comes only from the injected
  // -1.
  ASSERT_NO_THROW(read<ConnectionConfig>(runtime));
  for (const auto& [field, expected] : {std::pair{"max_queued_server_video_frames", "usize"},
                                        std::pair{"statistics_history_size", "usize"},
                                        std::pair{"minimum_idr_interval_ms", "u64"}}) {
    SCOPED_TRACE(field);
    // For example, for statistics_history_size the text must be exactly "invalid value: integer
    // `-1`, expected usize".
    const std::string error = std::string("invalid value: integer `-1`, expected ") + expected;
    Json bad_stored = stored;
    bad_stored[field] = -1;
    EXPECT_EQ(read_error<ConnectionConfigDefault>(bad_stored), error);
    Json bad_runtime = runtime;
    bad_runtime[field] = -1;
    EXPECT_EQ(read_error<ConnectionConfig>(bad_runtime), error);
  }
}

TEST(ConnectionSettings, RuntimeFormsRead) {
  // A keyed object selects the variant named by its key and a bare string selects a unit variant;
  // each index is that variant's position in the list.
  EXPECT_EQ(read<SocketBufferSize>(Json::parse(R"({"Custom":5})")).value.index(), 2u);
  EXPECT_EQ(read<SocketBufferSize>(Json("Maximum")).value.index(), 1u);
  const auto flavor = read<ClientFlavor>(Json::parse(R"({"Custom":"x.y"})"));
  EXPECT_EQ(std::get<2>(flavor.value), "x.y");
  // At runtime drop_probability is a bare string ("High"), unlike the stored {"variant":"Low"}
  // object above.
  const auto af = read<DscpTos>(
      Json::parse(R"({"AssuredForwarding":{"class":2,"drop_probability":"High"}})"));
  EXPECT_EQ(std::get<2>(af.value).drop_probability, DropProbability::High);
}

}  // namespace
}  // namespace quor::session

namespace quor::session {
namespace {

// One table row: four input values, the values bounded_for_use must produce from them, and a
// label. PrintTo prints only the label.
struct BoundCase {
  const char* label;
  std::int32_t packet_size;
  std::uint64_t queued, history;
  DscpTos dscp;
  std::int32_t want_packet;
  std::uint64_t want_queued, want_history;
  DscpTos want_dscp;
  friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.label; }
};

class ConnectionBounds : public ::testing::TestWithParam<BoundCase> {};

// Starts from a default ConnectionConfig and overwrites only the four fields under test before
// bounding.
TEST_P(ConnectionBounds, NoZeroOrNegativeReachesTheCore) {
  const auto& c = GetParam();
  ConnectionConfig config;
  config.packet_size = c.packet_size;
  config.max_queued_server_video_frames = c.queued;
  config.statistics_history_size = c.history;
  config.dscp = c.dscp;
  const ConnectionConfig used = bounded_for_use(config);
  EXPECT_EQ(used.packet_size, c.want_packet);
  EXPECT_EQ(used.max_queued_server_video_frames, c.want_queued);
  EXPECT_EQ(used.statistics_history_size, c.want_history);
  EXPECT_EQ(used.dscp, c.want_dscp);
}

// cs builds the ClassSelector alternative (index 1); af builds AssuredForwarding (index 2) with
// Medium drop probability.
DscpTos cs(std::uint8_t v) { return DscpTos{decltype(DscpTos::value)(std::in_place_index<1>, v)}; }
DscpTos af(std::uint8_t v) {
  return DscpTos{decltype(DscpTos::value)(std::in_place_index<2>,
                                          DscpTosAssuredForwarding{v, DropProbability::Medium})};
}

// The rows expect packet_size raised to 19 (0, -1 and 18) and capped at 65507 (70000), with 500
// kept. Zero counts become 1. ClassSelector goes 0 to 1 and 200 to 7. The AssuredForwarding class
// goes 0 to 1 and 9 to 4. The lambda names each instance after its label.
INSTANTIATE_TEST_SUITE_P(
    Values, ConnectionBounds,
    ::testing::Values(BoundCase{"InRangeKept", 1400, 1024, 256, af(3), 1400, 1024, 256, af(3)},
                      BoundCase{"Zeros", 0, 0, 0, cs(0), 19, 1, 1, cs(1)},
                      BoundCase{"Negative", -1, 5, 5, af(0), 19, 5, 5, af(1)},
                      BoundCase{"PrefixOnly", 18, 1, 1, cs(7), 19, 1, 1, cs(7)},
                      BoundCase{"GuiMinimumNotEnforced", 500, 1, 1, cs(3), 500, 1, 1, cs(3)},
                      BoundCase{"TooLarge", 70000, 1, 1, af(9), 65507, 1, 1, af(4)},
                      BoundCase{"ClassTooLarge", 65507, 1, 1, cs(200), 65507, 1, 1, cs(7)}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quor::session
