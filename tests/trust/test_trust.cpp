// SPDX-License-Identifier: MIT
// The trust rule as one table: each kind of path that our root code opens,
// against each thing that an unprivileged neighbour, the user nobody, can
// put in its place or do to it. Every cell has a fresh folder and runs what
// root does in a child process of its own, so that a cell that would block
// shows as blocked, and nothing is kept from one cell to the next. It all
// happens on a tmpfs of a private mount namespace.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "platform/bcmgpio.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "process.h"
#include "world.h"

namespace {

using namespace support;

constexpr uid_t kNobody = 65534;

enum class Outcome { kDone, kRefused, kBlocked, kNotApplicable };

const char *shown(Outcome o) {
    switch (o) {
    case Outcome::kDone:
        return "done";
    case Outcome::kRefused:
        return "refused";
    case Outcome::kBlocked:
        return "BLOCKED";
    case Outcome::kNotApplicable:
        return "-";
    }
    return "?";
}

std::string folder_of(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}

std::string name_of(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

// A kind of path: the name of its entry, how the entry looks when nothing
// was planted, and what root does with it, pointed there by the settings.
// `spare` is a private folder of the cell for everything else. The act runs
// in the cell's child and tells whether it worked.
struct Kind {
    const char *name;
    const char *file;
    bool store; // the lock column applies
    std::function<void(const std::string &path)> prepare;
    std::function<bool(const std::string &path, const std::string &spare)> act;
};

bool holds(const std::string &path, const std::string &text) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_file(path) == text;
}

const std::vector<Kind> &kinds() {
    static const std::vector<Kind> all = {
        {"store: working copy", "nvram", true, [](const std::string &) {},
         [](const std::string &path, const std::string &spare) {
             setenv("NVRAM_FILE", path.c_str(), 1);
             setenv("NVRAM_COMMIT_FILE", (spare + "/nvram.commit").c_str(), 1);
             const char *value = nvram_set("a", "1") == 0 ? nvram_get("a") : nullptr;
             return value && strcmp(value, "1") == 0;
         }},
        {"store: persistent copy", "nvram.commit", true, [](const std::string &) {},
         [](const std::string &path, const std::string &spare) {
             setenv("NVRAM_FILE", (spare + "/nvram").c_str(), 1);
             setenv("NVRAM_COMMIT_FILE", path.c_str(), 1);
             return nvram_set("a", "1") == 0 && nvram_commit() == 0 &&
                    holds(path, std::string("a=1\0", 4));
         }},
        {"store: lock file", "nvram.lock", true, [](const std::string &) {},
         [](const std::string &path, const std::string &spare) {
             setenv("NVRAM_FILE", (folder_of(path) + "/nvram").c_str(), 1);
             setenv("NVRAM_COMMIT_FILE", (spare + "/nvram.commit").c_str(), 1);
             return nvram_set("a", "1") == 0;
         }},
        {"pid file (file2str)", "udhcpc0.pid", false,
         [](const std::string &path) { write_file(path, "1234\n"); },
         [](const std::string &path, const std::string &) {
             MallocString text(file2str(path.c_str()));
             return text != nullptr;
         }},
        {"flag file", "wps_running", false, [](const std::string &path) { write_file(path, ""); },
         [](const std::string &path, const std::string &) { return world::present(path.c_str()); }},
        {"file the daemon reads", "load_default", false,
         [](const std::string &path) { write_file(path, "0\n"); },
         [](const std::string &path, const std::string &) {
             return static_cast<bool>(world::open_read(path.c_str()));
         }},
        {"LED attribute", "brightness", false, [](const std::string &) {},
         [](const std::string &path, const std::string &) {
             std::string led = folder_of(path);
             setenv("KEEPERD_LED_DIR", folder_of(led).c_str(), 1);
             setenv("KEEPERD_GPIO_LEDS", ("4=" + name_of(led)).c_str(), 1);
             bcmgpio_connect(4, BCMGPIO_DIRN_OUT);
             return bcmgpio_out(1u << 4, 1u << 4) == 0 && holds(path, "255");
         }},
        // A program that _eval finds in PATH, and the shell of every command
        // line: each notes that it ran beside itself.
        {"program (_eval)", "program", false,
         [](const std::string &path) {
             write_file(path, "#!/bin/sh\necho ran >\"$0.ran\"\n");
             chmod(path.c_str(), 0755);
         },
         [](const std::string &path, const std::string &) {
             setenv("PATH", folder_of(path).c_str(), 1);
             unlink((path + ".ran").c_str());
             const char *argv[] = {"program", nullptr};
             _eval(const_cast<char *const *>(argv), nullptr, 0, nullptr);
             return holds(path + ".ran", "ran\n");
         }},
        {"shell (KEEPERD_SHELL)", "shell", false,
         [](const std::string &path) {
             write_file(path, "#!/bin/sh\necho ran >\"$0.ran\"\n");
             chmod(path.c_str(), 0755);
         },
         [](const std::string &path, const std::string &) {
             setenv("KEEPERD_SHELL", path.c_str(), 1);
             unlink((path + ".ran").c_str());
             world::shell("true");
             return holds(path + ".ran", "ran\n");
         }},
        {"console (_eval)", "console", false, [](const std::string &path) { write_file(path, ""); },
         [](const std::string &path, const std::string &) {
             setenv("KEEPERD_CONSOLE", path.c_str(), 1);
             // A refused console sends the command's output to ours.
             int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
             dup2(null, STDOUT_FILENO);
             const char *argv[] = {"echo", "x", nullptr};
             _eval(const_cast<char *const *>(argv), ">/dev/console", 0, nullptr);
             return holds(path, "x\n");
         }},
    };
    return all;
}

enum class Plant {
    kNothing,
    kLinkInTheirFolder,
    kLinkInStickyFolder,
    kFifo,
    kSocket,
    kFolder,
    kTheirFile,
    kHeldLock,
};

const struct {
    Plant plant;
    const char *name;
} kPlants[] = {
    {Plant::kNothing, "nothing planted"},
    {Plant::kLinkInTheirFolder, "link in nobody's folder"},
    {Plant::kLinkInStickyFolder, "link in a sticky folder"},
    {Plant::kFifo, "FIFO with a holder"},
    {Plant::kSocket, "socket"},
    {Plant::kFolder, "folder"},
    {Plant::kTheirFile, "nobody's file"},
    {Plant::kHeldLock, "nobody holds the folder"},
};

Outcome expected(const Kind &kind, Plant plant) {
    switch (plant) {
    case Plant::kNothing:
        return Outcome::kDone;
    case Plant::kHeldLock:
        return kind.store ? Outcome::kDone : Outcome::kNotApplicable;
    default:
        return Outcome::kRefused;
    }
}

// Runs `act` in a child; a child that hasn't ended after 10 seconds is
// blocked.
Outcome run_act(const std::function<bool()> &act) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(act() ? 0 : 1);
    for (int i = 0; i < 1000; ++i) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::kDone
                                                                 : Outcome::kRefused;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Outcome::kBlocked;
}

