// The update run's lines on standard output: its own lines and the file-set updater's, a dot for each
// piece of a transfer, and at most one percentage line a second (with -v: the file's dots instead).
#pragma once

#include <atomic>
#include <ctime>

#include "updater/update_progress.h"

class update_console final : public update_progress {
  public:
    // `verbose` (-v) is read at each event and may be null (quiet); `clock_seconds` times the percentage
    // lines.
    update_console(const std::atomic<int>* verbose, time_t (*clock_seconds)());

    void phase_started(const update_progress_record& r) override;
    void transfer_progressed(const update_progress_record& r) override;
    void files_progressed(const update_progress_record& r) override;
    // The text and a line feed, every stream flushed.
    void run_message(const char* text) override;
    // The text and a line feed.
    void file_message(const char* text) override;

  private:
    bool verbose() const { return verbose_ != nullptr && verbose_->load() != 0; }

    const std::atomic<int>* verbose_;
    time_t (*clock_seconds_)();
};
