/*
 * Downloads one resource over HTTP/1.1 by GET, into a file or through a data callback. download
 * resets the per-attempt state, opens a connection (with TLS or a proxy as configured), and sets
 * up a message processor whose callbacks point back into the downloader. It then sends the queued
 * request and feeds received bytes to the processor until the connection closes after a complete
 * response or the transfer is given up. Give-up reasons include a total deadline, a stall (too few
 * bytes in a time window) and a body limit. The first failure kind recorded is kept, and a partial
 * file is deleted unless it is to be kept.
 */
#include "http/http_downloader.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "http/download_connection.h"
#include "net/socket_primitives.h"
#include "support/debug_log.h"
#include "support/monotonic_clock.h"

namespace {

// One buffer serves both directions: the request goes out through it and the response comes in.
constexpr int block_size = 8192;

// The processor's user_data is the downloader, which download sets before any callback can run.
kest_http_downloader* owner(void* downloader) {
    return static_cast<kest_http_downloader*>(downloader);
}

}  // namespace

// total -1 means the body length is unknown, and deadline_ms -1 means there is no deadline.
kest_http_downloader::kest_http_downloader()
    : use_tls(0),
      tls_context(nullptr),
      port(0),
      output_file(nullptr),
      total(-1),
      received(0),
      data_callback(nullptr),
      progress_callback(nullptr),
      user_data(nullptr),
      body_hasher(nullptr),
      failure(failure_none),
      connect_error(0),
      status(0),
      body_offset(0),
      validator{},
      resume_from(0),
      resource_size(-1),
      if_range{},
      on_restart(nullptr),
      keep_partial_file(0),
      message_completed(0),
      recent_bytes(0),
      transfer_start_ms(0),
      deadline_ms(-1) {}

int64_t kest_http_downloader::time_limit_for(int64_t expected_bytes, int64_t allowance_ms) {
    int64_t bytes = expected_bytes > 0 ? expected_bytes : 0;
    // Multiplying before dividing keeps millisecond precision. A zero or negative expected size
    // adds nothing to the allowance.
    return allowance_ms + bytes * 1000 / time_limit_floor_bytes_per_second;
}

int kest_http_downloader::set_connection(const char* host, int port_number, int tls) {
    if (host == nullptr) {
        debug_log_line(1, "Error in kest_http_downloader::set_connection(), NULL host name.");
        return 0;
    }
    use_tls = tls;
    port = port_number;
    connect_host.set(host);
    // Empty hosts are stored but reported as 0.
    return host[0] != '\0';
}

int kest_http_downloader::download(const char* host, const char* path) {
    if (destination.empty() && data_callback == nullptr) {
        debug_log_line(
            1,
            "Error in kest_http_downloader::download(), NULL destination file name and NULL download "
            "data callback.");
        return 0;
    }
    if (host == nullptr) {
        debug_log_line(1, "Error in kest_http_downloader::download(), NULL host.");
        return 0;
    }
    // Clears what a previous attempt left, so each download reports only its own failure, status
    // and validator.
    failure = failure_none;
    connect_error = 0;
    status = 0;
    body_offset = 0;
    validator[0] = '\0';
    // A negative time_limit_ms leaves no deadline.
    deadline_ms = limits.time_limit_ms >= 0 ? monotonic_ms() + limits.time_limit_ms : -1;
    if (use_tls) {
        socket.enable_ssl();
        socket.ssl_context = tls_context;
        // The peer name is only given with a TLS context to check it against.
        socket.ssl_peer_name = tls_context != nullptr ? host : nullptr;
    } else {
        socket.disable_ssl();
    }
    download_connection connection;
    download_connection::outcome opened =
        connection.open(socket, connect_host.c_str(), port, use_tls, next_wait_ms(), &addresses);
    if (opened != download_connection::connected) {
        debug_log_line(1, "Error in kest_http_downloader::download(), connect failed.");
        connect_error = connection.connect_error;
        return fail(opened == download_connection::unresolved     ? failure_unresolved
                    : opened == download_connection::proxy_failed ? failure_proxy
                                                                  : failure_connect);
    }

    kest_http_data_processor_oline processor;
    processor.user_data = this;
    processor.close_connection = callback_close_connection;
    processor.message_received = callback_message_received;
    processor.message_complete = callback_message_complete;
    processor.content_data_received = callback_content_data_received;
    processor.content_body_get_tx_data = callback_content_body_get_tx_data;
    processor.request_close = 1;
    // Only file mode resumes: a callback receives the body from its first byte.
    processor.range_start = data_callback == nullptr && resume_from > 0 ? resume_from : 0;
    strcpy(processor.if_range, if_range);
    processor.extra_request_headers = connection.proxy_headers();
    if (!processor.start_http_GET(host, connection.request_target(host, port, path))) {
        debug_log_line(1, "Error in kest_http_downloader::download(), unable to start HTTP GET?");
        return fail(failure_request);
    }

    message_completed = 0;
    transfer_start_ms = monotonic_ms();
    recent_progress.clear();
    recent_bytes = 0;
    char buffer[block_size];
    // The receive step runs only if the request went out.
    int result =
        send_request(processor, buffer, block_size) && receive_response(processor, buffer, block_size);
    if (!close_output_file("download")) {
        // A full disk wants its room back, whatever else ended the transfer (broken framing, say).
        failure = failure_local;
        result = 0;
    }
    // Any failure that recorded no kind of its own counts as a broken transfer.
    if (!result && failure == failure_none) {
        failure = failure_broken;
    }
    // A 407 through a proxy is logged with whether credentials were sent.
    if (!result && status == 407 && connection.via_proxy()) {
        debug_log_line(1, "Error in kest_http_downloader::download(), proxy %s:%d %s (407).",
                       connection.proxy().host, connection.proxy().port,
                       connection.proxy_headers() != nullptr ? "refused the credentials given"
                                                             : "asks for authentication, none was given");
    }
    return result;
}

