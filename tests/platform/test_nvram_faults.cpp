// SPDX-License-Identifier: MIT
// The store under failure: every step of a set or commit failing with a real
// errno or the process killed just before it, files planted by another user
// in a directory that everybody can write, a lock file that is deleted or
// held, store paths through links and paths far longer than a page of text.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/host/host.h"
#include "platform/nvram.h"
#include "process.h"

namespace {

class StoreFaultTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv working{"NVRAM_FILE", dir / "nvram"};
    ScopedEnv committed{"NVRAM_COMMIT_FILE", dir / "nvram.commit"};

    void TearDown() override { nvram_fault(NVRAM_STEP_ANY, 0, 0); }

    // Both copies hold "gen=old" (and a bulky value, so that reads and
    // writes take several steps).
    void start_old() {
        nvram_fault(NVRAM_STEP_ANY, 0, 0);
        for (const char *name : {"nvram", "nvram.commit"})
            write_file(dir / name, kOld);
    }

    // What a file holds, as "old", "new", or what else it is.
    std::string generation(const char *name) {
        std::string content = read_file(dir / name);
        if (content == kOld)
            return "old";
        if (content == kNew)
            return "new";
        return content.size() > 40 ? content.substr(0, 40) + "..." : content;
    }

    // Afterwards each copy loads and holds the old or the new store.
    void expect_old_or_new() {
        for (const char *name : {"nvram", "nvram.commit"}) {
            std::string which = generation(name);
            EXPECT_TRUE(which == "old" || which == "new") << name << ": " << which;
        }
    }

    void expect_no_temporary_file() {
        for (const std::string &name : list_dir(dir.path()))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }

    static const std::string kBulk;
    static const std::string kOld;
    static const std::string kNew;
};

const std::string StoreFaultTest::kBulk = "bulk=" + std::string(300000, 'b') + '\0';
const std::string StoreFaultTest::kOld = kBulk + std::string("gen=old\0", 8);
const std::string StoreFaultTest::kNew = kBulk + std::string("gen=new\0", 8);

// The operation under test: a set of the working copy, or a commit of a
// working copy that holds the new store.
struct Operation {
    const char *name;
    bool commit;
};

int run(const Operation &op) {
    return op.commit ? nvram_commit() : nvram_set("gen", "new");
}

struct FaultKind {
    nvram_step kind;
    int error;
    const char *what;
};

TEST_F(StoreFaultTest, EveryFailingStepLeavesOldOrNewAndReportsItsErrno) {
    const Operation operations[] = {{"set", false}, {"commit", true}};
    const FaultKind faults[] = {
        {NVRAM_STEP_READ, ENOMEM, "ENOMEM on read"},
        {NVRAM_STEP_READ, EIO, "EIO on read"},
        {NVRAM_STEP_OPEN, EIO, "EIO on open"},
        {NVRAM_STEP_WRITE, ENOSPC, "ENOSPC on write"},
        {NVRAM_STEP_WRITE, EIO, "EIO on write"},
        {NVRAM_STEP_FSYNC, ENOSPC, "ENOSPC on fsync"},
        {NVRAM_STEP_FSYNC, EIO, "EIO on fsync"},
        {NVRAM_STEP_RENAME, ENOSPC, "ENOSPC on rename"},
        {NVRAM_STEP_RENAME, EIO, "EIO on rename"},
        {NVRAM_STEP_OTHER, EIO, "EIO on lock"},
    };
    for (const Operation &op : operations) {
        // How many steps of each kind the operation takes.
        start_old();
        if (op.commit)
            write_file(dir / "nvram", kNew);
        nvram_fault(NVRAM_STEP_ANY, 0, 0);
        ASSERT_EQ(run(op), 0);
        unsigned counts[NVRAM_STEP_KINDS];
        for (int kind = 0; kind < NVRAM_STEP_KINDS; ++kind)
            counts[kind] = nvram_steps(static_cast<nvram_step>(kind));
        EXPECT_GT(counts[NVRAM_STEP_READ], 1u) << op.name;
        EXPECT_GT(counts[NVRAM_STEP_WRITE], 0u) << op.name;
        EXPECT_EQ(counts[NVRAM_STEP_FSYNC], op.commit ? 2u : 0u) << op.name;

        for (const FaultKind &fault : faults) {
            for (unsigned nth = 1; nth <= counts[fault.kind]; ++nth) {
                SCOPED_TRACE(std::string(op.name) + ", " + fault.what + " at step " +
                             std::to_string(nth));
                start_old();
                if (op.commit)
                    write_file(dir / "nvram", kNew);
                nvram_fault(fault.kind, nth, fault.error);
                errno = 0;
                EXPECT_EQ(run(op), -1);
                EXPECT_EQ(errno, fault.error);
                nvram_fault(NVRAM_STEP_ANY, 0, 0);
                expect_old_or_new();
                expect_no_temporary_file();
                // Nothing changed, except by a commit whose last step, the
                // directory's sync, failed after the rename.
                bool after_rename = op.commit && fault.kind == NVRAM_STEP_FSYNC && nth == 2;
                EXPECT_EQ(generation("nvram.commit"), after_rename ? "new" : "old");
                EXPECT_EQ(generation("nvram"), op.commit ? "new" : "old");
            }
        }
    }
}

