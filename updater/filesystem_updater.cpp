#include "updater/filesystem_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_downloader.h"
#include "support/atomic_file.h"
#include "support/bounded_string.h"
#include "support/debug_log.h"
#include "support/file_system.h"
#include "support/launcher_files.h"
#include "support/monotonic_clock.h"
#include "updater/manifest_name.h"

namespace {

constexpr mode_t directory_mode = 0700;

time_t system_clock() {
    return time(nullptr);
}

// Replaces *field with a copy of text (null stays null).
void replace_text(char** field, const char* text) {
    free(*field);
    *field = text != nullptr ? strdup(text) : nullptr;
}

// Creates the file if need be, without emptying it: it may hold a partial download to continue.
int temporary_file_usable(const char* path) {
    if (!kest_recursive_mkdir(path, directory_mode, nullptr)) {
        return 0;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return 0;
    }
    close(fd);
    return 1;
}

void sleep_ms(int32_t ms) {
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

}  // namespace

void append_managed_path(bounded_string& path, const char* directory, const char* name) {
    if (directory != nullptr && directory[0] != '\0') {
        path.append(directory);
        path.append("/");
    }
    path.append(name);
}

tal_filesystem_updater::tal_filesystem_updater()
    : manifest_path(nullptr),
      temporary_file(nullptr),
      destination_path(nullptr),
      manifest_dirty(0),
      manifest_save_failed(0),
      last_save_time(0),
      verbose(0),
      pause_ms(0),
      current_file_bytes(0),
      progress(nullptr),
      total_bytes(0),
      completed_bytes(0),
      verify_content_hash(0),
      offers(nullptr),
      clock_seconds(system_clock),
      save_interval_seconds(default_save_interval_seconds),
      run_time_allowance_ms(default_run_time_allowance_ms),
      hosts_(nullptr),
      files_deadline_ms_(-1),
      reported_done_(0),
      file_budget_(0) {
    record_.phase = update_phase::files;
}

tal_filesystem_updater::~tal_filesystem_updater() {
    free(manifest_path);
    free(temporary_file);
    free(destination_path);
}

void tal_filesystem_updater::message(const char* text) {
    if (progress != nullptr) {
        progress->file_message(text);
    }
}

void tal_filesystem_updater::verbose_message(const char* text) {
    if (verbose) {
        message(text);
    }
}

int tal_filesystem_updater::set_destination_path(const char* directory) {
    replace_text(&destination_path, directory);
    if (destination_path == nullptr) {
        return 0;
    }
    return kest_create_and_check_writeable_directory(destination_path, directory_mode, nullptr);
}

int tal_filesystem_updater::set_temporary_file(const char* path) {
    replace_text(&temporary_file, path);
    partial_.set_file(temporary_file);
    if (temporary_file == nullptr || !temporary_file_usable(temporary_file)) {
        return 0;
    }
    partial_.check();
    return 1;
}

void tal_filesystem_updater::discard_partial_download() {
    partial_.discard();
}

int tal_filesystem_updater::load_manifest(const char* path) {
    replace_text(&manifest_path, path);
    if (manifest_path == nullptr) {
        return 0;
    }
    int n = manifest.load_file(manifest_path);
    if (n < 0) {
        struct stat status;
        if (stat(manifest_path, &status) == 0) {
            // The file is there but damaged: keep what came before the damage, as far as it still exists.
            manifest.remove_missing_files(destination_path);
            manifest_dirty = 1;
        }
        return 0;
    }
    bounded_string text;
    text.append_printf("Loaded %d entries from current manifest file '", n);
    text.append(manifest_path);
    text.append("'.");
    verbose_message(text.c_str());
    int m = manifest.remove_missing_files(destination_path);
    if (m != n) {
        text.clear();
        text.append_printf("Some files were deleted.  Only %d entries remain.", m);
        verbose_message(text.c_str());
    }
    return 1;
}

int tal_filesystem_updater::needs_update(const manifest_entry& remote) {
    const manifest_entry* local = manifest.find_entry(remote.name);
    if (local == nullptr) {
        bounded_string text("File '");
        text.append(remote.name);
        text.append("' missing, should update.");
        verbose_message(text.c_str());
        return 1;
    }
    const char* remote_hash = remote.hash != nullptr ? remote.hash : "";
    const char* local_hash = local->hash != nullptr ? local->hash : "";
    if (local->size == remote.size && strcmp(local_hash, remote_hash) == 0) {
        return 0;
    }
    bounded_string text;
    text.append_printf("Expected %8d, ", remote.size);
    text.append(remote_hash);
    verbose_message(text.c_str());
    text.clear();
    text.append_printf("Previous %8d, ", local->size);
    text.append(local_hash);
    text.append(" - file '");
    text.append(remote.name);
    text.append("'");
    verbose_message(text.c_str());
    return 1;
}

int tal_filesystem_updater::update_files(const char* host, const char* root, const pointer_vector& files) {
    update_host_list one_host;
    one_host.set_single(host);
    return update_files(one_host, root, files);
}

int tal_filesystem_updater::update_files(update_host_list& hosts, const char* root,
                                         const pointer_vector& files) {
    if (temporary_file == nullptr) {
        message("No temporary download filename set.");
        return 1;
    }
    if (!temporary_file_usable(temporary_file)) {
        message("Temporary file unwriteable.");
        return 5;
    }
    if (destination_path == nullptr) {
        message("No destination path set to store downloaded files.");
        return 2;
    }
    if (!kest_create_and_check_writeable_directory(destination_path, directory_mode, nullptr)) {
        message("Download base path appears to be unwriteable.");
        return 5;
    }
    // A decoding that a killed launcher left behind.
    bounded_string decode_temp;
    append_decode_temp_path(decode_temp, temporary_file);
    unlink(decode_temp.c_str());
    held_bases bases(manifest, destination_path);
    const std::vector<offer_list> plans = plan_transfers(files, bases);
    int64_t whole_bytes = 0;
    for (int32_t i = 0; i < files.count; ++i) {
        const manifest_entry& entry = *static_cast<const manifest_entry*>(files.items[i]);
        whole_bytes += entry.size > 0 ? entry.size : 0;
        total_bytes += plans[i].empty() ? entry.size : plans[i].front()->size;
    }
    record_.total_bytes = total_bytes;
    partial_.check();
    hosts_ = &hosts;
    // Time enough for whole files, which every file may fall back to.
    files_deadline_ms_ = monotonic_ms() + run_time_allowance_ms +
                         whole_bytes * 1000 / kest_http_downloader::time_limit_floor_bytes_per_second;
    // A manifest that load_manifest found damaged stays marked, so the final save rewrites it.
    last_save_time = clock_seconds();
    // download.tmp holds one partial file: the file it is kept for goes first, so that no file listed
    // before it writes over its bytes; the others follow in their order.
    const int32_t first = kept_file_index(partial_, files, plans);
    for (int32_t step = 0; step < files.count && !manifest_save_failed; ++step) {
        const int32_t i = step == 0 ? first : step <= first ? step - 1 : step;
        const manifest_entry& entry = *static_cast<const manifest_entry*>(files.items[i]);
        // The files after one that failed keeping its bytes would throw them away. They wait for the
        // next run, which continues this file first.
        if (!update_one_file(root, entry, plans[i], bases) && step + 1 < files.count) {
            bounded_string shown;
            append_printable_manifest_name(shown, entry.name);
            debug_log_line(1,
                           "Warning in tal_filesystem_updater::update_files(), keeping the partial download "
                           "of '%s' for the next run; %d more files wait for it.",
                           shown.c_str(), files.count - step - 1);
            break;
        }
    }
    save_manifest_on_completion();
    hosts_ = nullptr;
    // The record of a file installed since goes only now, after the manifest: removing it earlier would
    // give a full disk back the room the manifest's save needs, as if it had never been short of it.
    partial_.end_run();
    return manifest_save_failed ? 6 : 0;
}

void tal_filesystem_updater::report_failure(const char* name, const char* reason, const char* detail) {
    bounded_string text("Unable to update file '");
    append_printable_manifest_name(text, name);
    text.append("' - ");
    text.append(reason);
    if (detail != nullptr) {
        text.append(", ");
        text.append(detail);
        text.append(".");
    }
    message(text.c_str());
}

bool tal_filesystem_updater::update_one_file(const char* root, const manifest_entry& entry,
                                             const offer_list& usable, const held_bases& bases) {
    const char* name = entry.name;
    // The name becomes a path this launcher writes and later executes: it must stay inside destination.
    manifest_name_verdict verdict = check_manifest_name(name, entry.hash, entry.size);
    if (verdict != manifest_name_safe) {
        report_failure(name, "unsafe file name", manifest_name_verdict_text(verdict));
        return true;
    }
    bounded_string target;
    append_managed_path(target, destination_path, name);
    if (target.is_cut()) {
        report_failure(name, "unsafe file name", "its path is too long");
        return true;
    }

    bounded_string line("Updating file '");
    line.append(name);
    line.append("'.");
    verbose_message(line.c_str());

    if (!kest_recursive_mkdir(target.c_str(), directory_mode, nullptr)) {
        report_failure(name, "cannot create directory.");
        return true;
    }

    file_budget_ = usable.empty() ? entry.size : usable.front()->size;
    // A partial download of the file itself is continued rather than thrown away for an offer.
    const bool whole_kept = partial_.is_kept_for(entry.name, entry.size, entry.hash);
    offer_result result =
        whole_kept ? offer_result::fell_through : try_offers(root, entry, target.c_str(), usable, bases);
    fetch_outcome outcome = result == offer_result::kept ? fetch_outcome::failed : fetch_outcome::whole;
    if (result == offer_result::fell_through) {
        start_transfer(entry, transfer_kind::whole_file, entry.size);
        outcome = fetch_one(root, {name, entry.size, entry.hash, verify_content_hash ? entry.hash : nullptr});
    }
    // The file's bytes now count in completed_bytes; left in current_file_bytes they would count twice.
    current_file_bytes = 0;
    completed_bytes += file_budget_;
    line.clear();
    line.append_printf("Received %10.0f / %10.0f bytes.", completed_bytes, total_bytes);
    verbose_message(line.c_str());

    // A file decoded from a transfer was installed, or its failure reported, already.
    const bool decoded = result == offer_result::installed || result == offer_result::install_failed;
    bool installed = result == offer_result::installed;
    if (!decoded && outcome != fetch_outcome::whole) {
        report_failure(name, outcome == fetch_outcome::content_mismatch
                                 ? "content does not match the manifest."
                                 : "download failed.");
    } else if (!decoded) {
        installed = install(entry, target.c_str());
    }
    if (progress != nullptr) {
        progress->file_finished(record_, installed);
    }
    record_.file_name = nullptr;

    if (pause_ms > 0) {
        sleep_ms(pause_ms);
    }
    // The fetch kept the partial file only when a later run can continue it.
    return outcome == fetch_outcome::whole || !partial_.kept_for_next_run();
}

bool tal_filesystem_updater::install(const manifest_entry& entry, const char* target, const char* source) {
    // One rename replaces the old version atomically: whatever fails, a complete file stays. The bytes
    // reach the disk before the new name, and the name before the manifest that lists it, so a power cut
    // cannot leave a listed client empty.
    if (source == nullptr) {
        source = temporary_file;
    }
    if (!kest_sync_file(source) || rename(source, target) != 0) {
        report_failure(entry.name, "cannot write new version.");
        return false;
    }
    kest_sync_directory_of(target);
    manifest.add_or_update(entry);
    manifest_dirty = 1;
    report_progress();
    return true;
}

int tal_filesystem_updater::download_file(const char* host, const char* root, const char* name, int32_t size,
                                          const char* sha256) {
    update_host_list one_host;
    one_host.set_single(host);
    hosts_ = &one_host;
    files_deadline_ms_ = monotonic_ms() + run_time_allowance_ms +
                         static_cast<int64_t>(size > 0 ? size : 0) * 1000 /
                             kest_http_downloader::time_limit_floor_bytes_per_second;
    fetch_outcome outcome = fetch_one(root, {name, size, sha256, sha256});
    hosts_ = nullptr;
    return outcome == fetch_outcome::whole ? 1 : 0;
}

fetch_outcome tal_filesystem_updater::fetch_one(const char* root, const fetch_target& target) {
    partial_.clock_seconds = clock_seconds;
    partial_.checkpoint_interval_seconds = save_interval_seconds;
    file_fetch one(fetch, *hosts_, partial_, *this, temporary_file, files_deadline_ms_);
    return one.run(root, target);
}

void tal_filesystem_updater::fetch_message(const char* text, bool verbose_only) {
    if (verbose_only) {
        verbose_message(text);
    } else {
        message(text);
    }
}

void tal_filesystem_updater::fetch_progress(int received, int expected) {
    record_.transfer_received = received;
    record_.transfer_expected = expected;
    if (progress != nullptr) {
        progress->transfer_progressed(record_);
    }
    if (received == expected) {
        current_file_bytes = 0;
        return;
    }
    // A transfer counts as its share of the file's part of the total.
    current_file_bytes = expected > 0 ? received * file_budget_ / expected : received;
    report_progress();
}

void tal_filesystem_updater::report_progress() {
    save_manifest_periodically();
    // A file that starts again from its first byte would otherwise take the bar back.
    double done = completed_bytes + current_file_bytes;
    reported_done_ = done > reported_done_ ? done : reported_done_;
    record_.done_bytes = reported_done_;
    record_.total_bytes = total_bytes;
    if (progress != nullptr) {
        progress->files_progressed(record_);
    }
}

void tal_filesystem_updater::save_manifest_periodically() {
    if (manifest_save_failed) {
        return;
    }
    time_t now = clock_seconds();
    if (!manifest_dirty) {
        last_save_time = now;
        return;
    }
    if (now <= last_save_time + save_interval_seconds) {
        return;
    }
    verbose_message("Saving file manifest.");
    save_manifest();
}

void tal_filesystem_updater::save_manifest_on_completion() {
    if (!manifest_dirty || manifest_save_failed) {
        return;
    }
    verbose_message("Saving file manifest due to completion.");
    save_manifest();
}

void tal_filesystem_updater::save_manifest() {
    // Ending the process here would leave the player without a client to boot, from a thread that is not
    // the window's: the run stops instead, and the launcher boots what the saved manifest lists.
    if (manifest_path == nullptr || !manifest.save_file(manifest_path)) {
        message("Error - unable to save manifest file.  Bailing out.");
        manifest_save_failed = 1;
        return;
    }
    manifest_dirty = 0;
    last_save_time = clock_seconds();
}
