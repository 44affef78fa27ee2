// Host addresses and the connection race, over real sockets on the loopback addresses of the test's
// private network namespace (127.0.0.2 and the like answer there too), with nftables dropping SYNs where a
// case needs an address that never answers.
#include "net/address_race.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/host_addresses.h"
#include "net/socket_primitives.h"
#include "testing/log_capture.h"
#include "testing/name_service.h"
#include "testing/sandbox.h"

namespace {

// Checks IP-literal parsing and family interleaving in plain table-driven tests, then races
// connections against real loopback listeners. Each race case builds a host_address_list with
// list_of and opens `listening` sockets on one shared port for the addresses meant to answer. It
// then runs race_connect under a log_capture and compares the winner index, the descriptor, the
// error and the exact warning text. The AddressRace fixture skips every race test outside the
// sandbox, and the silent-address cases also need nftables rules from dropped_port.
std::string text_of(const sockaddr_storage& address) {
    char text[64];
    format_socket_address(address, text, sizeof text);
    return text;
}

// A literal that fails to parse is reported as a test failure, but the loop goes on. add silently
// drops duplicates and anything past the list's capacity, and the port is set only after all
// entries exist because set_port touches just the first `count` slots.
host_address_list list_of(const std::vector<std::string>& literals, int port) {
    host_address_list list;
    for (const std::string& literal : literals) {
        sockaddr_storage address;
        EXPECT_EQ(parse_ip_literal(literal.c_str(), &address), 1) << literal;
        list.add(reinterpret_cast<const sockaddr*>(&address));
    }
    list.set_port(port);
    return list;
}

std::vector<std::string> texts_of(const host_address_list& list) {
    std::vector<std::string> texts;
    // Only the first `count` slots are read; the rest of `addresses` holds zeroed storage.
    for (int i = 0; i < list.count; ++i) {
        texts.push_back(text_of(list.addresses[i]));
    }
    return texts;
}

TEST(HostAddresses, IpLiteralsStandForThemselves) {
    struct {
        const char* host;
        const char* address;  // null: not a literal
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:0"},
        {"010.0.0.1", "10.0.0.1:0"},
        {"::1", "[::1]:0"},
        {"[::1]", "[::1]:0"},
        {"[2001:db8::7]", "[2001:db8::7]:0"},
        {"[::1", nullptr},
        {"::1]", nullptr},
        {"1.2.3", nullptr},
        {"updates.example", nullptr},
        {"[127.0.0.1]", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        sockaddr_storage address{};
        EXPECT_EQ(parse_ip_literal(c.host, &address), c.address != nullptr) << c.host;
        if (c.address != nullptr) {
            EXPECT_EQ(text_of(address), c.address) << c.host;
        }
    }
}

TEST(HostAddresses, FamiliesTakeTurnsFromTheFirstAnswersFamily) {
    struct {
        std::vector<std::string> resolved;
        std::vector<std::string> tried;
    } cases[] = {
        {{"::1", "::2", "127.0.0.1", "127.0.0.2"}, {"[::1]:0", "127.0.0.1:0", "[::2]:0", "127.0.0.2:0"}},
        {{"127.0.0.1", "::1", "::2", "::3"}, {"127.0.0.1:0", "[::1]:0", "[::2]:0", "[::3]:0"}},
        {{"127.0.0.2", "127.0.0.1"}, {"127.0.0.2:0", "127.0.0.1:0"}},
        {{"::1"}, {"[::1]:0"}},
    };
    for (const auto& c : cases) {
        host_address_list list = list_of(c.resolved, 0);
        interleave_families(&list);
        EXPECT_EQ(texts_of(list), c.tried);
    }
}

// A listening socket on `address`:`port` (0: any), that accepts nothing.
class listening {
  public:
    // Port 0 lets the kernel pick one, and getsockname reads the chosen port back. If socket,
    // bind, listen or getsockname fails, port_ stays 0, which callers assert against.
    listening(const std::string& address, int port) {
        sockaddr_storage a;
        parse_ip_literal(address.c_str(), &a);
        host_address_list one;
        one.add(reinterpret_cast<const sockaddr*>(&a));
        one.set_port(port);
        fd_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = socket_address_length(one.addresses[0]);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&one.addresses[0]), length) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&one.addresses[0]), &length) == 0) {
            port_ = ntohs(reinterpret_cast<sockaddr_in&>(one.addresses[0]).sin_port);
        }
    }
    ~listening() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class AddressRace : public testing::Test {
  protected:
    void SetUp() override {
        if (!in_test_sandbox()) {
            GTEST_SKIP() << "needs the private network namespace (loopback addresses, nftables)";
        }
    }
};

