// Keeps a directory of downloaded files in step with a list of files to fetch: decides whether a local
// copy is current, downloads each chosen file into a temporary file, renames it over its target, records
// it in the local manifest and saves that manifest now and then and at the end. It reports to its
// progress sink only.
#pragma once

#include <ctime>

#include <cstdint>
#include <vector>

#include "support/bounded_string.h"
#include "updater/file_fetch.h"
#include "updater/file_manifest.h"
#include "updater/pointer_containers.h"
#include "updater/transfer_fetch.h"
#include "updater/transfer_index.h"
#include "updater/update_hosts.h"
#include "updater/update_progress.h"

// Appends the path of a managed file: directory + "/" + name, or the name alone when directory is null
// or empty.
void append_managed_path(bounded_string& path, const char* directory, const char* name);

class tal_filesystem_updater : private file_fetch_listener {
  public:
    using clock_type = time_t (*)();

    static constexpr int32_t default_save_interval_seconds = 10;
    // All downloads of one update_files call together may take this long plus their bytes at the
    // downloader's floor rate; an attempt is cut short, and no new one started, past that.
    static constexpr int64_t default_run_time_allowance_ms = 5 * 60 * 1000;

    tal_filesystem_updater();
    ~tal_filesystem_updater();  // frees the texts and the manifest
    tal_filesystem_updater(const tal_filesystem_updater&) = delete;
    tal_filesystem_updater& operator=(const tal_filesystem_updater&) = delete;

    // 1 if `directory` exists or was created and a file can be created in it (0 for null).
    int set_destination_path(const char* directory);
    // 1 if the directories leading to `path` exist or were created and the file can be created. A
    // partial download it holds is kept only with a record that describes it (download_resume.h), cut to
    // the recorded length; otherwise the file is emptied.
    int set_temporary_file(const char* path);
    // Reads the local manifest (set the destination first) and drops the entries whose file is gone. 1,
    // or 0 when the file is missing or damaged: the path is kept for the saves, and a damaged file's
    // entries before the bad line are kept, pruned of missing files and marked for rewriting, so one bad
    // line heals at the next save instead of staying for good.
    int load_manifest(const char* path);
    // 1 if `remote` must be fetched: the manifest holds no entry of its name, or one of another size or
    // hash. 0 if the local copy is current.
    int needs_update(const manifest_entry& remote);
    // Downloads and installs every entry of `files` (manifest_entry pointers) in order, except that the
    // entry a kept partial download's record names goes first and continues it. A file's failure stops
    // the loop only when the file keeps a partial download for the next run (the files after it would
    // need the temporary file); a failed save of the manifest stops it too. 0 when the list was
    // processed; 1 (no temporary file), 2 (no destination) or 5 (either unwriteable) when it could not start;
    // 6 when the manifest could not be saved. A download that could not finish stays, with its record, for
    // the next run.
    int update_files(const char* host, const char* root, const pointer_vector& files);
    // The same from the first usable host of `hosts`, each file trying the next host when one cannot be
    // reached, times out, answers 5xx or serves the file with wrong bytes (update_host_list::pass_over),
    // or answers 404 for it (that host still serves the other files).
    int update_files(update_host_list& hosts, const char* root, const pointer_vector& files);
    // 1 if `name` arrived whole in the temporary file: exactly `size` bytes, from one 200 response or
    // continued by 206 ones, and, when sha256 is given, with that SHA-256 (computed while the file arrives).
    int download_file(const char* host, const char* root, const char* name, int32_t size,
                      const char* sha256 = nullptr);
    // Empties the temporary file and removes its record: nothing of a partial download is kept.
    void discard_partial_download();

    // Saves the manifest when more than save_interval_seconds have passed since it was last saved or
    // seen clean.
    void save_manifest_periodically();
    // Saves the manifest if it changed. When a save fails, that is reported once, manifest_save_failed is
    // set and no later save of this updater is tried: the file on disk stays as it was last saved, and
    // files installed since stay unlisted (a later run fetches them again).
    void save_manifest_on_completion();

    tal_file_manifest manifest;
    char* manifest_path;
    char* temporary_file;
    char* destination_path;
    int32_t manifest_dirty;
    int32_t manifest_save_failed;
    time_t last_save_time;
    int32_t verbose;
    int32_t pause_ms;
    double current_file_bytes;
    // Told of each file, its transfer, the bytes of the run and every message; may be null.
    update_progress* progress;
    double total_bytes;
    double completed_bytes;

    // Set when the records come from a signed manifest: a file is installed only with the SHA-256 its
    // record gives ("Unable to update file '<name>' - content does not match the manifest.").
    int32_t verify_content_hash;

    // Where files come from and how each is fetched (file_fetch.h).
    file_fetch_settings fetch;
    // The patches and compressed copies the publication offers (transfer_index.h), tried before a whole
    // file (transfer_fetch.h); null: whole files only. Not owned.
    const std::vector<transfer_offer>* offers;
    // Tests shorten these; the clock reads whole seconds. The save interval also spaces the checkpoints
    // of a file that arrives (partial_download).
    clock_type clock_seconds;
    int32_t save_interval_seconds;
    int64_t run_time_allowance_ms;

  private:
    // One file's fetch into the temporary file, within the run's time for downloads.
    fetch_outcome fetch_one(const char* root, const fetch_target& target);
    void fetch_message(const char* text, bool verbose_only) override;
    void fetch_progress(int received, int expected) override;
    void report_progress();
    // Renames `source` (null: the temporary file) over `target` and records `entry`; false after saying
    // why it could not.
    bool install(const manifest_entry& entry, const char* target, const char* source = nullptr);
    void save_manifest();
    void message(const char* text);
    void verbose_message(const char* text);
    // "Unable to update file '<name>' - <reason>", and ", <detail>." when there is one.
    void report_failure(const char* name, const char* reason, const char* detail = nullptr);
    // The offers of each file, in the order they are tried (transfer_fetch.h).
    std::vector<offer_list> plan_transfers(const pointer_vector& files, held_bases& bases);
    // Fetches and installs one file, through its offers first; false when it failed and keeps a partial
    // download for the next run.
    bool update_one_file(const char* root, const manifest_entry& entry, const offer_list& usable,
                         const held_bases& bases);
    // Starts the file's transfer of `kind` and `expected` bytes for the window and the console.
    void start_transfer(const manifest_entry& entry, transfer_kind kind, int32_t expected);
    // The file's offers in turn until one is installed, is kept for a later run or fails to install
    // (transfer_fetch.cpp); fell_through when each failed.
    offer_result try_offers(const char* root, const manifest_entry& entry, const char* target,
                            const offer_list& usable, const held_bases& bases);
    // One offer of a file: fetched, checked, decoded and installed.
    offer_result try_offer(const char* root, const manifest_entry& entry, const char* target,
                           const transfer_offer& offer, const held_bases& bases);
    // The fetched transfer decoded against `base_path` (null: none) and installed; `why` says why not.
    offer_result decode_offer(const manifest_entry& entry, const char* target, const transfer_offer& offer,
                              const char* base_path, bounded_string& why);

    update_host_list* hosts_;
    partial_download partial_;   // what the temporary file holds
    int64_t files_deadline_ms_;  // of the monotonic clock
    double reported_done_;       // the most progress reported, which never goes back
    // What the file under way counts for in total_bytes: its first transfer's size. Whatever it falls
    // back to is scaled into it, so the total stays and the bar never goes back.
    double file_budget_;
    update_progress_record record_;
};
