// SPDX-License-Identifier: MIT
// The daemon as a process where the world once steered it: a pid file that
// names pid 1, another program or another user's process; a factory reset
// that can't be saved; the wall clock set back or forward by a day. Each
// runs keeperd in namespaces of its own (pid, mount, network), as root.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "process.h"

namespace {

using namespace support;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A sandbox for the real daemon in the test's folder: its store, the WAN
// carrier of port 4, and stand-ins on PATH that note what they were asked.
class DaemonSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for namespaces of its own";
        if (system("command -v unshare >/dev/null && command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "needs unshare and setpriv (util-linux)";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        for (const char *sub : {"/bin", "/net", "/net/wan", "/shared", "/leds", "/leds/gpio4"})
            ASSERT_EQ(mkdir((dir.path() + sub).c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
        write_file(dir / "net/wan/carrier", "1\n");
        // Every cycle reads the USB device list once: this `cat` counts them.
        write_script(dir / "bin/cat", "case \"$1\" in /proc/bus/usb/devices) echo >>'" +
                                          (dir / "cycles") +
                                          "' ;; *) exec /bin/cat \"$@\" ;; esac\n");
        for (const char *program : {"ipv6cmd", "killall", "vx_gpio", "reboot", "mdnspr", "ps"})
            write_script(dir / ("bin/" + std::string(program)),
                         std::string("echo \"$0 $*\" >>'") + (dir / "calls") + "'\n");
    }

    std::vector<std::string> env() const {
        return {"PATH=" + (dir / "bin") + ":" + getenv("PATH"),
                "NVRAM_FILE=" + (dir / "nvram"),
                "NVRAM_COMMIT_FILE=" + (dir / "flash/nvram"),
                "KEEPERD_PORTS=4=wan",
                "KEEPERD_SYSFS_NET=" + (dir / "net"),
                "KEEPERD_LED_DIR=" + (dir / "leds"),
                "KEEPERD_CONSOLE=" + (dir / "console"),
                "D=" + dir.path(),
                "KEEPERD=" KEEPERD_BINARY};
    }

    void nvram(const std::string &setting) {
        std::string command = "env";
        for (const std::string &e : env())
            command += " '" + e + "'";
        command += " " NVRAM_BINARY " set '" + setting + "'";
        ASSERT_EQ(system(command.c_str()), 0) << command;
    }

    int calls(const std::string &call) const { return count_lines(read_file(dir / "calls"), call); }

    TempDir dir;
};

// keeperd runs in a pid namespace whose pid 1 is a stand-in named udhcpc, as
// a pid file holding 1 would name it. Beside it run a client under its own
// name, one started as "busybox udhcpc", another program (dnsmasq), and a
// udhcpc of the user nobody. For each, the pid file names it, and the WAN
// cable is pulled once: only the two clients of root get their SIGUSR2.
const char kPidScript[] = R"sh(set -eu
# The stand-ins started here must not run this script again.
unset STANDIN_RUN
mount -t tmpfs -o mode=0755 tmpfs /var/run
cd "$D"
STANDIN_PIDFILE=$D/pid.client udhcpc &
STANDIN_PIDFILE=$D/pid.busybox busybox udhcpc &
STANDIN_PIDFILE=$D/pid.other dnsmasq &
STANDIN_PIDFILE=$D/shared/pid.theirs setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$D/bin/udhcpc" &
until [ -s pid.client ] && [ -s pid.busybox ] && [ -s pid.other ] && [ -s shared/pid.theirs ]; do
    sleep 0.05
done
for which in 1 other theirs gone client busybox; do
    case $which in
    1) pid=1 ;;
    gone) pid=99999 ;;
    theirs) pid=$(cat shared/pid.theirs) ;;
    *) pid=$(cat "pid.$which") ;;
    esac
    echo "$pid" >/var/run/udhcpc0.pid
    echo 1 >net/wan/carrier
    : >cycles
    "$KEEPERD" 0 >out 2>&1 &
    daemon=$!
    until [ "$(wc -l <cycles)" -ge 2 ]; do sleep 0.05; done
    echo 0 >net/wan/carrier
    tries=0
    until grep -q "wan port link DOWN" out || [ $tries -ge 200 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    # The reaction ends with the signal; the cycle after next has seen it.
    seen=$(wc -l <cycles)
    until [ "$(wc -l <cycles)" -ge $((seen + 2)) ]; do sleep 0.05; done
    kill "$daemon"
    wait "$daemon" || true
    grep -q "wan port link DOWN" out && echo "$which: reacted" || echo "$which: no reaction"
done
)sh";

