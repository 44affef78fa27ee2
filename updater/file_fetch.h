// One file's download into the temporary download file: the attempts and the waits between them, the
// continuation of a partial file with Range, the bookkeeping of what of it is on disk
// (partial_download.h), and the SHA-256 of the whole file.
#pragma once

#include <cstdint>

#include "http/http_downloader.h"
#include "support/bounded_string.h"
#include "support/sha256_hasher.h"
#include "updater/partial_download.h"
#include "updater/update_hosts.h"

struct ssl_ctx_st;

// How files are fetched; tests shorten the times.
struct file_fetch_settings {
    static constexpr int32_t default_retry_backoff_ms = 1000;

    int32_t port = 80;
    int32_t use_tls = 0;
    // With use_tls: verifies the server (kest_ssl_create_verifying_context); not owned.
    ssl_ctx_st* tls_context = nullptr;
    int32_t wait_ms = kest_http_downloader::default_wait_ms;
    int32_t stall_window_ms = kest_http_downloader::default_stall_window_ms;
    // An attempt may take this long plus the bytes it still needs at the downloader's floor rate
    // (kest_http_downloader::time_limit_for).
    int64_t time_limit_allowance_ms = kest_http_downloader::time_limit_allowance_ms;
    // The first wait before a retry, doubled after each attempt without progress.
    int32_t retry_backoff_ms = default_retry_backoff_ms;
};

// What a fetch tells its owner, on the fetching thread.
class file_fetch_listener {
  public:
    // A message for the console ("Retrying 'NAME' from byte N."); `verbose_only` ones only with -v.
    virtual void fetch_message(const char* text, bool verbose_only) = 0;
    // The downloader's progress: (received, expected) of the whole file, kept bytes included.
    virtual void fetch_progress(int received, int expected) = 0;

  protected:
    ~file_fetch_listener() = default;
};

enum class fetch_outcome { whole, failed, content_mismatch };

// The file to fetch: its manifest record, and the SHA-256 it must have (null: not checked).
struct fetch_target {
    const char* name;
    int32_t size;
    const char* record_hash;
    const char* sha256;
};

// Tries one file until it is whole in the temporary file, fails for good, or the retries are used up.
// Each attempt after the first continues the partial file from what it holds.
class file_fetch {
  public:
    // An attempt that takes the partial file past the most it held before is progress: the next attempt
    // follows after the first wait, with the whole budget. After attempts without progress the waits
    // double, and after this many of them in a row the file fails.
    static constexpr int32_t max_fruitless_retries = 3;

    // The wait before the retry that follows `fruitless` attempts in a row without progress (0: the last
    // attempt made progress): base, base, 2 x base, 4 x base.
    static int64_t retry_wait_ms(int32_t base_ms, int32_t fruitless);

    // `deadline_ms` (of the monotonic clock) ends every attempt and wait of the run's downloads.
    file_fetch(const file_fetch_settings& settings, update_host_list& hosts, partial_download& partial,
               file_fetch_listener& listener, const char* temporary_file, int64_t deadline_ms);
    file_fetch(const file_fetch&) = delete;
    file_fetch& operator=(const file_fetch&) = delete;

    // Fetches root + "/" + name (root + name for a name that begins with '/'). Failed: the partial file
    // is kept with its record only where a later attempt or run can continue it.
    fetch_outcome run(const char* root, const fetch_target& target);

    // What follows an attempt.
    enum class next_step { whole, retry, failed, content_mismatch };
    // How far the file has got: what one fetch remembers from one attempt to the next.
    struct progress {
        int64_t held = 0;       // bytes of the file on disk
        int64_t most_held = 0;  // the most it held in this fetch
        int64_t hashed = 0;     // bytes at the start of the file the hasher has seen
        int32_t fruitless = 0;  // attempts in a row that did not take it past most_held
        // Put together from several answers (or kept from before), so it may hold a wrong part; one
        // fetched by a single 200 answer is as the server has it.
        bool pieced = false;
        bool fetched_whole_again = false;  // after a wrong hash, from byte 0
    };
    // What the answer to an attempt tells about the bytes the hasher has seen and how the file was put
    // together.
    static void note_answer(progress& p, int status, int64_t body_offset, int64_t received);
    // Counts an attempt that ended with `held` bytes on disk; true while the retries are not used up.
    static bool may_retry_after(progress& p, int64_t held);

  private:
    next_step attempt(int host);
    kest_http_file_request request_for(const char* host_name);
    void hash_kept_part();
    // The file arrived with its length: whether it has the SHA-256 asked for (if any); logs when not.
    bool hash_matches();
    next_step after_wrong_content(int host);
    next_step after_failed_attempt(const kest_http_downloader& downloader, int host);
    // After a 404: true when a host after `host` is left to ask for the file, with what is on disk kept.
    // `host` stays usable for the other files.
    bool asked_next_host_after_not_found(const kest_http_downloader& downloader, int host);
    // `host` served bytes that are not the record's (of the wrong `what`): true when it was passed over
    // for the rest of the run and the next host is to be asked for the whole file, from byte 0; false,
    // with nothing changed, when it is the last host left.
    bool passed_over_for_wrong_bytes(int host, const char* what);
    next_step give_up_keeping();
    // Whether the run's time for downloads is up, or will be in `wait_ms`; logs it when it is.
    bool time_is_up(int64_t wait_ms = 0) const;
    void say_from(const char* what, int64_t byte);
    static void on_progress(void* self, int received, int expected);
    static void on_restart(void* self);

    const file_fetch_settings& settings_;
    update_host_list& hosts_;
    partial_download& partial_;
    file_fetch_listener& listener_;
    const char* temporary_file_;
    const int64_t deadline_ms_;
    fetch_target target_{};
    bounded_string path_;   // the request path
    bounded_string shown_;  // the name as messages show it
    sha256_hasher hasher_;
    progress progress_;
    int first_host_ = 0;                      // the hosts before it answered 404 for this file
    kest_http_downloader* active_ = nullptr;  // while an attempt runs
};
