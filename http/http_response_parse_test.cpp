/*
 * Tests how kest_http_data_processor_oline (aliased as processor) reads responses. Most tests call
 * its line parsers directly on a fresh processor. They first pass a status line to
 * header_line_parse, then single header lines, and check the return code, the fields set and the
 * warnings that log_capture collects. The rest feed whole responses through feed_whole, or through
 * feed_data after start_http_GET, with a recorder attached. Codes seen from header_line_parse: 0
 * taken, 1 the response fails, 2 warned and parsing goes on; feed_whole reports -1 when a response
 * fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/testing/response_feed.h"
#include "testing/log_capture.h"

// parse_status_line returns 1 on success and fills status, reason, peer_version and start_line.
// The version becomes major times ten plus minor: "HTTP/1.0" gives 10 and "HTTP/2" gives 20, but
// "HTTP/0.9" gives 0. The name may be lower case, and the reason is kept byte for byte, with its
// double blank and trailing blank.
TEST(HttpResponseParse, StatusLineFields) {
    struct {
        const char* line;
        int status;
        const char* reason;
        int version;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200, "OK", 11},
        {"HTTP/1.0 404 Not Found", 404, "Not Found", 10},
        {"http/1.1 301 Moved  Permanently ", 301, "Moved  Permanently ", 11},
        {"HTTP/2 200 OK", 200, "OK", 20},
        {"HTTP/0.9 200 OK", 200, "OK", 0},
    };
    for (const auto& c : cases) {
        // A fresh processor for each case, so no field from an earlier line can make a later one
        // pass.
        processor p;
        ASSERT_EQ(p.parse_status_line(c.line), 1) << c.line;
        EXPECT_EQ(p.status, c.status);
        EXPECT_STREQ(p.reason, c.reason);
        EXPECT_EQ(p.peer_version, c.version) << c.line;
        EXPECT_STREQ(p.start_line.c_str(), c.line);
    }
}

// A status line with no reason, a status of 0, or no HTTP name at all makes the whole response
// fail, and the line is named in one warning each.
TEST(HttpResponseParse, FailedStatusLineIsLogged) {
    log_capture log;
    EXPECT_EQ(feed_whole("HTTP/1.1 200\r\n\r\n").result, -1);
    EXPECT_EQ(feed_whole("HTTP/1.1 0 OK\r\n").result, -1);
    EXPECT_EQ(feed_whole("<html>\r\n").result, -1);
    // The capture spans all three feeds, so the warnings must come in feed order, one per response
    // and none for the lines after the failing one.
    EXPECT_EQ(log.text(),
              "Warning in kest_http_data_processor_oline::header_line_parse(), failed to parse response line "
              "'HTTP/1.1 200'.\n"
              "Warning in kest_http_data_processor_oline::header_line_parse(), failed to parse response line "
              "'HTTP/1.1 0 OK'.\n"
              "Warning in kest_http_data_processor_oline::header_line_parse(), failed to parse response line "
              "'<html>'.\n");
}

// try_extract_http_version_number returns 20 for anything after "HTTP/" that is not one of the
// known numbers, including "x", "-1" and an overlong minor. One processor serves every case, so
// results do not depend on earlier calls.
TEST(HttpResponseParse, VersionNumbers) {
    log_capture log;
    processor p;
    struct {
        const char* text;
        int version;
    } cases[] = {
        {"HTTP/1.0", 10}, {"HTTP/1.1", 11}, {"HTTP/0.9", 0}, {"HTTP/2", 20},
        {"HTTP/2.0", 20}, {"HTTP/x", 20},   {"HTTP/-1", 20}, {"HTTP/0.9999995", 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p.try_extract_http_version_number(c.text), c.version) << c.text;
    }
    // None of the "HTTP/" texts, even the unreadable ones, logs anything; only a different name
    // below does.
    EXPECT_EQ(log.text(), "");
    // A name other than HTTP still yields 20, but this time with a warning quoting the text.
    EXPECT_EQ(p.try_extract_http_version_number("FTP/1.0"), 20);
    EXPECT_EQ(
        log.text(),
        "Warning in kest_http_data_processor_oline::try_extract_http_version_number(), got bad http version "
        "'FTP/1.0'.\n");
}

// All cases run in order on one processor, so state carries from line to line. For example, "Host:
// two" returns 2 without a warning only because "Host: one" was stored first. A bad Content-Length
// returns 1. Bad Content-Type, Connection, Expect, Transfer-Encoding or an empty Host returns 2.
// The questionable Connection line is warned about twice.
TEST(HttpResponseParse, HeaderLinesResultsAndWarnings) {
    const std::string w = "Warning in kest_http_data_processor_oline::header_line_parse(), ";
    struct {
        const char* line;
        int result;
        std::string logged;
    } cases[] = {
        {"Content-Length: 12", 0, ""},
        {"Content-Length: -3", 1, w + "got bad content length, line: Content-Length: -3\n"},
        {"Content-Length:", 1, w + "got bad content length, line: Content-Length:\n"},
        {"Content-Type: text/html; charset=utf-8", 0, ""},
        {"Content-Type:", 2, w + "got bad content type line: Content-Type:\n"},
        {"Connection: keep-alive, close", 0, ""},
        {"Connection: TE;upgrade, bogus", 0,
         w + "got questionable Connection: line: Connection: TE;upgrade, bogus\n" + w +
             "got questionable Connection: line: Connection: TE;upgrade, bogus\n"},
        {"Connection:  ", 2, w + "got bad Connection: line: Connection:  \n"},
        {"Expect: 100-continue;x", 0, ""},
        {"Expect: later", 2, w + "got bad Expect: line: Expect: later\n"},
        {"Transfer-Encoding:", 2, w + "got bad transfer encoding line: Transfer-Encoding:\n"},
        {"Host:", 2, w + "got empty host line 'Host:'.\n"},
        {"Host: one", 0, ""},
        {"Host: two", 2, ""},  // differs from the host stored by the line before
        {"X-Anything: at all", 0, ""},
        {"Content-Length 5", 0, ""},   // no colon: no known name
        {"Content Length: 5", 0, ""},  // a blank inside the name
    };
    processor p;
    p.request_sent = 1;
    // As the first line, the status line goes through header_line_parse and returns 0 there, not
    // parse_status_line's 1.
    ASSERT_EQ(p.header_line_parse("HTTP/1.1 200 OK"), 0);
    for (const auto& c : cases) {
        log_capture log;
        EXPECT_EQ(p.header_line_parse(c.line), c.result) << c.line;
        EXPECT_EQ(log.text(), c.logged) << c.line;
    }
    // The 12 from the first case survives the two bad Content-Length lines after it, so a refused
    // line leaves the stored length alone. The remaining fields come from the good lines: code 2
    // for text/html, close from "keep-alive, close", and the expect flag from "100-continue;x".
    EXPECT_EQ(p.content_length, 12);
    EXPECT_STREQ(p.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(p.content_type_code, 2);
    EXPECT_EQ(p.close_after_message, 1);
    EXPECT_EQ(p.expect_100_received, 1);
    EXPECT_STREQ(p.request_host, "one");
}

// Content-Length is read exactly, because it says where the body ends: a length read wrong would cut the
// body short or run it into what follows. The same value given twice (on two lines, or as a list, as
// proxies join repeated lines) is that value.
TEST(HttpResponseParse, ContentLengthIsReadExactly) {
    // Every failing case logs this prefix followed by the full last line.
    const std::string w =
        "Warning in kest_http_data_processor_oline::header_line_parse(), got bad content length, line: ";
    struct {
        std::vector<std::string> values;  // one Content-Length line each
        int result;                       // of the last line: 0 taken, 1 the response fails
        int32_t length;                   // content_length after the lines
    } cases[] = {
        {{"0"}, 0, 0},
        {{"007"}, 0, 7},
        {{"2147483647"}, 0, INT32_MAX},
        {{"5, 5"}, 0, 5},
        {{"5,5 ,\t5"}, 0, 5},
        {{"5", "5"}, 0, 5},
        {{"2147483648"}, 1, -1},  // past a signed 32-bit count
        {{"99999999999999999999"}, 1, -1},
        {{"12abc"}, 1, -1},
        {{"1e3"}, 1, -1},
        {{"5 6"}, 1, -1},
        {{"+5"}, 1, -1},
        {{"+"}, 1, -1},
        {{"0x10"}, 1, -1},
        {{"5,"}, 1, -1},
        {{", 5"}, 1, -1},
        {{"5, 6"}, 1, -1},
        {{"5", "6"}, 1, 5},  // another value on a second line
    };
    // Each case starts from its own processor with a parsed status line, so content_length begins
    // at -1. The failing cases expect -1 because nothing was stored.
    for (const auto& c : cases) {
        processor p;
        p.request_sent = 1;
        ASSERT_EQ(p.header_line_parse("HTTP/1.1 200 OK"), 0);
        std::string line;
        // Every case has at least one value, so the -1 start is always overwritten.
        int result = -1;
        log_capture log;
        // Each value is sent as its own header line, and only the last line's result is checked.
        // For {"5","6"}: "5" is stored, then "6" disagrees, returns 1 and leaves 5. "2147483648"
        // is one past INT32_MAX and stores nothing.
        for (const std::string& value : c.values) {
            line = "Content-Length: " + value;
            result = p.header_line_parse(line.c_str());
        }
        SCOPED_TRACE(line);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(p.content_length, c.length);
        // Accepted cases log nothing, repeated equal values included. Failing ones log exactly one
        // warning, and only for the last line: the first "5" of {"5","6"} was accepted silently.
        EXPECT_EQ(log.text(), c.result == 0 ? "" : w + line + "\n");
    }
}

// Content-Range is read exactly, because the downloader writes the body at the offset it gives: every
// form the syntax allows, and everything else fails the response.
TEST(HttpResponseParse, ContentRangeIsReadExactly) {
    const std::string w =
        "Warning in kest_http_data_processor_oline::header_line_parse(), got bad content "
        "range, line: ";
    // -1 stands for a field the header leaves open: "*" as the length, or "*" in place of the
    // first-last pair.
    const int64_t none = -1;
    struct {
        const char* value;
        int result;  // 0 taken, 1 the response fails
        // The -1 defaults let failing cases give only a value and a result, since their fields are
        // never compared.
        int64_t first = -1, last = -1, length = -1;
    } cases[] = {
        {"bytes 100-199/200", 0, 100, 199, 200},
        {"bytes 0-0/1", 0, 0, 0, 1},
        {"BYTES  5-9/*", 0, 5, 9, none},
        {"bytes */200", 0, none, none, 200},
        {"bytes 6000000000-6000000009/6000000010", 0, 6000000000LL, 6000000009LL, 6000000010LL},
        {"bytes 0-9223372036854775806/9223372036854775807", 0, 0, INT64_MAX - 1, INT64_MAX},
        {"bytes 0-9/9223372036854775808", 1},  // past 64 bits
        {"bytes 0-99999999999999999999/1", 1},
        {"bytes 100-199/199", 1},  // the last byte past the end
        {"bytes 200-199/300", 1},  // first after last
        {"bytes 100-/200", 1},
        {"bytes -199/200", 1},
        {"bytes -1-199/200", 1},
        {"bytes +1-199/200", 1},
        {"bytes 0x10-0x20/0x30", 1},
        {"bytes 1-2/3 junk", 1},
        {"bytes 1-2/3,4-5/6", 1},
        {"bytes 1 - 2/3", 1},
        {"bytes */*", 1},
        {"bytes 1-2", 1},
        {"bytes=1-2/3", 1},
        {"items 1-2/3", 1},
        {"bytes", 1},
        {"", 1},
    };
    // Each case gets a fresh processor that has parsed a 206 status line, so has_content_range
    // starts at 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        processor p;
        p.request_sent = 1;
        ASSERT_EQ(p.header_line_parse("HTTP/1.1 206 Partial Content"), 0);
        std::string line = std::string("Content-Range: ") + c.value;
        log_capture log;
        EXPECT_EQ(p.header_line_parse(line.c_str()), c.result);
        // A refused range must leave nothing half-stored. The flag stays 0 and one warning quotes
        // the whole line. For "bytes 100-199/199" the last byte, 199, is not below the length,
        // 199.
        if (c.result != 0) {
            EXPECT_EQ(log.text(), w + line + "\n");
            EXPECT_EQ(p.has_content_range, 0);
            continue;
        }
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(p.has_content_range, 1);
        // The largest accepted form, "0-9223372036854775806/9223372036854775807", puts INT64_MAX
        // in content_range_length. One more in the length fails.
        EXPECT_EQ(p.content_range_first, c.first);
        EXPECT_EQ(p.content_range_last, c.last);
        EXPECT_EQ(p.content_range_length, c.length);
        // A second line is refused even when it says the same.
        EXPECT_EQ(p.header_line_parse(line.c_str()), 1);
    }
}

