// Joy-Con datagrams into SharedHands: a real loopback socket for the receiver, the acceptance
// rules as a table, and the button words shared with the headset's writers.
#include "encoder/joycon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "encoder/log.h"
#include "tests/support/test_support.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using kestrova::testing::TempDir;

constexpr std::uint32_t kLoopback = 0x7F000001;

// A valid datagram: the magic, then bytes 4..51 numbered so every position is recognisable.
std::vector<std::uint8_t> joyconDatagram(std::uint32_t rightButtons = 0,
                                         std::uint32_t leftButtons = 0) {
  // Sized to kJoyconPacketBytes, the length the rejection cases step one byte either side of.
  // Bytes from 4 on get i*5+1, wrapping at 256 (byte 20 holds 101, byte 60 holds 45), so a byte
  // copied to the wrong place shows up.
  std::vector<std::uint8_t> d(kJoyconPacketBytes);
  const std::uint8_t magic[4] = {'C', 'Y', 'O', 'J'};
  std::memcpy(d.data(), magic, 4);
  for (std::size_t i = 4; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 5 + 1);
  // Copied after the fill, so the two button words replace the pattern in bytes 4..11, in the
  // machine's byte order.
  std::memcpy(d.data() + 4, &rightButtons, 4);
  std::memcpy(d.data() + 8, &leftButtons, 4);
  return d;
}

// Maps a shared frame file in a temporary directory and builds a SharedHandsWriter whose clock
// reads `now`. Tests move `now` by hand, so timing is exact and nothing sleeps.
class JoyconTest : public ::testing::Test {
 protected:
  JoyconTest()
      : opened(createSharedFrameMemory(dir / "vr_shared_frame.dat")),
        hands(memory(), [this] { return now; }) {
    // Something in every byte, so a stray write shows.
    hands.write([this](SharedHands& h) {
      // Fill every byte with 0xAB, so a write outside the expected range differs from `before`.
      std::memset(&h, 0xAB, sizeof h);
      // Then clear both button words and merge them as a headset report, so each test starts with
      // no button held by either source.
      h.rightButtons = h.leftButtons = 0;  // the headset holds no button
      hands.mergeButtons(h, ButtonSource::headset);
    });
    // Snapshot taken after the setup write; every later comparison of the record is against these
    // bytes.
    before.assign(record(), record() + sizeof(SharedHands));
  }
  SharedFrameMemory& memory() { return *opened.mapping.memory(); }
  const std::uint8_t* record() { return reinterpret_cast<const std::uint8_t*>(&memory().hands); }
  std::uint32_t poseSequence() { return memory().header.poseSequence; }

  // One write of the button words by `source`, as the headset's writers and the Joy-Con
  // receiver make them.
  void writeButtons(ButtonSource source, std::uint32_t right, std::uint32_t left) {
    if (source == ButtonSource::joycon) {
      ASSERT_TRUE(applyJoyconDatagram(hands, kLoopback, joyconDatagram(right, left)));
      return;
    }
    hands.write([&](SharedHands& h) {
      h.rightButtons = right;
      h.leftButtons = left;
      hands.mergeButtons(h, ButtonSource::headset);
    });
  }
  std::pair<std::uint32_t, std::uint32_t> words() {
    return {memory().hands.rightButtons, memory().hands.leftButtons};
  }

  TempDir dir;
  // Starts at a fixed point one hour after the clock's epoch; only the gaps between writes matter
  // to the tests.
  SharedHandsWriter::Clock::time_point now = SharedHandsWriter::Clock::time_point{} + 1h;
  SharedMapResult opened;
  SharedHandsWriter hands;
  std::vector<std::uint8_t> before;
};

// Goes through a real UDP socket and the receiver's own thread, not applyJoyconDatagram directly.
TEST_F(JoyconTest, DatagramFromLoopbackChangesBytes196To243Only) {
  const std::uint16_t port = kestrova::testing::freeUdpPort();
  JoyconReceiver receiver(hands, port);
  const std::uint32_t sequence = poseSequence();

  const std::vector<std::uint8_t> datagram = joyconDatagram(0x1F, 0x1F00);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(datagram.size()));
  ::close(fd);
  // The receiver handles the datagram on its own thread, so poll the sequence; the 10 s deadline
  // bounds a lost datagram and the assertion below reports it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (poseSequence() == sequence && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // One applied datagram advances the pose sequence by exactly two.
  ASSERT_EQ(poseSequence(), sequence + 2);

  // Record byte i holds datagram byte i-192. Record byte 196 is datagram byte 4, the low byte of
  // the right button word, and 48 bytes are copied in all. Every other byte must still match the
  // snapshot.
  for (std::size_t i = 0; i < sizeof(SharedHands); ++i) {
    if (i >= 196 && i < 244) {
      EXPECT_EQ(record()[i], datagram[i - 192]) << i;
    } else {
      EXPECT_EQ(record()[i], before[i]) << i;
    }
  }
}

struct RejectCase {
  const char* name;
  std::uint32_t source;
  std::vector<std::uint8_t> datagram;
};
class JoyconRejected : public JoyconTest, public ::testing::WithParamInterface<RejectCase> {};

// A refused datagram returns false, leaves the pose sequence alone and leaves every byte of the
// record as it was.
TEST_P(JoyconRejected, ChangesNothing) {
  const std::uint32_t sequence = poseSequence();
  EXPECT_FALSE(applyJoyconDatagram(hands, GetParam().source, GetParam().datagram));
  EXPECT_EQ(poseSequence(), sequence);
  EXPECT_EQ(std::memcmp(record(), before.data(), before.size()), 0);
}

