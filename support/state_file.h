// The launcher's small state files (the accepted release, the resume record) are read whole into a
// buffer; a missing file is the ordinary "nothing recorded yet".
#pragma once

#include <cstddef>

// Reads at most `capacity` - 1 bytes (`capacity` >= 1) of the file at `path` into `text`, NUL-terminated
// after them, and stores how many in *length. 1 when the file was opened; 0 with an empty text when it
// was not, after logging "Warning in <reader>(), unable to read '<path>': <why>." unless it does not exist.
int read_state_file(const char* path, char* text, size_t capacity, size_t* length, const char* reader);