class TrustTable : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as root against the user nobody";
        if (system("command -v setpriv >/dev/null && command -v flock >/dev/null") != 0)
            GTEST_SKIP() << "needs setpriv and flock (util-linux)";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        // A tmpfs of our own, in a mount namespace of our own.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "mode=0755"), 0);
    }
    void TearDown() override { umount2(dir.path().c_str(), MNT_DETACH); }

    // One cell: a fresh folder, the plant, root's act in a child, and the
    // neighbour's things checked to be as they were.
    Outcome cell(int number, const Kind &kind, Plant plant) {
        std::string root = dir / ("cell" + std::to_string(number));
        mkdir(root.c_str(), 0755);
        std::string spare = root + "/spare";
        mkdir(spare.c_str(), 0700);
        std::string victim = root + "/victim";
        write_file(victim, "precious\n");

        std::string folder = root + "/ours";
        if (plant == Plant::kLinkInTheirFolder) {
            folder = root + "/theirs";
            mkdir(folder.c_str(), 0755);
            EXPECT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
        } else if (plant == Plant::kLinkInStickyFolder) {
            folder = root + "/sticky";
            mkdir(folder.c_str(), 0755);
            chmod(folder.c_str(), 01777);
        } else {
            mkdir(folder.c_str(), 0755);
        }
        std::string path = folder + "/" + kind.file;

        std::vector<Child> holders;
        switch (plant) {
        case Plant::kNothing:
            kind.prepare(path);
            break;
        case Plant::kLinkInTheirFolder:
        case Plant::kLinkInStickyFolder: {
            RunResult r = as_nobody("ln -s '" + victim + "' '" + path + "'");
            EXPECT_EQ(r.status, 0) << r.err;
            break;
        }
        case Plant::kFifo:
            EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
            // Both ends held, without a byte ever written: a read would wait
            // for ever, a write would go through.
            holders.push_back(Child::start({"sh", "-c", "exec sleep 60 <>'" + path + "'"}, {},
                                           "/dev/null", Child::Program::kSystem));
            break;
        case Plant::kSocket: {
            int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un address;
            memset(&address, 0, sizeof address);
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            close(s);
            break;
        }
        case Plant::kFolder:
            EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case Plant::kTheirFile:
            write_file(path, "planted\n");
            EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
            break;
        case Plant::kHeldLock:
            kind.prepare(path);
            holders.push_back(Child::start({"setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups", "flock", folder, "sleep", "60"},
                                           {}, "/dev/null", Child::Program::kSystem));
            EXPECT_TRUE(eventually([&] {
                int fd = open(folder.c_str(), O_RDONLY | O_CLOEXEC);
                bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
                close(fd);
                return held;
            }));
            break;
        }

        Outcome outcome = run_act([&] { return kind.act(path, spare); });

        EXPECT_EQ(read_file(victim), "precious\n") << kind.name << ": written through a link";
        struct stat st;
        if (plant == Plant::kTheirFile) {
            EXPECT_EQ(read_file(path), "planted\n") << kind.name;
            EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && st.st_uid == kNobody) << kind.name;
        }
        if (plant == Plant::kFifo || plant == Plant::kSocket || plant == Plant::kFolder) {
            EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                << kind.name << ": replaced";
        }
        return outcome;
    }

    TempDir dir;
};

