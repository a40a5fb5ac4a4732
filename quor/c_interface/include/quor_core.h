/* The streaming core's plain C interface: lets a host program other than the streaming bridge run
 * the Quor server core. Exported from libkestrova_quor_bridge.so; compiles as C11 and as C++.
 *
 * Every function may be called from any thread and never unwinds into the caller. Calls that
 * forward to the core (quor_start_connection to quor_duration_until_next_vsync) do nothing and
 * return false before quor_initialize and after quor_shutdown, leaving output records untouched;
 * quor_get_buttons, quor_get_settings_json, quor_path_to_id, quor_get_time_ns and the logging
 * functions work without a core. A null pointer where a record or text is expected makes a call
 * do nothing (and return false or 0).
 *
 * Times are u64 nanoseconds. Records are little-endian with natural alignment; f32 is IEEE single
 * precision. The offsets below are fixed; the static assertions at the end check them. */
#ifndef QUOR_CORE_H
#define QUOR_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUOR_API __attribute__((visibility("default")))
#else
#define QUOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Orientation quaternion (x, y, z, w), then position (x, y, z) in metres: 28 bytes. */
typedef struct QuorPose {
  float orientation[4];
  float position[3];
} QuorPose;

/* View angles in radians; for a normal view left and down are negative. */
typedef struct QuorFov {
  float left;
  float right;
  float up;
  float down;
} QuorFov;

/* Event tags: byte 0 of a QuorEvent. */
enum {
  QUOR_EVENT_CLIENT_CONNECTED = 0,
  QUOR_EVENT_CLIENT_DISCONNECTED = 1,
  QUOR_EVENT_BATTERY = 2,
  QUOR_EVENT_PLAYSPACE_SYNC = 3,
  QUOR_EVENT_VIEW_PARAMS = 4,
  QUOR_EVENT_TRACKING_UPDATED = 5,
  QUOR_EVENT_BUTTONS = 6, /* the entries wait for quor_get_buttons */
  QUOR_EVENT_REQUEST_IDR = 7,
  QUOR_EVENT_CAPTURE_FRAME = 8,
  QUOR_EVENT_RESTART_STEAMVR = 9,
  QUOR_EVENT_SHUTDOWN_STEAMVR = 10
};

/* One core event (at least 92 bytes). Read `tag`, then the member it names; tags without a
 * member carry no payload. */
typedef union QuorEvent {
  uint8_t tag;
  struct {
    uint8_t tag;
    uint64_t device_id; /* offset 8: path id */
    float gauge_value;  /* offset 16: 0 to 1 */
    uint8_t is_plugged; /* offset 20: 0 or 1 */
  } battery;
  struct {
    uint8_t tag;
    float width; /* offset 4 */
    float height;
  } playspace_sync;
  struct {
    uint8_t tag;
    QuorPose view_poses[2]; /* offset 4: left, right eye relative to the head */
    QuorFov fovs[2];        /* offset 60: left, right */
  } view_params;
  struct {
    uint8_t tag;
    uint64_t sample_timestamp_ns; /* offset 8 */
  } tracking_updated;
  uint8_t bytes[96];
} QuorEvent;

/* 52 bytes. */
typedef struct QuorDeviceMotion {
  QuorPose pose;
  float linear_velocity[3];  /* offset 28 */
  float angular_velocity[3]; /* offset 40 */
} QuorDeviceMotion;

/* One button reading (16 bytes): a binary input's value is one byte 0 or 1, a scalar input's an
 * f32. The record carries no type tag; the caller knows the type from the path. */
typedef struct QuorButtonEntry {
  uint64_t path_id;
  union {
    uint8_t binary;
    float scalar;
  } value; /* offset 8 */
} QuorButtonEntry;

typedef struct QuorDynamicEncoderParams {
  float bitrate_bps;
  float framerate;
} QuorDynamicEncoderParams;

/* From the session's OpenVR configuration. */
typedef struct QuorInitializationResult {
  uint32_t target_eye_resolution_width;
  uint32_t target_eye_resolution_height;
  uint32_t eye_resolution_width;
  uint32_t eye_resolution_height;
} QuorInitializationResult;

#define QUOR_HAND_JOINT_COUNT 26

/* Stores where the core keeps its configuration and logs (UTF-8 paths); once per process. */
QUOR_API void quor_initialize_environment(const char* config_dir, const char* log_dir);
/* Installs the session log; either path may be null. */
QUOR_API void quor_initialize_logging(const char* session_log_path, const char* crash_log_path);

/* Shuts down a core still running, then creates a new one and returns the session's eye
 * resolutions. */
QUOR_API QuorInitializationResult quor_initialize(void);
QUOR_API void quor_start_connection(void);

/* The bytes are copied. A negative length, or a null buffer with a positive length, is ignored. */
QUOR_API void quor_send_video_nal(uint64_t timestamp_ns, const uint8_t* buffer, int32_t length,
                                  bool is_idr);
QUOR_API void quor_set_video_config_nals(int32_t codec, const uint8_t* buffer, int32_t length);
/* A negative, non-finite or too large duration sends nothing. */
QUOR_API void quor_send_haptics(uint64_t device_id, float duration_s, float frequency,
                                float amplitude);

