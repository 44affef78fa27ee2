// The partial download in the temporary download file and the record beside it that says which file it
// is and how much of it is known to be on disk (download_resume.h), from one attempt or run to the next.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "support/bounded_string.h"
#include "updater/download_resume.h"

class kest_http_downloader;

// The partial download in the temporary file and its record: kept from an earlier run, or left by a
// failed attempt for the next attempt or run. The record is written only after the bytes it names were
// synced, so that "held" is always a length that really is on disk.
class partial_download {
  public:
    using clock_type = time_t (*)();
    static time_t system_clock() { return time(nullptr); }

    // The owner's clock and how often a file that arrives is checkpointed; set before each fetch.
    clock_type clock_seconds = system_clock;
    int32_t checkpoint_interval_seconds = 10;

    // The temporary file, owned by the caller (null: none); the record lies beside it.
    void set_file(const char* temporary_file) { file_ = temporary_file; }
    // Checks the file against its record: kept (cut to the recorded length) when the record describes it,
    // discarded otherwise.
    void check();
    // Whether what is kept from before names this manifest record.
    bool is_kept_for(const char* name, int32_t size, const char* hash) const;
    // The bytes kept for this manifest record, to be continued; or 0, and what was kept is discarded.
    int64_t take(const char* name, int32_t size, const char* hash);
    // Records the file about to be fetched, with `held` bytes of it on disk.
    void begin(const char* name, int32_t size, const char* hash, int64_t held);
    // Writes the record with `held` bytes on disk.
    void save(int64_t held);
    int64_t recorded_held() const { return record_ != nullptr ? record_->held : 0; }
    // The validator of the answer the recorded bytes came from ("" when none is known), to send with the
    // request for the rest.
    const char* validator() const { return record_ != nullptr ? record_->validator.c_str() : ""; }
    // Keeps `held` bytes with their record for a later attempt or run; discards the file when there is
    // nothing to keep.
    void keep(int64_t held);
    // While the file arrives into `downloader`'s output: takes the validator of the answer it holds (so
    // that every later record names the version its bytes are of), and now and then syncs what arrived
    // and records it.
    void checkpoint(kest_http_downloader& downloader);
    // The file arrived whole: its record now describes a file about to be installed.
    void arrived_whole();
    // Empties the temporary file and removes its record.
    void discard();
    // Whether a failed file keeps its bytes for the next run (the files after it would need the file).
    bool kept_for_next_run() const { return state_ == record_state::partial; }
    // After the run's files, once the manifest is saved: discards what no file took, and removes the
    // record of a file installed since (only now: its room may be what the manifest's save needed).
    void end_run();

  private:
    // What the record on disk describes: nothing, the partial file, or a file installed since.
    enum class record_state { none, partial, stale };

    void record_path(bounded_string& path) const;

    const char* file_ = nullptr;
    std::unique_ptr<download_resume_record> pending_;  // kept from before, until a fetch takes it
    std::unique_ptr<download_resume_record> record_;   // the file being fetched, as recorded
    bounded_string taken_validator_;                   // of what take() handed on, for begin()
    record_state state_ = record_state::none;
    time_t last_checkpoint_time_ = 0;
};
