#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/testing/response_feed.h"
#include "testing/log_capture.h"

TEST(HttpMessageReader, WholeAndSplitGiveTheSameEvents) {
    const std::string ok5 = "received 200 OK length=5 chunked=0";
    const std::string chunked = "received 200 OK length=-1 chunked=1";
    const parse_case cases[] = {
        {"length body",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         closing::after_response,
         {ok5, "data:hello", "complete", "close"},
         1},
        {"bare LF lines",
         "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello",
         closing::after_response,
         {ok5, "data:hello", "complete", "close"},
         1},
        {"LF CR lines",
         "HTTP/1.1 200 OK\n\rContent-Length: 5\n\r\n\rhello",
         closing::after_response,
         {ok5, "data:hello", "complete", "close"},
         1},
        // Line ends right before a body take no body byte.
        {"bare LF lines, a body that begins with CR",
         "HTTP/1.1 200 OK\nContent-Length: 5\n\n\rabcd",
         closing::after_response,
         {ok5, "data:\rabcd", "complete", "close"},
         1},
        {"lone CR lines, a body that begins with LF",
         "HTTP/1.1 200 OK\rContent-Length: 5\r\r\nabcd",
         closing::after_response,
         {ok5, "data:\nabcd", "complete", "close"},
         1},
        {"empty lines before the status line",
         "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         closing::after_response,
         {ok5, "data:hello", "complete", "close"},
         1},
        {"name in lower case, no blank after the colon",
         "HTTP/1.1 200 OK\r\ncontent-length:5\r\nX-Other: 7\r\n\r\nhello",
         closing::after_response,
         {ok5, "data:hello", "complete", "close"},
         1},
        {"204 and 304 with a length have no body",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: "
         "3\r\n\r\n",
         closing::keep_alive,
         {"received 204 No Content length=5 chunked=0", "complete",
          "received 304 Not Modified length=3 chunked=0", "complete"},
         1},
        {"length 5 with ten bytes: the rest starts the next message",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         closing::keep_alive,
         {ok5, "data:hello", "complete", "received 200 OK length=0 chunked=0", "complete"},
         1},
        {"after the exchange the rest is dropped",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld",
         closing::after_response,
         {ok5, "data:hello", "complete", "close"},
         1},
        {"identity coding without length runs to the end of the connection",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nall of it\r\n\r\nHTTP/1.1 200 OK\r\n",
         closing::after_response,
         {"received 200 OK length=-1 chunked=0", "data:all of it\r\n\r\nHTTP/1.1 200 OK\r\n"},
         1},
        {"a 100 interim response does not end the exchange",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         closing::after_response,
         {"received 100 Continue length=-1 chunked=0", "complete", "received 200 OK length=0 chunked=0",
          "complete", "close"},
         1},
        // A body piece of no bytes is never delivered.
        {"a Transfer-Encoding of no coding, and a zero length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: , ,\r\nContent-Length: 0\r\n\r\n",
         closing::after_response,
         {"received 200 OK length=0 chunked=0", "complete", "close"},
         1},
        // Only chunked is decoded: a body under any other coding would be delivered still coded.
        {"another coding, even with a zero length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
         closing::after_response,
         {},
         -1},
        {"another coding with a length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
         closing::after_response,
         {},
         -1},
        {"another coding under chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         closing::after_response,
         {},
         -1},
        {"another coding after chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         closing::after_response,
         {},
         -1},
        {"another coding on a line of its own",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: x-custom\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         closing::after_response,
         {},
         -1},
        {"chunked twice",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         closing::after_response,
         {},
         -1},
        {"identity is no coding; a length under chunked is ignored",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: identity, chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         closing::after_response,
         {chunked, "data:hello", "complete", "close"},
         1},
        {"a coding without a body is not decoded",
         "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: gzip\r\n\r\n",
         closing::after_response,
         {"received 304 Not Modified length=-1 chunked=0", "complete", "close"},
         1},
        {"status line without reason", "HTTP/1.1 200\r\n\r\n", closing::after_response, {}, -1},
        {"status 0", "HTTP/1.1 0 OK\r\n\r\n", closing::after_response, {}, -1},
        {"start line that is not a response", "FTP/1.0 200 OK\r\n\r\n", closing::after_response, {}, -1},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", closing::after_response, {}, -1},
        {"length that is no number",
         "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",
         closing::after_response,
         {},
         -1},
    };
    expect_each_whole_and_split(cases);
}

TEST(HttpMessageReader, LongLinesAreCutSilently) {
    log_capture log;
    processor p;
    std::string line = std::string(7000, 'x') + "\r\n";
    EXPECT_EQ(p.collect_line(line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
    EXPECT_EQ(p.line_complete, 1);
    EXPECT_EQ(p.line.len, 5999);
    EXPECT_EQ(log.text(), "");
}

TEST(HttpMessageReader, HeaderBlockBounds) {
    const std::string warning = "Warning in kest_http_data_processor_oline::process_data(), ";
    auto block = [](int lines, size_t line_size) {
        std::string bytes = "HTTP/1.1 200 OK\r\n";
        for (int i = 1; i < lines; ++i) {
            bytes += "X-" + std::string(line_size, 'a') + ": b\r\n";
        }
        return bytes + "Content-Length: 0\r\n\r\n";
    };
    const std::vector<std::string> fine = {"received 200 OK length=0 chunked=0", "complete", "close"};
    {
        log_capture log;
        EXPECT_EQ(feed_whole(block(99, 1)), (outcome{fine, 1}));  // 100 lines with Content-Length
        EXPECT_EQ(feed_whole(block(100, 1)).result, -1);
        EXPECT_EQ(log.text(), warning + "too many header lines, failing message.\n");
    }
    {
        log_capture log;
        EXPECT_EQ(feed_whole(block(11, 5900)), (outcome{fine, 1}));  // about 58 KiB
        EXPECT_EQ(feed_whole(block(13, 5900)).result, -1);           // about 69 KiB
        EXPECT_EQ(log.text(), warning + "too much header data, failing message.\n");
    }
    // Endless empty lines before a status line are bounded too.
    EXPECT_EQ(feed_whole(std::string(70000, '\n')).result, -1);
}

TEST(HttpMessageReader, CallbacksThatRefuseFailTheProcessor) {
    recorder refuse_headers;
    refuse_headers.accept_received = 0;
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(feed(response, {}, closing::after_response, refuse_headers).result, -1);
    recorder refuse_data;
    refuse_data.accept_data = 0;
    outcome refused = feed(response, {}, closing::after_response, refuse_data);
    EXPECT_EQ(refused, (outcome{{"received 200 OK length=5 chunked=0", "data:hello"}, -1}));

    processor p;  // no callbacks at all
    p.request_sent = 1;
    EXPECT_EQ(p.feed_data(response.data(), static_cast<int>(response.size())), -1);
    EXPECT_EQ(p.failed, 1);
    EXPECT_EQ(p.feed_data("x", 1), -1);
    EXPECT_EQ(p.process_data("x", 1), -1);
    EXPECT_EQ(p.feed_data("x", 0), -1);
}

TEST(HttpMessageReader, RequestsAreRefusedSafely) {
    log_capture log;
    processor p;  // no request sent: the incoming message would be a request
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(p.feed_data(request, sizeof request - 1), -1);
    EXPECT_EQ(p.failed, 1);
    EXPECT_EQ(log.text(),
              "Error in kest_http_data_processor_oline::parse_request_line(), parsing requests is not "
              "supported.\n");
}
