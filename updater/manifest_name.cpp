/*
 * Judges whether a manifest record's name can become a path under the executables directory, and
 * whether the record's line would be read back whole, returning one verdict for the first problem
 * it finds. check_manifest_name scans the name once, splitting components at both '/' and '\'. It
 * returns at once on a control byte or a ".." component, and reports "." and launcher-owned
 * components only after the whole name has been scanned. The line-length check comes last. The
 * remaining functions turn the verdict into 1/0 or message text, test for beta names, and copy a
 * name into a log line.
 */
#include "updater/manifest_name.h"

#include <cstdio>
#include <cstring>

#include "support/launcher_files.h"

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// snprintf returns the number of characters it would write, sign included: 5 gives 1, −5 gives 2,
// and 1000000000 gives 10. Sixteen bytes hold any int32_t.
int32_t decimal_width(int32_t value) {
    char digits[16];
    return snprintf(digits, sizeof digits, "%d", value);
}

}  // namespace

manifest_name_verdict check_manifest_name(const char* name, const char* hash, int32_t size) {
    if (name == nullptr || name[0] == '\0') {
        return manifest_name_empty;
    }
    if (name[0] == ' ') {
        return manifest_name_leading_blank;
    }
    size_t name_length = 0;
    bool has_dot_component = false;
    // A launcher file's name (launcher_files.h) in any component: as the last, the record would be
    // written over that file; as a directory, it would stand where the launcher writes that file (at the
    // top) or make the writability probe of a checked directory fail, for good.
    bool has_owned_component = false;
    const char* component = name;
    // p stops at each separator or the terminator, and component..p is one component, which is not
    // NUL-terminated. Empty components, as after a leading '/' or in "a//b", have length 0 and
    // pass every check.
    for (const char* p = name;; ++p) {
        if (*p != '\0' && !is_separator(*p)) {
            if (is_control(static_cast<unsigned char>(*p))) {
                return manifest_name_control_byte;
            }
            continue;
        }
        size_t length = static_cast<size_t>(p - component);
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            return manifest_name_parent_component;
        }
        // These two are only recorded, so a later control byte or ".." in the same name takes
        // precedence. Example: "./a/.." reports the parent component, not the dot.
        has_dot_component = has_dot_component || (length == 1 && component[0] == '.');
        has_owned_component = has_owned_component || is_launcher_owned_name(component, length);
        if (*p == '\0') {
            name_length = static_cast<size_t>(p - name);
            break;
        }
        component = p + 1;
    }
    if (has_dot_component) {
        return manifest_name_dot_component;
    }
    if (has_owned_component) {
        return manifest_name_reserved;
    }
    int32_t size_width = decimal_width(size);
    // Matches the "%s %10d %s" layout, with the size padded to at least 10. A 64-character hash
    // with size 5 leaves 1022 − 64 − 1 − 10 − 1 = 946 bytes for the name.
    size_t line_length =
        (hash != nullptr ? strlen(hash) : 0) + 1 + (size_width < 10 ? 10 : size_width) + 1 + name_length;
    if (line_length > static_cast<size_t>(manifest_max_line_length)) {
        return manifest_name_line_too_long;
    }
    return manifest_name_safe;
}

int is_safe_manifest_name(const char* name, const char* hash, int32_t size) {
    return check_manifest_name(name, hash, size) == manifest_name_safe ? 1 : 0;
}

const char* manifest_name_verdict_text(manifest_name_verdict verdict) {
    switch (verdict) {
        case manifest_name_safe:
            return "it is safe";
        case manifest_name_empty:
            return "it is empty";
        case manifest_name_leading_blank:
            return "it begins with a space";
        case manifest_name_parent_component:
            return "it has a '..' component";
        case manifest_name_dot_component:
            return "it has a '.' component";
        case manifest_name_control_byte:
            return "it holds a control character";
        case manifest_name_reserved:
            return "it names one of the launcher's own files";
        case manifest_name_line_too_long:
            return "its manifest line would be too long";
    }
    // Reached only by a value that is none of the listed verdicts.
    return "it is not a valid name";
}

int is_beta_name(const char* name) {
    // A case-sensitive substring anywhere in the name, so "tools/beta/x" and "alphabeta" both
    // count.
    return name != nullptr && strstr(name, "beta") != nullptr;
}

void append_printable_manifest_name(bounded_string& dest, const char* name) {
    if (name == nullptr) {
        dest.append(name);
        return;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        // Only bytes below 0x20 and 0x7F are replaced; bytes from 0x80 up are copied unchanged.
        dest.append_char(is_control(static_cast<unsigned char>(*p)) ? '.' : *p);
    }
}
