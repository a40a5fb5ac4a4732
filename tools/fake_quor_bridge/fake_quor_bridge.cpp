// A fake streaming bridge: the exports of libkestrova_quor_bridge over a control record that
// tests set and read (fake_quor_bridge.h).
#include "tools/fake_quor_bridge/fake_quor_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// One record per loaded library, built on first use and shared by the fake exports and by tests
// through fake_quor_control.
FakeQuorControl& control() {
  static FakeQuorControl instance;
  return instance;
}

// The file that send and set_config records are appended to; empty means no file is written.
std::string streamPath;  // guarded by control().mutex

// Marked maybe_unused because their only callers are compiled under FAKE_QUOR_REQUIRED or
// FAKE_QUOR_OPTIONAL.
[[maybe_unused]] bool envIs(const char* name, const char* value) {
  const char* text = std::getenv(name);
  return text != nullptr && std::strcmp(text, value) == 0;
}

// Called with control().mutex held.
[[maybe_unused]] void record(FakeQuorCall call) {
  // Haptics calls go only into the in-memory list, never into the file.
  if (!streamPath.empty() && call.kind != FakeQuorCall::haptics) {
    // Opening in append mode for each call and closing after writing leaves every record complete
    // on disk once the call returns, so the file can be read while the process runs.
    if (std::FILE* file = std::fopen(streamPath.c_str(), "ab")) {
      const char kind = call.kind == FakeQuorCall::setConfig ? 'C' : 'S';
      const std::uint8_t key = call.isKey ? 1 : 0;
      std::uint8_t length[8];
      // The length goes low byte first: a send of 300 bytes writes 2C 01 and then six zero bytes.
      for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(call.bytes.size() >> (8 * i));
      std::fwrite(&kind, 1, 1, file);
      std::fwrite(&key, 1, 1, file);
      std::fwrite(length, 1, 8, file);
      std::fwrite(call.bytes.data(), 1, call.bytes.size(), file);
      std::fclose(file);
    }
  }
  control().calls.push_back(std::move(call));
}

[[maybe_unused]] std::vector<std::uint8_t> copyOf(const std::uint8_t* bytes, std::int64_t count) {
  // A null pointer or a count of zero or less gives an empty payload.
  if (bytes == nullptr || count <= 0) return {};
  return std::vector<std::uint8_t>(bytes, bytes + count);
}

}  // namespace

extern "C" {

FakeQuorControl* fake_quor_control(void) {
  return &control();
}

// The atomics are reset under the mutex too, and stream recording stops until the next start reads
// FAKE_QUOR_STREAM again.
void fake_quor_reset(void) {
  FakeQuorControl& c = control();
  std::lock_guard lock(c.mutex);
  c.snapshot = InputSnapshot{};
  c.inputSequence = 0;
  c.calls.clear();
  c.startCalls = 0;
  c.restartChecks = 0;
  c.restartAfter = 0;
  c.restartAfterSends = 0;
  c.sends = 0;
  c.startResult = true;
  c.connected = false;
  c.idrRequested = false;
  c.ipd = 0;
  c.linkTrouble = 0;
  streamPath.clear();
}

#if FAKE_QUOR_REQUIRED

bool qz_quor_start(const char*) {
  FakeQuorControl& c = control();
  std::lock_guard lock(c.mutex);
  ++c.startCalls;
  // The environment can only make start fail and mark the link connected; it never turns either
  // back, so values set by a test or by reset otherwise stand.
  if (envIs("FAKE_QUOR_START_FAILS", "1")) c.startResult = false;
  if (envIs("FAKE_QUOR_CONNECTED", "1")) c.connected = true;
  if (const char* after = std::getenv("FAKE_QUOR_RESTART_AFTER_SENDS")) {
    c.restartAfterSends = std::atoi(after);
  }
  if (const char* path = std::getenv("FAKE_QUOR_STREAM")) streamPath = path;
  return c.startResult;
}

void qz_quor_send(const std::uint8_t* bytes, std::int64_t count, bool is_key, double timestamp) {
  // A null payload is dropped without being counted as a send.
  if (bytes == nullptr) return;
  std::lock_guard lock(control().mutex);
  FakeQuorCall call;
  call.kind = FakeQuorCall::send;
  call.bytes = copyOf(bytes, count);
  call.isKey = is_key;
  call.timestamp = timestamp;
  // This count drives the sends-based check in qz_quor_restart_needed.
  ++control().sends;
  record(std::move(call));
}

void qz_quor_set_config(const std::uint8_t* bytes, std::int64_t count) {
  if (bytes == nullptr) return;
  std::lock_guard lock(control().mutex);
  FakeQuorCall call;
  call.kind = FakeQuorCall::setConfig;
  call.bytes = copyOf(bytes, count);
  record(std::move(call));
}

std::uint64_t qz_quor_input(void* destination, std::uint64_t since) {
  FakeQuorControl& c = control();
  std::lock_guard lock(c.mutex);
  // With since 3 and sequence 3 nothing is copied and 3 comes back; once the sequence becomes 4
  // the whole snapshot is copied and 4 returned, so destination must hold a full InputSnapshot.
  if (destination == nullptr || c.inputSequence == since) return since;
  std::memcpy(destination, &c.snapshot, sizeof c.snapshot);
  return c.inputSequence;
}

bool qz_quor_connected(void) {
  return control().connected;
}

bool qz_quor_take_idr_request(void) {
  // exchange reads and clears in one step, so each request is reported to one call only.
  return control().idrRequested.exchange(false);
}

bool qz_quor_restart_needed(void) {
  FakeQuorControl& c = control();
  std::lock_guard lock(c.mutex);
  // Every call counts, even one that answers false; with restartAfter 3 the third call and every
  // later one return true until reset.
  ++c.restartChecks;
  return (c.restartAfter > 0 && c.restartChecks >= c.restartAfter) ||
         (c.restartAfterSends > 0 && c.sends >= c.restartAfterSends);
}

float qz_quor_refresh_hz(void) {
  return 0;
}

#endif

#if FAKE_QUOR_OPTIONAL

float qz_quor_ipd(void) {
  return control().ipd;
}

void qz_quor_haptics(std::uint32_t hand, float duration_s, float frequency_hz, float amplitude) {
  std::lock_guard lock(control().mutex);
  FakeQuorCall call;
  call.kind = FakeQuorCall::haptics;
  call.hand = hand;
  call.values[0] = duration_s;
  call.values[1] = frequency_hz;
  call.values[2] = amplitude;
  record(std::move(call));
}

std::uint32_t qz_quor_link_trouble(void) {
  // Reported once and cleared to 0 in the same atomic step.
  return control().linkTrouble.exchange(0);
}

#endif

}  // extern "C"
