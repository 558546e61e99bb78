// SPDX-License-Identifier: MIT
// Port link states read from a plain directory laid out like
// /sys/class/net.

#include <sys/stat.h>

#include <string>

#include "fixtures.h"
#include "platform/shutils.h"

namespace {

// Each case's name becomes the test's suffix through the lambda at the end of the instantiation,
// so a failure names its row.
struct LinkCase {
    const char *name;
    const char *ports; // KEEPERD_PORTS; null leaves it unset
    int port;
    // The cases expect 1 only for a carrier of "1\n", 0 only for "0\n", and -1 for anything else:
    // unreadable, malformed, missing, unmapped or a refused name.
    int expected;
};

class LinkStatusTest : public ::testing::TestWithParam<LinkCase> {
  protected:
    // Port N defaults to ethN: eth0 reads up, eth1 down, eth3 and eth4 hold content that is
    // neither a lone "1" nor "0" line, eth2's carrier is a directory, eth5 has no carrier file and
    // eth6 doesn't exist.
    void SetUp() override {
        write_file(dir / "net/eth0/carrier", "1\n");
        write_file(dir / "net/eth1/carrier", "0\n");
        write_file(dir / "net/eth3/carrier", "up\n");
        write_file(dir / "net/eth4/carrier", "1\n0\n");
        // An interface that is administratively down has a carrier that
        // can't be read; a directory fails the read the same way.
        ASSERT_EQ(mkdir((dir / "net/eth2").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "net/eth2/carrier").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "net/eth5").c_str(), 0755), 0);
        // This carrier sits above net and reads up, so "DotDotRefused" would see 1 if ".." were
        // accepted as a name; its expected -1 shows the refusal.
        write_file(dir / "carrier", "1\n");
        // The names have 15 and 16 characters; both carriers read up, so only the name length
        // decides the "LongestNameAccepted" and "TooLongNameRefused" cases.
        write_file(dir / "net/a23456789012345/carrier", "1\n");
        write_file(dir / "net/a234567890123456/carrier", "1\n");
    }
    TempDir dir;
    ScopedEnv base{"KEEPERD_SYSFS_NET", dir / "net"};
};

TEST_P(LinkStatusTest, MapsThePortAndReadsItsCarrier) {
    const LinkCase &c = GetParam();
    // A null c.ports leaves KEEPERD_PORTS unset, which gives the default port-to-ethN mapping.
    ScopedEnv ports("KEEPERD_PORTS", c.ports);
    EXPECT_EQ(get_port_linkstatus(c.port), c.expected);
}

// "MappedUp" shows entries split on spaces and tabs, with leading and trailing blanks ignored;
// "MalformedEntriesSkipped" skips a non-numeric port, an entry without '=' and an empty name
// before using "4=eth0".
INSTANTIATE_TEST_SUITE_P(
    Ports, LinkStatusTest,
    ::testing::Values(
        LinkCase{"DefaultMapsPortToEthN", nullptr, 0, 1}, LinkCase{"DefaultDown", nullptr, 1, 0},
        LinkCase{"AdminDownIsUnknown", nullptr, 2, -1},
        LinkCase{"GarbageIsUnknown", nullptr, 3, -1}, LinkCase{"TwoLinesIsUnknown", nullptr, 4, -1},
        LinkCase{"NoCarrierFile", nullptr, 5, -1}, LinkCase{"NoInterface", nullptr, 6, -1},
        LinkCase{"NegativePort", nullptr, -1, -1}, LinkCase{"MappedUp", " 0=eth1\t4=eth0 ", 4, 1},
        LinkCase{"MappedDown", "0=eth1 4=eth0", 0, 0}, LinkCase{"Unmapped", "0=eth1 4=eth0", 1, -1},
        LinkCase{"FirstEntryWins", "4=eth1 4=eth0", 4, 0},
        LinkCase{"MalformedEntriesSkipped", "x=eth0 4 4= 4=eth0", 4, 1},
        LinkCase{"EmptySettingMeansDefault", "", 0, 1},
        LinkCase{"NameWithSlashRefused", "4=../net/eth0", 4, -1},
        LinkCase{"DotDotRefused", "4=..", 4, -1},
        LinkCase{"LongestNameAccepted", "4=a23456789012345", 4, 1},
        LinkCase{"TooLongNameRefused", "4=a234567890123456", 4, -1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
