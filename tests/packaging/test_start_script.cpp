// SPDX-License-Identifier: MIT
// The Buildroot start script run for real: BusyBox's shell runs it, and it
// starts and stops the real keeperd. The script's paths are fixed, so each
// case runs in a private mount namespace where the test's own folders stand
// at /var/run, /etc/default and /usr/sbin, and in a network namespace of its
// own. The test process is pid 1 of a pid namespace of its own, whose /proc
// each case mounts: it takes what the script leaves behind, so it can tell
// whether a keeperd had ended by the time `stop` returned, and the
// announcers that `stop` ends are the case's own, never another test's.
// The user nobody plays the neighbour: their own keeperd at a stale pid, a
// link at the console, their own process named mdnspr.

#include "files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace support;

const char kDaemon[] = "/usr/sbin/keeperd";
constexpr uid_t kNobody = 65534;

// A program of the user nobody, which notes that it ran.
const char kTheirProgram[] = "#!/bin/sh\necho ran >>\"${0%/*}/ran\"\n";

const char kPidFile[] = "/var/run/keeperd.pid";
const char kSettings[] = "/etc/default/keeperd";

const char kStartOk[] = "Starting keeperd: OK\n";
const char kStartFail[] = "Starting keeperd: FAIL\n";
const char kAlreadyRunning[] = "Starting keeperd: already running\n";
const char kStopOk[] = "Stopping keeperd: OK\n";
const char kNotRunning[] = "Stopping keeperd: not running\n";

// Set in the process that runs the cases when it is pid 1 of a pid namespace
// of its own; otherwise why not.
bool own_pid_namespace = false;
std::string no_pid_namespace = "not root";

