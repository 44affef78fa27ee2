// The console lines of an update run from its events alone, without a server.
#include "updater/update_console.h"

#include <gtest/gtest.h>

#include <string>

#include "updater/testing/update_test_support.h"

namespace {

time_t test_now = 0;
time_t test_clock() {
    return test_now;
}

update_progress_record transfer(update_phase phase, int received, int expected) {
    update_progress_record r;
    r.phase = phase;
    r.transfer_received = received;
    r.transfer_expected = expected;
    return r;
}

update_progress_record files(double done, double total) {
    update_progress_record r;
    r.phase = update_phase::files;
    r.done_bytes = done;
    r.total_bytes = total;
    return r;
}

}  // namespace

TEST(UpdateProgressRecord, PercentOfTheRunsFiles) {
    EXPECT_EQ(files(0, 0).percent(), 0);
    EXPECT_EQ(files(5, 0).percent(), 500);  // a total of 0 counts as 1
    EXPECT_EQ(files(50, 200).percent(), 25);
    EXPECT_EQ(files(200, 200).percent(), 100);
}

// Dots for the manifest always, for a file only with -v; a percentage line at most once a second and
// never with -v; every message a line.
TEST(UpdateConsole, LinesFromEvents) {
    for (int v : {0, 1}) {
        SCOPED_TRACE(v ? "verbose" : "quiet");
        std::atomic<int> verbose{v};
        update_console console(&verbose, test_clock);
        console_capture capture;
        test_now = 100;
        console.phase_started(update_progress_record());
        console.transfer_progressed(transfer(update_phase::manifest, 0, 20));
        console.transfer_progressed(transfer(update_phase::manifest, 20, 20));
        console.run_message("One file to update.");
        console.phase_started(files(0, 200));
        console.transfer_progressed(transfer(update_phase::files, 0, 200));
        console.files_progressed(files(0, 200));  // the same second as the phase began: no line
        test_now = 101;
        console.files_progressed(files(50, 200));
        console.files_progressed(files(100, 200));  // the same second again
        console.transfer_progressed(transfer(update_phase::files, 200, 200));
        test_now = 102;
        console.files_progressed(files(200, 200));
        console.file_message("Saving file manifest due to completion.");
        EXPECT_EQ(capture.text(), v ? "..\nOne file to update.\n..\nSaving file manifest due to completion.\n"
                                    : "..\nOne file to update.\n 25.0% complete.\n100.0% complete.\nSaving "
                                      "file manifest due to completion.\n");
    }
}
