/*
 * Downloads a remote manifest over HTTP, inflates it as a zlib or gzip stream piece by piece, and
 * parses each line into a linked list of manifest_entry records; it also downloads a release
 * signature text into a fixed buffer. Each fetch resets the shared state, points a
 * kest_http_downloader at this object through configure, and receives bytes through static
 * callbacks that recover the object from user_data. When signed_manifest is set, the body is also
 * hashed and capped at its signed length. After the download, its hash and length decide
 * signed_result. The host-list variants try usable hosts in turn and move past a host only for a
 * failure that has a cause.
 */
#include "updater/remote_manifest_fetch.h"

#include <cstring>

#include "http/http_downloader.h"
#include "support/debug_log.h"

namespace {

// Used unless the caller sets port before a fetch.
constexpr int default_port = 80;
// 15: a 32 KiB window; +32: a zlib or a gzip header, whichever comes.
constexpr int window_bits_any_header = 15 + 32;
// The label passed to parse_manifest_line with each line.
const char line_label[] = "downloaded data";

// Every callback the downloader invokes receives the user_data that configure set, which is this
// object.
http_fetch_remote_manifest_data* owner(void* user) {
    return static_cast<http_fetch_remote_manifest_data*>(user);
}

}  // namespace

// records_tail starts at &records, so the first appended entry becomes the head; the counters
// start at 0 and signed_result at manifest_not_signed.
http_fetch_remote_manifest_data::http_fetch_remote_manifest_data()
    : line_length(0),
      records(nullptr),
      records_tail(&records),
      record_count(0),
      inflate_stream{},
      progress_user(nullptr),
      progress_callback(nullptr),
      max_body_bytes(default_max_body_bytes),
      max_inflated_bytes(default_max_inflated_bytes),
      max_records(default_max_records),
      port(default_port),
      use_tls(0),
      tls_context(nullptr),
      wait_ms(kest_http_downloader::default_wait_ms),
      stall_window_ms(kest_http_downloader::default_stall_window_ms),
      time_limit_ms(default_time_limit_ms),
      signed_manifest(nullptr),
      signed_result(manifest_not_signed),
      signature_text{},
      signature_length(0),
      body_bytes(0),
      inflated_bytes(0),
      stream_started(0),
      stream_ended(0),
      text_failed(0) {
    // line stays NUL-terminated throughout and holds the partial line carried between pieces.
    line[0] = '\0';
}

http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data() {
    free_records();
}

// Frees the whole list and resets the tail and count, so an emptied object appends from the head
// again. The destructor and every failure path rely on this.
void http_fetch_remote_manifest_data::free_records() {
    while (records != nullptr) {
        manifest_entry* next = records->next;
        delete records;
        records = next;
    }
    records_tail = &records;
    record_count = 0;
}

// One host, with its failure cause discarded.
int http_fetch_remote_manifest_data::fetch_manifest(const char* host, const char* path) {
    bounded_string cause;
    return fetch_manifest_from(host, path, cause);
}

// n stays -1 when no host is usable. The loop stops at the first success, at a failure with no
// cause (such as inflateInit2 failing), or when pass_over declines; otherwise it goes on to the
// next usable host after i.
int http_fetch_remote_manifest_data::fetch_manifest(update_host_list& hosts, const char* path) {
    int n = -1;
    bounded_string cause;
    for (int i = hosts.next_usable(); i >= 0; i = hosts.next_usable(i + 1)) {
        n = fetch_manifest_from(hosts.name(i), path, cause);
        if (n >= 0 || cause.empty() || !hosts.pass_over(i, cause.c_str())) {
            break;
        }
    }
    return n;
}