TEST_F(DaemonSandbox, OnlyARunningDhcpClientOfRootIsSignalled) {
    for (const char *name : {"udhcpc", "busybox", "dnsmasq"})
        ASSERT_EQ(symlink(STANDIN_BINARY, (dir / ("bin/" + std::string(name))).c_str()), 0);
    nvram("vlan2ports=4");
    nvram("wan_proto=dhcp");
    // Writable by the stand-in of nobody too, should it ever get a signal.
    std::string log = dir / "shared/signals";
    write_file(log, "");
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    std::vector<std::string> argv = {"env"};
    for (const std::string &e : env())
        argv.push_back(e);
    for (const std::string &e : {"STANDIN_LOG=" + log, std::string("STANDIN_RUN=") + kPidScript}) {
        argv.push_back(e);
    }
    for (const char *part :
         {"unshare", "--pid", "--fork", "--mount-proc", "--propagation", "private"})
        argv.push_back(part);
    argv.push_back(dir / "bin/udhcpc");
    RunResult r = run(argv, Child::Program::kSystem, 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "1: reacted\nother: reacted\ntheirs: reacted\ngone: reacted\n"
                     "client: reacted\nbusybox: reacted\n")
        << r.err;
    std::vector<std::string> expected;
    for (const char *which : {"pid.client", "pid.busybox"}) {
        std::string pid = read_file(dir / which);
        expected.push_back(pid.substr(0, pid.find('\n')) + " SIGUSR2");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines_of(read_file(log)), expected) << "pid 1 is " << read_file(log);
}

// The persistent copy's folder is a plain file, so the reset request can't
// be committed: keeperd says so at each try, a second apart, for 10
// seconds, then says that the reset was not saved and reboots all the same.
// Once the commit works, the next request is saved. The kernel's request
// file comes from a tmpfs over /proc in a mount namespace of the daemon's
// own.
TEST_F(DaemonSandbox, FactoryResetThatCantBeSavedIsRetriedThenRebooted) {
    write_file(dir / "flash", "not a folder\n");
    std::vector<std::string> argv = {"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     "mount -t tmpfs -o mode=0755 tmpfs /proc && "
                                     "echo 1 >/proc/load_default && exec \"$KEEPERD\" 600"};
    // The reboot stand-in notes the call in the output too, in its place.
    write_script(dir / "bin/reboot", "echo \"$0 $*\" >>'" + (dir / "calls") + "'\necho reboot\n");
    Child daemon = Child::start(argv, env(), dir / "output", Child::Program::kSystem);
    ASSERT_TRUE(eventually([&] { return calls(dir / "bin/reboot ") >= 1; }, 60))
        << read_file(dir / "output");
    // The daemon's lines; a sanitizer's warnings about the /proc of the
    // namespace aside.
    std::vector<std::string> lines;
    std::stringstream in(without_host_usb_lines(read_file(dir / "output")));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("==", 0) != 0)
            lines.push_back(line);
    const std::string failed = "Factory reset: restore_defaults not saved (Not a directory)";
    // Going to restore default, the tries, the outcome, the reboot.
    ASSERT_GE(lines.size(), 4u) << read_file(dir / "output");
    EXPECT_EQ(lines.front(), "Going to restore default");
    EXPECT_EQ(lines.back(), "reboot");
    int tries = static_cast<int>(std::count(lines.begin(), lines.end(), failed));
    // A try a second, for 10 seconds: 11 when each is quick, never more.
    EXPECT_GE(tries, 6) << read_file(dir / "output");
    EXPECT_LE(tries, 11) << read_file(dir / "output");
    EXPECT_EQ(lines[lines.size() - 2], "Factory reset not saved after " + std::to_string(tries) +
                                           " tries: rebooting without it")
        << read_file(dir / "output");
    EXPECT_EQ(static_cast<int>(lines.size()), tries + 3) << read_file(dir / "output");

    ASSERT_EQ(unlink((dir / "flash").c_str()), 0);
    // The next cycle, at once: the signal ends the sleep after this one.
    ASSERT_TRUE(eventually([&] { return in_sleep(daemon.pid()); }));
    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    EXPECT_TRUE(eventually([&] { return calls(dir / "bin/reboot ") >= 2; }, 60))
        << read_file(dir / "output");
    EXPECT_NE(read_file(dir / "flash/nvram").find(std::string("restore_defaults=1\0", 19)),
              std::string::npos);
}

