// The outgoing side of the processor: the GET request, its header lines, an outgoing body, and handing
// the queued bytes to the owner.
#include "http/http_data_processor.h"

#include <cstdio>
#include <cstring>

#include "support/debug_log.h"
#include "support/text_utils.h"

namespace {

// Builds the request start line and header lines into a bounded_string, queues them on tx_queue,
// and lets the owner drain that queue through get_tx_data. Before each read, get_tx_data tops the
// queue up from the owner's body callback through fill_content_body. write_message_headers sets
// chunked_send, which later decides whether each body block gets chunk framing. Once the queue is
// empty, get_tx_data releases the connection if close_after_send is set, and sets failed when done
// is set.
constexpr int tx_block_size = 8192;

// The bytes of `s` without its NUL; a cut text keeps its first capacity - 1 bytes.
int text_length(const bounded_string& s) {
    // A cut text's len is not used: exactly capacity - 1 bytes are queued, which is why the
    // overlong-path test sees 5999 bytes.
    return s.is_cut() ? bounded_string::capacity - 1 : s.len;
}

}  // namespace

// A closing or failed processor is refused silently; only a body with bytes still owed is logged.
// Callers treat any nonzero result as a refusal.
int kest_http_data_processor_oline::is_busy(const char* operation_name) {
    if (close_after_message || failed) {
        return 1;
    }
    if (body_to_send > 0) {
        debug_log_line(
            1,
            "Error in kest_http_data_processor_oline, attempt to '%s' without completing previous message.",
            operation_name);
        return 1;
    }
    return 0;
}

int kest_http_data_processor_oline::start_http_GET(const char* host, const char* path) {
    if (is_busy("start_http_GET")) {
        return 0;
    }
    if (path == nullptr || path[0] == '\0') {
        path = "/";
    }
    memset(method, 0, sizeof method);
    strcpy(method, "GET");

    bounded_string request;
    request.append("GET ");
    // Every byte outside '!'..'~' becomes lower-case %xx, so a space gives "%20" and 0xE9 gives
    // "%e9". '%' itself passes unchanged, so text that is already escaped is not escaped again.
    // The unsigned cast keeps high bytes above '~'.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != '\0'; ++p) {
        if (*p >= '!' && *p <= '~') {
            request.append_char(static_cast<char>(*p));
        } else {
            request.append_printf("%%%02x", *p);
        }
    }
    request.append(force_http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    request.append("Host: ");
    request.append(host);
    request.append("\r\n");
    // Only a positive offset asks for a range; 0 or a negative offset gives the plain request.
    if (range_start > 0) {
        // The cast to long long prints offsets past 32 bits whole, for example 6000000000.
        request.append_printf("Range: bytes=%lld-\r\n", static_cast<long long>(range_start));
        // A text that is no validator (a line end in it, say) is never sent: the range is then asked
        // for without a condition, as without a validator.
        if (is_if_range_validator(if_range)) {
            request.append("If-Range: ");
            request.append(if_range);
            request.append("\r\n");
        }
    }
    if (extra_request_headers != nullptr) {
        request.append(extra_request_headers);
    }
    // A body length of 0 puts "Content-Length: 0" on every GET.
    write_message_headers(request, 1, 0);
    write_cookie_headers(request);
    request.append("\r\n");

    // After this, header_line_parse fails a first line that is not a status line instead of
    // reading it as a request.
    request_sent = 1;
    tx_queue.put_bytes(request.c_str(), text_length(request));
    return 1;
}

void kest_http_data_processor_oline::write_message_headers(bounded_string& s, int is_request,
                                                           int body_length) {
    // Chunked framing is used only for an unknown length (negative), when the owner allows it and
    // neither side is limited to HTTP/1.0.
    chunked_send = 0;
    if (body_length >= 0) {
        s.append_printf("Content-Length: %d\r\n", body_length);
    } else if (chunked_send_allowed && peer_version > 10 && !force_http10) {
        s.append("Transfer-Encoding: chunked\r\n");
        chunked_send = 1;
    }
    // For a response, close sets close_after_send; for a request, it sets close_after_message.
    bool close = request_close || peer_version <= 10 || force_http10;
    if (!is_request) {
        if (close) {
            s.append("Connection: close\r\n");
            close_after_send = 1;
        }
        return;
    }
    // The credentials are sent as "user:password" in base64, so user "a" with an empty password
    // gives "YTo=".
    if (user[0] != '\0' || password[0] != '\0') {
        bounded_string credentials;
        credentials.append(user);
        credentials.append(":");
        credentials.append(password);
        s.append("Authorization: Basic ");
        base64_append_string(s, credentials.c_str());
        s.append("\r\n");
    }
    s.append("Accept-Encoding: identity\r\n");
    if (expect_continue) {
        s.append("Expect: 100-continue\r\n");
    }
    if (close) {
        s.append("Connection: close\r\n");
        close_after_message = 1;
    }
}

void kest_http_data_processor_oline::write_cookie_headers(bounded_string& s) {
    append_set_cookie_lines(s, outgoing_cookies, cookie_prefix);
}

int kest_http_data_processor_oline::get_tx_data(char* dest, int size) {
    if (size <= 0 || failed) {
        return -1;
    }
    // A failing callback makes the whole read return -1.
    if (body_to_send != 0 && !fill_content_body()) {
        return -1;
    }
    if (in_body || !tx_queue.is_empty()) {
        return tx_queue.read_block(dest, size);
    }
    if (close_after_send) {
        release_connection();
    }
    if (done) {
        failed = 1;
    }
    return 0;
}

int kest_http_data_processor_oline::fill_content_body() {
    if (body_to_send == 0) {
        return 1;
    }
    if (content_body_get_tx_data == nullptr) {
        debug_log_line(
            1,
            "Error in kest_http_data_processor_oline::fill_content_body(), tx callback function was NULL.");
        return 0;
    }
    char block[tx_block_size];
    for (;;) {
        // The request is capped at the remaining count: with 10000 bytes left it asks for 8192,
        // then 1808. An unknown (negative) length always asks for 8192.
        int want = (body_to_send > 0 && body_to_send < tx_block_size) ? body_to_send : tx_block_size;
        int produced = content_body_get_tx_data(this, user_data, block, want);
        // Callback results: below -1 is an error, 0 means nothing yet, -1 means the body has
        // ended.
        if (produced < -1) {
            return 0;
        }
        if (produced == 0) {
            return 1;
        }
        if (produced == -1) {
            // Only a chunked body gets its last-chunk line and clears body_to_send here.
            if (chunked_send) {
                tx_queue.put_string("0\r\n");
                body_to_send = 0;
            }
            return 1;
        }
        // This clamp keeps a callback that reports too much from overrunning block.
        if (produced > want) {
            produced = want;
        }
        if (chunked_send) {
            char size_line[16];
            // The chunk size is written in hex, so 8192 gives "2000\r\n".
            snprintf(size_line, sizeof size_line, "%x\r\n", static_cast<unsigned>(produced));
            tx_queue.put_string(size_line);
        }
        tx_queue.put_bytes(block, produced);
        if (chunked_send) {
            tx_queue.put_string("\r\n");
        }
        if (body_to_send > 0) {
            body_to_send -= produced;
            if (body_to_send == 0) {
                if (chunked_send) {
                    tx_queue.put_string("0\r\n");
                }
                return 1;
            }
        }
    }
}
