// Test bytes that compress poorly, as machine code does at a glance: a patch of them is small only when
// it finds them in its base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// `length` bytes from a linear congruential sequence started at `seed`: the same for the same seed.
std::string noise(size_t length, uint32_t seed);
