// The clock that time limits are measured with: it never jumps when the wall clock is set.
#pragma once

#include <cstdint>

// Milliseconds of a clock that never jumps, for time limits measured across several waits.
int64_t monotonic_ms();