// Runs the cases in a child that is pid 1 of a new pid namespace, while this
// process waits for it and exits as it does.
class OwnPidNamespace : public ::testing::Environment {
  public:
    void SetUp() override {
        if (geteuid() != 0)
            return;
        if (unshare(CLONE_NEWPID) != 0) {
            no_pid_namespace = std::string("unshare: ") + strerror(errno);
            return;
        }
        fflush(stdout);
        fflush(stderr);
        pid_t child = fork();
        if (child < 0) {
            no_pid_namespace = std::string("fork: ") + strerror(errno);
            return;
        }
        if (child == 0) {
            // Ended, and with it everything the cases started, when the
            // process that ctest started is.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            own_pid_namespace = true;
            return;
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
};
::testing::Environment *const kOwnPidNamespace =
    ::testing::AddGlobalTestEnvironment(new OwnPidNamespace);

// Where PATH finds `name`, or "".
std::string find_program(const std::string &name) {
    std::stringstream path(getenv("PATH") ? getenv("PATH") : "");
    std::string folder;
    while (std::getline(path, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return folder + "/" + name;
    return "";
}

// The file that a path names once every link is followed, or "".
std::string real_path(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    std::string result = real ? real : "";
    free(real);
    return result;
}

std::string link_target(const std::string &path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Our children of root's that run /usr/sbin/keeperd. An ended one is a
// zombie until it is reaped and has no executable any more.
std::vector<pid_t> running_keeperds() {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *entry = readdir(proc)) {
        char *end;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t after_name = stat.rfind(')');
        if (after_name == std::string::npos)
            continue;
        char state;
        long parent;
        struct stat owner;
        if (sscanf(stat.c_str() + after_name + 1, " %c %ld", &state, &parent) == 2 &&
            parent == getpid() && link_target("/proc/" + std::to_string(pid) + "/exe") == kDaemon &&
            lstat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && owner.st_uid == 0)
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// The running processes (not zombies) named `name` whose effective user is
// `user`, as the kernel names them (/proc/PID/comm).
std::vector<pid_t> processes_named(const std::string &name, uid_t user) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *entry = readdir(proc)) {
        char *end;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string folder = "/proc/" + std::to_string(pid);
        if (read_file(folder + "/comm") != name + "\n")
            continue;
        std::string status = read_file(folder + "/status");
        size_t uid = status.find("\nUid:");
        unsigned real, effective;
        if (status.find("\nState:\tZ") == std::string::npos && uid != std::string::npos &&
            sscanf(status.c_str() + uid, "\nUid: %u %u", &real, &effective) == 2 &&
            effective == user)
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

std::string pids(const std::vector<pid_t> &list) {
    std::string text;
    for (pid_t pid : list)
        text += (text.empty() ? "" : " ") + std::to_string(pid);
    return "{" + text + "}";
}

// What is at the pid file's place after a step.
enum class After {
    kNew,  // a new keeperd runs, and the pid file names it
    kSame, // the keeperd that ran before still runs, named by the pid file
    kNone, // no keeperd runs and there is no pid file
};

struct Step {
    const char *argument;
    const char *out;
    int status;
    After after;
    // What the step prints on standard error ("@" is the test's folder, "#"
    // the pid of the keeperd that runs at the end of the step).
    std::string err = "";
    // Two of it at once: `out` holds both outputs, in any order.
    bool twice = false;
};

// What the pid file's place holds before the first step.
enum class Plant {
    kNothing,
    kOtherProcess,  // a regular file naming a process that is not keeperd
    kCalledKeeperd, // ... naming a process whose argv[0] is /usr/sbin/keeperd
    kGarbage,       // a regular file that names no process
    kLinkToAFile,   // a link to a file of someone else's
    kLinkToAFolder, // a link to a folder
    kTheirKeeperd,  // a regular file naming a keeperd of the user nobody
    kLockLink,      // the lock file's place: a link to where no file is yet
    kRunOpen,       // the pid file's folder: open to others (mode 0777)
    kAnnouncerLeft, // root's mdnspr, as a keeperd that died leaves it
};

struct StartScriptCase {
    const char *name;
    std::vector<Step> steps;
    Plant plant = Plant::kNothing;
    // Lines added at the end of the settings file; "@" stands for the
    // test's folder. With `reason`, the last one is refused with it.
    std::vector<std::string> settings = {};
    const char *reason = nullptr;
    // NAME=VALUE entries that keeperd's environment must hold.
    std::vector<std::string> environment = {};
    // The signal that ends a keeperd that a step stops.
    int stop_signal = SIGTERM;
    // Whether the script is started with SIGTERM ignored, which the
    // processes that it starts inherit.
    bool term_ignored = false;
    // Variables of the caller's environment, which the script runs with in
    // the folder @/caller, and names that keeperd's environment must not
    // hold.
    std::vector<std::string> caller_environment = {};
    std::vector<std::string> absent = {};
    // Whether br0 has an address and keeperd's PATH has a stand-in mdnspr,
    // so that keeperd starts it: then each running keeperd has one mdnspr
    // of root's, started by it, and none runs without a keeperd. Another
    // user's process named mdnspr, and one of root's whose argv[0] alone
    // is mdnspr, run from the start and must outlive every step.
    bool announcers = false;
};

// gtest names a case by its name, not by its bytes.
void PrintTo(const StartScriptCase &c, std::ostream *out) {
    *out << c.name;
}

class StartScript : public ::testing::TestWithParam<StartScriptCase> {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the start script runs in a private mount namespace with "
                            "the test's folders mounted over /var/run, /etc/default and /usr/sbin";
        if (!emulator_prefix().empty())
            GTEST_SKIP() << "the start script runs keeperd directly and knows it by "
                            "/proc/PID/exe, which names the emulator here";
        if (!own_pid_namespace)
            GTEST_SKIP() << "no pid namespace of its own (" << no_pid_namespace
                         << "): the script's stop would end every mdnspr of root's here";
        busybox = find_program("busybox");
        if (busybox.empty())
            GTEST_SKIP() << "BusyBox, whose shell and tools the router has, is not installed";

        // The neighbour may look in, but write only in the sticky folder.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        for (const char *folder :
             {"bin", "run", "default", "sbin", "store", "net", "leds", "nocommands", "keep",
              "folder", "caller", "shared", "announcers"})
            ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0) << folder;
        ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
        std::ofstream(dir / "keep/file") << "kept\n";
        std::ofstream(dir / "precious") << "precious\n";
        ASSERT_EQ(chmod((dir / "precious").c_str(), 0600), 0);
        // The neighbour's program, and their link at a console where they
        // can write; a shell of root's that others can change.
        write_file(dir / "shared/their-shell", kTheirProgram);
        ASSERT_EQ(chmod((dir / "shared/their-shell").c_str(), 0755), 0);
        ASSERT_EQ(chown((dir / "shared/their-shell").c_str(), kNobody, kNobody), 0);
        RunResult planted =
            as_nobody("ln -s '" + (dir / "precious") + "' '" + (dir / "shared/console") + "'");
        ASSERT_EQ(planted.status, 0) << planted.err;
        write_file(dir / "keep/shell", kTheirProgram);
        ASSERT_EQ(chmod((dir / "keep/shell").c_str(), 0777), 0);
        ASSERT_EQ(run({"cp", KEEPERD_BINARY, dir / "sbin/keeperd"}, Child::Program::kSystem).status,
                  0);
        ASSERT_EQ(
            run({"cp", KEEPERD_CHECK_BINARY, dir / "sbin/keeperd-check"}, Child::Program::kSystem)
                .status,
            0);
        ASSERT_EQ(run({busybox, "--install", "-s", dir / "bin"}, Child::Program::kSystem).status,
                  0);
        // Debian's BusyBox is built without the flock applet that BusyBox's
        // default configuration has; util-linux's takes the same arguments.
        if (access((dir / "bin/flock").c_str(), F_OK) != 0) {
            std::string flock = find_program("flock");
            if (flock.empty())
                GTEST_SKIP() << "no flock: neither BusyBox's applet nor util-linux's";
            ASSERT_EQ(symlink(flock.c_str(), (dir / "bin/flock").c_str()), 0);
        }

        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount and network namespaces here: " << strerror(errno);
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            GTEST_SKIP() << "cannot mount the pid namespace's /proc: " << strerror(errno);
        mounted.push_back("/proc");
        const std::pair<const char *, const char *> mounts[] = {
            {"run", "/var/run"}, {"default", "/etc/default"}, {"sbin", "/usr/sbin"}};
        for (const auto &[folder, target] : mounts) {
            if (mount((dir / folder).c_str(), target, nullptr, MS_BIND, nullptr) != 0)
                GTEST_SKIP() << "cannot mount over " << target << ": " << strerror(errno);
            mounted.push_back(target);
        }
        saved_path = getenv("PATH");
        setenv("PATH", (dir / "bin").c_str(), 1);
        if (GetParam().announcers) {
            ASSERT_NO_FATAL_FAILURE(give_br0_an_address());
        }
    }

    // The LAN bridge with the address that keeperd announces, the stand-in
    // mdnspr (it ignores its arguments and ends on SIGTERM), and the
    // processes of the neighbours.
    void give_br0_an_address() {
        RunResult bridge = run({busybox, "sh", "-c",
                                "ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 "
                                "&& ip link set br0 up"},
                               Child::Program::kSystem);
        if (bridge.status != 0)
            GTEST_SKIP() << "no bridge br0 in the test's network namespace: " << bridge.err;
        write_script(dir / "announcers/mdnspr", "while :; do /bin/sleep 1; done\n");
        // A name, so that keeperd starts the announcers once: with none it
        // would start them again at every check, and with no killall on
        // its PATH, add one more each time.
        write_file(dir / "store/nvram", std::string("DeviceURL=router\0", 17));
        ASSERT_EQ(chmod((dir / "store/nvram").c_str(), 0600), 0);
        victims.push_back(Child::start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                        "--clear-groups", dir / "announcers/mdnspr"},
                                       {}, dir / "victim", Child::Program::kSystem));
        victims.push_back(Child::start({"/bin/bash", "-c", "exec -a mdnspr /bin/sleep 600"}, {},
                                       dir / "victim", Child::Program::kSystem));
        pid_t theirs = victims[0].pid(), called = victims[1].pid();
        ASSERT_TRUE(eventually([&] {
            return processes_named("mdnspr", kNobody) == std::vector<pid_t>{theirs} &&
                   read_file("/proc/" + std::to_string(called) + "/cmdline").rfind("mdnspr", 0) ==
                       0;
        })) << read_file(dir / "victim");
    }

    void TearDown() override {
        if (!saved_path.empty())
            setenv("PATH", saved_path.c_str(), 1);
        victims.clear();
        left.clear();
        // As pid 1 of its own namespace, the test ends everything else there
        // and reaps it.
        if (own_pid_namespace && getpid() == 1) {
            kill(-1, SIGKILL);
            while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
            }
        }
        for (const std::string &target : mounted)
            umount2(target.c_str(), MNT_DETACH);
    }

