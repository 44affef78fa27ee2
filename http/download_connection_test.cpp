// Downloads from a name with several addresses (a private /etc/hosts), over both families, and with a
// resolver that never answers: every address is tried until one serves, and the look-up counts against
// the connect time.
#include "http/download_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/http_downloader.h"
#include "testing/log_capture.h"
#include "testing/name_service.h"
#include "testing/sandbox.h"
#include "testing/scripted_server.h"

namespace {

using script = scripted_server::script;

const std::string ok_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

int collect(void* user, const char* bytes, int length) {
    static_cast<std::string*>(user)->append(bytes, static_cast<size_t>(length));
    return 1;
}

class DownloadAddresses : public testing::Test {
  protected:
    void SetUp() override {
        if (!in_test_sandbox()) {
            GTEST_SKIP() << "needs the private mount and network namespaces";
        }
    }
};

TEST_F(DownloadAddresses, EveryAddressOfTheNameIsTriedUntilOneServes) {
    struct {
        const char* name;
        const char* hosts;
        std::vector<std::string> live;
        std::vector<std::string> refused;  // the addresses the log names, in order
    } cases[] = {
        // The resolver sorts its answers (RFC 6724): 127.0.0.2 and 127.0.0.3 share as long a prefix with the
        // source address 127.0.0.1, so they keep the order of /etc/hosts, and ::1 comes before them.
        {"dead, then live", "127.0.0.2 multi.test\n127.0.0.3 multi.test\n", {"127.0.0.3"}, {"127.0.0.2"}},
        {"live, then dead", "127.0.0.3 multi.test\n127.0.0.2 multi.test\n", {"127.0.0.3"}, {}},
        {"IPv6 only", "::1 multi.test\n", {"::1"}, {}},
        {"IPv4 only", "127.0.0.3 multi.test\n", {"127.0.0.3"}, {}},
        {"IPv6 dead, IPv4 live", "127.0.0.3 multi.test\n::1 multi.test\n", {"127.0.0.3"}, {"[::1]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bound_file hosts("/etc/hosts", c.hosts);
        ASSERT_TRUE(hosts.ok());
        scripted_server holder(script(), 0, "127.0.0.4");  // reserves the port on every family's loopback
        std::vector<std::unique_ptr<scripted_server>> servers;
        for (const std::string& address : c.live) {
            servers.push_back(std::make_unique<scripted_server>(
                script().accept().read_request().send(ok_answer).close(), holder.port(), address));
        }
        log_capture log;
        std::string body;
        kest_http_downloader d;
        d.data_callback = collect;
        d.user_data = &body;
        ASSERT_EQ(d.set_connection("multi.test", holder.port(), 0), 1);
        EXPECT_EQ(d.download("multi.test", "/f"), 1);
        EXPECT_EQ(body, "ok");
        ASSERT_TRUE(servers[0]->wait_finished());
        EXPECT_EQ(servers[0]->requests()[0].substr(0, 33), "GET /f HTTP/1.1\r\nHost: multi.test");
        std::string expected;
        for (const std::string& address : c.refused) {
            expected += "Warning in race_connect(), connecting to 'multi.test' at " + address + ":" +
                        std::to_string(holder.port()) + " failed: connection refused.\n";
        }
        EXPECT_EQ(log.text(), expected);
    }
}

TEST_F(DownloadAddresses, SilentResolverCostsTheConnectTimeAtMost) {
    silent_resolver resolver;
    ASSERT_TRUE(resolver.ok());
    log_capture log;
    std::string body;
    kest_http_downloader d;
    d.data_callback = collect;
    d.user_data = &body;
    d.limits.wait_ms = 300;
    d.set_connection("updates.silent.test", 80, 0);
    EXPECT_EQ(d.download("updates.silent.test", "/f"), 0);
    EXPECT_EQ(d.failure, kest_http_downloader::failure_unresolved);
    EXPECT_EQ(
        log.text(),
        "Error in download_connection::open(), looking up 'updates.silent.test' gave no answer within 300 "
        "ms.\nError in kest_http_downloader::download(), connect failed.\n");
}

}  // namespace