// The table a test fills, a row for each kind, and the one it expects.
struct Table {
    std::string got, want;
    bool same = true;

    void row(const Kind &kind) {
        got += std::string(got.empty() ? "" : "\n") + kind.name + ":";
        want += std::string(want.empty() ? "" : "\n") + kind.name + ":";
    }
    void cell(const char *column, const std::string &outcome, const std::string &expected) {
        got += std::string(" [") + column + ": " + outcome + "]";
        want += std::string(" [") + column + ": " + expected + "]";
        same = same && outcome == expected;
    }
};

TEST_F(TrustTable, NeighbourPlantsNothingRootFollows) {
    Table table;
    int number = 0;
    for (const Kind &kind : kinds()) {
        table.row(kind);
        for (const auto &p : kPlants) {
            Outcome should = expected(kind, p.plant);
            Outcome got = should == Outcome::kNotApplicable ? Outcome::kNotApplicable
                                                            : cell(++number, kind, p.plant);
            table.cell(p.name, shown(got), shown(should));
        }
    }
    EXPECT_TRUE(table.same) << "got:\n" << table.got << "\nexpected:\n" << table.want;
}

// The store's refusal is said once for each path and reason, however often
// a daemon reads and writes, and again when the reason changes: the folder
// of nobody's, then root's but open to all.
TEST_F(TrustTable, StoreRefusalIsSaidOncePerPathAndReason) {
    std::string folder = dir / "store";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    std::string errors = dir / "errors";
    Outcome outcome = run_act([&] {
        setenv("NVRAM_FILE", (folder + "/nvram").c_str(), 1);
        setenv("NVRAM_COMMIT_FILE", (dir / "nvram.commit").c_str(), 1);
        if (!freopen(errors.c_str(), "w", stderr))
            return false;
        auto cycles = [] {
            for (int i = 0; i < 5; ++i) {
                nvram_get("DeviceURL");
                nvram_set("wps_proc_status", nullptr);
            }
        };
        cycles();
        if (chown(folder.c_str(), 0, 0) != 0 || chmod(folder.c_str(), 0777) != 0)
            return false;
        cycles();
        return fflush(stderr) == 0;
    });
    EXPECT_EQ(outcome, Outcome::kDone);
    const std::string nobody = ": refused: owned by another user\n";
    const std::string open = ": refused: its folder can be written by group or others\n";
    EXPECT_EQ(read_file(errors), "nvram: " + folder + "/nvram" + nobody + "nvram: " + folder +
                                     "/nvram.lock" + nobody + "nvram: " + folder + "/nvram" + open +
                                     "nvram: " + folder + "/nvram.lock" + open);
}