    // Replaces each "@" with the test's folder.
    std::string here(std::string text) const {
        for (size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, dir.path());
        return text;
    }

    // The shipped settings, then ours that keep keeperd inside the test's
    // folder and let it run no command, then the case's.
    void write_settings() {
        std::string text = read_file(SETTINGS_EXAMPLE);
        text += "\n# The test's own places.\n"
                "NVRAM_FILE=\"@/store/nvram\"\n"
                "NVRAM_COMMIT_FILE=\"@/store/nvram.commit\"\n"
                "KEEPERD_CONSOLE=\"@/console\"\n"
                "KEEPERD_SYSFS_NET=\"@/net\"\n"
                "KEEPERD_LED_DIR=\"@/leds\"\n"
                "PATH=\"@/nocommands\"\n";
        for (const std::string &line : GetParam().settings) {
            text += line + "\n";
            last_line = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        }
        std::ofstream(dir / "default/keeperd") << here(text);
    }

    void plant() {
        std::string pid_file = dir / "run/keeperd.pid";
        switch (GetParam().plant) {
        case Plant::kNothing:
            return;
        case Plant::kOtherProcess:
        case Plant::kCalledKeeperd:
            if (GetParam().plant == Plant::kOtherProcess)
                victims.push_back(Child::start({"/bin/sleep", "600"}, {}, dir / "victim",
                                               Child::Program::kSystem));
            else
                victims.push_back(Child::start(
                    {"/bin/bash", "-c", std::string("exec -a ") + kDaemon + " /bin/sleep 600"}, {},
                    dir / "victim", Child::Program::kSystem));
            ASSERT_GT(victims.back().pid(), 0);
            // The pid file is planted once the victim runs its final program.
            ASSERT_TRUE(eventually([&] {
                return link_target("/proc/" + std::to_string(victims.back().pid()) + "/exe") ==
                       real_path("/bin/sleep");
            })) << read_file(dir / "victim");
            std::ofstream(pid_file) << victims.back().pid() << "\n";
            return;
        case Plant::kGarbage:
            std::ofstream(pid_file) << "abc\n";
            return;
        case Plant::kLinkToAFile:
            ASSERT_EQ(symlink((dir / "precious").c_str(), pid_file.c_str()), 0);
            return;
        case Plant::kLinkToAFolder:
            ASSERT_EQ(symlink((dir / "folder").c_str(), pid_file.c_str()), 0);
            return;
        case Plant::kLockLink:
            ASSERT_EQ(
                symlink((dir / "made-through-link").c_str(), (dir / "run/keeperd.lock").c_str()),
                0);
            return;
        case Plant::kRunOpen:
            ASSERT_EQ(chmod((dir / "run").c_str(), 0777), 0);
            return;
        case Plant::kTheirKeeperd:
            // The daemon's own file, /usr/sbin/keeperd, run by nobody with
            // nothing to do (util-linux's setpriv: BusyBox's can't change
            // the user).
            victims.push_back(Child::start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups", "/usr/bin/env", "-i",
                                            "PATH=" + (dir / "nocommands"), kDaemon, "600"},
                                           {}, dir / "victim", Child::Program::kSystem));
            ASSERT_TRUE(eventually([&] {
                return link_target("/proc/" + std::to_string(victims.back().pid()) + "/exe") ==
                       kDaemon;
            })) << read_file(dir / "victim");
            std::ofstream(pid_file) << victims.back().pid() << "\n";
            return;
        case Plant::kAnnouncerLeft:
            left.push_back(Child::start({dir / "announcers/mdnspr"}, {}, dir / "victim",
                                        Child::Program::kSystem));
            ASSERT_TRUE(eventually([&] { return processes_named("mdnspr", 0).size() == 1; }))
                << read_file(dir / "victim");
            return;
        }
    }

    // Runs the script, or two of it at once, in the folder @/caller with
    // umask 077 and the case's variables added to the environment.
    RunResult script(const Step &step) {
        struct sigaction ignore = {}, saved = {};
        ignore.sa_handler = SIG_IGN;
        if (GetParam().term_ignored)
            sigaction(SIGTERM, &ignore, &saved);
        std::vector<std::string> argv = {"env"};
        for (const std::string &e : GetParam().caller_environment)
            argv.push_back(here(e));
        std::string once = "\"$0\" sh \"$1\" \"$2\"";
        for (const std::string &part :
             {busybox, std::string("sh"), std::string("-c"),
              "umask 077 && cd \"$3\" && " +
                  (step.twice ? once + " & " + once + " & wait" : "exec " + once),
              busybox, std::string(START_SCRIPT), std::string(step.argument), dir / "caller"})
            argv.push_back(part);
        RunResult result = run(argv, Child::Program::kSystem);
        if (GetParam().term_ignored)
            sigaction(SIGTERM, &saved, nullptr);
        return result;
    }

    // What the pid file names when it is a regular file, or -1.
    pid_t pid_file_names() const {
        struct stat st;
        std::string path = dir / "run/keeperd.pid";
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return -1;
        std::string text = read_file(path);
        if (text.empty() || text.back() != '\n')
            return -1;
        return static_cast<pid_t>(atoi(text.c_str()));
    }

    // Whether keeperd's environment holds the case's entries and none of
    // the names it must not have, and keeperd runs in /.
    void expect_environment(pid_t keeperd) const {
        std::string entries = read_file("/proc/" + std::to_string(keeperd) + "/environ");
        auto value_of = [&](const std::string &name) {
            std::string found;
            std::stringstream in(entries);
            for (std::string e; std::getline(in, e, '\0');)
                if (e.rfind(name, 0) == 0)
                    found = e;
            return found;
        };
        for (const std::string &entry : GetParam().environment)
            EXPECT_EQ(value_of(entry.substr(0, entry.find('=') + 1)), here(entry));
        for (const std::string &name : GetParam().absent)
            EXPECT_EQ(value_of(name + "="), "") << "from the caller";
        EXPECT_EQ(link_target("/proc/" + std::to_string(keeperd) + "/cwd"), "/");
        std::string status = read_file("/proc/" + std::to_string(keeperd) + "/status");
        EXPECT_NE(status.find("Umask:\t0022\n"), std::string::npos) << "the caller's umask";
    }

    TempDir dir;
    std::string busybox;
    std::vector<std::string> mounted;
    std::string saved_path;
    // Processes that every step must leave running, and the others that
    // the case started.
    std::vector<Child> victims;
    std::vector<Child> left;
    int last_line = 0;
};

