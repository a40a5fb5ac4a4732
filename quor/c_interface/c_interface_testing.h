/* Test-only hooks of the C interface, callable from C. Not exported from the shared library. */
#ifndef QUOR_C_INTERFACE_TESTING_H
#define QUOR_C_INTERFACE_TESTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Periodic logging reads `now_ns` (nanoseconds on a monotonic scale) instead of the clock; null
 * restores the clock. */
void quor_testing_set_clock(uint64_t (*now_ns)(void));

#ifdef __cplusplus
}
#endif

#endif /* QUOR_C_INTERFACE_TESTING_H */