// The range belongs to its message: the next response on the connection starts without one, and a
// response that fails on a bad range never reports its header block.
TEST(HttpResponseParse, ContentRangeOfOneMessageOnly) {
    // Same setup as feed in response_feed.h: recorder attached, GET started and its bytes drained,
    // so the processor is waiting for a response.
    processor p;
    recorder r;
    r.attach(p);
    p.start_http_GET("h", "/");
    char sink[8192];
    // get_tx_data is called until it returns 0 or less, emptying the queued request.
    while (p.get_tx_data(sink, sizeof sink) > 0) {
    }
    std::string first =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-4/5\r\nContent-Length: 2\r\n\r\nde";
    // feed_data returns 1 here. The body "de" is the 2 bytes Content-Length gives, matching range
    // 3-4.
    ASSERT_EQ(p.feed_data(first.data(), static_cast<int>(first.size())), 1);
    EXPECT_EQ(p.has_content_range, 1);
    std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
    // The second response on the same processor has no Content-Range. Its header block must clear
    // the flag and reset content_range_first to -1.
    ASSERT_EQ(p.feed_data(second.data(), static_cast<int>(second.size())), 1);
    EXPECT_EQ(p.has_content_range, 0);
    EXPECT_EQ(p.content_range_first, -1);

    log_capture log;
    // Range 3-2 has its first byte after its last, so the response fails with -1. The empty event
    // list shows the message_received callback never ran.
    EXPECT_EQ(feed_whole("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-2/5\r\n\r\nxyz"),
              (outcome{{}, -1}));
}

