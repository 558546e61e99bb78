// SPDX-License-Identifier: MIT
// --help and --version of the daemon and the store tool: standard output,
// exit status 0, and nothing else done (a daemon that went on to its cycle
// would never end).

#include <gtest/gtest.h>

#include "process.h"
#include "version.h"

namespace {

struct AboutCase {
    const char *binary;
    const char *option;
    std::string expected_start;
    bool whole; // the output is exactly expected_start
};

class AboutTest : public ::testing::TestWithParam<AboutCase> {};

TEST_P(AboutTest, PrintsToStandardOutputAndExitsZero) {
    const AboutCase &c = GetParam();
    support::RunResult result =
        support::run({c.binary, c.option}, support::Child::Program::kBuilt, 30);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    if (c.whole)
        EXPECT_EQ(result.out, c.expected_start);
    else
        EXPECT_EQ(result.out.rfind(c.expected_start, 0), 0u) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, AboutTest,
    ::testing::Values(AboutCase{KEEPERD_BINARY, "--version", "keeperd " ROUTERFW_VERSION "\n",
                                true},
                      AboutCase{KEEPERD_BINARY, "--help", "usage: keeperd [INTERVAL]\n", false},
                      AboutCase{NVRAM_BINARY, "--version", "nvram " ROUTERFW_VERSION "\n", true},
                      AboutCase{NVRAM_BINARY, "--help", "usage: nvram get NAME", false}));

} // namespace
