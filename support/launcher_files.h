// The files the launcher keeps, by name and place, and the paths to them. Every path to one of them is
// built here, and the names a manifest record may not use are derived from the same table
// (is_launcher_owned_name): a file added to `launcher_file` is protected from records at once.
//
//   <config>/launcher.cfg                       the settings
//   <config>/bootname.txt                       the image started last (crash detection)
//   <config>/executables/                       the client files, and beside them:
//   <config>/executables/update_manifest.lst    the local manifest
//   <config>/executables/lock.tmp               the updater lock
//   <config>/executables/download.tmp           the file being downloaded, or the part of one kept
//   <config>/executables/download_resume.txt    what download.tmp holds
//   <config>/executables/decode.tmp             a file being decoded from a transfer in download.tmp
//   <config>/executables/accepted_release.txt   the highest signed release accepted
//   <any directory checked>/xx-rw-test.qqq      the writability probe, removed as soon as it is made
//   <file>.<pid>-<serial>.new                   a file saved whole, before it is renamed over <file>
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "support/bounded_string.h"

enum class launcher_file {
    settings,
    crash_detect,
    local_manifest,
    lock,
    download_temp,
    download_resume,
    decode_temp,
    accepted_release,
    write_probe,  // the last: launcher_file_count follows it
};
constexpr int launcher_file_count = static_cast<int>(launcher_file::write_probe) + 1;

// The file's name, without a directory.
const char* launcher_file_name(launcher_file file);

// Appends the path of `file` under the configuration directory `config_directory` (the probe's is that
// directory's own).
void append_launcher_file_path(bounded_string& path, const char* config_directory, launcher_file file);

// Appends "<directory>/<name of file>", or the name alone when `directory` is null or empty: for a file
// found beside others (the executables directory the updater was given, a directory being checked).
void append_launcher_file_in(bounded_string& path, const char* directory, launcher_file file);

// Appends <config>/executables, the directory of the client files.
void append_executables_dir_path(bounded_string& path, const char* config_directory);

// Appends the path of the resume record that describes `temporary_file`: in the same directory.
void append_download_resume_path(bounded_string& path, const char* temporary_file);

// Appends the path of the file a transfer in `temporary_file` is decoded into: in the same directory.
void append_decode_temp_path(bounded_string& path, const char* temporary_file);

// Appends the name of the temporary that a save of `file` writes first: "<file>.<pid>-<serial>.new".
void append_save_temporary_path(bounded_string& path, const char* file, long pid, unsigned serial);

// The pid in the directory entry `entry` when it is named like a save temporary of the file named
// `base`, else 0.
pid_t save_temporary_owner(const char* entry, const char* base);

// 1 when the path component of `length` bytes at `component` could be one of the launcher's own files
// where manifest records are installed (the executables directory and the directories below it): the
// name of a file kept there, the probe's, or a save temporary of one saved whole (its name and a dot).
int is_launcher_owned_name(const char* component, size_t length);