// Under a file size limit smaller than the store, a write fails with EFBIG
// and is reported as any other failure: nvram set exits 1 with the reason,
// and keeperd says that the reset request was not saved, and goes on.
TEST_F(DaemonSandbox, FileSizeLimitFailsTheWriteNotTheProgram) {
    if (system("command -v prlimit >/dev/null") != 0)
        GTEST_SKIP() << "needs prlimit (util-linux)";
    nvram("big=" + std::string(8000, 'x'));
    std::string store = read_file(dir / "nvram");
    std::vector<std::string> argv = {"prlimit", "--fsize=4096", "env"};
    for (const std::string &e : env())
        argv.push_back(e);
    for (const std::string &part :
         {std::string(NVRAM_BINARY), std::string("set"), std::string("restore_defaults=1")})
        argv.push_back(part);
    RunResult r = run(argv, Child::Program::kSystem, 30);
    EXPECT_EQ(r.status, 1) << "killed by a signal when -1";
    EXPECT_EQ(r.err, "nvram: set restore_defaults: File too large\n");
    EXPECT_EQ(read_file(dir / "nvram"), store);

    argv = {"prlimit",
            "--fsize=4096",
            "unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount -t tmpfs -o mode=0755 tmpfs /proc && echo 1 >/proc/load_default && "
            "exec \"$KEEPERD\" 600"};
    Child daemon = Child::start(argv, env(), dir / "output", Child::Program::kSystem);
    EXPECT_TRUE(eventually([&] {
        return count_lines(read_file(dir / "output"),
                           "Factory reset: restore_defaults not saved (File too large)") >= 2;
    })) << read_file(dir / "output");
    EXPECT_TRUE(daemon.running()) << daemon.wait();
    EXPECT_EQ(read_file(dir / "nvram"), store);
}