int http_fetch_remote_manifest_data::fetch_manifest_from(const char* host, const char* path,
                                                         bounded_string& cause) {
    // Every per-fetch field is reset here, since records, counters and the inflate stream all
    // carry over from the previous fetch on this object.
    cause.clear();
    free_records();
    line_length = 0;
    line[0] = '\0';
    body_bytes = 0;
    inflated_bytes = 0;
    stream_started = 0;
    stream_ended = 0;
    text_failed = 0;
    inflate_stream = z_stream{};
    // A failure here returns -1 with an empty cause, so the host-list loop does not pass over the
    // host.
    if (inflateInit2(&inflate_stream, window_bits_any_header) != Z_OK) {
        return -1;
    }

    // Stays not_signed unless a signed manifest is expected; it is then unchecked until the hash
    // and length are compared.
    signed_result = manifest_not_signed;
    sha256_hasher hasher;
    int ok;
    {
        // The downloader lives only in this block, so it is destroyed before the hash is finished
        // and inflateEnd runs.
        kest_http_downloader downloader;
        configure(downloader, host);
        downloader.data_callback = download_data_callback;
        // The lambda adapts the downloader's progress call to the static callback; its return
        // value is dropped.
        downloader.progress_callback = [](void* user, int received, int expected) {
            download_progress_callback(user, received, expected);
        };
        if (signed_manifest != nullptr) {
            signed_result = manifest_unchecked;
            // The downloader gets the hasher for the body, so the hash covers the compressed bytes
            // as served.
            downloader.body_hasher = &hasher;
        }
        ok = downloader.download(host, path);
        if (!ok) {
            host_failure_cause(downloader, cause);
        }
    }
    // Runs on every path after a successful inflateInit2, freeing zlib's state whether or not the
    // download worked.
    inflateEnd(&inflate_stream);
    if (ok && signed_result == manifest_unchecked) {
        char hex[sha256_hex_length + 1];
        // Compared only after a complete download. Fewer bytes than signed is too_short; otherwise
        // a failed digest or a hex string differing from the signed one is wrong_hash. For
        // example, a signed length of 7063 with 7000 bytes received gives manifest_too_short. Too
        // long needs no test here, because the data callback sets it and stops the download.
        signed_result = body_bytes < signed_manifest->manifest_length ? manifest_too_short
                        : !hasher.finish_hex(hex) || strcmp(hex, signed_manifest->manifest_sha256) != 0
                            ? manifest_wrong_hash
                            : manifest_matches;
    }
    if (text_failed) {
        // Said why in the log already; a manifest of the signed bytes that cannot be read is no
        // mismatch of the signature.
        if (signed_result == manifest_matches) {
            signed_result = manifest_unchecked;
        }
        ok = 0;
    }
    // too_long arrives here with ok already 0 from the stopped download. The log names SHA-256 for
    // a wrong hash and length for both length verdicts.
    if (signed_result == manifest_too_long || signed_result == manifest_too_short ||
        signed_result == manifest_wrong_hash) {
        debug_log_line(
            1,
            "Error in http_fetch_remote_manifest_data::fetch_manifest(), the manifest does not match "
            "its release signature (%s).",
            signed_result == manifest_wrong_hash ? "SHA-256" : "length");
        ok = 0;
    }

    // A complete response can still hold a cut stream (a server that stored half a file): the records of
    // its complete lines would pass for the whole manifest.
    if (ok && stream_started && !stream_ended) {
        debug_log_line(1,
                       "Error in http_fetch_remote_manifest_data::fetch_manifest(), the compressed manifest "
                       "ends before its stream does.");
        ok = 0;
    }
    // Any failure drops the records, so a caller never gets part of a manifest. Otherwise the
    // count is returned, which is 0 when no line yielded an entry.
    if (!ok) {
        free_records();
        return -1;
    }
    return record_count;
}

// Shared by both fetch kinds: timing limits, connection and TLS context come from this object's
// fields. Callers set data_callback and any further limits afterwards.
void http_fetch_remote_manifest_data::configure(kest_http_downloader& downloader, const char* host) {
    downloader.user_data = this;
    downloader.limits.wait_ms = wait_ms;
    downloader.limits.stall_window_ms = stall_window_ms;
    downloader.limits.time_limit_ms = time_limit_ms;
    downloader.set_connection(host, port, use_tls);
    downloader.tls_context = tls_context;
}

// One host, with its failure cause discarded.
int http_fetch_remote_manifest_data::fetch_signature(const char* host, const char* path) {
    bounded_string cause;
    return fetch_signature_from(host, path, cause);
}

// Returns 1 at the first host whose signature downloads. A failure without a cause, or pass_over
// declining, ends the search with 0.
int http_fetch_remote_manifest_data::fetch_signature(update_host_list& hosts, const char* path) {
    bounded_string cause;
    for (int i = hosts.next_usable(); i >= 0; i = hosts.next_usable(i + 1)) {
        if (fetch_signature_from(hosts.name(i), path, cause)) {
            return 1;
        }
        if (cause.empty() || !hosts.pass_over(i, cause.c_str())) {
            break;
        }
    }
    return 0;
}