// The validator a request for the rest of the body would send: the strong ETag, else Last-Modified. A
// weak tag is a good line but no validator for a range; a value too long or not printable, or a tag
// without its quotes, is warned about and not kept; the first usable line of each counts. Each message
// has its own.
TEST(HttpResponseParse, ValidatorsForIfRange) {
    const std::string w = "Warning in kest_http_data_processor_oline::header_line_parse(), ";
    const std::string date = "Sun, 13 Dec 2026 08:00:00 GMT";
    // 125 x's plus the two quotes make 127 bytes, the longest tag kept. The 128-byte case below is
    // refused.
    const std::string longest = "\"" + std::string(125, 'x') + "\"";  // 127 bytes
    struct {
        std::vector<std::string> lines;
        std::string validator;
        std::string logged;
    } cases[] = {
        {{}, "", ""},
        {{"ETag: \"5f3a-3e8\"", "Last-Modified: " + date}, "\"5f3a-3e8\"", ""},
        {{"Last-Modified: " + date, "etag:\"5f3a-3e8\"  "}, "\"5f3a-3e8\"", ""},
        {{"ETag: W/\"5f3a-3e8\"", "Last-Modified: " + date}, date, ""},
        {{"ETag: W/\"5f3a-3e8\""}, "", ""},
        {{"ETag: \"a\"", "ETag: \"b\""}, "\"a\"", ""},
        {{"ETag: " + longest}, longest, ""},
        {{"ETag: \"x" + longest.substr(1)},
         "",
         w + "got unusable ETag line: ETag: \"x" + longest.substr(1) + "\n"},
        {{"ETag: 5f3a", "Last-Modified: " + date}, date, w + "got unusable ETag line: ETag: 5f3a\n"},
        {{"ETag: \"5f 3a\""}, "", w + "got unusable ETag line: ETag: \"5f 3a\"\n"},
        {{"ETag: \"5f\x01\""}, "", w + "got unusable ETag line: ETag: \"5f\x01\"\n"},
        {{"Last-Modified: \"" + date + "\""},
         "",
         w + "got unusable Last-Modified line: Last-Modified: \"" + date + "\"\n"},
        {{"Last-Modified: Sun\x7f"}, "", w + "got unusable Last-Modified line: Last-Modified: Sun\x7f\n"},
    };
    // Each case gets a fresh processor, so its etag and last_modified start empty and
    // response_validator gives "" when nothing is kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lines));
        processor p;
        p.request_sent = 1;
        ASSERT_EQ(p.header_line_parse("HTTP/1.1 200 OK"), 0);
        log_capture log;
        for (const std::string& line : c.lines) {
            // A line returns 2 exactly when it added a warning, and 0 otherwise. A weak tag counts
            // as accepted with no warning.
            size_t logged_before = log.text().size();
            int result = p.header_line_parse(line.c_str());
            EXPECT_EQ(result, log.text().size() > logged_before ? 2 : 0) << line;  // a warning goes on
        }
        // response_validator returns etag when one was kept, else last_modified. So a weak ETag
        // lets Last-Modified win. "etag:" with no blank and trailing blanks keeps just the quoted
        // tag, and the second of two ETags is ignored.
        EXPECT_EQ(p.response_validator(), c.validator);
        EXPECT_EQ(log.text(), c.logged);
    }

    processor p;
    recorder r;
    r.attach(p);
    p.start_http_GET("h", "/");
    char sink[8192];
    while (p.get_tx_data(sink, sizeof sink) > 0) {
    }
    // The ETag of this first message must not leak into the next one on the same processor.
    std::string first = "HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: 1\r\n\r\nx";
    ASSERT_EQ(p.feed_data(first.data(), static_cast<int>(first.size())), 1);
    EXPECT_STREQ(p.response_validator(), "\"a\"");
    std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
    ASSERT_EQ(p.feed_data(second.data(), static_cast<int>(second.size())), 1);
    // The second response sends no validator, so an empty result shows both were reset with the
    // new message.
    EXPECT_STREQ(p.response_validator(), "");
}

