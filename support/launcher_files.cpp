/*
 * One table describes each launcher_file by name, directory and whether it is saved whole. A
 * compile-time check keeps the table in enum order so that describe can index it directly. The
 * path builders, the save temporary naming and its parser, and the owned name test all read this
 * same table. That means a new entry is placed and protected with no other change.
 */
#include "support/launcher_files.h"

#include <climits>
#include <cstring>

namespace {

enum class place {
    config,       // the configuration directory
    executables,  // the executables directory, where manifest records are installed too
    any,          // whichever directory is being checked
};

struct file_description {
    launcher_file file;
    const char* name;
    place where;
    bool saved_whole;  // replaced through save temporaries (atomic_file.h)
};

// In the order of `launcher_file`, one for each.
constexpr file_description files[] = {
    {launcher_file::settings, "launcher.cfg", place::config, true},
    {launcher_file::crash_detect, "bootname.txt", place::config, false},
    {launcher_file::local_manifest, "update_manifest.lst", place::executables, true},
    {launcher_file::lock, "lock.tmp", place::executables, false},
    {launcher_file::download_temp, "download.tmp", place::executables, false},
    {launcher_file::download_resume, "download_resume.txt", place::executables, true},
    {launcher_file::decode_temp, "decode.tmp", place::executables, false},
    {launcher_file::accepted_release, "accepted_release.txt", place::executables, true},
    {launcher_file::write_probe, "xx-rw-test.qqq", place::any, false},
};

// This is true when each entry sits at its enum value and the count matches, so an entry added,
// dropped or moved breaks the build.
constexpr bool describes_each_in_order() {
    for (int i = 0; i < launcher_file_count; ++i) {
        if (static_cast<int>(files[i].file) != i) {
            return false;
        }
    }
    return sizeof files / sizeof files[0] == launcher_file_count;
}
static_assert(describes_each_in_order(), "every launcher_file is described, in order");

const char executables_dir_name[] = "executables";
const char save_temporary_suffix[] = ".new";

// This is direct indexing, valid only because of the order check above.
const file_description& describe(launcher_file file) {
    return files[static_cast<int>(file)];
}

}  // namespace

const char* launcher_file_name(launcher_file file) {
    return describe(file).name;
}

// For example, "/h/.V" with lock gives "/h/.V/executables/lock.tmp". The probe's place is any, so
// it lands in the configuration directory itself.
void append_launcher_file_path(bounded_string& path, const char* config_directory, launcher_file file) {
    const file_description& d = describe(file);
    path.append(config_directory);
    path.append("/");
    if (d.where == place::executables) {
        path.append(executables_dir_name);
        path.append("/");
    }
    path.append(d.name);
}

void append_launcher_file_in(bounded_string& path, const char* directory, launcher_file file) {
    if (directory != nullptr && directory[0] != '\0') {
        path.append(directory);
        path.append("/");
    }
    path.append(describe(file).name);
}

void append_executables_dir_path(bounded_string& path, const char* config_directory) {
    path.append(config_directory);
    path.append("/");
    path.append(executables_dir_name);
}

namespace {

// Appends the path of `file` in the directory of `temporary_file`.
void append_beside(bounded_string& path, const char* temporary_file, launcher_file file) {
    // The copy keeps everything up to and including the last slash. With no slash or a null path,
    // the name stands alone.
    const char* slash = temporary_file != nullptr ? strrchr(temporary_file, '/') : nullptr;
    if (slash != nullptr) {
        for (const char* p = temporary_file; p <= slash; ++p) {
            path.append_char(*p);
        }
    }
    path.append(describe(file).name);
}

}  // namespace

void append_download_resume_path(bounded_string& path, const char* temporary_file) {
    append_beside(path, temporary_file, launcher_file::download_resume);
}

void append_decode_temp_path(bounded_string& path, const char* temporary_file) {
    append_beside(path, temporary_file, launcher_file::decode_temp);
}

void append_save_temporary_path(bounded_string& path, const char* file, long pid, unsigned serial) {
    // For example, "settings", 1234 and 7 give "settings.1234-7.new".
    path.append_printf("%s.%ld-%u%s", file, pid, serial, save_temporary_suffix);
}

// This accepts base, '.', 1 to 10 digits, '-', one or more digits, then exactly ".new", with a pid
// from 1 to INT_MAX. "settings.0-0.new" gives 0 because the pid is 0.
pid_t save_temporary_owner(const char* entry, const char* base) {
    size_t base_length = strlen(base);
    if (strncmp(entry, base, base_length) != 0 || entry[base_length] != '.') {
        return 0;
    }
    const char* p = entry + base_length + 1;
    const char* digits = p;
    long pid = 0;
    // Reading stops after 10 digits, so an eleventh digit then fails the '-' test below and the
    // name is rejected.
    while (*p >= '0' && *p <= '9' && p - digits < 10) {
        pid = pid * 10 + (*p++ - '0');
    }
    if (p == digits || *p++ != '-' || *p < '0' || *p > '9') {
        return 0;
    }
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    return strcmp(p, save_temporary_suffix) == 0 && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Only `length` bytes of `component` are read, so it need not be NUL-terminated. A match is the
// exact name, or the name followed by '.' for files saved whole. "lock.tmp.x" gives 0 because lock
// is not saved whole.
int is_launcher_owned_name(const char* component, size_t length) {
    for (const file_description& d : files) {
        if (d.where == place::config) {
            continue;  // no record reaches the configuration directory itself
        }
        size_t name_length = strlen(d.name);
        // The length test comes first so that strncmp never reads past the component's bytes.
        if (length < name_length || strncmp(component, d.name, name_length) != 0) {
            continue;
        }
        if (length == name_length || (d.saved_whole && component[name_length] == '.')) {
            return 1;
        }
    }
    return 0;
}
