// Room for an update: the files a run selected must fit on the executables directory's file system
// before a byte of them is fetched, so that a full disk costs no download.
#pragma once

#include <cstdint>

#include "support/bounded_string.h"

class pointer_vector;

struct update_disk_space {
    int64_t needed;  // the selected records' sizes together
    int64_t free;    // what the user may still write there, plus what the temporary file holds now
};

// Measures the room for the records in `selected` (manifest_entry pointers). Each file is written beside
// the installed ones before it replaces one, so every selected size counts in full; the temporary
// download file's bytes count as free, since they are either continued or given back. 1 with the figures,
// or 0 when the file system cannot be asked (the caller then goes on without the check).
int measure_update_disk_space(const char* destination, const char* temporary, const pointer_vector& selected,
                              update_disk_space& space);

// "Not enough disk space for the update: N MB needed, M MB free in '<destination>'." in MB of 1048576
// bytes, the need rounded up and the room rounded down, so the two never read as enough.
void format_disk_space_shortfall(const update_disk_space& space, const char* destination,
                                 bounded_string& text);