// Tries one given host. pass_over is told of a failure with a cause, but its answer is not needed
// since nothing follows.
int http_fetch_remote_manifest_data::fetch_signature_from_host(update_host_list& hosts, int index,
                                                               const char* path) {
    bounded_string cause;
    if (fetch_signature_from(hosts.name(index), path, cause)) {
        return 1;
    }
    if (!cause.empty()) {
        hosts.pass_over(index, cause.c_str());
    }
    return 0;
}

// Tries one given host for the manifest, returning the record count or -1, and reports a failure
// with a cause to pass_over.
int http_fetch_remote_manifest_data::fetch_manifest_from_host(update_host_list& hosts, int index,
                                                              const char* path) {
    bounded_string cause;
    int n = fetch_manifest_from(hosts.name(index), path, cause);
    if (n < 0 && !cause.empty()) {
        hosts.pass_over(index, cause.c_str());
    }
    return n;
}

int http_fetch_remote_manifest_data::fetch_signature_from(const char* host, const char* path,
                                                          bounded_string& cause) {
    cause.clear();
    // Reset before the download so the data callback writes from the start of signature_text.
    signature_length = 0;
    kest_http_downloader downloader;
    configure(downloader, host);
    downloader.data_callback = signature_data_callback;
    // The cap of release_signature_max_bytes (4096) bounds what the data callback copies. The time
    // limit is derived from that size, replacing the time_limit_ms configure set.
    downloader.limits.max_body_bytes = release_signature_max_bytes;
    downloader.limits.time_limit_ms = kest_http_downloader::time_limit_for(release_signature_max_bytes);
    if (!downloader.download(host, path)) {
        host_failure_cause(downloader, cause);
        // A failed download may have delivered part of the text; clearing the length leaves no
        // partial text behind.
        signature_length = 0;
        return 0;
    }
    return 1;
}

int http_fetch_remote_manifest_data::signature_data_callback(void* user, const char* data, int length) {
    http_fetch_remote_manifest_data* self = owner(user);
    // The downloader's byte limit keeps the text within its buffer.
    memcpy(self->signature_text + self->signature_length, data, static_cast<size_t>(length));
    // Pieces are appended in arrival order, so signature_length ends at the body's total size.
    self->signature_length += length;
    return 1;
}

int http_fetch_remote_manifest_data::download_data_callback(void* user, const char* data, int length) {
    http_fetch_remote_manifest_data* self = owner(user);
    // Empty deflate blocks, or bytes after the end of the stream, would otherwise keep an endless body
    // going without ever reaching the limits on inflated text.
    // A signed manifest is not read one byte past its signed length.
    if (self->signed_manifest != nullptr &&
        self->body_bytes + length > self->signed_manifest->manifest_length) {
        self->signed_result = manifest_too_long;
        return 0;
    }
    self->body_bytes += length;
    // max_body_bytes bounds unsigned manifests too; exceeding it fails without changing
    // signed_result.
    if (self->body_bytes > self->max_body_bytes) {
        debug_log_line(1,
                       "Error in http_fetch_remote_manifest_data::download_data_callback(), more than "
                       "%lld bytes of compressed manifest, giving up.",
                       static_cast<long long>(self->max_body_bytes));
        return 0;
    }
    // Bytes after the end of the compressed stream are not part of the manifest; after text that could
    // not be read, a signed manifest's bytes are only counted and hashed.
    if (self->stream_ended || self->text_failed) {
        return 1;
    }
    z_stream& stream = self->inflate_stream;
    // The piece is handed to zlib whole, and inflate consumes it over one or more passes of the
    // loop.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(length);
    self->stream_started = 1;
    // Output goes through a fixed stack window. Each pass fills at most inflate_window_bytes and
    // hands them to the line splitter before the next.
    char window[inflate_window_bytes];
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(window);
        stream.avail_out = sizeof window;
        int z = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR means inflate could make no progress, here because the piece is used up and
        // all earlier output has been taken.
        if (z == Z_BUF_ERROR) {
            return 1;  // the piece is used up
        }
        // Any other result is a stream that cannot be inflated. text_failure decides whether the
        // download stops or goes on for the hash.
        if (z != Z_OK && z != Z_STREAM_END) {
            debug_log_line(
                1,
                "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?");
            return self->text_failure();
        }
        int produced = static_cast<int>(sizeof window - stream.avail_out);
        self->inflated_bytes += produced;
        // Counting inflated bytes bounds how far a small body can expand into text.
        if (self->inflated_bytes > self->max_inflated_bytes) {
            debug_log_line(1,
                           "Error in http_fetch_remote_manifest_data::download_data_callback(), more than "
                           "%lld bytes of inflated text, giving up.",
                           static_cast<long long>(self->max_inflated_bytes));
            return self->text_failure();
        }
        if (produced > 0 && !self->take_inflated_text(window, produced)) {
            return self->text_failure();
        }
        if (z == Z_STREAM_END) {
            self->stream_ended = 1;
            // Later pieces are skipped by the stream_ended check. end_of_text then completes a
            // last line that has no line feed.
            return self->end_of_text() ? 1 : self->text_failure();
        }
        // When avail_out is 0 the window was filled and inflate may hold more output for the same
        // input, so the loop goes round again.
        if (stream.avail_in == 0 && stream.avail_out > 0) {
            return 1;  // all the output this input gives is out
        }
    }
}

