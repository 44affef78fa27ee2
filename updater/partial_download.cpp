/*
 * Keeps the temporary download file and its resume record in step across attempts and runs.
 * check() reads the record and either keeps it in pending_, after cutting the file back to the
 * recorded length, or discards both file and record. take() hands that length on to a fetch only
 * if the name, size and hash match. begin(), save(), checkpoint() and keep() then write record_
 * for the file being fetched. state_ tracks what the record on disk describes, so arrived_whole()
 * and end_run() know when to remove it.
 */
#include "updater/partial_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/http_downloader.h"
#include "support/debug_log.h"
#include "updater/manifest_name.h"

namespace {

// Empties `path` (a missing file is empty already).
void empty_file(const char* path) {
    // ENOENT counts as success: there is nothing to empty.
    if (truncate(path, 0) != 0 && errno != ENOENT) {
        debug_log_line(1, "Warning in tal_filesystem_updater::update_files(), unable to empty '%s'.", path);
    }
}

// The length of `path`: -1 when it cannot be read.
int64_t file_length(const char* path) {
    struct stat status;
    // Any stat failure gives -1, whatever its cause.
    return stat(path, &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

bool same_text(const char* a, const char* b) {
    // Null compares equal to "", so a record with an empty hash matches a null hash.
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

}  // namespace

void partial_download::record_path(bounded_string& path) const {
    append_download_resume_path(path, file_);
}

void partial_download::discard() {
    // The in-memory state is cleared before anything on disk, so recorded_held() and validator()
    // report nothing afterwards even when there is no file.
    pending_.reset();
    state_ = record_state::none;
    if (record_ != nullptr) {
        record_->held = 0;
        record_->validator.clear();
    }
    if (file_ == nullptr) {
        return;
    }
    empty_file(file_);
    bounded_string path;
    record_path(path);
    remove_download_resume(path.c_str());
}

void partial_download::check() {
    pending_.reset();
    bounded_string path;
    record_path(path);
    auto record = std::make_unique<download_resume_record>();
    // A missing or unreadable record leaves the file's bytes undescribed, so the file is emptied
    // too.
    if (!read_download_resume(path.c_str(), *record)) {
        discard();
        return;
    }
    // Only the recorded bytes were known to be on disk: what lies past them may not have reached it.
    int64_t on_disk = file_length(file_);
    // An unreadable length counts as 0, which fails the check below whenever the record holds
    // bytes.
    on_disk = on_disk < 0 ? 0 : on_disk;
    // There are three rejections: fewer bytes on disk than recorded, a record of zero bytes, or
    // extra bytes that cannot be cut away. For example, with held 4096, a 5000-byte file is cut to
    // 4096 and kept, while a 3000-byte file is discarded.
    if (on_disk < record->held || record->held == 0 ||
        (on_disk > record->held && truncate(file_, record->held) != 0)) {
        // A record holding zero bytes is discarded without a warning.
        if (record->held > 0) {
            bounded_string shown;
            append_printable_manifest_name(shown, record->name.c_str());
            debug_log_line(1,
                           "Warning in tal_filesystem_updater::set_temporary_file(), the partial download of "
                           "'%s' holds %lld bytes, its record %lld; discarding it.",
                           shown.c_str(), static_cast<long long>(on_disk),
                           static_cast<long long>(record->held));
        }
        discard();
        return;
    }
    // The record on disk now describes the file, so a failed fetch may keep it for the next run.
    pending_ = std::move(record);
    state_ = record_state::partial;
}

bool partial_download::is_kept_for(const char* name, int32_t size, const char* hash) const {
    return pending_ != nullptr && same_text(pending_->name.c_str(), name) && pending_->size == size &&
           same_text(pending_->hash.c_str(), hash);
}

int64_t partial_download::take(const char* name, int32_t size, const char* hash) {
    bool kept_for_this = is_kept_for(name, size, hash);
    // pending_ is emptied in every case, so what check() kept can be taken at most once.
    std::unique_ptr<download_resume_record> kept = std::move(pending_);
    // held must be strictly below the size, so a record of a whole file is not resumed. The length
    // on disk is checked again at this point because check() may have run earlier.
    if (kept_for_this && kept->held > 0 && kept->held < size && file_length(file_) == kept->held) {
        // Saved for begin(), which puts it in the new record so the request for the rest can name
        // the version it continues.
        taken_validator_.set(kept->validator.c_str());
        return kept->held;
    }
    // A warning is logged only when something was kept but belongs to another file.
    if (kept != nullptr) {
        bounded_string shown;
        append_printable_manifest_name(shown, kept->name.c_str());
        debug_log_line(
            1,
            "Warning in tal_filesystem_updater::update_files(), the partial download of '%s' is not "
            "of the file fetched now; discarding it.",
            shown.c_str());
    }
    // Empties the file as well, so the fetch starts from byte 0.
    discard();
    return 0;
}

void partial_download::begin(const char* name, int32_t size, const char* hash, int64_t held) {
    record_ = std::make_unique<download_resume_record>();
    record_->name.set(name);
    record_->hash.set(hash != nullptr ? hash : "");
    record_->size = size;
    // The validator is carried over only when resuming, since a fresh fetch has no earlier answer.
    // It is cleared afterwards so a later begin() cannot reuse it.
    record_->validator.set(held > 0 ? taken_validator_.c_str() : "");
    taken_validator_.clear();
    save(held);
}

void partial_download::save(int64_t held) {
    bounded_string path;
    record_path(path);
    record_->held = held;
    // state_ becomes partial only when the record was written. The checkpoint time moves forward
    // either way.
    if (save_download_resume(path.c_str(), *record_)) {
        state_ = record_state::partial;
    }
    last_checkpoint_time_ = clock_seconds();
}

void partial_download::keep(int64_t held) {
    // Zero or fewer bytes: nothing worth keeping, so the file and record go.
    if (held <= 0) {
        discard();
        return;
    }
    save(held);
}

// What has arrived is synced before the record says it is there, so that a launcher killed at any
// moment continues from a length that is on disk.
void partial_download::checkpoint(kest_http_downloader& downloader) {
    if (record_ == nullptr) {
        return;
    }
    // Taken on every call, even when no checkpoint is due, so the next record written carries the
    // current answer's validator.
    record_->validator.set(downloader.validator);
    // With an interval of 10 and the last checkpoint at 100, calls at 110 or earlier return here
    // and 111 goes on.
    if (clock_seconds() <= last_checkpoint_time_ + checkpoint_interval_seconds) {
        return;
    }
    int64_t on_disk = downloader.sync_output_file();
    // Only a length past the recorded one is written. Otherwise the record stays as it is.
    if (on_disk > record_->held) {
        save(on_disk);
    }
    // Moved forward even without a save, so the next sync waits a full interval.
    last_checkpoint_time_ = clock_seconds();
}

void partial_download::arrived_whole() {
    // Only a record describing a partial file becomes stale. With no record, nothing changes.
    if (state_ == record_state::partial) {
        state_ = record_state::stale;
    }
}

void partial_download::end_run() {
    // A record kept from before that no fetch took is discarded together with its file.
    if (pending_ != nullptr) {
        discard();
        return;
    }
    // A stale record is removed only here, after the manifest's save.
    if (state_ == record_state::stale) {
        bounded_string path;
        record_path(path);
        remove_download_resume(path.c_str());
        state_ = record_state::none;
    }
}