TEST_F(StoreFaultTest, KilledBeforeAnyStepLeavesOldOrNew) {
    if (!fork_works())
        GTEST_SKIP() << kForkBroken;
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE("killed before step " + std::to_string(nth));
        start_old();
        pid_t pid = fork();
        if (pid == 0) {
            nvram_fault(NVRAM_STEP_ANY, nth, 0);
            int failures = nvram_set("gen", "new") != 0;
            failures += nvram_commit() != 0;
            _exit(failures);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        expect_old_or_new();
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(generation("nvram"), "new");
            EXPECT_EQ(generation("nvram.commit"), "new");
            EXPECT_GT(nth, 10u) << "a set and a commit take more steps";
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The lock died with the process: the next writer goes on, and
        // removes what the killed one left.
        ASSERT_EQ(nvram_set("after", "1"), 0);
        ASSERT_EQ(nvram_commit(), 0);
        expect_no_temporary_file();
        ASSERT_LT(nth, 1000u);
    }
}

// A directory that everybody can write, sticky like /tmp, inside the test's
// own folder. The persistent copy may live there; the working copy, whose
// folder also holds the lock, is refused there.
class PlantedFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as root against files of the user nobody";
        if (system("command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "needs setpriv (util-linux)";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        write_file(victim, "precious\n");
    }

    void plant(const std::string &command) {
        support::RunResult r = support::as_nobody("cd '" + shared + "' && " + command);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void expect_store_private(const std::string &path) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    TempDir dir;
    std::string shared = dir / "shared";
    std::string victim = dir / "victim";
    ScopedEnv working{"NVRAM_FILE", shared + "/nvram"};
    ScopedEnv committed{"NVRAM_COMMIT_FILE", shared + "/nvram.commit"};
};

TEST_F(PlantedFileTest, TemporaryNamesOfOldAreNeitherFollowedNorReused) {
    ScopedEnv private_working("NVRAM_FILE", dir / "nvram");
    // The names every writer used to share.
    plant(
        "ln -s '" + victim +
        "' nvram.commit.tmp && touch nvram.commit.tmp-abcdef && chmod 666 nvram.commit.tmp-abcdef");
    ASSERT_EQ(nvram_set("secret", "pw"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_EQ(read_file(shared + "/nvram.commit.tmp-abcdef"), "") << "another user's is kept";
    expect_store_private(dir / "nvram");
    expect_store_private(shared + "/nvram.commit");
    support::RunResult peek = support::as_nobody("cat '" + shared + "/nvram.commit'");
    EXPECT_NE(peek.status, 0);
    EXPECT_EQ(peek.out, "");
}

TEST_F(PlantedFileTest, LinksAtTheLockOrStorePathsLeadNowhere) {
    struct Case {
        const char *name; // the planted link
        bool commit;      // whether a commit (else a set) must refuse it
    };
    const Case cases[] = {
        {"nvram.lock", false}, {"nvram.lock", true}, {"nvram", false}, {"nvram.commit", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.commit ? " for a commit" : " for a set"));
        ASSERT_EQ(system(("rm -f '" + shared + "'/*").c_str()), 0);
        if (std::string(c.name) != "nvram") {
            write_file(shared + "/nvram", std::string("a=1\0", 4));
            ASSERT_EQ(chmod((shared + "/nvram").c_str(), 0600), 0);
        }
        std::string target = dir / "elsewhere";
        unlink(target.c_str());
        plant(std::string("ln -s '") + (c.commit ? victim : target) + "' " + c.name);
        errno = 0;
        EXPECT_EQ(c.commit ? nvram_commit() : nvram_set("a", "2"), -1);
        EXPECT_TRUE(errno == ELOOP || errno == EPERM || errno == EACCES) << strerror(errno);
        EXPECT_EQ(read_file(victim), "precious\n");
        EXPECT_EQ(read_file(target), "<missing>");
    }
}

TEST_F(PlantedFileTest, LockFileOfAnotherUserFailsAtOnceEvenWhileHeld) {
    plant("touch nvram.lock && chmod 666 nvram.lock");
    support::Child holder =
        support::Child::start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "flock", shared + "/nvram.lock", "sleep", "60"},
                              {}, dir / "holder-output", support::Child::Program::kSystem);
    ASSERT_TRUE(support::eventually([&] {
        int fd = open((shared + "/nvram.lock").c_str(), O_RDONLY);
        bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            close(fd);
        return held;
    }));
    for (bool commit : {false, true}) {
        errno = 0;
        EXPECT_EQ(commit ? nvram_commit() : nvram_set("a", "1"), -1);
        EXPECT_EQ(errno, EPERM);
    }
}