int kest_http_downloader::fail(failure_kind kind) {
    // The first kind wins. At the range check below, fail(failure_range) is followed by
    // fail(failure_broken), and failure_range stays. Returning 0 lets callers write `return
    // fail(...)`.
    if (failure == failure_none) {
        failure = kind;
    }
    return 0;
}

int kest_http_downloader::send_request(kest_http_data_processor_oline& processor, char* buffer, int size) {
    while (socket.update_connect_state() == kest_tcp_socket::state_connected) {
        int n = processor.get_tx_data(buffer, size);
        // Nothing more queued (0) or nothing producible (-1) ends the sending.
        if (n <= 0) {
            return 1;
        }
        // Writes may be partial; the loop resends the rest and checks the deadline and stall after
        // each write.
        for (int sent = 0; sent < n;) {
            int w = socket.write_with_timeout(buffer + sent, n - sent, next_wait_ms());
            if (w < 0) {
                debug_log_line(1, "Error in kest_http_downloader::download(), blocking write failed.");
                return fail(failure_request);
            }
            sent += w;
            const char* reason = reason_to_give_up();
            if (reason != nullptr) {
                return give_up(reason, failure_timeout);
            }
        }
    }
    return 1;
}

int kest_http_downloader::receive_response(kest_http_data_processor_oline& processor, char* buffer,
                                           int size) {
    for (;;) {
        // A socket already unconnected at the top of the loop counts as success.
        if (socket.update_connect_state() == kest_tcp_socket::state_unconnected) {
            // callback_close_connection ended the exchange after a complete response.
            return 1;
        }
        int r = socket.read_with_timeout(buffer, size, next_wait_ms());
        // A wait that timed out is not an error by itself; only the deadline or stall check can
        // end the loop here.
        if (r == 0) {
            const char* reason = reason_to_give_up();
            if (reason != nullptr) {
                return give_up(reason, failure_timeout);
            }
            continue;
        }
        // A negative result with no read_error is an orderly close by the peer. It is success only
        // if response_is_complete agrees.
        if (r < 0 && socket.read_error == 0) {
            if (response_is_complete(processor)) {
                return 1;
            }
            return give_up("connection closed before the response was complete.", failure_broken);
        }
        // A read error keeps a file whose byte count matches the announced total, keeps a partial
        // file when asked, and otherwise deletes it.
        if (r < 0) {
            bool all_received = received == total;
            if (data_callback != nullptr) {
                debug_log_line(
                    1, all_received
                           ? "Error in kest_http_downloader::download(), blocking read failed but all "
                             "data received."
                           : "Error in kest_http_downloader::download(), blocking read failed, not "
                             "all bytes read.");
                return fail(failure_broken);
            }
            if (all_received) {
                debug_log_line(
                    1,
                    "Error in kest_http_downloader::download(), blocking read failed but file seems ok.  "
                    "Keeping file.");
                return fail(failure_broken);
            }
            if (keep_partial_file) {
                debug_log_line(
                    1,
                    "Error in kest_http_downloader::download(), blocking read failed, keeping the partial "
                    "file.");
                return fail_keeping_partial_file(failure_broken);
            }
            debug_log_line(
                1,
                "Error in kest_http_downloader::download(), blocking read failed, unknown file state.  "
                "Deleting file.");
            close_output_file("download");
            unlink(destination.c_str());
            return fail(failure_broken);
        }
        int f = processor.feed_data(buffer, r);
        if (f < 0) {
            debug_log_line(1, "Error in kest_http_downloader::download(), http data fetch failed.");
            // A 206 or 416 whose header block could not be read (a bad Content-Range, say) does not
            // continue the file either.
            bool range_answer = processor.status == 206 || processor.status == 416;
            // Marks a resume whose range answer never reached callback_message_received, which
            // would have set status.
            if (data_callback == nullptr && resume_from > 0 && status == 0 && range_answer) {
                fail(failure_range);
            }
            return fail(failure_broken);
        }
        // A zero from feed_data ends reading as success.
        if (f == 0) {
            return 1;
        }
        const char* reason = reason_to_give_up();
        if (reason != nullptr) {
            return give_up(reason, failure_timeout);
        }
    }
}

