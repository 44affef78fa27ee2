#include "support/state_file.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"
#include "testing/temp_directory.h"

// A missing file is the ordinary case and stays silent; one that cannot be opened for another reason
// is named with its reader; what is read is cut to the buffer and always terminated.
TEST(StateFile, ReadsWholeOrCutAndWarnsUnlessMissing) {
    temp_directory dir;
    write_file(dir.file("short"), "17\n");
    write_file(dir.file("long"), "0123456789");
    struct {
        std::string path;
        int result;
        std::string text;
        std::string log;
    } cases[] = {
        {dir.file("short"), 1, "17\n", ""},
        {dir.file("long"), 1, "01234", ""},
        {dir.file("missing"), 0, "", ""},
        {dir.file("short/x"), 0, "",
         "Warning in read_it(), unable to read '" + dir.file("short/x") + "': Not a directory.\n"},
    };
    for (const auto& c : cases) {
        log_capture log;
        char text[6] = "xxxxx";
        size_t length = 99;
        EXPECT_EQ(read_state_file(c.path.c_str(), text, sizeof text, &length, "read_it"), c.result) << c.path;
        EXPECT_EQ(std::string(text), c.text) << c.path;
        EXPECT_EQ(length, c.text.size()) << c.path;
        EXPECT_EQ(log.text(), c.log) << c.path;
    }
}