// classify_content_type is static and compares the type case-insensitively, ignoring what follows
// ';' or a tab. Anything else, such as "application/jsonp", "text/" or an empty value, gets 99.
TEST(HttpResponseParse, ContentTypeCodes) {
    struct {
        const char* value;
        int code;
    } cases[] = {
        {"text/plain", 1},
        {"TEXT/HTML;charset=x", 2},
        {"application/x-www-form-urlencoded", 10},
        {"application/xml", 11},
        {"application/rss+xml", 12},
        {"application/json\tx", 13},
        {"application/jsonp", 99},
        {"text/", 99},
        {"", 99},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(processor::classify_content_type(c.value), c.code) << c.value;
    }
}

TEST(HttpResponseParse, FixedBuffersTakeBoundedCopies) {
    processor p;
    p.request_sent = 1;
    // The reason is far longer than its buffer, and 100 extra bytes follow "HTTP/1.1".
    std::string status = "HTTP/1.1" + std::string(100, 'v') + " 200 " + std::string(1000, 'r');
    ASSERT_EQ(p.header_line_parse(status.c_str()), 0);
    // Overlong values are cut to fit, not refused: every call returns 0. What is kept is 31 bytes
    // of version text, 255 of reason, 63 of content type, and 255 each of transfer coding and
    // host.
    EXPECT_EQ(strlen(p.version_text), 31u);
    EXPECT_EQ(p.reason, std::string(255, 'r'));
    std::string type = "Content-Type: " + std::string(500, 't');
    std::string coding = "Transfer-Encoding: " + std::string(500, 'e');
    std::string host = "Host: " + std::string(500, 'h');
    EXPECT_EQ(p.header_line_parse(type.c_str()), 0);
    EXPECT_EQ(p.header_line_parse(coding.c_str()), 0);
    EXPECT_EQ(p.header_line_parse(host.c_str()), 0);
    EXPECT_EQ(p.content_type, std::string(63, 't'));
    EXPECT_EQ(p.transfer_encoding, std::string(255, 'e'));
    EXPECT_EQ(p.request_host, std::string(255, 'h'));
}