// A clean end of the stream finishes a download only after a whole response: one whose end the processor
// saw, or a 200 response whose body has no length and no chunked coding, so that it ends with the
// connection.
int kest_http_downloader::response_is_complete(const kest_http_data_processor_oline& processor) const {
    if (message_completed) {
        return 1;
    }
    // content_length below 0 means no Content-Length was given, so the body ends with the
    // connection.
    return processor.in_body && !processor.chunked && processor.content_length < 0 && processor.status == 200;
}

// Logs why the transfer was abandoned; in file mode the partial file is deleted unless it is to be kept.
// Returns 0.
int kest_http_downloader::give_up(const char* reason, failure_kind kind) {
    if (data_callback != nullptr) {
        debug_log_line(1, "Error in kest_http_downloader::download(), %s", reason);
        return fail(kind);
    }
    if (keep_partial_file) {
        debug_log_line(1, "Error in kest_http_downloader::download(), %s  Keeping the partial file.", reason);
        return fail_keeping_partial_file(kind);
    }
    debug_log_line(1, "Error in kest_http_downloader::download(), %s  Deleting file.", reason);
    close_output_file("download");
    unlink(destination.c_str());
    return fail(kind);
}

void kest_http_downloader::note_progress(int bytes) {
    // Calls with zero or negative bytes leave the window unchanged.
    if (bytes <= 0) {
        return;
    }
    recent_progress.push_back({monotonic_ms(), bytes});
    recent_bytes += bytes;
    // Older marks are not needed while the newer ones alone make stall_min_bytes.
    while (recent_bytes - recent_progress.front().bytes >= limits.stall_min_bytes) {
        recent_bytes -= recent_progress.front().bytes;
        recent_progress.pop_front();
    }
}

// 1 once stall_window_ms have passed in which fewer than stall_min_bytes moved: since the start when
// fewer moved in all, otherwise since the mark from which the latest stall_min_bytes were moved.
int kest_http_downloader::stalled() {
    // Example: stall_window_ms is 10000, and the front mark is at 5000 ms. At 15000 ms the
    // transfer is stalled unless newer marks alone make stall_min_bytes, in which case the front
    // would already have moved.
    int64_t since = recent_bytes < limits.stall_min_bytes ? transfer_start_ms : recent_progress.front().at_ms;
    return monotonic_ms() - since >= limits.stall_window_ms;
}

const char* kest_http_downloader::reason_to_give_up() {
    // The deadline is checked before the stall, so a run past its deadline always reports the time
    // limit.
    if (deadline_ms >= 0 && monotonic_ms() >= deadline_ms) {
        return "transfer took too long, giving up.";
    }
    if (stalled()) {
        return "transfer stalled, giving up.";
    }
    return nullptr;
}

int kest_http_downloader::next_wait_ms() const {
    const int32_t wait_ms = limits.wait_ms;
    if (deadline_ms < 0) {
        return wait_ms;
    }
    int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) {
        return 0;
    }
    // Waits the smaller of wait_ms and the time left. With wait_ms 5000 and 1200 ms left it waits
    // 1200. A negative wait_ms waits all that is left, capped to int.
    return wait_ms >= 0 && wait_ms < left ? wait_ms : static_cast<int>(left < INT32_MAX ? left : INT32_MAX);
}

