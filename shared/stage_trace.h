// Time stamps of each frame's way from the game to the headset, for the whole-session bench.
// Only a bench sets KESTROVA_STAGE_TRACE: every process of the session that takes part (the
// capture shim, the encoder) then appends one line per event to that one file,
//   "<stage> <key>=<value> ... us=<CLOCK_MONOTONIC microseconds>"
// keyed by the frame slot's sequence number or the encoded stream's sequence, so the bench can
// join them without anything added to the shared memory, the datagrams or the Quor wire. Unset,
// a call costs one load and a compare.
#pragma once

#include <cstdint>

namespace kestrova {

// CLOCK_MONOTONIC in microseconds: one clock for every process on the machine.
std::int64_t monotonicMicros();

// Whether this process writes a trace (the variable is read once, at the first call).
bool stageTraceOn();

// Appends "<text> us=<at>" as one line, in one write, so lines of several processes and
// threads never interleave. `text` is printf-formatted; lines are cut at 200 bytes.
void traceStageAt(std::int64_t atMicros, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The same, stamped now. Arguments are evaluated even when no trace is written: pass plain
// numbers.
void traceStage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestrova
