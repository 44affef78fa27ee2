// Parsing a response's start line and header lines into the processor's fields. What it accepts:
//
//   start-line  = "HTTP/" version SP status SP reason     (a response; anything else fails it)
//   header-line = name ":" *(SP | HT) value              (unknown names are ignored)
//
// Which header lines it knows, and what a bad value of each does, is the table known_headers.
#include "http/http_data_processor.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/header_text.h"
#include "support/debug_log.h"
#include "support/text_utils.h"

void kest_http_data_processor_oline::reset_message_fields() {
    chunked = 0;
    chunk = kest_http_chunked_body{};
    version_text[0] = '\0';
    peer_version = 20;
    expect_100_received = 0;
    transfer_encoding[0] = '\0';
    content_type[0] = '\0';
    reason[0] = '\0';
    content_type_code = 0;
    content_length = -1;
    etag[0] = '\0';
    last_modified[0] = '\0';
    has_content_range = 0;
    content_range_first = -1;
    content_range_last = -1;
    content_range_length = -1;
    status = 0;
    request_method[0] = '\0';
    request_host[0] = '\0';
    request_path[0] = '\0';
    request_query[0] = '\0';
    start_line.clear();
    unsupported_coding = 0;
}

int kest_http_data_processor_oline::header_line_parse(const char* text) {
    if (!in_message) {
        reset_message_fields();
        line_count = 1;
        in_message = 1;
        if (word_prefix_length("HTTP/", text) > 0 && parse_status_line(text)) {
            return 0;
        }
        if (word_prefix_length("HTTP/", text) > 0 || request_sent) {
            debug_log_line(
                1,
                "Warning in kest_http_data_processor_oline::header_line_parse(), failed to parse response "
                "line '%s'.",
                text);
            return 1;
        }
        return parse_request_line(text) ? 0 : 1;
    }

    // The name runs up to the colon; the value may follow it directly ("Transfer-Encoding:chunked").
    const char* colon = strchr(text, ':');
    char name[32];
    size_t name_length = colon == nullptr ? 0 : static_cast<size_t>(colon - text);
    if (name_length == 0 || name_length >= sizeof name || strcspn(text, " \t") < name_length) {
        return 0;
    }
    memcpy(name, text, name_length);
    name[name_length] = '\0';
    const char* start = skip_blanks(colon + 1);
    size_t value_length = strlen(start);
    while (value_length > 0 && is_blank(start[value_length - 1])) {
        --value_length;
    }
    char value[bounded_string::capacity];
    memcpy(value, start, value_length);
    value[value_length] = '\0';
    return parse_header_value(name, value, text);
}

// The headers the processor understands. A line whose value is missing or bad logs the header's warning
// ("Warning in kest_http_data_processor_oline::header_line_parse(), " before, the line, after) and gives
// its result: 1 fails a response, 2 lets it go on.
struct kest_http_data_processor_oline::known_header {
    const char* name;
    // Takes the value (trimmed, not empty unless value_optional) of the whole line `text`: 0 accepted,
    // 2 accepted as questionable (any message is the handler's own), or bad_header_value.
    int (kest_http_data_processor_oline::*parse)(const char* value, const char* text);
    const char* warning_before;
    const char* warning_after;
    int bad_value_result;
    // A line without a value is passed to the handler instead of being bad.
    bool value_optional;
};

const kest_http_data_processor_oline::known_header kest_http_data_processor_oline::known_headers[] = {
    {"Content-Length", &kest_http_data_processor_oline::parse_content_length,
     "got bad content length, line: ", "", 1, false},
    {"Content-Range", &kest_http_data_processor_oline::parse_content_range,
     "got bad content range, line: ", "", 1, false},
    {"Content-Type", &kest_http_data_processor_oline::parse_content_type, "got bad content type line: ", "",
     2, false},
    {"Connection", &kest_http_data_processor_oline::parse_connection, "got bad Connection: line: ", "", 2,
     false},
    {"Expect", &kest_http_data_processor_oline::parse_expect, "got bad Expect: line: ", "", 2, false},
    {"Transfer-Encoding", &kest_http_data_processor_oline::parse_transfer_encoding,
     "got bad transfer encoding line: ", "", 2, false},
    {"Host", &kest_http_data_processor_oline::parse_host, "got empty host line '", "'.", 2, false},
    {"Cookie", &kest_http_data_processor_oline::parse_incoming_cookies, "", "", 0, true},
    {"ETag", &kest_http_data_processor_oline::parse_etag, "got unusable ETag line: ", "", 2, false},
    {"Last-Modified", &kest_http_data_processor_oline::parse_last_modified,
     "got unusable Last-Modified line: ", "", 2, false},
};

// One header line (`name` without its colon, `value` trimmed, `text` the whole line for messages);
// names the processor does not know are accepted and ignored.
int kest_http_data_processor_oline::parse_header_value(const char* name, const char* value,
                                                       const char* text) {
    for (const known_header& header : known_headers) {
        if (strcasecmp(name, header.name) != 0) {
            continue;
        }
        int result = bad_header_value;
        if (value[0] != '\0' || header.value_optional) {
            result = (this->*header.parse)(value, text);
        }
        if (result != bad_header_value) {
            return result;
        }
        debug_log_line(1, "Warning in kest_http_data_processor_oline::header_line_parse(), %s%s%s",
                       header.warning_before, text, header.warning_after);
        return header.bad_value_result;
    }
    return 0;
}

// Decimal digits that fit a signed 32-bit count, or a comma-separated list of the same such value (as
// proxies join repeated lines). Anything else, or a second line with another value, is bad: a length read
// wrong would end the body early or run it into the bytes after it.
int kest_http_data_processor_oline::parse_content_length(const char* value, const char*) {
    const char* p = value;
    int64_t length = -1;
    for (;;) {
        int64_t item = -1;
        if (!parse_decimal_count(&p, &item) || item > INT32_MAX || (length >= 0 && item != length)) {
            return bad_header_value;
        }
        length = item;
        p = skip_blanks(p);
        if (*p != ',') {
            break;
        }
        p = skip_blanks(p + 1);
    }
    if (*p != '\0' || (content_length >= 0 && content_length != length)) {
        return bad_header_value;
    }
    content_length = static_cast<int32_t>(length);
    return 0;
}

// "bytes <first>-<last>/<length>", "bytes <first>-<last>/*" or "bytes */<length>", with first <= last
// < length. Anything else, a number that does not fit 64 bits, or a second line, is bad: the owner
// would otherwise write a body at an offset the server never meant.
int kest_http_data_processor_oline::parse_content_range(const char* value, const char*) {
    if (has_content_range || strncasecmp(value, "bytes", 5) != 0 || !is_blank(value[5])) {
        return bad_header_value;
    }
    const char* p = skip_blanks(value + 5);
    int64_t first = -1;
    int64_t last = -1;
    if (*p == '*') {
        ++p;
    } else if (!parse_decimal_count(&p, &first) || *p++ != '-' || !parse_decimal_count(&p, &last) ||
               last < first) {
        return bad_header_value;
    }
    if (*p++ != '/') {
        return bad_header_value;
    }
    int64_t length = -1;
    if (*p == '*' && first >= 0) {
        ++p;
    } else if (!parse_decimal_count(&p, &length) || last >= length) {
        return bad_header_value;
    }
    if (*p != '\0') {
        return bad_header_value;
    }
    has_content_range = 1;
    content_range_first = first;
    content_range_last = last;
    content_range_length = length;
    return 0;
}

int kest_http_data_processor_oline::parse_content_type(const char* value, const char*) {
    copy_bounded(content_type, sizeof content_type, value);
    content_type_code = classify_content_type(content_type);
    return 0;
}

// "close" ends the exchange after this message; "te" and "keep-alive" are fine; any other word is
// logged once per word.
int kest_http_data_processor_oline::parse_connection(const char* value, const char* text) {
    char words[bounded_string::capacity];
    copy_bounded(words, sizeof words, value);
    replace_bytes(words, ",;", ' ');
    for (const char* w = first_word(words); w != nullptr; w = next_arg(w)) {
        if (word_equal(w, "close")) {
            if (status > 0) {
                close_after_message = 1;
            } else {
                close_after_send = 1;
                request_close = 1;
            }
        } else if (!word_equal(w, "te") && !word_equal(w, "keep-alive")) {
            debug_log_line(1,
                           "Warning in kest_http_data_processor_oline::header_line_parse(), got questionable "
                           "Connection: line: %s",
                           text);
        }
    }
    return 0;
}

