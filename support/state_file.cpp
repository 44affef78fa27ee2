/*
 * The whole small file is read into a caller's buffer, with a missing file treated as silently
 * empty.
 */
#include "support/state_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/debug_log.h"

int read_state_file(const char* path, char* text, size_t capacity, size_t* length, const char* reader) {
    text[0] = '\0';
    *length = 0;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        if (errno != ENOENT) {
            debug_log_line(1, "Warning in %s(), unable to read '%s': %s.", reader, path, strerror(errno));
        }
        return 0;
    }
    *length = fread(text, 1, capacity - 1, file);
    fclose(file);
    text[*length] = '\0';
    return 1;
}
