// Downloads through an HTTP proxy named by the environment: a scripted proxy in front of a scripted origin
// server, for plain requests (absolute form) and CONNECT tunnels, and the ways a proxy refuses.
#include "http/http_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "http/http_downloader.h"
#include "testing/log_capture.h"
#include "testing/scripted_proxy.h"
#include "testing/scripted_server.h"
#include "testing/temp_directory.h"

namespace {

using script = scripted_server::script;
using k = kest_http_downloader;

const char* const proxy_variables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                       "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

TEST(ProxySettings, ProxyUrls) {
    struct {
        const char* url;
        const char* host;  // null: refused
        int port;
        const char* authorization;
    } cases[] = {
        {"http://proxy.example:3128/", "proxy.example", 3128, ""},
        {"proxy.example:8080", "proxy.example", 8080, ""},
        {"http://proxy.example", "proxy.example", 1080, ""},
        {"HTTP://user:pa:ss@proxy.example:3128", "proxy.example", 3128,
         "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"},
        {"http://[::1]:3128", "[::1]", 3128, ""},
        {"http://us%65r:p%40ss%3a@proxy.example", "proxy.example", 1080,
         "Proxy-Authorization: Basic dXNlcjpwQHNzOg==\r\n"},
        {"https://proxy.example", nullptr, 0, ""},
        {"socks5://proxy.example", nullptr, 0, ""},
        {"http://proxy.example:0", nullptr, 0, ""},
        {"http://proxy.example:99999", nullptr, 0, ""},
        {"http://proxy.example:80x", nullptr, 0, ""},
        {"http://", nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        http_proxy proxy;
        ASSERT_EQ(parse_proxy_url(c.url, &proxy), c.host != nullptr) << c.url;
        if (c.host != nullptr) {
            EXPECT_STREQ(proxy.host, c.host) << c.url;
            EXPECT_EQ(proxy.port, c.port) << c.url;
            EXPECT_STREQ(proxy.authorization.c_str(), c.authorization) << c.url;
        }
    }
}

TEST(ProxySettings, NoProxyListsAsCurlReadsThem) {
    struct {
        const char* list;
        const char* host;
        bool exempt;
    } cases[] = {
        {"*", "updates.example.org", true},
        {"example.org", "example.org", true},
        {"example.org", "updates.example.org", true},
        {".example.org", "updates.example.org", true},
        {"example.org", "badexample.org", false},
        {"other.net, EXAMPLE.org", "updates.example.org", true},
        {"other.net,,example.net", "example.org", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"", "example.org", false},
        {"*.example.org", "updates.example.org", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.exempt) << c.list << " / " << c.host;
    }
}

class ProxyDownload : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : proxy_variables) {
            unsetenv(name);
        }
        saved_enabled_ = proxy_environment_enabled();
        set_proxy_environment_enabled(1);
    }
    void TearDown() override {
        for (const char* name : proxy_variables) {
            unsetenv(name);
        }
        set_proxy_environment_enabled(saved_enabled_);
    }

    static std::string url_of(const scripted_proxy& proxy, const char* credentials = "") {
        return "http://" + std::string(credentials) + "127.0.0.1:" + std::to_string(proxy.port()) + "/";
    }

    // A file-form download from 127.0.0.1:port of /f into out/f.
    int fetch(k& d, int port, int tls = 0) {
        kest_http_file_request request;
        return fetch(d, request, port, tls);
    }
    // The file form with `request`'s continuation and keeping of the partial file.
    int fetch(k& d, kest_http_file_request& request, int port, int tls = 0) {
        d.set_connection("127.0.0.1", port, tls);
        std::string destination = out_.file("f");
        request.host = "127.0.0.1";
        request.path = "/f";
        request.destination = destination.c_str();
        request.limits = d.limits;
        request.limits.wait_ms = 2000;
        return d.download(request);
    }

    temp_directory out_;
    int saved_enabled_ = 0;
};

