/* A C embedder of the bridge: loads the library by path, binds every export by name, checks
 * that each gives its neutral answer before the start, starts the bridge and reports what the
 * exports say then, one line per fact, for the process tests to read.
 *
 *   bridge_probe <library> [--data-dir <folder>] [--second-dir <folder>] [--serve-ms <ms>]
 *                [--frame-bytes <n>]
 *
 * With --serve-ms the started bridge serves headsets that long after "ready" (or until the
 * test ends the probe), polled as Torvenc polls it: the connection flag every 500 microseconds,
 * printed as "connected N t_ms=T" whenever it changes, and the restart check every 0.5 s,
 * printed as "restart t_ms=T" whenever it asks for one (Torvenc would end there; the probe
 * goes on). With --frame-bytes it also hands the bridge a parameter set, then a frame of that
 * many bytes every 10 ms, a key frame first and whenever the bridge asks for one (the bytes
 * are no real picture). The bridge's threads run until the process ends, so the probe leaves
 * with _exit. */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kestrova_quor_bridge.h"

struct Exports {
  __typeof__(&qz_quor_start) start;
  __typeof__(&qz_quor_send) send;
  __typeof__(&qz_quor_set_config) set_config;
  __typeof__(&qz_quor_input) input;
  __typeof__(&qz_quor_connected) connected;
  __typeof__(&qz_quor_take_idr_request) take_idr_request;
  __typeof__(&qz_quor_restart_needed) restart_needed;
  __typeof__(&qz_quor_ipd) ipd;
  __typeof__(&qz_quor_haptics) haptics;
  __typeof__(&qz_quor_link_trouble) link_trouble;
  __typeof__(&qz_quor_refresh_hz) refresh_hz;
};

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    printf("neutral FAIL: %s\n", what);
    ++failures;
  }
}

static void* bind(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    printf("missing %s\n", name);
    fflush(stdout);
    _exit(2);
  }
  return symbol;
}

static long long monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* A parameter set, then a frame every 10 ms while serving. The parameter set is some 4 kB, many
 * times a real one, so that the core's answers to key-frame requests weigh. */
static void feed_frames(const struct Exports* q, long frame_bytes, long long now,
                        long long* next_frame) {
  static uint8_t* frame = NULL;
  if (frame == NULL) {
    static uint8_t parameters[4096];
    memset(parameters, 0xFF, sizeof parameters);
    memcpy(parameters, "\0\0\0\1\x40\x01", 6);
    q->set_config(parameters, (int64_t)sizeof parameters);
    frame = malloc((size_t)frame_bytes);
    memset(frame, 0xA5, (size_t)frame_bytes);
    memcpy(frame, "\0\0\0\1\x02\x01", frame_bytes < 6 ? (size_t)frame_bytes : 6);
    *next_frame = now;
  }
  if (now < *next_frame) return;
  *next_frame += 10;
  static int first = 1;
  const bool key = first || q->take_idr_request();
  first = 0;
  q->send(frame, (int64_t)frame_bytes, key, (double)now / 1000.0);
}

static void serve(const struct Exports* q, long serve_ms, long frame_bytes) {
  const long long start = monotonic_ms();
  long long last_check = start;
  long long next_frame = 0;
  int connected = q->connected() ? 1 : 0;
  const struct timespec poll = {0, 500000};
  for (long long now = start; now - start < serve_ms; now = monotonic_ms()) {
    if (frame_bytes > 0) feed_frames(q, frame_bytes, now, &next_frame);
    const int now_connected = q->connected() ? 1 : 0;
    if (now_connected != connected) {
      connected = now_connected;
      printf("connected %d t_ms=%lld\n", connected, now - start);
      fflush(stdout);
    }
    if (now - last_check > 500) {
      last_check = now;
      if (q->restart_needed()) {
        printf("restart t_ms=%lld\n", now - start);
        fflush(stdout);
      }
    }
    nanosleep(&poll, NULL);
  }
}

