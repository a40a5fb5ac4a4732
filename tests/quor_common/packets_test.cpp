/*
 * Tests the binary wire format of client and server packets by comparing against bytes built by
 * hand. Variant indices and lengths are little-endian integers, and strings and buffers carry a
 * u64 length prefix. Decoding refuses bad variant indices, option tags, bools, UTF-8 and truncated
 * input with a WireError whose message is checked. Encoding must round-trip through decoding, and
 * the size functions must match the writer byte for byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor/common/common.h"
#include "tests/support/test_support.h"

namespace quor::common {
namespace {

using kestrova::testing::PrintTo;
using Bytes = std::vector<std::uint8_t>;

// These helpers build expected wire bytes: cat joins pieces, integers are written little-endian,
// and text is a u64 byte count followed by the bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u32le(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
Bytes u64le(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(v >> (8 * i));
  return b;
}
Bytes text(const std::string& s) {
  return cat({u64le(s.size()), Bytes(s.begin(), s.end())});
}

// Returns the WireError message from decoding a client control packet, or an empty string when
// decoding succeeds, so empty means the bytes were accepted.
std::string decode_error(const Bytes& b) {
  try {
    decode_client_control_packet(b);
  } catch (const WireError& e) {
    return e.what();
  }
  return "";
}

TEST(ClientConnectionResult, StandbyDecodesAndAThirdVariantIsRefused) {
  EXPECT_TRUE(
      std::holds_alternative<ClientStandby>(decode_client_connection_result(Bytes{1, 0, 0, 0})));
  try {
    // The variant index is a u32; 1 selects ClientStandby, while 2 lies past the two variants and
    // names the bound in its message.
    decode_client_connection_result(Bytes{2, 0, 0, 0});
    FAIL();
  } catch (const WireError& e) {
    EXPECT_STREQ(e.what(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  }
}

TEST(ClientConnectionResult, AcceptedRoundTripsWithCapabilitiesAndIpv6) {
  ConnectionAccepted a;
  a.client_protocol_id = protocol_id();
  a.display_name = "Quest 3";
  a.server_ip = *IpAddress::parse("fe80::1");
  a.streaming_capabilities =
      VideoStreamingCapabilitiesLegacy{2064, 2208, {72, 90, -123, -125}, 48000};
  ClientConnectionResult in = a;
  EXPECT_EQ(decode_client_connection_result(encode(in)), in);
  EXPECT_EQ(a.server_ip.to_string(), "fe80::1");
  EXPECT_EQ(IpAddress::v4(192, 168, 1, 2).to_string(), "192.168.1.2");
}

TEST(ClientControlPacket, LogPacketCarriesTheSeverityByDeclarationIndex) {
  // u32 9 selects the Log variant, the next u32 is the severity's index in declaration order, and
  // then comes the length-prefixed message.
  auto p = decode_client_control_packet(cat({u32le(9), u32le(2), text("hello")}));
  ASSERT_TRUE(std::holds_alternative<Log>(p));
  EXPECT_EQ(std::get<Log>(p).level, LogSeverity::Info);
  EXPECT_EQ(std::get<Log>(p).message, "hello");
  // Index 0 is Error even though Error has the highest level.
  auto e = decode_client_control_packet(cat({u32le(9), u32le(0), text("x")}));
  EXPECT_EQ(std::get<Log>(e).level, LogSeverity::Error);
}

TEST(ClientControlPacket, PlayspaceSizeHasItsExactBytes) {
  EXPECT_EQ(encode(ClientControlPacket{PlayspaceSize{}}), (Bytes{0, 0, 0, 0, 0}));
  // Variant index 0, option tag byte 1, then 2.0f as 00 00 00 40 and 3.0f as 00 00 40 40. The
  // absent size is only the index and tag 0, which is five bytes.
  Bytes present = {0, 0, 0, 0, 1, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40};
  EXPECT_EQ(encode(ClientControlPacket{PlayspaceSize{std::pair{2.0f, 3.0f}}}), present);
  EXPECT_EQ(std::get<PlayspaceSize>(decode_client_control_packet(present)).size,
            (std::pair{2.0f, 3.0f}));
}

struct BadBody {
  const char* name;
  Bytes body;
  const char* error;  // empty: any error
};

class ClientControlPacketRefuses : public ::testing::TestWithParam<BadBody> {};

TEST_P(ClientControlPacketRefuses, TheWholeRecord) {
  std::string err = decode_error(GetParam().body);
  ASSERT_FALSE(err.empty());
  // A row with an empty error checks only that decoding fails.
  if (*GetParam().error) {
    EXPECT_EQ(err, GetParam().error);
  }
}

// Each body breaks one rule after valid leading fields. Examples are an option tag of 2, a bool
// byte of 2 after a u64 and an f32 zero, a button value index past its two variants, a severity
// index of 4, and a one-byte string 0xFF. The huge button count and the empty body both end with
// the decoder running out of bytes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ClientControlPacketRefuses,
    ::testing::Values(
        BadBody{"IndexTwelve",
                {12, 0, 0, 0},
                "invalid value: integer `12`, expected variant index 0 <= i < 12"},
        BadBody{"OptionalTagTwo",
                {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0},
                "tag for enum is not valid, found 2"},
        BadBody{"BoolByteTwo", cat({u32le(5), u64le(1), u32le(0), Bytes{2}}),
                "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        BadBody{"ButtonValueIndexTwo", cat({u32le(7), u64le(1), u64le(9), u32le(2), Bytes{0}}),
                "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        BadBody{"LogSeverityFour", cat({u32le(9), u32le(4), text("x")}),
                "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        BadBody{"InvalidUtf8", cat({u32le(10), u64le(1), Bytes{0xFF}}), "string is not valid utf8"},
        BadBody{"HugeButtonCount", cat({u32le(7), u64le(UINT64_MAX / 2)}),
                "failed to fill whole buffer"},
        BadBody{"Empty", {}, "failed to fill whole buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills optional and nested fields, namely device motions, a hand skeleton joint, an eye gaze and
// lip expression values, so the round trip covers present values and not only defaults.
Tracking full_tracking() {
  Tracking t;
  t.target_timestamp = {12, 345};
  DeviceMotion m;
  m.pose.position = {1, 2, 3};
  m.linear_velocity = {0.5f, 0, 0};
  t.device_motions = {{hash_path_id("/user/head"), m}, {7, DeviceMotion{}}};
  HandSkeleton hand;
  hand[25].position.x = 4;
  t.hand_skeletons[1] = hand;
  t.face_data.eye_gazes[0] = Pose{};
  t.face_data.htc_lip_expression = std::vector<float>{0.25f, 1};
  return t;
}

// Every client packet and stream payload survives a round trip, and every proper prefix of its
// encoding is refused rather than read as something shorter.
TEST(Records, RoundTripAndEveryTruncationFails) {
  // One value of each of the twelve client control packet variants that the index bound in the
  // refusal table allows.
  std::vector<ClientControlPacket> packets = {
      PlayspaceSize{std::pair{1.5f, 2.5f}},
      KeyframeRequest{},
      Signal2{},
      Signal3{},
      ViewsConfig{0.063f, {Fov{-1, 1, 1, -1}, Fov{-0.9f, 1.1f, 1, -1}}},
      Battery{3, 0.75f, true},
      VideoError{},
      Buttons{{{1, true}, {2, 0.5f}}},
      InteractionProfile{4, 5},
      Log{LogSeverity::Warning, "w"},
      Reserved{"{}"},
      ReservedBuffer{{1, 2, 3}}};
  for (const auto& p : packets) {
    Bytes b = encode(p);
    // encoded_size must agree with encode's output so callers can size buffers in advance.
    EXPECT_EQ(b.size(), encoded_size(p));
    EXPECT_EQ(decode_client_control_packet(b), p) << p.index();
    // Every prefix, from empty up to one byte short, must throw, so no shorter encoding can be
    // read as some other valid packet.
    for (std::size_t n = 0; n < b.size(); ++n) {
      EXPECT_THROW(decode_client_control_packet(Bytes(b.begin(), b.begin() + n)), WireError)
          << "variant " << p.index() << " prefix " << n;
    }
  }
  Tracking t = full_tracking();
  Bytes tb = encode(t);
  EXPECT_EQ(decode<Tracking>(tb), t);
  // A step of 7 keeps the number of decodes small while still trying cut points across the whole
  // record.
  for (std::size_t n = 0; n < tb.size(); n += 7) {
    EXPECT_THROW(decode<Tracking>(Bytes(tb.begin(), tb.begin() + n)), WireError);
  }
}

TEST(Records, TrailingBytesAreIgnored) {
  // Index 1 needs no body; the decoder reads only what the variant requires and leaves the two
  // extra bytes unread.
  Bytes b = {1, 0, 0, 0, 0xAA, 0xBB};
  EXPECT_TRUE(std::holds_alternative<KeyframeRequest>(decode_client_control_packet(b)));
}

TEST(Records, FixedSizes) {
  Tracking empty;
  EXPECT_EQ(encode(empty).size(), 27u);
  EXPECT_EQ(encode(ClientStatistics{}).size(), 84u);
  // 28 bytes are the leading u64 9, a 12-byte duration, and two further 4-byte fields.
  HapticsPacket h{9, {0, 50'000'000}, 160, 0.5f};
  Bytes hb = write_haptics_packet(h);
  ASSERT_EQ(hb.size(), 28u);
  // The duration sits after the u64 as u64 seconds 0 and u32 nanoseconds 50,000,000.
  EXPECT_EQ(Bytes(hb.begin() + 8, hb.begin() + 20), cat({u64le(0), u32le(50'000'000)}));
  EXPECT_EQ(decode<HapticsPacket>(hb), h);
  StreamConfigRecord s{"{\"a\":1}", "{}"};
  // Each string adds a u64 length plus its bytes: 7 for the JSON object and 2 for the empty one.
  EXPECT_EQ(encode(s).size(), 16u + 7 + 2);
  EXPECT_EQ(decode<StreamConfigRecord>(encode(s)), s);
}

TEST(ServerControlMessage, SizeFunctionAgreesWithTheWriter) {
  ServerControlMessage cfg = DecoderConfig{CodecType::Hevc, Bytes(10, 0x42)};
  // 26 bytes are the u32 index 1, the u32 codec index 1, the u64 length 10 and the ten payload
  // bytes.
  ASSERT_EQ(server_control_packet_size(cfg), 26u);
  Bytes out(26);
  encode_server_control_packet(cfg, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), cat({u32le(1), u32le(1), u64le(10)}));
  EXPECT_EQ(decode<ServerControlMessage>(out), cfg);

  // Messages without a body are only their 4-byte index. TimeSpan adds a u64 and a u32, Reserved
  // "abc" is 4 + 8 + 3, and ReservedBuffer of two bytes is 4 + 8 + 2.
  std::vector<std::pair<ServerControlMessage, std::size_t>> sizes = {
      {StartStream{}, 4},     {Restarting{}, 4},     {KeepAlive{}, 4},
      {TimeSpan{{1, 2}}, 16}, {Reserved{"abc"}, 15}, {ReservedBuffer{{0, 0}}, 14}};
  for (const auto& [m, size] : sizes) {
    EXPECT_EQ(server_control_packet_size(m), size);
    EXPECT_EQ(decode<ServerControlMessage>(encode(m)), m);
  }
  // A buffer one byte shorter than server_control_packet_size reports makes the writer throw a
  // WireError.
  Bytes small(25);
  EXPECT_THROW(encode_server_control_packet(cfg, small), WireError);
}

}  // namespace
}  // namespace quor::common
