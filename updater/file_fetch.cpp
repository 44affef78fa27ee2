#include "updater/file_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/debug_log.h"
#include "support/monotonic_clock.h"
#include "updater/manifest_name.h"

namespace {

void sleep_ms(int32_t ms) {
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// The length of `path`: -1 when it cannot be read.
int64_t file_length(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// The length of `path` once what it holds is synced to disk: 0 for a missing file, -1 when it cannot be
// opened or synced.
int64_t synced_length(const char* path) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    struct stat status;
    int64_t length =
        fdatasync(fd) == 0 && fstat(fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
    close(fd);
    return length;
}

// Gives the first `length` bytes of `path` to `hasher`: 1, or 0 when they cannot all be read.
int hash_file_start(const char* path, int64_t length, sha256_hasher& hasher) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        return 0;
    }
    char block[64 * 1024];
    while (length > 0) {
        size_t want =
            length < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(length) : sizeof block;
        size_t got = fread(block, 1, want, file);
        if (got != want) {
            break;
        }
        hasher.update(block, got);
        length -= static_cast<int64_t>(got);
    }
    fclose(file);
    return length == 0 ? 1 : 0;
}

// Failures after which the same answer would come again, or that cost the disk room it needs: the file
// fails at once, and nothing of it is kept.
bool is_final_failure(const kest_http_downloader& d) {
    switch (d.failure) {
        case kest_http_downloader::failure_status:
            return !(d.status >= 500 && d.status <= 599);
        case kest_http_downloader::failure_too_long:
        case kest_http_downloader::failure_local:
        case kest_http_downloader::failure_refused:
            return true;
        default:
            return false;
    }
}

// Nothing was sent to a server that could not be reached: a later run may find it again.
bool is_unreachable(const kest_http_downloader& d) {
    return d.failure == kest_http_downloader::failure_unresolved ||
           d.failure == kest_http_downloader::failure_connect;
}

}  // namespace

int64_t file_fetch::retry_wait_ms(int32_t base_ms, int32_t fruitless) {
    int32_t doublings = fruitless > 1 ? fruitless - 1 : 0;
    return static_cast<int64_t>(base_ms > 0 ? base_ms : 0) << (doublings < 20 ? doublings : 20);
}

void file_fetch::note_answer(progress& p, int status, int64_t body_offset, int64_t received) {
    if (status == 200) {
        p.hashed = received;
        p.pieced = false;
    } else if (status == 206 && body_offset > 0) {
        p.hashed = body_offset + received;
        p.pieced = true;
    }
}

bool file_fetch::may_retry_after(progress& p, int64_t held) {
    p.fruitless = held > p.most_held ? 0 : p.fruitless + 1;
    p.most_held = held > p.most_held ? held : p.most_held;
    return p.fruitless <= max_fruitless_retries;
}

file_fetch::file_fetch(const file_fetch_settings& settings, update_host_list& hosts,
                       partial_download& partial, file_fetch_listener& listener, const char* temporary_file,
                       int64_t deadline_ms)
    : settings_(settings),
      hosts_(hosts),
      partial_(partial),
      listener_(listener),
      temporary_file_(temporary_file),
      deadline_ms_(deadline_ms),
      // A client file may be large: it is hashed beside the download rather than after each read.
      hasher_(sha256_hasher::mode::on_own_thread) {}

fetch_outcome file_fetch::run(const char* root, const fetch_target& target) {
    target_ = target;
    path_.set(root);
    if (target.name == nullptr || target.name[0] != '/') {
        path_.append("/");
    }
    path_.append(target.name);
    bounded_string line("Starting download of file '");
    line.append(path_.c_str());
    line.append("'.");
    listener_.fetch_message(line.c_str(), true);
    append_printable_manifest_name(shown_, target.name);

    int64_t held = partial_.take(target.name, target.size, target.record_hash);
    if (held > 0) {
        say_from("Resuming", held);
    }
    partial_.begin(target.name, target.size, target.record_hash, held);
    progress_ = progress();
    progress_.held = held;
    progress_.most_held = held;
    progress_.pieced = held > 0;
    first_host_ = 0;
    for (;;) {
        int host = hosts_.next_usable(first_host_);
        next_step step = host < 0 || time_is_up() ? give_up_keeping() : attempt(host);
        switch (step) {
            case next_step::retry:
                continue;
            case next_step::whole:
                return fetch_outcome::whole;
            case next_step::content_mismatch:
                return fetch_outcome::content_mismatch;
            case next_step::failed:
                return fetch_outcome::failed;
        }
    }
}