TEST_P(StartScript, StartsAndStopsOnlyKeeperd) {
    const StartScriptCase &c = GetParam();
    write_settings();
    plant();
    if (HasFatalFailure())
        return;
    pid_t before = -1; // the keeperd that runs before a step
    std::vector<pid_t> announcers = processes_named("mdnspr", 0); // root's mdnspr before it
    for (const Step &step : c.steps) {
        SCOPED_TRACE(std::string("step ") + step.argument);
        RunResult r = script(step);
        if (step.twice) {
            std::vector<std::string> lines = {r.out.substr(0, r.out.find('\n') + 1),
                                              r.out.substr(r.out.find('\n') + 1)};
            std::sort(lines.begin(), lines.end());
            EXPECT_EQ(lines[0] + lines[1], step.out) << r.out;
        } else {
            EXPECT_EQ(r.out, step.out);
        }
        EXPECT_EQ(r.status, step.status);
        std::vector<pid_t> now = running_keeperds();
        std::string expected_err = here(step.err);
        if (size_t at = expected_err.find('#'); at != std::string::npos)
            expected_err.replace(at, 1, now.empty() ? "?" : std::to_string(now[0]));
        if (c.reason)
            expected_err = std::string(kSettings) + ":" + std::to_string(last_line) + ": " +
                           c.reason + ": " + here(c.settings.back()) + "\n";
        EXPECT_EQ(r.err, expected_err);

        struct stat st;
        bool pid_file_there = lstat((dir / "run/keeperd.pid").c_str(), &st) == 0;
        if (step.after == After::kNone) {
            EXPECT_TRUE(now.empty()) << now.size() << " keeperd still run";
            EXPECT_FALSE(pid_file_there) << "the pid file is left";
        } else {
            ASSERT_EQ(now.size(), 1u) << read_file(dir / "console");
            EXPECT_EQ(pid_file_names(), now[0]) << "the pid file names another process";
            if (step.after == After::kSame)
                EXPECT_EQ(now[0], before);
            else
                EXPECT_NE(now[0], before);
            expect_environment(now[0]);
        }
        // A keeperd that the step replaced or stopped had ended by the time
        // the script returned: it waits as a zombie for us to reap it.
        if (before > 0 && (now.empty() || now[0] != before)) {
            int status = 0;
            EXPECT_EQ(waitpid(before, &status, WNOHANG), before) << "keeperd had not ended";
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.stop_signal) << status;
        }
        before = now.empty() ? -1 : now[0];

        // One mdnspr of root's while keeperd runs, the one that this
        // keeperd started, and none once it is stopped.
        if (c.announcers) {
            std::vector<pid_t> found;
            auto started_before = [&](pid_t pid) {
                return std::find(announcers.begin(), announcers.end(), pid) != announcers.end();
            };
            EXPECT_TRUE(eventually([&] {
                found = processes_named("mdnspr", 0);
                return found.size() == (step.after == After::kNone ? 0u : 1u) &&
                       std::all_of(found.begin(), found.end(), [&](pid_t pid) {
                           return started_before(pid) == (step.after == After::kSame);
                       });
            })) << "root's mdnspr: "
                << pids(found) << ", before the step: " << pids(announcers) << "\n"
                << read_file(dir / "console");
            announcers = found;
        }
    }

    for (Child &victim : victims) {
        pid_t pid = victim.pid();
        EXPECT_TRUE(victim.running())
            << "a process of a stale pid file, or another mdnspr, was killed: " << pid;
    }
    EXPECT_EQ(read_file(dir / "precious"), "precious\n") << "written through a link";
    EXPECT_FALSE(access((dir / "made-through-link").c_str(), F_OK) == 0) << "made through a link";
    EXPECT_EQ(rmdir((dir / "folder").c_str()), 0) << "written into a linked folder";
    EXPECT_FALSE(access((dir / "marker").c_str(), F_OK) == 0) << "a settings line was run";
    EXPECT_FALSE(access((dir / "shared/ran").c_str(), F_OK) == 0) << "their program was run";
    EXPECT_EQ(read_file(dir / "keep/file"), "kept\n") << "a settings line was run";
}

