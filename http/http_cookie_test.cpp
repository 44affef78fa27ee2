/*
 * Feeds a status line and then Cookie header lines to the processor's header_line_parse. The tests
 * check the resulting incoming cookie list and what gets logged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/http_cookie.h"
#include "http/testing/response_feed.h"
#include "testing/log_capture.h"

TEST(HttpCookie, IncomingCookies) {
    log_capture log;
    processor p;
    strcpy(p.cookie_prefix, "vh_");
    p.request_sent = 1;
    ASSERT_EQ(p.header_line_parse("HTTP/1.1 200 OK"), 0);
    std::string long_value = "Cookie: vh_big=" + std::string(300, 'v');
    // "VH_a=1" matches the prefix ignoring case, and "other=3" lacks it. "vh_a=4" then updates a,
    // and "vh_flag" without '=' gets an empty value.
    ASSERT_EQ(p.header_line_parse("Cookie: VH_a=1; vh_b=2 other=3;vh_a=4; vh_flag"), 0);
    ASSERT_EQ(p.header_line_parse(long_value.c_str()), 0);
    std::vector<std::string> list;
    for (kest_http_cookie* c = p.incoming_cookies; c != nullptr; c = c->next) {
        list.push_back(std::string(c->key) + "=" + c->value);
    }
    // Prepending puts the newest key first, while a stays where it was first added. "big" is
    // absent because its 300-byte value did not fit the 256-byte field.
    EXPECT_EQ(list, (std::vector<std::string>{"flag=", "b=2", "a=4"}));
    EXPECT_EQ(log.text(), "Error in kest_http_cookie::set_value() - incoming string '" +
                              std::string(300, 'v') + "' too long.\n");
}

TEST(HttpCookie, IncomingCookieListIsBounded) {
    log_capture log;
    processor p;
    p.request_sent = 1;
    ASSERT_EQ(p.header_line_parse("HTTP/1.1 200 OK"), 0);
    std::string line = "Cookie:";
    for (int i = 0; i < 200; ++i) {
        line += " c" + std::to_string(i) + "=x;";
    }
    ASSERT_EQ(p.header_line_parse(line.c_str()), 0);
    int count = 0;
    for (kest_http_cookie* c = p.incoming_cookies; c != nullptr; c = c->next) {
        ++count;
    }
    // Keys c0 to c199 are all new, so only the first 64 are kept, and a single warning quotes the
    // whole line.
    EXPECT_EQ(count, processor::max_incoming_cookies);
    EXPECT_EQ(log.text(),
              "Warning in kest_http_data_processor_oline::header_line_parse(), too many cookies, line: " +
                  line + "\n");
}