kest_http_file_request file_fetch::request_for(const char* host_name) {
    kest_http_file_request request;
    request.host = host_name;
    request.path = path_.c_str();
    request.destination = temporary_file_;
    request.resume_from = progress_.held;
    request.resource_size = target_.size;
    request.if_range = partial_.validator();
    request.on_restart = on_restart;
    // Hashed as the bytes arrive, so the file is never read a second time.
    request.hasher = target_.sha256 != nullptr ? &hasher_ : nullptr;
    request.limits.wait_ms = settings_.wait_ms;
    request.limits.stall_window_ms = settings_.stall_window_ms;
    int64_t limit = kest_http_downloader::time_limit_for(target_.size - progress_.held,
                                                         settings_.time_limit_allowance_ms);
    int64_t left = deadline_ms_ - monotonic_ms();
    request.limits.time_limit_ms = left < limit ? (left > 0 ? left : 0) : limit;
    // More bytes than the record's size are never wanted.
    request.limits.max_body_bytes = target_.size > 0 ? target_.size : 0;
    request.keep_partial_file = 1;
    return request;
}

file_fetch::next_step file_fetch::attempt(int host) {
    if (target_.sha256 != nullptr && progress_.hashed != progress_.held) {
        hash_kept_part();
    }
    const char* host_name = hosts_.name(host);
    kest_http_file_request request = request_for(host_name);
    kest_http_downloader downloader;
    downloader.progress_callback = on_progress;
    downloader.user_data = this;
    downloader.set_connection(host_name, settings_.port, settings_.use_tls);
    downloader.tls_context = settings_.tls_context;
    active_ = &downloader;
    int ok = downloader.download(request);
    active_ = nullptr;
    note_answer(progress_, downloader.status, downloader.body_offset, downloader.received);
    if (!ok) {
        return after_failed_attempt(downloader, host);
    }
    int64_t length = file_length(temporary_file_);
    if (length != target_.size) {
        debug_log_line(1,
                       "Error in tal_filesystem_updater::download_file(), '%s' arrived with %lld bytes, the "
                       "manifest says %d.",
                       path_.c_str(), static_cast<long long>(length), target_.size);
        // A 200 that said its length gave the host's whole file, which is not the record's. Without one,
        // the body may have been cut short with the connection, and the rest is asked for.
        bool whole_answer = downloader.status == 200 && downloader.total >= 0;
        if (whole_answer && passed_over_for_wrong_bytes(host, "size")) {
            return next_step::retry;
        }
        return after_failed_attempt(downloader, host);
    }
    if (!hash_matches()) {
        return after_wrong_content(host);
    }
    partial_.arrived_whole();
    return next_step::whole;
}

// The kept part is hashed once, read back, when the hasher has not seen it.
void file_fetch::hash_kept_part() {
    hasher_.restart();
    if (progress_.held > 0 && !hash_file_start(temporary_file_, progress_.held, hasher_)) {
        partial_.discard();
        progress_.held = 0;
        hasher_.restart();
    }
    progress_.hashed = progress_.held;
}

bool file_fetch::hash_matches() {
    if (target_.sha256 == nullptr) {
        return true;
    }
    char hex[sha256_hex_length + 1];
    if (hasher_.finish_hex(hex) && strcmp(hex, target_.sha256) == 0) {
        return true;
    }
    debug_log_line(1,
                   "Error in tal_filesystem_updater::download_file(), '%s' arrived with SHA-256 %s, the "
                   "manifest says %s.",
                   path_.c_str(), hex, target_.sha256);
    return false;
}

file_fetch::next_step file_fetch::after_wrong_content(int host) {
    partial_.discard();
    if (!progress_.pieced || progress_.fetched_whole_again) {
        return passed_over_for_wrong_bytes(host, "SHA-256") ? next_step::retry : next_step::content_mismatch;
    }
    // The kept part may be what was wrong: the whole file once more, from its first byte.
    progress_.fetched_whole_again = true;
    progress_.pieced = false;
    progress_.held = 0;
    progress_.hashed = -1;
    say_from("Retrying", 0);
    return next_step::retry;
}

