// The chunked transfer coding of a response body. What it accepts, and below each part the state
// (http_chunked_body_state.h) that waits for it:
//
//   chunked-body   = *(size-line chunk-data line-end) last-size-line *trailer-line empty-line
//                      size_line data       data_end  size_line       trailer      trailer
//   size-line      = *blank 1*20hex-digit *blank [";" extension] line-end
//   last-size-line = a size-line of size 0
//   chunk-data     = exactly the size's number of bytes, delivered to the owner as they arrive
//   trailer-line   = any non-empty line; trailer fields belong to the message already complete, and
//                    are counted against the header bounds but not parsed
//   blank          = SP | HT;  line-end: see http_lines.cpp
//
// A size must fit a signed 32-bit count. Each size line (or trailer section) is bounded like a header
// block, and what a message's size lines hold besides their digits by max_chunk_extension_bytes. The
// message completes at the last-size-line; the decoder then waits for its trailer, unless the exchange
// ended there.
#include "http/http_data_processor.h"

#include <cstdint>

#include "http/header_text.h"
#include "support/debug_log.h"

namespace {

constexpr int max_chunk_size_digits = 20;

// The size at the start of a chunk-size line: optional blanks, 1 to 20 hex digits, then only blanks, a
// chunk extension after ';', or the end of the line. 1 with the size and the number of its digits, or 0
// for anything else and for a size that does not fit a signed 32-bit count: a size that cannot be read
// exactly must neither end the body early ("0x5" is not 0) nor cut a chunk short ("5xyz" is not 5).
int parse_chunk_size(const char* text, int32_t* size, int* digit_count) {
    const char* p = text;
    while (is_blank(*p)) {
        ++p;
    }
    int64_t value = 0;
    int digits = 0;
    for (;; ++digits) {
        char c = p[digits];
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
        if (digit < 0) {
            break;
        }
        if (digits == max_chunk_size_digits) {
            return 0;
        }
        value = value * 16 + digit;
        if (value > INT32_MAX) {
            return 0;
        }
    }
    if (digits == 0) {
        return 0;
    }
    const char* rest = p + digits;
    while (is_blank(*rest)) {
        ++rest;
    }
    if (*rest != '\0' && *rest != ';') {
        return 0;
    }
    *size = static_cast<int32_t>(value);
    *digit_count = digits;
    return 1;
}

}  // namespace

void kest_http_data_processor_oline::start_chunked_body() {
    chunk = kest_http_chunked_body{};
    chunk.waits_for = kest_http_chunked_body::size_line;
}

int kest_http_data_processor_oline::process_chunked_body(const char* data, int n) {
    switch (chunk.waits_for) {
        case kest_http_chunked_body::size_line:
            return take_chunk_size_line(data, n);
        case kest_http_chunked_body::data:
            return take_chunk_data(data, n);
        case kest_http_chunked_body::trailer:
            return take_trailer_line(data, n);
        case kest_http_chunked_body::data_end:
        default:
            return take_chunk_data_end(data, n);
    }
}

int kest_http_data_processor_oline::take_chunk_size_line(const char* data, int n) {
    int k = take_framing_line(data, n);
    if (k < 0 || !line_complete) {
        return k;
    }
    int32_t size = 0;
    int digits = 0;
    if (!parse_chunk_size(line.c_str(), &size, &digits)) {
        return fail();
    }
    // framing_bytes holds the whole line, its end included, even when the stored text was cut.
    int line_end = last_line_end == line_end_cr_lf || last_line_end == line_end_lf_cr ? 2 : 1;
    chunk.extension_bytes += framing_bytes - line_end - digits;
    if (chunk.extension_bytes > max_chunk_extension_bytes) {
        debug_log_line(
            1,
            "Warning in kest_http_data_processor_oline::process_data(), too much chunk extension data, "
            "failing message.");
        return fail();
    }
    framing_bytes = 0;
    clear_line();
    if (size > 0) {
        chunk.remaining = size;
        chunk.waits_for = kest_http_chunked_body::data;
        return k;
    }
    chunk.waits_for = kest_http_chunked_body::not_chunked;
    int r = complete_message();
    if (r <= 0) {
        return r;
    }
    if (!done) {
        chunk.waits_for = kest_http_chunked_body::trailer;
    }
    return k;
}

int kest_http_data_processor_oline::take_chunk_data(const char* data, int n) {
    int take = n < chunk.remaining ? n : chunk.remaining;
    int r = deliver_body(data, take);
    if (r <= 0) {
        return r;
    }
    chunk.remaining -= take;
    if (chunk.remaining <= 0) {
        chunk.waits_for = kest_http_chunked_body::data_end;
        clear_line();
    }
    return take;
}

// Only the line end may follow a chunk's data.
int kest_http_data_processor_oline::take_chunk_data_end(const char* data, int n) {
    int k = take_framing_line(data, n);
    if (k < 0 || !line_complete) {
        return k;
    }
    if (line.len > 0) {
        return fail();
    }
    framing_bytes = 0;
    chunk.waits_for = kest_http_chunked_body::size_line;
    clear_line();
    return k;
}

int kest_http_data_processor_oline::take_trailer_line(const char* data, int n) {
    int k = take_framing_line(data, n);
    if (k < 0 || !line_complete) {
        return k;
    }
    if (line.len > 0) {
        if (count_header_line() < 0) {
            return -1;
        }
        clear_line();
        return k;
    }
    chunk.waits_for = kest_http_chunked_body::not_chunked;
    line_count = 0;
    framing_bytes = 0;
    clear_line();
    return k;
}
