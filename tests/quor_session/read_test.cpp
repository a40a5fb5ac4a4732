/*
 * Checks how the session reader decodes JSON and pins the exact error text for each kind of bad
 * input, covering primitives, containers, enums and records. Each ErrorCase pairs a reader built
 * by as<T>() with JSON text and an expected message. ReadErrors parses the text, runs the reader
 * and compares what() of the ReadError it throws. The connection arrays are built from one
 * 20-element template by connection_with before the suites are instantiated. The plain tests check
 * that the object and array forms read to equal values, and read_text tests feed raw text to cover
 * repeated keys and the nesting limit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "quor/session/drop_probability.h"
#include "tests/quor_session/test_records.h"
#include "tests/support/test_support.h"

namespace quor::session::test {
namespace {

using kestrova::testing::PrintTo;

// ---- every error text, one line per case --------------------------------------------------

struct ErrorCase {
  // Used as the gtest parameter name by the instantiations' name generator, so each must be unique
  // within its suite and made only of identifier characters.
  const char* name;
  // A reader whose result is thrown away. Only whether it throws, and with what text, matters to
  // the test.
  std::function<void(Json)> read;
  // Parsed by Json::parse before the reader runs, so it must itself be well-formed JSON. Otherwise
  // the failure comes from the parse instead of the read under test.
  const char* json;
  // Compared whole against what(), so every quote, backtick and number format in it counts.
  const char* error;
};

// Wraps read<T> in a lambda, so cases with different target types can share one std::function
// field in ErrorCase.
template <class T>
std::function<void(Json)> as() {
  // The value is moved into read and the result is dropped. Only the exception escapes.
  return [](Json v) { (void)read<T>(std::move(v)); };
}

// An empty fixture. The three INSTANTIATE_TEST_SUITE_P blocks below supply all of its parameters.
class ReadErrors : public ::testing::TestWithParam<ErrorCase> {};

// If the read succeeds, the test fails explicitly. An exception other than ReadError is not caught
// here, and gtest reports it as a test failure.
TEST_P(ReadErrors, ReportTheExactText) {
  const auto& c = GetParam();
  try {
    c.read(Json::parse(c.json));
    // Reached only when the read returned normally, which no case allows.
    FAIL() << "read succeeded";
  } catch (const ReadError& e) {
    // Converting to std::string makes EXPECT_EQ compare text, not the two const char* pointers.
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

// A ConnectionConfig array of 20 valid elements; tests append, drop or replace elements.
const char* const kConnection20 =
    R"(["Udp", "Disabled", "Store", false, false, false, false, true, 1400, 9944, 8082, 9942,
        "Default", "Maximum", {"Custom": 100000}, "Default", 1024, 256, 100, null])";

// Has three modes. An index at or past the end appends the element. A null element erases the one
// at index. Anything else replaces the element at index. For example, index 20 on the 20-element
// template gives 21 elements, and index 19 with nullptr gives 19. Appending parses element before
// any null check, so that mode needs a real element.
std::string connection_with(int index, const char* element) {
  // Each call parses the template afresh, so one call's edits never leak into another's.
  Json a = Json::parse(kConnection20);
  // The cast keeps the comparison between signed index and unsigned size well defined for the
  // non-negative indices the callers pass.
  if (index >= static_cast<int>(a.size()))
    a.push_back(Json::parse(element));
  else if (element == nullptr)
    a.erase(a.begin() + index);
  else
    a[static_cast<std::size_t>(index)] = Json::parse(element);
  // Returned as text because ErrorCase::json is text. The caller keeps the std::string alive for
  // the c_str() handed to the cases.
  return a.dump();
}

// Index 9 is the tenth template element, 9944, which becomes 70000, beyond the u16 range. These
// strings are namespace-scope objects defined above the instantiations, so their c_str() pointers
// stay valid for every test that uses them.
const std::string kConnectionPort70000 = connection_with(9, "70000");
// Appends a 21st element. Its content is irrelevant, because the length check rejects it.
const std::string kConnection21 = connection_with(20, "{\"anything\": 1}");
// Drops the trailing null. The array form then has 19 elements, showing that even an element that
// can be null must be present by position.
const std::string kConnection19 = connection_with(19, nullptr);

// Range failures read "invalid value" while kind mismatches read "invalid type". A whole float
// like 1.0 is still refused for integers, and 1e300 is echoed as 1e+300. Too-long arrays say
// "fewer elements" instead of the expected length. In [1, "x"] the bad element is reported before
// the short length, so elements are checked in order and the count is checked last.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadErrors,
    ::testing::Values(
        ErrorCase{"U8TooLarge", as<std::uint8_t>(), "256",
                  "invalid value: integer `256`, expected u8"},
        ErrorCase{"U8Negative", as<std::uint8_t>(), "-1",
                  "invalid value: integer `-1`, expected u8"},
        ErrorCase{"U8WholeFloat", as<std::uint8_t>(), "1.0",
                  "invalid type: floating point `1.0`, expected u8"},
        ErrorCase{"U16TooLarge", as<std::uint16_t>(), "65536",
                  "invalid value: integer `65536`, expected u16"},
        ErrorCase{"U32TooLarge", as<std::uint32_t>(), "4294967296",
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"I32Fraction", as<std::int32_t>(), "2.5",
                  "invalid type: floating point `2.5`, expected i32"},
        ErrorCase{"I32TooLarge", as<std::int32_t>(), "2147483648",
                  "invalid value: integer `2147483648`, expected i32"},
        ErrorCase{"I64TooLarge", as<std::int64_t>(), "9223372036854775808",
                  "invalid value: integer `9223372036854775808`, expected i64"},
        ErrorCase{"U64Negative", as<std::uint64_t>(), "-1",
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"UsizeNegative", as<Usize>(), "-1",
                  "invalid value: integer `-1`, expected usize"},
        ErrorCase{"UsizeText", as<Usize>(), "\"1\"", "invalid type: string \"1\", expected usize"},
        ErrorCase{"F32FromText", as<float>(), "\"3\"", "invalid type: string \"3\", expected f32"},
        ErrorCase{"F32BeyondRange", as<float>(), "1e300",
                  "invalid value: floating point `1e+300`, expected f32"},
        ErrorCase{"F32Null", as<float>(), "null", "invalid type: null, expected f32"},
        ErrorCase{"BoolFromNumber", as<bool>(), "0",
                  "invalid type: integer `0`, expected a boolean"},
        ErrorCase{"BoolFromText", as<bool>(), "\"true\"",
                  "invalid type: string \"true\", expected a boolean"},
        ErrorCase{"TextFromNull", as<std::string>(), "null",
                  "invalid type: null, expected a string"},
        ErrorCase{"TextEscaped", as<bool>(), R"("a\"b\n")",
                  R"(invalid type: string "a\"b\n", expected a boolean)"},
        ErrorCase{"ThreeFloatsShort", as<std::array<float, 3>>(), "[1, 2]",
                  "invalid length 2, expected an array of length 3"},
        ErrorCase{"ThreeFloatsLong", as<std::array<float, 3>>(), "[1, 2, 3, 4]",
                  "invalid length 4, expected fewer elements in array"},
        ErrorCase{"ThreeFloatsMap", as<std::array<float, 3>>(), "{}",
                  "invalid type: map, expected an array of length 3"},
        ErrorCase{"ThreeFloatsBadElementBeforeLength", as<std::array<float, 3>>(), "[1, \"x\"]",
                  "invalid type: string \"x\", expected f32"},
        ErrorCase{"IpThreeParts", as<IpAddress>(), "\"1.2.3\"", "invalid IP address syntax"},
        ErrorCase{"IpOctetTooLarge", as<IpAddressSet>(), "[\"10.0.0.1\", \"10.0.0.256\"]",
                  "invalid IP address syntax"},
        ErrorCase{"IpNumber", as<IpAddressSet>(), "[5]",
                  "invalid type: integer `5`, expected IP address"},
        ErrorCase{"IpSetMap", as<IpAddressSet>(), "{}", "invalid type: map, expected a sequence"},
        ErrorCase{"SemverNumber", as<SemVer>(), "1",
                  "invalid type: integer `1`, expected semver version"},
        ErrorCase{"ListElement", as<std::vector<std::string>>(), "[\"a\", 1]",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"ListNull", as<std::vector<std::string>>(), "null",
                  "invalid type: null, expected a sequence"},
        ErrorCase{"PairText", as<std::pair<std::string, Json>>(), "\"a\"",
                  "invalid type: string \"a\", expected a tuple of size 2"},
        ErrorCase{"PairShort", as<std::pair<std::string, Json>>(), "[\"a\"]",
                  "invalid length 1, expected a tuple of size 2"},
        ErrorCase{"PairEmpty", as<std::pair<std::string, Json>>(), "[]",
                  "invalid length 0, expected a tuple of size 2"},
        ErrorCase{"PairLong", as<std::pair<std::string, Json>>(), "[\"a\", 1, 3]",
                  "invalid length 3, expected fewer elements in array"},
        ErrorCase{"PairKeyNumber", as<std::pair<std::string, Json>>(), "[1, 1]",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"MapFromArray", as<std::map<std::string, DiscoveryConfig>>(), "[]",
                  "invalid type: sequence, expected a map"}),
    [](const auto& info) { return std::string(info.param.name); });

// Variant names are case-sensitive and accepted as a bare string or a single-key map. A map with
// zero or two keys fails the single-key rule before any name is looked at. Unit variants need a
// null payload. Struct and newtype variants cannot be named bare. A bad payload reports the
// payload type's own error.
INSTANTIATE_TEST_SUITE_P(
    Enums, ReadErrors,
    ::testing::Values(
        ErrorCase{"NameCaseCounts", as<EncoderQualityPresetNvidia>(), "\"p1\"",
                  "unknown variant `p1`, expected one of `P1`, `P2`, `P3`, `P4`, `P5`, `P6`, `P7`"},
        ErrorCase{"TwoNames", as<SocketProtocol>(), "\"tcp\"",
                  "unknown variant `tcp`, expected `Udp` or `Tcp`"},
        ErrorCase{"UnknownKeyOfObject", as<SocketProtocol>(), "{\"tcp\": null}",
                  "unknown variant `tcp`, expected `Udp` or `Tcp`"},
        ErrorCase{"EmptyMap", as<SocketProtocol>(), "{}",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{"TwoKeysBeforeNames", as<SocketProtocol>(), "{\"Udp\": null, \"Tcp\": null}",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{"UnitWithData", as<SocketProtocol>(), "{\"Tcp\": 0}",
                  "invalid type: integer `0`, expected unit"},
        ErrorCase{"UnitWithMap", as<SocketProtocol>(), "{\"Tcp\": {}}",
                  "invalid type: map, expected unit"},
        ErrorCase{"Null", as<SocketProtocol>(), "null",
                  "invalid type: null, expected string or map"},
        ErrorCase{"Array", as<ConnectionState>(), "[]",
                  "invalid type: sequence, expected string or map"},
        ErrorCase{"FalseValue", as<ConnectionState>(), "false",
                  "invalid type: boolean `false`, expected string or map"},
        ErrorCase{"StructVariantNamedBare", as<FrameSize>(), "\"Absolute\"",
                  "invalid type: unit variant, expected struct variant"},
        ErrorCase{"StructVariantFromArray", as<FrameSize>(), "{\"Absolute\": [1, 2]}",
                  "invalid type: sequence, expected struct variant"},
        ErrorCase{"StructVariantMissingField", as<FrameSize>(), "{\"Absolute\": {\"height\": 1}}",
                  "missing field `width`"},
        ErrorCase{"NewtypeNamedBare", as<SocketBufferSize>(), "\"Custom\"",
                  "invalid type: unit variant, expected newtype variant"},
        ErrorCase{"NewtypeOutOfRange", as<SocketBufferSize>(), "{\"Custom\": 4294967296}",
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"NewtypeFloat", as<FrameSize>(), "{\"Scale\": true}",
                  "invalid type: boolean `true`, expected f32"},
        ErrorCase{"NewtypeText", as<ClientFlavor>(), "{\"Custom\": 1}",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"SwitchEnabledBare", as<Switch<DiscoveryConfig>>(), "\"Enabled\"",
                  "invalid type: unit variant, expected newtype variant"},
        ErrorCase{"SwitchUnknown", as<Switch<DiscoveryConfig>>(), "{\"On\": 1}",
                  "unknown variant `On`, expected `Enabled` or `Disabled`"},
        ErrorCase{"SwitchLowerCase", as<Switch<DiscoveryConfig>>(), "\"disabled\"",
                  "unknown variant `disabled`, expected `Enabled` or `Disabled`"},
        ErrorCase{"SwitchTwoKeys", as<Switch<DiscoveryConfig>>(), "{\"On\": 1, \"Off\": 2}",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{"SwitchDisabledWithData", as<Switch<DiscoveryConfig>>(), "{\"Disabled\": 0}",
                  "invalid type: integer `0`, expected unit"},
        ErrorCase{"SwitchContentNull", as<Switch<DiscoveryConfig>>(), "{\"Enabled\": null}",
                  "invalid type: null, expected struct DiscoveryConfig"},
        ErrorCase{"SwitchWrongKind", as<Switch<DiscoveryConfig>>(), "true",
                  "invalid type: boolean `true`, expected string or map"},
        ErrorCase{"SwitchU64Negative", as<Switch<std::uint64_t>>(), "{\"Enabled\": -1}",
                  "invalid value: integer `-1`, expected u64"}),
    [](const auto& info) { return std::string(info.param.name); });

// Records read from an object or from a positional array. A missing field is named by its exact
// key, so "Auto_trust_clients" is just an unknown key. In VMCConfig, host is named when only
// publish is given. A wrong value that is present wins over a missing field. In
// NestedErrorUnchanged, the innermost error comes through without any path prefix.
INSTANTIATE_TEST_SUITE_P(
    Records, ReadErrors,
    ::testing::Values(
        ErrorCase{"EmptyArraySingular", as<DiscoveryConfig>(), "[]",
                  "invalid length 0, expected struct DiscoveryConfig with 1 element"},
        ErrorCase{"NeitherObjectNorArray", as<DiscoveryConfig>(), "5",
                  "invalid type: integer `5`, expected struct DiscoveryConfig"},
        ErrorCase{"MissingField", as<DiscoveryConfig>(), "{\"Auto_trust_clients\": true}",
                  "missing field `auto_trust_clients`"},
        ErrorCase{"ArrayShort", as<ConnectionConfig>(), "[\"Udp\"]",
                  "invalid length 1, expected struct ConnectionConfig with 20 elements"},
        ErrorCase{"ArrayElementRange", as<ConnectionConfig>(), kConnectionPort70000.c_str(),
                  "invalid value: integer `70000`, expected u16"},
        ErrorCase{"ArrayLong", as<ConnectionConfig>(), kConnection21.c_str(),
                  "invalid length 21, expected fewer elements in array"},
        ErrorCase{"ArrayOptionalLeftOut", as<ConnectionConfig>(), kConnection19.c_str(),
                  "invalid length 19, expected struct ConnectionConfig with 20 elements"},
        ErrorCase{"ArrayElementBeforeLength", as<DiscoveryConfig>(), "[1, 2]",
                  "invalid type: integer `1`, expected a boolean"},
        ErrorCase{"FirstMissingInDeclarationOrder", as<VMCConfig>(), "{\"publish\": true}",
                  "missing field `host`"},
        ErrorCase{"WrongValueBeforeMissing", as<VMCConfig>(), "{\"port\": -1}",
                  "invalid value: integer `-1`, expected u16"},
        ErrorCase{"SmallestKeyReportedFirst", as<VMCConfig>(), "{\"publish\": 1, \"host\": 2}",
                  "invalid type: integer `2`, expected a string"},
        ErrorCase{"SwitchDefaultContentRequired", as<SwitchDefault<DiscoveryConfigDefault>>(),
                  "{\"enabled\": false}", "missing field `content`"},
        ErrorCase{"OptionalDefaultEmpty", as<OptionalDefault<std::uint32_t>>(), "{}",
                  "missing field `set`"},
        ErrorCase{"OptionalDefaultFloat", as<OptionalDefault<std::uint32_t>>(),
                  "{\"set\": true, \"content\": 7.0}",
                  "invalid type: floating point `7.0`, expected u32"},
        ErrorCase{"VectorDefaultElementRequired", as<VectorDefault<std::string>>(),
                  "{\"gui_collapsed\": false, \"content\": []}", "missing field `element`"},
        ErrorCase{"DictionaryDefaultKeyFirst", as<DictionaryDefault<Json>>(),
                  "{\"gui_collapsed\": false, \"content\": []}", "missing field `key`"},
        ErrorCase{"SwitchDefaultContentBeforeEnabled", as<SwitchDefault<std::uint64_t>>(),
                  "{\"enabled\": 1, \"content\": 1.5}",
                  "invalid type: floating point `1.5`, expected u64"},
        ErrorCase{"SwitchDefaultShortArray", as<SwitchDefault<std::uint64_t>>(), "[true]",
                  "invalid length 1, expected struct SwitchDefault with 2 elements"},
        ErrorCase{"SwitchDefaultLongArray", as<SwitchDefault<std::uint64_t>>(), "[true, 1, 2]",
                  "invalid length 3, expected fewer elements in array"},
        ErrorCase{"SwitchDefaultText", as<SwitchDefault<std::uint64_t>>(), "\"x\"",
                  "invalid type: string \"x\", expected struct SwitchDefault"},
        ErrorCase{"ArrayDefaultShortContent", as<ArrayDefault<float, 3>>(),
                  "{\"gui_collapsed\": true, \"content\": [1, 2]}",
                  "invalid length 2, expected an array of length 3"},
        ErrorCase{"DictionaryPairShort", as<DictionaryDefault<Json>>(),
                  "{\"gui_collapsed\": false, \"key\": \"\", \"value\": 0, \"content\": [[\"a\"]]}",
                  "invalid length 1, expected a tuple of size 2"},
        ErrorCase{
            "NestedErrorUnchanged",
            as<OptionalDefault<DictionaryDefault<VectorDefault<ButtonBindingTargetDefault>>>>(),
            R"([true, {"gui_collapsed": false, "key": "", "content": [],
                     "value": [false, ["x", [false, "e", []]], [["y", 5]]]}])",
            "invalid type: integer `5`, expected struct VectorDefault"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- successful reads ------------------------------------------------------------------------

const char* const kAllKindsObject = R"({
  "flag": true, "u8": 255, "u16": 65535, "u32": 4294967295, "u64": 18446744073709551615,
  "count": 7, "i32": -2147483648, "i64": -9223372036854775808, "f32": 3, "text": "t",
  "address": "2001:db8::1", "current_ip": null, "manual_ips": ["10.0.0.1", "10.0.0.1", "::1"],
  "version": "1.2.3-rc.1+b5", "offset": [1, 2.5, -3], "pair": ["k", {"b": 1, "a": [true]}],
  "list": ["x", "y"], "any": [1, "two", {"three": 3}], "clients": {"c": {"auto_trust_clients": true}},
  "nested": ["h", 9000, true, false], "state": {"Streaming": null},
  "frame": {"Absolute": {"width": 100, "ignored": "x"}},
  "vmc": {"Enabled": {"host": "h", "port": 1, "publish": false, "orientation_correction": true}},
  "unknown key": {"of": "any value"}
})";

// Holds the same values as kAllKindsObject, by position. Some nested records swap form: clients
// and vmc go between object and array, and nested goes from array to object. frame gives height as
// null instead of dropping it and has no "ignored" key. Equality with the object read therefore
// shows that unknown keys are skipped and that an absent optional equals null.
const char* const kAllKindsArray = R"([
  true, 255, 65535, 4294967295, 18446744073709551615, 7, -2147483648, -9223372036854775808, 3, "t",
  "2001:db8::1", null, ["10.0.0.1", "10.0.0.1", "::1"], "1.2.3-rc.1+b5", [1, 2.5, -3],
  ["k", {"b": 1, "a": [true]}], ["x", "y"], [1, "two", {"three": 3}], {"c": [true]},
  {"host": "h", "port": 9000, "publish": true, "orientation_correction": false}, "Streaming",
  {"Absolute": {"width": 100, "height": null}}, {"Enabled": ["h", 1, false, true]}
])";

// Decodes every kind in both forms and spot-checks the values where range limits or form
// differences matter.
TEST(Read, ObjectAndArrayFormsGiveTheSameValue) {
  const AllKinds from_object = read<AllKinds>(Json::parse(kAllKindsObject));
  const AllKinds from_array = read<AllKinds>(Json::parse(kAllKindsArray));
  EXPECT_EQ(from_object, from_array);

  // The largest u64 has to survive the read without going through a floating type.
  EXPECT_EQ(from_object.u64, 18446744073709551615ull);
  EXPECT_EQ(from_object.i64, INT64_MIN);
  // The integer 3 is accepted for an f32, unlike a float for an integer field.
  EXPECT_EQ(from_object.f32, 3.0f);
  EXPECT_EQ(from_object.manual_ips.size(), 2u);
  EXPECT_FALSE(from_object.current_ip.has_value());
  // "1.2.3-rc.1+b5" is split with the pre-release after '-' and the build after '+'.
  EXPECT_EQ(from_object.version.pre, "rc.1");
  EXPECT_EQ(from_object.version.build, "b5");
  EXPECT_EQ(from_object.offset, (std::array<float, 3>{1.0f, 2.5f, -3.0f}));
  // Input order was b then a. The expected dump lists a first, so the stored JSON value does not
  // keep the input key order.
  EXPECT_EQ(from_object.pair.second.dump(), R"({"a":[true],"b":1})");
  EXPECT_EQ(from_object.state, ConnectionState::Streaming);
  // Alternative 1 is Absolute, since Scale is alternative 0 in the test below.
  ASSERT_EQ(from_object.frame.value.index(), 1u);
  // Absent in the object form and null in the array form: both give an empty height.
  EXPECT_FALSE(std::get<1>(from_object.frame.value).height.has_value());
  ASSERT_TRUE(from_object.vmc.is_enabled());
  EXPECT_TRUE(from_object.vmc.content()->orientation_correction);
  EXPECT_TRUE(from_object.clients.at("c").auto_trust_clients);
}

// P1 and P7 convert to 1 and 7. These are their declared numbers, not zero-based positions, and
// the single-key-map form gives the same result as the bare name.
TEST(Read, EnumsKeepDeclaredNumbersAndData) {
  EXPECT_EQ(static_cast<int>(read<EncoderQualityPresetNvidia>("P1")), 1);
  EXPECT_EQ(static_cast<int>(read<EncoderQualityPresetNvidia>(Json::parse(R"({"P7": null})"))), 7);
  // Custom is alternative 2 of SocketBufferSize and carries its u32 payload.
  EXPECT_EQ(std::get<2>(read<SocketBufferSize>(Json::parse(R"({"Custom": 100000})")).value),
            100000u);
  EXPECT_EQ(std::get<0>(read<FrameSize>(Json::parse(R"({"Scale": 1})")).value), 1.0f);
  EXPECT_EQ(std::get<2>(read<ClientFlavor>(Json::parse(R"({"Custom": "quor.client"})")).value),
            "quor.client");
  // Disabled reads the same as a bare name or as {"Disabled": null}.
  EXPECT_FALSE(read<Switch<DiscoveryConfig>>("Disabled").is_enabled());
  EXPECT_FALSE(read<Switch<DiscoveryConfig>>(Json::parse(R"({"Disabled": null})")).is_enabled());
  EXPECT_EQ(
      *read<Switch<std::uint64_t>>(Json::parse(R"({"Enabled": 18446744073709551615})")).content(),
      18446744073709551615ull);
}

// The lambda computes class << 3 | p << 1. Class 2 gives 16, so reaching 18 requires Low to
// convert to 1. Class 3 gives 24, so reaching 30 requires High to convert to 3.
TEST(Read, DropProbabilityCarriesTheAssuredForwardingDropPrecedence) {
  // AF21 (class 2, low drop) is DSCP 18, AF33 is DSCP 30.
  auto dscp = [](int cls, DropProbability p) { return cls << 3 | static_cast<int>(p) << 1; };
  EXPECT_EQ(dscp(2, read<DropProbability>("Low")), 18);
  EXPECT_EQ(dscp(3, read<DropProbability>(Json::parse(R"({"High": null})"))), 30);
  // The stored selector is a separate enum type, read here by its name.
  EXPECT_EQ(read<DropProbabilityDefaultVariant>("Medium"), DropProbabilityDefaultVariant::Medium);
}

// Starts from the all-array template and swaps in a map-form switch with an array-form record, and
// a struct variant at the dscp position.
TEST(Read, ConnectionRecordFromArrayMixesForms) {
  Json a = Json::parse(kConnection20);
  a[1] = Json::parse(R"({"Enabled": [true]})");
  // "class" fills the member class_, and AssuredForwarding lands in alternative 2 of the dscp
  // value.
  a[19] = Json::parse(R"({"AssuredForwarding": {"drop_probability": "High", "class": 4}})");
  const auto c = read<ConnectionConfig>(a);
  EXPECT_EQ(c.stream_protocol, SocketProtocol::Udp);
  ASSERT_TRUE(c.client_discovery.is_enabled());
  EXPECT_TRUE(c.client_discovery.content()->auto_trust_clients);
  // Array positions map onto fields: index 8 gives 1400, index 14 gives the Custom buffer, and
  // index 17 gives 256.
  EXPECT_EQ(c.packet_size, 1400);
  EXPECT_EQ(std::get<2>(c.client_send_buffer_bytes.value), 100000u);
  EXPECT_EQ(c.statistics_history_size, 256u);
  ASSERT_TRUE(c.dscp.has_value());
  const auto& af = std::get<2>(c.dscp->value);
  EXPECT_EQ(af.class_, 4);
  EXPECT_EQ(af.drop_probability, DropProbability::High);

  // The template's trailing null at index 19 leaves dscp empty.
  EXPECT_FALSE(read<ConnectionConfig>(Json::parse(kConnection20)).dscp.has_value());
}

// ---- straight from text ---------------------------------------------------------------------

TEST(ReadText, RepeatedFieldIsADuplicateAndRepeatedUnknownKeyIsNot) {
  // A repeated key that the record does not declare is skipped without error, even with different
  // values.
  EXPECT_EQ(read_text<DiscoveryConfig>(R"({"x": 1, "x": 2, "auto_trust_clients": true})")
                .auto_trust_clients,
            true);
  // A declared field given twice is reported as a duplicate, and the error names that field.
  try {
    (void)read_text<DiscoveryConfig>(
        R"({"auto_trust_clients": true, "auto_trust_clients": false})");
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "duplicate field `auto_trust_clients`");
  }
  try {
    (void)read_text<SocketProtocol>(R"({"Udp": null, "Udp": null})");
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "invalid value: map, expected map with a single key");
  }
  try {
    (void)read_text<DiscoveryConfig>(R"({})");
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "missing field `auto_trust_clients`");
  }
  // A JSON-value map keeps the last of repeated keys.
  EXPECT_EQ(read_text<Json>(R"({"a": 1, "a": 2})").dump(), R"({"a":2})");
}

// Exactly kMaxJsonDepth nested arrays parse. A million levels, or an unterminated deep field,
// raise ReadError instead of crashing the test.
TEST(ReadText, NestingPastTheLimitIsRefused) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(parse_json_text(ok));

  const std::size_t deep = 1'000'000;
  std::string text(deep, '[');
  text += std::string(deep, ']');
  EXPECT_THROW((void)read_text<std::vector<Json>>(text), ReadError);
  EXPECT_THROW(
      (void)read_text<DiscoveryConfig>("{\"auto_trust_clients\": [[[[" + std::string(200, '[')),
      ReadError);
  // A misspelt literal is also reported as ReadError, the same type the read errors use.
  EXPECT_THROW((void)read_text<DiscoveryConfig>("{\"auto_trust_clients\": tru}"), ReadError);
}

}  // namespace
}  // namespace quor::session::test