const char kLockRefused[] =
    "/var/run/keeperd.lock: refused: a link, or in a folder that is not root's alone\n";
const Step kStart = {"start", kStartOk, 0, After::kNew};
const Step kStartAgain = {"start", kAlreadyRunning, 0, After::kSame,
                          "keeperd: already running as pid #\n"};
const Step kStartFails = {"start", kStartFail, 1, After::kNone};
const Step kBadArgument = {"start", kStartFail, 1, After::kNone,
                           "usage: keeperd [INTERVAL]\n"
                           "  INTERVAL: seconds between cycles, a whole number from 0 to "
                           "2147483647\n"};
const Step kRestart = {"restart", "Stopping keeperd: OK\nStarting keeperd: OK\n", 0, After::kNew};
const Step kReload = {"reload", "Stopping keeperd: OK\nStarting keeperd: OK\n", 0, After::kNew};
const Step kStop = {"stop", kStopOk, 0, After::kNone};
const Step kNothingToStop = {"stop", kNotRunning, 0, After::kNone};
const Step kStartTwice = {"start",
                          "Starting keeperd: OK\nStarting keeperd: already running\n",
                          0,
                          After::kNew,
                          "keeperd: already running as pid #\n",
                          true};

// A case whose last settings line is refused for `reason`: start fails
// and runs nothing of it.
StartScriptCase refused(const char *name, std::string line, const char *reason) {
    return {name, {kStartFails}, Plant::kNothing, {std::move(line)}, reason};
}

