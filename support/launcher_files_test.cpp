/*
 * Tests that pin each launcher file path to the layout in launcher_files.h, check the paths built
 * beside a temporary download, and check which path components are refused as the launcher's own
 * where records are installed.
 */
#include "support/launcher_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Each owned file at its documented place: a path changed here would lose an installation's state.
TEST(LauncherFiles, PathsUnderTheConfigDirectory) {
    struct {
        launcher_file file;
        const char* path;
    } cases[] = {
        {launcher_file::settings, "/h/.V/launcher.cfg"},
        {launcher_file::crash_detect, "/h/.V/bootname.txt"},
        {launcher_file::local_manifest, "/h/.V/executables/update_manifest.lst"},
        {launcher_file::lock, "/h/.V/executables/lock.tmp"},
        {launcher_file::download_temp, "/h/.V/executables/download.tmp"},
        {launcher_file::download_resume, "/h/.V/executables/download_resume.txt"},
        {launcher_file::decode_temp, "/h/.V/executables/decode.tmp"},
        {launcher_file::accepted_release, "/h/.V/executables/accepted_release.txt"},
        {launcher_file::write_probe, "/h/.V/xx-rw-test.qqq"},
    };
    for (const auto& c : cases) {
        bounded_string path;
        // The configuration directory is passed without a trailing slash; the builder adds one.
        append_launcher_file_path(path, "/h/.V", c.file);
        EXPECT_STREQ(path.c_str(), c.path);
    }
    bounded_string executables;
    append_executables_dir_path(executables, "/h/.V");
    EXPECT_STREQ(executables.c_str(), "/h/.V/executables");
}

TEST(LauncherFiles, PathsBesideOtherFiles) {
    struct {
        const char* directory;
        const char* path;
    } in_cases[] = {
        {"/h/.V/executables", "/h/.V/executables/accepted_release.txt"},
        {"", "accepted_release.txt"},
        {nullptr, "accepted_release.txt"},
    };
    // A null directory and an empty one both give the bare name.
    for (const auto& c : in_cases) {
        bounded_string path;
        append_launcher_file_in(path, c.directory, launcher_file::accepted_release);
        EXPECT_STREQ(path.c_str(), c.path);
    }
    struct {
        const char* temporary;
        const char* record;
        const char* decode;
    } resume_cases[] = {
        {"/home/p/.Varnholt/executables/download.tmp", "/home/p/.Varnholt/executables/download_resume.txt",
         "/home/p/.Varnholt/executables/decode.tmp"},
        {"/download.tmp", "/download_resume.txt", "/decode.tmp"},
        {"download.tmp", "download_resume.txt", "decode.tmp"},
    };
    // Each temporary's directory part, including a lone leading "/", is kept for both the resume
    // record and the decode file.
    for (const auto& c : resume_cases) {
        bounded_string path;
        append_download_resume_path(path, c.temporary);
        EXPECT_STREQ(path.c_str(), c.record);
        // The append functions add to what is already there, so the string is cleared between the
        // two uses.
        path.clear();
        append_decode_temp_path(path, c.temporary);
        EXPECT_STREQ(path.c_str(), c.decode);
    }
}

// Every file kept where records are installed is owned, and so are the temporaries of those saved
// whole; the files of the configuration directory itself are out of a record's reach.
TEST(LauncherFiles, OwnedNamesWhereRecordsAreInstalled) {
    struct {
        const char* component;
        int owned;
    } cases[] = {
        {"update_manifest.lst", 1},
        {"lock.tmp", 1},
        {"download.tmp", 1},
        {"download_resume.txt", 1},
        {"decode.tmp", 1},
        {"accepted_release.txt", 1},
        {"xx-rw-test.qqq", 1},
        {"update_manifest.lst.1-2.new", 1},
        {"download_resume.txt.", 1},
        {"accepted_release.txt.x", 1},
        {"lock.tmp.x", 0},
        {"download.tmp2", 0},
        {"lock.tm", 0},
        {"launcher.cfg", 0},
        {"bootname.txt", 0},
        {"client", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_launcher_owned_name(c.component, strlen(c.component)), c.owned) << c.component;
    }
    // Only the given bytes count: a component inside a longer path.
    EXPECT_EQ(is_launcher_owned_name("lock.tmp/x", 8), 1);
    // Seven bytes are "lock.tm", one short of the name.
    EXPECT_EQ(is_launcher_owned_name("lock.tmp/x", 7), 0);
}
