/*
 * Tests the network helpers against the real system, using the loopback interface because its name
 * and address are known in advance. Mask conversion is pure calculation, while listing,
 * reachability and link changes go through the kernel. The one test that changes a link does so in
 * a child process with its own network namespace, so the host's loopback stays up.
 */
#include "vantor/network.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace vantor;

TEST(Network, NetmaskToPrefixLength) {
    struct Case {
        const char* mask;
        int cidr;
    };
    for (Case c : {Case{"255.0.0.0", 8}, Case{"255.255.255.0", 24}, Case{"255.255.255.255", 32},
                   Case{"0.0.0.0", 0}, Case{"255.255.240.0", 20}, Case{"255.255.255.254", 31},
                   Case{"255.0.255.0", -1}, Case{"0.255.255.255", -1}, Case{"255.255.255.1", -1},
                   Case{"", -1}, Case{"255.255.255", -1}, Case{"256.0.0.0", -1},
                   Case{"garbage", -1}}) {
        EXPECT_EQ(netmask_to_cidr(c.mask), c.cidr) << c.mask;
    }
    EXPECT_EQ(netmask_to_cidr(nullptr), -1);
}

TEST(Network, ListsLoopbackWithItsAddress) {
    interface_info records[16];
    int n = get_network_interfaces(records, 16);
    ASSERT_GT(n, 0);
    bool found = false;
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(records[i].name, "lo") != 0 || std::strcmp(records[i].ip, "127.0.0.1") != 0)
            continue;
        found = true;
        EXPECT_STREQ(records[i].netmask, "255.0.0.0");
        EXPECT_EQ(netmask_to_cidr(records[i].netmask), 8);
        EXPECT_NE(records[i].up, 0);
    }
    EXPECT_TRUE(found);
    // The result never exceeds the room given: with space for one record it is 1 even if more
    // interfaces exist.
    EXPECT_EQ(get_network_interfaces(records, 1), 1);
    EXPECT_EQ(get_network_interfaces(records, 0), 0);
    EXPECT_LT(get_network_interfaces(nullptr, 4), 0);
}

TEST(Network, ReachabilityThroughAnInterface) {
    // Nothing listens on 127.0.0.1 port 443 or 53 here, or something does: a refusal
    // and an accept both prove the host answers.
    EXPECT_NE(is_connected({"127.0.0.1"}, "lo"), 0);
    EXPECT_NE(is_connected({"localhost"}, "lo"), 0);
    EXPECT_EQ(is_connected({"127.0.0.1"}, "nosuchif0"), 0);
    EXPECT_EQ(is_connected({}, "lo"), 0);
}

TEST(Network, RefusesUnknownOrUnsafeInterfaceNames) {
    // Linux interface names have at most 15 characters, so the last one, with 19, cannot exist.
    // The one with slashes would lead elsewhere if it were pasted into a path.
    for (const char* name : {"nosuchif0", "../../etc", "", "a-name-far-too-long"}) {
        EXPECT_LT(set_link_state(name, 1), 0) << name;
        EXPECT_LT(set_raw_ip(name), 0) << name;
    }
}

// In a network namespace of its own, where "lo" starts down, a child brings it up and
// down again and reports what the listing shows.
TEST(Network, SetsTheLinkStateInAPrivateNamespace) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, and _exit keeps it from running the test program's
    // own exit handlers. 1, 2 and 3 name the step that failed; 77 means the namespace was not
    // permitted and turns into a skip.
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        // Returns -1 if "lo" is not listed at all, which none of the comparisons below accepts.
        auto loUp = [] {
            interface_info records[16];
            int n = get_network_interfaces(records, 16);
            for (int i = 0; i < n; ++i)
                if (std::strcmp(records[i].name, "lo") == 0) return records[i].up;
            return -1;
        };
        if (loUp() != 0) _exit(1);
        if (set_link_state("lo", 1) != 0 || loUp() != 1) _exit(2);
        if (set_link_state("lo", 0) != 0 || loUp() != 0) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for network namespaces";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
