/* The C interface driven from C: one case per process (the interface's state is process-wide),
 * named on the command line, with HOME and every file in a fresh temporary folder. */
#define _XOPEN_SOURCE 700

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/c_interface/c_interface_testing.h"
#include "quor_core.h"

static int failures;
static char temp_dir[4096];

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static const unsigned char kFill = 0xA5;

/* Whether every byte of the record still holds the fill pattern. */
static int untouched(const void* record, size_t size) {
  const unsigned char* bytes = (const unsigned char*)record;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != kFill) return 0;
  }
  return 1;
}

static void temp_path(char* out, size_t size, const char* name) {
  snprintf(out, size, "%s/%s", temp_dir, name);
}

/* A loopback port that was free a moment ago (bound with port 0, then released). */
static int free_port(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&address, sizeof address) == 0 &&
      getsockname(fd, (struct sockaddr*)&address, &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

/* The session the core reads: its dashboard on a port no other test holds. */
static void set_up_environment(void) {
  char config[4200], logs[4200], session[4300];
  temp_path(config, sizeof config, "config");
  temp_path(logs, sizeof logs, "logs");
  mkdir(config, 0700);
  snprintf(session, sizeof session, "%s/session.json", config);
  FILE* f = fopen(session, "w");
  CHECK(f != NULL);
  if (f) {
    fprintf(f, "{\"session_settings\":{\"connection\":{\"web_server_port\":%d}}}\n", free_port());
    fclose(f);
  }
  quor_initialize_environment(config, logs);
}

/* Every call that forwards to the core, with outputs filled with the pattern: each must return
 * false or nothing and leave its output as it was. */
static void check_forwarding_calls_do_nothing(void) {
  static const uint8_t nal[4] = {0, 0, 0, 1};
  QuorEvent event;
  QuorDeviceMotion motion;
  QuorPose joints[QUOR_HAND_JOINT_COUNT];
  QuorDynamicEncoderParams params;
  uint64_t vsync_ns;
  memset(&event, kFill, sizeof event);
  memset(&motion, kFill, sizeof motion);
  memset(joints, kFill, sizeof joints);
  memset(&params, kFill, sizeof params);
  memset(&vsync_ns, kFill, sizeof vsync_ns);

  quor_start_connection();
  quor_send_video_nal(1000, nal, (int32_t)sizeof nal, true);
  quor_set_video_config_nals(1, nal, (int32_t)sizeof nal);
  quor_send_haptics(1, 0.1f, 100.0f, 0.5f);
  CHECK(!quor_poll_event(&event, 0));
  CHECK(!quor_get_device_motion(quor_path_to_id("/user/head"), 1000, &motion));
  CHECK(!quor_get_hand_skeleton(0, 1000, joints));
  CHECK(!quor_get_dynamic_encoder_params(&params));
  quor_report_composed(1000, 0);
  quor_report_present(1000, 0);
  CHECK(!quor_duration_until_next_vsync(&vsync_ns));

  CHECK(untouched(&event, sizeof event));
  CHECK(untouched(&motion, sizeof motion));
  CHECK(untouched(joints, sizeof joints));
  CHECK(untouched(&params, sizeof params));
  CHECK(untouched(&vsync_ns, sizeof vsync_ns));
}

static void case_without_core(void) {
  set_up_environment();
  check_forwarding_calls_do_nothing();
  /* What works without a core. */
  CHECK(quor_get_buttons(NULL, 0) == 0);
  CHECK(quor_get_settings_json(NULL, 0) > 2);
  CHECK(quor_path_to_id("/user/head") != 0);

  QuorInitializationResult result = quor_initialize();
  CHECK(result.eye_resolution_width > 0 && result.eye_resolution_height > 0);
  CHECK(result.target_eye_resolution_width > 0 && result.target_eye_resolution_height > 0);
  uint64_t vsync_ns = 0;
  CHECK(quor_duration_until_next_vsync(&vsync_ns)); /* a core has statistics from the start */
  quor_shutdown();
  check_forwarding_calls_do_nothing();
  quor_shutdown(); /* a second shutdown finds nothing to do */
}

static void case_poll_timeout_zero(void) {
  set_up_environment();
  quor_initialize();
  QuorEvent event;
  memset(&event, kFill, sizeof event);
  CHECK(!quor_poll_event(&event, 0));
  CHECK(untouched(&event, sizeof event));
  CHECK(!quor_poll_event(NULL, 0));
  quor_shutdown();
}

static void case_settings_json(void) {
  const uint64_t length = quor_get_settings_json(NULL, 0);
  CHECK(length > 2);
  char* text = (char*)malloc(length + 8);
  memset(text, kFill, length + 8);

  /* One byte short: nothing written. */
  CHECK(quor_get_settings_json(text, length - 1) == length);
  CHECK(untouched(text, length + 8));

  CHECK(quor_get_settings_json(text, length) == length);
  CHECK(text[length - 1] == '\0');
  CHECK(strlen(text) + 1 == length);
  CHECK(text[0] == '{' && text[length - 2] == '}');
  CHECK(strstr(text, "\"video\":") != NULL && strstr(text, "\"connection\":") != NULL);
  CHECK(untouched(text + length, 8));
  free(text);
}

static void case_path_to_id(void) {
  /* The same id the core gives the head in every process and on every machine. */
  CHECK(quor_path_to_id("/user/head") == 0x5B90853DC9202538ULL);
  CHECK(quor_path_to_id("/user/hand/left") != quor_path_to_id("/user/hand/right"));
  CHECK(quor_path_to_id(NULL) == 0);
}

static uint64_t fake_now_ns;
static uint64_t fake_clock(void) {
  return fake_now_ns;
}

/* Lines of the session log that contain `needle`. */
static int count_lines(const char* path, const char* needle) {
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[4096];
  int n = 0;
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, needle)) ++n;
  }
  fclose(f);
  return n;
}