// Fields are set by hand, so has_message_body is tested apart from parsing. 1xx, 204, 304 and HEAD
// have no body whatever the length or coding says. A length of 0 means none, and -1 with status
// 200 means a body. Coding "gzip" gives a body on 1.1 (version 11) but not on 1.0 (version 10);
// "identity" never does.
TEST(HttpResponseParse, HasMessageBody) {
    struct {
        int status;
        const char* method;
        int version;
        const char* coding;
        int length;
        int body;
    } cases[] = {
        {200, "GET", 11, "", -1, 1},
        {200, "GET", 11, "", 0, 0},
        {200, "GET", 11, "", 7, 1},
        {101, "GET", 11, "", 7, 0},
        {204, "GET", 11, "chunked", 7, 0},
        {304, "GET", 11, "", 7, 0},
        {200, "HEAD", 11, "", 7, 0},
        {200, "GET", 11, "gzip", 0, 1},
        {200, "GET", 10, "gzip", 0, 0},
        {200, "GET", 11, "identity", 0, 0},
        {0, "", 11, "", -1, 0},
        {0, "", 11, "", 3, 1},
    };
    // The strcpy targets are fixed buffers; every string copied here is short.
    for (const auto& c : cases) {
        processor p;
        p.status = c.status;
        strcpy(p.method, c.method);
        p.peer_version = c.version;
        strcpy(p.transfer_encoding, c.coding);
        p.content_length = c.length;
        EXPECT_EQ(p.has_message_body(), c.body)
            << c.status << " " << c.method << " " << c.coding << " " << c.length;
    }
}