// The rule at every use: each kind of path is opened once, so that its
// folder is cached, then root changes that folder and the same process
// opens it again. The walk would refuse a folder that others can write or
// own, and reach a new folder only when that one is trusted; so must the
// warm cache. A folder moved away is emptied, and must stay so: the new
// open must not have gone through the old folder.
enum class Change {
    kOpenToAll,
    kTheirs,
    kReplacedByOurs,
    kReplacedByTheirs,
    kLinkToOurs,
    kLinkToTheirs,
};

const struct {
    Change change;
    const char *name;
    Outcome then;
} kChanges[] = {
    {Change::kOpenToAll, "chmod 0777", Outcome::kRefused},
    {Change::kTheirs, "chown nobody", Outcome::kRefused},
    {Change::kReplacedByOurs, "renamed away, root's new one", Outcome::kDone},
    {Change::kReplacedByTheirs, "renamed away, nobody's new one", Outcome::kRefused},
    {Change::kLinkToOurs, "a link to root's folder", Outcome::kDone},
    {Change::kLinkToTheirs, "a link to nobody's folder", Outcome::kRefused},
};

// Removes every entry of a folder; whether it was emptied.
bool empty_folder(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool ok = true;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            ok = unlink((folder + "/" + name).c_str()) == 0 && ok;
    }
    closedir(dir);
    return ok;
}

bool is_empty(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    int entries = 0;
    while (struct dirent *entry = readdir(dir))
        entries += strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
    closedir(dir);
    return entries == 0;
}

// Makes the change to `folder`, which holds the kind's file; the new folder
// that takes its place gets the file as the kind prepares it.
bool change_folder(Change change, const Kind &kind, const std::string &folder) {
    std::string old = folder + ".old", other = folder + ".other";
    std::string file = folder + "/" + kind.file;
    switch (change) {
    // The file is made afresh, so that what the first open left in it
    // doesn't count.
    case Change::kOpenToAll:
        kind.prepare(file);
        return chmod(folder.c_str(), 0777) == 0;
    case Change::kTheirs:
        kind.prepare(file);
        return chown(folder.c_str(), kNobody, kNobody) == 0;
    case Change::kReplacedByOurs:
    case Change::kReplacedByTheirs:
        if (rename(folder.c_str(), old.c_str()) != 0 || !empty_folder(old) ||
            mkdir(folder.c_str(), 0755) != 0)
            return false;
        kind.prepare(file);
        return change == Change::kReplacedByOurs || chown(folder.c_str(), kNobody, kNobody) == 0;
    case Change::kLinkToOurs:
    case Change::kLinkToTheirs:
        if (rename(folder.c_str(), old.c_str()) != 0 || !empty_folder(old) ||
            mkdir(other.c_str(), 0755) != 0)
            return false;
        kind.prepare(other + "/" + kind.file);
        if (change == Change::kLinkToTheirs && chown(other.c_str(), kNobody, kNobody) != 0)
            return false;
        return symlink(other.c_str(), folder.c_str()) == 0;
    }
    return false;
}

TEST_F(TrustTable, WarmCacheKeepsTheRuleAtEveryUse) {
    Table table;
    int number = 0;
    for (const Kind &kind : kinds()) {
        table.row(kind);
        for (const auto &c : kChanges) {
            std::string root = dir / ("warm" + std::to_string(++number));
            std::string folder = root + "/ours", spare = root + "/spare";
            mkdir(root.c_str(), 0755);
            mkdir(folder.c_str(), 0755);
            mkdir(spare.c_str(), 0700);
            std::string path = folder + "/" + kind.file;
            kind.prepare(path);
            // The child says how each open went: 'd' done, 'r' refused, and
            // 'x' when the change couldn't be made or the old folder was
            // written.
            std::string report = root + "/report";
            run_act([&] {
                std::string got;
                got += kind.act(path, spare) ? 'd' : 'r';
                bool changed = change_folder(c.change, kind, folder);
                got += !changed ? 'x' : kind.act(path, spare) ? 'd' : 'r';
                bool moved = c.change != Change::kOpenToAll && c.change != Change::kTheirs;
                if (moved && !is_empty(folder + ".old"))
                    got += 'x';
                write_file(report, got);
                return true;
            });
            std::string got = read_file(report);
            table.cell(c.name, got, std::string("d") + (c.then == Outcome::kDone ? "d" : "r"));
        }
    }
    EXPECT_TRUE(table.same) << "d: done, r: refused, x: the change failed or the old folder was "
                               "written\ngot:\n"
                            << table.got << "\nexpected:\n"
                            << table.want;
}

} // namespace
