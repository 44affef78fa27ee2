/*
 * Checks how the processor decodes chunked response bodies. Each case runs through
 * expect_each_whole_and_split, which feeds a response whole and also split, and expects the same
 * events and result either way. The first test covers accepted and refused forms of chunk-size
 * lines, chunk data and trailers. The other tests check the bounds: on a single size line, on the
 * number of trailer lines, and on each message's chunk extension bytes, including the warning
 * logged when that bound is passed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/testing/response_feed.h"
#include "testing/log_capture.h"

TEST(HttpChunkedBody, WholeAndSplitGiveTheSameEvents) {
    // Every chunked 200 response first reports this event: no Content-Length gives length -1, and
    // chunked=1 records the coding.
    const std::string chunked = "received 200 OK length=-1 chunked=1";
    // Each case gives a description, the bytes, how the connection closes, the expected events and
    // the result: 1 when all bytes are taken, -1 on failure. No events are expected after a
    // failure. In the first case the headers and size line end in a bare LF, so the CR that
    // follows is data, making "\rabcd" the five bytes. "00A " reads as ten, with the trailing
    // blank allowed. 80000000 hexadecimal is 2147483648, one past the largest signed 32-bit value.
    const parse_case cases[] = {
        {"bare LF chunk-size lines, chunk data that begins with CR",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\n\rabcd\n0\n\n",
         closing::after_response,
         {chunked, "data:\rabcd", "complete", "close"},
         1},
        {"bare LF header lines, CR LF chunk-size lines",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\r\nhello\r\n0\r\n\r\n",
         closing::after_response,
         {chunked, "data:hello", "complete", "close"},
         1},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         closing::after_response,
         {chunked, "data:hello", "complete", "close"},
         1},
        {"chunked without blank after the colon, extensions, two chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5;name=x\r\nhello\r\n00A "
         "\r\n0123456789\r\n0\r\n\r\n",
         closing::after_response,
         {chunked, "data:hello0123456789", "complete", "close"},
         1},
        {"trailers belong to the message; the next response follows",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\nHTTP/1.1 "
         "fake\r\n\r\n"
         "HTTP/1.1 204 No Content\r\n\r\n",
         closing::keep_alive,
         {chunked, "data:hello", "complete", "received 204 No Content length=-1 chunked=0", "complete"},
         1},
        {"empty chunk-size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
         closing::after_response,
         {chunked},
         -1},
        {"chunk size that is not hexadecimal",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
         closing::after_response,
         {chunked},
         -1},
        {"chunk size beyond a signed 32-bit count",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc",
         closing::after_response,
         {chunked},
         -1},
        {"negative chunk size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabc",
         closing::after_response,
         {chunked},
         -1},
        // A size line must be read exactly: a misread size would end the body early or cut a chunk.
        {"chunk size of twenty digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "00000000000000000005 ;x\t\r\nhello\r\n0\t\r\n\r\n",
         closing::after_response,
         {chunked, "data:hello", "complete", "close"},
         1},
        {"chunk size of twenty-one digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000000000000000005\r\nhello\r\n0\r\n\r\n",
         closing::after_response,
         {chunked},
         -1},
        {"chunk size with a 0x prefix",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
         closing::after_response,
         {chunked},
         -1},
        {"chunk size followed by other text",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5xyz\r\nhello\r\n0\r\n\r\n",
         closing::after_response,
         {chunked},
         -1},
        {"chunk size followed by a blank and more digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 6\r\nhello\r\n0\r\n\r\n",
         closing::after_response,
         {chunked},
         -1},
        {"bytes after chunk data where its line end belongs",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
         closing::after_response,
         {chunked, "data:ab"},
         -1},

    };
    // Cases that fail still report what came before the failure, such as "data:ab" before the 'c'
    // where CR LF belongs.
    expect_each_whole_and_split(cases);
}

TEST(HttpChunkedBody, SizeLinesAndTrailersAreBoundedLikeHeaderBlocks) {
    // An endless chunk-size line is bounded.
    std::string chunk_line =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5" + std::string(70000, ' ');
    // The 70000 blanks after the size digit pass max_header_bytes (65536), which also bounds each
    // chunk-size line, so the message fails before the line ends.
    EXPECT_EQ(feed_whole(chunk_line).result, -1);
    // Trailers are bounded like a header block.
    std::string trailers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    // 101 trailer lines is one more than max_header_lines allows.
    for (int i = 0; i < 101; ++i) {
        trailers += "X: y\r\n";
    }
    EXPECT_EQ(feed_whole(trailers, closing::keep_alive).result, -1);
}

// What chunk-size lines hold besides their digits is bounded per message, so a server cannot keep a body
// going on extensions and blanks while it sends almost no data.
TEST(HttpChunkedBody, ChunkExtensionsAreBoundedPerMessage) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // `chunks` one-byte chunks whose size lines hold `extra` bytes besides the digit, then "0" + `last`.
    auto body = [](int chunks, int extra, const std::string& last) {
        std::string bytes;
        for (int i = 0; i < chunks; ++i) {
            // Each size line is a blank, the digit, ';' and extra-2 'e's, which makes `extra`
            // bytes besides the digit. With extra 1024 that is " 1;" plus 1022 'e's.
            bytes += " 1;" + std::string(static_cast<size_t>(extra - 2), 'e') + "\r\nx\r\n";
        }
        // The final size line is followed by the empty line that ends the trailer section, and
        // with it the message.
        return bytes + "0" + last + "\r\n\r\n";
    };
    const int limit = processor::max_chunk_extension_bytes;
    // Pins the bound so the sizes below add up as traced.
    ASSERT_EQ(limit, 16 * 1024);
    const std::string warning =
        "Warning in kest_http_data_processor_oline::process_data(), too much chunk extension data, failing "
        "message.\n";
    const std::string chunked = "received 200 OK length=-1 chunked=1";
    // Sixteen one-byte chunks of 'x' add up to sixteen data bytes.
    const outcome fine{{chunked, "data:" + std::string(16, 'x'), "complete", "close"}, 1};

    std::vector<size_t> every;
    // Sixteen size lines of 16384/16 = 1024 extra bytes each reach exactly 16384, the bound. The
    // "0" line adds nothing.
    std::string at_limit = head + body(16, limit / 16, "");
    // A split at every offset makes each byte arrive in a call of its own, so the count must hold
    // across calls.
    for (size_t i = 1; i < at_limit.size(); ++i) {
        every.push_back(i);
    }
    {
        log_capture log;
        EXPECT_EQ(feed_whole(at_limit), fine);
        EXPECT_EQ(feed(at_limit, every), fine);
        // Reaching the bound exactly is not over it and logs nothing.
        EXPECT_EQ(log.text(), "");
    }
    {
        log_capture log;
        std::string over = head + body(16, limit / 16, " ");  // one blank more, on the last size line
        // The 16385th byte comes on the final size line, after all chunk data was delivered, so
        // the data event appears but no "complete".
        EXPECT_EQ(feed_whole(over), (outcome{{chunked, "data:" + std::string(16, 'x')}, -1}));
        EXPECT_EQ(log.text(), warning);
    }
    // Each message has a bound of its own.
    std::string two = head + body(16, limit / 16, "") + head + body(16, limit / 16, "");
    // Two messages, each at the bound, pass on one connection, so the count starts again for each
    // message.
    EXPECT_EQ(feed_whole(two, closing::keep_alive).result, 1);
}
