/*
 * Tests that `write` gives each value one fixed JSON form, that stored containers read back to
 * equal values from either their object or their array form, and that `build_schema` mirrors a
 * record as a tree of nodes. Floats are widened exactly, and non-finite floats become null. Signed
 * integers that are not negative come out with the unsigned kind. IP addresses are written in
 * canonical text, sets are sorted, and record keys come out in byte order. Schema defaults are
 * taken from the value passed in, so `sample()` and `StoredKinds{}` give different trees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/quor_session/test_records.h"
#include "tests/support/test_support.h"

namespace quor::session::test {
namespace {

using kestrova::testing::PrintTo;

// ---- value writers -------------------------------------------------------------------------

TEST(Write, NumbersKeepTheirKindAndF32IsWidenedExactly) {
  // The float nearest 0.1 is not 0.1; widening it to double keeps that value, and printing the
  // double shows the float's binary error in full.
  EXPECT_EQ(write(0.1f).dump(), "0.10000000149011612");
  EXPECT_EQ(write(0.9f).dump(), "0.8999999761581421");
  // NaN and both infinities have no JSON number, so each is written as null.
  EXPECT_TRUE(write(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(write(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_TRUE(write(-std::numeric_limits<float>::infinity()).is_null());

  const Json minus_one = write(std::int32_t{-1});
  EXPECT_TRUE(minus_one.is_number_integer() && !minus_one.is_number_unsigned());
  EXPECT_EQ(minus_one.dump(), "-1");
  // The kind follows the value's sign, not the C++ type: int32 5 and int64 0 both come out
  // unsigned, while -1 stays signed.
  EXPECT_TRUE(write(std::int32_t{5}).is_number_unsigned());
  EXPECT_TRUE(write(std::int64_t{0}).is_number_unsigned());
  // The largest uint64 is kept exactly, with no rounding through double.
  EXPECT_EQ(write(std::uint64_t{18446744073709551615ull}).dump(), "18446744073709551615");
  EXPECT_EQ(write(Usize{7}).dump(), "7");
}

// `name` becomes the test's name suffix; `out` is the exact text expected from `write`.
struct AddressCase {
  const char* name;
  const char* in;
  const char* out;
};

class AddressText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressText, IsWrittenInItsCanonicalForm) {
  const auto parsed = IpAddress::parse(GetParam().in);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(write(*parsed).get<std::string>(), GetParam().out);
  // The canonical text must parse back to an equal address, not just look right.
  EXPECT_EQ(read<IpAddress>(write(*parsed)), *parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AddressText,
    ::testing::Values(AddressCase{"V4", "10.0.0.1", "10.0.0.1"},
                      AddressCase{"LongestZeroRun", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                      AddressCase{"LeadingZerosAndCase", "2001:0DB8:0000:0000:0000:0000:0002:0001",
                                  "2001:db8::2:1"},
                      AddressCase{"FirstRunWinsATie", "1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
                      AddressCase{"SingleZeroGroupStays", "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
                      AddressCase{"Unspecified", "::", "::"}, AddressCase{"Loopback", "::1", "::1"},
                      AddressCase{"TrailingRun", "fe80:1::", "fe80:1::"},
                      AddressCase{"V4Mapped", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
                      AddressCase{"V4CompatibleNotDotted", "::10.0.0.1", "::a00:1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Write, SessionValuesOfTheClientRecord) {
  AllKinds v;
  v.manual_ips = {*IpAddress::parse("10.0.0.2"), *IpAddress::parse("::1"),
                  *IpAddress::parse("10.0.0.1")};
  v.version = SemVer::parse("1.2.3-rc.1+b5");
  // A default-constructed current_ip is written as null.
  EXPECT_TRUE(write(v.current_ip).is_null());
  EXPECT_EQ(write(IpAddressSet{}).dump(), "[]");
  // Sets are written in one order whatever order they were filled in.
  EXPECT_EQ(write(v.manual_ips).dump(), R"(["10.0.0.1","10.0.0.2","::1"])");
  // Pre-release and build parts are written as given.
  EXPECT_EQ(write(v.version).dump(), R"("1.2.3-rc.1+b5")");
  EXPECT_EQ(write(SemVer::parse("20.11.0")).dump(), R"("20.11.0")");
  using ClientMap = std::map<std::string, DiscoveryConfigDefault>;
  EXPECT_EQ(write(ClientMap{}).dump(), "{}");
}

TEST(Write, RecordKeysComeOutInByteOrder) {
  FrameSizeDefault f;
  f.variant = FrameSizeDefaultVariant::Absolute;
  // Keys are sorted by byte: 'A' (0x41) and 'S' (0x53) come before 'v' (0x76). Both variants' data
  // are written, not only the selected one.
  EXPECT_EQ(
      write(f).dump(),
      R"({"Absolute":{"height":{"content":0,"set":false},"width":1920},"Scale":0.75,"variant":"Absolute"})");
}

// ---- stored containers: written and read back --------------------------------------------

StoredKinds sample() {
  StoredKinds s;
  s.gamma = std::numeric_limits<float>::max();
  // The largest uint64 is held in an enabled switch, to check that it survives the round trip.
  s.max_throughput_mbps = {true, 18446744073709551615ull};
  s.vmc.content.host = "192.168.0.2";
  s.height = {false, 1080};  // unset keeps its content
  s.position_offset = {true, {-0.0f, 0.1f, 1e-30f}};
  s.button_set = {false, "template", {}};
  ButtonBindingTargetDefault target{"/user/hand/left/input/a", {false, "", {"x", "y"}}};
  // The dictionary holds the key "/a" twice; the pairs keep both entries and their order, as
  // checked below.
  s.button_mappings = {true,
                       {false,
                        "/key",
                        {false, target, {}},
                        {{"/a", {true, target, {target}}}, {"/a", {false, target, {}}}}}};
  s.frame_size.variant = FrameSizeDefaultVariant::Absolute;
  s.frame_size.Absolute.height = {true, 720};
  return s;
}

TEST(RoundTrip, StoredValueWrittenAndReadBackIsEqual) {
  const StoredKinds s = sample();
  const Json written = write(s);
  EXPECT_EQ(read<StoredKinds>(written), s);
  // The file form: text with two-space indentation, read straight from text.
  EXPECT_EQ(read_text<StoredKinds>(written.dump(2)), s);
  // And a stored JSON document read and written again comes back unchanged.
  EXPECT_EQ(write(read<StoredKinds>(written)), written);
  // The compact text path, parsed and then read and written, also gives back the same JSON.
  EXPECT_EQ(write(read<StoredKinds>(Json::parse(written.dump()))), written);
}

TEST(RoundTrip, EveryContainerShapeInBothForms) {
  const StoredKinds s = sample();
  // The array form of every container holds the same members in declaration order.
  const Json optional_array = Json::array({false, 1080});
  // The switch is [enabled, content], and the VMC content is itself an array of its five members
  // in declaration order, with port 39539.
  const Json switch_array =
      Json::array({true, Json::array({true, "192.168.0.2", 39539, true, true})});
  const Json array_array = Json::array({true, Json::array({-0.0, 0.1f, 1e-30f})});
  const Json vector_array = Json::array({false, "template", Json::array()});
  EXPECT_EQ(read<OptionalDefault<std::uint32_t>>(optional_array), s.height);
  EXPECT_EQ(read<SwitchDefault<VMCConfigDefault>>(switch_array).content, s.vmc.content);
  EXPECT_EQ((read<ArrayDefault<float, 3>>(array_array)), s.position_offset);
  EXPECT_EQ(read<VectorDefault<std::string>>(vector_array), s.button_set);

  const Json dictionary = write(s.button_mappings.content);
  // The dictionary's array form takes its value and content from the object form written just
  // above.
  const Json dictionary_array =
      Json::array({false, "/key", dictionary.at("value"), dictionary.at("content")});
  EXPECT_EQ(read<DictionaryDefault<VectorDefault<ButtonBindingTargetDefault>>>(dictionary_array),
            s.button_mappings.content);
}

TEST(RoundTrip, ContainerEdgeCasesAsWritten) {
  const Json w = write(sample());
  // An unset optional still writes its content, so 1080 survives.
  EXPECT_EQ(w.at("height").dump(), R"({"content":1080,"set":false})");
  EXPECT_EQ(w.at("max_throughput_mbps").dump(),
            R"({"content":18446744073709551615,"enabled":true})");
  EXPECT_EQ(w.at("button_set").dump(),
            R"({"content":[],"element":"template","gui_collapsed":false})");
  const Json& pairs = w.at("button_mappings").at("content").at("content");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs.at(0).at(0), "/a");
  EXPECT_EQ(pairs.at(1).at(0), "/a");
  EXPECT_EQ(pairs.at(0).at(1).at("gui_collapsed"), true);
  // FLT_MAX widened to double, with all its digits.
  EXPECT_EQ(w.at("gamma").dump(), "3.4028234663852886e+38");

  StoredKinds nan;
  nan.position_offset.content[1] = std::numeric_limits<float>::quiet_NaN();
  // Inside an array, a NaN element becomes null while its neighbours stay numbers; whole floats
  // keep ".0".
  EXPECT_EQ(write(nan).at("position_offset").at("content").dump(), "[0.0,null,0.0]");
}

// ---- schema ------------------------------------------------------------------------------

const NamedEntry& entry(const SchemaNode& node, std::string_view name) {
  // This is a linear search that returns the first match. It throws with the name, so a missing
  // entry fails the test with that name.
  for (const auto& e : node.entries)
    if (e.name == name) return e;
  throw std::out_of_range(std::string(name));
}

TEST(Schema, SectionEntriesFollowTheDeclarations) {
  const SchemaNode root = build_schema(sample());
  EXPECT_EQ(root.kind, SchemaKind::Section);
  EXPECT_TRUE(root.collapsible);
  std::vector<std::string> names;
  for (const auto& e : root.entries) names.push_back(e.name);
  // Schema entries follow declaration order, unlike the byte-sorted keys of the written JSON.
  EXPECT_EQ(names, (std::vector<std::string>{"gamma", "packet_size", "max_throughput_mbps", "vmc",
                                             "client_discovery", "height", "position_offset",
                                             "button_set", "button_mappings", "frame_size"}));

  const SchemaNode defaults = build_schema(StoredKinds{});
  const SchemaNode& gamma = *entry(defaults, "gamma").content();
  EXPECT_EQ(gamma.kind, SchemaKind::Number);
  EXPECT_EQ(gamma.number_type, NumberType::Float);
  // The default comes from StoredKinds{}: its gamma is 0.1f, widened exactly.
  EXPECT_EQ(gamma.default_number, 0.10000000149011612);
  EXPECT_EQ(entry(root, "packet_size").content()->number_type, NumberType::SignedInteger);

  const SchemaNode& throughput = *entry(root, "max_throughput_mbps").content();
  EXPECT_EQ(throughput.kind, SchemaKind::Switch);
  // default_bool is the switch's enabled flag from sample(); children[0] describes the content.
  EXPECT_TRUE(throughput.default_bool);
  EXPECT_EQ(throughput.children.at(0).number_type, NumberType::UnsignedInteger);
  EXPECT_EQ(throughput.children.at(0).suffix, "Mbps");

  const SchemaNode& vmc = entry(root, "vmc").content()->children.at(0);
  EXPECT_EQ(vmc.kind, SchemaKind::Section);
  EXPECT_TRUE(vmc.collapsible);
  const NamedEntry& host = entry(vmc, "host");
  EXPECT_EQ(host.strings.at("display_name"), "Host");
  EXPECT_EQ(host.flags, (std::set<std::string>{"steamvr-restart"}));
  // The host default is the text set in sample(), not a type-level default.
  EXPECT_EQ(host.content()->default_text, "192.168.0.2");
  const NamedEntry& port = entry(vmc, "port");
  EXPECT_EQ(port.strings.at("help"), "Port of the VMC receiver");
  EXPECT_EQ(port.content()->slider, (Slider{1024, 65535, 1, false}));
  EXPECT_EQ(port.content()->default_number, 39539.0);
  EXPECT_EQ(entry(vmc, "publish").flags, (std::set<std::string>{"real-time"}));
  EXPECT_EQ(entry(vmc, "orientation_correction").flags, (std::set<std::string>{"hidden"}));
  // The vmc section is collapsible, but the client_discovery section is not.
  EXPECT_FALSE(entry(root, "client_discovery").content()->children.at(0).collapsible);
}

TEST(Schema, ContainerNodes) {
  const SchemaNode root = build_schema(sample());
  const SchemaNode& height = *entry(root, "height").content();
  EXPECT_EQ(height.kind, SchemaKind::Optional);
  // An unset optional gives a false default_bool, while its child still carries 1080.
  EXPECT_FALSE(height.default_bool);
  EXPECT_EQ(height.children.at(0).default_number, 1080.0);

  const SchemaNode& offset = *entry(root, "position_offset").content();
  EXPECT_EQ(offset.kind, SchemaKind::Array);
  ASSERT_EQ(offset.children.size(), 3u);
  EXPECT_EQ(offset.children[1].default_number, static_cast<double>(0.1f));
  EXPECT_EQ(offset.children[2].suffix, "m");

  const SchemaNode& buttons = *entry(root, "button_set").content();
  EXPECT_EQ(buttons.kind, SchemaKind::Vector);
  EXPECT_EQ(buttons.children.at(0).kind, SchemaKind::Text);
  EXPECT_EQ(buttons.children.at(0).default_text, "template");
  // The element "template" becomes the child's default text; the empty content gives an empty
  // default_content.
  EXPECT_TRUE(buttons.default_content.empty());

  const SchemaNode& mappings = entry(root, "button_mappings").content()->children.at(0);
  EXPECT_EQ(mappings.kind, SchemaKind::Dictionary);
  EXPECT_EQ(mappings.default_text, "/key");
  EXPECT_EQ(mappings.children.at(0).kind, SchemaKind::Vector);
  ASSERT_EQ(mappings.default_pairs.size(), 2u);
  EXPECT_EQ(mappings.default_pairs[0].first, "/a");
  // Each default pair keeps its key and its value as written JSON; both pairs for the duplicate
  // key "/a" are kept.
  EXPECT_EQ(mappings.default_pairs[0].second,
            write(sample().button_mappings.content.content[0].second));
  EXPECT_EQ(mappings.children.at(0).default_content, std::vector<Json>{});
}

TEST(Schema, ChoiceNodeKeepsTheDataOfEveryVariant) {
  const SchemaNode root = build_schema(sample());
  const SchemaNode& frame = *entry(root, "frame_size").content();
  EXPECT_EQ(frame.kind, SchemaKind::Choice);
  // default_variant is the variant selected in sample(); entries list Scale then Absolute.
  EXPECT_EQ(frame.default_variant, "Absolute");
  EXPECT_EQ(frame.gui, ChoiceGui::ButtonGroup);
  ASSERT_EQ(frame.entries.size(), 2u);
  const SchemaNode& scale = *frame.entries[0].content();
  EXPECT_EQ(scale.default_number, static_cast<double>(0.75f));
  // A step of 0.01f, widened exactly.
  EXPECT_EQ(scale.slider->step, 0.009999999776482582);
  const SchemaNode& absolute = *frame.entries[1].content();
  EXPECT_EQ(absolute.kind, SchemaKind::Section);
  EXPECT_EQ(entry(absolute, "width").content()->suffix, "px");
  // true, because sample() set Absolute.height.
  EXPECT_TRUE(entry(absolute, "height").content()->default_bool);

  const SchemaNode unit_choice = build_schema(FrameSizeDefaultVariant::Scale);
  EXPECT_EQ(unit_choice.kind, SchemaKind::Choice);
  // Built from the bare variant, the choice's first entry node is empty.
  EXPECT_TRUE(unit_choice.entries[0].node.empty());
}

}  // namespace
}  // namespace quor::session::test
