// The last release signed with a key, kept beside the key file as "<KEYFILE>.release" (one decimal line),
// so that the releases of one key grow whatever output directory they are published into: a burst of
// publications pushes an output's release ahead of the clock, and a later publication into a fresh
// output must not fall back to the clock's lower value.
#pragma once

#include <cstdint>

extern const char release_record_suffix[];  // ".release"

// Reserves the release of a publication signed with the key at `key_path`: above `published` (the
// release the output holds, 0 for none), above the one recorded beside the key, and at least `now`. It is
// recorded before anything is published (a release reserved by a publication that then fails is simply
// skipped), under a lock on the key file, so that two publications with one key never share a release.
// The release, or -1 after reporting why.
int64_t reserve_release(const char* key_path, int64_t published, int64_t now);