int kest_http_downloader::callback_message_received(kest_http_data_processor_oline* processor,
                                                    void* downloader) {
    kest_http_downloader* d = owner(downloader);
    // Callback mode requires a 200. In file mode, when no data callback is set, the file-opening
    // step decides instead.
    if (d->destination.empty()) {
        if (d->data_callback == nullptr) {
            debug_log_line(
                1,
                "Error in kest_http_downloader::callback_message_received(), NULL destination file name "
                "and NULL download data callback.");
            return 0;
        }
        d->received = 0;
        // The processor's content_length is the body total, -1 when unknown.
        d->total = processor->content_length;
    } else {
        d->received = 0;
        d->total = processor->content_length;
        if (d->data_callback == nullptr) {
            d->status = processor->status;
            return d->open_output_file(*processor);
        }
    }
    d->status = processor->status;
    if (processor->status == 200) {
        return 1;
    }
    debug_log_line(
        1,
        "Warning in kest_http_downloader::callback_message_received(), download failed in callback "
        "mode.");
    // Returning 0 makes the processor fail.
    return d->fail(failure_status);
}

// Tells the progress callback how much of the file is there: the kept bytes count too.
void kest_http_downloader::report_progress() {
    if (progress_callback == nullptr) {
        return;
    }
    // Example: body_offset 1000, received 500 and total 2000 report 1500 of 3000. An unknown total
    // reports -1.
    int64_t done = body_offset + received;
    int64_t whole = total >= 0 ? body_offset + total : -1;
    progress_callback(user_data, static_cast<int>(done < INT32_MAX ? done : INT32_MAX),
                      static_cast<int>(whole < INT32_MAX ? whole : INT32_MAX));
}

int kest_http_downloader::callback_content_data_received(kest_http_data_processor_oline*, void* downloader,
                                                         const char* bytes, int length) {
    kest_http_downloader* d = owner(downloader);
    if (length <= 0) {
        // A zero return makes the processor fail.
        return 0;
    }
    // Only body bytes keep a transfer from counting as stalled.
    d->note_progress(length);
    // The first bytes report before they are counted, so the callback first sees only the kept
    // offset.
    if (d->received == 0) {
        d->report_progress();
    }
    const int64_t max_body_bytes = d->limits.max_body_bytes;
    // The limit covers the kept bytes too. With a limit of 10000, body_offset 4000, received 5000
    // and length 2000, the total of 11000 fails, and the log names 6000.
    if (max_body_bytes >= 0 && d->body_offset + d->received + static_cast<int64_t>(length) > max_body_bytes) {
        debug_log_line(
            1,
            "Warning in kest_http_downloader::callback_content_data_received(), body longer than %lld "
            "bytes.  Bailing.",
            static_cast<long long>(max_body_bytes - d->body_offset));
        return d->fail(failure_too_long);
    }
    if (d->body_hasher != nullptr) {
        // The hasher sees the bytes before they are written or handed on.
        d->body_hasher->update(bytes, static_cast<size_t>(length));
    }
    int r = 1;
    if (d->data_callback != nullptr) {
        r = d->data_callback(d->user_data, bytes, length);
        if (r == 0) {
            d->fail(failure_refused);
        }
    } else if (d->output_file == nullptr) {
        debug_log_line(
            1,
            "Warning in kest_http_downloader::callback_content_data_received(), attempt to download data "
            "via callback, only no callback set.");
        return d->fail(failure_local);
    } else if (fwrite(bytes, 1, static_cast<size_t>(length), d->output_file) != static_cast<size_t>(length)) {
        debug_log_line(
            1,
            "Warning in kest_http_downloader::callback_content_data_received(), unable to write all data "
            "to disk.  Bailing.");
        return d->fail(failure_local);
    }
    // A body without length may outgrow the count; it stops at the largest value instead of wrapping.
    d->received = length > INT32_MAX - d->received ? INT32_MAX : d->received + length;
    d->report_progress();
    // The data callback's result is passed on; 0 fails the processor.
    return r;
}

int kest_http_downloader::callback_message_complete(kest_http_data_processor_oline*, void* downloader) {
    kest_http_downloader* d = owner(downloader);
    // A file that cannot be closed fails the message even after all its bytes arrived.
    if (!d->close_output_file("callback_message_complete")) {
        return d->fail(failure_local);
    }
    d->message_completed = 1;
    return 1;
}

void kest_http_downloader::callback_close_connection(kest_http_data_processor_oline*, void* downloader) {
    // Closing the socket is what receive_response sees as the end of a complete exchange.
    owner(downloader)->socket.close();
}

int kest_http_downloader::callback_content_body_get_tx_data(kest_http_data_processor_oline*, void*, char*,
                                                            int) {
    debug_log_line(
        1,
        "Error in kest_http_downloader::callback_content_body_get_tx_data(), this callback should never "
        "be invoked.");
    // A GET has no outgoing body, and -1 marks the end of one.
    return -1;
}