static void finish(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

int main(int argc, char** argv) {
  const char* data_dir = NULL;
  const char* second_dir = NULL;
  long serve_ms = 0;
  long frame_bytes = 0;
  if (argc < 2) {
    fprintf(stderr,
            "usage: bridge_probe <library> [--data-dir <folder>] [--second-dir <folder>] "
            "[--serve-ms <ms>] [--frame-bytes <n>]\n");
    return 2;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--data-dir") == 0) data_dir = argv[i + 1];
    if (strcmp(argv[i], "--second-dir") == 0) second_dir = argv[i + 1];
    if (strcmp(argv[i], "--serve-ms") == 0) serve_ms = atol(argv[i + 1]);
    if (strcmp(argv[i], "--frame-bytes") == 0) frame_bytes = atol(argv[i + 1]);
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    printf("cannot load: %s\n", dlerror());
    finish(2);
  }
  struct Exports q;
  q.start = bind(library, "qz_quor_start");
  q.send = bind(library, "qz_quor_send");
  q.set_config = bind(library, "qz_quor_set_config");
  q.input = bind(library, "qz_quor_input");
  q.connected = bind(library, "qz_quor_connected");
  q.take_idr_request = bind(library, "qz_quor_take_idr_request");
  q.restart_needed = bind(library, "qz_quor_restart_needed");
  q.ipd = bind(library, "qz_quor_ipd");
  q.haptics = bind(library, "qz_quor_haptics");
  q.link_trouble = bind(library, "qz_quor_link_trouble");
  q.refresh_hz = bind(library, "qz_quor_refresh_hz");

  /* Before the start. */
  unsigned char snapshot[KESTROVA_INPUT_SNAPSHOT_BYTES];
  memset(snapshot, 0xAB, sizeof snapshot);
  check(q.input(snapshot, 7) == 7, "input returns since");
  check(q.input(NULL, 0) == 0, "input with null destination");
  check(snapshot[0] == 0xAB && snapshot[311] == 0xAB, "input copies nothing");
  check(!q.connected(), "connected");
  check(!q.take_idr_request(), "take_idr_request");
  check(!q.restart_needed(), "restart_needed");
  check(q.ipd() == 0.0f, "ipd");
  check(q.link_trouble() == 0, "link_trouble");
  const uint8_t frame[] = {0, 0, 0, 1, 0x40, 0x01};
  q.send(frame, (int64_t)sizeof frame, true, 1.0);
  q.send(NULL, 10, false, 1.0);
  q.set_config(frame, (int64_t)sizeof frame);
  q.set_config(NULL, 3);
  q.haptics(0, 0.1f, 160.0f, 0.5f);
  check(!q.connected(), "connected after sends");
  if (failures == 0) printf("neutral ok\n");
  printf("refresh before %g\n", (double)q.refresh_hz());

  printf("start %d\n", q.start(data_dir) ? 1 : 0);
  if (second_dir != NULL) printf("second start %d\n", q.start(second_dir) ? 1 : 0);
  printf("refresh after %g\n", (double)q.refresh_hz());

  /* Right after the start: nothing newer than sequence 0, then the initial snapshot. */
  memset(snapshot, 0xAB, sizeof snapshot);
  printf("sequence %llu\n", (unsigned long long)q.input(snapshot, 0));
  InputSnapshot initial;
  printf("copied %llu\n", (unsigned long long)q.input(&initial, ~0ull));
  printf("initial head y %.2f diagonal %.1f present %u\n", (double)initial.head_transform[13],
         (double)(initial.head_transform[0] + initial.head_transform[5] +
                  initial.head_transform[10] + initial.head_transform[15]),
         (unsigned)initial.head_present);
  printf("connected %d ipd %g restart %d\n", q.connected() ? 1 : 0, (double)q.ipd(),
         q.restart_needed() ? 1 : 0);
  printf("ready\n");
  fflush(stdout);
  if (serve_ms > 0) serve(&q, serve_ms, frame_bytes);
  finish(0);
  return 0;
}