// A flag file that the trust rule refuses is said once: /tmp/ppp is root's
// but others can write it, where anybody could fake pppd's link file, so
// the one there is no PPP link. The daemon runs in a mount namespace whose
// /tmp is a tmpfs of its own.
const char kPppScript[] = R"sh(set -eu
# The test's folder and keeperd (with the libraries beside it) stay where
# they are when they live in /tmp.
mount --bind /tmp /mnt
mount -t tmpfs -o mode=1777 tmpfs /tmp
for path in "$D" "$KEEPERD"; do
    case $path in
    /tmp/*)
        top=${path#/tmp/}
        top=${top%%/*}
        mkdir -p "/tmp/$top"
        mount --bind "/mnt/$top" "/tmp/$top"
        ;;
    esac
done
mkdir -m 0777 /tmp/ppp
touch /tmp/ppp/link.ppp0
exec "$KEEPERD" 0
)sh";

TEST_F(DaemonSandbox, RefusedFlagFileIsSaidOnce) {
    nvram("vlan2ports=4");
    nvram("wan_unit=0");
    nvram("wan0_proto=pppoe");
    nvram("wan0_pppoe_ifname=ppp0");
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private",
                                     "sh",      "-c",      kPppScript};
    Child daemon = Child::start(argv, env(), dir / "output", Child::Program::kSystem);
    ASSERT_TRUE(eventually([&] { return count_lines(read_file(dir / "cycles"), "") >= 20; }))
        << read_file(dir / "output");
    EXPECT_EQ(without_host_usb_lines(read_file(dir / "output")),
              "keeperd: /tmp/ppp/link.ppp0: refused: in a folder that others can write and that "
              "is not sticky\n");
}

// What systemd does to the unit's processes when it stops keeperd, played
// from the unit's own KillMode= and ExecStopPost= (systemd.kill(5)): a pid
// namespace stands for the unit's control group. keeperd runs until it has
// started dnsmasq (its 102nd connected cycle, at interval 0) and mdnspr; the
// stop must leave dnsmasq serving, and a new keeperd must leave one of each.
const char kStopScript[] = R"sh(set -eu
unset STANDIN_RUN
ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up
# keeperd starts /usr/sbin/dnsmasq by that path.
mount --bind "$D/sbin" /usr/sbin
running() {
    n=0
    for p in $(pgrep -x "$1"); do
        grep -q '^State:.Z' "/proc/$p/status" 2>/dev/null || n=$((n + 1))
    done
    echo "$n"
}
others() {
    for p in /proc/[0-9]*; do
        p=${p#/proc/}
        [ "$p" -eq 1 ] || [ "$p" -eq $$ ] || kill "-$1" "$p" 2>/dev/null || true
    done
}
"$KEEPERD" 0 >>"$D/output" 2>&1 &
main=$!
until [ "$(running dnsmasq)" -eq 1 ] && [ "$(running mdnspr)" -eq 1 ]; do sleep 0.1; done
kill -TERM "$main"
case $KILL_MODE in
control-group) others TERM ;;
esac
wait "$main" || true
case $KILL_MODE in
control-group | mixed) others KILL ;;
esac
printf '%s
' "$STOP_POST" | while IFS= read -r line; do
    [ -z "$line" ] || sh -c "${line#-}" || true
done
sleep 0.5
echo "after stop: dnsmasq $(running dnsmasq), mdnspr $(running mdnspr)"
"$KEEPERD" 600 >>"$D/output" 2>&1 &
main=$!
until [ "$(grep -c '^mdnspr ' "$D/output")" -ge 2 ]; do sleep 0.1; done
sleep 0.5
echo "after restart: dnsmasq $(running dnsmasq), mdnspr $(running mdnspr)"
kill "$main"
)sh";

TEST_F(DaemonSandbox, SystemdStopLeavesDnsAndOneSetOfAnnouncers) {
    if (system("command -v pgrep >/dev/null && command -v pkill >/dev/null && "
               "command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "needs pgrep and pkill (procps) and ip (iproute2)";
    std::string kill_mode = "control-group", stop_post;
    std::stringstream unit(read_file(SYSTEMD_UNIT));
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("KillMode=", 0) == 0)
            kill_mode = line.substr(9);
        if (line.rfind("ExecStopPost=", 0) == 0)
            stop_post += line.substr(13) + "\n";
    }
    ASSERT_EQ(mkdir((dir / "sbin").c_str(), 0755), 0);
    const std::string daemon = "#!/bin/sh\nwhile :; do sleep 1; done\n";
    write_script(dir / "sbin/dnsmasq", daemon);
    write_script(dir / "bin/mdnspr", daemon);
    nvram("vlan2ports=4");
    nvram("wan0_proto=static");
    nvram("DeviceURL=router");
    std::vector<std::string> argv = {"env"};
    for (const std::string &e : env())
        argv.push_back(e);
    for (const std::string &e : {"KILL_MODE=" + kill_mode, "STOP_POST=" + stop_post,
                                 std::string("STANDIN_RUN=") + kStopScript})
        argv.push_back(e);
    for (const char *part : {"unshare", "--pid", "--fork", "--mount-proc", "--net", "--mount",
                             "--propagation", "private"})
        argv.push_back(part);
    ASSERT_EQ(symlink(STANDIN_BINARY, (dir / "bin/init").c_str()), 0);
    argv.push_back(dir / "bin/init");
    RunResult r = run(argv, Child::Program::kSystem, 120);
    EXPECT_EQ(r.out, "after stop: dnsmasq 1, mdnspr 0\nafter restart: dnsmasq 1, mdnspr 1\n")
        << "KillMode=" << kill_mode << "\n"
        << r.err << read_file(dir / "output");
}

// keeperd under libfaketime, whose offset file sets the wall clock that the
// daemon sees, in a network namespace where br0 has an address. A day back
// and the announcer still acts on a name change within its 10 seconds; a
// day forward and its hourly memory check doesn't come early.
TEST_F(DaemonSandbox, WallClockStepsNeitherFreezeNorRushTheAnnouncer) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer must come first among the daemon's libraries, "
                    "before libfaketime";
#endif
    const char *faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(faketime, R_OK) != 0)
        GTEST_SKIP() << "needs libfaketime (" << faketime << ")";
    nvram("DeviceURL=first");
    write_file(dir / "clock", "+0\n");
    std::vector<std::string> argv = {
        "unshare", "--net", "sh", "-c",
        "ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && "
        "ip link set br0 up && exec \"$KEEPERD\" 1"};
    std::vector<std::string> with_clock = env();
    for (const std::string &e :
         {std::string("LD_PRELOAD=") + faketime, "FAKETIME_TIMESTAMP_FILE=" + (dir / "clock"),
          std::string("FAKETIME_NO_CACHE=1"), std::string("FAKETIME_DONT_FAKE_MONOTONIC=1")})
        with_clock.push_back(e);
    Child daemon = Child::start(argv, with_clock, dir / "output", Child::Program::kSystem);
    const std::string mdnspr = dir / "bin/mdnspr 192.168.1.1 ";
    ASSERT_TRUE(eventually([&] { return calls(mdnspr + "first first _http._tcp. 80") == 1; }))
        << read_file(dir / "output") << read_file(dir / "calls");
    EXPECT_EQ(calls(dir / "bin/ps "), 1) << "the first call checks the memory";

    write_file(dir / "clock", "-1d\n");
    nvram("DeviceURL=second");
    EXPECT_TRUE(eventually([&] { return calls(mdnspr + "second second _http._tcp. 80") == 1; }))
        << "set back a day\n"
        << read_file(dir / "calls");

    write_file(dir / "clock", "+1d\n");
    nvram("DeviceURL=third");
    EXPECT_TRUE(eventually([&] { return calls(mdnspr + "third third _http._tcp. 80") == 1; }))
        << "set forward a day\n"
        << read_file(dir / "calls");
    EXPECT_EQ(calls(dir / "bin/ps "), 1) << "an hour hasn't passed";
}

} // namespace