// These helpers take the datagram by value, so each case edits its own copy.
std::vector<std::uint8_t> withByte(std::vector<std::uint8_t> d) {
  d.push_back(0);
  return d;
}
std::vector<std::uint8_t> withoutByte(std::vector<std::uint8_t> d) {
  d.pop_back();
  return d;
}
std::vector<std::uint8_t> withMagic(std::vector<std::uint8_t> d, const char* magic) {
  std::memcpy(d.data(), magic, 4);
  return d;
}

// Four refusals: a source other than kLoopback, one byte too many, one byte too few, and the magic
// bytes in the opposite order.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, JoyconRejected,
    ::testing::Values(RejectCase{"FromTheNetwork", 0xC0A80105, joyconDatagram()},
                      RejectCase{"FiftyThreeBytes", kLoopback, withByte(joyconDatagram())},
                      RejectCase{"FiftyOneBytes", kLoopback, withoutByte(joyconDatagram())},
                      RejectCase{"MagicInReadingOrder", kLoopback,
                                 withMagic(joyconDatagram(), "JOYC")}),
    [](const auto& info) { return std::string(info.param.name); });

// Each source's bits are merged apart from the other's. A headset write of zeros leaves the
// Joy-Con's X set, and only the Joy-Con's own empty report clears it.
TEST_F(JoyconTest, HeadsetAndJoyconButtonsDoNotClearEachOther) {
  writeButtons(ButtonSource::headset, 0x1, 0);   // A on the headset
  writeButtons(ButtonSource::joycon, 0, 0x100);  // X on the Joy-Con
  EXPECT_EQ(words(), std::make_pair(0x1u, 0x100u));
  now += 10ms;
  writeButtons(ButtonSource::headset, 0, 0);  // the headset keeps reporting: X stays pressed
  EXPECT_EQ(words(), std::make_pair(0u, 0x100u));
  now += 10ms;
  writeButtons(ButtonSource::joycon, 0, 0);
  EXPECT_EQ(words(), std::make_pair(0u, 0u));
}

constexpr auto kHeadsetPeriod = 11ms;  // poses at 90 Hz
constexpr auto kJoyconPeriod = 16ms;   // a Joy-Con sender at 60 Hz

ButtonSource otherThan(ButtonSource source) {
  return source == ButtonSource::joycon ? ButtonSource::headset : ButtonSource::joycon;
}
std::chrono::milliseconds periodOf(ButtonSource source) {
  return source == ButtonSource::joycon ? kJoyconPeriod : kHeadsetPeriod;
}

struct HolderCase {
  const char* name;
  ButtonSource holder;  // holds A; the other source reports no button
};

class ButtonHolder : public JoyconTest, public ::testing::WithParamInterface<HolderCase> {};

// The source holding A stops writing; the other one carries on alone for half a second.
TEST_P(ButtonHolder, ReleasesOnceItsSourceFallsSilentFor250Ms) {
  const ButtonSource holder = GetParam().holder, other = otherThan(holder);
  writeButtons(holder, 0x1, 0);
  const auto stopped = now;
  while (now - stopped < 500ms) {
    now += periodOf(other);
    writeButtons(other, 0, 0);
    const bool held = now - stopped < 250ms;
    ASSERT_EQ(words().first, held ? 0x1u : 0u)
        << (now - stopped).count() / 1000000 << " ms after the last write of the holder";
  }
}

// Both write at their usual rates, each at its own pace: A never flickers off.
TEST_P(ButtonHolder, StaysHeldWhileBothSourcesKeepWriting) {
  const ButtonSource holder = GetParam().holder;
  writeButtons(holder, 0x1, 0);
  // The first writes are offset by 3 and 8 ms so the two periods interleave. When two writes fall
  // at the same moment, the headset goes first because of the <=.
  auto nextHeadset = now + 3ms, nextJoycon = now + 8ms;
  const auto end = now + 3s;
  while (now < end) {
    const ButtonSource source =
        nextHeadset <= nextJoycon ? ButtonSource::headset : ButtonSource::joycon;
    auto& next = source == ButtonSource::headset ? nextHeadset : nextJoycon;
    now = next;
    next += periodOf(source);
    writeButtons(source, source == holder ? 0x1u : 0u, 0);
    // A must read as held after every write, including those from the source that reports no
    // button.
    ASSERT_EQ(words().first, 0x1u) << "after a write of source " << static_cast<int>(source);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ButtonHolder,
                         ::testing::Values(HolderCase{"Joycon", ButtonSource::joycon},
                                           HolderCase{"Headset", ButtonSource::headset}),
                         [](const auto& info) { return std::string(info.param.name); });

// Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads it back.
// The receiver is then built and destroyed while that port is occupied, and must log exactly one
// line.
TEST_F(JoyconTest, PortTakenSaysSoOnceAndReceivesNothing) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<std::string> lines;
  LogSink previous = setLogSink([&](const std::string& l) { lines.push_back(l); });
  { JoyconReceiver receiver(hands, ntohs(address.sin_port)); }
  setLogSink(previous);
  ::close(fd);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Joy-Con receiver off: cannot listen on 127.0.0.1:" +
                          std::to_string(ntohs(address.sin_port)) + ": Address already in use");
}

}  // namespace
}  // namespace kestrova::encoder