/* Waits up to `timeout_ns` for the next event. True only when it wrote `out`; false on time-out,
 * without a core, and (once the events already queued were read) after quor_shutdown. */
QUOR_API bool quor_poll_event(QuorEvent* out, uint64_t timeout_ns);

/* Returns the entry count of the oldest batch of buttons (0 when none waits). When `entries` is
 * not null and `capacity` holds the whole batch, writes its entries in order and removes it; the
 * count and the removal happen under one lock hold, so a batch taken by another caller in
 * between is never written into an array sized for a different one. With null `entries`, or a
 * batch larger than `capacity`, nothing is written and the batch stays queued. */
QUOR_API uint64_t quor_get_buttons(QuorButtonEntry* entries, uint64_t capacity);

QUOR_API bool quor_get_device_motion(uint64_t device_id, uint64_t sample_timestamp_ns,
                                     QuorDeviceMotion* out);
/* hand 0 left, 1 right (any other value finds nothing); `out` holds QUOR_HAND_JOINT_COUNT poses. */
QUOR_API bool quor_get_hand_skeleton(uint32_t hand, uint64_t sample_timestamp_ns, QuorPose* out);
/* True (and `out` written) when the encoder should take new parameters. */
QUOR_API bool quor_get_dynamic_encoder_params(QuorDynamicEncoderParams* out);
QUOR_API void quor_report_composed(uint64_t target_timestamp_ns, uint64_t offset_ns);
QUOR_API void quor_report_present(uint64_t target_timestamp_ns, uint64_t offset_ns);
QUOR_API bool quor_duration_until_next_vsync(uint64_t* out_ns);

/* The current settings as compact JSON followed by one zero byte. Returns that length (zero byte
 * included); copies it all into `buffer` only when `buffer` is not null and `capacity` holds it,
 * so settings that grew since a sizing call are never written past the caller's array. */
QUOR_API uint64_t quor_get_settings_json(char* buffer, uint64_t capacity);
/* The stable 64-bit id of an input or device path (UTF-8); 0 for null. */
QUOR_API uint64_t quor_path_to_id(const char* path);
/* Now on the monotonic clock the core uses for its own timing, in nanoseconds. */
QUOR_API uint64_t quor_get_time_ns(void);

/* Log lines (target "quor_server_core::c_api"); invalid UTF-8 becomes U+FFFD. */
QUOR_API void quor_info(const char* message);
QUOR_API void quor_warn(const char* message);
/* Logs an error and shows it in a dialog, once per distinct message in a row. */
QUOR_API void quor_error(const char* message);
/* Logs "<tag>: <message>" as a warning at most once a second per tag. The first call for a tag
 * is silent; a call after a long pause logs once, not once per second missed. */
QUOR_API void quor_log_periodically(const char* tag, const char* message);

/* Takes the core out and shuts it down before returning. quor_restart does the same. */
QUOR_API void quor_shutdown(void);
QUOR_API void quor_restart(void);

QUOR_API void quor_dbg_server_impl(void);
QUOR_API void quor_dbg_encoder(void);

#ifdef __cplusplus
}
#define QUOR_STATIC_ASSERT static_assert
#else
#define QUOR_STATIC_ASSERT _Static_assert
#endif

QUOR_STATIC_ASSERT(sizeof(QuorPose) == 28, "pose record");
QUOR_STATIC_ASSERT(sizeof(QuorFov) == 16, "fov record");
QUOR_STATIC_ASSERT(sizeof(QuorEvent) >= 92, "event record");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, battery.device_id) == 8, "battery device id");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, battery.gauge_value) == 16, "battery gauge");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, battery.is_plugged) == 20, "battery plugged");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, playspace_sync.width) == 4, "playspace width");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, playspace_sync.height) == 8, "playspace height");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, view_params.view_poses) == 4, "left eye pose");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, view_params.view_poses[1]) == 32, "right eye pose");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, view_params.fovs) == 60, "left fov");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, view_params.fovs[1]) == 76, "right fov");
QUOR_STATIC_ASSERT(offsetof(QuorEvent, tracking_updated.sample_timestamp_ns) == 8, "timestamp");
QUOR_STATIC_ASSERT(sizeof(QuorDeviceMotion) == 52, "device motion record");
QUOR_STATIC_ASSERT(offsetof(QuorDeviceMotion, linear_velocity) == 28, "linear velocity");
QUOR_STATIC_ASSERT(offsetof(QuorDeviceMotion, angular_velocity) == 40, "angular velocity");
QUOR_STATIC_ASSERT(sizeof(QuorButtonEntry) == 16, "button entry record");
QUOR_STATIC_ASSERT(offsetof(QuorButtonEntry, value) == 8, "button value");
QUOR_STATIC_ASSERT(sizeof(QuorDynamicEncoderParams) == 8, "encoder parameters record");
QUOR_STATIC_ASSERT(sizeof(QuorInitializationResult) == 16, "initialization result");

#endif /* QUOR_CORE_H */