TEST_F(StoreFaultTest, LockHeldForEverMakesWritersFailInBoundedTime) {
    ASSERT_EQ(nvram_set("a", "1"), 0);
    int fd = open((dir / "nvram.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    for (bool commit : {false, true}) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        errno = 0;
        EXPECT_EQ(commit ? nvram_commit() : nvram_set("a", "2"), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double waited = t1.tv_sec - t0.tv_sec + (t1.tv_nsec - t0.tv_nsec) / 1e9;
        EXPECT_GE(waited, NVRAM_LOCK_WAIT_MS / 1000.0 - 0.1);
    }
    close(fd);
    EXPECT_STREQ(nvram_get("a"), "1");
    EXPECT_EQ(nvram_set("a", "3"), 0) << "released";
}

// Eight setters while the lock file is deleted again and again: every
// update survives.
TEST_F(StoreFaultTest, DeletingTheLockFileLosesNoUpdate) {
    if (!fork_works())
        GTEST_SKIP() << kForkBroken;
    constexpr int kSetters = 8;
    constexpr int kSets = 50;
    pid_t deleter = fork();
    if (deleter == 0) {
        for (;;)
            unlink((dir / "nvram.lock").c_str());
    }
    std::vector<pid_t> setters;
    for (int child = 0; child < kSetters; ++child) {
        pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kSets; ++i) {
                std::string name = "p" + std::to_string(child) + "_" + std::to_string(i);
                if (nvram_set(name.c_str(), "1") != 0) {
                    ++failures;
                    fprintf(stderr, "set %s: %s\n", name.c_str(), strerror(errno));
                }
            }
            _exit(failures == 0 ? 0 : 1);
        }
        setters.push_back(pid);
    }
    for (pid_t pid : setters) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    kill(deleter, SIGKILL);
    waitpid(deleter, nullptr, 0);
    int lost = 0;
    for (int child = 0; child < kSetters; ++child)
        for (int i = 0; i < kSets; ++i)
            lost += nvram_get(("p" + std::to_string(child) + "_" + std::to_string(i)).c_str()) ==
                    nullptr;
    EXPECT_EQ(lost, 0);
}

// A persistent copy that is a link of ours, onto a flash partition say, is
// updated where the link points; a missing commit directory is created.
TEST_F(StoreFaultTest, CommitWritesThroughOurLinkAndCreatesItsDirectory) {
    ASSERT_EQ(mkdir((dir / "flash").c_str(), 0700), 0);
    write_file(dir / "flash/nvram", std::string("old=1\0", 6));
    ASSERT_EQ(symlink("flash/nvram", (dir / "nvram.commit").c_str()), 0);
    ASSERT_EQ(nvram_set("new", "2"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(read_file(dir / "flash/nvram"), std::string("old=1\0new=2\0", 12));
    struct stat st;
    ASSERT_EQ(lstat((dir / "nvram.commit").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    ScopedEnv deep("NVRAM_COMMIT_FILE", dir / "var/lib/nvram/nvram");
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(read_file(dir / "var/lib/nvram/nvram"), std::string("old=1\0new=2\0", 12));
    ASSERT_EQ(stat((dir / "var/lib/nvram").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(StoreFaultTest, PathsUpToPathMaxWork) {
    // Components of 200 characters, about 3600 bytes in all.
    std::string deep = dir.path();
    while (deep.size() < 3400) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << strerror(errno);
    }
    ScopedEnv w("NVRAM_FILE", deep + "/nvram");
    ScopedEnv c("NVRAM_COMMIT_FILE", deep + "/" + std::string(100, 'c') + "/nvram.commit");
    ASSERT_EQ(nvram_set("long", "path"), 0) << strerror(errno);
    EXPECT_STREQ(nvram_get("long"), "path");
    ASSERT_EQ(nvram_commit(), 0) << strerror(errno);
    ScopedEnv boot("NVRAM_FILE", deep + "/none");
    EXPECT_STREQ(nvram_get("long"), "path");
    ScopedEnv too_long("NVRAM_FILE", deep + "/" + std::string(300, 'n'));
    errno = 0;
    EXPECT_EQ(nvram_set("a", "1"), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

} // namespace