TEST_F(AddressRace, FirstAddressThatConnectsWins) {
    const std::string refused = "failed: connection refused.";
    struct {
        const char* name;
        std::vector<std::string> addresses;
        std::vector<std::string> live;
        int winner;                       // -1: none
        std::vector<std::string> logged;  // "address outcome", in order
    } cases[] = {
        {"dead, then live", {"127.0.0.2", "127.0.0.1"}, {"127.0.0.1"}, 1, {"127.0.0.2:P " + refused}},
        {"live, then dead", {"127.0.0.1", "127.0.0.2"}, {"127.0.0.1"}, 0, {}},
        {"IPv6 only", {"::1"}, {"::1"}, 0, {}},
        {"IPv6 dead, IPv4 live", {"::1", "127.0.0.1"}, {"127.0.0.1"}, 1, {"[::1]:P " + refused}},
        {"all dead",
         {"::1", "127.0.0.1", "127.0.0.2"},
         {},
         -1,
         {"[::1]:P " + refused, "127.0.0.1:P " + refused, "127.0.0.2:P " + refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listening port_holder("127.0.0.3", 0);  // keeps the port from being handed out meanwhile
        int port = port_holder.port();
        std::vector<std::unique_ptr<listening>> servers;
        for (const std::string& live : c.live) {
            servers.push_back(std::make_unique<listening>(live, port));
            // Fails the case when binding the shared port did not succeed, because port() is then
            // 0 instead of `port`.
            ASSERT_EQ(servers.back()->port(), port);
        }
        log_capture log;
        // The 5000 ms limit is far longer than any refusal on loopback, so each outcome comes from
        // a refusal or a connect, never from the time limit.
        address_race_result r = race_connect("multi.test", list_of(c.addresses, port), 5000);
        EXPECT_EQ(r.winner, c.winner);
        EXPECT_EQ(r.descriptor >= 0, c.winner >= 0);
        if (r.descriptor >= 0) {
            close(r.descriptor);
        } else {
            // When no address wins, every attempt in these cases was refused, so the race's error
            // must be the refusal code.
            EXPECT_EQ(r.error, net_error_connection_refused);
        }
        std::string expected;
        for (std::string line : c.logged) {
            line.replace(line.find(":P"), 2, ":" + std::to_string(port));
            size_t space = line.find(' ');
            expected += "Warning in race_connect(), connecting to 'multi.test' at " + line.substr(0, space) +
                        " " + line.substr(space + 1) + "\n";
        }
        EXPECT_EQ(log.text(), expected);
    }
}

// An IPv6 route that swallows SYNs costs one attempt delay: the IPv4 address is tried next and wins, and
// the IPv6 attempt is given up.
TEST_F(AddressRace, SilentAddressIsOvertakenByTheNext) {
    listening v4("127.0.0.1", 0);
    // IPv6 listens on the very port IPv4 got, so both addresses would accept if SYNs reached them.
    listening v6("::1", v4.port());
    ASSERT_EQ(v6.port(), v4.port());
    dropped_port swallowed("::1", v4.port());
    ASSERT_TRUE(swallowed.ok()) << "nft is needed (scripts/setup installs it)";
    log_capture log;
    // The 30000 ms limit is far above one attempt delay, so the IPv4 win must come from overtaking
    // the silent IPv6 attempt, not from the race ending.
    address_race_result r = race_connect("multi.test", list_of({"::1", "127.0.0.1"}, v4.port()), 30000);
    EXPECT_EQ(r.winner, 1);
    EXPECT_EQ(r.attempts, 2);
    close(r.descriptor);
    EXPECT_EQ(log.text(), "Warning in race_connect(), connecting to 'multi.test' at [::1]:" +
                              std::to_string(v4.port()) + " abandoned: another address answered first.\n");
}

// With no address answering, the race ends at its time limit, every attempt given up as timed out.
TEST_F(AddressRace, SilentAddressesTimeOutTogether) {
    listening v4("127.0.0.1", 0);
    int port = v4.port();
    // The IPv4 listener only supplies a free port number; with SYNs to both addresses dropped,
    // neither can answer.
    dropped_port swallowed4("127.0.0.1", port);
    dropped_port swallowed6("::1", port);
    ASSERT_TRUE(swallowed4.ok() && swallowed6.ok());
    log_capture log;
    // A 1500 ms limit keeps the test short while still letting both attempts start, as the
    // attempts count checks.
    address_race_result r = race_connect("multi.test", list_of({"::1", "127.0.0.1"}, port), 1500, 100);
    EXPECT_EQ(r.descriptor, -1);
    EXPECT_EQ(r.attempts, 2);
    EXPECT_EQ(r.error, net_error_timeout);
    const std::string p = std::to_string(port);
    // Only substrings are checked, so the two timeout lines may appear in either order and
    // alongside other lines.
    EXPECT_NE(log.text().find("[::1]:" + p + " failed: timeout."), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("127.0.0.1:" + p + " failed: timeout."), std::string::npos) << log.text();
}

}  // namespace