int kest_http_data_processor_oline::parse_expect(const char* value, const char*) {
    char words[bounded_string::capacity];
    copy_bounded(words, sizeof words, value);
    replace_bytes(words, ";", ' ');
    if (!has_word(words, "100-continue")) {
        return bad_header_value;
    }
    expect_100_received = 1;
    return 0;
}

// Several lines add up, as one comma-separated list. Only chunked is decoded (identity means no coding);
// whether another coding fails the message is decided when the header block is complete.
int kest_http_data_processor_oline::parse_transfer_encoding(const char* value, const char*) {
    char codings[bounded_string::capacity];
    copy_bounded(codings, sizeof codings, value);
    replace_bytes(codings, ";,", ' ');
    for (const char* w = first_word(codings); w != nullptr; w = next_arg(w)) {
        if (word_equal(w, "chunked")) {
            if (chunked) {
                unsupported_coding = 1;  // chunked twice
            }
            chunked = 1;
        } else if (!word_equal(w, "identity")) {
            unsupported_coding = 1;
        }
    }
    size_t used = strlen(transfer_encoding);
    if (used > 0 && used < sizeof transfer_encoding - 1) {
        transfer_encoding[used++] = ' ';
    }
    copy_bounded(transfer_encoding + used, sizeof transfer_encoding - used, codings);
    return 0;
}

// A second Host line that names another host is refused without a message.
int kest_http_data_processor_oline::parse_host(const char* value, const char*) {
    if (request_host[0] != '\0' && strcmp(request_host, value) != 0) {
        return 2;
    }
    copy_bounded(request_host, sizeof request_host, value);
    return 0;
}

// The pairs whose names begin with cookie_prefix go to the incoming list. Always 0: a bad pair is skipped.
int kest_http_data_processor_oline::parse_incoming_cookies(const char* value, const char* text) {
    parse_cookie_header(incoming_cookies, value, cookie_prefix, max_incoming_cookies, text);
    return 0;
}

int kest_http_data_processor_oline::parse_status_line(const char* text) {
    start_line.set(text);
    size_t version_length = 0;
    while (!is_word_end(text[version_length]) && version_length < sizeof version_text - 1) {
        ++version_length;
    }
    memcpy(version_text, text, version_length);
    version_text[version_length] = '\0';
    peer_version = try_extract_http_version_number(version_text);

    const char* code = next_arg(text);
    if (code == nullptr) {
        return 0;
    }
    long value = strtol(code, nullptr, 10);
    if (value <= 0 || value > INT32_MAX) {
        return 0;
    }
    status = static_cast<int32_t>(value);
    const char* phrase = next_arg(code);
    if (phrase == nullptr) {
        return 0;
    }
    copy_bounded(reason, sizeof reason, phrase);
    return 1;
}

int kest_http_data_processor_oline::try_extract_http_version_number(const char* text) {
    if (word_prefix_length("HTTP/", text) == 0) {
        debug_log_line(
            1,
            "Warning in kest_http_data_processor_oline::try_extract_http_version_number(), got bad http "
            "version '%s'.",
            text);
        return 20;
    }
    const char* number = text + 5;
    if (word_equal(number, "1.0")) {
        return 10;
    }
    if (word_equal(number, "1.1")) {
        return 11;
    }
    double value = parse_decimal(number);
    if (value <= 0) {
        return 20;
    }
    return value + 0.000001 < 1 ? 0 : 20;
}

int kest_http_data_processor_oline::has_message_body() {
    if (status > 0) {
        if ((status >= 100 && status <= 199) || status == 204 || status == 304) {
            return 0;
        }
        if (strcmp(method, "HEAD") == 0) {
            return 0;
        }
    }
    if (peer_version > 10 && transfer_encoding[0] != '\0' && !has_word(transfer_encoding, "identity")) {
        return 1;
    }
    if (content_length > 0) {
        return 1;
    }
    if (content_length == 0) {
        return 0;
    }
    return status > 0 ? 1 : 0;
}

int kest_http_data_processor_oline::classify_content_type(const char* value) {
    static const struct {
        const char* token;
        int code;
    } types[] = {
        {"text/plain", 1},
        {"text/html", 2},
        {"application/x-www-form-urlencoded", 10},
        {"application/xml", 11},
        {"application/rss+xml", 12},
        {"application/json", 13},
    };
    size_t length = strcspn(value, " \t;");
    for (const auto& type : types) {
        if (strlen(type.token) == length && strncasecmp(value, type.token, length) == 0) {
            return type.code;
        }
    }
    return 99;
}
