// SPDX-License-Identifier: MIT
// The nvram tool: outputs and exit statuses, row by row, on one store.

#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/nvram.h"
#include "process.h"

namespace {

// Runs the tool (through the emulator of a cross build) with the arguments.
support::RunResult run_tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {NVRAM_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(argv);
}

const char kUsage[] = "usage: nvram get NAME | set NAME=VALUE | unset NAME | show | commit\n";

struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST(NvramToolTest, OutputsAndExitStatuses) {
    TempDir dir;
    ScopedEnv working("NVRAM_FILE", dir / "nvram");
    ScopedEnv committed("NVRAM_COMMIT_FILE", dir / "nvram.commit");
    const Row rows[] = {
        {{"get", "x"}, 1, "", ""},
        {{"set", "x=1"}, 0, "", ""},
        {{"get", "x"}, 0, "1\n", ""},
        {{"set", "multi=a\nb=c 'q' \"d\""}, 0, "", ""},
        {{"get", "multi"}, 0, "a\nb=c 'q' \"d\"\n", ""},
        {{"set", "empty="}, 0, "", ""},
        {{"get", "empty"}, 0, "\n", ""},
        {{"set", "a-b=2"}, 0, "", ""},
        {{"set", "A=3"}, 0, "", ""},
        {{"set", "a=4"}, 0, "", ""},
        {{"show"}, 0, "A=3\na=4\na-b=2\nempty=\nmulti=a\nb=c 'q' \"d\"\nx=1\n", ""},
        {{"unset", "x"}, 0, "", ""},
        {{"get", "x"}, 1, "", ""},
        {{"unset", "x"}, 0, "", ""},
        {{"commit"}, 0, "", ""},
        {{}, 2, "", kUsage},
        {{"get"}, 2, "", kUsage},
        {{"get", "a", "b"}, 2, "", kUsage},
        {{"get", "a=b"}, 2, "", kUsage},
        {{"get", ""}, 2, "", kUsage},
        {{"set", "novalue"}, 2, "", kUsage},
        {{"set", "=value"}, 2, "", kUsage},
        {{"unset", "a=b"}, 2, "", kUsage},
        {{"show", "x"}, 2, "", kUsage},
        {{"commit", "x"}, 2, "", kUsage},
        {{"frob", "x"}, 2, "", kUsage},
    };
    for (const Row &row : rows) {
        std::string line;
        for (const std::string &arg : row.args)
            line += " " + arg;
        SCOPED_TRACE("nvram" + line);
        support::RunResult run = run_tool(row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
    }

    // The tool and the library share the store, committed copy included.
    EXPECT_STREQ(nvram_get("multi"), "a\nb=c 'q' \"d\"");
    ScopedEnv boot("NVRAM_FILE", dir / "no-working-copy");
    EXPECT_STREQ(nvram_get("a-b"), "2");
    EXPECT_EQ(nvram_get("x"), nullptr);
}

TEST(NvramToolTest, FailuresNameTheActionAndExitWithOne) {
    TempDir dir;
    ScopedEnv working("NVRAM_FILE", dir / "missing/nvram");
    ScopedEnv committed("NVRAM_COMMIT_FILE", dir / "missing/nvram.commit");
    const Row rows[] = {
        {{"set", "a=1"}, 1, "", "nvram: set a: No such file or directory\n"},
        {{"unset", "a"}, 1, "", "nvram: unset a: No such file or directory\n"},
        {{"commit"}, 1, "", "nvram: commit store: No such file or directory\n"},
        {{"show"}, 0, "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        support::RunResult run = run_tool(row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
    }
}

} // namespace
