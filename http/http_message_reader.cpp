// The incoming side of the processor, message by message: lines up to the empty line that ends the
// header block, then the body by its Content-Length, up to the end of the connection, or chunked.
//
//   message     = *empty-line start-line *header-line empty-line [body]
//   body        = Content-Length bytes | chunked-body | bytes up to the end of the connection
//
// Lines are cut by http_lines.cpp, start and header lines parsed by http_response_parse.cpp, chunked
// bodies decoded by http_chunked_body.cpp. A header block is bounded by max_header_lines and
// max_header_bytes.
#include "http/http_data_processor.h"

#include "support/debug_log.h"
#include "support/text_utils.h"

int kest_http_data_processor_oline::feed_data(const char* data, int n) {
    if (n < 1) {
        return -1;
    }
    while (n > 0) {
        int r = process_data(data, n);
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            // Nothing taken, e.g. the byte that settled a lone line end: call again. Once the exchange
            // has ended, that call drops the rest, so the result does not depend on where a block ends.
            continue;
        }
        data += r;
        n -= r;
    }
    return 1;
}

int kest_http_data_processor_oline::process_data(const char* data, int n) {
    if (n < 1 || failed) {
        return -1;
    }
    if (done) {
        return n;
    }
    // A chunked body's trailer follows its message, which is complete (in_body clear) by then.
    if ((in_body && chunked) || chunk.waits_for == kest_http_chunked_body::trailer) {
        return process_chunked_body(data, n);
    }
    return in_body ? process_fixed_body(data, n) : process_header_phase(data, n);
}

int kest_http_data_processor_oline::process_header_phase(const char* data, int n) {
    int k = take_framing_line(data, n);
    if (k < 0 || !line_complete) {
        return k;
    }
    if (line.len > 0) {
        if (count_header_line() < 0) {
            return -1;
        }
        int r = header_line_parse(line.c_str());
        if (request_sent ? r == 1 : r != 0) {
            if (!request_sent) {
                send_response_400("Bad Request");
            }
            return fail();
        }
        clear_line();
        return k;
    }
    if (line_count == 0) {
        // Empty lines before a start line are skipped.
        line_complete = 0;
        return k;
    }
    return finish_header_block(k);
}

// The empty line after the header lines, `taken` bytes of it in this block.
int kest_http_data_processor_oline::finish_header_block(int taken) {
    ++line_count;
    if ((request_sent && status <= 0) || (!request_sent && status > 0)) {
        return fail();
    }
    framing_bytes = 0;
    // Under a transfer coding, Content-Length says nothing about where the body ends.
    if (chunked) {
        content_length = -1;
    }
    if (has_message_body()) {
        if (unsupported_coding) {
            debug_log_line(1,
                           "Warning in kest_http_data_processor_oline::process_data(), unsupported transfer "
                           "coding '%s', failing message.",
                           transfer_encoding);
            return fail();
        }
        // A Transfer-Encoding line that names no coding at all still makes a body; with a Content-Length
        // of 0 there is nothing of it to deliver, and the message is complete with its header block.
        in_body = chunked || content_length != 0 ? 1 : 0;
        if (in_body && chunked) {
            start_chunked_body();
        }
        body_received = 0;
        clear_line();
        last_byte = 0;
    }
    if (!headers_complete()) {
        return fail();
    }
    if (failed) {
        return 0;
    }
    if (!in_body) {
        int r = complete_message();
        if (r <= 0) {
            return r;
        }
    }
    in_message = 0;
    clear_line();
    return taken;
}

int kest_http_data_processor_oline::process_fixed_body(const char* data, int n) {
    int take = n;
    if (content_length >= 0 && take > content_length - body_received) {
        take = content_length - body_received;
    }
    int r = deliver_body(data, take);
    if (r <= 0) {
        return r;
    }
    if (content_length < 0) {
        // The body runs to the end of the connection, which only the owner sees.
        return take;
    }
    body_received += take;
    if (body_received < content_length) {
        return take;
    }
    r = complete_message();
    return r <= 0 ? r : take;
}

int kest_http_data_processor_oline::headers_complete() {
    if (peer_version > 10 && status <= 0 && !force_http10 &&
        (expect_100_received || word_in_list(request_method, "PUT POST"))) {
        if (!send_response_100()) {
            return 0;
        }
    }
    return message_received != nullptr ? message_received(this, user_data) : 0;
}
