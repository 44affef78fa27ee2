#include "updater/update_console.h"

#include <cstdio>

namespace {

// The time of the last percentage line, shared by every run of the process.
std::atomic<time_t> last_percent_print_time{0};

}  // namespace

update_console::update_console(const std::atomic<int>* verbose, time_t (*clock_seconds)())
    : verbose_(verbose), clock_seconds_(clock_seconds) {}

void update_console::phase_started(const update_progress_record& r) {
    if (r.phase == update_phase::files) {
        last_percent_print_time = clock_seconds_();
    }
}

// The manifest's dots always show, its last one ending the line; a file's only with -v, where the line
// they make is left for the next message to flush.
void update_console::transfer_progressed(const update_progress_record& r) {
    bool last = r.transfer_received == r.transfer_expected;
    if (r.phase == update_phase::manifest) {
        fputs(last ? ".\n" : ".", stdout);
        fflush(nullptr);
        return;
    }
    if (!verbose()) {
        return;
    }
    if (last) {
        fputs(".\n", stdout);
        return;
    }
    fputs(".", stdout);
    fflush(nullptr);
}

void update_console::files_progressed(const update_progress_record& r) {
    if (clock_seconds_() == last_percent_print_time.load()) {
        return;
    }
    if (!verbose()) {
        printf("%5.1f%% complete.\n", r.percent());
    }
    last_percent_print_time = clock_seconds_();
}

void update_console::run_message(const char* text) {
    printf("%s\n", text);
    fflush(nullptr);
}

void update_console::file_message(const char* text) {
    printf("%s\n", text);
}