TEST_F(ProxyDownload, PlainRequestsGoThroughTheProxyInAbsoluteForm) {
    scripted_server origin(
        script().accept().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello").close());
    scripted_proxy proxy;
    setenv("HTTP_PROXY", url_of(proxy, "player:s3cret@").c_str(), 1);
    log_capture log;
    k d;
    ASSERT_EQ(fetch(d, origin.port()), 1);
    EXPECT_EQ(read_file(out_.file("f")), "hello");
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string request = proxy.requests()[0];
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET http://" + target + "/f HTTP/1.1");
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nProxy-Authorization: Basic cGxheWVyOnMzY3JldA==\r\n"), std::string::npos);
    ASSERT_TRUE(origin.wait_finished());
    EXPECT_EQ(origin.requests()[0], request);
    EXPECT_EQ(log.text(), "");
}

// A transfer through the proxy that breaks keeps its partial file, and the next request asks the origin,
// through the proxy again, for the rest.
TEST_F(ProxyDownload, BrokenTransferContinuesWithRangeThroughTheProxy) {
    scripted_server origin(script()
                               .accept()
                               .read_request()
                               .send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123")
                               .sleep(50)
                               .reset()
                               .accept()
                               .read_request()
                               .send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\n"
                                     "Content-Length: 6\r\n\r\n456789")
                               .close());
    scripted_proxy proxy;
    setenv("http_proxy", url_of(proxy).c_str(), 1);
    k first;
    kest_http_file_request kept;
    kept.keep_partial_file = 1;
    EXPECT_EQ(fetch(first, kept, origin.port()), 0);
    EXPECT_EQ(first.failure, k::failure_broken);
    ASSERT_EQ(read_file(out_.file("f")), "0123");
    k rest;
    kest_http_file_request continued;
    continued.resume_from = 4;
    continued.resource_size = 10;
    ASSERT_EQ(fetch(rest, continued, origin.port()), 1);
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(read_file(out_.file("f")), "0123456789");
    ASSERT_TRUE(origin.wait_finished());
    EXPECT_NE(origin.requests()[1].find("\r\nRange: bytes=4-\r\n"), std::string::npos)
        << origin.requests()[1];
    EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(ProxyDownload, StallLimitHoldsThroughTheProxy) {
    scripted_server origin(
        script().accept().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n").stall());
    scripted_proxy proxy;
    setenv("http_proxy", url_of(proxy).c_str(), 1);
    log_capture log;
    k d;
    d.limits.stall_window_ms = 300;
    EXPECT_EQ(fetch(d, origin.port()), 0);
    EXPECT_EQ(d.failure, k::failure_timeout);
    EXPECT_NE(log.text().find("transfer stalled"), std::string::npos) << log.text();
}

// What goes round the proxy: a host no_proxy exempts, and any host when proxies are not taken from the
// environment (a launcher built without the option).
TEST_F(ProxyDownload, ExemptHostsAndDisabledProxiesGoDirect) {
    for (int exempt_by_list : {1, 0}) {
        SCOPED_TRACE(exempt_by_list ? "no_proxy" : "disabled");
        scripted_server origin(
            script().accept().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").close());
        scripted_proxy proxy;
        setenv("http_proxy", url_of(proxy).c_str(), 1);
        setenv("https_proxy", url_of(proxy).c_str(), 1);
        if (exempt_by_list) {
            setenv("no_proxy", "example.org,127.0.0.1", 1);
        } else {
            unsetenv("no_proxy");
            set_proxy_environment_enabled(0);
        }
        k d;
        EXPECT_EQ(fetch(d, origin.port()), 1);
        ASSERT_TRUE(origin.wait_finished());
        EXPECT_EQ(origin.requests()[0].substr(0, 18), "GET /f HTTP/1.1\r\nH");
        EXPECT_TRUE(proxy.requests().empty());
    }
}

// A tunnel the proxy does not give is a failed fetch whose log line says why; the password of the proxy
// URL appears nowhere in the log.
TEST_F(ProxyDownload, RefusedTunnelsFailWithTheirReason) {
    struct {
        const char* name;
        const char* answer;  // null: nothing listens at the proxy's address
        const char* credentials;
        std::string logged;
        int tls = 1;
    } cases[] = {
        {"407 without credentials", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         "", "it asks for authentication (407), none was given."},
        {"407 with credentials", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         "player:s3cret@", "it refused the credentials given (407)."},
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "player:s3cret@", "it answered 403."},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", "", "it answered something that is not HTTP."},
        {"closed", "", "", "it closed the connection without an answer."},
        {"proxy down", nullptr, "player:s3cret@", "cannot be reached."},
        {"407 to a plain request", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         "player:s3cret@", "refused the credentials given (407).", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url;
        std::unique_ptr<scripted_proxy> proxy;
        if (c.answer != nullptr) {
            proxy = std::make_unique<scripted_proxy>(c.answer[0] != '\0' ? c.answer : "\r");
            url = url_of(*proxy, c.credentials);
        } else {
            url = std::string("http://") + c.credentials + "127.0.0.1:1/";
        }
        log_capture log;
        k d;
        if (c.tls) {
            setenv("https_proxy", url.c_str(), 1);
        } else {
            setenv("http_proxy", url.c_str(), 1);
        }
        EXPECT_EQ(fetch(d, 443, c.tls), 0);
        EXPECT_EQ(d.failure, c.tls ? k::failure_proxy : k::failure_status);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
        if (proxy) {
            ASSERT_EQ(proxy->requests().size(), 1u);
            const std::string request = proxy->requests()[0];
            EXPECT_EQ(request.substr(0, request.find("\r\n")),
                      c.tls ? "CONNECT 127.0.0.1:443 HTTP/1.1" : "GET http://127.0.0.1:443/f HTTP/1.1");
        }
    }
}

}  // namespace
