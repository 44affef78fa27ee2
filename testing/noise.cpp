/*
 * Fills a string with the high byte of each successive 32-bit linear congruential state.
 */
#include "testing/noise.h"

std::string noise(size_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}
