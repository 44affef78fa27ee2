/*
 * Keeps the accepted release as one decimal line: reading parses and strictly checks what
 * read_state_file returns, giving 0 for no file or damage; saving prints through an atomic file
 * and commits it.
 */
#include "updater/accepted_release.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/atomic_file.h"
#include "support/debug_log.h"
#include "support/state_file.h"

int64_t read_accepted_release(const char* path) {
    char text[32];
    size_t n = 0;
    if (!read_state_file(path, text, sizeof text, &n, "read_accepted_release")) {
        return 0;
    }
    long long release = 0;
    int used = 0;
    // The first-byte check rejects a sign or leading blanks that sscanf would accept; %18lld with
    // used == n - 1 refuses a 19th digit or anything between the number and the final line feed.
    if (n == 0 || n == sizeof text - 1 || text[n - 1] != '\n' ||
        sscanf(text, "%18lld%n", &release, &used) != 1 || static_cast<size_t>(used) != n - 1 ||
        text[0] < '0' || text[0] > '9') {
        debug_log_line(1, "Warning in read_accepted_release(), '%s' is damaged, ignoring it.", path);
        return 0;
    }
    return static_cast<int64_t>(release);
}

int save_accepted_release(const char* path, int64_t release) {
    kest_atomic_file file(path);
    if (file.stream() == nullptr || fprintf(file.stream(), "%lld\n", static_cast<long long>(release)) < 0 ||
        !file.commit()) {
        debug_log_line(1, "Error in save_accepted_release(), unable to save '%s': %s.", path,
                       strerror(errno));
        return 0;
    }
    return 1;
}
