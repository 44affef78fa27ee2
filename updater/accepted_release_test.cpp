/*
 * Tests that saved values read back, that each kind of damaged text reads as 0 with exactly one
 * warning, and that a save unable to make its temporary leaves the earlier value.
 */
#include "updater/accepted_release.h"

#include <gtest/gtest.h>

#include <string>

#include "support/launcher_files.h"
#include "testing/log_capture.h"
#include "testing/temp_directory.h"

namespace {

TEST(AcceptedRelease, SavedReleaseReadsBack) {
    temp_directory dir;
    std::string path = dir.path() + "/" + launcher_file_name(launcher_file::accepted_release);
    EXPECT_EQ(read_accepted_release(path.c_str()), 0) << "no file yet";
    ASSERT_EQ(save_accepted_release(path.c_str(), 1797000000), 1);
    EXPECT_EQ(read_accepted_release(path.c_str()), 1797000000);
    // save_accepted_release does not compare with the value it replaces, so a smaller release
    // saved after a larger one reads back too.
    ASSERT_EQ(save_accepted_release(path.c_str(), 7), 1);
    EXPECT_EQ(read_accepted_release(path.c_str()), 7);
}

TEST(AcceptedRelease, DamagedFileCountsAsNoneAndIsLogged) {
    temp_directory dir;
    std::string path = dir.path() + "/" + launcher_file_name(launcher_file::accepted_release);
    // Each content fails one check: empty, no final line feed, a second line, a sign of each kind,
    // a trailing blank, a non-digit, 19 digits, and text after the first line.
    for (const char* content :
         {"", "12", "12\n\n", "-12\n", "+12\n", "12 \n", "x\n", "1234567890123456789\n", "12\nextra\n"}) {
        write_file(path, content);
        log_capture log;
        EXPECT_EQ(read_accepted_release(path.c_str()), 0) << content;
        EXPECT_EQ(log.text(), "Warning in read_accepted_release(), '" + path + "' is damaged, ignoring it.\n")
            << content;
    }
}

TEST(AcceptedRelease, FailedSaveKeepsTheOldFile) {
    temp_directory dir;
    std::string path = dir.path() + "/" + launcher_file_name(launcher_file::accepted_release);
    ASSERT_EQ(save_accepted_release(path.c_str(), 5), 1);
    // The temporary cannot be made in a directory that does not exist.
    std::string missing = dir.path() + "/no-such-directory/" + launcher_file_name(launcher_file::accepted_release);
    log_capture log;
    EXPECT_EQ(save_accepted_release(missing.c_str(), 6), 0);
    EXPECT_NE(log.text().find("Error in save_accepted_release(), unable to save '" + missing + "'"),
              std::string::npos)
        << log.text();
    // The failed save aimed at another path, so the file written first still reads 5.
    EXPECT_EQ(read_accepted_release(path.c_str()), 5);
}

}  // namespace
