/*
 * Milliseconds from steady_clock's unspecified epoch; only differences between two readings mean
 * anything.
 */
#include "support/monotonic_clock.h"

#include <chrono>

int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