static void case_log_periodically(void) {
  char session_log[4200], crash_log[4200];
  temp_path(session_log, sizeof session_log, "session_log.txt");
  temp_path(crash_log, sizeof crash_log, "crash_log.txt");
  quor_initialize_logging(session_log, crash_log);
  quor_testing_set_clock(fake_clock);

  const uint64_t second = 1000000000ULL;
  fake_now_ns = 1000 * second;
  quor_log_periodically("encoder", "queue full"); /* starts the tag's clock, silent */
  CHECK(count_lines(session_log, "encoder: queue full") == 0);
  fake_now_ns += 1500000000ULL;
  quor_log_periodically("encoder", "queue full");
  CHECK(count_lines(session_log, "encoder: queue full") == 1);
  fake_now_ns += 200000000ULL;
  quor_log_periodically("encoder", "queue full");
  CHECK(count_lines(session_log, "encoder: queue full") == 1);

  /* After a minute's pause: one line, then quiet again. */
  fake_now_ns += 60 * second;
  quor_log_periodically("encoder", "queue full");
  quor_log_periodically("encoder", "queue full");
  quor_log_periodically("encoder", "queue full");
  CHECK(count_lines(session_log, "encoder: queue full") == 2);

  /* Tags keep their own clocks. */
  quor_log_periodically("network", "slow");
  CHECK(count_lines(session_log, "network: slow") == 0);
  quor_testing_set_clock(NULL);
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static const struct {
  const char* name;
  void (*run)(void);
} kCases[] = {
    {"without_core", case_without_core},         {"poll_timeout_zero", case_poll_timeout_zero},
    {"settings_json", case_settings_json},       {"path_to_id", case_path_to_id},
    {"log_periodically", case_log_periodically},
};

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <case>\n", argv[0]);
    return 2;
  }
  const char* tmp = getenv("TMPDIR");
  snprintf(temp_dir, sizeof temp_dir, "%s/quor_c_test.XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!mkdtemp(temp_dir)) {
    perror("mkdtemp");
    return 2;
  }
  setenv("HOME", temp_dir, 1);

  int found = 0;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    if (strcmp(argv[1], kCases[i].name) == 0) {
      found = 1;
      kCases[i].run();
    }
  }
  nftw(temp_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (!found) {
    fprintf(stderr, "no case named %s\n", argv[1]);
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
