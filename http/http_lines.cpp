// Cutting the incoming bytes into lines: the start line, header lines, chunk-size lines and trailer
// lines. A line ends in CR LF, LF CR, a lone CR or a lone LF, and is cut silently at 5999 bytes; the
// bytes of a header block, trailer section or chunk-size line, ends included, are bounded by
// max_header_bytes, and the lines of a header block or trailer section by max_header_lines.
#include "http/http_data_processor.h"

#include "support/debug_log.h"

int kest_http_data_processor_oline::collect_line(const char* data, int n) {
    for (int i = 0; i < n; ++i) {
        char c = data[i];
        bool pair = (c == '\n' && last_byte == '\r') || (c == '\r' && last_byte == '\n');
        // The body may begin with CR or LF, so right before it a pair is one line end only in the style
        // of the line before: after lines that ended in a lone LF, an LF followed by CR is a lone LF and
        // the CR the first body byte.
        if (pair && line_precedes_body()) {
            pair = last_byte == '\r' ? last_line_end != line_end_cr : last_line_end == line_end_lf_cr;
        }
        if (pair) {
            last_line_end = c == '\n' ? line_end_cr_lf : line_end_lf_cr;
            last_byte = 0;
            line_complete = 1;
            return i + 1;
        }
        if (last_byte == '\r' || last_byte == '\n') {
            // A lone line end: the byte after it starts the next line.
            last_line_end = last_byte == '\r' ? line_end_cr : line_end_lf;
            last_byte = 0;
            line_complete = 1;
            return i;
        }
        if (c != '\r' && c != '\n') {
            line.append_char(c);
        }
        last_byte = static_cast<unsigned char>(c);
    }
    return n;
}

int kest_http_data_processor_oline::line_precedes_body() const {
    if (in_body) {
        return chunked && chunk.waits_for == kest_http_chunked_body::size_line;
    }
    return in_message && line.len == 0;
}

void kest_http_data_processor_oline::clear_line() {
    line.clear();
    line_complete = 0;
}

// collect_line() within the bound on header and framing bytes: the bytes taken, or -1.
int kest_http_data_processor_oline::take_framing_line(const char* data, int n) {
    int k = collect_line(data, n);
    if (k > max_header_bytes - framing_bytes) {
        debug_log_line(
            1,
            "Warning in kest_http_data_processor_oline::process_data(), too much header data, failing "
            "message.");
        return fail();
    }
    framing_bytes += k;
    return k;
}

int kest_http_data_processor_oline::count_header_line() {
    if (++line_count > max_header_lines) {
        debug_log_line(
            1,
            "Warning in kest_http_data_processor_oline::process_data(), too many header lines, failing "
            "message.");
        return fail();
    }
    return 0;
}
