// SPDX-License-Identifier: MIT
// The configuration store: values, sharing between processes, crash-safe
// commits and the lifetime of the strings nvram_get hands out.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/host/host.h"
#include "platform/nvram.h"

namespace {

// Each test gets its own temporary directory, with the working copy and the persistent (committed)
// copy of the store both placed in it.
class NvramTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv working{"NVRAM_FILE", dir / "nvram"};
    ScopedEnv committed{"NVRAM_COMMIT_FILE", dir / "nvram.commit"};

    // Mapping null to "<absent>" lets absence be compared and printed as a string, while an empty
    // value still reads as "".
    std::string get(const char *name) {
        const char *value = nvram_get(name);
        return value ? value : "<absent>";
    }
};

// Waits for a forked child and expects it to have exited with status 0.
void expect_child_ok(pid_t pid) {
    int status = 0;
    // Each child reports through its exit status, so a nonzero status or a signal fails the
    // parent's check.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(NvramTest, ValuesWithAnyByteButNulRoundTrip) {
    // Every value is set before any is read, so a later set that dropped an earlier variable shows
    // up as a mismatch.
    const std::vector<std::string> values = {"",
                                             "plain",
                                             "two\nlines\n",
                                             "a=b=c",
                                             "'single' \"double\"",
                                             "tab\tback\\slash",
                                             std::string(100000, 'x')};
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        std::string name = "var" + std::to_string(i);
        ASSERT_EQ(nvram_set(name.c_str(), values[i].c_str()), 0);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(get(("var" + std::to_string(i)).c_str()), values[i]);
    }
}

TEST_F(NvramTest, NullValueClearsOnlyThatVariable) {
    ASSERT_EQ(nvram_set("wps_proc_status", "1"), 0);
    ASSERT_EQ(nvram_set("wps", "keep"), 0);
    // Clearing "wps_proc_status" must leave "wps", a prefix of its name, untouched.
    ASSERT_EQ(nvram_set("wps_proc_status", nullptr), 0);
    EXPECT_EQ(get("wps_proc_status"), "<absent>");
    EXPECT_EQ(get("wps"), "keep");
    EXPECT_EQ(nvram_set("wps_proc_status", nullptr), 0) << "clearing an absent variable";
}

