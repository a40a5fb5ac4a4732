// The exported C interface of libkestrova_quor_bridge: the only entry points the encoder binds
// (by name, after loading the library at run time) and the one record that crosses the library
// boundary. No export reports an error: before qz_quor_start, or given a null pointer, each
// returns its neutral value (false, 0, the caller's own `since`) or does nothing. Buffers passed
// in are copied before the call returns; every export may be called from any thread.
// The header reads as C as well as C++, so a C embedder can bind the library too.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define KESTROVA_QUOR_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define KESTROVA_QUOR_STATIC_ASSERT static_assert
#else
#define KESTROVA_QUOR_STATIC_ASSERT _Static_assert
#endif

// The headset's latest poses and input, copied whole by qz_quor_input. Little-endian, natural
// alignment, no padding: the encoder moves it field by field into the shared frame memory.
typedef struct InputSnapshot {
  double sample_time;  // seconds of the tracking update that last wrote the snapshot
  // Column-major 4x4: rotation in columns 1-3, (x, y, z, 1) in metres in column 4.
  float head_transform[16];
  float left_transform[16];
  float right_transform[16];
  float left_linear_velocity[3];  // m/s
  float right_linear_velocity[3];
  float left_angular_velocity[3];  // rad/s
  float right_angular_velocity[3];
  float left_stick_x;
  float left_stick_y;
  float right_stick_x;
  float right_stick_y;
  float left_eye_tangents[4];  // left, right, down, up
  float right_eye_tangents[4];
  uint32_t right_buttons;  // bits 0-4
  uint32_t left_buttons;   // bits 8-12
  uint8_t head_present;
  uint8_t left_present;
  uint8_t right_present;
  uint8_t left_trigger;  // 0-255
  uint8_t right_trigger;
  uint8_t left_grip;
  uint8_t right_grip;
  uint8_t eye_tangents_valid;  // 0 until the first accepted field of view
} InputSnapshot;

#define KESTROVA_INPUT_SNAPSHOT_BYTES 312
KESTROVA_QUOR_STATIC_ASSERT(sizeof(InputSnapshot) == KESTROVA_INPUT_SNAPSHOT_BYTES, "size");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, sample_time) == 0, "sample_time");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, head_transform) == 8, "head_transform");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_transform) == 72, "left_transform");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_transform) == 136, "right_transform");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_linear_velocity) == 200,
                            "left_linear_velocity");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_linear_velocity) == 212,
                            "right_linear_velocity");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_angular_velocity) == 224,
                            "left_angular_velocity");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_angular_velocity) == 236,
                            "right_angular_velocity");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_stick_x) == 248, "left_stick_x");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_stick_y) == 252, "left_stick_y");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_stick_x) == 256, "right_stick_x");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_stick_y) == 260, "right_stick_y");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_eye_tangents) == 264, "left_eye_tangents");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_eye_tangents) == 280,
                            "right_eye_tangents");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_buttons) == 296, "right_buttons");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_buttons) == 300, "left_buttons");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, head_present) == 304, "head_present");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_present) == 305, "left_present");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_present) == 306, "right_present");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_trigger) == 307, "left_trigger");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_trigger) == 308, "right_trigger");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, left_grip) == 309, "left_grip");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, right_grip) == 310, "right_grip");
KESTROVA_QUOR_STATIC_ASSERT(offsetof(InputSnapshot, eye_tangents_valid) == 311,
                            "eye_tangents_valid");

#ifdef __cplusplus
inline constexpr size_t kInputSnapshotBytes = KESTROVA_INPUT_SNAPSHOT_BYTES;

// Button bits: the right controller's in `right_buttons`, the left controller's shifted up by 8
// in `left_buttons`. All other bits are 0.
inline constexpr uint32_t kQuorButtonA = 1u << 0;
inline constexpr uint32_t kQuorButtonB = 1u << 1;
inline constexpr uint32_t kQuorButtonRightStickClick = 1u << 2;
inline constexpr uint32_t kQuorButtonRightStickTouch = 1u << 3;
inline constexpr uint32_t kQuorButtonRightSystem = 1u << 4;
inline constexpr uint32_t kQuorButtonX = 1u << 8;
inline constexpr uint32_t kQuorButtonY = 1u << 9;
inline constexpr uint32_t kQuorButtonLeftStickClick = 1u << 10;
inline constexpr uint32_t kQuorButtonLeftStickTouch = 1u << 11;
inline constexpr uint32_t kQuorButtonLeftMenu = 1u << 12;

extern "C" {
#endif

// Starts the bridge once (later calls return true and change nothing). `data_dir` may be null.
KESTROVA_QUOR_EXPORT bool qz_quor_start(const char* data_dir);
// One encoded HEVC frame in Annex-B form; `timestamp` in seconds of the headset clock.
KESTROVA_QUOR_EXPORT void qz_quor_send(const uint8_t* bytes, int64_t count, bool is_key,
                                       double timestamp);
// The codec parameter sets (VPS, SPS, PPS), each behind an Annex-B start code.
KESTROVA_QUOR_EXPORT void qz_quor_set_config(const uint8_t* bytes, int64_t count);
// Copies a snapshot newer than `since` into the 312 bytes at `destination` and returns its
// sequence; returns `since` when nothing newer exists.
KESTROVA_QUOR_EXPORT uint64_t qz_quor_input(void* destination, uint64_t since);
KESTROVA_QUOR_EXPORT bool qz_quor_connected(void);
// Takes (and clears) the headset's key-frame request.
KESTROVA_QUOR_EXPORT bool qz_quor_take_idr_request(void);
// True when the encoder should end (status 75) and be started again. Reads the session file.
KESTROVA_QUOR_EXPORT bool qz_quor_restart_needed(void);
// The headset's interpupillary distance in metres; 0 until known.
KESTROVA_QUOR_EXPORT float qz_quor_ipd(void);
// One vibration request; `hand` 0 is the left controller, anything else the right.
KESTROVA_QUOR_EXPORT void qz_quor_haptics(uint32_t hand, float duration_s, float frequency_hz,
                                          float amplitude);
// Loss score since the last call (key-frame requests, plus 2 for a second of video with slow or
// missing client statistics); reading it resets the counters.
KESTROVA_QUOR_EXPORT uint32_t qz_quor_link_trouble(void);
// The headset's refresh rate from the session file; 0 when unknown.
KESTROVA_QUOR_EXPORT float qz_quor_refresh_hz(void);

#ifdef __cplusplus
}  // extern "C"

// The signatures as the encoder binds them.
using QzQuorStartFn = decltype(&qz_quor_start);
using QzQuorSendFn = decltype(&qz_quor_send);
using QzQuorSetConfigFn = decltype(&qz_quor_set_config);
using QzQuorInputFn = decltype(&qz_quor_input);
using QzQuorConnectedFn = decltype(&qz_quor_connected);
using QzQuorTakeIdrRequestFn = decltype(&qz_quor_take_idr_request);
using QzQuorRestartNeededFn = decltype(&qz_quor_restart_needed);
using QzQuorIpdFn = decltype(&qz_quor_ipd);
using QzQuorHapticsFn = decltype(&qz_quor_haptics);
using QzQuorLinkTroubleFn = decltype(&qz_quor_link_trouble);
using QzQuorRefreshHzFn = decltype(&qz_quor_refresh_hz);

inline constexpr const char* kQuorBridgeLibraryName = "libkestrova_quor_bridge.so";
#endif
