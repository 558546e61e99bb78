// SPDX-License-Identifier: MIT
// The nvram tool: outputs and exit statuses, row by row, on one store.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/nvram.h"
#include "process.h"

namespace {

// Runs the tool (through the emulator of a cross build) with the arguments.
support::RunResult run_tool(const std::vector<std::string> &args) {
    // The tool's path comes first and the row's arguments follow in order, one vector element
    // each, so a value holding a newline, quotes or an empty string stays one argument.
    std::vector<std::string> argv = {NVRAM_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(argv);
}

// Every usage-error row expects exactly this text on standard error, nothing on standard output,
// and exit status 2.
const char kUsage[] = "usage: nvram get NAME | set NAME=VALUE | unset NAME | show | commit\n";

// One command of the tool with the exit status, standard output and standard error it must give;
// out and err are compared whole, so one extra byte fails the row.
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
    // The rows share one store and run in order, so each sees the ones before it: "get x" exits 1
    // before "set x=1" and again after "unset x", and a second "unset x" of an absent name still
    // exits 0. The show row expects names in byte order, "A" (0x41) before "a" (0x61) and "a"
    // before "a-b" because the shorter prefix sorts first; the newline inside multi's value is
    // printed as it is.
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
    // The trace label joins the arguments with spaces, so {"set", "x=1"} shows as "nvram set x=1";
    // it is a label only, and a value holding spaces or a newline looks split in it.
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
    // With the working copy pointed at a file that does not exist, nvram_get must read the
    // committed copy the tool's commit row wrote; x was unset before that commit, so it is absent
    // there too.
    ScopedEnv boot("NVRAM_FILE", dir / "no-working-copy");
    EXPECT_STREQ(nvram_get("a-b"), "2");
    EXPECT_EQ(nvram_get("x"), nullptr);
}

TEST(NvramToolTest, FailuresNameTheActionAndExitWithOne) {
    TempDir dir;
    // Both copies lie under a directory that is never created, so set, unset and commit fail with
    // ENOENT, while show of the absent store exits 0 with empty output.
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

// Runs the tool with its standard output on /dev/full.
support::RunResult run_tool_to_full(const std::vector<std::string> &args) {
    // The fourth word "sh" becomes $0, so "$@" is the emulator prefix, the tool and its arguments;
    // exec replaces the shell, so the status seen is the tool's own, and every write to /dev/full
    // fails with ENOSPC.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    for (const std::string &part : support::emulator_prefix())
        argv.push_back(part);
    argv.push_back(NVRAM_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(argv, support::Child::Program::kSystem, 30);
}

TEST(NvramToolTest, OutputThatCannotBeWrittenFails) {
    TempDir dir;
    ScopedEnv working("NVRAM_FILE", dir / "nvram");
    ScopedEnv committed("NVRAM_COMMIT_FILE", dir / "nvram.commit");
    ASSERT_EQ(nvram_set("a", "1"), 0);
    // A get of an unset name writes nothing, so no write fails and it exits 1 without a message,
    // as in the normal run.
    const Row rows[] = {
        {{"get", "a"}, 1, "", "nvram: get a: No space left on device\n"},
        {{"show"}, 1, "", "nvram: show store: No space left on device\n"},
        {{"get", "unset"}, 1, "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        support::RunResult run = run_tool_to_full(row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.err, row.err);
    }
}

// Runs the rows in order, each a command of the tool with its results.
template <size_t N> void expect_rows(const Row (&rows)[N], const std::string &label) {
    for (const Row &row : rows) {
        SCOPED_TRACE(label + ", " + row.args[0]);
        support::RunResult run = run_tool(row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
    }
}

// Stores that can't be read: every command says why, at once.
TEST(NvramToolTest, UnreadableOrBrokenStoresAreReportedWithTheirReason) {
    TempDir dir;
    ScopedEnv working("NVRAM_FILE", dir / "nvram");
    ScopedEnv committed("NVRAM_COMMIT_FILE", dir / "nvram.commit");
    // A FIFO at the working path: every command, reading or writing, reports Invalid argument.
    ASSERT_EQ(mkfifo((dir / "nvram").c_str(), 0600), 0);
    const Row fifo_rows[] = {
        {{"get", "a"}, 1, "", "nvram: get a: Invalid argument\n"},
        {{"show"}, 1, "", "nvram: show store: Invalid argument\n"},
        {{"set", "a=1"}, 1, "", "nvram: set a: Invalid argument\n"},
        {{"commit"}, 1, "", "nvram: commit store: Invalid argument\n"},
    };
    expect_rows(fifo_rows, "FIFO");

    ASSERT_EQ(unlink((dir / "nvram").c_str()), 0);
    // Nine bytes: "a=1\0" then "stray" with no terminating NUL, so the last entry is unterminated.
    // Reads report Bad message, commit refuses to copy it, and set keeps it aside as nvram.broken
    // and starts a fresh store, so the next show lists only b=2.
    write_file(dir / "nvram", std::string("a=1\0stray", 9));
    std::string working_path = dir / "nvram";
    const Row broken_rows[] = {
        {{"get", "a"}, 1, "", "nvram: get a: Bad message\n"},
        {{"show"}, 1, "", "nvram: show store: Bad message\n"},
        {{"commit"},
         1,
         "",
         "nvram: " + working_path +
             ": broken store not committed\nnvram: commit store: Bad message\n"},
        {{"set", "b=2"},
         0,
         "",
         "nvram: " + working_path + ": broken store kept as " + working_path + ".broken\n"},
        {{"show"}, 0, "b=2\n", ""},
    };
    expect_rows(broken_rows, "broken");
}

// Out of memory while reading a large store: the set fails and the store
// stays whole. The address space limit is real; a sanitizer or an emulator
// needs far more address space than the tool.
TEST(NvramToolTest, OutOfMemoryFailsTheSetAndKeepsTheStore) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
    if (!support::emulator_prefix().empty())
        GTEST_SKIP() << "the emulator needs more address space than the limit";
    if (system("command -v prlimit >/dev/null") != 0)
        GTEST_SKIP() << "needs prlimit (util-linux)";
    TempDir dir;
    ScopedEnv working("NVRAM_FILE", dir / "nvram");
    ScopedEnv committed("NVRAM_COMMIT_FILE", dir / "nvram.commit");
    std::string store;
    // 900 entries of "vN=" and 1000 x's and a NUL, about 905 KB in all, read under an address
    // space limit of 2,500,000 bytes; the set must fail with ENOMEM and leave the file byte for
    // byte as written.
    for (int i = 0; i < 900; ++i)
        store += "v" + std::to_string(i) + "=" + std::string(1000, 'x') + '\0';
    write_file(dir / "nvram", store);
    support::RunResult run = support::run({"prlimit", "--as=2500000", NVRAM_TOOL, "set", "z=1"},
                                          support::Child::Program::kSystem, 30);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "nvram: set z: Cannot allocate memory\n");
    EXPECT_EQ(read_file(dir / "nvram"), store);
}

// A real full file system: a small tmpfs in a private mount namespace. A
// set or commit that finds no room fails with ENOSPC, and both copies keep
// what they held.
const char kFullScript[] = R"(box=$1; shift
mount -t tmpfs -o size=16k,mode=0700 tmpfs "$box" || exit 99
export NVRAM_FILE="$box/nvram" NVRAM_COMMIT_FILE="$box/nvram.commit"
"$@" set a=1 && "$@" commit || exit 98
dd if=/dev/zero of="$box/fill" bs=4k count=16 2>/dev/null
"$@" set b=22; echo "set $?"
"$@" commit; echo "commit $?"
tr '\0' ' ' < "$box/nvram"; echo
tr '\0' ' ' < "$box/nvram.commit"; echo
ls "$box"
rm "$box/fill"
"$@" set b=22 && "$@" commit && tr '\0' ' ' < "$box/nvram.commit"
)";

TEST(NvramToolTest, FullFileSystemFailsWithEnospcAndKeepsBothCopies) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    if (system("command -v unshare >/dev/null") != 0)
        GTEST_SKIP() << "needs unshare (util-linux)";
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "box").c_str(), 0700), 0);
    // The tmpfs mounted on box by the script lives only in this private mount namespace. After the
    // script, "sh" becomes $0 and box $1; after the script's shift, "$@" is the emulator prefix
    // and the tool.
    std::vector<std::string> argv = {"unshare",   "--mount", "--propagation", "private", "sh", "-c",
                                     kFullScript, "sh",      dir / "box"};
    for (const std::string &part : support::emulator_prefix())
        argv.push_back(part);
    argv.push_back(NVRAM_TOOL);
    support::RunResult run = support::run(argv, support::Child::Program::kSystem, 120);
    EXPECT_EQ(run.status, 0) << run.err;
    // dd writes up to 16 blocks of 4k, 64k in all, more than the 16k tmpfs holds, so it stops when
    // full; the set and the commit then each print status 1. Both copies still read "a=1 " (tr
    // turns each NUL into a space), and ls lists only fill, the two copies and the lock. Once fill
    // is removed, both succeed and the committed copy holds "a=1 b=22 ". A setup failure exits 99
    // or 98, so status 0 also shows the mount and first commit worked.
    EXPECT_EQ(run.out, "set 1\ncommit 1\na=1 \na=1 \nfill\nnvram\nnvram.commit\nnvram.lock\n"
                       "a=1 b=22 ");
    EXPECT_EQ(run.err, "nvram: set b: No space left on device\n"
                       "nvram: commit store: No space left on device\n");
}

} // namespace