int http_fetch_remote_manifest_data::download_progress_callback(void* user, int received, int expected) {
    http_fetch_remote_manifest_data* self = owner(user);
    if (self->progress_callback == nullptr) {
        return 0;
    }
    return self->progress_callback(self->progress_user, received, expected);
}

// Splits inflated bytes into lines. Bytes up to the next line feed are appended to line, and each
// completed line is parsed and its entry appended at the tail. For example, pieces "ab\nc" and
// then "d\n" parse "ab", keep "c", then parse "cd". A line longer than line_capacity - 1 keeps
// only its first bytes.
int http_fetch_remote_manifest_data::take_inflated_text(const char* bytes, int length) {
    const char* end = bytes + length;
    while (bytes < end) {
        const char* line_feed =
            static_cast<const char*>(memchr(bytes, '\n', static_cast<size_t>(end - bytes)));
        const char* piece_end = line_feed != nullptr ? line_feed : end;
        size_t room = static_cast<size_t>(line_capacity - 1 - line_length);
        size_t piece = static_cast<size_t>(piece_end - bytes);
        size_t kept = piece < room ? piece : room;
        memcpy(line + line_length, bytes, kept);
        line_length += static_cast<int32_t>(kept);
        line[line_length] = '\0';
        if (line_feed == nullptr) {
            return 1;  // the line goes on in the next piece
        }
        bytes = line_feed + 1;

        // A line ending in CR LF is parsed without the carriage return.
        if (line_length > 0 && line[line_length - 1] == '\r') {
            line[--line_length] = '\0';
        }
        manifest_entry* entry = nullptr;
        int parsed = parse_manifest_line(line_label, line, &entry);
        // Reset before the result is tested, so the next line starts empty either way.
        line_length = 0;
        line[0] = '\0';
        // A line that does not parse ends the whole text, and the records read so far are dropped.
        if (!parsed) {
            free_records();
            return 0;
        }
        // A line that parses to no entry adds nothing.
        if (entry == nullptr) {
            continue;
        }
        // Tested before appending, so at most max_records records are kept. The new entry is not
        // yet in the list, so it is deleted separately.
        if (record_count >= max_records) {
            delete entry;
            free_records();
            debug_log_line(1,
                           "Error in http_fetch_remote_manifest_data::take_inflated_text(), more than %d "
                           "records, giving up.",
                           static_cast<int>(max_records));
            return 0;
        }
        *records_tail = entry;
        records_tail = &entry->next;
        ++record_count;
    }
    return 1;
}

// After text that cannot be inflated or parsed, an unsigned manifest's fetch stops at once. A signed one is
// read on to its signed length without inflating, so that its hash tells a tampered manifest (the refusal
// then says so) from a signed one that is broken.
int http_fetch_remote_manifest_data::text_failure() {
    // Returning 0 stops the download. Returning 1 with text_failed set makes the data callback
    // skip inflating from then on, while the body is still counted against the signed length.
    if (signed_manifest == nullptr) {
        return 0;
    }
    free_records();
    text_failed = 1;
    return 1;
}

// The text is complete: a last line without its line feed is a line too.
int http_fetch_remote_manifest_data::end_of_text() {
    // Nothing is pending when the text ended with a line feed.
    if (line_length == 0) {
        return 1;
    }
    // Feeding one line feed completes the pending line through the same path, with its parse and
    // its record limit.
    return take_inflated_text("\n", 1);
}
