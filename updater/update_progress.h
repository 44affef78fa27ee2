// How an update run reports what it does: each event comes with the one record of where the run stands,
// to one sink. The console lines (update_console.h) and the launcher window are two sinks; a new display
// implements the events it shows. Every event comes on the update worker thread and must return soon.
#pragma once

#include <cstdint>

enum class update_phase {
    manifest,  // the release signature and the remote manifest are fetched
    files,     // the selected files are fetched and installed
};

// How the file under way comes.
enum class transfer_kind {
    whole_file,  // its bytes from the server, continued with Range after a break
    patch,       // a zstd patch against a file the player holds, decoded into the file
    compressed,  // a zstd-compressed copy, decoded into the file
};

struct update_progress_record {
    update_phase phase = update_phase::manifest;
    // The file under way (files phase) and how it comes.
    const char* file_name = nullptr;
    transfer_kind kind = transfer_kind::whole_file;
    // The transfer under way, the manifest's or the file's (its patch or compressed copy for those kinds):
    // the bytes that arrived of those expected (-1: not announced), as the downloader counts them, the kept
    // bytes of a continued one included.
    int32_t transfer_received = 0;
    int32_t transfer_expected = -1;
    // The files of the run: the bytes done of all selected (each file counts as the transfer first chosen
    // for it, whatever it fell back to), never less than reported before (a file that
    // starts again from its first byte does not take it back).
    double done_bytes = 0;
    double total_bytes = 0;

    // done_bytes as a percentage of total_bytes; a total of 0 or less counts as 1.
    double percent() const { return done_bytes * 100 / (total_bytes > 0 ? total_bytes : 1); }
};

class update_progress {
  public:
    // The run enters record.phase.
    virtual void phase_started(const update_progress_record&) {}
    // The file record.file_name starts; record.kind says how it comes.
    virtual void file_started(const update_progress_record&) {}
    // The transfer under way moved: record.transfer_received of record.transfer_expected.
    virtual void transfer_progressed(const update_progress_record&) {}
    // The run's files moved: record.done_bytes of record.total_bytes.
    virtual void files_progressed(const update_progress_record&) {}
    // The file under way was installed, or failed (a message said why).
    virtual void file_finished(const update_progress_record&, bool /*installed*/) {}
    // A line of the run's own: what it found and decided, and why it stops.
    virtual void run_message(const char* /*text*/) {}
    // A line of the file-set updater: what it does to the files, and what failed.
    virtual void file_message(const char* /*text*/) {}

  protected:
    ~update_progress() = default;
};

// Hands every event to each of two sinks, the first first; either may be null.
class update_progress_pair final : public update_progress {
  public:
    update_progress_pair(update_progress* first, update_progress* second) : first_(first), second_(second) {}

    void phase_started(const update_progress_record& r) override {
        each([&](update_progress& p) { p.phase_started(r); });
    }
    void file_started(const update_progress_record& r) override {
        each([&](update_progress& p) { p.file_started(r); });
    }
    void transfer_progressed(const update_progress_record& r) override {
        each([&](update_progress& p) { p.transfer_progressed(r); });
    }
    void files_progressed(const update_progress_record& r) override {
        each([&](update_progress& p) { p.files_progressed(r); });
    }
    void file_finished(const update_progress_record& r, bool installed) override {
        each([&](update_progress& p) { p.file_finished(r, installed); });
    }
    void run_message(const char* text) override {
        each([&](update_progress& p) { p.run_message(text); });
    }
    void file_message(const char* text) override {
        each([&](update_progress& p) { p.file_message(text); });
    }

  private:
    template <typename Event>
    void each(Event event) {
        if (first_ != nullptr) {
            event(*first_);
        }
        if (second_ != nullptr) {
            event(*second_);
        }
    }

    update_progress* first_;
    update_progress* second_;
};
