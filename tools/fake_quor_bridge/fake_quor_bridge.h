// What a test sees of the fake bridge: the values its exports return and a record of the calls
// they received. In-process tests reach it through fake_quor_control(); a process (Torvenc) is
// steered by environment variables read at qz_quor_start:
//   FAKE_QUOR_CONNECTED=1       qz_quor_connected returns true
//   FAKE_QUOR_START_FAILS=1     qz_quor_start returns false
//   FAKE_QUOR_RESTART_AFTER_SENDS=<n>  qz_quor_restart_needed returns true once n frames
//                               came through qz_quor_send
//   FAKE_QUOR_STREAM=<path>     each set_config / send call is appended to the file as
//                               one byte 'C' or 'S', one byte key flag, u64 LE length, bytes
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kestrova_quor_bridge.h"

struct FakeQuorCall {
  enum Kind { setConfig, send, haptics };
  Kind kind = send;
  std::vector<std::uint8_t> bytes;  // setConfig, send
  bool isKey = false;               // send
  double timestamp = 0;             // send
  std::uint32_t hand = 0;           // haptics
  float values[3] = {};             // haptics: duration, frequency, amplitude
};

struct FakeQuorControl {
  std::mutex mutex;
  // Guarded by mutex.
  InputSnapshot snapshot{};
  std::uint64_t inputSequence = 0;
  std::vector<FakeQuorCall> calls;
  int startCalls = 0;
  int restartChecks = 0;
  int restartAfter = 0;       // restart on this qz_quor_restart_needed call; 0: never
  int restartAfterSends = 0;  // restart once this many frames were sent; 0: never
  int sends = 0;

  std::atomic<bool> startResult{true};
  std::atomic<bool> connected{false};
  std::atomic<bool> idrRequested{false};
  std::atomic<float> ipd{0};
  std::atomic<std::uint32_t> linkTrouble{0};
};

extern "C" {
// The one control record of the loaded fake.
KESTROVA_QUOR_EXPORT FakeQuorControl* fake_quor_control(void);
// Back to the state of a fresh load.
KESTROVA_QUOR_EXPORT void fake_quor_reset(void);
}