// A case where keeperd starts the announcers (StartScriptCase::announcers).
StartScriptCase announcing(const char *name, std::vector<Step> steps, Plant plant) {
    StartScriptCase c{name,    std::move(steps),     plant, {"PATH=\"@/announcers\""},
                      nullptr, {"PATH=@/announcers"}};
    c.announcers = true;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartScript,
    ::testing::Values(
        StartScriptCase{"StartThenStop", {kStart, kStop, kNothingToStop}},
        StartScriptCase{"StartTwiceRestart", {kStart, kStartAgain, kRestart, kStop}},
        // A stale pid file: its pid now belongs to another process.
        StartScriptCase{
            "PidFileNamesAnotherProcess", {kNothingToStop, kStart, kStop}, Plant::kOtherProcess},
        StartScriptCase{"PidFileNamesAProcessCalledKeeperd",
                        {kNothingToStop, kStart, kStop},
                        Plant::kCalledKeeperd},
        StartScriptCase{
            "PidFileNamesAProcessCalledKeeperdAtStart", {kStart, kStop}, Plant::kCalledKeeperd},
        StartScriptCase{"PidFileHoldsNoPid", {kNothingToStop, kStart, kStop}, Plant::kGarbage},
        // A stale pid file that names nobody's own keeperd: neither start
        // nor stop takes it for root's.
        StartScriptCase{
            "PidFileNamesTheirKeeperd", {kNothingToStop, kStart, kStop}, Plant::kTheirKeeperd},
        // Two starts at once leave one keeperd, which the pid file names and
        // stop ends.
        StartScriptCase{"TwoStartsAtOnce", {kStartTwice, kStartAgain, kStop, kNothingToStop}},
        // The caller's environment and folder never reach keeperd: their
        // KEEPERD_SHELL would run their program for every command.
        StartScriptCase{"CallersEnvironmentStaysOut",
                        {kStart, kStop},
                        Plant::kNothing,
                        {},
                        nullptr,
                        {"PATH=@/nocommands", "KEEPERD_PIDFILE=/var/run/keeperd.pid"},
                        SIGTERM,
                        false,
                        {"KEEPERD_SHELL=@/shared/their-shell", "KEEPERD_CALLER=1"},
                        {"KEEPERD_SHELL", "KEEPERD_CALLER"}},
        // The settings may name only a shell that is root's and that nobody
        // else can change.
        StartScriptCase{"TheirShell",
                        {{"start", kStartFail, 1, After::kNone,
                          "keeperd: KEEPERD_SHELL @/shared/their-shell: refused: owned by "
                          "another user\n"}},
                        Plant::kNothing,
                        {"KEEPERD_SHELL=\"@/shared/their-shell\""}},
        StartScriptCase{"ShellOthersCanWrite",
                        {{"start", kStartFail, 1, After::kNone,
                          "keeperd: KEEPERD_SHELL @/keep/shell: refused: group or others can "
                          "write it\n"}},
                        Plant::kNothing,
                        {"KEEPERD_SHELL=\"@/keep/shell\""}},
        // A console in a folder that others can write, where nobody put a
        // link to a file of root's, or could: refused, the file left alone.
        StartScriptCase{"ConsoleWhereOthersCanWrite",
                        {{"start", kStartFail, 1, After::kNone,
                          "keeperd: KEEPERD_CONSOLE @/shared/console: refused: its folder can "
                          "be written by group or others\n"}},
                        Plant::kNothing,
                        {"KEEPERD_CONSOLE=\"@/shared/console\""}},
        StartScriptCase{"NewConsoleWhereOthersCanWrite",
                        {{"start", kStartFail, 1, After::kNone,
                          "keeperd: KEEPERD_CONSOLE @/shared/new-console: refused: its folder "
                          "can be written by group or others\n"}},
                        Plant::kNothing,
                        {"KEEPERD_CONSOLE=\"@/shared/new-console\""}},
        StartScriptCase{"LinkToAFileAtThePidFile", {kStart, kStop}, Plant::kLinkToAFile},
        StartScriptCase{"LinkToAFileAtThePidFileAtStop", {kNothingToStop}, Plant::kLinkToAFile},
        // The shell opens the lock: a link at its place, or a folder where
        // others could plant one, is refused before anything else.
        StartScriptCase{"LinkAtTheLockFile",
                        {{"start", "", 1, After::kNone, kLockRefused},
                         {"stop", "", 1, After::kNone, kLockRefused}},
                        Plant::kLockLink},
        StartScriptCase{"LockFolderOpenToOthers",
                        {{"start", "", 1, After::kNone, kLockRefused}},
                        Plant::kRunOpen},
        StartScriptCase{"LinkToAFolderAtThePidFile", {kStart, kStop}, Plant::kLinkToAFolder},
        // keeperd exits 2 with its usage text at once; the script must see
        // it every time.
        StartScriptCase{"BadArgument",
                        {kBadArgument, kBadArgument, kBadArgument},
                        Plant::kNothing,
                        {"KEEPERD_ARGS=abc"}},
        StartScriptCase{"SettingsReachKeeperdAsWritten",
                        {kStart, kStop},
                        Plant::kNothing,
                        {"# a comment", "  \t# an indented comment", "", " \t ",
                         "KEEPERD_ARGS='600'", "KEEPERD_TEST_WORD=a/b:c=d,e+f@g%h-i_j.k",
                         "KEEPERD_TEST_DOUBLE=\"two  words, 'single' and #hash\"",
                         "KEEPERD_TEST_SINGLE='$(touch @/marker) \"x\" \\ `y` *'",
                         "KEEPERD_TEST_EMPTY=", "KEEPERD_TEST_EMPTY_QUOTES=\"\"",
                         "KEEPERD_TEST_LATER=first", "KEEPERD_TEST_LATER=second"},
                        nullptr,
                        {"KEEPERD_ARGS=600", "KEEPERD_TEST_WORD=a/b:c=d,e+f@g%h-i_j.k",
                         "KEEPERD_TEST_DOUBLE=two  words, 'single' and #hash",
                         "KEEPERD_TEST_SINGLE=$(touch @/marker) \"x\" \\ `y` *",
                         "KEEPERD_TEST_EMPTY=", "KEEPERD_TEST_EMPTY_QUOTES=",
                         "KEEPERD_TEST_LATER=second", "PATH=@/nocommands"}},
        // A keeperd started with SIGTERM ignored keeps it ignored, and is
        // killed after a while.
        StartScriptCase{"TermIgnored",
                        {kStart, kStop},
                        Plant::kNothing,
                        {"KEEPERD_ARGS=600"},
                        nullptr,
                        {},
                        SIGKILL,
                        true},
        // keeperd starts mdnspr, and a new keeperd starts its own without
        // ending those that run: stop ends root's once keeperd has ended, so
        // that a restart or a reload leaves one.
        announcing("RestartLeavesOneAnnouncer",
                   {kStart, kStartAgain, kRestart, kReload, kStop, kNothingToStop},
                   Plant::kNothing),
        // A keeperd that died left its mdnspr: a stop that finds no keeperd
        // ends it all the same, and the next start has one.
        announcing("StopEndsTheAnnouncerOfAKeeperdThatDied", {kNothingToStop, kStart, kStop},
                   Plant::kAnnouncerLeft),
        refused("CommandSubstitution", "$(touch @/marker)", "not NAME=VALUE"),
        refused("Command", "touch @/marker", "not NAME=VALUE"),
        refused("Removal", "rm -rf @/keep", "not NAME=VALUE"),
        refused("Export", "export KEEPERD_ARGS=3", "not NAME=VALUE"),
        refused("LeadingBlank", " KEEPERD_ARGS=3", "not NAME=VALUE"),
        refused("NameStartsWithADigit", "1KEEPERD=3", "not NAME=VALUE"),
        refused("SemicolonComment", "; a comment", "not NAME=VALUE"),
        refused("UnquotedSubstitution", "KEEPERD_ARGS=$(touch @/marker)", "value needs quotes"),
        refused("Backquotes", "KEEPERD_ARGS=`touch @/marker`", "value needs quotes"),
        refused("SecondCommand", "KEEPERD_ARGS=3; touch @/marker", "value needs quotes"),
        refused("UnquotedBlank", "KEEPERD_ARGS=3 4", "value needs quotes"),
        refused("TrailingBlank", "KEEPERD_ARGS=3 ", "value needs quotes"),
        refused("DollarInDoubleQuotes", "KEEPERD_ARGS=\"$(touch @/marker)\"",
                "no \", \\, $ or ` between double quotes"),
        refused("BackslashInDoubleQuotes", "KEEPERD_ARGS=\"3\\\"",
                "no \", \\, $ or ` between double quotes"),
        refused("QuoteInSingleQuotes", "KEEPERD_ARGS='it's'", "no ' between single quotes"),
        refused("UnclosedQuote", "KEEPERD_ARGS=\"3", "unclosed quote"),
        refused("TextAfterTheQuote", "KEEPERD_ARGS='3'; touch @/marker", "unclosed quote")),
    [](const ::testing::TestParamInfo<StartScriptCase> &info) { return info.param.name; });