bool file_fetch::passed_over_for_wrong_bytes(int host, const char* what) {
    bounded_string cause("it served '");
    cause.append(path_.c_str());
    cause.append_printf("' with the wrong %s", what);
    // Only a host after it may still serve this file: those before it answered 404.
    if (hosts_.next_usable(host + 1) < 0 || !hosts_.pass_over(host, cause.c_str())) {
        return false;
    }
    partial_.discard();
    progress_.held = 0;
    progress_.hashed = -1;
    progress_.pieced = false;
    say_from("Retrying", 0);
    return true;
}

bool file_fetch::asked_next_host_after_not_found(const kest_http_downloader& downloader, int host) {
    if (downloader.failure != kest_http_downloader::failure_status || downloader.status != 404) {
        return false;
    }
    int next = hosts_.next_usable(host + 1);
    if (next < 0) {
        return false;
    }
    debug_log_line(1,
                   "Warning in tal_filesystem_updater::download_file(), update host '%s' has no '%s' (404); "
                   "asking '%s'.",
                   hosts_.name(host), path_.c_str(), hosts_.name(next));
    first_host_ = next;
    say_from("Retrying", progress_.held);  // a 404 left the partial file as it was
    return true;
}

file_fetch::next_step file_fetch::after_failed_attempt(const kest_http_downloader& downloader, int host) {
    if (downloader.failure == kest_http_downloader::failure_too_long &&
        passed_over_for_wrong_bytes(host, "size")) {
        return next_step::retry;
    }
    if (asked_next_host_after_not_found(downloader, host)) {
        return next_step::retry;
    }
    if (is_final_failure(downloader)) {
        partial_.discard();
        return next_step::failed;
    }
    if (downloader.failure == kest_http_downloader::failure_range) {
        partial_.discard();  // the next attempt asks for the whole file
    }
    int64_t on_disk = synced_length(temporary_file_);
    if (on_disk < 0) {
        partial_.discard();
        return next_step::failed;
    }
    progress_.held = on_disk;
    if (time_is_up()) {
        return give_up_keeping();
    }
    if (on_disk > 0 && partial_.recorded_held() != on_disk) {
        partial_.save(on_disk);
    }
    bounded_string cause;
    if (host_failure_cause(downloader, cause) && hosts_.pass_over(host, cause.c_str())) {
        say_from("Retrying", on_disk);  // from the next host, at once
        return next_step::retry;
    }
    if (is_unreachable(downloader) || !may_retry_after(progress_, on_disk)) {
        return give_up_keeping();
    }
    int64_t wait = retry_wait_ms(settings_.retry_backoff_ms, progress_.fruitless);
    if (time_is_up(wait)) {
        return give_up_keeping();
    }
    sleep_ms(static_cast<int32_t>(wait));
    say_from("Retrying", on_disk);
    return next_step::retry;
}

file_fetch::next_step file_fetch::give_up_keeping() {
    partial_.keep(progress_.held);
    return next_step::failed;
}

bool file_fetch::time_is_up(int64_t wait_ms) const {
    if (monotonic_ms() + wait_ms < deadline_ms_) {
        return false;
    }
    debug_log_line(1,
                   "Error in tal_filesystem_updater::download_file(), the time for this run's downloads is "
                   "up; giving up '%s'.",
                   path_.c_str());
    return true;
}

void file_fetch::say_from(const char* what, int64_t byte) {
    bounded_string line(what);
    line.append(" '");
    line.append(shown_.c_str());
    line.append_printf("' from byte %lld.", static_cast<long long>(byte));
    listener_.fetch_message(line.c_str(), false);
}

// A 200 answered the request for the rest: the kept bytes are about to be written over, so the record
// stops naming them first.
void file_fetch::on_restart(void* self) {
    static_cast<file_fetch*>(self)->partial_.save(0);
}

void file_fetch::on_progress(void* self, int received, int expected) {
    auto* fetch = static_cast<file_fetch*>(self);
    if (fetch->active_ != nullptr) {
        fetch->partial_.checkpoint(*fetch->active_);
    }
    fetch->listener_.fetch_progress(received, expected);
}
