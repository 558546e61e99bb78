// SPDX-License-Identifier: MIT
#include <limits.h>

#include "scripted.h"
#include "wan_port.h"

namespace {

using WanPortTest = Scripted;

// Each case sets or removes wan_unit and expects the unit read from it. "3x" giving 3 shows that
// leading digits are taken, while "-2", empty, non-numeric and absent values all give 0.
TEST_F(WanPortTest, UnitIsNeverNegative) {
    struct Case {
        std::optional<std::string> wan_unit;
        int unit;
    };
    const Case cases[] = {{"1", 1}, {"-2", 0}, {std::nullopt, 0}, {"", 0}, {"abc", 0}, {"3x", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wan_unit.value_or("(absent)"));
        // Erased first, so that a value left by the previous case can't stand in for the absent
        // one.
        w.nvram.erase("wan_unit");
        if (c.wan_unit)
            w.nvram["wan_unit"] = *c.wan_unit;
        EXPECT_EQ(wan_unit(), c.unit);
    }
}

TEST_F(WanPortTest, PrefixNamesTheUnitsVariables) {
    EXPECT_STREQ(wan_prefix(0).text, "wan0_");
    // INT_MAX is the longest unit at ten digits, so the prefix must hold 14 characters: "wan", the
    // digits and "_".
    EXPECT_STREQ(wan_prefix(INT_MAX).text, "wan2147483647_");

    w.nvram["wan1_pppoe_ifname"] = "ppp7";
    EXPECT_STREQ(wan_nvram(wan_prefix(1), "pppoe_ifname"), "ppp7");
    // Unit 0's variable is unset, so the lookup gives an empty string rather than unit 1's value.
    EXPECT_STREQ(wan_nvram(wan_prefix(0), "pppoe_ifname"), "");
    w.nvram["wan2147483647_pppoe_ifname"] = "ppp9";
    EXPECT_STREQ(wan_nvram(wan_prefix(INT_MAX), "pppoe_ifname"), "ppp9");
}

struct PortCase {
    const char *name;
    std::optional<std::string> vlan2ports;
    std::optional<int> port; // none: no port is named
};

class WanPortList : public Scripted, public ::testing::WithParamInterface<PortCase> {};

// Every port answers with a state of its own, so the answer shows which port
// was asked. Port 0 is a LAN port and answers "down".
TEST_P(WanPortList, FirstTokenWithinNineCharactersNamesThePort) {
    const PortCase &c = GetParam();
    if (c.vlan2ports)
        w.nvram["vlan2ports"] = *c.vlan2ports;
    for (int port : {0, 1, 4, 5, 123456789, 1234567890})
        w.port_link[port] = port == 0 ? 0 : port % 1000 + 1;
    // When no port is named, the expected answer is -1.
    int expected = c.port ? w.port_link.at(*c.port) : -1;
    EXPECT_EQ(wan_port_linkstatus(), expected);
}

// "TokenPastNineCharacters" puts nine blanks before "4", so no token starts within the first nine
// characters. Both long-token cases expect the digits cut to 123456789.
INSTANTIATE_TEST_SUITE_P(
    Cases, WanPortList,
    ::testing::Values(PortCase{"PortList", "4 3 2 1 0 5*", 4}, PortCase{"LeadingBlanks", "  4", 4},
                      PortCase{"SuffixAfterNumber", "5* 4", 5},
                      PortCase{"PortZeroWhenNamed", "0 1 2 3 4", 0},
                      PortCase{"TenDigitsCutToNine", "1234567890", 123456789},
                      PortCase{"LongTokenCutToNine", "1234567890123 4", 123456789},
                      PortCase{"TokenPastNineCharacters", "         4", std::nullopt},
                      PortCase{"OnlyBlanks", "   ", std::nullopt},
                      PortCase{"Empty", "", std::nullopt},
                      PortCase{"Absent", std::nullopt, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