// `check` runs keeperd --check in the environment that start gives keeperd:
// the settings file's paths, the console and the pid file reach it, and it
// starts nothing.
class StartScriptCheck : public StartScript {};

TEST_P(StartScriptCheck, SeesWhatStartGivesKeeperd) {
    write_settings();
    RunResult r = script(Step{"check", "", 1, After::kNone});
    // The settings' PATH holds no program, so the programs fail.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const char *line :
         {"ok   KEEPERD_PIDFILE: /var/run/keeperd.pid", "ok   KEEPERD_OUTPUT: @/console",
          "ok   PATH: @/nocommands",
          "fail program mdnspr: not found in PATH: no mDNS announcer (see docs/INTEGRATION.md, "
          "\"The programs it runs\")"})
        EXPECT_EQ(count_lines(r.out, here(line)), 1) << here(line) << " in:\n" << r.out;
    EXPECT_EQ(r.out.rfind("keeperd --check: "), r.out.rfind('\n', r.out.size() - 2) + 1) << r.out;
    EXPECT_TRUE(running_keeperds().empty());
    struct stat st;
    EXPECT_NE(lstat((dir / "run/keeperd.pid").c_str(), &st), 0) << "a pid file was made";
}

INSTANTIATE_TEST_SUITE_P(Check, StartScriptCheck, ::testing::Values(StartScriptCase{"Check", {}}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
