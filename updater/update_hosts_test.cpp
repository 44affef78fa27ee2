/*
 * Tests `update_host_list` and `host_failure_cause`: which host lists parse and into exactly which
 * names, the pass-over rule with its log lines, and which downloader failures count against a
 * host, with their wording.
 */
#include "updater/update_hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_downloader.h"
#include "net/socket_primitives.h"
#include "testing/log_capture.h"

namespace {

// Gathers the names in list order, so a refused list compares equal to an empty vector.
std::vector<std::string> names(const update_host_list& hosts) {
    std::vector<std::string> all;
    for (int i = 0; i < hosts.count(); ++i) {
        all.push_back(hosts.name(i));
    }
    return all;
}

}  // namespace

TEST(UpdateHosts, ListsAreReadExactly) {
    // At 253 characters, max_name_length, a name is accepted; one more 'h' makes it refused.
    const std::string longest(253, 'h');
    // Builds "h0,h1,...,h15", exactly max_hosts names.
    std::string sixteen = "h0";
    for (int i = 1; i < 16; ++i) {
        sixteen += ",h" + std::to_string(i);
    }
    struct {
        std::string text;
        std::vector<std::string> hosts;  // empty: refused
    } cases[] = {
        {"updates.example.org", {"updates.example.org"}},
        {"origin.example,cdn.example", {"origin.example", "cdn.example"}},
        {" origin.example ,\tcdn.example ", {"origin.example", "cdn.example"}},
        {"127.0.0.1,127.0.0.2,mirror", {"127.0.0.1", "127.0.0.2", "mirror"}},
        {longest, {longest}},
        {longest + "h", {}},
        {sixteen, {}},  // filled in below
        {sixteen + ",h16", {}},
        {"", {}},
        {"a,,b", {}},
        {"a,", {}},
        {",a", {}},
        {"a b", {}},
        {"a\nb", {}},
        {"a\x7f", {}},
        {"[2001:db8::7], 127.0.0.1", {"[2001:db8::7]", "127.0.0.1"}},
    };
    // `cases[6]` is the sixteen-name case; its expected names are filled in here because the
    // initializer cannot loop, so this step depends on that case's place in the array.
    for (int i = 0; i < 16; ++i) {
        cases[6].hosts.push_back("h" + std::to_string(i));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
        update_host_list hosts;
        // An empty expected list stands for refusal, and `names` is then empty because `parse`
        // resets the count.
        EXPECT_EQ(hosts.parse(c.text.c_str()), c.hosts.empty() ? 0 : 1);
        EXPECT_EQ(names(hosts), c.hosts);
    }
    update_host_list hosts;
    EXPECT_EQ(hosts.parse(nullptr), 0);
    EXPECT_EQ(hosts.count(), 0);
    EXPECT_EQ(hosts.next_usable(), -1);
}

// Hosts are passed over in any order, each once and with a log line, until one is left: that one is
// never passed over.
TEST(UpdateHosts, TheLastUsableHostIsNeverPassedOver) {
    update_host_list hosts;
    ASSERT_EQ(hosts.parse("a,b,c"), 1);
    EXPECT_EQ(hosts.next_usable(), 0);
    log_capture log;
    // With three usable hosts, 'b' can be passed over.
    EXPECT_EQ(hosts.pass_over(1, "it answered 503"), 1);
    // A second pass-over of the same host returns 0 and logs nothing more.
    EXPECT_EQ(hosts.pass_over(1, "again"), 0);
    EXPECT_EQ(hosts.next_usable(1), 2);
    EXPECT_EQ(hosts.pass_over(0, "connection refused"), 1);
    EXPECT_EQ(hosts.next_usable(), 2);
    // 'c' is the only usable host left, so it is kept and no line is logged.
    EXPECT_EQ(hosts.pass_over(2, "it timed out"), 0);
    EXPECT_EQ(hosts.next_usable(), 2);
    // Starting past the last index finds nothing.
    EXPECT_EQ(hosts.next_usable(3), -1);
    EXPECT_TRUE(hosts.is_passed_over(0) && hosts.is_passed_over(1) && !hosts.is_passed_over(2));
    EXPECT_EQ(
        log.text(),
        "Warning in update_host_list::pass_over(), passing over update host 'b' for the rest of this run: "
        "it answered 503.\n"
        "Warning in update_host_list::pass_over(), passing over update host 'a' for the rest of this run: "
        "connection refused.\n");

    update_host_list one;
    // `set_single` does not split on commas.
    one.set_single("x,y");  // taken as it is
    EXPECT_EQ(names(one), std::vector<std::string>{"x,y"});
    // A single host is always the last usable one.
    EXPECT_EQ(one.pass_over(0, "refused"), 0);
}

TEST(UpdateHosts, OnlyUnreachableHostsAndServerErrorsCountAgainstAHost) {
    using k = kest_http_downloader;
    struct {
        k::failure_kind failure;
        int status;
        int connect_error;
        const char* cause;  // null: nothing against the host
        int use_tls = 0;
        // The defaults describe a plain connect to one address, so only the cases that set TLS or
        // several addresses list those fields.
        int addresses = 1;  // how many the connect tried
    } cases[] = {
        {k::failure_connect, 0, net_error_connection_refused, "connection refused"},
        {k::failure_connect, 0, net_error_connection_reset, "connection aborted/reset"},
        {k::failure_connect, 0, net_error_connection_reset, "its TLS handshake failed", 1},
        {k::failure_connect, 0, net_error_connection_reset, "its TLS handshake failed", 1, 3},
        {k::failure_connect, 0, net_error_connection_refused,
         "none of its 3 addresses answered (the last: connection refused)", 0, 3},
        {k::failure_connect, 0, net_error_timeout,
         "none of its 2 addresses answered (the last: connecting timed out)", 0, 2},
        {k::failure_connect, 0, net_error_timeout, "connecting timed out"},
        {k::failure_connect, 0, net_error_host_unreachable, "remote host unreachable"},
        {k::failure_unresolved, 0, 0, "its name cannot be resolved"},
        {k::failure_timeout, 200, 0, "it timed out"},
        {k::failure_status, 500, 0, "it answered 500"},
        {k::failure_status, 599, 0, "it answered 599"},
        {k::failure_status, 404, 0, nullptr},
        {k::failure_status, 600, 0, nullptr},
        {k::failure_broken, 200, 0, nullptr},
        {k::failure_range, 206, 0, nullptr},
        {k::failure_too_long, 200, 0, nullptr},
        {k::failure_local, 200, 0, nullptr},
        {k::failure_proxy, 0, net_error_connection_refused, nullptr},
        {k::failure_none, 200, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failure) + " " + std::to_string(c.status));
        // Only the fields that `host_failure_cause` reads are set; the rest of the downloader
        // keeps its defaults.
        kest_http_downloader d;
        d.failure = c.failure;
        d.status = c.status;
        d.connect_error = c.connect_error;
        d.use_tls = c.use_tls;
        d.addresses.count = c.addresses;
        bounded_string cause;
        EXPECT_EQ(host_failure_cause(d, cause), c.cause != nullptr);
        EXPECT_STREQ(cause.c_str(), c.cause != nullptr ? c.cause : "");
    }
}
