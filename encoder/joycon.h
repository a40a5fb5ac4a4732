// Joy-Con datagrams: a sender on this machine reports a pair of Joy-Con controllers; each valid
// 52-byte datagram is copied into the button, stick and velocity fields of SharedHands.
#pragma once

#include <cstdint>
#include <span>
#include <thread>

#include "encoder/shared_hands_writer.h"

namespace kestrova::encoder {

inline constexpr std::uint32_t joyconMagic = 0x4A4F5943;  // "CYOJ" on the wire
inline constexpr std::size_t kJoyconPacketBytes = 52;
inline constexpr std::uint16_t kJoyconPort = 11002;

// Bytes 4..51 of an accepted datagram become SharedHands bytes 196..243, as they are. Accepted
// only from 127.0.0.1 (`sourceAddress` in host order), exactly 52 bytes long, with the magic
// first. True when it was written.
bool applyJoyconDatagram(SharedHandsWriter& hands, std::uint32_t sourceAddress,
                         std::span<const std::uint8_t> datagram);

// The receiver thread "torvenc-joycon" on UDP 127.0.0.1:`port`. When the socket cannot be
// opened it says so once and receives nothing; the encoder carries on.
class JoyconReceiver {
 public:
  JoyconReceiver(SharedHandsWriter& hands, std::uint16_t port = kJoyconPort);
  ~JoyconReceiver();
  JoyconReceiver(const JoyconReceiver&) = delete;
  JoyconReceiver& operator=(const JoyconReceiver&) = delete;

 private:
  SharedHandsWriter& hands_;
  int fd_ = -1;
  std::jthread thread_;  // last: stops before the socket closes
};

}  // namespace kestrova::encoder
