/*
 * File system helpers for the launcher's support code. fget_line reads one line into a fixed
 * buffer. kest_recursive_mkdir creates a path component by component.
 * kest_create_and_check_writeable_directory builds on it and then proves writability by creating
 * and removing a probe file. kest_resolve_symbolic_links follows links on the final path by hand.
 * Failures are reported through the debug log or through errno and a 0 return.
 */
#include "support/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "support/debug_log.h"
#include "support/launcher_files.h"

namespace {

// As many as the kernel follows while it resolves one path.
constexpr int max_links_followed = 40;

// This logs the overflow warning under fget_line's name, followed by the text that was kept.
void report_overflow(const char* stored) {
    debug_log_report("Warning in fget_line(), string overflow.  String was:", REPORT_FAILURE);
    debug_log_report(stored, REPORT_FAILURE);
}

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// The line ends at '\n', NUL or EOF, and '\r' bytes are dropped. The result is 0 only at EOF
// before any byte; otherwise it is the stored length plus one. For "ab\r\n", dest becomes "ab" and
// the result is 3.
int fget_line(FILE* stream, char* dest, int size) {
    int c = fgetc(stream);
    if (c == EOF) {
        return 0;
    }
    // The first byte is already consumed here. Size 1 stores an empty string, and size 0 or less
    // writes nothing.
    if (size < 2) {
        if (size == 1) {
            dest[0] = '\0';
        }
        report_overflow("");
        return 1;
    }
    if (c == '\n' || c == '\0') {
        dest[0] = '\0';
        return 1;
    }
    int i = 0;
    for (;;) {
        if (c != '\r') {
            dest[i++] = static_cast<char>(c);
        }
        c = fgetc(stream);
        // At size - 1 stored bytes the line is cut. With size 3 and "abcd", dest becomes "ab" and
        // the result is 3.
        if (i == size - 1) {
            dest[i] = '\0';
            report_overflow(dest);
            return i + 1;
        }
        if (c == EOF || c == '\0' || c == '\n') {
            dest[i] = '\0';
            return i + 1;
        }
    }
}

// A component is created only when a separator follows it, so "a/b" makes only "a" while "a/b/"
// makes both. Empty components from repeated separators are skipped, and EEXIST counts as success.
int kest_recursive_mkdir(const char* path, mode_t mode, bounded_string* failed_path) {
    if (path == nullptr) {
        debug_log_report("Error in kest_recursive_mkdir(), NULL path.", REPORT_MISUSE);
        return 0;
    }
    bounded_string working;
    bounded_string component;
    const char* p = path;
    if (is_path_separator(*p)) {
        working.append("/");
        ++p;
    }
    for (; *p != '\0'; ++p) {
        if (!is_path_separator(*p)) {
            component.append_char(*p);
            continue;
        }
        if (component.empty()) {
            continue;
        }
        working.append(component.c_str());
        if (mkdir(working.c_str(), mode) != 0 && errno != EEXIST) {
            if (failed_path != nullptr) {
                failed_path->append(working.c_str());
            }
            return 0;
        }
        working.append("/");
        component.clear();
    }
    return 1;
}

int kest_create_and_check_writeable_directory(const char* path, mode_t, bounded_string* failed_path) {
    if (path == nullptr) {
        debug_log_report("Error in kest_create_and_check_writeable_directory(), NULL path.", REPORT_MISUSE);
        return 0;
    }
    bounded_string test_file;
    if (path[0] != '\0') {
        test_file.append(path);
        test_file.append("/");
        // The trailing "/" makes kest_recursive_mkdir create the last component as well. An empty
        // path probes the current directory.
        if (!kest_recursive_mkdir(test_file.c_str(), 0700, failed_path)) {
            return 0;
        }
    }
    test_file.append(launcher_file_name(launcher_file::write_probe));
    FILE* file = fopen(test_file.c_str(), "wb");
    if (file == nullptr) {
        if (failed_path != nullptr) {
            failed_path->append(test_file.c_str());
        }
        return 0;
    }
    fclose(file);
    unlink(test_file.c_str());
    return 1;
}

// This returns 1 with `resolved` set to the first path that is not a link, or that does not exist
// (ENOENT). Only the final component is followed, up to 40 times. A relative target "x" of "/a/l"
// becomes "/a/x".
int kest_resolve_symbolic_links(const char* path, bounded_string& resolved) {
    resolved.set(path);
    for (int links = 0;; ++links) {
        if (resolved.is_cut()) {
            errno = ENAMETOOLONG;
            return 0;
        }
        struct stat status;
        if (lstat(resolved.c_str(), &status) != 0) {
            return errno == ENOENT ? 1 : 0;
        }
        if (!S_ISLNK(status.st_mode)) {
            return 1;
        }
        if (links == max_links_followed) {
            errno = ELOOP;
            return 0;
        }
        char target[PATH_MAX];
        ssize_t length = readlink(resolved.c_str(), target, sizeof target);
        if (length < 0) {
            return 0;
        }
        // A target that fills the whole buffer may have been cut, so it is refused.
        if (length == static_cast<ssize_t>(sizeof target)) {
            errno = ENAMETOOLONG;
            return 0;
        }
        target[length] = '\0';
        bounded_string next;
        if (target[0] != '/') {
            // Relative to the directory that holds the link.
            const char* slash = strrchr(resolved.c_str(), '/');
            for (const char* p = resolved.c_str(); slash != nullptr && p <= slash; ++p) {
                next.append_char(*p);
            }
        }
        next.append(target);
        resolved.set(next.c_str());
    }
}
