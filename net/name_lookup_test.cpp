// Looking names up: through a private /etc/hosts for both families, and against a resolver that never
// answers, which must cost no more than the time given.
#include "net/name_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/host_addresses.h"
#include "testing/name_service.h"
#include "testing/process.h"
#include "testing/sandbox.h"

namespace {

std::vector<std::string> texts_of(const host_address_list& list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list.count; ++i) {
        char text[64];
        format_socket_address(list.addresses[i], text, sizeof text);
        texts.push_back(text);
    }
    return texts;
}

class NameLookup : public testing::Test {
  protected:
    void SetUp() override {
        if (!in_test_sandbox()) {
            GTEST_SKIP() << "needs the private mount and network namespaces";
        }
    }
};

TEST_F(NameLookup, EveryAddressOfBothFamiliesInTheOrderToTry) {
    bound_file hosts("/etc/hosts",
                     "127.0.0.2 multi.test\n127.0.0.3 multi.test\n::1 multi.test\n"
                     "127.0.0.1 v4.test\n::1 v6.test\n");
    ASSERT_TRUE(hosts.ok());
    struct {
        const char* host;
        host_lookup_result result;
        std::vector<std::string> tried;
    } cases[] = {
        {"multi.test", host_lookup_found, {"[::1]:80", "127.0.0.2:80", "127.0.0.3:80"}},
        {"v4.test", host_lookup_found, {"127.0.0.1:80"}},
        {"v6.test", host_lookup_found, {"[::1]:80"}},
        {"[::1]", host_lookup_found, {"[::1]:80"}},
        {"none.invalid", host_lookup_unknown, {}},
    };
    for (const auto& c : cases) {
        host_address_list list;
        EXPECT_EQ(resolve_host_addresses(c.host, 80, 5000, &list), c.result) << c.host;
        EXPECT_EQ(texts_of(list), c.tried) << c.host;
    }
}

// The look-up's time runs out although the resolver would wait 30 s; the thread left behind holds no
// descriptor that a program started meanwhile (as the client is, by execv) would inherit.
TEST_F(NameLookup, SilentResolverCostsOnlyTheTimeGiven) {
    silent_resolver resolver;
    ASSERT_TRUE(resolver.ok());
    std::vector<std::string> list_fds = {"/bin/ls", "/proc/self/fd"};
    process_result before = run_process(list_fds);
    host_address_list list;
    EXPECT_EQ(resolve_host_addresses("updates.silent.test", 80, 300, &list), host_lookup_timed_out);
    EXPECT_EQ(list.count, 0);
    ASSERT_TRUE(resolver.wait_query(10000)) << "the look-up never asked the resolver";
    EXPECT_GE(running_name_lookups(), 1);
    EXPECT_EQ(run_process(list_fds).out, before.out);
    // Look-ups left waiting are bounded: with four of them waiting, the next one is not even started.
    host_lookup_result r = host_lookup_timed_out;
    for (int i = 0; i < 4 && r == host_lookup_timed_out; ++i) {
        r = resolve_host_addresses("updates.silent.test", 80, 0, &list);
    }
    EXPECT_EQ(r, host_lookup_busy);
    EXPECT_EQ(running_name_lookups(), 4);
}

}  // namespace