TEST_F(NvramTest, NamesWithEqualsOrEmptyAreRefused) {
    ASSERT_EQ(nvram_set("a", "1"), 0);
    // The cast gives the list one element type; a bare nullptr would have type std::nullptr_t and
    // the braced list couldn't be deduced.
    for (const char *name : {"", "a=b", "=a", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(name ? name : "null");
        EXPECT_EQ(nvram_set(name, "x"), -1);
        EXPECT_EQ(nvram_get(name), nullptr);
    }
    size_t length;
    // The dump holds every record as "name=value\0"; exactly the 4 bytes "a=1\0" show that no
    // refused name wrote anything. It is released with free.
    char *dump = nvram_dump(&length);
    EXPECT_EQ(std::string(dump, length), std::string("a=1\0", 4));
    free(dump);
}

TEST_F(NvramTest, ProcessesSeeEachOthersSetsAtOnce) {
    if (!fork_works())
        GTEST_SKIP() << kForkBroken;
    pid_t pid = fork();
    if (pid == 0)
        _exit(nvram_set("from_child", "c") == 0 ? 0 : 1);
    expect_child_ok(pid);
    EXPECT_EQ(get("from_child"), "c");

    ASSERT_EQ(nvram_set("from_parent", "p"), 0);
    pid = fork();
    if (pid == 0) {
        const char *value = nvram_get("from_parent");
        _exit(value && strcmp(value, "p") == 0 ? 0 : 1);
    }
    expect_child_ok(pid);
}

TEST_F(NvramTest, WorkingCopyStartsFromTheCommittedStore) {
    ASSERT_EQ(nvram_set("restore_defaults", "1"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(nvram_set("uncommitted", "lost"), 0);

    // A boot: the volatile working copy is gone.
    ASSERT_EQ(unlink((dir / "nvram").c_str()), 0);
    // With the working copy gone, reads fall back to the committed store: the committed variable
    // is back, the uncommitted one is lost.
    EXPECT_EQ(get("restore_defaults"), "1");
    EXPECT_EQ(get("uncommitted"), "<absent>");

    ASSERT_EQ(nvram_set("after_boot", "x"), 0);
    EXPECT_EQ(get("restore_defaults"), "1");
    EXPECT_EQ(get("after_boot"), "x");
    // The set after the boot wrote only the working copy; the persistent file still holds just the
    // committed record (19 bytes).
    EXPECT_EQ(read_file(dir / "nvram.commit"), std::string("restore_defaults=1\0", 19));
}

// Broken store files: the content of a file that the store refuses, as
// fuzzing and faults have found them too.
struct BrokenCase {
    const char *what;
    std::string content;
};

// Each content here must fail nvram_records, and the store tests below use the same list for
// broken files.
const BrokenCase kBroken[] = {
    {"no terminator", std::string("a=1\0b=2", 7)},
    {"stray byte after the last record", std::string("a=1\0x", 5)},
    {"record without '='", std::string("a=1\0junk\0", 9)},
    {"record without a name", std::string("a=1\0=2\0", 7)},
    {"empty record", std::string("a=1\0\0", 5)},
    {"only a NUL", std::string("\0", 1)},
    {"longer than the limit", "a=" + std::string(NVRAM_SIZE_LIMIT, 'x') + '\0'},
};

TEST(NvramRecordsTest, CountsRecordsOrRefusesBrokenContent) {
    // "a==\0b=\n\0" splits at the first '=', giving values "=" and "\n": 2 records in 8 bytes. The
    // last entry is 2 + (LIMIT-3) + 1 = LIMIT bytes and is accepted, while the broken case with
    // LIMIT x's is LIMIT+3 bytes.
    const std::pair<std::string, long> good[] = {
        {"", 0},
        {std::string("a=\0", 3), 1},
        {std::string("a==\0b=\n\0", 8), 2},
        {"a=" + std::string(NVRAM_SIZE_LIMIT - 3, 'x') + '\0', 1},
    };
    for (const auto &[content, records] : good)
        EXPECT_EQ(nvram_records(content.data(), content.size()), records) << content.size();
    for (const BrokenCase &c : kBroken)
        EXPECT_EQ(nvram_records(c.content.data(), c.content.size()), -1) << c.what;
}

TEST_F(NvramTest, BrokenWorkingCopyIsKeptAsideAndNeverCommitted) {
    ASSERT_EQ(nvram_set("kept", "committed"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    const std::string committed = read_file(dir / "nvram.commit");
    for (const BrokenCase &c : kBroken) {
        SCOPED_TRACE(c.what);
        write_file(dir / "nvram", c.content);
        // The daemon's reads see an empty store; the tool's dump an error.
        EXPECT_EQ(get("kept"), "<absent>");
        size_t length = 99;
        // errno is cleared first so EBADMSG must come from this call.
        errno = 0;
        EXPECT_EQ(nvram_dump(&length), nullptr);
        EXPECT_EQ(errno, EBADMSG);
        // A commit leaves the persistent copy alone.
        errno = 0;
        EXPECT_EQ(nvram_commit(), -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(read_file(dir / "nvram.commit"), committed);
        // A set keeps the broken file and starts from the committed store.
        ASSERT_EQ(nvram_set("b", "new"), 0);
        EXPECT_EQ(read_file(dir / "nvram.broken"), c.content);
        EXPECT_EQ(get("b"), "new");
        EXPECT_EQ(get("kept"), "committed");
    }
}

TEST_F(NvramTest, BrokenPersistentCopyIsKeptAsideBeforeASetStartsAfresh) {
    const std::string broken("x=1\0junk", 9);
    write_file(dir / "nvram.commit", broken);
    // A broken persistent copy reads as empty.
    EXPECT_EQ(get("x"), "<absent>");
    ASSERT_EQ(nvram_set("b", "1"), 0);
    // The set moved the broken persistent file aside and didn't write a new one; only the commit
    // below creates it again.
    EXPECT_EQ(read_file(dir / "nvram.commit.broken"), broken);
    EXPECT_EQ(read_file(dir / "nvram.commit"), "<missing>");
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(read_file(dir / "nvram.commit"), std::string("b=1\0", 4));
}

// Store paths that aren't regular files are refused at once, and never
// replaced: a FIFO would block every reader and a writer holding the lock.
TEST_F(NvramTest, NonRegularStorePathsAreRefusedAndKept) {
    ASSERT_EQ(nvram_set("a", "1"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    struct Case {
        const char *what;
        mode_t mode;
        int error;
    };
    const Case cases[] = {
        {"FIFO", S_IFIFO | 0600, EINVAL},
        {"directory", S_IFDIR | 0700, EISDIR},
        {"character device", S_IFCHR | 0600, EINVAL},
    };
    for (const char *which : {"nvram", "nvram.commit"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(which) + " is a " + c.what);
            // Creating a character device with mknod needs root, so the case is skipped rather
            // than failed.
            if (S_ISCHR(c.mode) && geteuid() != 0) {
                std::cout << "skipped: making a device node needs root\n";
                continue;
            }
            std::string path = dir / which;
            std::string saved = dir / "saved";
            // The good file is moved aside and restored at the end of each case, so the next case
            // starts from the same valid store.
            ASSERT_EQ(rename(path.c_str(), saved.c_str()), 0);
            int made = S_ISDIR(c.mode) ? mkdir(path.c_str(), 0700)
                                       : mknod(path.c_str(), c.mode, makedev(1, 3));
            ASSERT_EQ(made, 0) << strerror(errno);
            bool working = std::string(which) == "nvram";
            if (working) {
                EXPECT_EQ(get("a"), "<absent>");
                errno = 0;
                EXPECT_EQ(nvram_set("a", "2"), -1);
                EXPECT_EQ(errno, c.error);
            } else {
                // The persistent copy is written by commits only.
                ASSERT_EQ(unlink((dir / "nvram").c_str()), 0);
                EXPECT_EQ(get("a"), "<absent>");
                errno = 0;
                EXPECT_EQ(nvram_set("a", "2"), -1) << "a set starts from the persistent copy";
                EXPECT_EQ(errno, c.error);
                // A valid working copy makes the commit's failure come from the non-regular
                // persistent path alone.
                write_file(dir / "nvram", std::string("a=3\0", 4));
                errno = 0;
                EXPECT_EQ(nvram_commit(), -1);
                EXPECT_EQ(errno, c.error);
            }
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            // Only the file-type bits are compared: the odd node must still stand after the failed
            // calls.
            EXPECT_EQ(st.st_mode & S_IFMT, c.mode & S_IFMT) << "replaced";
            ASSERT_EQ(S_ISDIR(c.mode) ? rmdir(path.c_str()) : unlink(path.c_str()), 0);
            ASSERT_EQ(rename(saved.c_str(), path.c_str()), 0);
        }
    }
}

TEST_F(NvramTest, UnreadableStoreFailsSetsAndCommitsWithoutAChange) {
    ASSERT_EQ(nvram_set("a", "1"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(nvram_set("a", "2"), 0);
    for (int error : {ENOMEM, EIO}) {
        SCOPED_TRACE(strerror(error));
        // The read fault is armed again before each call under test, so each call meets its own
        // failed read.
        nvram_fault(NVRAM_STEP_READ, 1, error);
        errno = 0;
        EXPECT_EQ(nvram_set("z", "1"), -1);
        EXPECT_EQ(errno, error);
        nvram_fault(NVRAM_STEP_READ, 1, error);
        errno = 0;
        EXPECT_EQ(nvram_commit(), -1);
        EXPECT_EQ(errno, error);
        nvram_fault(NVRAM_STEP_ANY, 0, 0);
        // Neither file changed: the working copy still holds a=2 and the persistent copy a=1.
        EXPECT_EQ(read_file(dir / "nvram"), std::string("a=2\0", 4));
        EXPECT_EQ(read_file(dir / "nvram.commit"), std::string("a=1\0", 4));
    }
}

TEST_F(NvramTest, SetThatWouldPassTheLimitFailsAndChangesNothing) {
    ASSERT_EQ(nvram_set("a", "1"), 0);
    std::string huge(NVRAM_SIZE_LIMIT, 'x');
    // The value alone is LIMIT bytes, so the store with it would pass the limit; the earlier
    // variable must stay.
    EXPECT_EQ(nvram_set("huge", huge.c_str()), -1);
    EXPECT_EQ(get("huge"), "<absent>");
    EXPECT_EQ(get("a"), "1");
    std::string fits(NVRAM_SIZE_LIMIT - 4 - 6, 'y');
    EXPECT_EQ(nvram_set("big", fits.c_str()), 0) << "exactly at the limit";
}

TEST_F(NvramTest, ConcurrentSettersLoseNoUpdate) {
    if (!fork_works())
        GTEST_SKIP() << kForkBroken;
    // 6 children times 40 sets gives 240 own variables; any lost read-modify-write would drop one
    // of them.
    constexpr int kChildren = 6;
    constexpr int kSets = 40;
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; ++child) {
        pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kSets; ++i) {
                std::string own = "p" + std::to_string(child) + "_" + std::to_string(i);
                std::string mark = std::to_string(child) + "_" + std::to_string(i);
                failures += nvram_set(own.c_str(), mark.c_str()) != 0;
                failures += nvram_set("shared", mark.c_str()) != 0;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
        expect_child_ok(pid);

    for (int child = 0; child < kChildren; ++child) {
        for (int i = 0; i < kSets; ++i) {
            std::string mark = std::to_string(child) + "_" + std::to_string(i);
            EXPECT_EQ(get(("p" + mark).c_str()), mark);
        }
    }
    // The last set of all was some child's last one.
    std::string shared = get("shared");
    // Each child sets "shared" in order, so whichever set came last overall carries suffix "_39"
    // (kSets - 1). The first '_' is the separator, since child numbers have no '_'.
    EXPECT_EQ(shared.substr(shared.find('_')), "_" + std::to_string(kSets - 1)) << shared;
}

// A committer killed at random moments leaves a persistent store that loads
// with either the content before or after the commit, never a mix or nothing.
TEST_F(NvramTest, CommitKilledAtAnyMomentLeavesOldOrNewStore) {
    if (!fork_works())
        GTEST_SKIP() << kForkBroken;
    // Values of 300000 and 200000 bytes make a commit long enough to be interrupted, and a mix of
    // the two would show as a wrong length or content.
    const std::string big[2] = {std::string(300000, 'a'), std::string(200000, 'b')};
    ASSERT_EQ(nvram_set("generation", "0"), 0);
    ASSERT_EQ(nvram_set("big", big[0].c_str()), 0);
    ASSERT_EQ(nvram_commit(), 0);

    // The fixed seed makes the kill delays, 0 to 20 ms, the same on every run.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = fork();
        if (pid == 0) {
            // The child loops until it is killed; its generation value says which big value
            // belongs with it.
            for (int generation = 0;; generation ^= 1) {
                nvram_set("generation", std::to_string(generation).c_str());
                nvram_set("big", big[generation].c_str());
                nvram_commit();
            }
        }
        usleep(delay_us(random));
        kill(pid, SIGKILL);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        // Pointing the working copy at a file that doesn't exist makes the gets load the
        // persistent store, as after a boot.
        ScopedEnv boot("NVRAM_FILE", dir / "no-working-copy");
        std::string generation = get("generation");
        ASSERT_TRUE(generation == "0" || generation == "1") << generation;
        // generation[0] - '0' turns "0" or "1" into the index of the big value committed with it.
        EXPECT_TRUE(get("big") == big[generation[0] - '0']);
    }
}

class NvramGetLifetimeTest : public NvramTest {
  protected:
    // Gets of `count` values that no earlier get has handed out.
    void churn(int count) {
        for (int i = 0; i < count; ++i) {
            // The counter makes each value new, so each get hands out a new string and uses up one
            // more of the NVRAM_GET_RING held strings.
            std::string value = "churn" + std::to_string(serial_++);
            ASSERT_EQ(nvram_set("churn", value.c_str()), 0);
            ASSERT_STREQ(nvram_get("churn"), value.c_str());
        }
    }

  private:
    int serial_ = 0;
};

TEST_F(NvramGetLifetimeTest, HeldValueStaysUnchangedAcrossLaterGetsAndSets) {
    ASSERT_EQ(nvram_set("wan_proto", "static"), 0);
    const char *held = nvram_get("wan_proto");
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(nvram_set("wan_proto", "dhcp"), 0);
    EXPECT_STREQ(nvram_get("wan_proto"), "dhcp");
    // The held get, the "dhcp" get and RING-2 churned gets make exactly RING handouts, so held is
    // the oldest that must still read "static".
    churn(NVRAM_GET_RING - 2);
    EXPECT_STREQ(held, "static");
}

TEST_F(NvramGetLifetimeTest, SameValueAgainRenewsTheString) {
    ASSERT_EQ(nvram_set("wan_unit", "0"), 0);
    const char *first = nvram_get("wan_unit");
    churn(NVRAM_GET_RING - 1);
    // Still held, so the same string comes back, and from now on it must
    // last as long as a fresh one.
    const char *again = nvram_get("wan_unit");
    // After RING-1 churns, first is the oldest of RING handouts; getting the same value returns
    // that pointer, and it must then outlast another RING-1 churns as a fresh string would.
    EXPECT_EQ(again, first);
    churn(NVRAM_GET_RING - 1);
    EXPECT_STREQ(again, "0");
}

TEST_F(NvramGetLifetimeTest, MemoryStaysBoundedOverManyChangingValues) {
    std::string padding(1000, 'v');
    for (int i = 0; i < 2000; ++i) {
        std::string value = padding + std::to_string(i);
        ASSERT_EQ(nvram_set("counter", value.c_str()), 0);
        ASSERT_NE(nvram_get("counter"), nullptr);
    }
    // Each entry counts name, '=', value and NUL: 7 + 1 + 1000 + up to 4 digits + 1 = 1013 bytes.
    // The bounds require the held strings to fill the ring without growing past it.
    size_t largest_entry = strlen("counter") + 1 + padding.size() + 4 + 1;
    EXPECT_LE(nvram_held_bytes(), NVRAM_GET_RING * largest_entry);
    EXPECT_GE(nvram_held_bytes(), NVRAM_GET_RING * (largest_entry - 4));
}

} // namespace
